// test and [: the word-count shortcuts, the grammar, every error text, the
// file tests, and the statuses side by side with dash's built-in test.
#include "cases.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using utils_test::Case;
using utils_test::run_cases;

namespace {

// A single non-empty word is true even when it spells an operator, so "-f" and "!" alone both give
// 0. With two words a leading "!" flips the one-word answer: "-z" counts as a non-empty string,
// hence "! -z" gives 1. With four words it flips the three-word comparison: "a = a" is true, so "!
// a = a" gives 1.
TEST(Test, ShortcutsByWordCount)
{
    // A row holds the arguments, stdout, stderr and status. A rejected expression is expected to
    // exit 1, the same as a false one, so the stderr column is what tells the two apart.
    run_cases("test",
              {
                  {{}, "", "", 1},
                  {{""}, "", "", 1},
                  {{"x"}, "", "", 0},
                  {{"-n"}, "", "", 0},
                  {{"!"}, "", "", 0},
                  {{"-f"}, "", "", 0},
                  {{"!", ""}, "", "", 0},
                  {{"!", "x"}, "", "", 1},
                  {{"!", "-z"}, "", "", 1},
                  {{"=", "=", "="}, "", "", 0},
                  // A leading "!" keeps three words out of the comparison shortcut.
                  {{"!", "=", "!"}, "", "test: !: unknown operand\n", 1},
                  {{"a", "!=", "b"}, "", "", 0},
                  {{"!", "a", "=", "a"}, "", "", 1},
                  {{"!", "a", "=", "b"}, "", "", 0},
                  {{"!", "1", "-lt", "2"}, "", "", 1},
                  // Three words whose middle one is no comparison go to the grammar.
                  {{"a", "-a", "b"}, "", "", 0},
                  {{"", "-o", ""}, "", "", 1},
                  {{"(", "a", ")"}, "", "", 0},
                  {{"(", "", ")"}, "", "", 1},
                  {{"!", "!", "a"}, "", "", 0},
              });
}

// The rows are chosen so that a wrong grouping changes the status. Read as a -o ("" -a ""), the
// third row is true and gives 0, while strict left to right would give 1. In the same way (! a) -o
// b gives 0, but negating the whole would give 1, which is what the parenthesised row next to it
// shows.
TEST(Test, GrammarAndOrNotParens)
{
    run_cases("test",
              {
                  {{"a", "-a", ""}, "", "", 1},
                  {{"", "-o", "b"}, "", "", 0},
                  {{"a", "-o", "", "-a", ""}, "", "", 0}, // -a binds tighter
                  {{"", "-a", "b", "-o", "c"}, "", "", 0},
                  {{"!", "", "-a", "x"}, "", "", 0},
                  // "!" binds to the next primary only (dash negates the whole "a -o b").
                  {{"!", "a", "-o", "b"}, "", "", 0},
                  {{"!", "(", "a", "-o", "", ")"}, "", "", 1},
                  {{"(", "1", "-eq", "2", ")", "-o", "x"}, "", "", 0},
                  {{"-z", "", "-a", "-n", "x"}, "", "", 0},
                  {{"a", "<", "b", "-a", "b", ">", "a"}, "", "", 0},
                  {{"1", "-ne", "1", "-o", "2", "-ge", "2"}, "", "", 0},
                  {{"3", "-le", "2", "-o", "1", "-gt", "2"}, "", "", 1},
                  // An operator word where an operand stands is a string.
                  {{"-a", "=", "-a"}, "", "", 0},
                  {{"=", "-a", "x"}, "", "", 0},
              });
}

// Blank operands count as 0, blanks around a number and a leading sign are accepted, and
// hexadecimal is not. The accepted range is -2147483648 to 2147483647, with one row just past each
// end. The twenty-digit value does not fit in 64 bits either and must still be reported as out of
// range, not wrapped to some other number.
TEST(Test, Integers)
{
    run_cases("test",
              {
                  {{"", "-eq", "0"}, "", "", 0},
                  {{"  ", "-eq", "0"}, "", "", 0},
                  {{" 5 ", "-eq", "5"}, "", "", 0},
                  {{"-5", "-lt", "+3"}, "", "", 0},
                  {{"007", "-eq", "7"}, "", "", 0},
                  {{"2147483647", "-gt", "-2147483648"}, "", "", 0},
                  {{"1", "-eq", "12x"}, "", "test: 12x: bad number\n", 1},
                  {{"x", "-eq", "1"}, "", "test: x: bad number\n", 1},
                  {{"0x10", "-eq", "16"}, "", "test: 0x10: bad number\n", 1},
                  // The left operand is parsed first.
                  {{"a", "-eq", "b"}, "", "test: a: bad number\n", 1},
                  // 32-bit bounds hold on a 64-bit host too.
                  {{"2147483648", "-gt", "0"}, "", "test: 2147483648: out of range\n", 1},
                  {{"0", "-gt", "-2147483649"}, "", "test: -2147483649: out of range\n", 1},
                  {{"99999999999999999999", "-eq", "1"}, "", "test: 99999999999999999999: out of range\n", 1},
                  // Both sides of -o are evaluated, so the error on the right fires.
                  {{"1", "-eq", "1", "-o", "x", "-eq", "1"}, "", "test: x: bad number\n", 1},
                  {{"1", "-eq", "2", "-a", "1", "-eq", "y"}, "", "test: y: bad number\n", 1},
              });
}

// The message names the word at fault when there is one. In "a b" the grammar is done after "a",
// so "b" is left over; when the leftover word is empty, the name and its colon disappear from the
// text. In "-a x -a -z" the leftover "x" is reported before the lone "-z" matters. In "( )" the
// ")" is taken as the operand, so no closing paren remains.
TEST(Test, SyntaxErrors)
{
    run_cases("test",
              {
                  {{"a", "b"}, "", "test: b: unknown operand\n", 1},
                  {{"a", "=", "a", "b"}, "", "test: b: unknown operand\n", 1},
                  {{"-a", "x", "-a", "-z"}, "", "test: x: unknown operand\n", 1},
                  {{"a", ""}, "", "test: unknown operand\n", 1},
                  {{"(", "a"}, "", "test: closing paren expected\n", 1},
                  {{"(", ")"}, "", "test: closing paren expected\n", 1},
                  {{"(", "a", "b", "c"}, "", "test: closing paren expected\n", 1},
                  {{"x", "-a", "-z"}, "", "test: -z: argument expected\n", 1},
                  {{"-f", "x", "-a"}, "", "test: argument expected\n", 1},
                  {{"!", "!", "!"}, "", "test: argument expected\n", 1},
                  {{"a", "="}, "", "test: =: argument expected\n", 1},
                  {{"x", "-o", "a", "-nt"}, "", "test: -nt: argument expected\n", 1},
              });
}

// The closing bracket must be the last word, which is why "a ] b" fails although a bracket is
// present. Once it is taken off, the word counts apply to the rest: "]" alone leaves no words and
// is false, and "a ]" leaves one non-empty word and is true. Errors carry the name "[" instead of
// "test".
TEST(Test, BracketNeedsClosingBracket)
{
    run_cases("[",
              {
                  {{}, "", "[: missing ]\n", 1},
                  {{"a"}, "", "[: missing ]\n", 1},
                  {{"a", "]", "b"}, "", "[: missing ]\n", 1},
                  {{"]"}, "", "", 1},
                  {{"a", "]"}, "", "", 0},
                  {{"", "]"}, "", "", 1},
                  {{"1", "-lt", "2", "]"}, "", "", 0},
                  {{"a", "b", "]"}, "", "[: b: unknown operand\n", 1},
                  {{"x", "-eq", "1", "]"}, "", "[: x: bad number\n", 1},
              });
    // Under its own name the bracket is an ordinary word.
    run_cases("test", {{{"a", "]"}, "", "test: ]: unknown operand\n", 1}});
}

// A tree of every kind of file the unary tests tell apart.
class TestFiles : public ::testing::Test {
protected:
    // Builds the tree again for each test of the fixture, so a test may add nodes of its own, as
    // the block device test does.
    void SetUp() override
    {
        d = tmp.path();
        tmp.file("full", "data");
        tmp.file("empty");
        tmp.dir("dir");
        // The target is relative, and a link resolves it from its own folder, so this works from
        // any working directory.
        symlink("full", (d + "/link").c_str());
        // Nothing named "missing" is made, so a test that follows the link sees no file while -h
        // still sees the link: -e gives 1 and -h gives 0.
        symlink("missing", (d + "/dangling").c_str());
        mkfifo((d + "/fifo").c_str(), 0644);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sp = d + "/sock";
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sp.c_str());
        // Binding creates the socket node in the folder. The node outlives the descriptor closed
        // next, so -S finds it with nobody listening.
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        close(s);
        for (auto [name, mode] : {std::pair{"suid", 04755},
                                  {"sgid", 02755},
                                  {"sticky", 01777},
                                  {"none", 0},
                                  {"exec", 0100},
                                  {"plain", 0644}}) {
            tmp.file(name, "x");
            // An explicit chmod sets the exact mode, including the set-id and sticky bits,
            // whatever the umask was when the file was made.
            chmod((d + "/" + name).c_str(), mode);
        }
    }
    kxt::TempDir tmp;
    std::string d;
};

