// `make run` as its user sees it, through a terminal: the boot to the
// console's prompt, commands typed there, the start-up lines in logread,
// and reboot giving the terminal back with the kernel's status.
#include "harness.h"
#include "pty_screen.h"
#include "toolkit.h"

#include <crypt.h>
#include <csignal>
#include <sys/stat.h>
#include <vector>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class MakeRun : public ::testing::TestWithParam<const char*> { };

TEST_P(MakeRun, BootsToTheConsoleAndGivesTheTerminalBack)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "booting a machine needs root";
    const std::string top = KX_SOURCE_DIR;
    const std::string build = top + "/build/" + GetParam();
    if (access((build + "/kestrix").c_str(), X_OK) != 0)
        GTEST_SKIP() << build << " is not built";
    if (access((top + "/build/host/tools/boot/kxboot").c_str(), X_OK) != 0)
        GTEST_SKIP() << "the host build's kxboot is not built";

    // The two boots differ: the MIPS one gives root a password and ends by
    // power-off; the host one stays locked and ends by reboot.
    const bool with_password = std::string(GetParam()) == "mips";
    kxt::TempDir dir;
    kxt::PtySession user;
    std::vector<std::string> env = {"TERM=vt100"};
    if (with_password)
        env.push_back("KX_ROOT_PASSWORD=router pass");
    user.start({"/bin/bash", top + "/scripts/run.sh", build, dir.path() + "/root"}, env);
    std::string boot = user.until("\r\nPlease press Enter to activate this console. ", 60000);
    ASSERT_FALSE(user.timed_out()) << boot;
    size_t at = boot.find("process 1 is pid ");
    ASSERT_NE(at, std::string::npos) << boot;
    int init = std::stoi(boot.substr(at + 17));
    EXPECT_NE(boot.find("\rinit started:  Kestrix v1.01"), std::string::npos) << boot;

    // The account is locked unless the setting gave it a password, which
    // is stored only as its hash.
    std::string shadow_path = dir.path() + "/root/etc/shadow";
    std::string shadow = kxt::read_file(shadow_path);
    struct stat st;
    ASSERT_EQ(stat(shadow_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (with_password) {
        ASSERT_EQ(shadow.rfind("root:$6$", 0), 0u) << shadow;
        std::string hash = shadow.substr(5, shadow.find(':', 5) - 5);
        EXPECT_STREQ(crypt("router pass", hash.c_str()), hash.c_str());
        EXPECT_EQ(shadow.find("router pass"), std::string::npos);
    } else {
        EXPECT_EQ(shadow, "root:!:0:0:99999:7:::\n");
    }

    // Each command once the shell prompts again, so that nothing typed
    // ahead is echoed twice.
    user.send("\r");
    ASSERT_FALSE(user.until("\n# ", 20000).empty() || user.timed_out());
    user.send("logread\r");
    std::string log = user.until("\r\n# ", 20000);
    EXPECT_NE(log.find("kernel: klogd started: Kestrix v1.01"), std::string::npos) << log;
    EXPECT_NE(log.find("daemon.info init: ^MStarting pid "), std::string::npos) << log;
    EXPECT_NE(log.find(", console /dev/console: '/bin/sh'"), std::string::npos) << log;

    user.send("echo typed on the $0 console\r");
    EXPECT_FALSE(user.until("typed on the -sh console\r\n# ", 20000).empty() || user.timed_out());
    // One boot ends by reboot, the other by the power-off signal.
    if (with_password) {
        user.send("kill -USR2 1\r");
        std::string end = user.until("kxboot: process 1 ended by SIGINT (the system halted or powered off)", 30000);
        EXPECT_FALSE(user.timed_out()) << end;
        EXPECT_NE(end.find("\rThe system is halted. Press Reset or turn off power\r\n"), std::string::npos) << end;
        EXPECT_EQ(user.wait(20000), 128 + SIGINT);
    } else {
        user.send("reboot\r");
        std::string end = user.until("kxboot: process 1 ended by SIGHUP (the system rebooted)", 30000);
        EXPECT_FALSE(user.timed_out()) << end;
        EXPECT_NE(end.find("\rPlease stand by while rebooting the system.\r\n"), std::string::npos) << end;
        EXPECT_EQ(user.wait(20000), 128 + SIGHUP);
    }
    // Nothing of the machine is left on the host.
    EXPECT_NE(kill(init, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, MakeRun, ::testing::Values("host", "mips"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
