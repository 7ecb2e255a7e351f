// umount: the executable in a root of the test's own, which holds only the
// test's mounts (so -a and -r reach nothing of the machine), and the calls
// of its forced unmount through the kernel table.
#include "applets.h"
#include "in_process.h"
#include "private_root.h"
#include "sandbox.h"
#include "toolkit.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A tmpfs named source on dir (made first).
void tmpfs(const std::string& source, const std::string& dir)
{
    // The result is ignored, so a directory that already exists does no harm: a test that stacks
    // two mounts on /mnt/s calls this twice for it. Only the last component is made, so its parent
    // must be there first.
    mkdir(dir.c_str(), 0755);
    // A tmpfs has no real device, so the kernel lists whatever source it was given, and a test can
    // choose the device name umount will find. A failure is only printed: the test goes on and its
    // expected text no longer matches.
    if (mount(source.c_str(), dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        std::perror(dir.c_str());
}

// The mount points of the table, in its order.
std::string table()
{
    // This needs /proc mounted in the test's root; without it the result is just "mounted:".
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest, text = "mounted:";
    // The two extractions stop at white space and getline drops the type and options, so the next
    // pass starts on a new line.
    while (mounts >> device >> point && std::getline(mounts, rest))
        text += " " + point;
    return text + "\n";
}

// An operand may be a mount point or a device. A device with several lines in the table stands for
// the last of them: the first /twice takes off /mnt/t2, the next one /mnt/t1.
TEST(UmountRoot, ByMountPointByDeviceAndTheLastOfTwoLines)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir image_dir;
    std::string image = syst::make_ext2(image_dir, "ext2.img");
    if (image.empty())
        GTEST_SKIP() << "no ext2 image (e2fsprogs' mke2fs)";
    auto r = syst::in_root(
        [] {
            std::string loop = syst::attach_loop("/ext2.img");
            std::string t;
            tmpfs("a", "/mnt/a");
            mkdir("/mnt/e", 0755);
            mount(loop.c_str(), "/mnt/e", "ext2", 0, nullptr);
            // A device named by a file, mounted twice.
            kxt::write_file("/twice", "");
            tmpfs("/twice", "/mnt/t1");
            tmpfs("/twice", "/mnt/t2");
            mkdir("/mnt/a/sub", 0755);
            mkdir("/mnt/bound", 0755);
            // The bind is a mount of its own that also lists device a. It is unmounted by its path
            // below, so /mnt/a is the only mount left from that device.
            mount("/mnt/a/sub", "/mnt/bound", nullptr, MS_BIND, nullptr);
            t += table();
            t += syst::step({"umount", loop});
            t += syst::step({"umount", "/twice"});
            t += table();
            // A relative path with a trailing slash still matches the table's /mnt/bound, so the
            // operand is resolved before it is looked up.
            t += syst::step({"umount", "mnt/bound/"});
            t += syst::step({"umount", "-v", "/twice", "/mnt/a"});
            t += table();
            // The loop device's number depends on what is free on the host, so it is replaced
            // before the text is compared.
            return syst::replaced(t, loop, "/dev/loopN");
        },
        {{"/ext2.img", kxt::read_file(image)}});
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "mounted: / /proc /mnt/a /mnt/e /mnt/t1 /mnt/t2 /mnt/bound\n"
              "$ umount /dev/loopN\n"
              "$ umount /twice\n"
              "mounted: / /proc /mnt/a /mnt/t1 /mnt/bound\n"
              "$ umount mnt/bound/\n"
              "$ umount -v /twice /mnt/a\n"
              "mounted: / /proc\n");
}

