// ping: echoes, replies and statistics against a clock and sends the test
// controls, then the command itself to loopback and to namespace peers,
// with iputils ping beside it.
#include "capture.h"
#include "diag.h"
#include "iproute.h"
#include "kx.h"
#include "packets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <regex>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The time that the code under test sees. It moves only when a test sets it or calls later(), so
// round-trip times come out exact.
timeval fake_now;
std::vector<std::string> sent;

void fake_clock(timeval* now) { *now = fake_now; }
// Keeps every packet as one string and claims that all of it was sent. The entry at index n is the
// echo with sequence number n, as long as the state and the list start afresh together.
ssize_t fake_send(int, const void* packet, size_t length, const sockaddr_in*)
{
    sent.emplace_back(static_cast<const char*>(packet), length);
    return static_cast<ssize_t>(length);
}

// Runs the ping functions without a socket: the clock and send hooks point to the fakes above,
// replies are made from the recorded echoes, and the printed text is captured.
class PingLogic : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hooks are globals, so TearDown has to put the real functions back for the tests that
        // follow.
        ping_clock = fake_clock;
        ping_send = fake_send;
        fake_now = {1000, 0};
        sent.clear();
        st.ident = 0x1234;
        st.hostname = "peer";
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr("192.0.2.2");
    }
    void TearDown() override
    {
        ping_clock = saved_clock;
        ping_send = saved_send;
    }
    // The reply to echo n as the raw socket hands it over: an IPv4 header
    // of ihl words (ttl 63), then the echo turned into a reply.
    std::string reply_to(size_t n, int ihl = 5, uint8_t type = 0) const
    {
        // The IP header is zero except for version and length (0x45 for five words, 0x46 for six)
        // and the ttl in byte 8.
        std::string ip(static_cast<size_t>(ihl) * 4, '\0');
        ip[0] = static_cast<char>(0x40 | ihl);
        ip[8] = 63;
        std::string icmp = sent.at(n);
        // Only the type changes; the checksum stays as it was computed for the echo. sent.at
        // throws if echo n was never sent.
        icmp[0] = static_cast<char>(type);
        return ip + icmp;
    }
    std::string receive(const std::string& datagram)
    {
        testing::internal::CaptureStdout();
        ping_receive(st, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), from);
        return testing::internal::GetCapturedStdout();
    }
    std::string report(int* status)
    {
        testing::internal::CaptureStdout();
        *status = ping_report(st);
        return testing::internal::GetCapturedStdout();
    }
    void later(long usec)
    {
        // Carries full seconds: 999900 plus 500 gives 1000400, which becomes one more second and
        // 400 microseconds.
        fake_now.tv_usec += usec;
        fake_now.tv_sec += fake_now.tv_usec / 1000000;
        fake_now.tv_usec %= 1000000;
    }

    ping_state st;
    sockaddr_in from{};
    // Saved when the fixture is built, before SetUp changes the hooks. A second SetUp within a
    // test therefore cannot overwrite the real functions with the fakes.
    void (*saved_clock)(timeval*) = ping_clock;
    ssize_t (*saved_send)(int, const void*, size_t, const sockaddr_in*) = ping_send;
};

TEST_F(PingLogic, EchoCarriesIdentifierSequenceSendTimeAndAValidChecksum)
{
    // Every byte differs, so a swapped or misplaced one would show. 0x0a0b0c is 658188, a valid
    // count of microseconds.
    fake_now = {0x01020304, 0x0a0b0c};
    st.datalen = 56;
    // The return value is the wait in milliseconds before the next step.
    EXPECT_EQ(ping_send_echo(st), 1000);
    EXPECT_EQ(ping_send_echo(st), 1000);
    ASSERT_EQ(sent.size(), 2u);
    for (size_t n = 0; n < 2; ++n) {
        const auto* p = reinterpret_cast<const uint8_t*>(sent[n].data());
        ASSERT_EQ(sent[n].size(), 64u);
        EXPECT_EQ(p[0], 8);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(get_be16(p + 4), 0x1234);
        EXPECT_EQ(get_be16(p + 6), n);
        EXPECT_EQ(get_be32(p + 8), 0x01020304u);
        EXPECT_EQ(get_be32(p + 12), 0x0a0b0cu);
        // Summing a message together with its own checksum field gives 0 when the field is right.
        EXPECT_EQ(checksum(p, 64), 0) << n;
    }
    // An odd size: the last byte is the high half of a word.
    st = ping_state{};
    // The fresh state has lost its identifier and host name. SetUp also clears sent, so that
    // sent[0] below is the new echo.
    SetUp();
    st.datalen = 7;
    ping_send_echo(st);
    EXPECT_EQ(checksum(sent[0].data(), 15), 0);
    EXPECT_EQ(sent[0].size(), 15u);
}

