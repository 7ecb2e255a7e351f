// cat, echo, true and false through the built executable, byte for byte.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using namespace std::string_literals;

const std::string cat_usage = "Kestrix v1.01 (2010.09.03-00:59+0000) multi-call binary\n\nUsage: cat [-u] [FILE]...\n\n"
                              "Concatenates FILE(s) and prints them to stdout.\n\n"
                              "Options:\n\t-u\tignored since unbuffered i/o is always used\n\n";

// Every byte value, and more than one copy block of it.
std::string binary_block(size_t size)
{
    std::string s;
    for (size_t i = 0; i < size; ++i)
        s += static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

class Cat : public ::testing::Test {
protected:
    kxt::TempDir dir_;
    std::string a_ = dir_.file("a", "alpha\n");
    std::string b_ = dir_.file("b", "beta");
    std::string empty_ = dir_.file("empty");
    std::string big_ = dir_.file("big", binary_block(3 * 4096 + 17));
    std::string sub_ = dir_.dir("sub");
};

TEST_F(Cat, CopiesOperandsInOrder)
{
    struct C {
        Args args;
        std::string input, out, err;
        int status;
    };
    const std::string missing = dir_.path() + "/missing";
    const C cases[] = {
        {{}, "from stdin\n", "from stdin\n", "", 0},
        {{"-"}, "x", "x", "", 0},
        {{"-u"}, "x", "x", "", 0},
        {{a_, "-", b_}, "middle\n", "alpha\nmiddle\nbeta", "", 0},
        {{"-u", a_, b_, a_}, "", "alpha\nbetaalpha\n", "", 0},
        {{empty_}, "", "", "", 0},
        {{big_}, "", binary_block(3 * 4096 + 17), "", 0},
        {{"--", "-"}, "y", "y", "", 0},
        // Standard input is read once; a second "-" finds it at its end.
        {{"-", "-"}, "once", "once", "", 0},
        // A file that cannot be opened is reported, skipped, and fails the run.
        {{missing, a_}, "", "alpha\n", "cat: " + missing + ": No such file or directory\n", 1},
        {{a_, missing}, "", "alpha\n", "cat: " + missing + ": No such file or directory\n", 1},
        // A folder opens but does not read.
        {{sub_, b_}, "", "beta", "cat: " + sub_ + ": Is a directory\n", 1},
        {{"-x", a_}, "", "", "cat: invalid option -- 'x'\n" + cat_usage, 1},
    };
    for (const auto& c : cases) {
        kxt::RunOptions o;
        o.input = c.input;
        auto r = kxt::run("cat", c.args, o);
        std::string what;
        for (const auto& a : c.args)
            what += "[" + a + "]";
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.status, c.status) << what;
    }
}

// Where both read plain files, coreutils' cat gives the same bytes.
TEST_F(Cat, AgreesWithCoreutils)
{
    for (const Args& args : {Args{a_, b_}, Args{big_, empty_, a_}}) {
        auto ours = kxt::run("cat", args);
        Args host{"cat"};
        host.insert(host.end(), args.begin(), args.end());
        auto theirs = kxt::run_host(host);
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(ours.status, theirs.status);
    }
}

