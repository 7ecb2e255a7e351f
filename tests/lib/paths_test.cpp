// Path joiners, the last component, the simplifier, the current directory
// and link targets.
#include "harness.h"
#include "kx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the path helpers on plain strings and on real directories and links. Results that come
// back as heap strings pass through one function that copies and frees them and turns null into
// "(null)", so a failed call shows up as a mismatch. Tests that change the working folder declare
// the temporary directory first and the folder guard after it; destruction runs in reverse, so the
// process leaves the folder before the directory object ends.
std::string take(char* heap)
{
    std::string s = heap ? heap : "(null)";
    std::free(heap);
    return s;
}

// Runs the body in another working folder and comes back.
struct InDir {
    std::string old;
    explicit InDir(const std::string& dir)
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

TEST(Paths, ConcatPathFile)
{
    // Leading slashes of the name are dropped and one slash is added only if the path does not end
    // in one, so "a//" with "/b" keeps both of its own.
    struct {
        const char* path;
        const char* name;
        const char* want;
    } cases[] = {
        {"/", "etc", "/etc"}, {"a", "//b", "a/b"},   {nullptr, "x", "/x"}, {"", "x", "/x"},
        {"a/", "b", "a/b"},   {"a//", "/b", "a//b"}, {"dir", "", "dir/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(concat_path_file(c.path, c.name)), c.want) << (c.path ? c.path : "null");

    // Only the exact names "." and ".." give null; "..." and ".x" are ordinary names.
    EXPECT_EQ(concat_subpath_file("d", "."), nullptr);
    EXPECT_EQ(concat_subpath_file("d", ".."), nullptr);
    EXPECT_EQ(take(concat_subpath_file("d", "...")), "d/...");
    EXPECT_EQ(take(concat_subpath_file("d", ".x")), "d/.x");
}

TEST(Paths, LastComponentCutsTrailingSlashesInPlace)
{
    struct {
        const char* path;
        const char* component;
        const char* after;
    } cases[] = {
        {"/usr/lib/", "lib", "/usr/lib"},
        {"/usr/lib", "lib", "/usr/lib"},
        {"///", "/", "/"},
        {"/", "/", "/"},
        {"", "", ""},
        {"name", "name", "name"},
        {"name//", "name", "name"},
        {"/a", "a", "/a"},
    };
    for (const auto& c : cases) {
        // The function writes into its argument, so each literal is copied to a writable buffer
        // first.
        char buf[64];
        std::strcpy(buf, c.path);
        EXPECT_STREQ(kx_get_last_path_component(buf), c.component) << c.path;
        EXPECT_STREQ(buf, c.after) << c.path;
    }
}

TEST(Paths, SimplifyPath)
{
    // A ".." at the root stays there: "/../a/../../b" goes /, /a, /, / and ends as /b.
    struct {
        const char* path;
        const char* want;
    } cases[] = {
        {"/a//b/./c/../", "/a/b"},
        {"/..", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a/b/..", "/a"},
        {"/a/..", "/"},
        {"/../a/../../b", "/b"},
        {"/...", "/..."},
        {"/a/.b/", "/a/.b"},
        {"/a/..b/.", "/a/..b"},
        {"/./.", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(kx_simplify_path(c.path)), c.want) << c.path;

    kxt::TempDir dir;
    InDir in(dir.path());
    // A relative path is completed with the current directory, which the system reports with links
    // resolved, so the expected prefix is resolved too.
    char* real = realpath(".", nullptr);
    EXPECT_EQ(take(kx_simplify_path("x/../y/")), std::string(real) + "/y");
    EXPECT_EQ(take(kx_simplify_path(".")), real);
    std::free(real);
}

TEST(Paths, IsDirectoryFollowsLinksOnlyWhenAsked)
{
    kxt::TempDir dir;
    std::string d = dir.dir("d");
    std::string f = dir.file("f");
    std::string link = dir.path() + "/l";
    ASSERT_EQ(symlink(d.c_str(), link.c_str()), 0);

    struct stat st;
    EXPECT_EQ(is_directory(d.c_str(), 0, nullptr), 1);
    EXPECT_EQ(is_directory(f.c_str(), 1, nullptr), 0);
    EXPECT_EQ(is_directory(link.c_str(), 1, &st), 1);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Without following, st describes the link itself, not the directory behind it.
    EXPECT_EQ(is_directory(link.c_str(), 0, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(is_directory((dir.path() + "/missing").c_str(), 1, nullptr), 0);
}

TEST(Paths, GetcwdGrowsPastItsFirstBuffer)
{
    kxt::TempDir dir;
    InDir in(dir.path());
    // About 5000 bytes of path: more than the first 4098.
    std::string part(240, 'p');
    // Each level adds 241 bytes with its slash, 5061 in all. The steps use relative names because
    // Linux refuses a path argument beyond 4096 bytes.
    for (int i = 0; i < 21; ++i) {
        ASSERT_EQ(mkdir(part.c_str(), 0700), 0);
        ASSERT_EQ(chdir(part.c_str()), 0);
    }
    std::string want;
    {
        std::vector<char> big(16384);
        ASSERT_NE(getcwd(big.data(), big.size()), nullptr);
        want = big.data();
    }
    ASSERT_GT(want.size(), 4098u);
    EXPECT_EQ(take(xgetcwd(nullptr)), want);
    // The buffer must come from malloc: xgetcwd takes it over, and only the result is freed here.
    EXPECT_EQ(take(xgetcwd(static_cast<char*>(std::malloc(4098)))), want);
}

TEST(Paths, GetcwdOfARemovedFolderReports)
{
    kxt::TempDir dir;
    std::string gone = dir.dir("gone");
    // The folder must be entered before it is removed; the process then stands in a directory
    // without a name, and getcwd fails.
    InDir in(gone);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    testing::internal::CaptureStderr();
    char* cwd = xgetcwd(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cwd, nullptr);
    EXPECT_EQ(err, "kx: getcwd(): No such file or directory\n");
}

TEST(Paths, ReadlinkOfLongTargetsAndFailures)
{
    kxt::TempDir dir;
    // readlink cuts a long target silently and adds no terminator, so lengths just below, at and
    // above 80 would show a lost byte. The targets need not exist.
    for (size_t length : {1u, 79u, 80u, 81u, 160u, 1000u}) {
        std::string target(length, 't');
        std::string link = dir.path() + "/l" + std::to_string(length);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(take(xreadlink(link.c_str())), target);
    }
    std::string plain = dir.file("plain");
    testing::internal::CaptureStderr();
    EXPECT_EQ(xreadlink(plain.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kx: " + plain + ": Invalid argument\n");
}

} // namespace
