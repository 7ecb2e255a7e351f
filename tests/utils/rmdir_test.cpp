// rmdir: each case runs in a fresh copy of one small tree and checks the
// bytes, the status and what is left of the tree.
#include "cases.h"

namespace {

struct TreeCase {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    std::string after; // utils_test::tree of the folder afterwards
};

void make_fixture(const kxt::TempDir& t)
{
    t.dir("d");
    t.file("full/x");
    t.file("file");
    t.dir("a/b/c");
    t.dir(".h/x");
}

const std::string fixture_tree = ".h/\n.h/x/\na/\na/b/\na/b/c/\nd/\nfile\nfull/\nfull/x\n";

TEST(Rmdir, Cases)
{
    std::string usage = kxt::run("rmdir", {"--help"}).err;
    ASSERT_NE(usage.find("Usage: rmdir "), std::string::npos);
    const TreeCase cases[] = {
        {{}, "", usage, 1, fixture_tree},
        {{"-p"}, "", usage, 1, fixture_tree},
        {{"-q", "d"}, "", "rmdir: invalid option -- 'q'\n" + usage, 1, fixture_tree},
        {{"d"}, "", "", 0, utils_test::without_lines(fixture_tree, {"d/"})},
        {{"d/"}, "", "", 0, utils_test::without_lines(fixture_tree, {"d/"})},
        {{"nosuch"}, "", "rmdir: `nosuch': No such file or directory\n", 1, fixture_tree},
        {{"full"}, "", "rmdir: `full': Directory not empty\n", 1, fixture_tree},
        {{"file"}, "", "rmdir: `file': Not a directory\n", 1, fixture_tree},
        // A failure does not stop the next operand.
        {{"nosuch", "d", "a/b/c"},
         "",
         "rmdir: `nosuch': No such file or directory\n",
         1,
         utils_test::without_lines(fixture_tree, {"d/", "a/b/c/"})},
        {{"a/b/c"}, "", "", 0, utils_test::without_lines(fixture_tree, {"a/b/c/"})},
        // -p stops at "." for an operand that does not begin with '.'...
        {{"-p", "a/b/c"}, "", "", 0, utils_test::without_lines(fixture_tree, {"a/", "a/b/", "a/b/c/"})},
        {{"-p", "a/b/c/"}, "", "", 0, utils_test::without_lines(fixture_tree, {"a/", "a/b/", "a/b/c/"})},
        // ...and goes through it for one that does.
        {{"-p", "./a/b/c"},
         "",
         "rmdir: `.': Invalid argument\n",
         1,
         utils_test::without_lines(fixture_tree, {"a/", "a/b/", "a/b/c/"})},
        {{"-p", ".h/x"},
         "",
         "rmdir: `.': Invalid argument\n",
         1,
         utils_test::without_lines(fixture_tree, {".h/", ".h/x/"})},
        {{"-p", "full/x"}, "", "rmdir: `full/x': Not a directory\n", 1, fixture_tree},
        {{"-p", "a/b"}, "", "rmdir: `a/b': Directory not empty\n", 1, fixture_tree},
    };
    for (const auto& c : cases) {
        auto fr = utils_test::run_fixture_case("rmdir", c.args, c.out, c.err, c.status, make_fixture);
        SCOPED_TRACE("rmdir" + utils_test::show(c.args));
        EXPECT_EQ(fr.tree, c.after);
    }
}

TEST(Rmdir, ParentsOfAnAbsolutePathUpToTheFirstFailure)
{
    kxt::TempDir t;
    t.dir("p/q/r");
    t.file("keep");
    std::string operand = t.path() + "/p/q/r";
    auto r = kxt::run("rmdir", {"-p", operand});
    EXPECT_EQ(r.err, "rmdir: `" + t.path() + "': Directory not empty\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(utils_test::tree(t.path()), "keep\n");
}

// Statuses and effects agree with coreutils.
TEST(Rmdir, SameAsCoreutils)
{
    utils_test::same_effects_as_host("rmdir", "/bin/rmdir",
                                     {{"-p", "a/b/c"}, {"-p", "./a/b/c"}, {"d", "full"}, {"-p", "a/b"}, {"nosuch"}},
                                     make_fixture);
}

} // namespace