// last_sent is set by the echo that reaches the count, and the returned wait rises from 1000 to
// 10000 at the same time. A count of 0 means no limit, so last_sent stays false.
TEST_F(PingLogic, TheLastEchoOfACountLeavesTenSecondsForItsReplies)
{
    st.count = 2;
    EXPECT_EQ(ping_send_echo(st), 1000);
    EXPECT_FALSE(st.last_sent);
    EXPECT_EQ(ping_send_echo(st), 10000);
    EXPECT_TRUE(st.last_sent);
    st = ping_state{};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ping_send_echo(st), 1000) << "no count: no end";
    EXPECT_FALSE(st.last_sent);
}

TEST_F(PingLogic, RepliesArePrintedTimedAndCountedOnceEach)
{
    st.datalen = 56;
    ping_send_echo(st);
    later(1230); // 1.23 ms: 12 units, printed as 1.2
    EXPECT_EQ(receive(reply_to(0)), "64 bytes from 192.0.2.2: icmp_seq=0 ttl=63 time=1.2 ms\n");
    later(500);
    EXPECT_EQ(receive(reply_to(0)), "64 bytes from 192.0.2.2: icmp_seq=0 ttl=63 time=1.7 ms (DUP!)\n");
    EXPECT_EQ(st.nreceived, 1);
    EXPECT_EQ(st.nrepeats, 1);
    // Sent at 1001.999900 and answered at 1002.002000: one second minus 997900 microseconds is
    // 2100, printed as 2.1 ms.
    fake_now = {1001, 999900}; // the microseconds borrow a second
    ping_send_echo(st);
    fake_now = {1002, 2000};
    // A header with options moves the ICMP message.
    EXPECT_EQ(receive(reply_to(1, 6)), "64 bytes from 192.0.2.2: icmp_seq=1 ttl=63 time=2.1 ms\n");
    int status;
    // The times were 1.2, 1.7 and 2.1 ms, and the average is cut to tenths, not rounded up. The
    // duplicate gets a count of its own and does not add to the packets received.
    EXPECT_EQ(report(&status),
              "\n--- peer ping statistics ---\n"
              "2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss\n"
              "round-trip min/avg/max = 1.2/1.6/2.1 ms\n");
    EXPECT_EQ(status, 0);
}

// Each row spoils a copy of one good reply in a single respect, and must neither print nor count.
// The good reply comes last and still counts as the first for its number, so the spoilt ones left
// no mark behind.
TEST_F(PingLogic, OnlyWholeRepliesToOurOwnEchoesCount)
{
    st.datalen = 56;
    ping_send_echo(st);
    std::string good = reply_to(0);
    std::string other_id = good;
    // The 20 bytes are the IP header, and byte 5 of the ICMP message is the low half of the
    // identifier: 0x1234 becomes 0x1235.
    other_id[20 + 5] ^= 1;
    std::string own_request = reply_to(0, 5, 8);
    std::string long_header = good;
    long_header[0] = 0x4f; // claims 60 header bytes: the ICMP header would lie past the end
    std::string no_header = good;
    // Four words are 16 bytes, less than the 20 that an IPv4 header needs.
    no_header[0] = 0x44;
    struct Row {
        const char* what;
        std::string datagram;
    };
    const Row ignored[] = {
        {"shorter than the data size + 8", good.substr(0, 63)},
        {"another identifier", other_id},
        {"our own request on loopback", own_request},
        {"a header length past the end", long_header.substr(0, 70)},
        {"a header length below 20", no_header},
        {"nothing", ""},
    };
    for (const Row& r : ignored) {
        EXPECT_EQ(receive(r.datagram), "") << r.what;
        EXPECT_EQ(st.nreceived, 0) << r.what;
    }
    // Any other type with our identifier is reported, also when quiet.
    kx_applet_name = "ping";
    // Quiet mode drops the reply lines on standard output; the warnings go to standard error and
    // still appear.
    st.quiet = true;
    testing::internal::CaptureStderr();
    receive(reply_to(0, 5, 3));
    receive(reply_to(0, 5, 42));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kx_applet_name) + ": Warning: Got ICMP 3 (Destination Unreachable)\n" + kx_applet_name +
                  ": Warning: Got ICMP 42 (unknown ICMP type)\n");
    EXPECT_EQ(receive(good), "");
    EXPECT_EQ(st.nreceived, 1);
}

