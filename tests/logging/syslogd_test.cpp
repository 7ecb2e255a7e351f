// syslogd in its sandbox: what reaches the log file, standard output, the
// console and a remote listener.
#include "log_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace logt;

namespace {

// Fifteen characters, the width that the tests cut from a line with substr(0, 15). A message sent
// with this stamp has a log line known in full beforehand; one without a stamp gets the daemon's
// own.
constexpr const char* stamp5 = "Jan  1 00:00:05";
const std::string file = "/var/messages";

// The usual course of a test is to start the daemon, send datagrams, wait for their log lines and
// only then stop it, because the stop adds a line of its own to the log. Standard output is read
// after the stop, when nothing more can be added to it.
class Syslogd : public LogTest { };

TEST_F(Syslogd, EveryFacilityAndLevelNameInTheLogFile)
{
    start_syslogd({"-O", file});
    // pri is the number between the angle brackets, with the level in its low three bits and the
    // facility code above them. 0x20 | 6 is 38, so that datagram starts with <38> and its line
    // must say auth.info.
    struct Case {
        int pri;
        const char* level;
    };
    // One row per facility code (the first name of a code wins), then every
    // level, then codes without a name.
    const Case cases[] = {
        {0x20 | 6, "auth.info"},   {0x50 | 6, "authpriv.info"}, {0x48 | 6, "cron.info"},   {0x18 | 6, "daemon.info"},
        {0x58 | 6, "ftp.info"},    {0x00 | 6, "kern.info"},     {0x30 | 6, "lpr.info"},    {0x10 | 6, "mail.info"},
        {0xc0 | 6, "mark.info"},   {0x38 | 6, "news.info"},     {0x28 | 6, "syslog.info"}, {0x08 | 6, "user.info"},
        {0x40 | 6, "uucp.info"},   {0x80 | 6, "local0.info"},   {0x88 | 6, "local1.info"}, {0x90 | 6, "local2.info"},
        {0x98 | 6, "local3.info"}, {0xa0 | 6, "local4.info"},   {0xa8 | 6, "local5.info"}, {0xb0 | 6, "local6.info"},
        {0xb8 | 6, "local7.info"}, {0x08 | 0, "user.emerg"},    {0x08 | 1, "user.alert"},  {0x08 | 2, "user.crit"},
        {0x08 | 3, "user.err"},    {0x08 | 4, "user.warn"},     {0x08 | 5, "user.notice"}, {0x08 | 7, "user.debug"},
        {0x60 | 6, "<102>"},       {0xc8 | 3, "<203>"},         {1023, "<1023>"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        std::string text = "m" + std::to_string(c.pri);
        dgram("<" + std::to_string(c.pri) + ">" + stamp5 + " " + text);
        expected.push_back(local_line(stamp5, c.level, text));
    }
    EXPECT_EQ(wait_for_lines(at(file), expected.size()), expected);
    EXPECT_EQ(stop_syslogd(), 1);
    // The file is made with mode 0600 whatever the umask.
    struct stat st { };
    ASSERT_EQ(stat(at(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each row holds one datagram and the level and text its line must show. 13 is 8 | 5, user.notice,
// which is also what a message without a usable number gets: "plain" has none, and 2000 is
// refused, whereas the test above has 1023 accepted. A marker inside the text is cut out, so x<5>y
// becomes xy with level 5 of facility 0.
TEST_F(Syslogd, PrioritiesControlsAndStampsOfEachMessage)
{
    start_syslogd({"-O", file});
    // Taken before the first datagram, as after is taken once the last line has arrived, so the
    // two enclose each stamp the daemon gives.
    long before = seconds_since_boot();
    struct Case {
        std::string datagram;
        std::string level;
        std::string text;
    };
    const Case cases[] = {
        {"<13>hello", "user.notice", "hello"},
        {"plain", "user.notice", "plain"},
        {"x<5>y", "kern.notice", "xy"},
        {"<2000>x", "user.notice", "x"},
        {"<99999999999999999999>big", "user.notice", "big"},
        {"<96>z", "<96>", "z"},
        // Priority 0 is not named: the previous level text stays.
        {"<abc", "<96>", "bc"},
        {"<14>a\tb\nc\x1b[2J\x7f\x80\xff", "user.info", "a^Ib c^[[2J\x7f\x80\xff"},
        {"<13", "user.notice", ""},
    };
    // The rows must go out in table order: <abc shows the level text that <96>z left behind, and
    // the echo checked at the end is found by its position.
    for (const Case& c : cases)
        dgram(c.datagram);
    auto lines = wait_for_lines(at(file), std::size(cases));
    long after = seconds_since_boot();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], local_line(lines[i].substr(0, 15), cases[i].level, cases[i].text));
        EXPECT_TRUE(stamp_within(lines[i].substr(0, 15), before, after)) << lines[i];
    }
    EXPECT_EQ(stop_syslogd(), 1);
    // Standard output: each local line, then the datagram's first message as
    // received, its controls (tab aside) as caret pairs.
    auto shown = split_lines(out());
    // Each datagram prints two lines, its log line at 2 * i and its echo at 2 * i + 1. More may
    // follow, since the stop prints too.
    ASSERT_GE(shown.size(), 2 * lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(shown[2 * i], lines[i]);
    EXPECT_EQ(shown[1], "Receive message:<13>hello.");
    // Index 15 is the echo of row 7, the <14> row: 2 * 7 + 1. The newline shows as ^J here, while
    // the log line has a space in its place.
    EXPECT_EQ(shown[15], "Receive message:<14>a\tb^Jc^[[2J\x7f\x80\xff.");
}

TEST_F(Syslogd, SeveralMessagesInOneDatagramAndTheirOwnStamps)
{
    start_syslogd({"-O", file});
    std::string datagram = "<13>Feb 29 23:59:58 one";
    // Added as a character, because a NUL inside a string literal would end the text that
    // std::string takes from it.
    datagram += '\0';
    datagram += "<30>Dec  3 10:11:12 two";
    datagram += '\0';
    datagram += "three";
    dgram(datagram);
    std::vector<std::string> expected{
        local_line("Feb 29 23:59:58", "user.notice", "one"),
        local_line("Dec  3 10:11:12", "daemon.info", "two"),
    };
    auto lines = wait_for_lines(at(file), 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], expected[0]);
    EXPECT_EQ(lines[1], expected[1]);
    // The third message has neither number nor stamp. It falls back to user.notice and does not
    // inherit daemon.info from the message before it.
    EXPECT_EQ(lines[2], local_line(lines[2].substr(0, 15), "user.notice", "three"));
    EXPECT_EQ(stop_syslogd(), 1);
    auto shown = split_lines(out());
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown[3], "Receive message:<13>Feb 29 23:59:58 one.");
}

TEST_F(Syslogd, LevelFiltersLocalAndRemote)
{
    UdpListener remote(5514);
    // -l 3 keeps levels 0 to 3 for the file, -r 7 lets all eight go to the remote host, and -L
    // keeps local logging on beside -R.
    start_syslogd({"-O", file, "-R", "127.0.0.1:5514", "-L", "-l", "3", "-r", "7"});
    for (int level = 0; level < 8; ++level)
        dgram("<" + std::to_string(8 + level) + ">" + stamp5 + " m" + std::to_string(level));
    // Every level reaches the remote host, without the stamp; only 0..3 the file.
    for (int level = 0; level < 8; ++level)
        EXPECT_EQ(remote.receive(), "<" + std::to_string(8 + level) + "> m" + std::to_string(level));
    const char* names[] = {"user.emerg", "user.alert", "user.crit", "user.err"};
    std::vector<std::string> expected;
    for (int level = 0; level < 4; ++level)
        expected.push_back(local_line(stamp5, names[level], "m" + std::to_string(level)));
    EXPECT_EQ(wait_for_lines(at(file), 4), expected);
    EXPECT_EQ(stop_syslogd(), 1);
    EXPECT_EQ(remote.receive(), "<40> System log daemon exiting.");
}

TEST_F(Syslogd, LocalLevelAloneAndUnnamedPriorityZero)
{
    start_syslogd({"-O", file, "-l", "3"});
    for (int level = 0; level < 8; ++level)
        dgram("<" + std::to_string(8 + level) + ">" + stamp5 + " u");
    // A dropped daemon.info still names the next priority-0 message.
    dgram(std::string("<27>") + stamp5 + " a");
    dgram(std::string("<30>") + stamp5 + " b");
    // Level 0 passes -l 3, so c is logged, but under daemon.info: <30> has level 6 and made no
    // line itself, yet it set the level text.
    dgram(std::string("<0>") + stamp5 + " c");
    std::vector<std::string> expected{
        local_line(stamp5, "user.emerg", "u"), local_line(stamp5, "user.alert", "u"),
        local_line(stamp5, "user.crit", "u"),  local_line(stamp5, "user.err", "u"),
        local_line(stamp5, "daemon.err", "a"), local_line(stamp5, "daemon.info", "c"),
    };
    EXPECT_EQ(wait_for_lines(at(file), expected.size()), expected);
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Syslogd, RemoteOnlyWritesNothingLocally)
{
    UdpListener remote(5514);
    start_syslogd({"-O", file, "-R", "127.0.0.1:5514"});
    dgram("<11>Jan  1 00:00:05 gone");
    dgram("<15>debug too");
    EXPECT_EQ(remote.receive(), "<11> gone");
    EXPECT_EQ(remote.receive(), "<15> debug too");
    EXPECT_EQ(stop_syslogd(), 1);
    EXPECT_NE(access(at(file).c_str(), F_OK), 0);
    EXPECT_EQ(out(), "Receive message:<11>Jan  1 00:00:05 gone.\nReceive message:<15>debug too.\nExiting Syslogd!\n");
}

TEST_F(Syslogd, SizeLimitsOfDatagramLineAndRemoteCopy)
{
    UdpListener remote(5514);
    start_syslogd({"-O", file, "-R", "127.0.0.1:5514", "-L"});
    // Only 1024 bytes of a datagram are read.
    dgram("<13>" + std::string(1096, 'a'));
    // A full line ends the message; the character where it stopped is lost
    // and the rest is a message of its own.
    dgram("<12>" + std::string(600, '\t'));
    // A caret pair that would not fit ends the line as well.
    dgram(std::string(1019, 'b') + "\t\t\t");
    std::string caret512, caret87;
    for (int i = 0; i < 512; ++i)
        caret512 += "^I";
    for (int i = 0; i < 87; ++i)
        caret87 += "^I";
    // The numbers: 4 + 1096 bytes are cut to 1024, which leaves 1020 letters. Of 600 tabs, 512
    // become pairs that fill 1024 characters, the next one is lost, and the other 87 form a
    // message without a number, hence user.notice. After 1019 letters and two pairs the line holds
    // 1023 characters, so the third tab is lost and nothing remains for another message.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"user.notice", std::string(1020, 'a')},
        {"user.warn", caret512},
        {"user.notice", caret87},
        {"user.notice", std::string(1019, 'b') + "^I^I"},
    };
    auto lines = wait_for_lines(at(file), expected.size());
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], local_line(lines[i].substr(0, 15), expected[i].first, expected[i].second));
    // The remote datagram stops at its buffer: 1024 bytes.
    std::string first = remote.receive();
    EXPECT_EQ(first.size(), 1024u);
    // The five bytes before the text and its 1020 letters make 1025, so one letter is cut off. The
    // second copy keeps 1019 characters of its pairs and ends in the middle of one.
    EXPECT_EQ(first, ("<13> " + std::string(1020, 'a')).substr(0, 1024));
    EXPECT_EQ(remote.receive(), ("<12> " + caret512).substr(0, 1024));
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Syslogd, EmptyDatagramIsSkipped)
{
    start_syslogd({"-O", file});
    dgram("");
    dgram("<13>Jan  1 00:00:05 after");
    EXPECT_EQ(wait_for_lines(at(file), 1), std::vector<std::string>{local_line(stamp5, "user.notice", "after")});
    EXPECT_TRUE(box->alive(daemon_pid));
    EXPECT_EQ(stop_syslogd(), 1);
    // This is how the echo of an empty message would look: the prefix and the closing dot with
    // nothing between.
    EXPECT_EQ(out().find("Receive message:."), std::string::npos);
}

