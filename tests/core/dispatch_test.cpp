// The dispatcher, run through the built executable: names, help, the
// command list, the argument-area shift and the privilege rules.
#include "harness.h"
#include "toolkit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Args = std::vector<std::string>;

const std::string version = "Kestrix v1.01 (2010.09.03-00:59+0000) multi-call binary";

std::string usage(const std::string& name, const std::string& text)
{
    return version + "\n\nUsage: " + name + " " + text + "\n\n";
}

const std::string no_help = version + "\n\nNo help available.\n\n";

const std::string list_head = version +
    "\n\nUsage: kestrix [function] [arguments]...\n"
    "   or: [function] [arguments]...\n\n"
    "\tKestrix is a multi-call binary that combines many common Unix\n"
    "\tutilities into a single executable.  Most people will create a\n"
    "\tlink to kestrix for each function they wish to use and Kestrix\n"
    "\twill act like whatever it was invoked as!\n\n"
    "Currently defined functions:\n";

// The names as 80 columns (or no terminal) lay them out: budget 60.
const std::string list_80 = list_head +
    "\t[, arping, brctl, cat, chmod, date, df, echo, false, getty, ifconfig,\n"
    "\tinit, insmod, kestrix, kill, klogd, linuxrc, ln, logger, login,\n"
    "\tlogread, ls, lsmod, mkdir, mount, msh, ovrinc, ovrind, ping, ps,\n"
    "\treboot, rm, rmdir, rmmod, route, sh, syslogd, test, tftp, true,\n"
    "\tumount\n\n";

// 50 columns: budget 30.
const std::string list_50 = list_head +
    "\t[, arping, brctl, cat, chmod, date,\n"
    "\tdf, echo, false, getty, ifconfig,\n"
    "\tinit, insmod, kestrix, kill, klogd,\n"
    "\tlinuxrc, ln, logger, login, logread,\n"
    "\tls, lsmod, mkdir, mount, msh, ovrinc,\n"
    "\tovrind, ping, ps, reboot, rm, rmdir,\n"
    "\trmmod, route, sh, syslogd, test,\n"
    "\ttftp, true, umount\n\n";

// 150 columns: budget 130.
const std::string list_150 = list_head +
    "\t[, arping, brctl, cat, chmod, date, df, echo, false, getty, ifconfig, init, insmod, "
    "kestrix, kill, klogd, linuxrc, ln, logger, login,\n"
    "\tlogread, ls, lsmod, mkdir, mount, msh, ovrinc, ovrind, ping, ps, reboot, rm, rmdir, "
    "rmmod, route, sh, syslogd, test, tftp, true, umount\n\n";

// Wide enough for every name: no break, and so no trailing comma.
const std::string list_400 = list_head +
    "\t[, arping, brctl, cat, chmod, date, df, echo, false, getty, ifconfig, init, insmod, "
    "kestrix, kill, klogd, linuxrc, ln, logger, login, logread, ls, lsmod, mkdir, mount, msh, "
    "ovrinc, ovrind, ping, ps, reboot, rm, rmdir, rmmod, route, sh, syslogd, test, tftp, true, "
    "umount\n\n";

// 20 columns: budget 0, one name a line, the last without a comma.
const std::string list_20 = [] {
    std::string s = list_head;
    const char* names[] = {"[",       "arping",   "brctl",   "cat",    "chmod",   "date",  "df",    "echo",    "false",
                           "getty",   "ifconfig", "init",    "insmod", "kestrix", "kill",  "klogd", "linuxrc", "ln",
                           "logger",  "login",    "logread", "ls",     "lsmod",   "mkdir", "mount", "msh",     "ovrinc",
                           "ovrind",  "ping",     "ps",      "reboot", "rm",      "rmdir", "rmmod", "route",   "sh",
                           "syslogd", "test",     "tftp",    "true",   "umount"};
    for (const char* n : names)
        s += std::string("\t") + n + (std::strcmp(n, "umount") ? ",\n" : "\n\n");
    return s;
}();

struct Case {
    Args argv;
    std::string out;
    std::string err;
    int status;
};

void expect_run(const kxt::Result& r, const Case& c)
{
    std::string what;
    for (const auto& a : c.argv)
        what += "[" + a + "]";
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
}

