// `make run` as its user sees it, through a terminal: the boot to the
// console's prompt, commands typed there, the start-up lines in logread,
// and reboot giving the terminal back with the kernel's status; whatever
// way the run ends, nothing of it is left on the host.
#include "make_run.h"
#include "toolkit.h"

#include <crypt.h>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class MakeRun : public ::testing::TestWithParam<const char*> { };

TEST_P(MakeRun, BootsToTheConsoleAndGivesTheTerminalBack)
{
    if (std::string why = mrt::not_here(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    // The two boots differ: the MIPS one gives root a password and ends by
    // power-off; the host one stays locked and ends by reboot.
    mrt::Run run(GetParam());
    const bool with_password = run.mips();
    std::vector<std::string> env;
    if (with_password)
        env.push_back("KX_ROOT_PASSWORD=router pass");
    ASSERT_TRUE(run.boot(env)) << run.boot_text();
    EXPECT_NE(run.boot_text().find("\rinit started:  Kestrix v1.01"), std::string::npos) << run.boot_text();

    // The accounts are locked unless a setting gave them a password, which
    // is stored only as its hash.
    std::string shadow_path = run.root() + "/etc/shadow";
    std::string shadow = kxt::read_file(shadow_path);
    struct stat st;
    ASSERT_EQ(stat(shadow_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (with_password) {
        ASSERT_EQ(shadow.rfind("root:$6$", 0), 0u) << shadow;
        std::string hash = shadow.substr(5, shadow.find(':', 5) - 5);
        EXPECT_STREQ(crypt("router pass", hash.c_str()), hash.c_str());
        EXPECT_EQ(shadow.find("router pass"), std::string::npos);
        EXPECT_NE(shadow.find("\nadmin:!:0:0:99999:7:::\n"), std::string::npos) << shadow;
    } else {
        EXPECT_EQ(shadow, "root:!:0:0:99999:7:::\nadmin:!:0:0:99999:7:::\n");
    }

    // Each command once the shell prompts again, so that nothing typed
    // ahead is echoed twice.
    ASSERT_TRUE(run.activate());
    std::string log = run.shell("logread");
    EXPECT_NE(log.find("kernel: klogd started: Kestrix v1.01"), std::string::npos) << log;
    EXPECT_NE(log.find("daemon.info init: ^MStarting pid "), std::string::npos) << log;
    EXPECT_NE(log.find(", console /dev/console: '/bin/sh'"), std::string::npos) << log;

    std::string echo = run.shell("echo typed on the $0 console");
    EXPECT_NE(echo.find("typed on the -sh console\r\n# "), std::string::npos) << echo;
    // One boot ends by reboot, the other by the power-off signal.
    if (with_password) {
        run.console().send("kill -USR2 1\r");
        std::string end =
            run.console().until("kxboot: process 1 ended by SIGINT (the system halted or powered off)", 30000);
        EXPECT_FALSE(run.console().timed_out()) << end;
        EXPECT_NE(end.find("\rThe system is halted. Press Reset or turn off power\r\n"), std::string::npos) << end;
        EXPECT_EQ(run.wait(), 128 + SIGINT);
    } else {
        run.console().send("reboot\r");
        std::string end = run.console().until("kxboot: process 1 ended by SIGHUP (the system rebooted)", 30000);
        EXPECT_FALSE(run.console().timed_out()) << end;
        EXPECT_NE(end.find("\rPlease stand by while rebooting the system.\r\n"), std::string::npos) << end;
        EXPECT_EQ(run.wait(), 128 + SIGHUP);
    }
    // Nothing of the machine or its neighbours is left on the host.
    EXPECT_EQ(run.left_over(), "");
}

INSTANTIATE_TEST_SUITE_P(Builds, MakeRun, ::testing::Values("host", "mips"),
                         [](const auto& info) { return std::string(info.param); });

// The run ended from outside: its terminal closed, or a signal to run.sh.
// The terminal, where it still exists, gets its own settings back.
struct Ending {
    const char* name;
    int signal; // 0: the terminal closes
    int status;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class MakeRunEnds : public ::testing::TestWithParam<Ending> { };

TEST_P(MakeRunEnds, NothingIsLeft)
{
    if (std::string why = mrt::not_here("host"); !why.empty())
        GTEST_SKIP() << why;
    mrt::Run run("host");
    std::string before = kxt::without_window_size(run.console().settings());
    ASSERT_TRUE(run.boot()) << run.boot_text();
    // Every neighbour is up once the LAN host has its lease.
    std::string seen = run.console().until("(ovrind export)\r\n", 60000);
    ASSERT_FALSE(run.console().timed_out()) << seen;
    const Ending& e = GetParam();
    if (e.signal == 0) {
        run.console().hang_up();
    } else {
        kill(run.console().pid(), e.signal);
        std::string end = run.console().until("kxboot: stopped", 20000);
        EXPECT_FALSE(run.console().timed_out()) << end;
    }
    EXPECT_EQ(run.wait(), e.status);
    if (e.signal != 0) {
        EXPECT_EQ(kxt::without_window_size(run.console().settings()), before);
    }
    EXPECT_EQ(run.left_over(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, MakeRunEnds,
                         ::testing::Values(Ending{"TerminalCloses", 0, 128 + SIGHUP},
                                           Ending{"Interrupted", SIGINT, 128 + SIGINT},
                                           Ending{"Terminated", SIGTERM, 128 + SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A console that its terminal does not read holds up neither the second
// terminal nor what it said: the machine's writer waits, nothing is lost.
TEST(MakeRunConsole, AConsoleNobodyReadsHoldsUpNoOtherTerminal)
{
    if (std::string why = mrt::not_here("host"); !why.empty())
        GTEST_SKIP() << why;
    mrt::Run run("host");
    ASSERT_TRUE(run.boot()) << run.boot_text();
    ASSERT_TRUE(run.activate());
    // The router's two lines come on their own: both are out before the
    // flood, so that none of its lines is broken by them.
    std::string said = run.console().until(" export)\r\n", 60000);
    if (said.find(" record seq=") == std::string::npos)
        said += run.console().until(" record seq=", 60000);
    ASSERT_FALSE(run.console().timed_out()) << said;
    said += run.console().until("\r\n", 5000);
    ASSERT_TRUE(run.attach_tty2()) << run.boot_text();
    std::string got = run.tty2().until("kestrix login: ", 20000);
    ASSERT_FALSE(run.tty2().timed_out()) << got;

    // Far more than the ptys between the machine and this terminal hold.
    constexpr int lines = 20000;
    std::string flood;
    for (int i = 0; i < lines; ++i)
        flood += "line " + std::to_string(i) + " of the flood\n";
    kxt::write_file("/proc/" + std::to_string(run.init()) + "/root/var/flood.txt", flood);
    run.console().send("cat /var/flood.txt; echo flood ended\r");

    // A login attempt on tty2 while the console is not read: the prompt,
    // then the answer after the failure's delay of seconds.
    run.tty2().send("admin\r");
    got = run.tty2().until("Password: ", 10000);
    ASSERT_FALSE(run.tty2().timed_out()) << got;
    run.tty2().send("wrong\r");
    got = run.tty2().until("Login incorrect\r\n", 20000);
    EXPECT_FALSE(run.tty2().timed_out()) << got;

    std::string shown = run.console().until("\nflood ended\r\n", 60000);
    ASSERT_FALSE(run.console().timed_out()) << shown.size() << " bytes";
    // Every line whole and in its order.
    size_t at = 0;
    for (int i = 0; i < lines; ++i) {
        std::string line = "\nline " + std::to_string(i) + " of the flood\r\n";
        size_t next = shown.find(line, at);
        ASSERT_NE(next, std::string::npos) << "no" << line << "after\n" << shown.substr(at, 1200);
        at = next + line.size() - 1;
    }
    EXPECT_EQ(kxt::count_of(shown, " of the flood\r\n"), lines);
    run.console().send("reboot\r");
    EXPECT_EQ(run.ended("kxboot: process 1 ended by SIGHUP (the system rebooted)", 128 + SIGHUP), "");
}

// What kxboot cannot hand over to the machine, it refuses before anything
// starts.
TEST(Kxboot, RefusesLinksItCannotHandOver)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "a machine needs root";
    const std::string kxboot = std::string(KX_SOURCE_DIR) + "/build/host/tools/boot/kxboot";
    if (access(kxboot.c_str(), X_OK) != 0)
        GTEST_SKIP() << "the host build's kxboot is not built";
    kxt::TempDir tree;
    const std::string usage = "usage: kxboot [--env NAME=VALUE]... [--terminal PATH]... [--hostname NAME] "
                              "[--link PID:INTERFACE]... [--fresh-kernel-log] TREE PROGRAM [ARGUMENT]...\n";
    // A process that cannot exist, and an interface no namespace has: no
    // interface of the host is ever named here.
    const std::string self = std::to_string(getpid());
    struct Row {
        std::string link;
        std::string err;
        int status;
    };
    for (const Row& row : std::vector<Row>{
             {"eth0", usage, 2},
             {"0:eth0", usage, 2},
             {"12x:eth0", usage, 2},
             {self + ":", usage, 2},
             {"2147483647:eth0", "kxboot: interface eth0 of process 2147483647 could not be moved into the machine\n",
              1},
             {self + ":kxnone0",
              "kxboot: interface kxnone0 of process " + self + " could not be moved into the machine\n", 1},
         }) {
        kxt::Result r = kxt::run_host({kxboot, "--link", row.link, tree.path(), "/sbin/init"});
        // iproute2 and nsenter say why on the way.
        EXPECT_NE(r.err.find(row.err), std::string::npos) << row.link << "\n" << r.err;
        EXPECT_EQ(r.status, row.status) << row.link;
        EXPECT_EQ(r.out, "") << row.link;
    }
}

} // namespace
