// getty on a pty of the test, in a world of its own: line set-up, speeds,
// the issue text, how the name is read, the modes handed to the login
// program (the recorder), and failures reported to the auth log.
#include "harness.h"
#include "kx.h"
#include "login_sandbox.h"
#include "logins.h"
#include "toolkit.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

namespace {

using lgt::Line;
using lgt::World;

constexpr char prompt[] = "kxtest login: ";
constexpr int auth_err = LOG_AUTH | LOG_ERR;

std::string usage_text()
{
    return std::string(kx_msg_full_version) +
        "\n\nUsage: getty [OPTIONS]... baud_rate,... line [termtype]\n\n"
        "Opens a tty, prompts for a login name, then invokes /bin/login\n\n"
        "Options:\n"
        "\t-h\t\tEnable hardware (RTS/CTS) flow control.\n"
        "\t-i\t\tDo not display /etc/issue before running login.\n"
        "\t-L\t\tLocal line, so do not do carrier detect.\n"
        "\t-m\t\tGet baud rate from modem's CONNECT status message.\n"
        "\t-w\t\tWait for a CR or LF before sending /etc/issue.\n"
        "\t-n\t\tDo not prompt the user for a login name.\n"
        "\t-f issue_file\tDisplay issue_file instead of /etc/issue.\n"
        "\t-l login_app\tInvoke login_app instead of /bin/login.\n"
        "\t-t timeout\tTerminate after timeout if no username is read.\n"
        "\t-I initstring\tSets the init string to send before anything else.\n"
        "\t-H login_host\tLog login_host into the utmp file as the hostname.\n\n";
}

// getty with the recorder as its login program; "LINE" in args stands for
// the pty's line name.
struct Getty {
    World world;
    std::string record_path = world.path("/record");

    void start(std::vector<std::string> args, Line line = Line::none, int timeout_ms = 30000)
    {
        std::vector<std::string> argv{"getty", "-l", world.bin() + "/fakelogin"};
        for (auto& a : args)
            argv.push_back(a == "LINE" ? world.line() : a);
        world.start(argv, line, -1, {"KXT_RECORD=" + record_path}, timeout_ms);
    }
    std::string until(const std::string& text, int timeout_ms = 10000) { return world.expect(text, timeout_ms); }
    void type(const std::string& bytes) { world.type(bytes); }
    lgt::Record record() const { return world.record(record_path); }
    speed_t line_speed()
    {
        struct termios t;
        return tcgetattr(world.pty().master(), &t) == 0 ? cfgetospeed(&t) : static_cast<speed_t>(-1);
    }
};

// "kxtest login: " seen, then the name typed: what getty wrote after the
// prompt, and the record.
std::string login_as(Getty& g, const std::string& typed, lgt::Record* record)
{
    std::string before = g.until(prompt);
    EXPECT_NE(before.find(prompt), std::string::npos) << before;
    g.type(typed);
    *record = g.record();
    return g.world.pending();
}

#define REQUIRE_WORLD(g)                                                                                               \
    do {                                                                                                               \
        if (!(g).world.refused().empty())                                                                              \
            GTEST_SKIP() << (g).world.refused();                                                                       \
    } while (0)

TEST(Getty, UsageUnlessSpeedAndLineAreGiven)
{
    std::string usage = usage_text();
    kxt::run_cases("getty",
                   {
                       {{}, "", usage, 1},
                       {{"ttyS0"}, "", usage, 1},
                       {{"-L", "-H", "host", "38400"}, "", usage, 1},
                       {{"-x", "38400", "ttyS0"}, "", "getty: invalid option -- 'x'\n" + usage, 1},
                   });
}

// Failures reach the auth log alone, then getty pauses: the line shows
// nothing of them and the process is still there when the line arrives.
TEST(Getty, FailuresGoToTheAuthLogOnly)
{
    KXT_REQUIRE_SANDBOX();
    struct {
        std::vector<std::string> args;
        Line line;
        std::string message; // "LINE" stands for the line name
        std::string on_terminal;
    } cases[] = {
        {{"9600,fast", "LINE"}, Line::none, "bad speed: fast", ""},
        {{"0", "LINE"}, Line::none, "bad speed: 0", ""},
        {{"50,75,110,134,150,200,300,600,1200,1800,2400", "LINE"}, Line::none, "too many alternate speeds", ""},
        {{"-t", "0", "9600", "LINE"}, Line::none, "bad timeout value: 0", ""},
        {{"-t", "-5", "9600", "LINE"}, Line::none, "bad timeout value: -5", ""},
        {{"9600", "nosuch"}, Line::none, "/dev/nosuch: No such file or directory", ""},
        {{"9600", "pts"}, Line::none, "/dev/pts: not a character device", ""},
        {{"9600", "-"}, Line::read_only, "-: not open for read/write", ""},
        // The final mode is set before the exec: the newline goes out.
        {{"-n", "-l", "/nonexistent/login", "9600", "LINE"},
         Line::none,
         "LINE: can't exec /nonexistent/login: No such file or directory",
         "\r\n"},
    };
    for (const auto& c : cases) {
        Getty g;
        std::vector<std::string> argv{"getty"};
        for (const auto& a : c.args)
            argv.push_back(a == "LINE" ? g.world.line() : a);
        g.world.start(argv, c.line);
        REQUIRE_WORLD(g);
        SCOPED_TRACE(kxt::show(c.args));
        lgt::LogLine got = g.world.log(10000);
        std::string want = c.message;
        if (want.compare(0, 4, "LINE") == 0)
            want.replace(0, 4, g.world.line());
        EXPECT_EQ(got.priority, auth_err);
        EXPECT_EQ(got.message, "getty: " + want);
        EXPECT_EQ(g.world.pending(), c.on_terminal);
        EXPECT_EQ(kill(g.world.pid(), 0), 0) << "getty ended without its pause";
        auto r = g.world.kill_and_finish();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
    }
}

TEST(GettySlow, FailurePausesTenSecondsThenExitsWithOne)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    long started = kxt::now_ms();
    g.world.start({"getty", "9600,fast", g.world.line()}, Line::none, 30000);
    REQUIRE_WORLD(g);
    EXPECT_EQ(g.world.log(10000).message, "getty: bad speed: fast");
    auto r = g.world.finish();
    long took = kxt::now_ms() - started;
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(took, 10000);
    EXPECT_LT(took, 20000);
}