// argv[0] is the program name as given; the file run is always the executable.
TEST(Dispatch, ProgramNameSelectsTheCommand)
{
    const Case cases[] = {
        {{"echo", "a"}, "a\n", "", 0},
        {{"/usr/local/bin/echo", "a"}, "a\n", "", 0},
        {{"./echo", "a"}, "a\n", "", 0},
        // A login shell's leading '-', before or with the folder.
        {{"-echo", "a"}, "a\n", "", 0},
        {{"-/bin/echo", "a"}, "a\n", "", 0},
        // The '-' is dropped only as the very first character.
        {{"/bin/-echo"}, list_80, "", 0},
        {{"/bin/-echo", "echo", "b"}, "b\n", "", 0},
        {{"--echo", "a"}, "", "a: applet not found\n", 1},
        // Names not in the table act as kestrix.
        {{"nosuch"}, list_80, "", 0},
        {{""}, list_80, "", 0},
        {{"bin/"}, list_80, "", 0},
        {{"ECHO", "x"}, "", "x: applet not found\n", 1},
        {{"nosuch", "echo", "x"}, "x\n", "", 0},
        {{"nosuch", "nosuch2", "x"}, "", "nosuch2: applet not found\n", 1},
        {{"foo", "foo"}, "", "foo: applet not found\n", 1},
        // Messages carry the table's name, not the path typed.
        {{"/some/where/cat", "/nonexistent"}, "", "cat: /nonexistent: No such file or directory\n", 1},
        {{"-cat", "/nonexistent"}, "", "cat: /nonexistent: No such file or directory\n", 1},
    };
    for (const auto& c : cases)
        expect_run(kxt::run_argv(kxt::executable(), c.argv), c);
}

TEST(Dispatch, KestrixRunsTheNamedCommand)
{
    const Case cases[] = {
        {{"kestrix"}, list_80, "", 0},
        {{"kestrix", "echo", "a", "b"}, "a b\n", "", 0},
        {{"kestrix", "false", "x"}, "", "", 1},
        {{"kestrix", "/bin/echo", "x"}, "x\n", "", 0},
        {{"kestrix", "-echo", "x"}, "x\n", "", 0},
        {{"kestrix", "cat", "/nonexistent"}, "", "cat: /nonexistent: No such file or directory\n", 1},
        {{"kestrix", "nosuch"}, "", "nosuch: applet not found\n", 1},
        {{"kestrix", "nosuch", "echo"}, "", "nosuch: applet not found\n", 1},
        // Once shifted, kestrix lists instead of shifting again.
        {{"kestrix", "kestrix"}, list_80, "", 0},
        {{"kestrix", "kestrix", "echo", "x"}, list_80, "", 0},
    };
    for (const auto& c : cases)
        expect_run(kxt::run_argv(kxt::link("kestrix"), c.argv), c);
}

TEST(Dispatch, HelpOnlyAsTheFirstArgument)
{
    const std::string echo_usage = usage("echo", "[ARG ...]\n\nPrints the specified ARGs to stdout\n\n");
    const std::string cat_usage = usage("cat",
                                        "[-u] [FILE]...\n\nConcatenates FILE(s) and prints them to stdout.\n\n"
                                        "Options:\n\t-u\tignored since unbuffered i/o is always used");
    const Case cases[] = {
        {{"echo", "--help"}, "", echo_usage, 1},
        {{"echo", "--help", "x", "--help"}, "", echo_usage, 1},
        {{"echo", "x", "--help"}, "x --help\n", "", 0},
        {{"echo", "--help=x"}, "--help=x\n", "", 0},
        {{"echo", "--hel"}, "--hel\n", "", 0},
        {{"echo", "-help"}, "-help\n", "", 0},
        // Not the dispatcher's: the option parser rejects it, then the usage.
        {{"cat", "-u", "--help"}, "", "cat: unrecognized option '--help'\n" + cat_usage, 1},
        {{"true", "--help"}, "", usage("true", "\n\nReturn an exit code of TRUE (0)."), 1},
        {{"false", "--help"}, "", usage("false", "\n\nReturn an exit code of FALSE (1)."), 1},
        {{"true", "x", "--help"}, "", "", 0},
        {{"[", "--help"}, "", no_help, 1},
        {{"sh", "--help"}, "", no_help, 1},
        {{"msh", "--help", "-c", "echo started"}, "", no_help, 1},
        // kestrix's help names its target in the second argument.
        {{"kestrix", "--help"}, list_80, "", 0},
        {{"kestrix", "--help", "nosuch"}, list_80, "", 0},
        {{"kestrix", "--help", "echo", "x"}, "", echo_usage, 1},
        {{"kestrix", "--help", "kestrix"}, "", no_help, 1},
        {{"kestrix", "--help", "linuxrc"}, "", no_help, 1},
        {{"kestrix", "echo", "--help"}, "", echo_usage, 1},
        {{"kestrix", "kestrix", "--help"}, list_80, "", 0},
        {{"kestrix", "kestrix", "--help", "echo"}, "", echo_usage, 1},
        // A program file whose name is not in the table is kestrix.
        {{"nosuch", "--help"}, list_80, "", 0},
        {{"nosuch", "--help", "cat"}, "", cat_usage, 1},
    };
    for (const auto& c : cases)
        expect_run(kxt::run_argv(kxt::executable(), c.argv), c);
}