TEST_F(Cat, FullDeviceIsAFailure)
{
    kxt::RunOptions o;
    o.stdout_path = "/dev/full";
    auto r = kxt::run("cat", {a_, empty_, b_}, o);
    // Each operand with data fails on its own; the empty one writes nothing.
    EXPECT_EQ(r.err,
              "cat: Write Error: No space left on device\n"
              "cat: Write Error: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// Runs cat with `input` as its standard input descriptor.
kxt::Result cat_from_fd(int input, const Args& args, const kxt::TempDir& dir)
{
    std::string out = dir.path() + "/stdout", err = dir.path() + "/stderr";
    std::string prog = kxt::link("cat");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(input, 0);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv{const_cast<char*>("cat")};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    kxt::Result r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = kxt::read_file(out);
    r.err = kxt::read_file(err);
    return r;
}

// A terminal whose other side has gone away answers with an I/O error once
// the bytes it still holds are read: cat fails after two full blocks, says
// so, and still copies the operand after it.
TEST_F(Cat, ReadErrorPartWay)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    const std::string data(10000, 'z');
    ASSERT_EQ(write(slave, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(slave);

    auto r = cat_from_fd(master, {"-", b_}, dir_);
    close(master);
    EXPECT_EQ(r.out, std::string(8192, 'z') + "beta");
    EXPECT_EQ(r.err, "cat: standard input: Input/output error\n");
    EXPECT_EQ(r.status, 1);
}

struct EchoCase {
    Args args;
    std::string out;
};

TEST(Echo, WordsAndEscapes)
{
    const EchoCase cases[] = {
        {{}, "\n"},
        {{"a"}, "a\n"},
        {{"a", "", "b"}, "a  b\n"},
        {{""}, "\n"},
        // No options at all.
        {{"-n", "x"}, "-n x\n"},
        {{"-e", "-E"}, "-e -E\n"},
        {{"x", "--help"}, "x --help\n"},
        // \c ends everything: this word, the rest, the newline.
        {{"one", "tw\\co", "three"}, "one tw"},
        {{"\\c"}, ""},
        {{"x", "\\cy"}, "x "},
        // \1 to \7 stay as typed; \0 starts an octal number.
        {{"\\101"}, "\\101\n"},
        {{"\\7"}, "\\7\n"},
        {{"\\0101"}, "A\n"},
        {{"\\01234"}, "S4\n"},
        {{"\\0400"}, " 0\n"},
        {{"\\0"}, "\0\n"s},
        {{"a\\0"}, "a\0\n"s},
        {{"\\08"},
         "\0"s
         "8\n"},
        {{"\\00"}, "\0\n"s},
        {{"\\x41\\x4a"}, "AJ\n"},
        {{"\\x4g"}, "\x04g\n"},
        {{"\\xff"}, "\xff\n"},
        {{"\\x"}, "\\x\n"},
        {{"\\xg"}, "\\xg\n"},
        {{"\\a\\b\\f\\n\\r\\t\\v\\\\"}, "\a\b\f\n\r\t\v\\\n"},
        {{"\\q"}, "\\q\n"},
        {{"\\e"}, "\\e\n"},
        // A backslash at the end of a word is printed as it stands.
        {{"a\\", "b"}, "a\\ b\n"},
        {{"\\"}, "\\\n"},
    };
    for (const auto& c : cases) {
        auto r = kxt::run("echo", c.args);
        std::string what;
        for (const auto& a : c.args)
            what += "[" + a + "]";
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 0) << what;
    }
}

// A failed flush makes the status 1, silently; also when the output is far
// larger than the stream's buffer.
TEST(Echo, FullDeviceIsAFailure)
{
    kxt::RunOptions o;
    o.stdout_path = "/dev/full";
    for (const Args& args : {Args{"x"}, Args{std::string(100000, 'w'), "y"}, Args{"a\\cb"}}) {
        auto r = kxt::run("echo", args, o);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1) << args[0].size();
    }
    // Nothing to write: nothing fails.
    auto r = kxt::run("echo", {"\\c"}, o);
    EXPECT_EQ(r.status, 0);
}

TEST(TrueFalse, StatusOnlyWhateverTheArguments)
{
    for (const Args& args : {Args{}, Args{"x", "--help"}, Args{"-n"}, Args{"--version"}}) {
        kxt::RunOptions o;
        o.stdout_path = "/dev/full";
        for (auto [name, status] : {std::pair{"true", 0}, std::pair{"false", 1}}) {
            auto r = kxt::run(name, args);
            EXPECT_EQ(r.out, "") << name;
            EXPECT_EQ(r.err, "") << name;
            EXPECT_EQ(r.status, status) << name;
            EXPECT_EQ(kxt::run(name, args, o).status, status) << name << " on a full device";
        }
    }
}

} // namespace