TEST(Getty, SpeedAndLineInEitherOrder)
{
    KXT_REQUIRE_SANDBOX();
    struct {
        std::vector<std::string> args;
        speed_t speed;
        std::string term; // empty: not checked
    } cases[] = {
        {{"38400", "LINE"}, B38400, ""},
        {{"LINE", "38400"}, B38400, ""},
        {{"LINE", "0x2580", "vt100"}, B9600, "vt100"},
        {{"-H", "far.example", "115200", "LINE", "linux"}, B115200, "linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kxt::show(c.args));
        Getty g;
        g.start(c.args);
        REQUIRE_WORLD(g);
        lgt::Record rec;
        login_as(g, "alice\r", &rec);
        ASSERT_TRUE(rec.complete());
        EXPECT_EQ(rec["argc"], "3");
        EXPECT_EQ(rec["argv0"], g.world.bin() + "/fakelogin");
        EXPECT_EQ(rec["argv1"], "--");
        EXPECT_EQ(rec["argv2"], "alice");
        EXPECT_EQ(rec.number("speed"), static_cast<long>(c.speed));
        if (!c.term.empty()) {
            EXPECT_EQ(rec["env.TERM"], c.term);
        }
        EXPECT_EQ(g.world.finish().status, 0);
    }
}

// The modes a session starts with, and the line getty made its own.
TEST(Getty, SessionModesAndTheLine)
{
    KXT_REQUIRE_SANDBOX();
    struct {
        std::vector<std::string> options;
        tcflag_t cflag;
    } cases[] = {
        {{}, B38400 | CS8 | CREAD | HUPCL},
        {{"-L", "-h"}, B38400 | CS8 | CREAD | HUPCL | CLOCAL | CRTSCTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kxt::show(c.options));
        Getty g;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"38400", "LINE"});
        g.start(args);
        REQUIRE_WORLD(g);
        lgt::Record rec;
        std::string after = login_as(g, "alice\r", &rec);
        ASSERT_TRUE(rec.complete());
        EXPECT_EQ(after, "alice\r\n");
        EXPECT_EQ(rec.flags("cflag"), c.cflag);
        EXPECT_EQ(rec.flags("iflag"), static_cast<unsigned long>(IXON | IXOFF | ICRNL));
        EXPECT_EQ(rec.flags("oflag"), static_cast<unsigned long>(OPOST | ONLCR));
        EXPECT_EQ(rec.flags("lflag"), static_cast<unsigned long>(ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOKE));
        EXPECT_EQ(rec.number("intr"), 0x03);
        EXPECT_EQ(rec.number("quit"), 0x1c);
        EXPECT_EQ(rec.number("eof"), 0x04);
        EXPECT_EQ(rec.number("eol"), 0x0a);
        EXPECT_EQ(rec.number("erase"), 0x7f);
        EXPECT_EQ(rec.number("kill"), 0x15);
        // A session of its own with the line as its terminal, owned by root
        // and writable by all.
        EXPECT_EQ(rec["tty"], "/dev/" + g.world.line());
        EXPECT_EQ(rec["sid"], rec["pid"]);
        EXPECT_EQ(rec["foreground"], rec["pid"]);
        EXPECT_EQ(rec["tty_owner"], "0");
        EXPECT_EQ(rec["tty_mode"], "0622");
    }
}

