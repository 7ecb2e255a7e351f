// The editor as a person sees it: run in a tmux pane, keys sent by name,
// the screen read back. tmux interprets the cursor sequences, so a wrong
// row or column shows here even where the bytes look plausible.
#include "editor_test_support.h"

#include <sys/stat.h>

namespace {

class EditorScreen : public ::testing::Test {
protected:
    std::unique_ptr<kxt::TmuxScreen> tmux;
    kxt::TempDir dir;

    void start(int columns, const std::vector<std::string>& env = {})
    {
        if (kxt::run_host({"tmux", "-V"}).status != 0)
            GTEST_SKIP() << "tmux is not installed";
        struct stat st;
        if (kxt::under_qemu() && stat("/proc/sys/fs/binfmt_misc/qemu-mips", &st) != 0)
            GTEST_SKIP() << "tmux cannot start the emulated test binary without binfmt";
        tmux = std::make_unique<kxt::TmuxScreen>(columns, 10);
        std::vector<std::string> e = env;
        e.push_back(std::string(kxt::editor_driver_variable) + "=1");
        // The status is printed after the editor ends the process, and the
        // pane stays until the server goes.
        ASSERT_TRUE(tmux->start({"/bin/sh", "-c", "\"$0\"; echo status $?; read x", kxt::self_path()}, e));
        ASSERT_TRUE(tmux->wait_for(">"));
    }

    // Waits until the screen shows `want` whole.
    void expect_screen(const std::string& want)
    {
        tmux->wait_for(want);
        EXPECT_EQ(tmux->screen(), want);
    }
};

TEST_F(EditorScreen, EditingAndHistory)
{
    start(80);
    tmux->type("cho hi");
    tmux->keys({"C-a"});
    tmux->type("e");
    tmux->keys({"Enter"});
    tmux->type("two");
    tmux->keys({"Enter"});
    tmux->type("draft");
    tmux->keys({"Up", "Up"});
    expect_screen("> echo hi\n=8:echo hi\n> two\n=4:two\n> echo hi\n");
    EXPECT_EQ(tmux->cursor(), std::make_pair(9, 4));
    tmux->keys({"Down", "Down", "C-b", "C-b", "C-k"});
    expect_screen("> echo hi\n=8:echo hi\n> two\n=4:two\n> dra\n");
    tmux->keys({"C-c"});
    // The screen keeps no trailing blanks: the prompt shows as ">".
    expect_screen("> echo hi\n=8:echo hi\n> two\n=4:two\n> dra\n>\n");
    tmux->keys({"C-d"});
    expect_screen("> echo hi\n=8:echo hi\n> two\n=4:two\n> dra\n> exit\nstatus 0\n");
}

TEST_F(EditorScreen, WrappedLineWalkedBack)
{
    start(20);
    tmux->type("abcdefghijklmnopqrABCDEFGHIJKLMNOPQRST");
    expect_screen("> abcdefghijklmnopqr\nABCDEFGHIJKLMNOPQRST\n");
    EXPECT_EQ(tmux->cursor(), std::make_pair(0, 2));
    tmux->keys({"C-a"});
    // Walk to the first character of the second row and delete it: the
    // cursor must land on column 0 of that row, not a row or column off.
    std::vector<std::string> right(18, "C-f");
    tmux->keys(right);
    tmux->bytes("\033[3~");
    expect_screen("> abcdefghijklmnopqr\nBCDEFGHIJKLMNOPQRST\n");
    EXPECT_EQ(tmux->cursor(), std::make_pair(0, 1));
    tmux->type("x");
    expect_screen("> abcdefghijklmnopqr\nxBCDEFGHIJKLMNOPQRST\n");
    EXPECT_EQ(tmux->cursor(), std::make_pair(1, 1));
}

TEST_F(EditorScreen, ResizeRedrawsTheLine)
{
    start(40);
    tmux->type("hello world");
    tmux->keys({"C-b", "C-b", "C-b"});
    tmux->resize(10, 10);
    // The narrow pane wraps the line; the redraw starts from its first row.
    expect_screen("> hello wo\nrld\n");
    EXPECT_EQ(tmux->cursor(), std::make_pair(0, 1));
    tmux->type("X");
    expect_screen("> hello wo\nXrld\n");
}

TEST_F(EditorScreen, CompletionListing)
{
    dir.file("list/fa");
    dir.file("list/fb");
    dir.file("list/fc");
    dir.file("list/fd");
    dir.file("list/fe");
    start(25, {"KXT_CWD=" + dir.path()});
    tmux->type("ls list/f");
    tmux->keys({"Tab", "Tab"});
    expect_screen("> ls list/f\nlist/fa   list/fd\nlist/fb   list/fe\nlist/fc\n> ls list/f\n");
    tmux->type("a");
    tmux->keys({"Tab"});
    expect_screen("> ls list/f\nlist/fa   list/fd\nlist/fb   list/fe\nlist/fc\n> ls list/fa\n");
    tmux->keys({"Enter"});
    expect_screen("> ls list/f\nlist/fa   list/fd\nlist/fb   list/fe\nlist/fc\n> ls list/fa\n"
                  "=12:ls list/fa\n>\n");
}

} // namespace
