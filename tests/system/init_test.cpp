// init as process 1 of a machine of its own: boot order, supervision,
// signals, shutdown, restart, single-user mode, the console's choice, and
// reboot and init -q asking the running init.
#include "sandbox.h"
#include "toolkit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string version = "Kestrix v1.01 (2010.09.03-00:59+0000) multi-call binary";
// What init writes on the console, as the terminal shows it: its "\n"
// comes out as "\r\n".
std::string line(const std::string& text) { return "\r" + text + "\r\n"; }
const std::string started = line("init started:  " + version);
const std::string prompt = "\r\nPlease press Enter to activate this console. ";
const std::string going_down = line("The system is going down NOW !!") + line("Sending SIGTERM to all processes.") +
    line("Sending SIGKILL to all processes.");
const std::string rebooting = line("Please stand by while rebooting the system.");
const std::string halted = line("The system is halted. Press Reset or turn off power");

#define BOOT_OR_SKIP(boot)                                                                                             \
    if (!(boot).ok())                                                                                                  \
    GTEST_SKIP() << (boot).why()

// True when sig is not pending for the process any more: its handler ran.
bool delivered(kxt::Boot& boot, int sig)
{
    return kxt::wait_until([&] {
        std::string status = kxt::read_file("/proc/" + std::to_string(boot.init()) + "/status");
        for (const char* field : {"SigPnd:\t", "ShdPnd:\t"}) {
            size_t at = status.find(field);
            if (at == std::string::npos)
                return false;
            unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
            if (mask & (1ull << (sig - 1)))
                return false;
        }
        return true;
    });
}

