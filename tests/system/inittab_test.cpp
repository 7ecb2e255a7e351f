// init's pure parts: the inittab line reader, the action list's merging,
// the command line an entry runs with, the log text, the console choice.
// What process 1 does with them is in init_test.cpp.
#include "system.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One inittab line and what the reader must make of it. The kind, command and terminal count only
// when the result is an entry; rows that are skipped or bad carry 0 and empty strings there, which
// are never compared.
struct LineCase {
    std::string line;
    init_line result;
    int32_t kind;
    std::string command;
    std::string terminal;
};

TEST(Inittab, LinesAsRead)
{
    const std::string id40(40, 'a');
    // Terminal names are cut to 31 characters, and "/dev/" counts towards them: 5 + 26 = 31. So 40
    // letters come out the same whether the line gives the prefix or the reader adds it.
    const std::string dev26 = "/dev/" + std::string(26, 'a');
    // Only the first three colons separate fields, so "/bin/a:b  c" stays whole with both its
    // blanks, and the second field ("2345") has no effect. An empty terminal stays empty here;
    // init_add_action turns it into the console. Kinds are case-sensitive, and a command of one
    // blank is an entry while an empty one is bad.
    const LineCase cases[] = {
        {"tty1::respawn:/sbin/getty 38400 tty1\n", init_line::entry, INIT_RESPAWN, "/sbin/getty 38400 tty1",
         "/dev/tty1"},
        {"::sysinit:/etc/init.d/rcS\n", init_line::entry, INIT_SYSINIT, "/etc/init.d/rcS", ""},
        {"console::once:/bin/x\n", init_line::entry, INIT_ONCE, "/bin/x", "/dev/console"},
        {"/dev/ttyS0::askfirst:-/bin/sh\n", init_line::entry, INIT_ASKFIRST, "-/bin/sh", "/dev/ttyS0"},
        {" \t::wait:/bin/x\n", init_line::entry, INIT_WAIT, "/bin/x", ""},
        {"a:2345:ctrlaltdel:/bin/a:b  c\n", init_line::entry, INIT_CTRLALTDEL, "/bin/a:b  c", "/dev/a"},
        {"::shutdown:/bin/x", init_line::entry, INIT_SHUTDOWN, "/bin/x", ""},
        {"::restart: \n", init_line::entry, INIT_RESTART, " ", ""},
        {id40 + "::once:/bin/x\n", init_line::entry, INIT_ONCE, "/bin/x", dev26},
        {"/dev/" + id40 + "::once:/bin/x\n", init_line::entry, INIT_ONCE, "/bin/x", dev26},
        {"  # a comment\n", init_line::skip, 0, "", ""},
        {"\n", init_line::skip, 0, "", ""},
        {" \t \n", init_line::skip, 0, "", ""},
        {"#::sysinit:/bin/x\n", init_line::skip, 0, "", ""},
        {"::boot:/bin/x\n", init_line::bad, 0, "", ""},
        {"::Respawn:/bin/x\n", init_line::bad, 0, "", ""},
        {"::respawn:\n", init_line::bad, 0, "", ""},
        {"::respawn\n", init_line::bad, 0, "", ""},
        {"x:respawn:/bin/x\n", init_line::bad, 0, "", ""},
        {"x:\n", init_line::bad, 0, "", ""},
        {"  x\n", init_line::bad, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The parser gets a writable copy, so the table stays as it is. The vector has no
        // terminator of its own, so the NUL is added by hand; as nothing follows it, reading on
        // past the end would show under the address sanitizer.
        std::vector<char> line(c.line.begin(), c.line.end());
        line.push_back('\0');
        init_parsed_line parsed{};
        ASSERT_EQ(init_parse_line(line.data(), &parsed), c.result);
        if (c.result != init_line::entry)
            continue;
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.command, c.command);
        EXPECT_EQ(parsed.terminal, c.terminal);
    }
}

// The action list as it stands, one line per entry.
std::vector<std::string> listed()
{
    std::vector<std::string> out;
    // Follows the links from the head, so one comparison checks the order of the entries as well
    // as their fields.
    for (const init_action_entry* e = init_action_list; e; e = e->next)
        out.push_back(std::to_string(e->kind) + " " + e->command + " @" + e->terminal + " pid " +
                      std::to_string(e->pid));
    return out;
}

// The action list and the console name are globals that outlive a test. Each test therefore starts
// with a known console, a device other than the terminals the tests name, and leaves an empty list
// and the usual console name behind.
class ActionList : public ::testing::Test {
protected:
    void SetUp() override { std::strcpy(init_console_name, "/dev/zero"); }
    void TearDown() override
    {
        // Ends only because each removal unlinks the head and moves init_action_list on.
        while (init_action_list)
            init_remove_action(init_action_list);
        std::strcpy(init_console_name, "/dev/console");
    }
};