// Each row's text comes from its place in the block: a text missing or
// added anywhere shifts every later one.
TEST(Dispatch, UsageTextsByRow)
{
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"[", ""},
        {"chmod",
         "[-R] MODE[,MODE]... FILE...\n\nEach MODE is one or more of the letters ugoa, one of the\n"
         "symbols +-= and one or more of the letters rwxst.\n\n"
         "Options:\n\t-R\tChanges files and directories recursively."},
        {"df",
         "[-k] [FILESYSTEM ...]\n\nPrint the filesystem space used and space available.\n\n"
         "Options:\n\n\t-k\tprint sizes in kilobytes(compatibility)"},
        {"false", "\n\nReturn an exit code of FALSE (1)."},
        {"init", "\n\nInit is the parent of all processes."},
        {"kestrix", ""},
        {"kill",
         "[-signal] process-id [process-id ...]\n\n"
         "Send a signal (default is SIGTERM) to the specified process(es).\n\n"
         "Options:\n\t-l\tList all signal names and numbers."},
        {"linuxrc", ""},
        {"lsmod", "\n\nList the currently loaded kernel modules."},
        {"mkdir",
         "[OPTION] DIRECTORY...\n\nCreate the DIRECTORY(ies) if they do not already exist\n\n"
         "Options:\n\t-m\tset permission mode (as in chmod), not rwxrwxrwx - umask\n"
         "\t-p\tno error if existing, make parent directories as needed"},
        {"msh", ""},
        {"ovrind", "[configfile]\n\n\n"},
        {"ps", "\n\nReport process status\n\n\tThis version of ps accepts no options."},
        {"reboot", "[-d<delay>]\n\nReboot the system.\nOptions:\n\t-d\t\tdelay interval for rebooting."},
        {"rmdir", "[OPTION]... DIRECTORY...\n\nRemove the DIRECTORY(ies), if they are empty."},
        {"route",
         "[{add|del|delete}]\n\nEdit the kernel's routing tables.\n\nOptions:\n"
         "\t-n\t\tDont resolve names.\n\t-e\t\tDisplay other/more information.\n"
         "\t-A inet\t\tSelect address family."},
        {"sh", ""},
        {"test",
         "EXPRESSION\n  or   [ EXPRESSION ]\n\n"
         "Checks file types and compares values returning an exit\n"
         "code determined by the value of EXPRESSION."},
        {"tftp",
         "[OPTION]... HOST [PORT]\n\nTransfers a file from/to a tftp server using \"octet\" mode.\n\n"
         "Options:\n\t-l FILE\tLocal FILE.\n\t-r FILE\tRemote FILE.\n\t-g\tGet file.\n\t-p\tPut file."},
        {"umount",
         "[flags] FILESYSTEM|DIRECTORY\n\nUnmount file systems\n\nFlags:\n"
         "\t-a\tUnmount all file systems\n"
         "\t-r\tTry to remount devices as read-only if mount is busy\n"
         "\t-f\tForce umount (i.e., unreachable NFS server)"},
    };
    for (const auto& row : rows) {
        // Through kestrix's help, so that no command (init among them) can run.
        auto r = kxt::run("kestrix", {"--help", row.name});
        EXPECT_EQ(r.out, "") << row.name;
        EXPECT_EQ(r.err, row.text.empty() ? no_help : usage(row.name, row.text)) << row.name;
        EXPECT_EQ(r.status, 1) << row.name;
    }
}

