// The login chain of the machine `make run` boots: getty on its second
// terminal shows the issue text and the login prompt, login refuses a
// wrong password and takes the right one (set by the run's settings), the
// user's shell runs commands on the terminal login handed over, and the
// auth lines reach the log that logread follows on the console.
#include "make_run.h"
#include "toolkit.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr char admin_password[] = "admin secret";
constexpr char root_password[] = "root's secret";

class MakeRunLogin : public ::testing::TestWithParam<const char*> {
protected:
    // What tty2 shows until text, checked to contain it.
    std::string expect(mrt::Run& run, const std::string& text, int timeout_ms = 20000)
    {
        std::string got = run.tty2().until(text, timeout_ms);
        EXPECT_FALSE(run.tty2().timed_out()) << "no " << text << " in\n" << got;
        return got;
    }
    // Asked for the password, types it once echo is off; what tty2 showed
    // up to the prompt.
    std::string password(mrt::Run& run, const std::string& text)
    {
        std::string got = expect(run, "Password: ");
        EXPECT_TRUE(run.tty2_echo_off()) << "echo stayed on";
        run.tty2().send(text + "\r");
        return got;
    }
    // One attempt that fails: no echo of the password, then the failure.
    void fails(mrt::Run& run, const std::string& name, const std::string& typed)
    {
        run.tty2().send(name + "\r");
        password(run, typed);
        std::string got = expect(run, "Login incorrect\r\n");
        EXPECT_EQ(got, "\r\nLogin incorrect\r\n");
    }
};

TEST_P(MakeRunLogin, ThroughGettyOnTheSecondTerminal)
{
    if (std::string why = mrt::not_here(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    mrt::Run run(GetParam());
    ASSERT_TRUE(run.boot(
        {std::string("KX_ADMIN_PASSWORD=") + admin_password, std::string("KX_ROOT_PASSWORD=") + root_password}))
        << run.boot_text();
    // The console follows the log while the logins happen.
    ASSERT_TRUE(run.activate());
    run.console().send("logread -f\r");
    ASSERT_TRUE(run.attach_tty2()) << run.boot_text();

    // The machine's kernel name as its uname(2) gives it: the host's, or
    // qemu's for the MIPS build (also when this test itself runs under qemu).
    std::string machine = "mips";
    if (!run.mips()) {
        machine = kxt::run_host({"uname", "-m"}).out;
        machine.erase(machine.find_last_not_of('\n') + 1);
    }
    const std::string issue = "\r\nKestrix router kestrix (Linux " + machine + ") on tty2\n\r\n\r";
    const std::string prompt = "kestrix login: ";
    EXPECT_EQ(expect(run, prompt), issue + prompt);

    // Three wrong passwords: each fails after its delay, the third ends
    // login with the warning, and init starts getty again.
    run.tty2().send("admin\r");
    EXPECT_EQ(password(run, "wrong one"), "admin\r\nPassword: ");
    EXPECT_EQ(expect(run, "Login incorrect\r\n"), "\r\nLogin incorrect\r\n");
    EXPECT_EQ(expect(run, prompt), prompt);
    fails(run, "admin", "wrong two");
    EXPECT_EQ(expect(run, prompt), prompt);
    fails(run, "admin", "wrong three");
    std::string log = run.console().until("' on `tty2'", 20000);
    EXPECT_NE(log.find(" auth.warn login["), std::string::npos) << log;
    EXPECT_NE(log.find("]: invalid password for `admin' on `tty2'"), std::string::npos) << log;
    EXPECT_EQ(expect(run, prompt), issue + prompt);

    // The right one: the day's message, then the user's shell on the
    // terminal login made the user's own.
    run.tty2().send("admin\r");
    password(run, admin_password);
    std::string session = expect(run, "$ ");
    EXPECT_NE(session.find("The router's own log: logread."), std::string::npos) << session;
    EXPECT_EQ(session.find(admin_password), std::string::npos) << session;
    run.tty2().send("echo I am $USER in $HOME; ls -l /dev/tty2\r");
    std::string shown = expect(run, "\r\n$ ");
    EXPECT_NE(shown.find("\r\nI am admin in /home/admin\r\ncrw-------    1 1000     1000     "), std::string::npos)
        << shown;

    // Leaving the shell gives the terminal back to getty; root logs in
    // there and is logged.
    run.tty2().send("exit\r");
    EXPECT_NE(expect(run, prompt).find(issue + prompt), std::string::npos);
    run.tty2().send("root\r");
    password(run, root_password);
    expect(run, "\r\n# ");
    log = run.console().until("root login  on `tty2'", 20000);
    EXPECT_NE(log.find(" auth.info login["), std::string::npos) << log;

    // Root ends the machine from there.
    run.tty2().send("reboot\r");
    EXPECT_EQ(run.ended("kxboot: process 1 ended by SIGHUP (the system rebooted)", 128 + SIGHUP), "");
    EXPECT_EQ(run.left_over(), "");
}

INSTANTIATE_TEST_SUITE_P(Builds, MakeRunLogin, ::testing::Values("host", "mips"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