// Line "-": standard input as it is. getty does not open it, so it is not
// getty's controlling terminal and keeps its owner and mode.
TEST(Getty, StandardInputAsTheLine)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    g.world.etc("issue", "on \\l\n");
    struct stat before;
    ASSERT_EQ(stat(g.world.pty().slave_name().c_str(), &before), 0);
    g.start({"38400", "-"}, Line::standard_input);
    REQUIRE_WORLD(g);
    EXPECT_EQ(g.until(prompt), std::string("\r\non -\n\r") + prompt);
    g.type("alice\r");
    lgt::Record rec = g.record();
    ASSERT_TRUE(rec.complete());
    EXPECT_EQ(rec["argv2"], "alice");
    EXPECT_EQ(rec.number("speed"), static_cast<long>(B38400));
    EXPECT_EQ(rec["sid"], rec["pid"]);
    EXPECT_EQ(rec["foreground"], "-1");
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", before.st_mode & 07777);
    EXPECT_EQ(rec["tty_mode"], mode);
    EXPECT_EQ(rec["tty_owner"], std::to_string(before.st_uid));
}

TEST(Getty, BreakSwitchesToTheNextSpeed)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    g.world.etc("issue", "Welcome\n");
    g.start({"-L", "115200,9600", "LINE", "vt100"});
    REQUIRE_WORLD(g);
    const std::string shown = "\r\nWelcome\n\rkxtest login: ";
    const speed_t expected[] = {B115200, B9600, B115200, B9600};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g.until(prompt), shown);
        EXPECT_EQ(g.line_speed(), expected[i]);
        if (i < 3)
            g.type(std::string(1, '\0'));
    }
    // A break in the middle of a name drops it.
    g.type("bo");
    EXPECT_EQ(g.until("bo"), "bo");
    g.type(std::string(1, '\0'));
    EXPECT_EQ(g.until(prompt), shown);
    EXPECT_EQ(g.line_speed(), B115200);
    g.type("alice\r");
    lgt::Record rec = g.record();
    EXPECT_EQ(rec["argv2"], "alice");
    EXPECT_EQ(rec.number("speed"), static_cast<long>(B115200));
    EXPECT_EQ(rec["env.TERM"], "vt100");
    EXPECT_TRUE(rec.flags("cflag") & CLOCAL);
}

TEST(Getty, IssueFileBeforeThePrompt)
{
    KXT_REQUIRE_SANDBOX();
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    struct {
        std::vector<std::string> options;
        std::string want; // "LINE" stands for the line name
    } cases[] = {
        {{}, "\r\n" + std::string(u.sysname) + " kxtest kxdomain kxdomain LINE " + u.machine + " 100%\n\r2nd\n\r"},
        {{"-f", "/etc/issue.net"}, "\r\nnet\n\r"},
        {{"-i"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kxt::show(c.options));
        Getty g;
        g.world.etc("issue", "\\s %n \\D %o \\l %m 100%%\n2nd\n%");
        g.world.etc("issue.net", "net\n");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"38400", "LINE"});
        g.start(args);
        REQUIRE_WORLD(g);
        std::string want = c.want;
        if (auto at = want.find("LINE"); at != std::string::npos)
            want.replace(at, 4, g.world.line());
        EXPECT_EQ(g.until(prompt), want + prompt);
        g.world.kill_and_finish();
    }
}

// Each row: bytes typed at the prompt, the name the login program gets,
// what getty echoed (and its newline), and the modes that follow.
struct NameCase {
    std::string typed;
    std::string name;
    std::string echoed;
    int erase = 0x7f;
    int kill = 0x15;
    tcflag_t iflag = IXON | IXOFF | ICRNL;
    tcflag_t oflag = OPOST | ONLCR;
    tcflag_t lflag = ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOKE;
    tcflag_t odd = 0; // PARODD; the pty keeps no PARENB or CS7 (see the unit table)
};