TEST_F(PingLogic, SequenceNumbersShareADuplicateBitModulo1024)
{
    st.datalen = 56;
    st.quiet = true;
    // Sends the sequence numbers 0 to 1029, so both echoes answered below exist, and 1029 - 1024 =
    // 5.
    for (int i = 0; i < 1030; ++i)
        ping_send_echo(st);
    receive(reply_to(5));
    // Sending 1029 cleared the bit that 5 shares, so it is no duplicate.
    receive(reply_to(1029));
    // Both echoes were sent before either reply came in. The reply to 5 marks the shared bit, and
    // the reply to 1029 finds it already marked.
    EXPECT_EQ(st.nreceived, 1);
    EXPECT_EQ(st.nrepeats, 1) << "5 and 1029 share a bit: the second reply counts as a duplicate";
}

// Without data the message is the 8-byte ICMP header alone and has no room for the send time. The
// reply line then has no time, and the report leaves out the round-trip line.
TEST_F(PingLogic, EchoesTooSmallForASendTimeAreUntimed)
{
    st.datalen = 0;
    ping_send_echo(st);
    EXPECT_EQ(sent[0].size(), 8u);
    EXPECT_EQ(receive(reply_to(0)), "8 bytes from 192.0.2.2: icmp_seq=0 ttl=63\n");
    int status;
    EXPECT_EQ(report(&status),
              "\n--- peer ping statistics ---\n"
              "1 packets transmitted, 1 packets received, 0% packet loss\n");
    EXPECT_EQ(status, 0);
}

TEST_F(PingLogic, NoReplyReportsTheLossAndFails)
{
    st.count = 2;
    ping_send_echo(st);
    ping_send_echo(st);
    int status;
    EXPECT_EQ(report(&status),
              "\n--- peer ping statistics ---\n"
              "2 packets transmitted, 0 packets received, 100% packet loss\n");
    EXPECT_EQ(status, 1);
    st = ping_state{};
    st.hostname = "peer";
    // With nothing sent there is no number to divide by, so the text stops after the comma,
    // without a percentage or a newline.
    EXPECT_EQ(report(&status), "\n--- peer ping statistics ---\n0 packets transmitted, 0 packets received, ");
}

// ---- the command -------------------------------------------------------------

using PingNs = nett::PairTest;

// Matches exactly count reply lines and nothing else. The dots of the address are escaped, as a
// bare dot would match any character. The time is optional because small echoes carry none.
std::regex reply_lines(const std::string& from, int bytes, int count)
{
    std::string dots = std::regex_replace(from, std::regex("\\."), "\\.");
    return std::regex("(" + std::to_string(bytes) + " bytes from " + dots +
                      ": icmp_seq=[0-9]+ ttl=64( time=[0-9]+\\.[0-9] ms)?\n){" + std::to_string(count) + "}");
}

const std::regex rtt("round-trip min/avg/max = [0-9]+\\.[0-9]/[0-9]+\\.[0-9]/[0-9]+\\.[0-9] ms\n");

