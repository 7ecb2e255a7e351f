// The editor's keys, history, wrapping, resize and limits, byte for byte as
// the terminal receives them, with the terminal settings checked after every
// line.
#include "editor_test_support.h"

#include <csignal>

namespace {

#define ESC "\033"

using kxt::report;

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

struct KeyCase {
    const char* name;
    std::string keys;
    std::string screen; // what the terminal gets after the prompt
    std::string line;   // the line the editor gives back (without "\n")
};

const KeyCase key_cases[] = {
    {"ctrl-a then insert", "abc\001x\r", "abc\b\b\bxabc\b\b\babc\r\n", "xabc"},
    {"ctrl-e then ctrl-h", "abc\001\005\010\r", "abc\b\b\babc\b \b\r\n", "ab"},
    {"ctrl-b and ctrl-f", "abc\002\002X\006Y\r", "abc\b\bXbc\b\bbYc\bc\r\n", "aXbYc"},
    {"DEL", "ab\177\r", "ab\b \b\r\n", "a"},
    {"ctrl-d inside the line", "abc\001\004\r", "abc\b\b\bbc \b\b\bbc\r\n", "bc"},
    {"ctrl-k", "abcd\002\002\013\r", "abcd\b\b" ESC "[J\r\n", "ab"},
    {"ctrl-u", "abcd\002\002\025\r", "abcd\b\b\r> cd" ESC "[J\b\bcd\r\n", "cd"},
    {"ctrl-u at the start", "ab\001\025\r", "ab\b\bab\r\n", "ab"},
    {"ctrl-w", "echo foo  \027\r", "echo foo  " + repeat("\b \b", 5) + "\r\n", "echo "},
    {"ctrl-l", "ab\002\014\r", "ab\b" ESC "[H\r> ab" ESC "[J\bb\r\n", "ab"},
    {"long moves use one sequence", "abcdef\001X\r", "abcdef" ESC "[6DXabcdef" ESC "[6Dabcdef\r\n", "Xabcdef"},
    {"newline accepts too", "ab\n", "ab\r\n", "ab"},
    {"arrows and delete key", "abc" ESC "[D" ESC "[D" ESC "[3~\r", "abc\b\bc \b\bc\r\n", "ac"},
    {"home and end keys", "abc" ESC "[H" ESC "[C" ESC "[F" ESC "[1~" ESC "[4~\r", "abc\b\b\babc\b\b\babc\r\n", "abc"},
    {"application and bare escapes", "ab" ESC "OD" ESC "DX\r", "ab\b\bXab\b\bab\r\n", "Xab"},
    {"unknown sequences ring", "a" ESC "[5~" ESC "[2~" ESC "[Zb\r", "a\a\a\ab\r\n", "ab"},
    // A digit not followed by '~' rings, and the rest arrives as text.
    {"modified arrow", "a" ESC "[1;5C\r", "a\a5C\r\n", "a5C"},
    {"ignored and inserted bytes", "a\007\017\034\233\351\r", "a\351\r\n", "a\351"},
    {"empty line", "\r", "\r\n", ""},
};

class EditorKeys : public kxt::EditorTerminal { };

TEST_F(EditorKeys, EveryKeyOfTheTable)
{
    start();
    for (const auto& c : key_cases) {
        std::string got = line(c.keys);
        EXPECT_EQ(got, c.screen + report(c.line)) << c.name;
    }
    EXPECT_NE(pty->settings().find("-icanon"), std::string::npos) << "raw while editing";
    expect_settings_restored(static_cast<int>(std::size(key_cases)));
}

TEST_F(EditorKeys, RawModeOnlyWhileEditing)
{
    start();
    std::string raw = pty->settings();
    for (const char* flag : {"-icanon", "-echo ", "-isig", "-echonl", "intr = <undef>", "min = 1", "time = 0"})
        EXPECT_NE(raw.find(flag), std::string::npos) << flag << " in\n" << raw;
    // Output processing stays, so "\n" still reaches the screen as "\r\n".
    EXPECT_NE(raw.find("\nopost"), std::string::npos);
    EXPECT_EQ(line("x\r"), "x\r\n" + report("x"));
    expect_settings_restored(1);
}

TEST_F(EditorKeys, HistoryKeepsTheDraft)
{
    start();
    EXPECT_EQ(line("\020" ESC "[Aone\r"), "\a\aone\r\n" + report("one")) << "bell when empty";
    EXPECT_EQ(line("two\r"), "two\r\n" + report("two"));
    // Up, up, up (bell), down, down (the draft), down (bell).
    EXPECT_EQ(line("dr\020" ESC "[A\020\016" ESC "[B\016\r"),
              "dr\r> two" ESC "[J\r> one" ESC "[J\a\r> two" ESC "[J\r> dr" ESC "[J\a\r\n" + report("dr"));
    expect_settings_restored(3);
}

TEST_F(EditorKeys, HistoryKeepsEditsDuplicatesAndNotEmptyLines)
{
    start();
    line("one\r");
    line("two\r");
    line("\r"); // not stored
    // Recall "two", edit it to "tw", move away and back, accept it.
    EXPECT_EQ(line("\020\010\020\016\r"), "\r> two" ESC "[J\b \b\r> one" ESC "[J\r> tw" ESC "[J\r\n" + report("tw"));
    // Newest first: the accepted "tw", the edited entry, then "one".
    EXPECT_EQ(line("\020\020\020\020\r"), "\r> tw" ESC "[J\r> tw" ESC "[J\r> one" ESC "[J\a\r\n" + report("one"));
}

TEST_F(EditorKeys, HistoryHoldsTenLines)
{
    start();
    for (int i = 0; i <= 10; ++i) {
        std::string l = "l" + std::to_string(i);
        ASSERT_EQ(line(l + "\r"), l + "\r\n" + report(l));
    }
    // Ten steps back reach l1; l0 was dropped, so the eleventh rings.
    std::string got = line(repeat("\020", 11) + "\r");
    EXPECT_TRUE(ends_with(got, "\r> l1" ESC "[J\a\r\n" + report("l1"))) << got;
}

TEST_F(EditorKeys, ShownSlotStaysAfterCtrlC)
{
    start();
    line("a\r");
    line("b\r");
    pty->send("\020\003");
    EXPECT_EQ(pty->until("\r\n> "), "\r> b" ESC "[J\r\n> ");
    EXPECT_EQ(line("\020\r"), "\r> a" ESC "[J\r\n" + report("a"));
}

TEST_F(EditorKeys, CtrlCDropsTheLine)
{
    start();
    pty->send("abc\002\003");
    EXPECT_EQ(pty->until("\r\n> "), "abc\bc\r\n> ");
    EXPECT_EQ(line("x\r"), "x\r\n" + report("x"));
    expect_settings_restored(1);
}

TEST_F(EditorKeys, CtrlDOnAnEmptyLineEnds)
{
    start();
    EXPECT_EQ(line("ab\r"), "ab\r\n" + report("ab"));
    pty->send("x\010\004");
    EXPECT_EQ(pty->rest(), "x\b \bexit\r\n");
    EXPECT_EQ(pty->wait(), 0);
    EXPECT_EQ(pty->settings(), before);
}

TEST_F(EditorKeys, LengthLimit)
{
    start();
    // The 4095th character is dropped: 4094 and the newline come back.
    pty->send(std::string(4095, 'a') + "\r");
    std::string got = pty->until("\r\n> ", 20000);
    EXPECT_TRUE(ends_with(got, "\r\n=4095:" + std::string(4094, 'a') + "\r\n> "));
    EXPECT_EQ(got.find("a\a"), std::string::npos);
    expect_settings_restored(1);
}

TEST_F(EditorKeys, WrappedLines)
{
    start(20);
    // 18 characters fill the first row after the prompt; the blank and
    // backspace take the terminal to the next row. ^A walks back up.
    EXPECT_EQ(line("abcdefghijklmnopqrst\001\r"),
              "abcdefghijklmnopqr \bst\r" ESC "[1A" ESC "[2C"
              "abcdefghijklmnopqrs\bst\r\n" +
                  report("abcdefghijklmnopqrst"));
    // Back to column 0 of the row above: one row up and no column move.
    std::string l = "abcdefghijklmnopqr"
                    "ABCDEFGHIJKLMNOPQRST";
    EXPECT_EQ(line(l + "\001" + repeat("\006", 18) + ESC "[3~\r"),
              "abcdefghijklmnopqr \bABCDEFGHIJKLMNOPQRST \b" ESC "[2A" ESC "[2C"
              "abcdefghijklmnopqrA\b"
              "BCDEFGHIJKLMNOPQRST  \b" ESC "[1A"
              "BCDEFGHIJKLMNOPQRST\r\n" +
                  report("abcdefghijklmnopqrBCDEFGHIJKLMNOPQRST"));
    expect_settings_restored(2);
}

TEST_F(EditorKeys, ResizeMidLine)
{
    start();
    pty->send("hello world\002\002\002");
    ASSERT_EQ(pty->take(14), "hello world\b\b\b");
    pty->resize(40, 24);
    EXPECT_EQ(pty->until(ESC "[J\b\b\b"), "\r> hello world" ESC "[J\b\b\b");
    // The new width is in force: the 27th more character reaches column 40.
    EXPECT_EQ(line("\005" + std::string(28, 'x') + "\r"),
              "rld" + std::string(27, 'x') + " \bx\r\n" + report("hello world" + std::string(28, 'x')));

    // A wrapped line is redrawn from its first row.
    pty->resize(20, 24);
    ASSERT_EQ(pty->until(ESC "[J"), "\r> " ESC "[J");
    pty->send(std::string(25, 'y'));
    ASSERT_EQ(pty->take(27), std::string(18, 'y') + " \b" + std::string(7, 'y'));
    pty->resize(40, 24);
    EXPECT_EQ(pty->until(ESC "[J"), ESC "[1A\r> " + std::string(25, 'y') + ESC "[J");
    EXPECT_EQ(line("\r"), "\r\n" + report(std::string(25, 'y')));
    expect_settings_restored(2, true);
}

TEST_F(EditorKeys, ManyResizesWhileTyping)
{
    start();
    std::string typed;
    for (int i = 0; i < 50; ++i) {
        pty->resize(i % 2 ? 40 : 80, 24);
        std::string key(1, static_cast<char>('a' + i % 26));
        pty->send(key);
        typed += key;
    }
    std::string got = line("\r");
    EXPECT_TRUE(ends_with(got, "\r\n" + report(typed))) << got;
    expect_settings_restored(1, true);
}

TEST_F(EditorKeys, InterruptLeavesTheEditorWithTheTerminalRestored)
{
    start(80, {"KXT_HOOK=1"});
    pty->send("abc");
    ASSERT_EQ(pty->take(3), "abc");
    // A signal that the shell does not act on: reading goes on.
    ASSERT_TRUE(kxt::wait_blocked_in_read(pty->pid()));
    kill(pty->pid(), SIGTERM);
    pty->send("d");
    ASSERT_EQ(pty->take(1), "d");
    ASSERT_TRUE(kxt::wait_blocked_in_read(pty->pid()));
    kill(pty->pid(), SIGINT);
    EXPECT_EQ(pty->until("\r\n> "), "\r\ninterrupted\r\n> ");
    EXPECT_EQ(line("ok\r"), "ok\r\n" + report("ok"));
    expect_settings_restored(2);
}

} // namespace
