// What runs "/bin/sh": backquotes, scripts without "#!" and login
// profiles, in a private mount namespace with our shell bound over
// "/bin/sh" and a fixture over "/etc/profile".
#include <gtest/gtest.h>

#include <string>

#include "shell_util.h"

namespace {

class BinSh : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kxt::is_root())
            GTEST_SKIP() << "mount namespaces need root";
        if (kxt::under_qemu())
            GTEST_SKIP() << "the namespace runs host programs around the emulated shell";
        profile = dir.file("etc-profile", "echo etc-profile; P=1\n");
    }
    // Runs `command` (a bash command line) with our shell as /bin/sh.
    kxt::Result run(const std::string& command, const std::string& input = "")
    {
        std::string setup = "mount --bind '" + kxt::executable() + "' /bin/sh && mount --bind '" + profile +
            "' /etc/profile && cd '" + dir.path() + "' && " + command;
        return kxt::run_host({"unshare", "-m", "--propagation", "private", "bash", "-c", setup},
                             msht::options(input, dir.path()));
    }
    kxt::TempDir dir;
    std::string profile;
};

TEST_F(BinSh, BackquotesRunOurShell)
{
    // Names are left for the child, which gets NAME=value (NAME= when unset,
    // so there the name is set, to the empty text).
    auto r = run("exec /bin/sh -c 'x=val; echo `echo $x ${x+alt} [${y-def}]`; echo `help | head -n 2 | tail -n 1`'");
    EXPECT_EQ(r.out, "val alt []\nBuilt-in commands:\n") << r.err;
    // The parent expands digit and special names before the child runs.
    auto p = run("exec /bin/sh -c 'set -- one; false; echo `echo $1 $?`'");
    EXPECT_EQ(p.out, "one 1\n") << p.err;
}

TEST_F(BinSh, ScriptWithoutInterpreterLine)
{
    dir.file("plain", "echo script $0 $1 $#\nhelp | head -n 2 | tail -n 1\n");
    auto r = run("chmod +x plain && exec /bin/sh -c './plain arg'");
    EXPECT_EQ(r.out, "script ./plain arg 1\nBuilt-in commands:\n") << r.err;
}

TEST_F(BinSh, LoginProfilesRunFirstInOrder)
{
    dir.file(".profile", "echo dot-profile $P\n");
    auto r = run("exec /bin/sh -", "echo main\n");
    EXPECT_EQ(r.out, "etc-profile\ndot-profile 1\nmain\n") << r.err;
    auto dash_name = run("exec -a -sh /bin/sh -c 'echo text'");
    EXPECT_EQ(dash_name.out, "etc-profile\ndot-profile 1\ntext\n") << dash_name.err;
}

TEST_F(BinSh, ErrorInProfileDropsTheRestOfBoth)
{
    // The walk of the failing line goes on; the lines after it do not run.
    kxt::write_file(profile, "echo p1; cd /nonexistent; echo p2\necho p3\n");
    dir.file(".profile", "echo dot-profile\n");
    auto r = run("exec /bin/sh -", "echo main\n");
    EXPECT_EQ(r.out, "p1\np2\nmain\n");
    EXPECT_EQ(r.err, "/nonexistent: bad directory\n");
}

TEST_F(BinSh, MissingProfilesAreSkipped)
{
    auto r = run("rm -f .profile; exec -a -sh /bin/sh -c 'echo only'");
    EXPECT_EQ(r.out, "etc-profile\nonly\n") << r.err;
}

} // namespace
