// init as process 1 of a machine of its own: boot order, supervision,
// signals, shutdown, restart, single-user mode, the console's choice, and
// reboot and init -q asking the running init.
#include "sandbox.h"
#include "toolkit.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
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
[[maybe_unused]] bool delivered(kxt::Boot& boot, int sig)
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
[[maybe_unused]] std::vector<std::string> log_from(kxt::Boot& boot, const std::string& from)
{
    auto all = boot.log();
    auto it = std::find_if(all.begin(), all.end(), [&](const std::string& m) { return m.find(from) != m.npos; });
    return std::vector<std::string>(it, all.end());
}

[[maybe_unused]] bool has(const std::vector<std::string>& messages, const std::string& m)
{
    return std::find(messages.begin(), messages.end(), m) != messages.end();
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
    // Waited kinds one after another in list order; the once entry, the
    // respawn entry and the askfirst entry are started in that order
    // (process ids count up: 2 was the kernel call that turns
    // ctrl-alt-del into a signal; each waited entry takes three, its
    // watcher, its command and the one that hands the terminal on).
    const std::string boot_lines = started + "one\r\ntwo\r\nthree\r\n";
    EXPECT_EQ(boot.console().substr(0, boot_lines.size()), boot_lines);
    std::vector<std::string> expected = {
        "init: \rinit started:  " + version,
        "init: \rStarting pid 4, console /dev/console: '/bin/echo'",
        "init: \rStarting pid 7, console /dev/console: '/bin/echo'",
        "init: \rStarting pid 10, console /dev/console: '/bin/echo'",
        "init: \rStarting pid 12, console /dev/console: '/bin/echo'",
        "init: \rStarting pid 13, console /dev/tty2: '/bin/cat'",
    };
    ASSERT_TRUE(boot.log_shows("Starting pid 13,"));
    auto log = boot.log();
    std::sort(log.begin() + 4, log.end());
    EXPECT_EQ(log, expected);

    // The askfirst entry runs only after Enter; when it ends it is started
    // again, and its exit is logged.
    EXPECT_EQ(kxt::count_of(boot.console(), "five"), 0);
    boot.type("\n");
    ASSERT_TRUE(boot.console_shows("five\r\n"));
    EXPECT_TRUE(boot.log_shows("init: \rStarting pid 14, console /dev/console: '/bin/echo'"));
    EXPECT_TRUE(boot.log_shows("init: \rProcess '/bin/echo five' (pid 14) exited.  Scheduling it for restart."));
    EXPECT_TRUE(boot.console_shows(prompt, 2));
    // End of input on the terminal starts it at once too.
    boot.type("\x04");
    EXPECT_TRUE(boot.console_shows("five\r\n", 2));
    // The respawn entry on its own terminal (cat writes at end of input, and ends at the next).
    boot.type("hello\n\x04\x04", 1);
    EXPECT_TRUE(boot.shows("hello\r\nhello\r\n", 1, 15000, 1)) << boot.screen(1);
    EXPECT_TRUE(boot.log_shows("init: \rProcess '/bin/cat' (pid 13) exited.  Scheduling it for restart."));
    EXPECT_TRUE(boot.log_shows("console /dev/tty2: '/bin/cat'", 2));
}

} // namespace