// Each probe is asked three ways: as two words, inside a longer expression, and of dash. All three
// must give the status in the table.
TEST_F(TestFiles, UnaryFileTests)
{
    struct Probe {
        const char* op;
        const char* file;
        int status;
    };
    const Probe probes[] = {
        {"-e", "full", 0},  {"-e", "dangling", 1},  {"-e", "nosuch", 1},    {"-e", "link", 0},
        {"-f", "full", 0},  {"-f", "dir", 1},       {"-f", "link", 0},      {"-f", "nosuch", 1},
        {"-d", "dir", 0},   {"-d", "full", 1},      {"-c", "/dev/null", 0}, {"-c", "full", 1},
        {"-b", "full", 1},  {"-b", "/dev/null", 1}, {"-p", "fifo", 0},      {"-p", "full", 1},
        {"-S", "sock", 0},  {"-S", "fifo", 1},      {"-h", "link", 0},      {"-h", "dangling", 0},
        {"-h", "full", 1},  {"-L", "link", 0},      {"-L", "nosuch", 1},    {"-s", "full", 0},
        {"-s", "empty", 1}, {"-s", "nosuch", 1},    {"-u", "suid", 0},      {"-u", "sgid", 1},
        {"-g", "sgid", 0},  {"-g", "suid", 1},      {"-k", "sticky", 0},    {"-k", "plain", 1},
        {"-O", "full", 0},  {"-G", "full", 0},      {"-O", "nosuch", 1},    {"-G", "nosuch", 1},
        {"-z", "", 0},      {"-z", "x", 1},         {"-n", "", 1},          {"-n", "x", 0},
    };
    kxt::RunOptions in_dir;
    // The table uses bare names, which resolve only from this folder. "/dev/null" is absolute and
    // unaffected, and for -z and -n the second word is just a string.
    in_dir.cwd = d;
    for (const auto& p : probes) {
        std::string file = p.file;
        // The grammar path (with a trailing -a) must agree with the shortcut.
        auto r = kxt::run("test", {p.op, file}, in_dir);
        // The word "x" is true, so the added "-a x" leaves the answer of the file test as it was:
        // "-f dir" gives 1 with or without it.
        auto g = kxt::run("test", {p.op, file, "-a", "x"}, in_dir);
        SCOPED_TRACE(std::string(p.op) + " " + file);
        EXPECT_EQ(r.status, p.status);
        EXPECT_EQ(g.status, p.status);
        // Both error texts are joined, so either one being non-empty fails the check. A file that
        // does not exist is a false answer, not an error.
        EXPECT_EQ(r.err + g.err, "");
        // dash agrees on every one of these.
        auto ref = utils_test::dash("test \"$@\"", {p.op, file}, in_dir);
        EXPECT_EQ(ref.status, p.status);
    }
}

