// Mount-table entry and root device lookups, on mounts and device nodes made
// in a private mount namespace.
#include "harness.h"
#include "kx.h"
#include "sandbox.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Checks find_mount_point and find_real_root_device_name on mounts, tables and device nodes set up
// for the purpose. Each test body runs through kxt::sandbox_call and prints its answers, and the
// test then compares the collected output as one string, so the order of the prints must match the
// expected text. Bodies return 98 or 99 when their own setup fails, which the status check tells
// apart from a wrong answer.
std::string dir_of(const char* name, const std::string& table)
{
    struct mntent* m = find_mount_point(name, table.c_str());
    return m ? std::string(m->mnt_fsname) + " " + m->mnt_dir : "(none)";
}

TEST(FindMountPoint, MatchesByDirectoryDeviceNameOrDeviceNumber)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir dir;
    std::string a = dir.dir("a");
    std::string b = dir.dir("b");
    std::string table = dir.path() + "/table";
    kxt::SandboxSpec spec;
    spec.tmpfs = {a, b};
    auto r = kxt::sandbox_call(spec, [&] {
        kxt::write_file(a + "/file", "x");
        // Both nodes carry the same device number but the table names only blk, so the answer for
        // blk2 can come only from comparing numbers.
        if (mknod((a + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0 ||
            mknod((a + "/blk2").c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0)
            return 99;
        // The first row's directory does not exist and must not end the search. Directory a is
        // listed twice, and the expected answer devA shows that the earlier row wins over devA2.
        kxt::write_file(table,
                        "none /nonexistent tmpfs rw 0 0\n"
                        "devA " +
                            a +
                            " tmpfs rw 0 0\n"
                            "" +
                            a +
                            "/blk /mnt/loop ext4 ro 0 0\n"
                            "devB " +
                            b +
                            " tmpfs rw 0 0\n"
                            "devA2 " +
                            a + " tmpfs rw 0 0\n");
        const char* names[] = {"", "/file", "/blk", "/blk2", "/missing"};
        for (const char* n : names)
            std::printf("%s|", dir_of((a + n).c_str(), table).c_str());
        std::printf("%s|", dir_of(b.c_str(), table).c_str());
        // devB stands in the table's device column but is no existing path here, and the expected
        // answer is (none).
        std::printf("%s|", dir_of("devB", table).c_str());
        std::printf("%s|", dir_of(a.c_str(), dir.path() + "/no-table").c_str());
        // The live table of the namespace.
        std::printf("%s\n", dir_of((b + "/.").c_str(), kx_path_mtab_file).c_str());
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "devA " + a + "|devA " + a + "|" + a + "/blk /mnt/loop|" + a + "/blk /mnt/loop|(none)|devB " + b +
                  "|(none)|(none)|tmpfs " + b + "\n");
}

TEST(FindRealRootDevice, FindsTheNodeOfTheRootDeviceInDev)
{
    KXT_REQUIRE_SANDBOX();
    kxt::SandboxSpec spec;
    spec.tmpfs = {"/dev"};
    auto r = kxt::sandbox_call(spec, [] {
        struct stat root;
        if (stat("/", &root) != 0)
            return 98;
        // When / is itself a block node its own number counts, otherwise the number of the device
        // that holds it.
        dev_t wanted = S_ISBLK(root.st_mode) ? root.st_rdev : root.st_dev;
        // This call comes before any node is made in /dev, so it must give the fallback /dev/root;
        // the call after the mknod steps must give /dev/fakeroot.
        char* none = find_real_root_device_name();
        // A character node of the same number and a block node of another
        // are not it; the block node of the same number is.
        if (mknod("/dev/char", S_IFCHR | 0600, wanted) != 0 ||
            mknod("/dev/other", S_IFBLK | 0600, makedev(major(wanted), minor(wanted) + 1)) != 0 ||
            mknod("/dev/fakeroot", S_IFBLK | 0600, wanted) != 0)
            return 99;
        char* found = find_real_root_device_name();
        std::printf("%s %s\n", none, found);
        std::free(none);
        std::free(found);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/dev/root /dev/fakeroot\n");
    EXPECT_EQ(r.err, "");
}

TEST(FindRealRootDevice, WithoutDevItReportsAndAnswersDevRoot)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir root;
    kxt::SandboxSpec spec;
    spec.root = root.path(); // a root without /dev
    auto r = kxt::sandbox_call(spec, [] {
        // A missing /dev is reported but not fatal: the caller still gets a heap string, which it
        // has to free as in the successful case.
        char* name = find_real_root_device_name();
        std::printf("%s\n", name);
        std::free(name);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/dev/root\n");
    EXPECT_EQ(r.err, "kx: could not open '/dev': No such file or directory\n");
}

} // namespace
