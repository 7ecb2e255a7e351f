// mkdir: options and long options, modes given to new directories, parents,
// and every message, each case in a fresh folder (umask 022).
#include "cases.h"

#include <sys/stat.h>

namespace {

// Runs mkdir over a table of argument lists and checks the error text, the exit status and the
// modes of the tree left behind, then runs some of the same command lines beside the host's mkdir.
// Both tests pass make_fixture to a shared helper, so commands start from one folder and one file
// with known modes. The umask belongs to the test process and is inherited by the commands, so
// each test sets it first.
struct ModeCase {
    std::vector<std::string> args;
    std::string err;
    int status;
    std::string after; // tree_modes() of the folder afterwards
};

// chmod is not filtered by the umask, so these modes match base however the two entries were
// created.
void make_fixture(const kxt::TempDir& t)
{
    chmod(t.dir("exists").c_str(), 0755);
    chmod(t.file("file").c_str(), 0644);
}

// The state make_fixture leaves, with octal modes. Rows that expect no change compare with exactly
// this, so the two must change together.
const std::string base = "exists/ 755\nfile 644\n";

TEST(Mkdir, Cases)
{
    umask(022);
    // Help comes on standard error, and the usage rows below expect the same text.
    std::string usage = kxt::run("mkdir", {"--help"}).err;
    // If the help were empty, the bare usage rows would expect no message at all.
    ASSERT_NE(usage.find("Usage: mkdir "), std::string::npos);
    // A plain mkdir gives 0777 & ~022 = 0755, while g-w takes 020 from 0777 and leaves 0757. With
    // -p and -m 700 an existing folder keeps its 755. A bad mode is reported once even for two
    // operands, and neither is made.
    const ModeCase cases[] = {
        {{}, usage, 1, base},
        {{"-p"}, usage, 1, base},
        {{"-m"}, "mkdir: option requires an argument -- 'm'\n" + usage, 1, base},
        {{"-z", "x"}, "mkdir: invalid option -- 'z'\n" + usage, 1, base},
        {{"--bogus", "x"}, "mkdir: unrecognized option '--bogus'\n" + usage, 1, base},
        {{"x"}, "", 0, base + "x/ 755\n"},
        {{"x", "y/"}, "", 0, base + "x/ 755\ny/ 755\n"},
        {{"exists"}, "mkdir: Cannot create directory `exists': File exists\n", 1, base},
        {{"file"}, "mkdir: Cannot create directory `file': File exists\n", 1, base},
        {{"a/b"}, "mkdir: Cannot create directory `a/b': No such file or directory\n", 1, base},
        // One failure does not stop the next operand.
        {{"exists", "x"}, "mkdir: Cannot create directory `exists': File exists\n", 1, base + "x/ 755\n"},
        {{"-p", "exists"}, "", 0, base},
        {{"-p", "a/b/c"}, "", 0, "a/ 755\na/b/ 755\na/b/c/ 755\n" + base},
        {{"--parents", "exists/n//m/"}, "", 0, "exists/ 755\nexists/n/ 755\nexists/n/m/ 755\nfile 644\n"},
        {{"-p", "file"}, "mkdir: Cannot create directory `file': File exists\n", 1, base},
        {{"-p", "file/x"}, "mkdir: Cannot create directory `file/': File exists\n", 1, base},
        // -m gives the exact mode, whatever the umask; symbolic modes start from 0777.
        {{"-m", "700", "d"}, "", 0, "d/ 700\n" + base},
        {{"-m", "0", "d"}, "", 0, "d/ 0\n" + base},
        {{"-m", "777", "d"}, "", 0, "d/ 777\n" + base},
        {{"-m", "1777", "d"}, "", 0, "d/ 1777\n" + base},
        {{"-m", "g-w", "d"}, "", 0, "d/ 757\n" + base},
        {{"-m", "u=rwx,go=", "d"}, "", 0, "d/ 700\n" + base},
        {{"--mode=711", "d"}, "", 0, "d/ 711\n" + base},
        {{"--mode", "a-x", "d"}, "", 0, "d/ 666\n" + base},
        // Parents are made writable and searchable; the last one gets the mode.
        {{"-pm", "500", "n/o"}, "", 0, base + "n/ 755\nn/o/ 500\n"},
        {{"-p", "-m", "700", "exists"}, "", 0, base},
        {{"-m", "foo", "d", "e"}, "mkdir: invalid mode `foo'\n", 1, base},
        {{"-m", "8", "d"}, "mkdir: invalid mode `8'\n", 1, base},
        {{"-m", "u", "d"}, "mkdir: invalid mode `u'\n", 1, base},
    };
    for (const auto& c : cases) {
        auto fr = utils_test::run_fixture_case("mkdir", c.args, "", c.err, c.status, make_fixture);
        SCOPED_TRACE("mkdir" + utils_test::show(c.args));
        EXPECT_EQ(fr.modes, utils_test::sorted_lines(c.after));
    }
}

TEST(Mkdir, SameAsCoreutils)
{
    umask(022);
    // Coreutils words its messages differently, so exact error text is left to the table above.
    utils_test::same_effects_as_host("mkdir", "/bin/mkdir",
                                     {
                                         {"x", "y"},
                                         {"-p", "a/b/c"},
                                         {"-p", "exists/n"},
                                         {"exists"},
                                         {"-m", "700", "d"},
                                         {"-m", "g-w", "d"},
                                         {"-m", "u=rwx,go=", "d"},
                                         {"-pm", "500", "n/o"},
                                         {"a/b"},
                                     },
                                     make_fixture);
}

} // namespace