TEST_F(TestFiles, BlockDevice)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "making a block device node needs root";
    std::string node = d + "/blk";
    // The tests look at the type of the node, so no working device is needed behind these numbers.
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    EXPECT_EQ(kxt::run("test", {"-b", node}).status, 0);
    EXPECT_EQ(kxt::run("test", {"-c", node}).status, 1);
}

// The file "none" has mode 0, yet root passes -r and -w on it. For -x one bit is enough: "exec"
// has mode 0100 and passes, while "plain" with 0644 does not. Root's rights do not make a missing
// file readable.
TEST_F(TestFiles, AccessForRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the root rules need root";
    // Root reads and writes anything; it executes only with some x bit.
    run_cases("test",
              {
                  {{"-r", d + "/none"}, "", "", 0},
                  {{"-w", d + "/none"}, "", "", 0},
                  {{"-x", d + "/none"}, "", "", 1},
                  {{"-x", d + "/plain"}, "", "", 1},
                  {{"-x", d + "/exec"}, "", "", 0},
                  {{"-x", d + "/dir"}, "", "", 0},
                  {{"-r", d + "/nosuch"}, "", "", 1},
              });
}

// Runs test as user and group 65534 with the given supplementary groups.
kxt::Result run_as_nobody(const std::string& exe_dir, const std::vector<std::string>& args, const std::string& groups)
{
    std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534"};
    // The groups are set in both cases. Otherwise the supplementary groups of the calling root
    // process would stay, and a group bit could allow what the probe expects to be refused.
    argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    // This is the symlink made by the caller of this helper, so the program is started under the
    // name "test".
    argv.push_back(exe_dir + "/test");
    argv.insert(argv.end(), args.begin(), args.end());
    return kxt::run_host(argv);
}