TEST(Dispatch, CommandListWithoutTerminal)
{
    kxt::RunOptions piped;
    piped.input = "ignored";
    kxt::RunOptions closed;
    closed.stdin_closed = true;
    for (const auto* o : {&piped, &closed}) {
        auto r = kxt::run("kestrix", {}, *o);
        EXPECT_EQ(r.out, list_80);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

std::string strip_cr(std::string s)
{
    std::string out;
    for (char c : s)
        if (c != '\r')
            out += c;
    return out;
}

// The budget is the width of the terminal on standard input, minus 20.
TEST(Dispatch, CommandListFollowsTheTerminalOnStandardInput)
{
    struct Width {
        int columns;
        const std::string& expected;
    };
    const Width widths[] = {{80, list_80}, {50, list_50}, {150, list_150}, {400, list_400},
                            {20, list_20}, {1, list_80},  {0, list_80}};
    for (const auto& w : widths) {
        kxt::Pty pty(w.columns, 24);
        pty.spawn(kxt::link("kestrix"), {"kestrix"});
        std::string got = strip_cr(pty.read_all());
        EXPECT_EQ(pty.wait(), 0) << w.columns;
        EXPECT_EQ(got, w.expected) << w.columns << " columns";
    }

    const std::string k = kxt::link("kestrix");
    // Output on the terminal but input elsewhere: the default budget.
    {
        kxt::Pty pty(50, 24);
        pty.spawn("/bin/sh", {"sh", "-c", "exec '" + k + "' </dev/null"});
        std::string got = strip_cr(pty.read_all());
        EXPECT_EQ(pty.wait(), 0);
        EXPECT_EQ(got, list_80) << "stdin not a terminal";
    }
    // Input on the terminal, output into a pipe: the terminal's budget.
    {
        kxt::Pty pty(50, 24);
        pty.spawn("/bin/sh", {"sh", "-c", "'" + k + "' | cat"});
        std::string got = strip_cr(pty.read_all());
        EXPECT_EQ(pty.wait(), 0);
        EXPECT_EQ(got, list_50) << "stdout a pipe";
    }
}

// Started with no argument vector at all, the executable must not take the
// environment for its arguments. Kernels since 5.18 hand such a process an
// empty name instead; older ones (the device's) leave argc at 0, and then it
// exits 1 at once.
TEST(Dispatch, NoArgumentVector)
{
    kxt::RunOptions o;
    o.clear_env = true;
    o.env = {"echo", "INJECTED", "--help"};
    auto r = kxt::run_argv(kxt::executable(), {}, o);
    if (r.status == 1) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, list_80);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out.find("INJECTED"), std::string::npos);
}

std::string cmdline_of(int pid) { return kxt::read_file("/proc/" + std::to_string(pid) + "/cmdline"); }

// Other processes (ps among them) see the command's own name first.
TEST(Dispatch, CommandLineAfterKestrixShift)
{
    if (kxt::under_qemu())
        GTEST_SKIP() << "under emulation /proc shows the emulator's own command line";
    kxt::Pty pty;
    // cat waits on the terminal, so its command line can be read meanwhile.
    pty.spawn(kxt::link("kestrix"), {"kestrix", "cat", "-u"});
    const std::string after = std::string("cat\0-u\0", 7) + std::string(8, '\0');
    std::string seen;
    for (long deadline = kxt::now_ms() + 5000; kxt::now_ms() < deadline;) {
        seen = cmdline_of(pty.pid());
        // Until the exec the test's own command line shows.
        if (seen == after)
            break;
        usleep(2000);
    }
    EXPECT_EQ(seen, after);
    // cat copies in whole blocks: one end of input ends the line's block,
    // a second one ends cat.
    pty.send("typed\n\x04");
    EXPECT_NE(pty.read_until("typed\r\ntyped\r\n").find("typed\r\ntyped\r\n"), std::string::npos)
        << "the shifted command did not run";
    pty.send("\x04");
    EXPECT_EQ(pty.wait(), 0);
}

