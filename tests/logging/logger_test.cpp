// logger, and the stock util-linux logger, as clients of the log socket.
#include "log_fixture.h"

#include <unistd.h>

using namespace logt;

namespace {

constexpr const char* stock_logger = "/usr/bin/logger";

// Most tests here bind their own receiver where syslogd would stand and compare whole datagrams;
// the last two put a real syslogd there instead.
class Logger : public LogTest {
protected:
    // A client datagram without its "Mmm dd hh:mm:ss " stamp: "<PRI>TAG: MSG".
    static std::string unstamped(const std::string& datagram)
    {
        size_t close = datagram.find('>');
        // The stamp and its blank take 16 characters after the '>'. In "<13>Jan  1 00:00:05 t: hi"
        // close is 3, so the text resumes at index 20. A datagram too short for a stamp comes back
        // marked, and the comparison then shows it.
        if (close == std::string::npos || datagram.size() < close + 17)
            return "<short>" + datagram;
        return datagram.substr(0, close + 1) + datagram.substr(close + 17);
    }
};

TEST_F(Logger, PriorityNamesAndNumbers)
{
    // Bound before any logger starts, since a client finds the log socket only once something is
    // bound there.
    UnixReceiver log(at("/var/log"));
    struct Case {
        std::vector<std::string> args;
        int pri;
    };
    // Each value is the facility bits or'ed with the level: local3 is 0x98, so local3.warning
    // gives 156. A number before the dot counts as ready-made facility bits, so "16.3" is 19. A
    // bare 30 keeps only its low three bits, 6, and gets the user facility, giving 14.
    const Case cases[] = {
        {{}, 13},
        {{"-p", "local3.warning"}, 0x98 | 4},
        {{"-p", "LOCAL3.WARN"}, 0x98 | 4},
        {{"-p", "16.3"}, 0x10 | 3},
        {{"-p", "30"}, 8 | 6},
        {{"-p", "none"}, 8},
        {{"-p", "security.crit"}, 0x20 | 2},
        {{"-p", "daemon.info"}, 0x18 | 6},
        {{"-p", "err"}, 8 | 3},
        {{"-p", "mark.debug"}, 0xc0 | 7},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // With these added, args[1] exists for the case without options too, where it is the tag
        // "t".
        args.insert(args.end(), {"-t", "t", "hi"});
        auto r = box->run("logger", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(unstamped(log.receive()), "<" + std::to_string(c.pri) + ">t: hi") << args[1];
    }
}

TEST_F(Logger, BadPriorityNames)
{
    struct Case {
        const char* priority;
        const char* message;
    };
    // An unknown facility is reported by its own name, an unknown level with the whole argument; a
    // word without a dot is taken as a level.
    for (Case c : {Case{"foo.info", "logger: unknown facility name: foo\n"},
                   Case{"user.foo", "logger: unknown priority name: user.foo\n"},
                   Case{"bogus", "logger: unknown priority name: bogus\n"}}) {
        auto r = box->run("logger", {"-p", c.priority, "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
    auto r = box->run("logger", {"-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage: logger [OPTION]... [MESSAGE]"), std::string::npos) << r.err;
}

TEST_F(Logger, ArgumentsStandardInputAndTags)
{
    UnixReceiver log(at("/var/log"));
    EXPECT_EQ(box->run("logger", {"a", "b", "c"}).status, 0);
    EXPECT_EQ(unstamped(log.receive()), "<13>root: a b c") << "the tag defaults to the user's name";

    // With no message arguments the text comes from standard input, one datagram for each line
    // that is not empty.
    EXPECT_EQ(box->run("logger", {"-t", "t"}, "x\n\ny").status, 0);
    EXPECT_EQ(unstamped(log.receive()), "<13>t: x");
    EXPECT_EQ(unstamped(log.receive()), "<13>t: y") << "empty lines are skipped, the last needs no newline";

    // 1023 characters make a message; the next one is lost with the cut.
    std::string line;
    // The running alphabet shows where the cut fell: index 1023 holds 'j' and is dropped, so the
    // second message starts with 'k' and has 976 characters.
    for (int i = 0; i < 2000; ++i)
        line += static_cast<char>('a' + i % 26);
    EXPECT_EQ(box->run("logger", {"-t", "t"}, line + "\n").status, 0);
    EXPECT_EQ(unstamped(log.receive()), "<13>t: " + line.substr(0, 1023));
    EXPECT_EQ(unstamped(log.receive()), "<13>t: " + line.substr(1024));

    std::string long_tag(200, 'T');
    EXPECT_EQ(box->run("logger", {"-t", long_tag, "m"}).status, 0);
    EXPECT_EQ(unstamped(log.receive()), "<13>" + long_tag.substr(0, 127) + ": m");
    // Datagrams queue in order, so a surplus one from the long tag's run would turn up here.
    EXPECT_EQ(log.receive(100), "<none>");
}

TEST_F(Logger, MinusSAlsoWritesStandardError)
{
    UnixReceiver log(at("/var/log"));
    auto r = box->run("logger", {"-s", "-t", "t", "both"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("t: both\n"), std::string::npos) << r.err;
    EXPECT_EQ(unstamped(log.receive()), "<13>t: both");
}

// Both clients through a real syslogd: the exact lines of the log file.
TEST_F(Logger, OursAndTheStockLoggerThroughSyslogd)
{
    if (access(stock_logger, X_OK) != 0)
        GTEST_SKIP() << stock_logger << " is not installed";
    const std::string file = "/var/messages";
    start_syslogd({"-O", file});
    struct Case {
        bool stock;
        std::string priority;
        std::string level;
    };
    // Clients take turns on each name, which makes 64 cases: 20 facilities and 11 levels for both,
    // and two for kern.
    std::vector<Case> cases;
    // The stock client knows the same names but sends kern as user.
    for (const char* f :
         {"auth", "authpriv", "cron",   "daemon", "ftp",    "lpr",    "mail",   "news",   "security", "syslog",
          "user", "uucp",     "local0", "local1", "local2", "local3", "local4", "local5", "local6",   "local7"}) {
        std::string name = std::string(f) == "security" ? "auth" : f;
        cases.push_back({true, std::string(f) + ".notice", name + ".notice"});
        cases.push_back({false, std::string(f) + ".notice", name + ".notice"});
    }
    for (const char* l :
         {"emerg", "panic", "alert", "crit", "err", "error", "warning", "warn", "notice", "info", "debug"}) {
        // Only a number travels in the datagram, so syslogd cannot know which spelling was given
        // and writes one name per level.
        std::string name = l;
        if (name == "panic")
            name = "emerg";
        if (name == "error")
            name = "err";
        if (name == "warning")
            name = "warn";
        cases.push_back({true, "local7." + std::string(l), "local7." + name});
        cases.push_back({false, "local7." + std::string(l), "local7." + name});
    }
    cases.push_back({true, "kern.err", "user.err"});
    cases.push_back({false, "kern.err", "kern.err"});
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each client ends before the next starts, so line i of the file should belong to case i,
        // and the number in the text proves it.
        std::string text = "message " + std::to_string(i);
        kxt::Result r = cases[i].stock ? box->run(stock_logger, {"-t", "t", "-p", cases[i].priority, text})
                                       : box->run("logger", {"-t", "t", "-p", cases[i].priority, text});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    auto lines = wait_for_lines(at(file), cases.size());
    // The wait accepts more lines than asked for; this rejects surplus ones and keeps the indexing
    // below in range.
    ASSERT_EQ(lines.size(), cases.size());
    // The first 15 characters, the stamp, are copied from the line itself, so the time of the run
    // does not matter.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(lines[i], local_line(lines[i].substr(0, 15), cases[i].level, "t: message " + std::to_string(i)))
            << (cases[i].stock ? "stock " : "ours ") << cases[i].priority;
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Logger, BothClientsIntoTheRingAndToTheRemoteHost)
{
    if (access(stock_logger, X_OK) != 0)
        GTEST_SKIP() << stock_logger << " is not installed";
    // Open before the daemon starts, so that no forwarded message finds the port closed.
    UdpListener remote(5514);
    start_syslogd({"-C", "-R", "127.0.0.1:5514"});
    ASSERT_EQ(box->run(stock_logger, {"-t", "stock", "-p", "daemon.err", "from util-linux"}).status, 0);
    ASSERT_EQ(box->run("logger", {"-t", "ours", "-p", "local1.info", "from kestrix"}).status, 0);
    // The clients stamp their messages: the remote copy loses the stamp.
    EXPECT_EQ(remote.receive(), "<27> stock: from util-linux");
    // The number is 17 * 8 + 6 for local1.info, as 3 * 8 + 3 made 27 for daemon.err.
    EXPECT_EQ(remote.receive(), "<142> ours: from kestrix");
    // Arrival at the remote end does not prove that the ring has the record yet, so the ring is
    // polled separately.
    ASSERT_TRUE(wait_until([] { return read_ring().records.size() == 2; }));
    auto records = read_ring().records;
    EXPECT_EQ(records[0], local_line(records[0].substr(0, 15), "daemon.err", "stock: from util-linux") + "\n");
    EXPECT_EQ(records[1], local_line(records[1].substr(0, 15), "local1.info", "ours: from kestrix") + "\n");
    EXPECT_EQ(box->run("logread").out, records[0] + records[1]);
    EXPECT_EQ(stop_syslogd(), 1);
}

} // namespace