void run_name_cases(const std::vector<NameCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.typed));
        Getty g;
        g.start({"38400", "LINE"});
        if (!g.world.refused().empty()) {
            ADD_FAILURE() << g.world.refused();
            return;
        }
        lgt::Record rec;
        EXPECT_EQ(login_as(g, c.typed, &rec), c.echoed);
        ASSERT_TRUE(rec.complete());
        EXPECT_EQ(rec["argv2"], c.name);
        EXPECT_EQ(rec.number("erase"), c.erase);
        EXPECT_EQ(rec.number("kill"), c.kill);
        EXPECT_EQ(rec.flags("iflag"), c.iflag);
        EXPECT_EQ(rec.flags("oflag"), c.oflag);
        EXPECT_EQ(rec.flags("lflag"), c.lflag);
        EXPECT_EQ(rec.flags("cflag") & PARODD, c.odd);
    }
}

constexpr tcflag_t base_i = IXON | IXOFF | ICRNL;
constexpr tcflag_t base_o = OPOST | ONLCR;
constexpr tcflag_t base_l = ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOKE;

TEST(GettyName, CaseAndLineEnds)
{
    KXT_REQUIRE_SANDBOX();
    run_name_cases({
        {"ROOT\r", "root", "ROOT\r\n", 0x7f, 0x15, base_i | IUCLC, base_o | OLCUC, base_l | XCASE},
        {"Root\r", "Root", "Root\r\n"},
        {"ALICE2\n", "alice2", "ALICE2\n", 0x7f, 0x15, IXON | IXOFF | IUCLC, OPOST | OLCUC, base_l | XCASE},
        {"alice\n", "alice", "alice\n", 0x7f, 0x15, IXON | IXOFF, OPOST},
        // 0x8d is CR with the eighth bit: four one-bits, so even parity too.
        {"alice\x8d", "alice", "alice\r\n", 0x7f, 0x15, base_i | INPCK | ISTRIP},
        // Control characters, and a zero byte on a line of one speed, are
        // dropped.
        {std::string("al\x01i\0ce\r", 8), "alice", "alice\r\n"},
    });
}

TEST(GettyName, EraseAndKill)
{
    KXT_REQUIRE_SANDBOX();
    const std::string rub = "\b \b";
    run_name_cases({
        {"ab#c\r", "ac", "ab" + rub + "c\r\n", '#'},
        {"alicx\x7f"
         "e\r",
         "alice", "alicx" + rub + "e\r\n", 0x7f},
        {"alicx\be\r", "alice", "alicx" + rub + "e\r\n", 0x08},
        {"#alice\r", "alice", "alice\r\n", '#'},
        {"ab@cd\r", "cd", "ab" + rub + rub + "cd\r\n", 0x7f, '@'},
        {"bob\x15"
         "alice\r",
         "alice", "bob" + rub + rub + rub + "alice\r\n", 0x7f, 0x15},
    });
}

TEST(GettyName, ParityLearnedFromTheEighthBit)
{
    KXT_REQUIRE_SANDBOX();
    constexpr tcflag_t checked = INPCK | ISTRIP;
    const std::string rub8 = "\x88\xa0\x88";
    run_name_cases({
        // 0xe1 ('a' with the eighth bit) has four one-bits: even parity.
        {"\xe1lice\r", "alice", "\xe1lice\r\n", 0x7f, 0x15, base_i | checked},
        // 0xe3 ('c') has five: odd parity.
        {"\xe3\xe1rol\r", "carol", "\xe3\xe1rol\r\n", 0x7f, 0x15, base_i},
        {"\xe3"
         "arol\r",
         "carol",
         "\xe3"
         "arol\r\n",
         0x7f, 0x15, base_i | checked, base_o, base_l, PARODD},
        // An erase with the eighth bit is kept as its seven bits, and even
        // parity echoes the rubout with the eighth bit set.
        {"\xe1x\xff\r", "a", "\xe1x" + rub8 + "\r\n", 0x7f, 0x15, base_i | checked},
    });
}

TEST(GettyName, EmptyLineAsksAgain)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    g.world.etc("issue", "hello\n");
    g.start({"38400", "LINE"});
    REQUIRE_WORLD(g);
    EXPECT_EQ(g.until(prompt), std::string("\r\nhello\n\r") + prompt);
    g.type("\r");
    EXPECT_EQ(g.until(prompt), std::string("\r\nhello\n\r") + prompt);
    g.type("alice\r");
    EXPECT_EQ(g.record()["argv2"], "alice");
}

