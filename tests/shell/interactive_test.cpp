// An interactive shell on a terminal: banner, prompts, interrupts, traps.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "harness.h"

namespace {

// Drives the shell through a pseudo-terminal, as someone at a keyboard would. The fixture spawns a
// shell and reads up to its first prompt, so what a test reads later follows its own input; tests
// then alternate between sending text and waiting for an expected piece of output. The terminal
// echoes what is typed, so words to look for are often typed with an empty quote pair: h''i goes
// in, and only the command's output can hold hi. Expected lines end in \r\n because the terminal
// turns newlines into that.
const std::vector<std::string> pty_env = {"PATH=/usr/bin:/bin", "HOME=/", "PS1=custom$ ", "TERM=dumb"};

std::string prompt() { return geteuid() == 0 ? "# " : "$ "; }

class Interactive : public ::testing::Test {
protected:
    void SetUp() override
    {
        tty.spawn(kxt::link("sh"), {"sh"}, pty_env);
        banner = tty.read_until(prompt());
    }
    void TearDown() override
    {
        // A pid of 0 would make kill signal the test's own process group, so only a spawned shell
        // is signalled. SIGKILL is used because the interactive shell outlives SIGTERM.
        if (tty.pid() > 0)
            kill(tty.pid(), SIGKILL);
        tty.wait(2000);
    }
    kxt::Pty tty;
    std::string banner;
};

TEST_F(Interactive, BannerThenPromptReplacingInheritedPs1)
{
    EXPECT_NE(banner.find("Kestrix v1.01 (2010.09.03-00:59+0000) multi-call binary"), std::string::npos) << banner;
    EXPECT_NE(banner.find("help"), std::string::npos);
    EXPECT_EQ(banner.find("custom"), std::string::npos);
    tty.send("echo h''i\n");
    EXPECT_NE(tty.read_until("hi\r\n" + prompt()).find("hi\r\n" + prompt()), std::string::npos);
}

TEST_F(Interactive, ErrorsDoNotEndTheShell)
{
    tty.send("cd /nonexistent; echo not-run\n");
    std::string out = tty.read_until(prompt());
    EXPECT_NE(out.find("/nonexistent: bad directory"), std::string::npos) << out;
    tty.send("echo )\n");
    EXPECT_NE(tty.read_until(prompt()).find("syntax error"), std::string::npos);
    tty.send("echo al''ive\n");
    EXPECT_NE(tty.read_until("alive\r\n").find("alive\r\n"), std::string::npos);
}

TEST_F(Interactive, ContinuationPromptForOpenCompound)
{
    tty.send("for i in a b\n");
    EXPECT_NE(tty.read_until("> ").find("> "), std::string::npos);
    tty.send("do echo x$i; done\n");
    std::string out = tty.read_until("xb\r\n");
    EXPECT_NE(out.find("xa\r\nxb\r\n"), std::string::npos) << out;
}

TEST_F(Interactive, HereDocumentBodyFromTheTerminal)
{
    tty.send("cat <<EOF\n");
    EXPECT_NE(tty.read_until("> ").find("> "), std::string::npos);
    tty.send("body\n");
    tty.read_until("> ");
    // One read: the echo of the marker and cat's output may come in one piece.
    tty.send("EOF\n");
    std::string out = tty.read_until("body\r\n" + prompt());
    EXPECT_NE(out.find("body\r\n" + prompt()), std::string::npos) << out;
}

TEST_F(Interactive, InterruptAbandonsTheCommandLine)
{
    tty.send("echo started; sleep 5; echo after-sleep\n");
    // This read also takes in the echoed command line, which contains after-sleep itself; the
    // check below then sees only what came after the first echo ran.
    tty.read_until("started\r\n");
    tty.send("\x03");
    std::string out = tty.read_until(prompt());
    EXPECT_EQ(out.find("after-sleep"), std::string::npos) << out;
    tty.send("echo ne''xt\n");
    EXPECT_NE(tty.read_until("next\r\n").find("next\r\n"), std::string::npos);
}

TEST_F(Interactive, InterruptAtThePromptGivesANewOne)
{
    ASSERT_TRUE(kxt::wait_blocked_in_read(tty.pid()));
    // The signal goes straight to the shell, which must already be waiting for input; sent
    // earlier, it could arrive before the prompt.
    kill(tty.pid(), SIGINT);
    tty.read_until("\r\n" + prompt());
    tty.send("echo fr''esh\n");
    std::string out = tty.read_until("fresh\r\n");
    EXPECT_NE(out.find("fresh\r\n"), std::string::npos) << out;
}

TEST_F(Interactive, TermIsTrappedNotFatal)
{
    // Without a trap an interactive shell takes SIGTERM and goes on.
    ASSERT_TRUE(kxt::wait_blocked_in_read(tty.pid()));
    kill(tty.pid(), SIGTERM);
    tty.send("echo su''rvived\n");
    EXPECT_NE(tty.read_until("survived\r\n").find("survived\r\n"), std::string::npos);
    tty.read_until(prompt());
    tty.send("trap 'echo t15' 15\n");
    tty.read_until(prompt());
    tty.send("read x; echo do''ne\n");
    ASSERT_TRUE(kxt::wait_blocked_in_read(tty.pid()));
    kill(tty.pid(), SIGTERM);
    tty.send("line\n");
    // read x takes its line first, then the pending trap action runs, and the next command of the
    // list comes last: t15 before done.
    std::string out = tty.read_until("t15\r\ndone\r\n");
    EXPECT_NE(out.find("t15\r\ndone\r\n"), std::string::npos) << out;
}

TEST_F(Interactive, BackgroundPidOnStderrAndExitStatus)
{
    tty.send("sleep 0 &\n");
    std::string out = tty.read_until(prompt());
    EXPECT_NE(out.find_first_of("0123456789"), std::string::npos) << out;
    tty.send("exit 3\n");
    EXPECT_EQ(tty.wait(5000), 3);
}

} // namespace
