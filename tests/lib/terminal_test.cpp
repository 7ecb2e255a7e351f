// The issue text, the login prompt, reading a password on a terminal, and
// terminal speed codes.
#include "harness.h"
#include "helper.h"
#include "kx.h"
#include "sandbox.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Gives what print_login_issue writes to standard output for a file with this content.
std::string issue(const std::string& content, const char* tty = "ttyS0")
{
    kxt::TempDir dir;
    std::string path = dir.file("issue", content);
    testing::internal::CaptureStdout();
    print_login_issue(path.c_str(), tty);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(LoginIssue, EscapesAndLineEnds)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string sys = u.sysname, node = u.nodename;
    // Either sign, the backslash or the percent, starts an escape. A letter without a meaning
    // stands for itself, and a sign at the very end is dropped: "%q\%%%\\" gives q, %, % and one
    // backslash. A newline gets a carriage return after it.
    struct {
        const char* content;
        std::string want;
    } cases[] = {
        {"\\s %n\n", sys + " " + node + "\n\r"},
        {"%r|\\v|%m", std::string(u.release) + "|" + u.version + "|" + u.machine},
        {"\\l %l", "ttyS0 ttyS0"},
        {"a%", "a"},
        {"a\\", "a"},
        {"%q\\%%%\\\\", "q%%\\"},
        {"x\n\ny", "x\n\r\n\ry"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(issue(c.content), "\r\n" + c.want) << c.content;

    std::string when = issue("%d|\\t");
    // "Monday, 07 March 2011|12:34:56"
    char day[32], month[32];
    // end starts at 0, so a scan that fails before reaching %n cannot match the size of the text
    // below.
    int date, year, h, m, sec, end = 0;
    // The result counts the seven stored fields; %n is not counted but stores how far the scan
    // came. If that equals the size, nothing follows the seconds. The widths of 31 leave room for
    // the terminators.
    EXPECT_EQ(std::sscanf(when.c_str(), "\r\n%31[A-Za-z], %2d %31[A-Za-z] %4d|%2d:%2d:%2d%n", day, &date, month, &year,
                          &h, &m, &sec, &end),
              7)
        << when;
    EXPECT_EQ(static_cast<size_t>(end), when.size()) << when;
    // English weekday names end in "day", which holds whatever day the test runs on.
    EXPECT_EQ(std::string(day).substr(std::strlen(day) - 3), "day") << when;

    testing::internal::CaptureStdout();
    print_login_issue("/nonexistent/issue", "tty1");
    std::fflush(stdout);
    // A missing file is no error; the line end that comes before the text is still printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r\n");
}

TEST(LoginIssue, LongestHostAndDomainNamesStayTerminated)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir dir;
    std::string path = dir.file("issue", "%h|\\D|%o");
    kxt::SandboxSpec spec;
    spec.uts = true;
    // The longest name the kernel takes leaves no spare byte in its field but the terminator,
    // which is where a copy that is one short would lose it.
    std::string host(HOST_NAME_MAX, 'h');
    auto r = kxt::sandbox_call(spec, [&] {
        // Both calls take a length and need no terminator; "kx.example" has 10 characters. Status
        // 99 marks a failed setup.
        if (sethostname(host.data(), host.size()) != 0 || setdomainname("kx.example", 10) != 0)
            return 99;
        print_login_issue(path.c_str(), "tty1");
        // The mark separates the end of the issue text from the start of the prompt in the joined
        // output.
        std::fputs("#", stdout);
        print_login_prompt();
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\r\n" + host + "|kx.example|kx.example#" + host + " login: ");
}

// kx_askpass in a child on a terminal; the child prints the echo state
// (E on, Q off) before and after.
struct Askpass {
    kxt::Pty pty;
    explicit Askpass(int timeout)
    {
        // The child is this test program again; the request in its environment makes it run
        // askpass instead of the tests.
        pty.spawn(kxh::self(), {"kx"}, {kxh::request("askpass", {std::to_string(timeout), "Pass: "})});
    }
};

// The prompt comes before echo goes off: a typist is slower than that, a
// test waits for the terminal's settings to change.
bool echo_goes_off(const kxt::Pty& pty)
{
    // Terminal settings belong to the device, so a change made by the child shows through this
    // descriptor too. O_NOCTTY keeps the terminal from becoming the test's controlling one.
    int fd = open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool off = false;
    // At most 500 rounds of 10 ms, about five seconds, before the wait is given up.
    for (int i = 0; i < 500 && !off; ++i) {
        struct termios t;
        off = tcgetattr(fd, &t) == 0 && !(t.c_lflag & ECHO);
        if (!off)
            usleep(10000);
    }
    close(fd);
    return off;
}

TEST(Askpass, ReadsOneLineWithoutEchoAndRestoresTheTerminal)
{
    // An empty line and the end of input must differ: a newline gives an empty text, while Ctrl-D
    // (0x04) at the start of a line gives null.
    struct {
        std::string typed;
        std::string got;
    } cases[] = {
        {"secret words\n", "secret words"}, {"\n", ""}, {"\x04", "(null)"}, // end of input at once
    };
    for (const auto& c : cases) {
        Askpass a(0);
        std::string before = a.pty.read_until("Pass: ");
        ASSERT_NE(before.find("[echo E]Pass: "), std::string::npos) << before;
        // Typing before this point would let the terminal echo the text, and the exact comparison
        // below would fail.
        ASSERT_TRUE(echo_goes_off(a.pty));
        a.pty.send(c.typed);
        std::string after = a.pty.read_until("]\r\n");
        // The whole output is compared, so a single echoed character would show. E at the end
        // means that echo is on again.
        EXPECT_EQ(after, "\r\n[got " + c.got + "][echo E]\r\n");
        EXPECT_EQ(a.pty.wait(), 0);
    }
}

TEST(Askpass, TimesOutWithNothingTypedAndRestoresTheTerminal)
{
    Askpass a(1);
    // The child is already running when the clock starts and its second may have begun, so the
    // check below asks for 900 ms and not 1000.
    auto start = std::chrono::steady_clock::now();
    ASSERT_NE(a.pty.read_until("Pass: ").find("Pass: "), std::string::npos);
    std::string after = a.pty.read_until("]\r\n", 10000);
    EXPECT_EQ(after, "\r\n[got (null)][echo E]\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(a.pty.wait(), 0);
}

TEST(BaudTable, CodesAndRates)
{
    EXPECT_EQ(kx_value_to_baud(115200), static_cast<long>(B115200));
    // An unknown rate gives -1, but an unknown code gives 0 below, the same value as B0; a caller
    // cannot tell those two apart by the result.
    EXPECT_EQ(kx_value_to_baud(100), -1);
    EXPECT_EQ(kx_baud_to_value(B38400), 38400u);
    EXPECT_EQ(kx_baud_to_value(B460800), 460800u);
    EXPECT_EQ(kx_baud_to_value(B0), 0u);
    EXPECT_EQ(kx_baud_to_value(0xffff), 0u);
    // Every row goes both ways; rates from 32768 up are stored in 256ths.
    const unsigned long rates[] = {0,    50,   75,   110,  134,   150,   200,   300,    600,    1200,
                                   1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(kx_baud_to_value(baud_table[i].speed), rates[i]);
        EXPECT_EQ(kx_value_to_baud(rates[i]), static_cast<long>(baud_table[i].speed));
        // A stored value of 0x8000 or more marks a rate kept in 256ths. The rates concerned divide
        // evenly, as 38400 / 256 = 150, so they come back exact.
        EXPECT_EQ(baud_table[i].value >= 0x8000, rates[i] >= 32768) << rates[i];
    }
    // The codes are also checked as plain numbers, so a table with shifted rows cannot pass by
    // agreeing with itself.
    EXPECT_EQ(baud_table[15].speed, 15);
    EXPECT_EQ(baud_table[17].speed, 0x1002);
}

} // namespace