// The log's messages from the first one holding `from`.
std::vector<std::string> log_from(kxt::Boot& boot, const std::string& from)
{
    auto all = boot.log();
    auto it = std::find_if(all.begin(), all.end(), [&](const std::string& m) { return m.find(from) != m.npos; });
    return std::vector<std::string>(it, all.end());
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

[[maybe_unused]] bool has(const std::vector<std::string>& messages, const std::string& m)
{
    return std::find(messages.begin(), messages.end(), m) != messages.end();
}

// The process id in a log message of init's ("Starting pid N, ..." or
// "... (pid N) exited ..."), or -1. Ids are compared, never assumed: the
// sanitizers and the emulator make threads, which take ids too.
int pid_in(const std::string& message)
{
    for (const char* mark : {"Starting pid ", "(pid "}) {
        size_t at = message.find(mark);
        if (at != std::string::npos)
            return std::atoi(message.c_str() + at + std::strlen(mark));
    }
    return -1;
}

// Waits for the count-th "Starting pid" message whose text ends with
// `what` ("console /dev/tty2: '/bin/cat'"); its process id, or -1.
int started_pid(kxt::Boot& boot, const std::string& what, int count = 1)
{
    int pid = -1;
    kxt::wait_until(
        [&] {
            int seen = 0;
            for (const auto& m : boot.log())
                if (m.find("\rStarting pid ") != m.npos && ends_with(m, ", " + what) && ++seen == count)
                    pid = pid_in(m);
            return pid > 0;
        },
        15000);
    return pid;
}

std::string exited(const std::string& command, int pid)
{
    return "\rProcess '" + command + "' (pid " + std::to_string(pid) + ") exited.  Scheduling it for restart.";
}

TEST(Init, BootOrderThenSupervision)
{
    kxt::BootSpec spec;
    spec.terminals = {"/dev/tty2"};
    spec.inittab = "::sysinit:/bin/echo one\n"
                   "::sysinit:/bin/echo two\n"
                   "::wait:/bin/echo three\n"
                   "tty2::respawn:/bin/cat\n"
                   "::askfirst:/bin/echo five\n"
                   "::once:/bin/echo four\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows(prompt)) << boot.console();
    ASSERT_TRUE(boot.console_shows("four\r\n"));
    // Waited kinds one after another in list order; then the once entry,
    // the respawn entry and the askfirst entry are started in that order.
    const std::string boot_lines = started + "one\r\ntwo\r\nthree\r\n";
    EXPECT_EQ(boot.console().substr(0, boot_lines.size()), boot_lines);
    int cat = started_pid(boot, "console /dev/tty2: '/bin/cat'");
    int four = started_pid(boot, "console /dev/console: '/bin/echo'", 4);
    int three = started_pid(boot, "console /dev/console: '/bin/echo'", 3);
    EXPECT_LT(three, four);
    EXPECT_LT(four, cat);
    EXPECT_EQ(boot.log()[0], "init: \rinit started:  " + version);

    // The askfirst entry runs only after Enter; when it ends it is started
    // again, and its exit is logged.
    EXPECT_EQ(kxt::count_of(boot.console(), "five"), 0);
    boot.type("\n");
    ASSERT_TRUE(boot.console_shows("five\r\n"));
    int five = started_pid(boot, "console /dev/console: '/bin/echo'", 5);
    EXPECT_GT(five, cat);
    EXPECT_TRUE(boot.log_shows("init: " + exited("/bin/echo five", five)));
    EXPECT_TRUE(boot.console_shows(prompt, 2));
    // End of input on the terminal starts it at once too.
    boot.type("\x04");
    EXPECT_TRUE(boot.console_shows("five\r\n", 2));
    // The respawn entry on its own terminal (cat writes at end of input,
    // and ends at the next).
    boot.type("hello\n\x04\x04", 1);
    EXPECT_TRUE(boot.shows("hello\r\nhello\r\n", 1, 15000, 1)) << boot.screen(1);
    EXPECT_TRUE(boot.log_shows("init: " + exited("/bin/cat", cat)));
    EXPECT_GT(started_pid(boot, "console /dev/tty2: '/bin/cat'", 2), cat);
}

// Process 1's own files: command line, name and standard descriptors.
std::string proc_of(kxt::Boot& boot, const std::string& what)
{
    return "/proc/" + std::to_string(boot.init()) + "/" + what;
}

std::string link_of(const std::string& path)
{
    char target[512] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// True when the lines stand in the text in this order (others between).
bool in_order(const std::string& text, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const auto& l : lines) {
        at = text.find(l, at);
        if (at == std::string::npos)
            return false;
        at += l.size();
    }
    return true;
}

TEST(Init, RespawnsOncePerSecondAndLogsEachExit)
{
    kxt::BootSpec spec;
    spec.inittab = "::respawn:/bin/echo again\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("again\r\n"));
    long first = kxt::now_ms();
    ASSERT_TRUE(boot.console_shows("again\r\n", 4));
    long three_turns = kxt::now_ms() - first;
    // One turn of the loop sleeps one second.
    EXPECT_GE(three_turns, 2900);
    EXPECT_LT(three_turns, 6000);

    // Each start, then its exit, then the next start, all logged.
    ASSERT_GT(started_pid(boot, "console /dev/console: '/bin/echo'", 4), 0);
    auto log = boot.log();
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(log[0], "init: \rinit started:  " + version);
    for (size_t turn = 0; turn < 3; ++turn) {
        const std::string& start = log[1 + 2 * turn];
        int pid = pid_in(start);
        EXPECT_EQ(start, "init: \rStarting pid " + std::to_string(pid) + ", console /dev/console: '/bin/echo'");
        EXPECT_EQ(log[2 + 2 * turn], "init: " + exited("/bin/echo again", pid));
        EXPECT_GT(pid_in(log[3 + 2 * turn]), pid);
    }
}

TEST(Init, BadEntriesAreReportedAndSkipped)
{
    const std::string long_line = "::once:/bin/echo " + std::string(283, 'a') + "\n"; // read in two pieces
    kxt::BootSpec spec;
    spec.inittab = "# a comment\n"
                   "   # an indented comment\n"
                   "\n"
                   "::sysinit:/bin/echo first\n"
                   "bad line\n"
                   "  ::nosuch:/bin/x\n"
                   "tty9::respawn:\n" +
        long_line + "::once:/bin/nothere\n" + "::wait:/bin/echo last\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    const std::string rest(45, 'a');
    ASSERT_TRUE(boot.console_shows("No such file or directory"));
    ASSERT_TRUE(boot.console_shows(std::string(238, 'a') + "\r\n"));
    const std::string expected = started + line("Bad inittab entry: bad line") +
        line("Bad inittab entry:   ::nosuch:/bin/x") + line("Bad inittab entry: tty9::respawn:") +
        line("Bad inittab entry: " + rest) + "first\r\nlast\r\n";
    std::string console = boot.console();
    EXPECT_EQ(console.substr(0, expected.size()), expected);
    // The two once entries run side by side.
    EXPECT_EQ(kxt::count_of(console, line("Bummer, could not run '/bin/nothere': No such file or directory")), 1);
    EXPECT_TRUE(boot.log_shows("init: \rBad inittab entry:   ::nosuch:/bin/x"));
    EXPECT_TRUE(boot.log_shows("init: \rBummer, could not run '/bin/nothere': No such file or directory"));
}

TEST(Init, TerminalsThatDoNotOpenAreReportedAndBootGoesOn)
{
    kxt::BootSpec spec;
    spec.files = {{"/dev/ttyD/", ""}, {"/dev/ttyGone", ""}};
    spec.inittab = "ttyD::sysinit:/bin/echo never\n"
                   "::sysinit:/bin/rm /dev/ttyGone\n"
                   "ttyGone::sysinit:/bin/echo never\n"
                   "::sysinit:/bin/echo goes on\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("goes on\r\n"));
    EXPECT_EQ(boot.console(),
              started + line("Bummer, can't open /dev/ttyD") + line("device '/dev/ttyGone' does not exist.") +
                  "goes on\r\n");
}

TEST(Init, BuiltInEntriesWithoutInittabThenCtrlAltDelReboots)
{
    kxt::BootSpec spec;
    spec.has_inittab = false;
    spec.terminals = {"/dev/tty2", "/dev/tty4"}; // no tty3: no shell there
    spec.without = {"umount"};
    spec.files = {{"/etc/init.d/rcS", "#!/bin/sh\necho rcS ran\n"}};
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows(prompt));
    EXPECT_EQ(boot.console(), started + "rcS ran\r\n" + prompt);
    ASSERT_TRUE(boot.shows(prompt, 1, 15000, 1));
    ASSERT_TRUE(boot.shows(prompt, 1, 15000, 2));
    // The shells are login shells on their terminals.
    boot.type("\necho $0 on tty4\n", 2);
    ASSERT_TRUE(boot.shows("-sh on tty4", 1, 15000, 2)) << boot.screen(2);
    EXPECT_GT(started_pid(boot, "console /dev/console: '/etc/init.d/rcS'"), 0);
    EXPECT_TRUE(boot.log_shows("console /dev/tty4: '/bin/sh'"));
    for (const auto& m : boot.log())
        EXPECT_EQ(kxt::count_of(m, "tty3"), 0) << m;

    // ctrl-alt-del runs /sbin/reboot, which asks init to reboot; the
    // shutdown entries swap and unmount, neither of which is here.
    boot.signal(SIGINT);
    EXPECT_EQ(boot.end(), 128 + SIGHUP);
    EXPECT_TRUE(ends_with(boot.console(),
                          line("Bummer, could not run '/bin/umount': No such file or directory") +
                              line("Bummer, could not run '/sbin/swapoff': No such file or directory") + going_down +
                              rebooting))
        << boot.console();
    EXPECT_TRUE(boot.log_shows("console /dev/console: '/sbin/reboot'"));
}