TEST_F(Syslogd, ClosedStandardOutputDoesNotEndIt)
{
    ASSERT_EQ(mkfifo(at("/var/out.fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so the read end exists before the daemon
    // starts. O_NONBLOCK keeps this open from waiting for a writer in turn.
    int reader = open(at("/var/out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::vector<std::string> args{"-n", "-O", file};
    daemon_pid = box->spawn("syslogd", args, "/var/out.fifo", err_path(), {"TZ=UTC0"});
    ASSERT_TRUE(wait_until([&] { return access(at("/var/log").c_str(), F_OK) == 0; }));
    // The reader goes only when the daemon's socket shows that it is up. From here a write to the
    // FIFO raises SIGPIPE, whose default action would end the process.
    close(reader);
    // Enough to make standard output flush several times into the dead pipe.
    for (int i = 0; i < 200; ++i)
        dgram("<13>Jan  1 00:00:05 " + std::string(60, 'p') + std::to_string(i));
    auto lines = wait_for_lines(at(file), 200);
    EXPECT_EQ(lines.size(), 200u);
    EXPECT_TRUE(box->alive(daemon_pid));
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Syslogd, UnresolvableRemoteHostIsReportedOnceAndLocalLoggingGoesOn)
{
    start_syslogd({"-O", file, "-R", "nosuch.invalid", "-L"});
    for (int i = 0; i < 3; ++i)
        dgram("<13>Jan  1 00:00:05 still " + std::to_string(i));
    auto lines = wait_for_lines(at(file), 3);
    EXPECT_EQ(lines,
              (std::vector<std::string>{local_line(stamp5, "user.notice", "still 0"),
                                        local_line(stamp5, "user.notice", "still 1"),
                                        local_line(stamp5, "user.notice", "still 2")}));
    EXPECT_EQ(stop_syslogd(), 1);
    auto errors = split_lines(err());
    // The errors are read after the stop, so the daemon's own exit message was one more chance,
    // beside the three datagrams, to report the host again.
    ASSERT_EQ(errors.size(), 1u) << err();
    EXPECT_EQ(errors[0].rfind("syslogd: nosuch.invalid: ", 0), 0u) << errors[0];
}

TEST_F(Syslogd, LogFileMovedRemovedOrReplacedTakesTheNextLineAtItsPath)
{
    start_syslogd({"-O", file});
    auto line = [](const std::string& text) { return local_line(stamp5, "user.notice", text) + "\n"; };
    auto send = [&](const std::string& text) { dgram(std::string("<13>") + stamp5 + " " + text); };
    send("one");
    // The line must be in the file before the rename, or it could still arrive in the new one.
    ASSERT_EQ(contents_once(at(file), line("one")), line("one"));

    // Rotated: the old file keeps what it had, the next line starts a new one.
    ASSERT_EQ(rename(at(file).c_str(), at(file + ".1").c_str()), 0);
    send("two");
    EXPECT_EQ(contents_once(at(file), line("two")), line("two"));
    // A daemon that went on writing through an old descriptor would add "two" here, under the new
    // name.
    EXPECT_EQ(kxt::read_file(at(file + ".1")), line("one"));

    // A descriptor left open would still take writes after the removal, but into a file without a
    // name, and the line would be lost.
    ASSERT_EQ(unlink(at(file).c_str()), 0);
    send("three");
    EXPECT_EQ(contents_once(at(file), line("three")), line("three"));
    struct stat st { };
    ASSERT_EQ(stat(at(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another file put in its place is appended to.
    kxt::write_file(at("/var/other"), "kept\n");
    ASSERT_EQ(rename(at("/var/other").c_str(), at(file).c_str()), 0);
    send("four");
    EXPECT_EQ(contents_once(at(file), "kept\n" + line("four")), "kept\n" + line("four"));
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Syslogd, ConsoleWhenTheFileCannotOpenElseStandardError)
{
    // The default file lies under the socket itself, so it never opens.
    start_syslogd({});
    dgram("<13>Jan  1 00:00:05 to console");
    std::string line = local_line(stamp5, "user.notice", "to console") + "\n";
    EXPECT_EQ(contents_once(at("/dev/console"), line), line);
    // The console goes only after the first line was seen there, so that line cannot end up on
    // standard error.
    ASSERT_EQ(unlink(at("/dev/console").c_str()), 0);
    dgram("<13>Jan  1 00:00:05 nowhere");
    std::string bummer = "Bummer, can't print: " + local_line(stamp5, "user.notice", "nowhere") + "\n";
    EXPECT_EQ(contents_once(err_path(), bummer), bummer);
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Syslogd, QuitSignalsLogRemoveTheSocketAndExitOne)
{
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        start_syslogd({"-O", file});
        EXPECT_EQ(stop_syslogd(sig), 1) << sig;
        auto lines = split_lines(kxt::read_file(at(file)));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().substr(15), " router syslog.emerg System log daemon exiting.  68");
        EXPECT_NE(access(at("/var/log").c_str(), F_OK), 0);
        EXPECT_EQ(out(), lines.back() + "\nExiting Syslogd!\n");
    }
}

TEST_F(Syslogd, UsageForBadOptions)
{
    // Only the first list names its type; the element type of the outer braces is deduced from it.
    // The last row gives -R without its argument.
    for (std::vector<std::string> args : {std::vector<std::string>{"-s", "x"}, {"-b", "1"}, {"-Z"}, {"-R"}}) {
        pid_t pid = box->spawn("syslogd", args, out_path(), err_path());
        EXPECT_EQ(box->stop(pid, 0), 1) << args[0];
        EXPECT_NE(err().find("Usage: syslogd [OPTION]..."), std::string::npos) << err();
    }
}

TEST_F(Syslogd, DetachesWithoutMinusN)
{
    pid_t parent = box->spawn("syslogd", {"-O", file}, out_path(), err_path(), {"TZ=UTC0"});
    // The process that was spawned ends by itself with status 0, and the daemon lives on in
    // another one whose pid the test has yet to find.
    EXPECT_EQ(box->stop(parent, 0), 0);
    ASSERT_TRUE(wait_until([&] {
        struct stat st { };
        return stat("/var/log", &st) == 0 && S_ISSOCK(st.st_mode);
    }));
    dgram("<13>Jan  1 00:00:05 detached");
    EXPECT_EQ(wait_for_lines(at(file), 1), std::vector<std::string>{local_line(stamp5, "user.notice", "detached")});
    // The daemon is now the only process of the sandbox besides this one
    // (argv[0] does not show under emulation).
    pid_t daemon = box->find(kxt::under_qemu() ? "" : "syslogd");
    // This must hold before the kill below: a pid of 0 or -1 would signal a whole group or every
    // process within reach.
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(kill(daemon, SIGTERM), 0);
    // The test did not spawn this process itself, so it watches for the removal of the socket
    // instead of an exit status.
    EXPECT_TRUE(wait_until([&] { return access(at("/var/log").c_str(), F_OK) != 0; }));
}

} // namespace
