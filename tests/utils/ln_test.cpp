// ln: each case runs in a fresh copy of one small tree and checks the bytes,
// the status, what the tree holds afterwards, and that "f" kept its data.
#include "cases.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One command and what it must leave behind. The tree is given as a difference from fixture_tree,
// so a row with both lists empty demands that the listing stays as it was. There is no field for
// standard output because the loop in Cases expects it empty for every row.
struct TreeCase {
    std::vector<std::string> args;
    std::string err;
    int status;
    std::vector<std::string> added;   // lines the tree gains
    std::vector<std::string> removed; // lines it loses
};

// Both symbolic targets are relative, so they resolve inside whichever temporary folder the tree
// is built in.
void make_fixture(const kxt::TempDir& t)
{
    t.file("f", "data");
    t.file("other", "other");
    t.file("d/inner", "inner");
    symlink("d", (t.path() + "/ldir").c_str());
    symlink("other", (t.path() + "/s2").c_str());
    // "f" and "hard" are two names of one inode. That is why the -f rows pairing them expect "are
    // the same file" although the names differ.
    link((t.path() + "/f").c_str(), (t.path() + "/hard").c_str());
}

// The listing of what make_fixture builds: a folder ends in "/", a symbolic link shows its target,
// a hard link looks like a plain file. Change the two together, or every row of Cases fails.
const std::string fixture_tree = "d/\nd/inner\nf\nhard\nldir -> d\nother\ns2 -> other\n";