// A failing operand does not stop those after it, and the exit status is the number that failed:
// /tmp, /no/such and the already unmounted /mnt/a give 3. The transcript shows a status in
// brackets only when it is not 0.
TEST(UmountRoot, EachFailingOperandIsReportedAndCounted)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root([] {
        std::string t;
        tmpfs("a", "/mnt/a");
        tmpfs("b", "/mnt/b");
        // A path that does not resolve is reported as given.
        t += syst::step({"umount", "/no/such", "/mnt/a"});
        // Not mounted: the target stands for itself.
        t += syst::step({"umount", "/tmp", "/no/such", "/mnt/a"});
        // Arguments after the first operand are operands.
        t += syst::step({"umount", "-", "/mnt/b", "-r"});
        // Both mounts are gone although each command that removed one ended with status 1.
        t += table();
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ umount /no/such /mnt/a\n"
              "! umount: /no/such: No such file or directory\n"
              "[1]\n"
              "$ umount /tmp /no/such /mnt/a\n"
              "! umount: /tmp: Invalid argument\n"
              "! umount: /no/such: No such file or directory\n"
              "! umount: /mnt/a: Invalid argument\n"
              "[3]\n"
              "$ umount - /mnt/b -r\n"
              "! umount: -r: No such file or directory\n"
              "[1]\n"
              "mounted: / /proc\n");
}

// Options without an operand give "missing operand", while no arguments or an unknown letter such
// as x give the usage; the status is 1 each time.
TEST(UmountRoot, OptionLettersAndTheirMistakes)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root([] {
        std::string t;
        t += syst::step({"umount", "-r", "-v"});
        // The usage's first line and the status.
        for (std::vector<std::string> argv : {std::vector<std::string>{"umount"}, {"umount", "-rx", "/mnt"}}) {
            std::string usage = syst::step(argv);
            size_t from = usage.find("! Usage:"), to = usage.find('\n', from) + 1;
            // Joins the command's line, the first usage line and the status line. The search from
            // size() - 2 steps over the final newline: in a text ending "\n[1]\n" it finds the
            // newline before "[1]".
            t += usage.substr(0, usage.find('\n') + 1) + usage.substr(from, to - from) +
                usage.substr(usage.rfind('\n', usage.size() - 2) + 1);
        }
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ umount -r -v\n"
              "! umount: missing operand\n"
              "[1]\n"
              "$ umount\n"
              "! Usage: umount [flags] FILESYSTEM|DIRECTORY\n"
              "[1]\n"
              "$ umount -rx /mnt\n"
              "! Usage: umount [flags] FILESYSTEM|DIRECTORY\n"
              "[1]\n");
}

// With -r, a busy mount that can be made read-only counts as a success. If the remount fails too,
// the command reports both that and the first error, and the mount stays as it was.
TEST(UmountRoot, ABusyMountIsRemountedReadOnlyWhenAsked)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root([] {
        std::string t;
        tmpfs("b", "/mnt/b");
        // An open directory is enough to make the unmount fail with EBUSY, but being open only for
        // reading it does not prevent a read-only remount.
        int busy = open("/mnt/b", O_RDONLY | O_DIRECTORY);
        t += syst::step({"umount", "/mnt/b"});
        t += syst::step({"umount", "-r", "/mnt/b"});
        t += syst::mount_at("/mnt/b");
        close(busy);
        // A file open for writing keeps it from going read-only.
        tmpfs("w", "/mnt/w");
        int writing = open("/mnt/w/file", O_WRONLY | O_CREAT, 0644);
        t += syst::step({"umount", "-r", "/mnt/w"});
        t += syst::mount_at("/mnt/w");
        close(writing);
        // Not busy: -r is not needed.
        t += syst::step({"umount", "-r", "/mnt/w"});
        t += syst::mount_at("/mnt/w");
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ umount /mnt/b\n"
              "! umount: /mnt/b: Device or resource busy\n"
              "[1]\n"
              "$ umount -r /mnt/b\n"
              "! umount: b busy - remounted read-only\n"
              "ro,relatime tmpfs b ro,size=64k\n"
              "$ umount -r /mnt/w\n"
              "! umount: Cannot remount w read-only\n"
              "! umount: /mnt/w: Device or resource busy\n"
              "[1]\n"
              "rw,relatime tmpfs w rw,size=64k\n"
              "$ umount -r /mnt/w\n"
              "(none)\n");
}

