// chmod: the hand-scanned options, octal and symbolic modes, -R, and
// symbolic links (an operand link stands for its target, links inside a tree
// are left alone), each case in a fresh copy of one small tree (umask 022).
#include "cases.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ChmodCase {
    std::vector<std::string> args;
    std::string err;
    int status;
    std::vector<std::string> changed; // tree_modes() lines as they read afterwards
};

void make_fixture(const kxt::TempDir& t)
{
    const std::pair<const char*, mode_t> files[] = {
        {"f", 0644}, {"x", 0755}, {"d/g", 0644}, {"d/sub/h", 0600}, {"outside", 0600},
    };
    for (auto [name, mode] : files)
        chmod(t.file(name, "data").c_str(), mode);
    chmod((t.path() + "/d/sub").c_str(), 0755);
    chmod((t.path() + "/d").c_str(), 0755);
    chmod(t.dir("sg").c_str(), 02755);
    symlink("f", (t.path() + "/lnk").c_str());
    symlink("nosuch", (t.path() + "/dangling").c_str());
    symlink("../outside", (t.path() + "/d/out").c_str());
    symlink("sub", (t.path() + "/d/lsub").c_str());
}

// The links stand among the files with no mode shown.
const std::string fixture_modes = "d/ 755\nd/g 644\nd/lsub -> sub\nd/out -> ../outside\nd/sub/ 755\nd/sub/h 600\n"
                                  "dangling -> nosuch\nf 644\nlnk -> f\noutside 600\nsg/ 2755\nx 755\n";

// The fixture's tree_modes() with the given lines in place of theirs.
std::string with(const std::vector<std::string>& changed)
{
    std::string t = fixture_modes;
    for (const auto& line : changed) {
        std::string path = line.substr(0, line.find(' ') + 1);
        size_t at = t.find(path);
        while (at != 0 && t[at - 1] != '\n')
            at = t.find(path, at + 1);
        t.replace(at, t.find('\n', at) - at, line);
    }
    return t;
}

TEST(Chmod, Cases)
{
    umask(022);
    std::string usage = kxt::run("chmod", {"--help"}).err;
    ASSERT_NE(usage.find("Usage: chmod "), std::string::npos);
    const std::vector<std::string> d_private{"d/ 700", "d/g 600", "d/sub/ 700", "d/sub/h 600"};
    const ChmodCase cases[] = {
        {{}, usage, 1, {}},
        {{"644"}, usage, 1, {}},
        {{"-R", "644"}, usage, 1, {}},
        {{"--", "644"}, usage, 1, {}},
        {{"-Rx", "f"}, usage, 1, {}},
        {{"-R-", "600", "f"}, usage, 1, {}},
        {{"644", "-x", "f"}, usage, 1, {}},
        {{"600", "f"}, "", 0, {"f 600"}},
        {{"0", "f", "x"}, "", 0, {"f 0", "x 0"}},
        {{"4755", "f"}, "", 0, {"f 4755"}},
        {{"u+x,g-r", "f"}, "", 0, {"f 704"}},
        {{"go=u", "f"}, "", 0, {"f 666"}},
        {{"a+X", "f", "d"}, "", 0, {"d/ 755"}},
        {{"=", "f"}, "", 0, {"f 0"}},
        {{"+t", "f"}, "", 0, {"f 1644"}},
        // A '-' word first is the mode, limited by the umask without who letters.
        {{"-w", "f"}, "", 0, {"f 444"}},
        {{"-x", "x"}, "", 0, {"x 644"}},
        {{"--", "-w", "f"}, "", 0, {"f 444"}},
        {{"-RR", "600", "f"}, "", 0, {"f 600"}},
        {{"600", "-R", "f"}, "", 0, {"f 600"}},
        // An octal mode replaces every bit, set-group-id of a folder included.
        {{"755", "sg"}, "", 0, {"sg/ 755"}},
        {{"foo", "f", "x"}, "chmod: invalid mode: foo\n", 1, {}},
        {{"u", "f"}, "chmod: invalid mode: u\n", 1, {}},
        {{"10000", "f"}, "chmod: invalid mode: 10000\n", 1, {}},
        {{"600", "nosuch", "f"}, "chmod: nosuch: No such file or directory\n", 1, {"f 600"}},
        // Without -R a folder's own mode changes, nothing below it.
        {{"700", "d"}, "", 0, {"d/ 700"}},
        {{"-R", "go-rwx", "d"}, "", 0, d_private},
        {{"-R", "go-rwx", "d/"}, "", 0, d_private},
        {{"-R", "a+X", "d"}, "", 0, {}}, // folders have x already, files none
        {{"-R", "600", "f", "x"}, "", 0, {"f 600", "x 600"}},
        // An operand link changes its target, computed from the target's mode.
        {{"g+w", "lnk"}, "", 0, {"f 664"}},
        {{"-R", "o+w", "lnk"}, "", 0, {"f 646"}},
        {{"600", "lnk"}, "", 0, {"f 600"}},
        {{"o+w", "dangling"}, "chmod: dangling: No such file or directory\n", 1, {}},
        {{"g+w", "d/out"}, "", 0, {"outside 620"}},
    };
    for (const auto& c : cases) {
        auto fr = utils_test::run_fixture_case("chmod", c.args, "", c.err, c.status, make_fixture);
        SCOPED_TRACE("chmod" + utils_test::show(c.args));
        EXPECT_EQ(fr.modes, with(c.changed));
    }
}

// A user's link inside a tree that root changes must not open a way out.
TEST(Chmod, RecursionLeavesLinksAlone)
{
    umask(022);
    kxt::TempDir t;
    make_fixture(t);
    std::string outside = t.path() + "/outside";
    ASSERT_EQ(kxt::run("chmod", {"-R", "777", t.path() + "/d"}).status, 0);
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((t.path() + "/d/sub/h").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// Symbolic and octal modes on trees without links agree with coreutils.
TEST(Chmod, SameAsCoreutils)
{
    umask(022);
    auto plain = [](const kxt::TempDir& t) {
        const std::pair<const char*, mode_t> files[] = {
            {"f", 0644}, {"x", 0755}, {"d/g", 0640}, {"d/sub/h", 0600}, {"d/sub/e", 0711},
        };
        for (auto [name, mode] : files)
            chmod(t.file(name, "data").c_str(), mode);
    };
    utils_test::same_effects_as_host("chmod", "/bin/chmod",
                                     {
                                         {"600", "f"},
                                         {"u+x,g-r", "f", "x"},
                                         {"go=u", "f"},
                                         {"-w", "f"},
                                         {"a=rx", "x"},
                                         {"-R", "go-rwx", "d"},
                                         {"-R", "a+X", "d"},
                                         {"-R", "u=rwx,g=rx,o=", "d"},
                                         {"o+w,g-x", "x"},
                                         {"+t", "f"},
                                         {"4755", "f"},
                                         {"foo", "f"},
                                         {"600", "nosuch", "f"},
                                     },
                                     plain);
}

} // namespace