// Turns the starting listing into the expected one. For "-nfs f ldir" it drops "ldir -> d",
// appends "ldir -> f" and sorts, which puts the new line between "hard" and "other".
std::string edit(std::string tree, const TreeCase& c)
{
    std::vector<std::string> lines;
    for (size_t p = 0, n; (n = tree.find('\n', p)) != std::string::npos; p = n + 1)
        lines.push_back(tree.substr(p, n - p));
    // A removed entry must match a whole line of the tree, link target included, because erase
    // needs a position that find really found.
    for (const auto& r : c.removed)
        lines.erase(std::find(lines.begin(), lines.end(), r));
    lines.insert(lines.end(), c.added.begin(), c.added.end());
    // Added lines were appended at the end; sorting moves "d/f" up between "d/" and "d/inner".
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

TEST(Ln, Cases)
{
    // The usage text comes from the program itself, so rewording it needs no change in the rows;
    // the assertion below keeps an empty text from passing as usage.
    std::string usage = kxt::run("ln", {"--help"}).err;
    ASSERT_NE(usage.find("Usage: ln "), std::string::npos);
    const TreeCase cases[] = {
        {{}, usage, 1, {}, {}},
        {{"-s"}, usage, 1, {}, {}},
        {{"-x", "f", "g"}, "ln: invalid option -- 'x'\n" + usage, 1, {}, {}},
        {{"f", "g"}, "", 0, {"g"}, {}},
        {{"-s", "f", "s"}, "", 0, {"s -> f"}, {}},
        {{"-s", "nosuch", "s"}, "", 0, {"s -> nosuch"}, {}},
        // One operand: a link of the same name in the current folder.
        {{"-s", "/some/target"}, "", 0, {"target -> /some/target"}, {}},
        {{"-s", "x/y/"}, "", 0, {"y -> x/y/"}, {}},
        {{"d/inner"}, "", 0, {"inner"}, {}},
        {{"d/../f"}, "ln: f: File exists\n", 1, {}, {}},
        // Into a folder, also one reached through a link.
        {{"f", "d"}, "", 0, {"d/f"}, {}},
        {{"f", "other", "d"}, "", 0, {"d/f", "d/other"}, {}},
        {{"-s", "../f", "ldir"}, "", 0, {"d/f -> ../f"}, {}},
        {{"f", "nosuch", "d"}, "ln: nosuch: No such file or directory\n", 1, {"d/f"}, {}},
        // -n takes a link to a folder as it stands; only -f replaces it.
        {{"-n", "-s", "f", "ldir"}, "ln: ldir: File exists\n", 1, {}, {}},
        {{"-nfs", "f", "ldir"}, "", 0, {"ldir -> f"}, {"ldir -> d"}},
        {{"nosuch", "g"}, "ln: nosuch: No such file or directory\n", 1, {}, {}},
        {{"f", "other"}, "ln: other: File exists\n", 1, {}, {}},
        {{"f", "nodir/g"}, "ln: nodir/g: No such file or directory\n", 1, {}, {}},
        {{"-f", "f", "other"}, "", 0, {}, {}},
        {{"-sf", "f", "s2"}, "", 0, {"s2 -> f"}, {"s2 -> other"}},
        // A missing target fails before anything is removed.
        {{"-f", "nosuch", "other"}, "ln: nosuch: No such file or directory\n", 1, {}, {}},
        // Never remove the file being linked to.
        {{"-f", "f", "f"}, "ln: 'f' and 'f' are the same file\n", 1, {}, {}},
        {{"-sf", "f", "f"}, "ln: 'f' and 'f' are the same file\n", 1, {}, {}},
        {{"-f", "f", "."}, "ln: 'f' and './f' are the same file\n", 1, {}, {}},
        {{"-f", "d/../f", "f"}, "ln: 'd/../f' and 'f' are the same file\n", 1, {}, {}},
        {{"-f", "f", "hard"}, "ln: 'f' and 'hard' are the same file\n", 1, {}, {}},
        {{"-f", "hard", "f"}, "ln: 'hard' and 'f' are the same file\n", 1, {}, {}},
        {{"-f", "f", "hard", "other", "d"}, "", 0, {"d/f", "d/hard", "d/other"}, {}},
        // A relative symbolic target is read from the link's folder.
        {{"-sf", "inner", "d/inner"}, "ln: 'inner' and 'd/inner' are the same file\n", 1, {}, {}},
        {{"-sf", "inner", "d"}, "ln: 'inner' and 'd/inner' are the same file\n", 1, {}, {}},
        {{"-sf", "inner", "f"}, "", 0, {"f -> inner"}, {"f"}},
    };
    for (const auto& c : cases) {
        auto fr = utils_test::run_in_fixture("ln", c.args, make_fixture, [](const std::string& d) {
            // Read through "hard" because "-sf inner f" turns "f" into a link that leads nowhere,
            // while the data lives on under the second name.
            EXPECT_EQ(kxt::read_file(d + "/hard"), "data");
            EXPECT_EQ(kxt::read_file(d + "/d/inner"), "inner");
        });
        SCOPED_TRACE("ln" + utils_test::show(c.args));
        EXPECT_EQ(fr.result.out, "");
        EXPECT_EQ(fr.result.err, c.err);
        EXPECT_EQ(fr.result.status, c.status);
        // Listings hold names, not inodes, so "-f f other" looks unchanged here;
        // HardLinksShareTheInode proves that replacement.
        EXPECT_EQ(fr.tree, edit(fixture_tree, c));
    }
}

TEST(Ln, HardLinksShareTheInode)
{
    kxt::TempDir t;
    make_fixture(t);
    kxt::RunOptions o;
    o.cwd = t.path();
    ASSERT_EQ(kxt::run("ln", {"-f", "f", "other"}, o).status, 0);
    struct stat a, b;
    ASSERT_EQ(stat((t.path() + "/f").c_str(), &a), 0);
    ASSERT_EQ(stat((t.path() + "/other").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Three names: "f" and "hard" from the fixture, plus the replaced "other". A copy would leave
    // the count at 2.
    EXPECT_EQ(a.st_nlink, 3u);
}

TEST(Ln, SameAsCoreutils)
{
    // Each of these commands is also a row of Cases, which pins its messages and tree; "nosuch g"
    // and "f other" are the two that fail there.
    utils_test::same_effects_as_host("ln", "/bin/ln",
                                     {{"-s", "f", "s"},
                                      {"f", "d"},
                                      {"f", "other", "d"},
                                      {"-s", "/some/target"},
                                      {"-f", "f", "other"},
                                      {"nosuch", "g"},
                                      {"-s", "nosuch", "s"},
                                      {"-nfs", "f", "ldir"},
                                      {"f", "other"},
                                      {"-sf", "f", "s2"}},
                                     make_fixture);
}

} // namespace