TEST(GettyName, ControlDEndsQuietly)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    g.start({"38400", "LINE"});
    REQUIRE_WORLD(g);
    g.until(prompt);
    g.type("ali\x04");
    auto r = g.world.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(kxt::wait_for_text(g.record_path, "end=1\n", 0));
}

TEST(GettyName, OverrunIsAFailure)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    g.start({"38400", "LINE"});
    REQUIRE_WORLD(g);
    g.until(prompt);
    // The echo is read as it comes, so getty never waits on a full line.
    for (size_t sent = 0; sent < GETTY_NAME_MAX;) {
        std::string piece(std::min<size_t>(512, GETTY_NAME_MAX - sent), 'a');
        g.type(piece);
        ASSERT_EQ(g.until(piece), piece);
        sent += piece.size();
    }
    g.type("b");
    lgt::LogLine got = g.world.log(10000);
    EXPECT_EQ(got.priority, auth_err);
    EXPECT_EQ(got.message, "getty: " + g.world.line() + ": input overrun");
    g.world.kill_and_finish();
}

TEST(Getty, NoNameRunsTheLoginProgramAtOnce)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    g.start({"-n", "38400", "LINE"});
    REQUIRE_WORLD(g);
    lgt::Record rec = g.record();
    ASSERT_TRUE(rec.complete());
    EXPECT_EQ(rec["argc"], "2");
    EXPECT_EQ(rec["argv1"], "--");
    EXPECT_EQ(rec.flags("iflag"), base_i);
    EXPECT_EQ(rec.flags("oflag"), base_o);
    EXPECT_EQ(rec.number("erase"), 0x7f);
    EXPECT_EQ(rec.number("kill"), 0x15);
    EXPECT_EQ(g.world.pending(), "\r\n");
}

TEST(Getty, InitStringThenWaitForCrOrLf)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    g.start({"-i", "-w", "-I", "AT\\r\\x41\\101\\", "38400", "LINE"});
    REQUIRE_WORLD(g);
    EXPECT_EQ(g.until("AA\\"), "AT\rAA\\");
    g.type("x");
    ASSERT_TRUE(kxt::wait_blocked_in_read(g.world.pid()));
    EXPECT_EQ(g.world.pending(), "");
    // The seventh bit decides: CR with the eighth bit ends the wait.
    g.type("\x8d");
    EXPECT_EQ(g.until(prompt), prompt);
    g.type("alice\r");
    EXPECT_EQ(g.record()["argv2"], "alice");
}

TEST(Getty, AutoBaudFromTheModemText)
{
    KXT_REQUIRE_SANDBOX();
    struct {
        std::string modem;
        speed_t speed;
    } cases[] = {
        {"9600", B9600},
        {"CONNECT 9600\r\n", B38400},
        {"12345", B38400},
        {"\xb1\xb2\xb0\xb0", B1200}, // parity bits are stripped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.modem));
        Getty g;
        g.start({"-m", "-I", "ATZ\\r", "38400", "LINE"});
        REQUIRE_WORLD(g);
        // The modem answers its init string once getty listens for it (the
        // line strips the eighth bit then); getty reads after a second.
        EXPECT_EQ(g.until("ATZ\r"), "ATZ\r");
        int master = g.world.pty().master();
        EXPECT_TRUE(kxt::wait_until([master] {
            struct termios t;
            return tcgetattr(master, &t) == 0 && (t.c_iflag & ISTRIP);
        }));
        g.type(c.modem);
        g.until(prompt);
        EXPECT_EQ(g.line_speed(), c.speed);
        g.type("alice\r");
        EXPECT_EQ(g.record().number("speed"), static_cast<long>(c.speed));
    }
}

TEST(Getty, TimeOutEndsGettyBySignal)
{
    KXT_REQUIRE_SANDBOX();
    Getty g;
    g.start({"-t", "1", "38400", "LINE"});
    REQUIRE_WORLD(g);
    EXPECT_EQ(g.world.finish().status, 128 + SIGALRM);
    EXPECT_FALSE(kxt::wait_for_text(g.record_path, "end=1\n", 0));
}

// ---- the pieces behind the line --------------------------------------------

