// login on a pty of the test, in a world of its own: the accounts, the
// root-terminal list, the maintenance lock, the session it starts (the
// recorder standing as the user's shell), its failures and their delays,
// the time-out, and the lines it sends to the auth log.
#include "harness.h"
#include "kx.h"
#include "login_sandbox.h"
#include "logins.h"
#include "toolkit.h"

#include <cstring>
#include <gtest/gtest.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

namespace {

using lgt::Line;
using lgt::World;

constexpr char prompt[] = "kxtest login: ";
constexpr char password_prompt[] = "Password: ";

std::string usage_text()
{
    return std::string(kx_msg_full_version) +
        "\n\nUsage: login [OPTION]... [username] [ENV=VAR ...]\n\n"
        "Begin a new session on the system\n\n"
        "Options:\n"
        "\t-f\tDo not authenticate (user already authenticated)\n"
        "\t-h\tName of the remote host for this login.\n"
        "\t-p\tPreserve environment.\n\n";
}

struct Login {
    World world;

    void start(const std::vector<std::string>& args = {}, int timeout_ms = 30000)
    {
        std::vector<std::string> argv{"login"};
        argv.insert(argv.end(), args.begin(), args.end());
        world.start(argv, Line::controlling, -1, {"TERM=vt102", "KXT_STRAY=1"}, timeout_ms);
    }
    std::string until(const std::string& text, int timeout_ms = 10000) { return world.expect(text, timeout_ms); }
    void type(const std::string& line) { world.type(line + "\r"); }
    // The password once it is asked for. The prompt comes before echo is
    // turned off, so a password typed at once could still be echoed.
    // `sent`, when given, gets the time just before the password goes out.
    void password(const std::string& text, long* sent = nullptr)
    {
        EXPECT_NE(until(password_prompt).find(password_prompt), std::string::npos);
        int master = world.pty().master();
        EXPECT_TRUE(kxt::wait_until([master] {
            struct termios t;
            return tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO);
        })) << "echo stayed on";
        if (sent)
            *sent = kxt::now_ms();
        type(text);
    }
    // The name at the prompt, then the password.
    void answer(const std::string& name, const std::string& text, long* sent = nullptr)
    {
        EXPECT_NE(until(prompt).find(prompt), std::string::npos);
        type(name);
        password(text, sent);
    }
    lgt::Record session(const std::string& user) const { return world.record(world.home(user) + "/record"); }
    std::string tty() const { return world.line(); }
};

#define REQUIRE_WORLD(l)                                                                                               \
    do {                                                                                                               \
        if (!(l).world.refused().empty())                                                                              \
            GTEST_SKIP() << (l).world.refused();                                                                       \
    } while (0)

std::vector<std::string> session_variables() { return {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}; }

TEST(Login, YescryptAccountGetsItsSession)
{
    KXT_REQUIRE_SANDBOX();
    // -p changes nothing: a login shell's environment is rebuilt anyway.
    for (std::vector<std::string> options : {std::vector<std::string>{}, {"-p"}}) {
        SCOPED_TRACE(kxt::show(options));
        Login l;
        l.world.etc("motd", "Message of the day\n");
        l.start(options);
        REQUIRE_WORLD(l);
        // Leading blanks go, and the name ends at the first blank.
        l.answer("   alice   extra words", lgt::alice_password);
        lgt::Record rec = l.session("alice");
        ASSERT_TRUE(rec.complete()) << l.world.pending();
        EXPECT_EQ(rec["argc"], "1");
        EXPECT_EQ(rec["argv0"], "-recsh");
        EXPECT_EQ(rec["uid"], "1000");
        EXPECT_EQ(rec["euid"], "1000");
        EXPECT_EQ(rec["gid"], "1000");
        EXPECT_EQ(rec["egid"], "1000");
        EXPECT_EQ(rec["groups"], "50,1000");
        EXPECT_EQ(rec["cwd"], l.world.home("alice"));
        EXPECT_EQ(rec.environment_names(), session_variables());
        EXPECT_EQ(rec["env.HOME"], l.world.home("alice"));
        EXPECT_EQ(rec["env.SHELL"], l.world.bin() + "/recsh");
        EXPECT_EQ(rec["env.USER"], "alice");
        EXPECT_EQ(rec["env.LOGNAME"], "alice");
        EXPECT_EQ(rec["env.PATH"], "/bin:/usr/bin");
        EXPECT_EQ(rec["env.TERM"], "vt102");
        // The terminal is the user's now.
        EXPECT_EQ(rec["tty"], "/dev/" + l.tty());
        EXPECT_EQ(rec["tty_owner"], "1000");
        EXPECT_EQ(rec["tty_mode"], "0600");
        EXPECT_EQ(l.world.pending(), "\r\nMessage of the day\r\n");
        EXPECT_EQ(l.world.finish().status, 0);
    }
}

