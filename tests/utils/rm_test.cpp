// rm: operands, "." and "..", -f, -r, and the later of -f and -i winning,
// each case in a fresh copy of one small tree.
#include "cases.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs rm on many argument lists, feeding answers to its prompts, and checks the messages, the
// status and what is left of the tree. make_fixture builds the tree and fixture_tree is its
// listing; a case names just the lines that should vanish, and the expected result is the listing
// without them. A second test gives the same fixture to the host's rm and compares effects.
struct RmCase {
    std::vector<std::string> args;
    std::string input; // answers to prompts
    std::string err;
    int status;
    // Whole lines as fixture_tree spells them: a folder ends in a slash and a link includes its
    // target, as in "link -> f".
    std::vector<std::string> removed; // tree() lines that go
};

void make_fixture(const kxt::TempDir& t)
{
    t.file("f", "data");
    t.file("d/x");
    t.file("d/sub/y");
    t.dir("empty");
    t.file("one/x");
    t.file("-x");
    // Removing a file needs write permission on its folder, not on the file, so a 0444 file can
    // still go.
    chmod(t.file("ro").c_str(), 0444);
    // Relative targets keep the links inside each copy, and their text is the same wherever the
    // temporary folder lies.
    symlink("f", (t.path() + "/link").c_str());
    symlink("d", (t.path() + "/ldir").c_str());
}

// Must list exactly what make_fixture creates, parent folders included, or every case fails.
const std::string fixture_tree = "-x\nd/\nd/sub/\nd/sub/y\nd/x\nempty/\nf\nldir -> d\nlink -> f\none/\none/x\nro\n";

TEST(Rm, Cases)
{
    std::string usage = kxt::run("rm", {"--help"}).err;
    ASSERT_NE(usage.find("Usage: rm "), std::string::npos);
    // Shared by the rows that spell the same folder as d, d/, d// and ./d.
    const std::vector<std::string> d_tree{"d/", "d/sub/", "d/sub/y", "d/x"};
    const std::string dots = "rm: cannot remove `.' or `..'\n";
    // Prompts go to standard error and answers are not echoed, so several prompts run together on
    // one line in err. Answering n is not a failure: status stays 0. In the last row y enters one,
    // n keeps one/x, and y then tries to remove a folder that still holds it, which fails with
    // status 1 and removes nothing.
    const RmCase cases[] = {
        {{}, "", usage, 1, {}},
        {{"-r"}, "", usage, 1, {}},
        {{"-f"}, "", "", 0, {}},
        {{"-rf"}, "", "", 0, {}},
        {{"-q", "f"}, "", "rm: invalid option -- 'q'\n" + usage, 1, {}},
        {{"f"}, "", "", 0, {"f"}},
        {{"ro"}, "", "", 0, {"ro"}}, // no terminal on standard input: no prompt
        {{"link"}, "", "", 0, {"link -> f"}},
        {{"ldir"}, "", "", 0, {"ldir -> d"}},
        {{"--", "-x"}, "", "", 0, {"-x"}},
        {{"nosuch"}, "", "rm: cannot remove `nosuch': No such file or directory\n", 1, {}},
        {{"-f", "nosuch"}, "", "", 0, {}},
        {{"nosuch", "f"}, "", "rm: cannot remove `nosuch': No such file or directory\n", 1, {"f"}},
        {{"d"}, "", "rm: d: is a directory\n", 1, {}},
        {{"-f", "d"}, "", "rm: d: is a directory\n", 1, {}},
        {{"-r", "d"}, "", "", 0, d_tree},
        {{"-R", "d/"}, "", "", 0, d_tree},
        {{"-r", "d//"}, "", "", 0, d_tree},
        {{"-r", "empty", "f"}, "", "", 0, {"empty/", "f"}},
        // A link to a folder goes, the folder stays.
        {{"-r", "ldir"}, "", "", 0, {"ldir -> d"}},
        // Trailing slashes are cut from the operand before it is removed.
        {{"f/"}, "", "", 0, {"f"}},
        // "." and ".." are refused as the last component, trailing slashes cut.
        {{"."}, "", dots, 1, {}},
        {{".."}, "", dots, 1, {}},
        {{"-rf", "."}, "", dots, 1, {}},
        {{"-r", "d/.."}, "", dots, 1, {}},
        {{"-r", "d/./"}, "", dots, 1, {}},
        {{"-r", "./d"}, "", "", 0, d_tree},
        {{".", "f"}, "", dots, 1, {"f"}},
        // Of -f and -i the later wins.
        {{"-i", "f"}, "n\n", "rm: remove `f'? ", 0, {}},
        {{"-i", "f"}, "y\n", "rm: remove `f'? ", 0, {"f"}},
        {{"-fi", "f"}, "n\n", "rm: remove `f'? ", 0, {}},
        {{"-f", "-i", "f"}, "y\n", "rm: remove `f'? ", 0, {"f"}},
        {{"-if", "f"}, "n\n", "", 0, {"f"}},
        {{"-i", "nosuch"}, "", "rm: cannot remove `nosuch': No such file or directory\n", 1, {}},
        {{"-ri", "one"},
         "y\ny\ny\n",
         "rm: descend into directory `one'? rm: remove `one/x'? rm: remove directory `one'? ",
         0,
         {"one/", "one/x"}},
        {{"-ri", "one"}, "n\n", "rm: descend into directory `one'? ", 0, {}},
        {{"-ri", "one"},
         "y\nn\ny\n",
         "rm: descend into directory `one'? rm: remove `one/x'? rm: remove directory `one'? "
         "rm: unable to remove `one': Directory not empty\n",
         1,
         {}},
    };
    for (const auto& c : cases) {
        kxt::TempDir t;
        make_fixture(t);
        kxt::RunOptions o;
        // Operands are relative, so they resolve inside this case's copy, and messages repeat them
        // as typed.
        o.cwd = t.path();
        o.input = c.input;
        auto r = kxt::run("rm", c.args, o);
        // The input is part of the label because several rows share the same arguments and differ
        // only in the answers.
        SCOPED_TRACE("rm" + utils_test::show(c.args) + " <<< " + c.input);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        // Comparing the whole tree also catches deleting too much: for -r ldir, the lines of d
        // must all still be there.
        EXPECT_EQ(utils_test::tree(t.path()), utils_test::without_lines(fixture_tree, c.removed));
    }
}

TEST(Rm, SameAsCoreutils)
{
    // No row uses -i, since coreutils words its prompts differently.
    utils_test::same_effects_as_host("rm", "/bin/rm",
                                     {
                                         {"f"},
                                         {"-r", "d"},
                                         {"-f", "nosuch"},
                                         {"nosuch"},
                                         {"-r", "empty", "f", "link"},
                                         {"-rf", "d/", "ldir"},
                                         {"nosuch", "f"},
                                         {"ro"},
                                     },
                                     make_fixture);
}

} // namespace