TEST(Init, HangUpDuringBootShutsDownAndExecutesTheRestartEntry)
{
    kxt::BootSpec spec;
    spec.has_inittab = false;
    spec.without = {"umount"};
    spec.files = {{"/etc/init.d/rcS", "#!/bin/sh\necho rcS waiting\nread x\n"}};
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("rcS waiting\r\n"));
    boot.signal(SIGHUP);
    ASSERT_TRUE(boot.console_shows("rcS waiting\r\n", 2)) << boot.console();
    EXPECT_EQ(boot.console(),
              started + "rcS waiting\r\n" + line("Bummer, could not run '/bin/umount': No such file or directory") +
                  line("Bummer, could not run '/sbin/swapoff': No such file or directory") + going_down + started +
                  "rcS waiting\r\n");
}

// A signal once booted, what the console shows after the boot, the status
// the namespace's parent sees, and the last lines of the log.
struct SignalCase {
    const char* name;
    std::string inittab;
    int sig;
    std::string after;
    int status;
    std::vector<std::string> log_tail;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class InitSignal : public ::testing::TestWithParam<SignalCase> { };

TEST_P(InitSignal, EndsTheSystem)
{
    const SignalCase& c = GetParam();
    kxt::BootSpec spec;
    spec.terminals = {"/dev/tty2"};
    spec.files = {{"/bin/record", "#!/bin/sh\necho restarted as $0 with $# arguments, pid $$\n"}, {"/dev/ttyR", ""}};
    spec.inittab = c.inittab + "::once:/bin/echo booted\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("booted\r\n"));
    if (c.inittab.find("tty2") != std::string::npos) {
        ASSERT_TRUE(boot.log_shows("console /dev/tty2: '/bin/cat'"));
    }
    boot.signal(c.sig);
    EXPECT_EQ(boot.end(), c.status);
    std::string console = boot.console();
    size_t at = console.find("booted\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(console.substr(at + 8), c.after);
    // The last lines reached the log, outside the namespace.
    auto log = boot.log();
    ASSERT_GE(log.size(), c.log_tail.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(c.log_tail.size()), log.end()), c.log_tail);
}

// Two shutdown entries, in list order, and a process they all end.
const std::string shutdown_entries =
    "::shutdown:/bin/echo shutting down\ntty2::respawn:/bin/cat\n::shutdown:/bin/echo and again\n";
const std::vector<std::string> logged_going_down = {"init: \rThe system is going down NOW !!",
                                                    "init: \rSending SIGTERM to all processes.",
                                                    "init: \rSending SIGKILL to all processes."};

std::vector<std::string> then(std::vector<std::string> lines, const std::string& last)
{
    lines.push_back(last);
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InitSignal,
    ::testing::Values(
        // Reboot: the kernel ends the namespace with a hang-up; halt and
        // power off with an interrupt.
        SignalCase{"reboot", shutdown_entries, SIGTERM, "shutting down\r\nand again\r\n" + going_down + rebooting,
                   128 + SIGHUP, then(logged_going_down, "init: \rPlease stand by while rebooting the system.")},
        SignalCase{"halt", shutdown_entries, SIGUSR1, "shutting down\r\nand again\r\n" + going_down + halted,
                   128 + SIGINT,
                   then(logged_going_down, "init: \rThe system is halted. Press Reset or turn off power")},
        SignalCase{"power_off", shutdown_entries, SIGUSR2, "shutting down\r\nand again\r\n" + going_down + halted,
                   128 + SIGINT,
                   then(logged_going_down, "init: \rThe system is halted. Press Reset or turn off power")},
        // The whole restart command is the program, and its only argument.
        SignalCase{"restart", "::restart:/bin/record\n", SIGQUIT,
                   going_down + "restarted as /bin/record with 0 arguments, pid 1\r\n", 0, logged_going_down},
        SignalCase{"restart_command_with_blank", "::restart:/bin/record now\n", SIGQUIT,
                   going_down + line("exec of '/bin/record now' failed: No such file or directory"), 128 + SIGINT,
                   then(logged_going_down, "init: \rexec of '/bin/record now' failed: No such file or directory")},
        // A restart terminal gone halts, after the sequence a second time.
        SignalCase{"restart_terminal_gone", "::sysinit:/bin/rm /dev/ttyR\nttyR::restart:/bin/record\n", SIGQUIT,
                   going_down + line("device '/dev/ttyR' does not exist.") + going_down + halted, 128 + SIGINT,
                   then(logged_going_down, "init: \rThe system is halted. Press Reset or turn off power")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Init, ReloadOnHangUpMergesTheNewInittab)
{
    kxt::BootSpec spec;
    spec.terminals = {"/dev/tty2", "/dev/tty3", "/dev/tty4", "/dev/tty5"};
    spec.inittab = "tty2::respawn:/bin/cat\n"
                   "tty3::respawn:/bin/cat\n"
                   "::sysinit:/bin/echo boot\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    int tty3 = started_pid(boot, "console /dev/tty3: '/bin/cat'");
    ASSERT_GT(tty3, 0);
    kxt::write_file(boot.path("/etc/inittab"),
                    "tty2::respawn:/bin/cat\n"
                    "tty4::respawn:/bin/cat\n"
                    "tty5::askfirst:/bin/echo asked\n"
                    "::sysinit:/bin/echo again\n"
                    "::ctrlaltdel:/bin/echo cad\n");
    auto q = boot.run({"/sbin/init", "-q"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out + q.err, "");
    // New respawn entries start at once; the one kept running stays.
    EXPECT_GT(started_pid(boot, "console /dev/tty4: '/bin/cat'"), tty3);
    EXPECT_EQ(log_from(boot, "Reloading")[0], "init: \rReloading /etc/inittab");
    // The new askfirst entry starts at the next turn of the loop, once a
    // child has ended: after the process that ends the kept one.
    auto k = boot.run({"/bin/sh", "-c", "echo $$; exec /bin/kill " + std::to_string(tty3)});
    ASSERT_EQ(k.status, 0) << k.err;
    int killer = std::atoi(k.out.c_str());
    ASSERT_TRUE(boot.log_shows("init: " + exited("/bin/cat", tty3)));
    ASSERT_TRUE(boot.shows(prompt, 1, 15000, 4));
    boot.type("\n", 4);
    ASSERT_TRUE(boot.shows("asked\r\n", 1, 15000, 4));
    EXPECT_GT(started_pid(boot, "console /dev/tty5: '/bin/echo'"), killer);
    // The dropped entry's process is not started again, and the new boot
    // entries do not run; the ctrl-alt-del entry is there.
    boot.signal(SIGINT);
    ASSERT_TRUE(boot.console_shows("cad\r\n"));
    EXPECT_EQ(kxt::count_of(boot.console(), "again"), 0);
    int tty3_starts = 0;
    for (const auto& m : boot.log())
        tty3_starts += kxt::count_of(m, "console /dev/tty3");
    EXPECT_EQ(tty3_starts, 1);
}

TEST(Init, CtrlAltDelEntriesRunOnceUntilAReload)
{
    kxt::BootSpec spec;
    spec.inittab = "::ctrlaltdel:/bin/echo cad\n::ctrlaltdel:/bin/echo del\n::once:/bin/echo booted\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("booted\r\n"));
    boot.signal(SIGINT);
    ASSERT_TRUE(boot.console_shows("cad\r\ndel\r\n"));
    boot.signal(SIGINT);
    ASSERT_TRUE(delivered(boot, SIGINT));
    EXPECT_EQ(boot.run({"/sbin/init", "-q"}).status, 0);
    ASSERT_TRUE(boot.log_shows("Reloading /etc/inittab"));
    boot.signal(SIGINT);
    ASSERT_TRUE(boot.console_shows("cad\r\ndel\r\n", 2));
    EXPECT_EQ(boot.console(), started + "booted\r\ncad\r\ndel\r\ncad\r\ndel\r\n");
}

TEST(Init, PausedInitNeitherReapsNorStartsUntilContinued)
{
    kxt::BootSpec spec;
    spec.terminals = {"/dev/tty2"};
    spec.inittab = "tty2::respawn:/bin/cat\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    int cat = started_pid(boot, "console /dev/tty2: '/bin/cat'");
    ASSERT_GT(cat, 0);
    const std::string stat = "/proc/" + std::to_string(cat) + "/stat";
    boot.signal(SIGTSTP);
    ASSERT_TRUE(delivered(boot, SIGTSTP));
    EXPECT_EQ(boot.run({"/bin/kill", std::to_string(cat)}).status, 0);
    ASSERT_TRUE(kxt::wait_until([&] { return boot.run({"/bin/cat", stat}).out.find(") Z ") != std::string::npos; }));
    // Other requests are still acted on while paused.
    EXPECT_EQ(boot.run({"/sbin/init", "-q"}).status, 0);
    ASSERT_TRUE(boot.log_shows("Reloading /etc/inittab"));
    EXPECT_NE(boot.run({"/bin/cat", stat}).out.find(") Z "), std::string::npos);
    EXPECT_EQ(log_from(boot, "Process").size(), 0u);

    boot.signal(SIGCONT);
    ASSERT_TRUE(boot.log_shows("init: " + exited("/bin/cat", cat)));
    EXPECT_GT(started_pid(boot, "console /dev/tty2: '/bin/cat'", 2), cat);
}

TEST(Init, SingleUserModeIsOneShellOnTheConsole)
{
    kxt::BootSpec spec;
    spec.argv = {"/sbin/init", "single"};
    spec.inittab = "::sysinit:/bin/echo sysinit ran\n"
                   "::shutdown:/bin/echo shutting down\n"
                   "::restart:/bin/echo restarted\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    boot.type("echo $0 alive\n");
    ASSERT_TRUE(boot.console_shows("-sh alive\r\n"));
    int shell = started_pid(boot, "console /dev/console: '/bin/sh'");
    // The process list shows "init" and no arguments; init's standard
    // descriptors are /dev/null.
    // (Under user-mode emulation the host sees the emulator's own command
    // line, not the blanked one.)
    if (!kxt::under_qemu()) {
        EXPECT_EQ(kxt::read_file(proc_of(boot, "cmdline")), "init" + std::string(14, '\0'));
    }
    EXPECT_EQ(kxt::read_file(proc_of(boot, "comm")), "init\n");
    for (const char* fd : {"fd/0", "fd/1", "fd/2"})
        EXPECT_TRUE(ends_with(link_of(proc_of(boot, fd)), "/dev/null")) << link_of(proc_of(boot, fd));

    // No restart entry: quit does nothing.
    boot.signal(SIGQUIT);
    ASSERT_TRUE(delivered(boot, SIGQUIT));
    boot.type("echo still $$\n");
    ASSERT_TRUE(boot.console_shows("still " + std::to_string(shell) + "\r\n"));
    boot.signal(SIGTERM);
    EXPECT_EQ(boot.end(), 128 + SIGHUP);
    // The shell may answer the shutdown's SIGTERM on the console.
    std::string console = boot.console();
    EXPECT_TRUE(in_order(console,
                         {line("The system is going down NOW !!"), line("Sending SIGTERM to all processes."),
                          line("Sending SIGKILL to all processes.")}))
        << console;
    EXPECT_TRUE(ends_with(console, rebooting)) << console;
    EXPECT_EQ(kxt::count_of(console, "sysinit ran") + kxt::count_of(console, "shutting down") +
                  kxt::count_of(console, "restarted"),
              0);
}

TEST(Init, SingleUserWords)
{
    for (const char* word : {"-s", "1"}) {
        kxt::BootSpec spec;
        spec.argv = {"/sbin/init", word};
        spec.inittab = "::sysinit:/bin/echo sysinit ran\n";
        kxt::Boot boot(spec);
        BOOT_OR_SKIP(boot);
        boot.type("echo $0 alive\n");
        ASSERT_TRUE(boot.console_shows("-sh alive\r\n")) << word;
        EXPECT_EQ(kxt::count_of(boot.console(), "sysinit ran"), 0) << word;
    }
}

struct ConsoleCase {
    const char* name;
    std::vector<std::string> env;
    std::string console_path;
    std::vector<std::string> terminals;
    std::string chosen;
    std::string term;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class InitConsoleChoice : public ::testing::TestWithParam<ConsoleCase> { };

TEST_P(InitConsoleChoice, EntriesRunOnTheChosenConsoleWithTerm)
{
    const ConsoleCase& c = GetParam();
    kxt::BootSpec spec;
    spec.env = c.env;
    spec.console = c.console_path;
    spec.terminals = c.terminals;
    spec.inittab = "::once:/bin/sh -c 'echo TERM=$TERM HOME=$HOME PATH=$PATH SHELL=$SHELL USER=$USER >/tmp/env'\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    EXPECT_GT(started_pid(boot, "console " + c.chosen + ": '/bin/sh'"), 0) << ::testing::PrintToString(boot.log());
    ASSERT_TRUE(kxt::wait_until([&] { return !boot.file("/tmp/env").empty(); }));
    EXPECT_EQ(boot.file("/tmp/env"),
              "TERM=" + c.term + " HOME=/ PATH=/usr/bin:/bin:/usr/sbin:/sbin SHELL=/bin/sh USER=root\n");
}

INSTANTIATE_TEST_SUITE_P(
    Fallbacks, InitConsoleChoice,
    ::testing::Values(
        ConsoleCase{"kernel_console", {"HOME=/", "TERM=linux"}, "/dev/console", {}, "/dev/console", "linux"},
        ConsoleCase{"term_unset", {"HOME=/"}, "/dev/console", {}, "/dev/console", "linux"},
        ConsoleCase{"term_kept", {"TERM=xterm"}, "/dev/console", {}, "/dev/console", "xterm"},
        ConsoleCase{"named", {"CONSOLE=/dev/ttyC"}, "/dev/console", {"/dev/ttyC"}, "/dev/ttyC", "linux"},
        ConsoleCase{"named_lower", {"console=/dev/ttyC"}, "/dev/console", {"/dev/ttyC"}, "/dev/ttyC", "linux"},
        ConsoleCase{"named_missing", {"CONSOLE=/dev/missing"}, "/dev/console", {}, "/dev/console", "linux"},
        ConsoleCase{"no_console_tty0", {}, "/dev/ttyMain", {"/dev/tty0"}, "/dev/tty0", "linux"},
        // The last resort: no TERM is set.
        ConsoleCase{"nothing_opens", {"CONSOLE=/dev/missing"}, "/dev/ttyMain", {}, "/dev/null", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Init, ChildrenStartWithDefaultSignalsAndNothingBlocked)
{
    if (kxt::under_qemu())
        GTEST_SKIP() << "under user-mode emulation /proc/self/status shows the emulator's own signal state";
    kxt::BootSpec spec;
    // Two commands: one command twice on one terminal is one entry.
    spec.inittab = "::sysinit:/bin/cat /proc/self/status\n::once:/bin/cat /dev/null /proc/self/status\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("nonvoluntary_ctxt_switches:", 2)) << boot.console();
    std::string console = boot.console();
    // Caught signals are the program's own business (a sanitizer's
    // runtime catches some); blocked and ignored ones would be init's. The
    // C library's own signals, below SIGRTMIN, no program can change: they
    // come down from whatever started the tests (make ignores them).
    unsigned long long own = 0;
    for (int sig = 32; sig < SIGRTMIN; ++sig)
        own |= 1ull << (sig - 1);
    for (const char* field : {"SigBlk:\t", "SigIgn:\t"}) {
        int seen = 0;
        for (size_t at = console.find(field); at != std::string::npos; at = console.find(field, at + 1)) {
            ++seen;
            EXPECT_EQ(std::stoull(console.substr(at + 8, 16), nullptr, 16) & ~own, 0u) << field << "\n" << console;
        }
        EXPECT_EQ(seen, 2) << field;
    }
}

// reboot's status once it signalled init: 0, unless the shutdown's SIGTERM
// to every process reached it before it had ended.
bool asked(int status) { return status == 0 || status == 128 + SIGTERM; }

TEST(InitCommands, RebootAndQueryFindTheRunningInit)
{
    kxt::BootSpec spec;
    spec.inittab = "::once:/bin/echo booted\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("booted\r\n"));
    // Without the right to signal process 1: no message, status 255.
    auto denied = boot.run({"/sbin/reboot"}, 65534);
    EXPECT_EQ(denied.out + denied.err, "");
    EXPECT_EQ(denied.status, 255);
    // Not process 1: the usage.
    auto usage = boot.run({"/sbin/init"});
    EXPECT_EQ(usage.err, version + "\n\nUsage: init \n\nInit is the parent of all processes.\n\n");
    EXPECT_EQ(usage.status, 1);

    long before = kxt::now_ms();
    auto r = boot.run({"/sbin/reboot", "-d", "1"});
    EXPECT_GE(kxt::now_ms() - before, 1000);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(asked(r.status)) << r.status;
    EXPECT_EQ(boot.end(), 128 + SIGHUP);
    EXPECT_TRUE(ends_with(boot.console(), going_down + rebooting));
}

TEST(InitCommands, NoInitRunning)
{
    kxt::BootSpec spec;
    spec.argv = {"/bin/sh", "-c", "echo ready; read x"};
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("ready\r\n"));
    const kxt::Case cases[] = {
        {{"/sbin/reboot"}, "", "reboot: no process killed\n", 1},
        {{"/sbin/init", "-q"}, "", "init: no process killed\n", 1},
        {{"/sbin/reboot", "-x"},
         "",
         "/sbin/reboot: invalid option -- 'x'\n" + version +
             "\n\nUsage: reboot [-d<delay>]\n\nReboot the system.\nOptions:\n\t-d\t\tdelay interval for rebooting.\n\n",
         1},
    };
    for (const auto& c : cases) {
        auto r = boot.run(c.args);
        EXPECT_EQ(r.out, c.out) << kxt::show(c.args);
        EXPECT_EQ(r.err, c.err) << kxt::show(c.args);
        EXPECT_EQ(r.status, c.status) << kxt::show(c.args);
    }
}

TEST(InitCommands, LinuxrcAsProcessOnePreferredOverAnotherInit)
{
    // A script named init runs beside process 1, which is linuxrc: reboot
    // and init -q still ask process 1, and init -q never signals itself.
    kxt::BootSpec spec;
    spec.argv = {"/linuxrc"};
    spec.terminals = {"/dev/tty2"};
    spec.files = {{"/tmp/init", "#!/bin/sh\nread x\n"}};
    spec.inittab = "tty2::respawn:/tmp/init\n::once:/bin/echo booted\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("booted\r\n"));
    ASSERT_TRUE(boot.log_shows("linuxrc: \rStarting pid "));
    EXPECT_GT(started_pid(boot, "console /dev/tty2: '/tmp/init'"), 0);
    EXPECT_EQ(kxt::read_file(proc_of(boot, "comm")), "linuxrc\n");
    auto q = boot.run({"/sbin/init", "-q"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(boot.log_shows("linuxrc: \rReloading /etc/inittab"));
    EXPECT_TRUE(asked(boot.run({"/sbin/reboot"}).status));
    EXPECT_EQ(boot.end(), 128 + SIGHUP);
    EXPECT_EQ(log_from(boot, "Process").size(), 0u); // the script was never signalled apart
}

TEST(InitCommands, LinuxrcRunsAsInitWhereverItStands)
{
    kxt::BootSpec spec;
    spec.argv = {"/bin/sh", "-c", "/linuxrc; echo linuxrc returned"};
    spec.inittab = "::sysinit:/bin/echo booted\n";
    kxt::Boot boot(spec);
    BOOT_OR_SKIP(boot);
    ASSERT_TRUE(boot.console_shows("booted\r\n"));
    EXPECT_EQ(boot.console(), started + "booted\r\n");
    // reboot finds it by its name; the kernel call ends the namespace.
    EXPECT_TRUE(asked(boot.run({"/sbin/reboot"}).status));
    EXPECT_EQ(boot.end(), 128 + SIGHUP);
    EXPECT_TRUE(ends_with(boot.console(), going_down + rebooting));
}

TEST(InitCommands, NoLinkOfTheirsOutsideAMachine)
{
    for (const char* name : {"init", "linuxrc", "reboot"})
        EXPECT_THROW(kxt::link(name), std::logic_error) << name;
}

TEST(InitCommands, TheMachineSaysWhyProcessOneDidNotStart)
{
    KXT_REQUIRE_SANDBOX();
    kxt::BootSpec spec;
    spec.argv = {"/sbin/nothere"};
    kxt::Boot boot(spec);
    EXPECT_FALSE(boot.ok());
    EXPECT_EQ(boot.why(), "machine: executing /sbin/nothere: No such file or directory");
}

} // namespace