// The table has two lines for /mnt/s. The rootfs line is passed over when the device is looked up,
// so the message uses the lower line's /dev/root, shown as /dev/fakeroot.
TEST(UmountRoot, RootfsIsNeverTheDeviceAndDevRootIsShownByItsName)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root(
        [] {
            syst::make_root_node("/dev/fakeroot");
            std::string t;
            // Two mounts on one point: the upper one's device is rootfs.
            tmpfs("/dev/root", "/mnt/s");
            tmpfs("rootfs", "/mnt/s");
            // Opened after both mounts, this holds the upper one, which is the one the remount
            // then turns read-only.
            int busy = open("/mnt/s", O_RDONLY | O_DIRECTORY);
            t += syst::step({"umount", "-r", "/mnt/s"});
            t += syst::mount_at("/mnt/s");
            close(busy);
            // Each operand takes off one layer, so naming the point twice leaves nothing mounted
            // there.
            t += syst::step({"umount", "/mnt/s", "/mnt/s"});
            t += syst::mount_at("/mnt/s");
            return t;
        },
        {}, "/dev/root");
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ umount -r /mnt/s\n"
              "! umount: /dev/fakeroot busy - remounted read-only\n"
              "ro,relatime tmpfs rootfs ro,size=64k\n"
              "$ umount /mnt/s /mnt/s\n"
              "(none)\n");
}

TEST(UmountRoot, ForcingAFailedUnmountEndsTheCommand)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root([] {
        std::string t;
        tmpfs("b", "/mnt/b");
        tmpfs("c", "/mnt/c");
        int busy = open("/mnt/b", O_RDONLY | O_DIRECTORY);
        // A tmpfs cannot be forced: the message names the device, and the
        // operands after it are not tried.
        t += syst::step({"umount", "-f", "/mnt/b", "/mnt/c"});
        // /tmp is not in the table, so the message has no device to name and shows the operand
        // itself.
        t += syst::step({"umount", "-f", "/tmp"});
        close(busy);
        // Nothing is busy now, so the plain unmount succeeds and no force is needed. That /mnt/c
        // goes without a complaint shows the first command had left it mounted.
        t += syst::step({"umount", "-f", "/mnt/b", "/mnt/c"});
        t += table();
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ umount -f /mnt/b /mnt/c\n"
              "! umount: forced umount of b failed!\n"
              "[1]\n"
              "$ umount -f /tmp\n"
              "! umount: forced umount of /tmp failed!\n"
              "[1]\n"
              "$ umount -f /mnt/b /mnt/c\n"
              "mounted: / /proc\n");
}

// Fails as a busy mount would, which sends the command on to its forced unmount, and notes the
// target it was given.
int busy_umount(const char* target)
{
    syst::note("umount %s", target);
    errno = EBUSY;
    return -1;
}

// Reports success without unmounting anything. Flags other than MNT_FORCE are noted as a number,
// so a wrong value shows in the compared text; the temporary string lives until the note call has
// returned.
int noted_umount2(const char* target, int flags)
{
    syst::note("umount2 %s %s", target, flags == MNT_FORCE ? "MNT_FORCE" : std::to_string(flags).c_str());
    return 0;
}

// The unmount calls are replaced in kx_kernel, so umount_main runs in process instead of the
// executable. Neither replacement unmounts, so /mnt/b is still there for the second command, and
// naming the device must lead to the same two calls on the mount point.
TEST(UmountRoot, AForcedUnmountNamesTheMountPoint)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root([] {
        std::string t;
        kxt::write_file("/dev/sdz", "");
        tmpfs("/dev/sdz", "/mnt/b");
        auto kernel = [] {
            kx_kernel.umount = busy_umount;
            kx_kernel.umount2 = noted_umount2;
        };
        t += syst::step_in_process(umount_main, {"umount", "-f", "/mnt/b"}, kernel);
        t += syst::step_in_process(umount_main, {"umount", "-f", "/dev/sdz"}, kernel);
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ umount -f /mnt/b\n"
              "umount /mnt/b\n"
              "umount2 /mnt/b MNT_FORCE\n"
              "$ umount -f /dev/sdz\n"
              "umount /mnt/b\n"
              "umount2 /mnt/b MNT_FORCE\n");
}

