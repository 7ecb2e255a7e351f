// Bounded text routines, the escape decoder, the list and the terminal size.
#include "kx.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

TEST(EscapeSequence, DecodesAndStopsWhereItShould)
{
    struct C {
        const char* text; // what follows the backslash
        int value;
        int used; // characters consumed
    };
    // A digit is taken only while the value stays below 256. "400" goes 4, then 4 * 8 + 0 = 32,
    // and 32 * 8 would be 256, so two digits are used. "777" stops at 7 * 8 + 7 = 63. "377" goes
    // 3, 31, 255 and uses all three. Where nothing can be decoded the result is the backslash
    // itself and the cursor stays put, so the caller still sees the next character.
    const C cases[] = {
        {"101", 'A', 3}, {"1011", 'A', 3},                                     // at most three octal digits
        {"0", 0, 1},     {"7", 7, 1},      {"08", 0, 1},     {"400", 32, 2},   // the digit that would reach 256 stays
                                                                               // unread
        {"777", 63, 2},  {"377", 255, 3},  {"x41", 'A', 3},  {"X41", '\\', 0}, // only a lower-case x starts a hex
                                                                               // number
        {"x4g", 4, 2},   {"xfF", 0xff, 3}, {"x414", 'A', 3},                   // at most two hex digits
        {"xg", '\\', 0},                                                       // back at the x
        {"x", '\\', 0},  {"a", 0x07, 1},   {"b", 0x08, 1},   {"f", 0x0c, 1},   {"n", 0x0a, 1},
        {"r", 0x0d, 1},  {"t", 0x09, 1},   {"v", 0x0b, 1},   {"\\", 0x5c, 1},  {"q", '\\', 0},
        {"e", '\\', 0},  {"8", '\\', 0},   {"", '\\', 0}, // the text's end is never stepped over
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        char got = kx_process_escape_sequence(&cursor);
        // Plain char may be signed, in which case 255 would come back as -1; the cast compares the
        // byte.
        EXPECT_EQ(static_cast<unsigned char>(got), c.value) << "\\" << c.text;
        // The call moves the cursor itself, so the distance from the start is the number of
        // characters consumed.
        EXPECT_EQ(cursor - c.text, c.used) << "\\" << c.text;
    }
}

TEST(SafeStrncpy, AlwaysTerminatedAndPadded)
{
    char buf[8];
    // The fill makes every byte that the call writes, or fails to write, visible.
    std::memset(buf, 'Q', sizeof buf);
    EXPECT_EQ(safe_strncpy(buf, "abc", sizeof buf), buf);
    // Both strings are built with a length of 8, so the five NUL bytes after "abc" are compared as
    // well.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("abc\0\0\0\0\0", 8));

    std::memset(buf, 'Q', sizeof buf);
    safe_strncpy(buf, "abcdefghijk", sizeof buf);
    // Size 8 leaves room for seven characters and the terminator.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("abcdefg\0", 8));

    std::memset(buf, 'Q', sizeof buf);
    safe_strncpy(buf, "abcdefg", sizeof buf); // exactly fits
    EXPECT_STREQ(buf, "abcdefg");

    std::memset(buf, 'Q', sizeof buf);
    // With size 1 there is room for the terminator alone, so no text is copied.
    safe_strncpy(buf, "xyz", 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'Q'); // nothing beyond the size is touched
}

TEST(LastCharIs, OnlyTheVeryLastCharacter)
{
    // The array has a name because the result is checked as a pointer into it; two equal literals
    // need not share an address.
    const char dir[] = "dir/";
    EXPECT_EQ(last_char_is(dir, '/'), dir + 3);
    EXPECT_EQ(last_char_is("a/b", '/'), nullptr);
    EXPECT_EQ(last_char_is("", '/'), nullptr);
    EXPECT_EQ(last_char_is(nullptr, '/'), nullptr);
    const char slashes[] = "//";
    // With two slashes the result must be the second, not the first one found.
    EXPECT_EQ(last_char_is(slashes, '/'), slashes + 1);
}

TEST(Strndup, CopiesAtMostN)
{
    // The copy is on the heap and belongs to the caller.
    char* s = kx_xstrndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    std::free(s);
    // A limit beyond the text ends at its terminator and does not read on.
    s = kx_xstrndup("ab", 5);
    EXPECT_STREQ(s, "ab");
    std::free(s);
    // The two treat null differently: kx_xstrdup hands it through, while kx_xstrndup ends the
    // process with status 1.
    EXPECT_EQ(kx_xstrdup(nullptr), nullptr);
    EXPECT_EXIT(kx_xstrndup(nullptr, 2), ::testing::ExitedWithCode(1), "^kx: kx_xstrndup bug\n$");
}

TEST(SkipWhitespace, AllSixBlanks)
{
    const char text[] = " \t\n\v\f\rx ";
    // The x stands behind six blanks, at offset 6; the blank after it is left alone.
    EXPECT_EQ(kx_skip_whitespace(text), text + 6);
    const char blank[] = "  ";
    // The skip ends at the terminator, giving a pointer to an empty text rather than null.
    EXPECT_EQ(kx_skip_whitespace(blank), blank + 2);
}

TEST(List, PushesAtTheHead)
{
    char a[] = "A", b[] = "B";
    llist_node* list = llist_add_to(nullptr, a);
    list = llist_add_to(list, b);
    ASSERT_NE(list, nullptr);
    // Comparing addresses shows that a node keeps the caller's pointer and does not copy the text,
    // so the data must outlive the list.
    EXPECT_EQ(list->data, b);
    ASSERT_NE(list->link, nullptr);
    EXPECT_EQ(list->link->data, a);
    EXPECT_EQ(list->link->link, nullptr);
    // The second node goes first, because its address is read from the head. The data are local
    // arrays and are not freed.
    std::free(list->link);
    std::free(list);
}

TEST(TerminalSize, DefaultsAndSmallCounts)
{
    int columns = -1, rows = -1;
    // /dev/null is not a terminal, so no size can be read from it and the defaults of 80 by 24
    // must be stored.
    int fd = open("/dev/null", O_RDONLY);
    get_terminal_width_height(fd, &columns, &rows);
    close(fd);
    EXPECT_EQ(columns, 80);
    EXPECT_EQ(rows, 24);

    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct {
        unsigned short col, row;
        // Counts of 0 and 1 are replaced by the defaults; 2 is the smallest that is accepted as it
        // is.
        int want_col, want_row;
    } sizes[] = {{132, 50, 132, 50}, {0, 0, 80, 24}, {1, 1, 80, 24}, {2, 2, 2, 2}};
    for (const auto& s : sizes) {
        winsize ws{};
        ws.ws_col = s.col;
        ws.ws_row = s.row;
        ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
        // Clearing both to -1 keeps the sizes of the previous case from passing for this one.
        columns = rows = -1;
        get_terminal_width_height(slave, &columns, &rows);
        EXPECT_EQ(columns, s.want_col) << s.col;
        EXPECT_EQ(rows, s.want_row) << s.row;
        get_terminal_width_height(slave, nullptr, nullptr); // both pointers are optional
    }
    close(master);
    close(slave);
}

} // namespace