// Makes files whose owner, group and mode place user 65534 in one permission class each, then
// probes them as that user. It needs root both for chown and for the switch of user.
TEST(TestAccess, OwnerGroupOtherBitsForAnOrdinaryUser)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "switching to another user needs root";
    kxt::TempDir tmp;
    // The other user has to search this folder to reach the program and the files. Without that, a
    // probe could fail because of the folder and not the file's own bits.
    chmod(tmp.path().c_str(), 0755);
    std::string exe = tmp.path() + "/test";
    ASSERT_EQ(symlink(kxt::executable().c_str(), exe.c_str()), 0);
    struct File {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    // Owner bits decide for the owner even when group or other would allow.
    const File files[] = {
        {"own_r", 65534, 0, 0400},    {"own_none", 65534, 0, 0077}, {"grp_r", 0, 65534, 0040},
        {"grp_none", 0, 65534, 0707}, {"sup_w", 0, 4242, 0020},     {"oth_x", 0, 0, 0001},
        {"oth_none", 0, 0, 0770},
    };
    for (const auto& f : files) {
        std::string p = tmp.file(f.name, "x");
        ASSERT_EQ(chown(p.c_str(), f.uid, f.gid), 0);
        // The mode comes last, after root has written the content and given the file away, so the
        // umask plays no part in the bits tested.
        ASSERT_EQ(chmod(p.c_str(), f.mode), 0);
    }
    struct Probe {
        const char* op;
        const char* name;
        const char* groups;
        int status;
    };
    // Just one class of bits counts. "own_none" has 0077, but its owner gets the empty owner bits,
    // so -r and -x give 1. "sup_w" has 0020 and group 4242: without that group the empty other
    // bits apply and -w gives 1, with it the group bits apply and -w gives 0. -O and -G compare
    // ids and do not look at the mode.
    const Probe probes[] = {
        {"-r", "own_r", "", 0}, {"-w", "own_r", "", 1},    {"-r", "own_none", "", 1}, {"-x", "own_none", "", 1},
        {"-r", "grp_r", "", 0}, {"-r", "grp_none", "", 1}, {"-w", "sup_w", "", 1},    {"-w", "sup_w", "4242", 0},
        {"-x", "oth_x", "", 0}, {"-r", "oth_none", "", 1}, {"-O", "own_r", "", 0},    {"-O", "grp_r", "", 1},
        {"-G", "grp_r", "", 0}, {"-G", "own_r", "", 1},
    };
    for (const auto& p : probes) {
        auto r = run_as_nobody(tmp.path(), {p.op, tmp.path() + "/" + p.name}, p.groups);
        SCOPED_TRACE(std::string(p.op) + " " + p.name + " groups=" + p.groups);
        // A failed switch of user would also end with a non-zero status and could pass for a false
        // answer, so stderr must be empty too.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, p.status);
    }
}

