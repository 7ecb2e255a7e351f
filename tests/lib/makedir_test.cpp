// Directory creation with its parents, modes and messages.
#include "harness.h"
#include "kx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Checks kx_make_directory by its return code, its exact text on standard error and the mode bits
// left on disk. The tests build their paths in a temporary directory and make each call through a
// helper that captures standard error. Where modes matter, a scope object sets the umask first and
// puts the old one back at the end, because the mask belongs to the whole process and would
// otherwise reach later tests.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m)
        : old(umask(m))
    {
    }
    ~Umask() { umask(old); }
};

// A failed stat gives 0177777, which has bits outside 07777 and so can equal no real mode.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0177777;
}

struct Made {
    int rc;
    std::string err;
};

Made make(const std::string& path, long mode, int flags)
{
    testing::internal::CaptureStderr();
    int rc = kx_make_directory(path.c_str(), mode, flags);
    return {rc, testing::internal::GetCapturedStderr()};
}

TEST(MakeDirectory, ParentsAreMadeAndAnExistingDirectoryIsAccepted)
{
    kxt::TempDir dir;
    Umask u(022);
    std::string a = dir.dir("a");
    std::string path = a + "/b/c";
    // The second round runs on the tree the first one made.
    for (int round = 0; round < 2; ++round) {
        Made m = make(path, 0750, FILEOP_RECURSIVE);
        EXPECT_EQ(m.rc, 0) << m.err;
        EXPECT_EQ(m.err, "");
    }
    // The parent gets 0777 & ~022 = 0755; the requested 0750 goes to the last component only.
    EXPECT_EQ(mode_of(a + "/b"), 0755u);
    EXPECT_EQ(mode_of(path), 0750u);
    // Trailing and doubled slashes make no empty components.
    EXPECT_EQ(make(dir.path() + "//x///y//", -1, FILEOP_RECURSIVE).rc, 0);
    EXPECT_EQ(mode_of(dir.path() + "/x/y"), 0755u);
    EXPECT_EQ(umask(022), 022u);
}

TEST(MakeDirectory, ModeIsExactAndParentsStayUsableUnderAnyUmask)
{
    kxt::TempDir dir;
    Umask u(0777);
    std::string path = dir.path() + "/p/q";
    Made m = make(path, 04755, FILEOP_RECURSIVE);
    EXPECT_EQ(m.rc, 0) << m.err;
    // The mask alone would leave no bits; 0300 is the owner's write and search, needed to make q
    // inside.
    EXPECT_EQ(mode_of(dir.path() + "/p"), 0300u);
    EXPECT_EQ(mode_of(path), 04755u & 07777);
    // The umask is back as it was.
    EXPECT_EQ(umask(0777), 0777u);
    // Mode 0300 denies listing even to the owner, and a recursive removal has to list p.
    chmod((dir.path() + "/p").c_str(), 0700);
}

TEST(MakeDirectory, DefaultModeFollowsTheUmask)
{
    kxt::TempDir dir;
    Umask u(027);
    EXPECT_EQ(make(dir.path() + "/d", -1, 0).rc, 0);
    EXPECT_EQ(mode_of(dir.path() + "/d"), 0750u);
    EXPECT_EQ(umask(027), 027u);
}

TEST(MakeDirectory, Failures)
{
    kxt::TempDir dir;
    std::string existing = dir.dir("e");
    std::string file = dir.file("f");
    // The third case names the parent that failed, up to its slash; the last names the whole path.
    struct {
        std::string path;
        int flags;
        std::string err;
    } cases[] = {
        {existing, 0, "kx: Cannot create directory `" + existing + "': File exists\n"},
        // Only a directory counts as already there.
        {file, FILEOP_RECURSIVE, "kx: Cannot create directory `" + file + "': File exists\n"},
        {file + "/x", FILEOP_RECURSIVE, "kx: Cannot create directory `" + file + "/': File exists\n"},
        {dir.path() + "/m/n", 0, "kx: Cannot create directory `" + dir.path() + "/m/n': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        Made m = make(c.path, 0755, c.flags);
        EXPECT_EQ(m.rc, -1) << c.path;
        EXPECT_EQ(m.err, c.err);
    }
}

} // namespace