TEST(Login, EmptyPasswordAndEmptyShell)
{
    KXT_REQUIRE_SANDBOX();
    struct {
        const char* user;
        const char* argv0;
        std::string shell; // "BIN" stands for the recorder's folder
    } cases[] = {
        {"bob", "-recsh", "BIN/recsh"},
        {"dave", "-sh", "/bin/sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        Login l;
        l.world.recorder_as_bin_sh();
        l.start();
        REQUIRE_WORLD(l);
        EXPECT_NE(l.until(prompt).find(prompt), std::string::npos);
        l.type(c.user);
        lgt::Record rec = l.session(c.user);
        ASSERT_TRUE(rec.complete());
        std::string shell = c.shell;
        if (shell.compare(0, 3, "BIN") == 0)
            shell.replace(0, 3, l.world.bin());
        EXPECT_EQ(rec["argv0"], c.argv0);
        EXPECT_EQ(rec["env.SHELL"], shell);
        // Nobody asked for a password.
        EXPECT_EQ(l.world.pending().find(password_prompt), std::string::npos);
    }
}

TEST(Login, RootLoginsAndTheirLogLine)
{
    KXT_REQUIRE_SANDBOX();
    struct {
        const char* securetty; // nullptr: no list at all
        std::vector<std::string> options;
        bool asked;
        std::string from; // the text after the terminal in the log line
    } cases[] = {
        {nullptr, {}, true, ""},
        {"# terminals root may use\nconsole\n\nTTY   \t\n", {}, true, ""},
        // -f skips the password and the list.
        {"console\n", {"-f", "root"}, false, ""},
        {nullptr, {"-h", "far.example", "root"}, true, " from `far.example'"},
        // Control characters of the host reach the log as caret pairs.
        {nullptr, {"-f", "root", "-h", "evil\n<13>forged\x7f"}, false, " from `evil^J<13>forged^?'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kxt::show(c.options));
        Login l;
        if (c.securetty) {
            std::string list = c.securetty;
            if (auto at = list.find("TTY"); at != std::string::npos)
                list.replace(at, 3, l.tty());
            l.world.etc("securetty", list);
        }
        l.start(c.options);
        REQUIRE_WORLD(l);
        if (c.asked) {
            bool named = !c.options.empty() && c.options.back() == "root";
            if (!named) {
                EXPECT_NE(l.until(prompt).find(prompt), std::string::npos);
                l.type("root");
            }
            l.password(lgt::root_password);
        }
        lgt::Record rec = l.session("root");
        ASSERT_TRUE(rec.complete());
        EXPECT_EQ(rec["uid"], "0");
        EXPECT_EQ(rec["env.PATH"], "/usr/sbin:/bin:/usr/bin:/sbin");
        lgt::LogLine line = l.world.log();
        EXPECT_EQ(line.priority, LOG_AUTH | LOG_INFO);
        EXPECT_EQ(line.message,
                  "login[" + std::to_string(l.world.pid()) + "]: root login  on `" + l.tty() + "'" + c.from + "\n");
    }
}

TEST(Login, ForcedNamesAsRoot)
{
    KXT_REQUIRE_SANDBOX();
    struct {
        std::vector<std::string> args;
        const char* user;
    } cases[] = {
        {{"-f", "alice"}, "alice"},
        // A name operand replaces the one of -f.
        {{"-f", "alice", "bob"}, "bob"},
        {{"-f", "-p"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kxt::show(c.args));
        Login l;
        l.start(c.args);
        REQUIRE_WORLD(l);
        if (!c.user) {
            // "-p" is the name here, which no account has: asked for a
            // password all the same.
            EXPECT_NE(l.until(password_prompt).find(password_prompt), std::string::npos);
            l.world.kill_and_finish();
            continue;
        }
        lgt::Record rec = l.session(c.user);
        ASSERT_TRUE(rec.complete());
        EXPECT_EQ(rec["env.USER"], c.user);
        EXPECT_EQ(l.world.pending().find(password_prompt), std::string::npos);
    }
}

// Refusals that need no terminal: options are read first.
TEST(Login, RefusedCallers)
{
    KXT_REQUIRE_SANDBOX();
    std::string usage = usage_text();
    struct {
        std::vector<std::string> args;
        int real_uid;
        std::string err;
    } cases[] = {
        {{"-f", "alice"}, 1000, "login: -f permission denied\n"},
        // Only root may name the host that goes into the auth log.
        {{"-h", "trusted.example", "alice"}, 1000, "login: -h permission denied\n"},
        {{"-falice"}, 0, usage},
        {{"-x"}, 0, "login: invalid option -- 'x'\n" + usage},
        // Not on a terminal: nothing said.
        {{"alice"}, 0, ""},
        {{"-h", "far.example", "alice"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kxt::show(c.args));
        World w;
        std::vector<std::string> argv{"login"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        w.start(argv, Line::none, c.real_uid);
        if (!w.refused().empty())
            GTEST_SKIP() << w.refused();
        auto r = w.finish();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(w.log(0).received());
    }
}

TEST(Login, NologinStopsAllButRoot)
{
    KXT_REQUIRE_SANDBOX();
    const std::string lock = "Down for maintenance\rBack at noon\r";
    struct {
        const char* user;
        const char* password;
        std::string shown;
        bool session;
    } cases[] = {
        {"alice", lgt::alice_password, lock, false},
        {"root", lgt::root_password, lock + "\r\r\n[Disconnect bypassed -- root login allowed.]\r\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        Login l;
        l.world.etc("nologin", "Down for maintenance\nBack at noon\n");
        l.start();
        REQUIRE_WORLD(l);
        l.answer(c.user, c.password);
        // The end of the password line, then the lock.
        if (c.session) {
            EXPECT_TRUE(l.session(c.user).complete());
            EXPECT_EQ(l.world.pending(), "\r\n" + c.shown);
            EXPECT_EQ(l.world.finish().status, 0);
        } else {
            auto r = l.world.finish();
            EXPECT_EQ(l.world.pending(), "\r\n" + c.shown);
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(kxt::wait_for_text(l.world.home(c.user) + "/record", "end=1\n", 0));
        }
    }
}

TEST(Login, EndsWhenNoNameComes)
{
    KXT_REQUIRE_SANDBOX();
    struct {
        const char* what;
        std::string typed;
        int prompts;
    } cases[] = {
        {"end of input", "\x04", 1},
        {"ten empty names", std::string(10, '\r'), 10},
        {"a line longer than the name reader takes", std::string(1100, 'a') + "\r", 1},
        {"blanks only, ten times", std::string("  \t\r  \r\r\r\r\r\r\r\r\r"), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Login l;
        l.start();
        REQUIRE_WORLD(l);
        l.until(prompt);
        l.world.type(c.typed);
        auto r = l.world.finish();
        EXPECT_EQ(r.status, 1);
        std::string all = std::string(prompt) + l.world.pending();
        EXPECT_EQ(kxt::count_of(all, prompt), c.prompts) << all;
    }
}

// Without the ptys in its /dev the terminal has no name: logged, and the
// login goes on.
TEST(Login, TerminalWithoutNameIsLogged)
{
    KXT_REQUIRE_SANDBOX();
    Login l;
    l.world.hide_ptys();
    l.start();
    REQUIRE_WORLD(l);
    EXPECT_NE(l.until(prompt).find(prompt), std::string::npos);
    l.type("bob");
    EXPECT_TRUE(l.session("bob").complete());
    lgt::LogLine line = l.world.log();
    EXPECT_EQ(line.priority, LOG_AUTH | LOG_ERR);
    EXPECT_EQ(line.message,
              "login[" + std::to_string(l.world.pid()) + "]: unable to determine TTY name, got /dev/UNKNOWN\n");
}

// ---- cases that wait for the specified delays (each its own test, so they
// run side by side) --------------------------------------------------------

// The time from the last answer to "Login incorrect"; what came before it
// goes to `seen`.
// From `from` (taken before login could have begun its pause) to the
// failure's text.
long failure_delay(Login& l, long from, std::string* seen = nullptr)
{
    std::string got = l.until("Login incorrect\r\n", 15000);
    EXPECT_NE(got.find("Login incorrect\r\n"), std::string::npos) << got;
    if (seen)
        *seen = got;
    return kxt::now_ms() - from;
}

TEST(LoginSlow, ThreeFailuresThenTheWarning)
{
    KXT_REQUIRE_SANDBOX();
    Login l;
    // A locked account fails even with -f, without being asked.
    long started = kxt::now_ms();
    l.start({"-h", "far.example", "-f", "carol"});
    REQUIRE_WORLD(l);
    std::string seen;
    long first = failure_delay(l, started, &seen);
    EXPECT_EQ(seen, "Login incorrect\r\n");
    long sent;
    l.answer("alice", "not her password", &sent);
    long second = failure_delay(l, sent);
    // A name no account has is asked for its password all the same, and
    // logged as unknown.
    l.answer("nobody", "guess", &sent);
    long third = failure_delay(l, sent);
    lgt::LogLine line = l.world.log();
    EXPECT_EQ(line.priority, LOG_AUTH | LOG_WARNING);
    EXPECT_EQ(line.message,
              "login[" + std::to_string(l.world.pid()) + "]: invalid password for `UNKNOWN' on `" + l.tty() +
                  "' from `far.example'\n");
    EXPECT_EQ(l.world.finish().status, 1);
    EXPECT_EQ(l.world.pending(), "");
    for (long took : {first, second, third}) {
        EXPECT_GE(took, 3000);
        EXPECT_LT(took, 6000);
    }
}

TEST(LoginSlow, RootOnATerminalNotListedFails)
{
    KXT_REQUIRE_SANDBOX();
    Login l;
    l.world.etc("securetty", "console\n#" + l.tty() + "\n" + l.tty() + "x\n");
    l.start();
    REQUIRE_WORLD(l);
    long sent;
    l.answer("root", lgt::root_password, &sent);
    EXPECT_GE(failure_delay(l, sent), 3000);
    EXPECT_NE(l.until(prompt).find(prompt), std::string::npos);
    l.world.type("\x04");
    EXPECT_EQ(l.world.finish().status, 1);
    EXPECT_FALSE(kxt::wait_for_text(l.world.home("root") + "/record", "end=1\n", 0));
}

// A stored text that is no hash makes crypt fail; a failure never matches,
// not even its own failure text typed as the password.
TEST(LoginSlow, InvalidStoredHashNeverMatches)
{
    KXT_REQUIRE_SANDBOX();
    Login l;
    l.start({"erin"});
    REQUIRE_WORLD(l);
    long sent;
    l.password("*0", &sent);
    EXPECT_GE(failure_delay(l, sent), 3000);
    l.until(prompt);
    l.world.type("\x04");
    EXPECT_EQ(l.world.finish().status, 1);
}

TEST(LoginSlow, TimesOutAfterSixtySeconds)
{
    KXT_REQUIRE_SANDBOX();
    Login l;
    long started = kxt::now_ms();
    l.start({}, 120000);
    REQUIRE_WORLD(l);
    EXPECT_NE(l.until(prompt).find(prompt), std::string::npos);
    std::string seen = l.until("seconds.\r\n", 90000);
    EXPECT_EQ(seen, "\r\nLogin timed out after 60 seconds.\r\n");
    auto r = l.world.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(kxt::now_ms() - started, 60000);
}

// ---- the pieces behind the terminal ----------------------------------------

TEST(LoginUnit, NameOfATypedLine)
{
    struct {
        const char* line;
        const char* name; // nullptr: no name
    } cases[] = {
        {"alice\n", "alice"},
        {"  \talice bob\n", "alice"},
        {"al\x01ice\n", "al"},
        {"\n", nullptr},
        {" \t \n", nullptr},
        {"\xe9t\xe9\n", nullptr},
        {"abcdefghijklmnopqrstuvwxyz0123456789\n", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const auto& c : cases) {
        char name[LOGIN_NAME_SIZE];
        bool got = login_name_of_line(c.line, name);
        EXPECT_EQ(got, c.name != nullptr) << c.line;
        if (c.name) {
            EXPECT_STREQ(name, c.name);
        }
    }
}

TEST(LoginUnit, SecurettyLines)
{
    struct {
        std::string list;
        bool listed;
    } cases[] = {
        {"ttyS0\npts/3\n", true},
        {"pts/3 \t\r\n", true},
        {"pts/3", true},
        {"#pts/3\n\n", false},
        {" pts/3\n", false},
        {"pts/30\npts/\n", false},
        {"", false},
        // A line longer than one read is taken in pieces.
        {std::string(4094, 'x') + "pts/3\n", true},
    };
    for (const auto& c : cases) {
        FILE* fp = fmemopen(const_cast<char*>(c.list.data()), c.list.size(), "r");
        if (c.list.empty())
            fp = std::fopen("/dev/null", "r");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(login_tty_listed(fp, "pts/3"), c.listed) << c.list.substr(0, 40);
        std::fclose(fp);
    }
}

TEST(LoginUnit, CaretEscapes)
{
    struct {
        std::string text;
        size_t size;
        const char* shown;
    } cases[] = {
        {"plain.example", 64, "plain.example"},
        {"a\nb\rc\x1b[2J\x7f", 64, "a^Jb^Mc^[[2J^?"},
        {std::string("\x01\x1f", 2), 64, "^A^_"},
        // A pair that does not fit is left out whole.
        {"ab\n", 4, "ab"},
        {"abc", 3, "ab"},
        {"\xc3\xa9t\xc3\xa9", 64, "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        char out[64];
        login_caret_escape(c.text.c_str(), out, c.size);
        EXPECT_STREQ(out, c.shown) << testing::PrintToString(c.text);
    }
}

} // namespace