// An entry is identified by command and terminal together. Of the seven calls, two meet an entry
// already there, the askfirst entry on /dev/null and the one on a missing terminal are left out,
// and three entries remain in the order they were first added.
TEST_F(ActionList, AddsMergesAndLeavesOut)
{
    init_add_action(INIT_RESPAWN, "/bin/a", "/dev/null");
    init_add_action(INIT_RESPAWN, "/bin/a", "/dev/null"); // the same line again
    init_add_action(INIT_RESPAWN, "/bin/a", "/dev/full"); // another terminal
    init_add_action(INIT_SYSINIT, "/bin/b", "");          // the console
    init_add_action(INIT_ASKFIRST, "-/bin/sh", "/dev/null");
    init_add_action(INIT_ONCE, "/bin/c", "/nonexistent/tty");
    // The list grows at its tail, so the head is still the first entry. Its pid marks the record:
    // the next call must change the kind from 2 to 16 and keep 42, or a reload would lose track of
    // a running process.
    init_action_list->pid = 42;
    init_add_action(INIT_ONCE, "/bin/a", "/dev/null"); // new kind, same process
    EXPECT_EQ(listed(),
              (std::vector<std::string>{
                  "16 /bin/a @/dev/null pid 42",
                  "2 /bin/a @/dev/full pid 0",
                  "1 /bin/b @/dev/zero pid 0",
              }));
}

TEST_F(ActionList, FullSizedFieldsAndRemoval)
{
    // Every field written at its limit: a record allocated short of its
    // real size shows here under the address sanitizer.
    std::string command(INIT_COMMAND_SIZE + 10, 'c');
    init_add_action(INIT_RESPAWN, command.c_str(), "/dev/null");
    init_add_action(INIT_ONCE, "/bin/x", "/dev/null");
    init_action_entry* first = init_action_list;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::strlen(first->command), INIT_COMMAND_SIZE - 1);
    first->kind = INIT_RESTART;
    first->pid = INT32_MAX;

    // This record lives on the stack, so removal has to find an entry in the list before it
    // unlinks or frees anything.
    init_action_entry stranger{};
    init_remove_action(&stranger); // not in the list: left alone
    EXPECT_EQ(listed().size(), 2u);
    init_remove_action(first);
    EXPECT_EQ(listed(), std::vector<std::string>{"16 /bin/x @/dev/null pid 0"});
}

// While an init_list_walk is in scope, removed entries leave the list but keep their memory and
// links. The end of the nested walk must not release them, because the outer one is still open.
TEST_F(ActionList, EntriesRemovedDuringAWalkStayReadableUntilItEnds)
{
    init_add_action(INIT_ONCE, "/bin/a", "/dev/null");
    init_add_action(INIT_ONCE, "/bin/b", "/dev/null");
    init_add_action(INIT_ONCE, "/bin/c", "/dev/null");
    std::vector<std::string> seen;
    {
        init_list_walk walk;
        for (init_action_entry *e = init_action_list, *next; e; e = next) {
            // At /bin/a this is /bin/b, which is removed before the loop gets to it. The loop
            // still visits it, and its old link leads on to /bin/c.
            next = e->next;
            if (std::strcmp(e->command, "/bin/a") == 0) {
                // What a reload nested in this walk could do: remove the
                // entry after this one too.
                init_list_walk nested;
                init_remove_action(next);
            }
            seen.push_back(e->command);
            // For /bin/b this is a second removal, which must do nothing, as for any record not in
            // the list.
            init_remove_action(e);
        }
    }
    // The walk went on through the removed entry's old link: no freed
    // memory touched (the address sanitizer would say so).
    EXPECT_EQ(seen, (std::vector<std::string>{"/bin/a", "/bin/b", "/bin/c"}));
    EXPECT_EQ(init_action_list, nullptr);
}

// The program and argv[0] are checked apart because they differ for a login shell: "/bin/sh" is
// run under the name "-sh".
struct CommandCase {
    std::string command;
    std::string program;
    std::vector<std::string> argv;
};