// Descriptor 0 is expected not to be a terminal under run_cases, and 99 not to be open. Both are
// plain false answers, whereas a word that is no number is an error.
TEST(Test, TerminalDescriptor)
{
    run_cases("test",
              {
                  {{"-t", "0"}, "", "", 1},
                  {{"-t", "x"}, "", "test: x: bad number\n", 1},
                  {{"-t", "99"}, "", "", 1},
              });
    // The true answers need a real terminal, so the program runs on a pty here. The second run
    // asks about descriptors 1 and 2 through the grammar in one expression.
    kxt::Pty pty;
    pty.spawn(kxt::link("test"), {"test", "-t", "0"});
    EXPECT_EQ(pty.wait(), 0);
    kxt::Pty pty1;
    pty1.spawn(kxt::link("test"), {"test", "-t", "1", "-a", "-t", "2"});
    EXPECT_EQ(pty1.wait(), 0);
}

TEST(Test, FileComparisons)
{
    kxt::TempDir tmp;
    std::string old_f = tmp.file("old", "1"), new_f = tmp.file("new", "2");
    // Fixed times 100 seconds apart give a certain order without sleeping. Entry 0 is the access
    // time and entry 1 the modification time; both are set alike.
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, old_f.c_str(), times, 0);
    times[0].tv_sec = times[1].tv_sec = 1000000100;
    utimensat(AT_FDCWD, new_f.c_str(), times, 0);
    std::string hard = tmp.path() + "/hard", soft = tmp.path() + "/soft";
    // The hard link shares the inode of "old", and the symlink leads to it, so -ef must be true
    // for both.
    link(old_f.c_str(), hard.c_str());
    symlink(old_f.c_str(), soft.c_str());
    std::string missing = tmp.path() + "/missing";
    const std::vector<std::vector<std::string>> exprs = {
        {new_f, "-nt", old_f},
        {old_f, "-nt", new_f},
        {old_f, "-ot", new_f},
        {new_f, "-ot", old_f},
        {old_f, "-nt", old_f},
        // A missing file on either side makes both false.
        {new_f, "-nt", missing},
        {missing, "-ot", new_f},
        {missing, "-nt", missing},
        {old_f, "-ef", hard},
        {old_f, "-ef", soft},
        {old_f, "-ef", new_f},
        {missing, "-ef", missing},
    };
    // Statuses in the order of the expressions above, 0 for true. A file is not newer than itself,
    // and two missing files are not the same file even under one name. A new expression needs its
    // status at the same position here.
    const int expected[] = {0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1};
    for (size_t i = 0; i < exprs.size(); ++i) {
        SCOPED_TRACE(utils_test::show(exprs[i]));
        EXPECT_EQ(kxt::run("test", exprs[i]).status, expected[i]);
        // The script passes "$@" in quotes, so every word reaches dash's test unsplit and empty
        // words survive.
        EXPECT_EQ(utils_test::dash("test \"$@\"", exprs[i]).status, expected[i]);
    }
}

// Well-formed expressions give dash's statuses.
TEST(Test, StatusesAgreeWithDash)
{
    // There is no table of statuses here: dash's answer is the expected one. Forms on which the
    // two differ must stay out, such as "! a -o b", which gives 0 here and is negated as a whole
    // by dash.
    const std::vector<std::vector<std::string>> exprs = {
        {},
        {""},
        {"x"},
        {"-n"},
        {"!", ""},
        {"!", "x"},
        {"a", "=", "a"},
        {"a", "=", "b"},
        {"a", "!=", "b"},
        {"abc", "<", "abd"},
        {"b", ">", "a"},
        {"-n", ""},
        {"-z", ""},
        {"1", "-eq", "1"},
        {"-3", "-lt", "2"},
        {"5", "-ge", "5"},
        {"5", "-gt", "5"},
        {"4", "-le", "5"},
        {"4", "-ne", "4"},
        {"!", "1", "-eq", "2"},
        {"a", "-a", "b"},
        {"a", "-a", ""},
        {"", "-o", "b"},
        {"", "-o", ""},
        {"(", "a", ")"},
        {"(", "a", "-a", "", ")", "-o", "c"},
        {"!", "(", "1", "-eq", "1", ")"},
        {"-z", "", "-a", "-n", "x"},
        {"-d", "/", "-a", "-f", "/nonexistent"},
        {"-e", "/dev/null", "-o", "-d", "/nonexistent"},
    };
    for (const auto& e : exprs) {
        SCOPED_TRACE(utils_test::show(e));
        EXPECT_EQ(kxt::run("test", e).status, utils_test::dash("test \"$@\"", e).status);
    }
}

} // namespace
