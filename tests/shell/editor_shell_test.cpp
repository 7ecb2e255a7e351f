// The editor on the shell's own prompt: `sh` on a pty, with its terminal
// settings looked at from the commands it runs.
#include "editor_test_support.h"

#include <csignal>
#include <sys/stat.h>

namespace {

#define ESC "\033"

class ShellPrompt : public ::testing::Test {
protected:
    kxt::TempDir dir;
    std::unique_ptr<kxt::PtySession> pty;
    std::string before;
    const std::string prompt = kxt::is_root() ? "# " : "$ ";

    void start(int columns = 80)
    {
        std::string bin = dir.dir("bin");
        kxt::write_file(bin + "/zzbeta", "#!/bin/sh\necho beta ran\n");
        chmod((bin + "/zzbeta").c_str(), 0755);
        pty = std::make_unique<kxt::PtySession>(columns, 24);
        before = pty->settings();
        // A small environment of our own: every variable costs the shell
        // arena space.
        pty->start({"/usr/bin/env", "-i", "-C", dir.path(), "PATH=" + bin + ":/usr/bin:/bin", "HOME=" + dir.path(),
                    kxt::link("sh")});
        std::string banner = pty->until("\r\n\r\n" + prompt, 10000);
        ASSERT_FALSE(pty->timed_out()) << banner;
    }

    // One command line; the screen up to the next prompt.
    std::string command(const std::string& keys)
    {
        pty->send(keys);
        return pty->until("\r\n" + prompt);
    }
};

TEST_F(ShellPrompt, EditedLineRunsInTheTerminalAsFound)
{
    start();
    EXPECT_EQ(command("cho hi\001e\r"), "cho hi" ESC "[6Decho hi" ESC "[6Dcho hi\r\nhi\r\n" + prompt);
    // A command sees the settings the shell started with.
    std::string got = command("stty -a\r");
    EXPECT_EQ(got, "stty -a\r\n" + kxt::replace_newlines(before) + prompt);
}

TEST_F(ShellPrompt, HistoryAndCompletion)
{
    start();
    command("echo one\r");
    EXPECT_EQ(command("\020\r"), "\r" + prompt + "echo one" ESC "[J\r\none\r\n" + prompt);
    EXPECT_EQ(command("zzb\t\r"), "zzb\b\b\b\r" + prompt + "zzbeta " ESC "[J\r\nbeta ran\r\n" + prompt);
}

TEST_F(ShellPrompt, InterruptAtThePromptGivesTheTerminalBack)
{
    start();
    pty->send("ech");
    ASSERT_EQ(pty->take(3), "ech");
    ASSERT_TRUE(kxt::wait_blocked_in_read(pty->pid()));
    kill(pty->pid(), SIGINT);
    // The partial line is dropped and a new prompt follows.
    EXPECT_EQ(pty->until(prompt), "\r\n" + prompt);
    std::string got = command("stty -a\r");
    EXPECT_EQ(got, "stty -a\r\n" + kxt::replace_newlines(before) + prompt);
}

TEST_F(ShellPrompt, CtrlCAndCtrlD)
{
    start();
    pty->send("abc\003");
    EXPECT_EQ(pty->until(prompt), "abc\r\n" + prompt);
    command("false\r");
    // ^D on an empty line: "exit", status 0 whatever the last command gave.
    pty->send("\004");
    EXPECT_EQ(pty->rest(), "exit\r\n");
    EXPECT_EQ(pty->wait(), 0);
    EXPECT_EQ(pty->settings(), before);
}

} // namespace