TEST(InitCommand, ArgumentVectors)
{
    // 5 + 239 + 11 = 255 characters, the longest command an entry can hold. With "exec " in front
    // the shell's argument has 260, so the built line needs more room than the command itself.
    const std::string long_shell = "echo " + std::string(239, 'x') + " >/dev/null";
    ASSERT_EQ(long_shell.size(), INIT_COMMAND_SIZE - 1);
    // Characters such as ">" and "=" send the whole command to /bin/sh, while "#", "%", ":" and
    // "+" do not. A leading dash is taken off the program and put before the last part of its
    // path, trailing slashes ignored; when the shell is used, the dash stays in its text.
    const CommandCase cases[] = {
        {"/sbin/getty 38400 tty1", "/sbin/getty", {"/sbin/getty", "38400", "tty1"}},
        {"  /sbin/getty \t 38400  tty1 \t", "/sbin/getty", {"/sbin/getty", "38400", "tty1"}},
        {"echo hi > /dev/console", "/bin/sh", {"/bin/sh", "-c", "exec echo hi > /dev/console"}},
        {"VAR=x /bin/prog", "/bin/sh", {"/bin/sh", "-c", "exec VAR=x /bin/prog"}},
        {"-/bin/sh >/dev/null", "/bin/sh", {"/bin/sh", "-c", "exec -/bin/sh >/dev/null"}},
        {"/bin/a#b %c -d /e:f,g.h+i", "/bin/a#b", {"/bin/a#b", "%c", "-d", "/e:f,g.h+i"}},
        {"-/bin/sh", "/bin/sh", {"-sh"}},
        {"-/bin/sh//", "/bin/sh", {"-sh"}},
        {"-sh -l", "sh", {"-sh", "-l"}},
        {long_shell, "/bin/sh", {"/bin/sh", "-c", "exec " + long_shell}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        init_command_line line{};
        ASSERT_TRUE(init_build_command(c.command.c_str(), &line));
        EXPECT_EQ(line.program, c.program);
        std::vector<std::string> argv;
        for (char** a = line.argv; *a; ++a)
            argv.emplace_back(*a);
        EXPECT_EQ(argv, c.argv);
    }
    // Blanks alone give no program to run, so the builder reports failure.
    init_command_line blank{};
    EXPECT_FALSE(init_build_command(" \t ", &blank));
}

std::string formatted(const char* format, ...)
{
    char buffer[INIT_LOG_BUFFER_SIZE];
    // Filled with a non-zero byte, so that a missing NUL is not hidden by a zero already there.
    std::memset(buffer, 'Z', sizeof buffer);
    va_list args;
    va_start(args, format);
    // The length counts the carriage return and the text but not the newline: 1 for an empty text.
    size_t length = init_format_log(buffer, format, args);
    va_end(args);
    // Carriage return, text, newline and NUL, within the buffer.
    EXPECT_LE(length + 2, sizeof buffer);
    EXPECT_EQ(buffer[length], '\n');
    EXPECT_EQ(buffer[length + 1], '\0');
    return std::string(buffer, length + 1);
}

TEST(InitLog, CarriageReturnTextNewlineAndTheCut)
{
    EXPECT_EQ(formatted("init started:  %s", "v1"), "\rinit started:  v1\n");
    EXPECT_EQ(formatted("%s", ""), "\r\n");
    std::string long_text(2000, 'm');
    // The cut leaves room for the ending: 1 carriage return, 1021 letters, the newline and the NUL
    // make 1024 bytes.
    EXPECT_EQ(formatted("%s", long_text.c_str()), "\r" + std::string(1021, 'm') + "\n");
}

TEST(InitConsole, ChoiceAndTerm)
{
    struct Case {
        const char* named;
        int serial, vt;
        std::string name;
        int fallback;
    };
    const std::string long_name(40, 'n');
    // A name given outright wins over a serial line, and that over a virtual terminal; -1 means
    // there is none. Only when all are lacking is the result 1, with /dev/console as the name. A
    // long name is cut to 31 characters.
    const Case cases[] = {
        {"/dev/ttyS1", 0, 0, "/dev/ttyS1", 0}, {long_name.c_str(), -1, -1, long_name.substr(0, 31), 0},
        {nullptr, 2, 5, "/dev/ttyS2", 0},      {nullptr, INT_MAX, -1, "/dev/ttyS2147483647", 0},
        {nullptr, -1, 5, "/dev/tty5", 0},      {nullptr, -1, -1, "/dev/console", 1},
    };
    for (const auto& c : cases) {
        char name[INIT_TERMINAL_SIZE];
        std::memset(name, 'Z', sizeof name);
        EXPECT_EQ(init_console_choice(name, c.named, c.serial, c.vt), c.fallback) << c.name;
        EXPECT_EQ(std::string(name), c.name);
    }

    struct Term {
        bool serial;
        const char* term;
        const char* setting;
    };
    // A null setting means TERM is left alone. On a serial line "linux" is replaced just as an
    // unset TERM is, but another value such as "ansi" is kept.
    const Term terms[] = {
        {true, nullptr, "TERM=vt102"},  {true, "linux", "TERM=vt102"}, {true, "ansi", nullptr},
        {false, nullptr, "TERM=linux"}, {false, "linux", nullptr},     {false, "xterm", nullptr},
    };
    for (const auto& t : terms) {
        const char* got = init_term_setting(t.serial, t.term);
        // EXPECT_STREQ takes null pointers: two nulls are equal, and a null never equals a string.
        EXPECT_STREQ(got, t.setting) << t.serial << " " << (t.term ? t.term : "(unset)");
    }
}

} // namespace