TEST(GettyUnit, SpeedCodes)
{
    struct {
        const char* text;
        int code;
    } cases[] = {
        {"9600", B9600}, {"0x2580", B9600}, {"460800", B460800}, {"50", B50}, {"0", 0},       {"100", 0},
        {"011", 0},      {"fast", -1},      {"96k", -1},         {"", -1},    {"38400 ", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(speed_to_code(c.text), c.code) << c.text;
}

// The modem's text is read into a buffer of its own length: nothing past it
// may count.
TEST(GettyUnit, ModemSpeedReadsOnlyWhatWasRead)
{
    struct {
        std::string bytes; // what lies in memory
        size_t length;     // what was read
        int code;
    } cases[] = {
        {"9600", 4, B9600},
        {"960000", 4, B9600},
        {"CONNECT 19200", 13, B19200},
        {"CONNECT 9600\r\n", 14, 0},
        {std::string("96\0"
                     "00",
                     5),
         5, 0},
        {"speed", 5, 0},
        {"", 0, 0},
        {"0x2580", 6, B9600},
    };
    for (const auto& c : cases) {
        // Exactly as long as what was read, so a sanitizer sees any overread.
        std::unique_ptr<char[]> exact(new char[c.length]);
        std::memcpy(exact.get(), c.bytes.data(), c.length);
        EXPECT_EQ(getty_modem_speed(exact.get(), c.length), c.code) << testing::PrintToString(c.bytes);
        EXPECT_EQ(getty_modem_speed(c.bytes.data(), c.length), c.code) << testing::PrintToString(c.bytes);
    }
}

// The pty keeps neither PARENB nor a character size other than CS8, so the
// parity rules are shown on the modes themselves.
TEST(GettyUnit, FinalModeParityCaseAndFlow)
{
    struct {
        int parity;
        int upper;
        int end;
        int flags;
        tcflag_t cflag, iflag, oflag, lflag;
    } cases[] = {
        {0, 0, '\r', 0, CS8, ICRNL, ONLCR, 0},
        {1, 0, '\r', 0, CS7 | PARENB | PARODD, ICRNL | INPCK | ISTRIP, ONLCR, 0},
        {2, 0, '\r', 0, CS7 | PARENB, ICRNL | INPCK | ISTRIP, ONLCR, 0},
        {3, 0, '\r', 0, CS7, ICRNL, ONLCR, 0},
        {0, 1, '\n', 0, CS8, IUCLC, OLCUC, XCASE},
        {2, 1, '\n', GETTY_HARD_FLOW, CS7 | PARENB | CRTSCTS, IUCLC | INPCK | ISTRIP, OLCUC, XCASE},
    };
    for (const auto& c : cases) {
        struct termios t { };
        t.c_cflag = B38400 | CS8 | CREAD | HUPCL;
        getty_chardata cd = init_chardata;
        cd.parity_seen = c.parity;
        cd.upper_only = c.upper;
        cd.end_char = c.end;
        cd.erase_char = '#';
        getty_final_mode(t, cd, c.flags);
        SCOPED_TRACE(testing::Message() << "parity " << c.parity << " upper " << c.upper);
        EXPECT_EQ(t.c_cflag, B38400 | CREAD | HUPCL | c.cflag);
        EXPECT_EQ(t.c_iflag, IXON | IXOFF | c.iflag);
        EXPECT_EQ(t.c_oflag, OPOST | c.oflag);
        EXPECT_EQ(t.c_lflag, ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOKE | c.lflag);
        EXPECT_EQ(t.c_cc[VERASE], '#');
        EXPECT_EQ(t.c_cc[VKILL], 0x15);
    }
}

TEST(GettyUnit, NameStopsAtItsLimit)
{
    getty_name n{};
    n.cd = init_chardata;
    for (size_t i = 0; i < GETTY_NAME_MAX; ++i)
        ASSERT_EQ(getty_take_byte(n, 'a', -1, false), name_step::more);
    EXPECT_EQ(getty_take_byte(n, 'a', -1, false), name_step::overrun);
    // Editing still works on a full name.
    EXPECT_EQ(getty_take_byte(n, 0x7f, -1, false), name_step::more);
    EXPECT_EQ(n.length, GETTY_NAME_MAX - 1);
    EXPECT_EQ(getty_take_byte(n, 'b', -1, false), name_step::more);
    EXPECT_EQ(getty_take_byte(n, '\n', -1, false), name_step::done);
    getty_fold_case(n);
    EXPECT_EQ(std::strlen(n.text), GETTY_NAME_MAX);
    EXPECT_EQ(n.text[GETTY_NAME_MAX - 1], 'b');
    EXPECT_EQ(getty_take_byte(n, 0, -1, true), name_step::line_break);
}

} // namespace