// A set-user-id copy of the executable, run by an ordinary user.
class Privilege : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kxt::is_root())
            GTEST_SKIP() << "needs root to make a set-user-id copy and run as nobody";
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "setpriv missing";
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        plain_ = copy("plain");
        suid_ = copy("suid");
        ASSERT_EQ(chown(suid_.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(suid_.c_str(), 06755), 0);
    }

    std::string copy(const std::string& sub)
    {
        std::string d = dir_.dir(sub);
        chmod(d.c_str(), 0755);
        std::string path = d + "/kestrix";
        kxt::write_file(path, kxt::read_file(kxt::executable()));
        chmod(path.c_str(), 0755);
        for (const char* name : {"cat", "login"})
            symlink("kestrix", (d + "/" + name).c_str());
        return path;
    }

    // Runs `copy`'s link `name` as nobody.
    kxt::Result as_nobody(const std::string& copy, const std::string& name, const Args& args)
    {
        std::string prog = copy.substr(0, copy.rfind('/') + 1) + name;
        Args argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", prog};
        argv.insert(argv.end(), args.begin(), args.end());
        return kxt::run_host(argv);
    }

    static std::string id_line(const std::string& status, const std::string& key)
    {
        auto at = status.find("\n" + key + ":");
        if (at == std::string::npos)
            return "";
        auto end = status.find('\n', at + 1);
        return status.substr(at + 1, end - at - 1);
    }

    kxt::TempDir dir_;
    std::string plain_, suid_;
};

// Rule 0: the group first, then the user; all of real, effective, saved and
// file-system ids end up the caller's.
TEST_F(Privilege, RuleZeroDropsToTheRealIds)
{
    if (kxt::under_qemu())
        GTEST_SKIP() << "set-user-id does not pass through the emulator";
    for (const Args& args : {Args{"cat", "/proc/self/status"}, Args{"kestrix", "cat", "/proc/self/status"}}) {
        Args rest(args.begin() + 1, args.end());
        auto r = as_nobody(suid_, args[0], rest);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(id_line(r.out, "Uid"), "Uid:\t65534\t65534\t65534\t65534") << args[0];
        EXPECT_EQ(id_line(r.out, "Gid"), "Gid:\t65534\t65534\t65534\t65534") << args[0];
    }
    // The copy really was privileged: a root-only file stays closed to cat.
    std::string secret = dir_.file("secret", "root only\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    auto r = as_nobody(suid_, "cat", {secret});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cat: " + secret + ": Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

std::string login_help()
{
    return usage("login",
                 "[OPTION]... [username] [ENV=VAR ...]\n\nBegin a new session on the system\n\n"
                 "Options:\n\t-f\tDo not authenticate (user already authenticated)\n"
                 "\t-h\tName of the remote host for this login.\n\t-p\tPreserve environment.");
}

// Rule 2: refused without effective root, but the help still prints.
TEST_F(Privilege, RuleTwoNeedsRootButHelpStillPrints)
{
    const std::string refused = "login: This applet requires root priviledges!\n";
    const std::string login_usage = login_help();
    struct C {
        std::string name;
        Args args;
        std::string err;
    };
    const C cases[] = {
        {"login", {}, refused},
        {"login", {"root"}, refused},
        {"kestrix", {"login", "root"}, refused},
        {"login", {"--help"}, login_usage},
        {"kestrix", {"--help", "login"}, login_usage},
        {"kestrix", {"login", "--help"}, login_usage},
    };
    for (const auto& c : cases) {
        auto r = as_nobody(plain_, c.name, c.args);
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
    }
}

// With the set-user-id copy the effective user is root: the help is the
// same and the refusal is gone.
TEST_F(Privilege, RuleTwoHelpIsTheSameWithEffectiveRoot)
{
    if (kxt::under_qemu())
        GTEST_SKIP() << "set-user-id does not pass through the emulator";
    auto r = as_nobody(suid_, "login", {"--help"});
    EXPECT_EQ(r.err, login_help());
    EXPECT_EQ(r.status, 1);
}

} // namespace