// The output is split into heading, replies and statistics. Each part is matched whole, so a stray
// line anywhere fails the test. The other ping then runs against the same host, to show that the
// network itself loses nothing.
TEST_F(PingNs, EchoToAPeerAndToLoopbackBesideIputils)
{
    for (const char* host : {"192.0.2.2", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        kxt::Result r = t.run(a, "ping", {"-c", "3", host});
        std::string head = std::string("PING ") + host + " (" + host + "): 56 data bytes\n";
        ASSERT_EQ(r.out.substr(0, head.size()), head);
        std::string rest = r.out.substr(head.size());
        std::string tail = std::string("\n--- ") + host + " ping statistics ---\n" +
            "3 packets transmitted, 3 packets received, 0% packet loss\n";
        size_t at = rest.find(tail);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_TRUE(std::regex_match(rest.substr(0, at), reply_lines(host, 64, 3))) << r.out;
        // Numbering starts at 0, so three echoes end with 2.
        EXPECT_NE(r.out.find("icmp_seq=0 "), std::string::npos);
        EXPECT_NE(r.out.find("icmp_seq=2 "), std::string::npos);
        EXPECT_TRUE(std::regex_match(rest.substr(at + tail.size()), rtt)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        kxt::Result ref = t.exec(a, {"ping", "-c", "3", "-i", "0.2", host});
        EXPECT_NE(ref.out.find("3 packets transmitted, 3 received, 0% packet loss"), std::string::npos) << ref.out;
    }
    // A name from the hosts file, and quiet mode.
    kxt::Result q = t.run(a, "ping", {"-q", "-c", "1", "localhost"});
    EXPECT_TRUE(std::regex_match(q.out,
                                 std::regex("PING localhost \\(127\\.0\\.0\\.1\\): 56 data bytes\n\n"
                                            "--- localhost ping statistics ---\n"
                                            "1 packets transmitted, 1 packets received, 0% packet loss\n"
                                            "round-trip .*\n")))
        << q.out;
    EXPECT_EQ(q.status, 0);
}

// The sizes sit on the limits. The send time needs 8 bytes, so 7 is untimed and 8 is timed. 1472 +
// 8 + 20 makes a packet of 1500 bytes, and 65507 + 8 + 20 makes 65535, the longest IPv4 datagram.
TEST_F(PingNs, SizesFromNothingToTheLargestDatagram)
{
    struct Row {
        const char* size;
        const char* host;
        bool timed;
    };
    const Row rows[] = {
        {"0", "192.0.2.2", false},    {"7", "192.0.2.2", false},   {"8", "192.0.2.2", true},
        {"1472", "192.0.2.2", true},  {"4000", "192.0.2.2", true}, // fragments on the veth
        {"65507", "127.0.0.1", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        kxt::Result r = t.run(a, "ping", {"-c", "1", "-s", row.size, row.host});
        int bytes = std::atoi(row.size) + 8;
        // An untimed line ends right after the ttl, so the newline in the search text proves that
        // no time follows.
        EXPECT_NE(r.out.find(std::to_string(bytes) + " bytes from " + row.host + ": icmp_seq=0 ttl=64" +
                             (row.timed ? " time=" : "\n")),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(r.out.find("round-trip") != std::string::npos, row.timed) << r.out;
        EXPECT_EQ(r.status, 0);
    }
    // One past the limit, a negative number, one far too large, trailing letters and an empty
    // word. All of them must end in the usage text before anything reaches standard output.
    for (const char* bad : {"65508", "-1", "100000", "12x", ""}) {
        kxt::Result r = t.run(a, "ping", {"-s", bad, "127.0.0.1"});
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_NE(r.err.find("Usage: ping [OPTION]... host"), std::string::npos) << bad << r.err;
        EXPECT_EQ(r.status, 1) << bad;
    }
}

TEST_F(PingNs, RefusalsAndDeadEnds)
{
    const std::string usage = "Usage: ping [OPTION]... host";
    // No host at all, options without their value, an unknown option, an option but no host, and a
    // lone dash.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"-c"}, {"-s"}, {"-x", "127.0.0.1"}, {"-q"}, {"-", "127.0.0.1"}}) {
        kxt::Result r = t.run(a, "ping", args);
        EXPECT_NE(r.err.find(usage), std::string::npos) << kxt::show(args) << r.err;
        EXPECT_EQ(r.status, 1) << kxt::show(args);
    }
    t.run_cases(a, "ping",
                {
                    {{"-c", "1", "198.51.100.1"},
                     "PING 198.51.100.1 (198.51.100.1): 56 data bytes\n",
                     "ping: sendto: Network is unreachable\n",
                     1},
                });
    // The resolver's own reason follows the name.
    kxt::Result unknown = t.run(a, "ping", {"-c", "1", "no.such.host"});
    EXPECT_EQ(unknown.out, "");
    // rfind with position 0 tests for a prefix; the reason after it comes from the resolver and is
    // left open.
    EXPECT_EQ(unknown.err.rfind("ping: no.such.host: ", 0), 0u) << unknown.err;
    EXPECT_EQ(unknown.status, 1);
    // Without the privilege for a raw socket: a copy anyone may run.
    kxt::TempDir dir;
    // The command below runs as user 65534, who must be able to enter the directory and execute
    // the copy.
    chmod(dir.path().c_str(), 0755);
    std::string copy = dir.path() + "/ping";
    kxt::write_file(copy, kxt::read_file(kxt::executable()));
    chmod(copy.c_str(), 0755);
    kxt::Result r =
        t.exec(a, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "-c", "1", "127.0.0.1"});
    EXPECT_EQ(r.err, "ping: permission denied. (are you root?)\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(PingNs, SilentAndUnreachableHostsEndTenSecondsAfterTheLastEcho)
{
    t.must(b, {"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"});
    // Both take their ten seconds at once.
    auto silent = std::async(std::launch::async, [&] { return t.run(a, "ping", {"-c", "1", "192.0.2.2"}); });
    auto absent = std::async(std::launch::async, [&] { return t.run(a, "ping", {"-c", "1", "192.0.2.99"}); });
    long start = kxt::now_ms();
    for (auto* f : {&silent, &absent}) {
        kxt::Result r = f->get();
        EXPECT_NE(r.out.find("1 packets transmitted, 0 packets received, 100% packet loss\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("round-trip"), std::string::npos);
        EXPECT_EQ(r.out.find("bytes from"), std::string::npos);
        EXPECT_EQ(r.status, 1);
    }
    // The clock is read only after both commands were started, so the bound stays a second below
    // the ten they wait.
    EXPECT_GE(kxt::now_ms() - start, 9000);
}

TEST_F(PingNs, BroadcastRepliesFromSeveralHostsShowAsDuplicates)
{
    // Three hosts on one bridge; the two others answer broadcast echoes.
    std::string sw = t.ns("sw"), c = t.ns("c");
    t.bridge(sw, "br0");
    // The last argument makes the switch end of each pair a port of br0, so the three hosts share
    // one network.
    t.veth(a, "ea", sw, "pa", "br0");
    t.veth(b, "eb", sw, "pb", "br0");
    t.veth(c, "ec", sw, "pc", "br0");
    t.addr(a, "ea", "198.18.3.1/24");
    t.addr(b, "eb", "198.18.3.2/24");
    t.addr(c, "ec", "198.18.3.3/24");
    // Linux ignores broadcast echoes by default, so both hosts have to be told to answer.
    for (const std::string& ns : {b, c})
        t.must(ns, {"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_broadcasts=0"});
    // Ready when the bridge forwards both ways and every neighbour is known.
    t.must(a, {"ping", "-c", "1", "-W", "5", "198.18.3.2"});
    t.must(a, {"ping", "-c", "1", "-W", "5", "198.18.3.3"});
    // Two hosts answer each echo: the first answer counts as received, the other as a duplicate.
    // The pattern below leaves the number of duplicates open but does not accept zero.
    kxt::Result r = t.run(a, "ping", {"-c", "2", "198.18.3.255"});
    EXPECT_NE(r.out.find(" (DUP!)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out,
                                  std::regex("2 packets transmitted, 2 packets received, [1-9][0-9]* "
                                             "duplicates, 0% packet loss\n")))
        << r.out;
    EXPECT_EQ(r.status, 0);
}

// The command has no count and would run on, so the test starts it itself in order to have a
// process id to interrupt.
TEST_F(PingNs, InterruptEndsWithTheStatistics)
{
    kxt::TempDir dir;
    std::string out = dir.path() + "/out";
    std::string link = kxt::link("ping");
    std::string netns = "/var/run/netns/" + a;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(netns.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 125 stands for a failed preparation and 127 for a failed exec. The child leaves
        // with _exit, so it never returns into the test runner.
        if (fd < 0 || o < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(125);
        dup2(o, 1);
        execl(link.c_str(), "ping", "127.0.0.1", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Waits until a reply is in the file, so the interrupt meets a running ping that has something
    // to report. This also requires ping to write its lines out while it is still running.
    bool replied = kxt::wait_for_text(out, "icmp_seq=0 ", 10000);
    kill(pid, SIGINT);
    int st = 0;
    waitpid(pid, &st, 0);
    // Checked only after the signal and waitpid, so that a missing reply does not leave the child
    // running.
    ASSERT_TRUE(replied);
    std::string text = kxt::read_file(out);
    // The last echo may still be on its way when the interrupt comes.
    EXPECT_TRUE(std::regex_match(text,
                                 std::regex("PING 127\\.0\\.0\\.1 \\(127\\.0\\.0\\.1\\): 56 data bytes\n"
                                            "[^-]*\n--- 127\\.0\\.0\\.1 ping statistics ---\n"
                                            "[1-9][0-9]* packets transmitted, [1-9][0-9]* packets received, "
                                            "[0-9]+% packet loss\nround-trip [^\n]*\n")))
        << text;
    // The interrupt must lead to a normal exit with status 0, not to death by the signal.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

} // namespace