// With -a the table is worked through from its end, so /mnt/a/inner goes before /mnt/a, which
// would otherwise be busy. /mnt/procx stays along with /proc although it is a tmpfs, so the choice
// does not go by file system type.
TEST(UmountRoot, AllLeavesProcAndReportsWhatItCannotUnmount)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root([] {
        std::string t;
        tmpfs("a", "/mnt/a");
        tmpfs("inner", "/mnt/a/inner");
        tmpfs("px", "/mnt/procx");
        tmpfs("b", "/mnt/b");
        // Two peers: unmounting below one takes the mount below the other
        // as well, which is then no longer there.
        tmpfs("s", "/mnt/s");
        // The mount must be shared before it is bound to /mnt/t: only then are the two peers, and
        // the later mount on /mnt/s/x appears at /mnt/t/x too. Unmounting /mnt/t/x first then
        // removes /mnt/s/x, whose own turn ends in "Invalid argument".
        mount(nullptr, "/mnt/s", nullptr, MS_SHARED, nullptr);
        mkdir("/mnt/t", 0755);
        mount("/mnt/s", "/mnt/t", nullptr, MS_BIND, nullptr);
        tmpfs("x", "/mnt/s/x");
        int busy = open("/mnt/b", O_RDONLY | O_DIRECTORY);
        t += table();
        // The kernel answers an unmount of the root by making it read-only.
        t += syst::step({"umount", "-a"});
        t += table();
        // The mount's own options still say rw while the file system's say ro. Nothing new can be
        // created in the root from here on, so every mount point was made earlier.
        t += syst::mount_at("/");
        // Only /mnt/b is still busy; remounting it read-only makes the whole command succeed.
        t += syst::step({"umount", "-ar"});
        t += syst::mount_at("/mnt/b");
        close(busy);
        t += syst::step({"umount", "-a", "-r"});
        t += table();
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "mounted: / /proc /mnt/a /mnt/a/inner /mnt/procx /mnt/b /mnt/s /mnt/t /mnt/s/x /mnt/t/x\n"
              "$ umount -a\n"
              "Couldn't umount /mnt/s/x on x: Invalid argument\n"
              "! umount: /mnt/b: Device or resource busy\n"
              "[1]\n"
              "mounted: / /proc /mnt/procx /mnt/b\n"
              "rw,relatime tmpfs rootfs ro,mode=755\n"
              "$ umount -ar\n"
              "! umount: b busy - remounted read-only\n"
              "ro,relatime tmpfs b ro,size=64k\n"
              "$ umount -a -r\n"
              "mounted: / /proc /mnt/procx\n");
}

// A missing table is reported but is no failure: a named target is still unmounted, and -a, with
// no list to work from, ends with status 0.
TEST(UmountRoot, WithoutTheMountTableTargetsStandForThemselves)
{
    KXT_REQUIRE_SANDBOX();
    SKIP_WHERE_PROC_IS_NEEDED();
    auto r = syst::in_root([] {
        std::string t;
        tmpfs("a", "/mnt/a");
        umount("/proc");
        t += syst::step({"umount", "/mnt/a"});
        t += syst::step({"umount", "-a"});
        t += syst::mount_at("/mnt/a");
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ umount /mnt/a\n"
              "! umount: Cannot open /proc/mounts\n"
              "$ umount -a\n"
              "! umount: Cannot open /proc/mounts\n"
              "(none)\n");
}

} // namespace
