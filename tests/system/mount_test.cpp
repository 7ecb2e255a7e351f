// mount: the calls its command lines make (through the kernel table), and
// the executable in a root of the test's own, its mounts read back from
// /proc/self/mountinfo.
#include "applets.h"
#include "in_process.h"
#include "mount.h"
#include "private_root.h"
#include "sandbox.h"
#include "toolkit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count; g++ ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// ---- the calls of command lines ---------------------------------------------

int (*real_mount)(const char*, const char*, const char*, unsigned long, const void*);
// The refusals still to come: noted_mount sets this errno and counts injected_times down to 0.
// They are globals because the kernel table holds a plain function pointer, which cannot carry
// captures.
int injected_errno;
int injected_times;

// Takes the place of the table's mount entry. A call ends in one of three ways, tried in this
// order: an injected refusal, the real call, or a plain success without the kernel.
int noted_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    // Noted before the outcome is decided, so refused calls are in the trace too. An empty data
    // string prints as nothing, which is why many expected traces have a space before the newline;
    // a null one would read (null).
    syst::note("mount %s %s %s %#lx %s", source, target, type ? type : "(null)", flags,
               data ? static_cast<const char*>(data) : "(null)");
    // Counting down makes the refusal temporary: with times at 1 the first call fails and a second
    // one gets through, as the write-protection test needs.
    if (injected_times > 0) {
        --injected_times;
        errno = injected_errno;
        return -1;
    }
    return real_mount ? real_mount(source, target, type, flags, data) : 0;
}

// Notes every call; the first `times` fail with error, the rest reach the
// kernel when real is set, else succeed.
std::function<void()> noting(int error = 0, int times = 0, bool real = false)
{
    // Nothing is patched until the returned function runs. It holds copies of its three arguments,
    // so it can be passed along and run later, after the command's process has been set up.
    return [=] {
        // The old entry has to be saved before it is replaced, or noted_mount would end up calling
        // itself. For the same reason a process may run this just once with real set.
        real_mount = real ? kx_kernel.mount : nullptr;
        injected_errno = error;
        injected_times = times;
        kx_kernel.mount = noted_mount;
    };
}

// In a folder of its own, so that no file there is taken for a device.
syst::Call mount_call(const std::vector<std::string>& args, const kxt::TempDir& cwd,
                      const std::function<void()>& kernel = noting())
{
    // argv[0] is the applet's name, so the tests list only what follows it.
    std::vector<std::string> argv{"mount"};
    argv.insert(argv.end(), args.begin(), args.end());
    return syst::call_main(mount_main, argv, [&] {
        // The relative operands of the command are resolved against this folder, so a failed chdir
        // must not go on to the command. 126 stays apart from the 0 and 1 that the tests expect of
        // mount.
        if (chdir(cwd.path().c_str()) != 0)
            _exit(126);
        kernel();
    });
}

// Every word is tried in two settings, because each setting shows only half of its effect. Alone,
// a setting word shows its flag, while a clearing word looks like no word at all. After ALL it is
// the other way round: exec takes 0x8 out, while noexec changes nothing.
TEST(MountCall, EachOptionWordSetsOrClearsItsFlag)
{
    struct Row {
        const char* word;
        unsigned long alone;     // the flags of -o WORD
        unsigned long after_all; // of -o ALL,WORD
    };
    // ALL sets every flag a word can set.
    const std::string all = "ro,nosuid,nodev,noexec,sync,remount,noatime,nodiratime,bind,move";
    // The bits stand in the order of the words in all, from ro at 0x1 to move at 0x2000, and add
    // up to 0x3c3f. A new flag word has to go into both lists, or the after_all column no longer
    // holds.
    const unsigned long every = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x400 | 0x800 | 0x1000 | 0x2000;
    // defaults and noauto touch no flag, yet they are known words: the expected lines have empty
    // data, so they must not be handed to the filesystem. NoExec and RW pin that case makes no
    // difference.
    const Row rows[] = {
        {"async", 0, every & ~0x10ul}, {"atime", 0, every & ~0x400ul},
        {"defaults", 0, every},        {"noauto", 0, every},
        {"dev", 0, every & ~0x4ul},    {"diratime", 0, every & ~0x800ul},
        {"exec", 0, every & ~0x8ul},   {"noatime", 0x400, every},
        {"nodev", 0x4, every},         {"nodiratime", 0x800, every},
        {"noexec", 0x8, every},        {"nosuid", 0x2, every},
        {"remount", 0x20, every},      {"ro", 0x1, every},
        {"rw", 0, every & ~0x1ul},     {"suid", 0, every & ~0x2ul},
        {"sync", 0x10, every},         {"bind", 0x1000, every},
        {"move", 0x2000, every},       {"NoExec", 0x8, every},
        {"RW", 0, every & ~0x1ul},
    };
    kxt::TempDir cwd;
    char line[128];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        // A type is always given with -t, so the command has no types to try out and one call is
        // the whole trace.
        syst::Call c = mount_call({"-t", "tmpfs", "-o", row.word, "none", "/mnt"}, cwd);
        // The command adds MOUNT_MAGIC to the flags it passes. It is the 0xc0ed0000 of the traces
        // written out in the later tests, where ro alone reads 0xc0ed0001.
        std::snprintf(line, sizeof line, "mount none /mnt tmpfs %#lx \n", MOUNT_MAGIC | row.alone);
        EXPECT_EQ(c.trace, line);
        EXPECT_EQ(c.status, 0);
        // The word under test comes last, so it has the final say over the flags set before it:
        // for rw, 0x3c3f becomes 0x3c3e.
        c = mount_call({"-t", "tmpfs", "-o", all + "," + row.word, "none", "/mnt"}, cwd);
        std::snprintf(line, sizeof line, "mount none /mnt tmpfs %#lx \n", MOUNT_MAGIC | row.after_all);
        EXPECT_EQ(c.trace, line);
    }
}

// The trace is compared as a whole, so a row also fails when the command makes a second call or
// none.
TEST(MountCall, CommandLinesBecomeOneCall)
{
    // Made before the rows, because two of the expected traces contain its path.
    kxt::TempDir cwd;
    struct Row {
        std::vector<std::string> args;
        std::string trace;
    };
    // Flags are 0xc0ed0000 plus the bits, so ro with noatime gives 0xc0ed0401. In the second row
    // only RO leaves the data: the empty word between its commas stays, and the second -o is
    // joined on with a comma. In the path rows, dev//x names no file and is passed as typed, while
    // "." exists and becomes the folder's full path. The directory a/./b/../c/ is simplified as
    // text, as nothing of it exists.
    const Row rows[] = {
        // Words outside the table are the data, in their order and case.
        {{"-t", "tmpfs", "-o", "ro,noatime,uid=0,mode=755", "tmpfs", "/mnt"},
         "mount tmpfs /mnt tmpfs 0xc0ed0401 uid=0,mode=755\n"},
        {{"-t", "tmpfs", "-o", "Size=1m,RO,,x", "-o", "nr_inodes=5", "t", "/mnt"},
         "mount t /mnt tmpfs 0xc0ed0001 Size=1m,,x,nr_inodes=5\n"},
        // -r and -w in their order, with -o's words among them.
        {{"-r", "-w", "-t", "tmpfs", "t", "/mnt"}, "mount t /mnt tmpfs 0xc0ed0000 \n"},
        {{"-w", "-r", "-t", "tmpfs", "t", "/mnt"}, "mount t /mnt tmpfs 0xc0ed0001 \n"},
        {{"-o", "remount", "-r", "-t", "tmpfs", "t", "/mnt"}, "mount t /mnt tmpfs 0xc0ed0021 \n"},
        {{"-o", "ro", "-w", "-t", "tmpfs", "t", "/mnt"}, "mount t /mnt tmpfs 0xc0ed0000 \n"},
        // -n, -v and unknown letters change nothing and say nothing.
        {{"-n", "-v", "-x", "-Q", "-t", "tmpfs", "t", "/mnt"}, "mount t /mnt tmpfs 0xc0ed0000 \n"},
        // The directory is made absolute and simple; a device only when it
        // names a file.
        {{"-t", "tmpfs", "dev//x", "a/./b/../c/"}, "mount dev//x " + cwd.path() + "/a/c tmpfs 0xc0ed0000 \n"},
        {{"-t", "tmpfs", ".", "/mnt//"}, "mount " + cwd.path() + " /mnt tmpfs 0xc0ed0000 \n"},
        // Operands after the second are ignored.
        {{"-t", "tmpfs", "a", "/b", "/c"}, "mount a /b tmpfs 0xc0ed0000 \n"},
    };
    // The outputs are joined for one check that the command stayed silent on both.
    for (const Row& row : rows) {
        SCOPED_TRACE(kxt::show(row.args));
        syst::Call c = mount_call(row.args, cwd);
        EXPECT_EQ(c.trace, row.trace);
        EXPECT_EQ(c.out + c.err, "");
        EXPECT_EQ(c.status, 0);
    }
}

// With -f the command line is still accepted and the status is that of a success, but noted_mount
// must not be reached, hence the empty trace.
TEST(MountCall, FakeMountsMakeNoCall)
{
    kxt::TempDir cwd;
    syst::Call c = mount_call({"-f", "-t", "tmpfs", "-o", "ro", "t", "/mnt"}, cwd);
    EXPECT_EQ(c.trace, "");
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_EQ(c.status, 0);
}

// The first call is refused with EROFS, and the command answers with a warning and a second call
// that has ro added. Flags go from 0xc0ed0400 to 0xc0ed0401, so noatime survives the retry. The
// kernel is not asked, so the device's name is only text here.
TEST(MountCall, AWriteProtectedDeviceIsMountedReadOnlyAfterAWarning)
{
    kxt::TempDir cwd;
    syst::Call c = mount_call({"-t", "ext2", "-o", "noatime", "/dev/sdz", "/mnt"}, cwd, noting(EROFS, 1));
    EXPECT_EQ(c.trace, "mount /dev/sdz /mnt ext2 0xc0ed0400 \nmount /dev/sdz /mnt ext2 0xc0ed0401 \n");
    EXPECT_EQ(c.err, "mount: /dev/sdz is write-protected, mounting read-only\n");
    EXPECT_EQ(c.status, 0);

    // Refused read-only too: the second refusal is the one reported.
    c = mount_call({"-t", "ext2", "/dev/sdz", "/mnt"}, cwd, [] { noting(EROFS, 2)(); });
    // One warning for two refusals: the command retries once, and a refusal of the read-only call
    // is final.
    EXPECT_EQ(c.err,
              "mount: /dev/sdz is write-protected, mounting read-only\n"
              "mount: Mounting /dev/sdz on /mnt failed: Read-only file system\n");
    EXPECT_EQ(c.status, 1);
}

// EPERM has a message of its own, without the source, the directory or the errno text of the usual
// "Mounting ... failed" line.
TEST(MountCall, APermissionRefusalEndsTheCommand)
{
    kxt::TempDir cwd;
    syst::Call c = mount_call({"-t", "tmpfs", "t", "/mnt"}, cwd, noting(EPERM, 1));
    EXPECT_EQ(c.err, "mount: permission denied. (are you root?)\n");
    EXPECT_EQ(c.status, 1);
}

// Bytes the allocator has handed out and not had back.
size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer replaces malloc, so glibc's counters would miss the program's allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks is the total of the chunks in use, so memory that was freed but is still held by
    // the allocator does not count.
    return mallinfo2().uordblks;
#endif
}

// The same NFS command line many times in one process: its status, then the
// heap it kept, each on a line.
int repeated_nfs_mounts(int argc, char** argv)
{
    kx_kernel.mount = [](const char*, const char*, const char*, unsigned long, const void*) { return 0; };
    // Past the first calls, whose memory the allocator keeps at hand.
    int status = 0;
    // What is allocated once and then reused belongs to these 20 calls, so it does not show in the
    // difference measured over the 200 below.
    for (int i = 0; i < 20; ++i) {
        // getopt remembers its place between calls. Setting optind to 0 makes glibc start afresh;
        // without it the next pass would begin behind the operands of the last one.
        optind = 0;
        status |= mount_main(argc, argv);
    }
    // From here to the second reading only the 200 calls run, so the difference is theirs alone.
    size_t before = heap_in_use();
    for (int i = 0; i < 200; ++i) {
        optind = 0;
        status |= mount_main(argc, argv);
    }
    // The arguments are evaluated before printf starts, so a buffer that stdout allocates at its
    // first output is not in the count. Statuses were or-ed together, so one failed call among the
    // 220 leaves a nonzero first line.
    std::printf("%d\n%zu\n", status, heap_in_use() - before);
    return 0;
}

// Runs the same command line in two ways: once by itself, to show that it works, and then through
// repeated_nfs_mounts, which reports how much heap 200 calls leave behind.
TEST(MountCall, AnNfsMountKeepsNoOptionTextBehind)
{
    if (!KX_NFS)
        GTEST_SKIP() << "NFS is not in this build: no option text is made";
    // A remount asks no server: the NFS record is made from the options.
    kxt::TempDir cwd;
    // Checked alone first, so that a command line that fails outright is reported with its own
    // message and not through the heap figures.
    syst::Call c = mount_call({"-o", "remount,rsize=1024", "10.0.0.1:/export", "/mnt"}, cwd);
    EXPECT_EQ(c.status, 0) << c.err;
    // The repeating function runs in place of mount_main and gets the same argv, so all its calls
    // share one process and one heap.
    c = syst::call_main(repeated_nfs_mounts, {"mount", "-o", "remount,rsize=1024", "10.0.0.1:/export", "/mnt"});
    // This is the status of repeated_nfs_mounts, which returns 0 whatever the mounts did. Their
    // own result is the first number it prints.
    ASSERT_EQ(c.status, 0) << c.err;
    unsigned long status = 0, kept = 0;
    // Both numbers must be there, or the checks below would look at the zeros set above. At 48
    // bytes a call, 200 calls would keep 9600 bytes, far over the limit of 1000, which still
    // leaves room for small one-time allocations.
    ASSERT_EQ(std::sscanf(c.out.c_str(), "%lu\n%lu", &status, &kept), 2) << c.out;
    EXPECT_EQ(status, 0u) << c.err;
    // The options with the server's address were some 48 bytes a call.
    EXPECT_LT(kept, 1000u);
}

} // namespace

namespace {

// ---- the executable in a root of the test's own ------------------------------

std::string make_dir(const std::string& path)
{
    // The result is not looked at, so a directory that is already there will do. The path is
    // handed back so that a call can stand inside a command line and the directory exists by the
    // time the command runs.
    mkdir(path.c_str(), 0755);
    return path;
}

// The body returns a transcript: for each step the command, then its messages, then what the mount
// table says of the directory. In a table line the flags of the mount itself come before the type,
// and the options of the filesystem after the source. That is why noexec shows up in front and
// sync behind.
TEST(MountRoot, OptionWordsReachTheKernel)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root([] {
        std::string t;
        int n = 0;
        // Pairs such as sync,async end in the word that undoes the first, so they must read
        // exactly like defaults. RO,NoExec,mode=700 mixes both kinds: two words become flags,
        // while mode goes on to tmpfs.
        for (const char* words : {"defaults", "ro", "nosuid,nodev,noexec", "noatime", "nodiratime", "sync",
                                  "sync,async", "noatime,atime", "nodiratime,diratime", "nodev,dev", "noexec,exec",
                                  "nosuid,suid", "ro,rw", "RO,NoExec,mode=700", "noauto"}) {
            // The 15 entries get the directories 0 to 14, one each, so no mount covers another.
            // /mnt/0 is needed again for the bind below.
            std::string dir = make_dir("/mnt/" + std::to_string(n++));
            t += syst::step({"mount", "-t", "tmpfs", "-o", std::string("size=64k,") + words, "tmpfs", dir});
            t += syst::mount_at(dir);
        }
        // Read-only by letter, and its undoing in order.
        t += syst::step({"mount", "-r", "-t", "tmpfs", "-o", "size=64k", "r", make_dir("/mnt/r")});
        t += syst::mount_at("/mnt/r");
        // The later letter wins: -w after -r gives a writable mount.
        t += syst::step({"mount", "-r", "-w", "-t", "tmpfs", "-o", "size=64k", "w", make_dir("/mnt/w")});
        t += syst::mount_at("/mnt/w");
        // Remounting changes the flags of the mount there.
        t += syst::step({"mount", "-o", "remount,ro,noexec", "-t", "tmpfs", "w", "/mnt/w"});
        t += syst::mount_at("/mnt/w");
        // A remount passes a complete set of flags and not a change to the old ones. Leaving out
        // noexec is therefore enough to drop it, and the mount goes from ro,noexec back to rw.
        t += syst::step({"mount", "-o", "remount", "-w", "-t", "tmpfs", "w", "/mnt/w"});
        t += syst::mount_at("/mnt/w");
        // Bind and move: the kernel ignores the type that probing offers.
        make_dir("/mnt/0/sub");
        // The [/sub] in the expected line is the part of the filesystem that is mounted. Source
        // and options are those of the tmpfs on /mnt/0.
        t += syst::step({"mount", "-o", "bind", "/mnt/0/sub", make_dir("/mnt/bound")});
        t += syst::mount_at("/mnt/bound");
        t += syst::step({"mount", "-o", "move", "/mnt/bound", make_dir("/mnt/moved")});
        // Both ends are read, since a move must empty the old place as well as fill the new one.
        t += syst::mount_at("/mnt/bound") + syst::mount_at("/mnt/moved");
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ mount -t tmpfs -o size=64k,defaults tmpfs /mnt/0\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,ro tmpfs /mnt/1\n"
              "ro,relatime tmpfs tmpfs ro,size=64k\n"
              "$ mount -t tmpfs -o size=64k,nosuid,nodev,noexec tmpfs /mnt/2\n"
              "rw,nosuid,nodev,noexec,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,noatime tmpfs /mnt/3\n"
              "rw,noatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,nodiratime tmpfs /mnt/4\n"
              "rw,nodiratime,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,sync tmpfs /mnt/5\n"
              "rw,relatime tmpfs tmpfs rw,sync,size=64k\n"
              "$ mount -t tmpfs -o size=64k,sync,async tmpfs /mnt/6\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,noatime,atime tmpfs /mnt/7\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,nodiratime,diratime tmpfs /mnt/8\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,nodev,dev tmpfs /mnt/9\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,noexec,exec tmpfs /mnt/10\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,nosuid,suid tmpfs /mnt/11\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,ro,rw tmpfs /mnt/12\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -t tmpfs -o size=64k,RO,NoExec,mode=700 tmpfs /mnt/13\n"
              "ro,noexec,relatime tmpfs tmpfs ro,size=64k,mode=700\n"
              "$ mount -t tmpfs -o size=64k,noauto tmpfs /mnt/14\n"
              "rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -r -t tmpfs -o size=64k r /mnt/r\n"
              "ro,relatime tmpfs r ro,size=64k\n"
              "$ mount -r -w -t tmpfs -o size=64k w /mnt/w\n"
              "rw,relatime tmpfs w rw,size=64k\n"
              "$ mount -o remount,ro,noexec -t tmpfs w /mnt/w\n"
              "ro,noexec,relatime tmpfs w ro,size=64k\n"
              "$ mount -o remount -w -t tmpfs w /mnt/w\n"
              "rw,relatime tmpfs w rw,size=64k\n"
              "$ mount -o bind /mnt/0/sub /mnt/bound\n"
              "[/sub] rw,relatime tmpfs tmpfs rw,size=64k\n"
              "$ mount -o move /mnt/bound /mnt/moved\n"
              "(none)\n"
              "[/sub] rw,relatime tmpfs tmpfs rw,size=64k\n");
}

// An ext2 image for the root, or a skip when mke2fs is missing.
#define EXT2_IMAGE(var)                                                                                                \
    kxt::TempDir var##_dir;                                                                                            \
    std::string var##_path = syst::make_ext2(var##_dir, "ext2.img");                                                   \
    if (var##_path.empty())                                                                                            \
        GTEST_SKIP() << "no ext2 image (e2fsprogs' mke2fs)";                                                           \
    std::string var = kxt::read_file(var##_path)

// Writes a file of the root from its body.
void put(const std::string& path, const std::string& content) { kxt::write_file(path, content); }

// The first and third steps run in process, with their calls noted, because the types that were
// tried and refused cannot be seen from the final mount.
TEST(MountRoot, TypeAutoTriesTheListedTypesThenTheKernels)
{
    KXT_REQUIRE_SANDBOX();
    // Has to stand in the test's own body: the skip inside the macro returns from the enclosing
    // function. Afterwards image holds the bytes of the file, which in_root places into the new
    // root as /ext2.img.
    EXT2_IMAGE(image);
    auto r = syst::in_root(
        [] {
            std::string loop = syst::attach_loop("/ext2.img");
            if (loop.empty())
                return std::string("no loop device\n");
            std::string t;
            // Only the listed types, in order, without a '*' line.
            put("/etc/filesystems", "vfat\n# ext3\n\tbtrfs\next2 with words after\nxfs\n");
            // Calls are noted and also reach the kernel, which decides what fits the image. Of the
            // five lines in the list only vfat and ext2 are tried: the line with # and the one
            // that starts with a tab are passed over, the words after ext2 are dropped, and xfs is
            // not reached.
            t += syst::step_in_process(mount_main, {"mount", loop, make_dir("/mnt/a")}, noting(0, 0, true));
            t += syst::mount_at("/mnt/a");
            // No usable type at all: the failure is that no type fits.
            put("/etc/filesystems", "# nothing\n\n");
            // The message carries the errno text that the kernel also has for a type it does not
            // know.
            t += syst::step({"mount", loop, make_dir("/mnt/b")});
            // '*' goes on to the kernel's list, types that need a device only.
            put("/etc/filesystems", "vfat\n*\n");
            // One refusal more than in the first step: the kernel's list names ext3 before ext2,
            // and both come after the file's own vfat.
            t += syst::step_in_process(mount_main, {"mount", loop, make_dir("/mnt/c")}, noting(0, 0, true));
            t += syst::mount_at("/mnt/c");
            // Without the file, the kernel's list from its start (ext3
            // fails on this image).
            umount("/mnt/a");
            // Both mounts of the image have to be gone, because the kernel refuses to mount a
            // device read-only while it is still mounted writable elsewhere.
            umount("/mnt/c");
            unlink("/etc/filesystems");
            t += syst::step({"mount", "-o", "ro", loop, make_dir("/mnt/d")});
            t += syst::mount_at("/mnt/d");
            // Which loop device is free differs from run to run, so its name is replaced to keep
            // the expected text fixed.
            return syst::replaced(t, loop, "/dev/loopN");
        },
        {{"/ext2.img", image}});
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ mount /dev/loopN /mnt/a\n"
              "mount /dev/loopN /mnt/a vfat 0xc0ed0000 \n"
              "mount /dev/loopN /mnt/a ext2 0xc0ed0000 \n"
              "rw,relatime ext2 /dev/loopN rw\n"
              "$ mount /dev/loopN /mnt/b\n"
              "! mount: Mounting /dev/loopN on /mnt/b failed: No such device\n"
              "[1]\n"
              "$ mount /dev/loopN /mnt/c\n"
              "mount /dev/loopN /mnt/c vfat 0xc0ed0000 \n"
              "mount /dev/loopN /mnt/c ext3 0xc0ed0000 \n"
              "mount /dev/loopN /mnt/c ext2 0xc0ed0000 \n"
              "rw,relatime ext2 /dev/loopN rw\n"
              "$ mount -o ro /dev/loopN /mnt/d\n"
              "ro,relatime ext2 /dev/loopN ro\n");
}

// Each step pairs one cause with its wording: an unknown type, a missing directory, a user without
// the right to mount, and a read-only device.
TEST(MountRoot, FailuresAreReportedWithTheKernelsReason)
{
    KXT_REQUIRE_SANDBOX();
    EXT2_IMAGE(image);
    auto r = syst::in_root(
        [] {
            std::string t;
            t += syst::step({"mount", "-t", "nosuchfs", "x", make_dir("/mnt/a")});
            t += syst::step({"mount", "-t", "tmpfs", "x", "/mnt/missing"});
            // The command would succeed for root, since the directory exists and the type is
            // known. Here the kernel's EPERM leads to the short message of the injected case
            // above.
            t += syst::step({"mount", "-t", "tmpfs", "x", "/mnt/a"}, 65534);
            std::string ro = syst::attach_loop("/ext2.img", true);
            // For a device that is itself read-only the kernel answers EACCES and not EROFS, so
            // there is no warning and no second try. The next step, with -r, mounts the same
            // device.
            t += syst::step({"mount", "-t", "ext2", ro, make_dir("/mnt/ro")});
            t += syst::step({"mount", "-r", "-t", "ext2", ro, "/mnt/ro"});
            t += syst::mount_at("/mnt/ro");
            // Fake: all but the call.
            t += syst::step({"mount", "-f", "-t", "tmpfs", "x", "/mnt/a"});
            // /mnt/a has had only refused mounts so far, so (none) shows that -f left it alone.
            t += syst::mount_at("/mnt/a");
            return syst::replaced(t, ro, "/dev/loopN");
        },
        {{"/ext2.img", image}});
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ mount -t nosuchfs x /mnt/a\n"
              "! mount: Mounting x on /mnt/a failed: No such device\n"
              "[1]\n"
              "$ mount -t tmpfs x /mnt/missing\n"
              "! mount: Mounting x on /mnt/missing failed: No such file or directory\n"
              "[1]\n"
              "$ mount -t tmpfs x /mnt/a\n"
              "! mount: permission denied. (are you root?)\n"
              "[1]\n"
              "$ mount -t ext2 /dev/loopN /mnt/ro\n"
              "! mount: Mounting /dev/loopN on /mnt/ro failed: Permission denied\n"
              "[1]\n"
              "$ mount -r -t ext2 /dev/loopN /mnt/ro\n"
              "ro,relatime ext2 /dev/loopN ro\n"
              "$ mount -f -t tmpfs x /mnt/a\n"
              "(none)\n");
}

TEST(MountRoot, OneOperandIsLookedUpInFstab)
{
    KXT_REQUIRE_SANDBOX();
    auto r = syst::in_root([] {
        std::string t;
        // Runs before the table is written, to pin the message for a file that is not there.
        t += syst::step({"mount", "/mnt/t"});
        // Two entries share /mnt/t, and their sources and sizes differ, so the table line tells
        // which one was used. It is t1 with 64k.
        put("/etc/fstab",
            "# device dir type options\n"
            "t1 /mnt/t tmpfs size=64k,noexec,mode=711 0 0\n"
            "t2 /mnt/t tmpfs size=32k 0 0\n"
            "/dev/zero /mnt/z tmpfs size=16k,nodev 0 0\n");
        make_dir("/mnt/t");
        make_dir("/mnt/z");
        // By mount point, the first entry that fits, with its options.
        t += syst::step({"mount", "/mnt/t/"});
        t += syst::mount_at("/mnt/t");
        // By device.
        t += syst::step({"mount", "/dev/zero"});
        t += syst::mount_at("/mnt/z");
        // A flag from the command line keeps the entry's options out.
        t += syst::step({"mount", "-r", "/mnt/z"});
        t += syst::mount_at("/mnt/z");
        // An operand without an entry is reported by name with status 1, whether or not options
        // come with it.
        t += syst::step({"mount", "/mnt/none"});
        t += syst::step({"mount", "-o", "ro", "nowhere"});
        return t;
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ mount /mnt/t\n"
              "! mount: \n"
              "! Cannot read /etc/fstab: No such file or directory\n"
              "[1]\n"
              "$ mount /mnt/t/\n"
              "rw,noexec,relatime tmpfs t1 rw,size=64k,mode=711\n"
              "$ mount /dev/zero\n"
              "rw,nodev,relatime tmpfs /dev/zero rw,size=16k\n"
              "$ mount -r /mnt/z\n"
              "ro,relatime tmpfs /dev/zero ro\n"
              "$ mount /mnt/none\n"
              "! Can't find /mnt/none in /etc/fstab\n"
              "[1]\n"
              "$ mount -o ro nowhere\n"
              "! Can't find nowhere in /etc/fstab\n"
              "[1]\n");
}

// One table holds entries to be mounted and others to be passed over, and the directories are read
// afterwards to see which was which.
TEST(MountRoot, AllMountsEverySuitableEntryWithItsOwnOptions)
{
    KXT_REQUIRE_SANDBOX();
    EXT2_IMAGE(image);
    auto r = syst::in_root(
        [] {
            std::string loop = syst::attach_loop("/ext2.img");
            for (const char* d : {"/mnt/a", "/mnt/b", "/mnt/c", "/mnt/e", "/mnt/s"})
                make_dir(d);
            // Only the entry for /mnt/missing may cause a message. The noauto entry, the swap
            // line, the type myswapfs and the repeated line for /mnt/e have to stay quiet.
            put("/etc/fstab",
                "a /mnt/a tmpfs size=64k,ro 0 0\n"
                "b /mnt/b tmpfs size=64k,noauto 0 0\n" +
                    loop + " /mnt/e ext2 defaults 0 0\n" + loop +
                    " /mnt/e ext2 defaults 0 0\n"
                    "/swapfile none swap sw 0 0\n"
                    "s /mnt/s myswapfs defaults 0 0\n"
                    "m /mnt/missing tmpfs defaults 0 0\n"
                    "c /mnt/c tmpfs size=64k,noexec 0 0\n");
            std::string t;
            // The command line's options play no part.
            t += syst::step({"mount", "-a", "-w", "-o", "nosuid"});
            for (const char* d : {"/mnt/a", "/mnt/b", "/mnt/c", "/mnt/e", "/mnt/s"})
                t += syst::mount_at(d);
            // The status is that of the last entry.
            put("/etc/fstab", "m /mnt/missing tmpfs defaults 0 0\nd /mnt/a tmpfs size=8k 0 0\n");
            // The failing entry is first and the good one last, so there is a message but no
            // failing status.
            t += syst::step({"mount", "-a"});
            put("/etc/fstab", "d /mnt/b tmpfs size=8k 0 0\nm /mnt/missing tmpfs defaults 0 0\n");
            // The same two outcomes in the opposite order: the message is unchanged, and now the
            // status is 1.
            t += syst::step({"mount", "-a"});
            unlink("/etc/fstab");
            t += syst::step({"mount", "-a"});
            return syst::replaced(t, loop, "/dev/loopN");
        },
        {{"/ext2.img", image}});
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ mount -a -w -o nosuid\n"
              "! mount: Mounting m on /mnt/missing failed: No such file or directory\n"
              "ro,relatime tmpfs a ro,size=64k\n"
              "(none)\n"
              "rw,noexec,relatime tmpfs c rw,size=64k\n"
              "rw,relatime ext2 /dev/loopN rw\n"
              "(none)\n"
              "$ mount -a\n"
              "! mount: Mounting m on /mnt/missing failed: No such file or directory\n"
              "$ mount -a\n"
              "! mount: Mounting m on /mnt/missing failed: No such file or directory\n"
              "[1]\n"
              "$ mount -a\n"
              "! mount: \n"
              "! Cannot read /etc/fstab: No such file or directory\n"
              "[1]\n");
}

TEST(MountRoot, TheListingShowsTheTableButRootfsAndNamesTheRealRootDevice)
{
    KXT_REQUIRE_SANDBOX();
    // The last argument makes /dev/root the source of the root mount. The command has to print the
    // node that has the root's device number instead, so the listing begins with /dev/fakeroot.
    auto r = syst::in_root(
        [] {
            // The node /dev/root stands for: a block device of the root's
            // number.
            syst::make_root_node("/dev/fakeroot");
            std::string t;
            // Left out of the listing for its source name alone: it is an ordinary tmpfs on a
            // directory like the one mounted next.
            t += syst::step({"mount", "-t", "tmpfs", "-o", "size=64k", "rootfs", make_dir("/mnt/r")});
            t += syst::step({"mount", "-t", "tmpfs", "-o", "size=64k,ro", "other", make_dir("/mnt/o")});
            t += syst::step({"mount"});
            // Without operands -t picks lines from the listing by type. A type that matches
            // nothing prints nothing and is still a success.
            t += syst::step({"mount", "-t", "proc"});
            t += syst::step({"mount", "-t", "none"});
            return t;
        },
        {}, "/dev/root");
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ mount -t tmpfs -o size=64k rootfs /mnt/r\n"
              "$ mount -t tmpfs -o size=64k,ro other /mnt/o\n"
              "$ mount\n"
              "/dev/fakeroot on / type tmpfs (rw,relatime,mode=755)\n"
              "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)\n"
              "other on /mnt/o type tmpfs (ro,relatime,size=64k)\n"
              "$ mount -t proc\n"
              "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)\n"
              "$ mount -t none\n");
}

TEST(MountRoot, WithoutTheMountTableTheListingFails)
{
    KXT_REQUIRE_SANDBOX();
    SKIP_WHERE_PROC_IS_NEEDED();
    auto r = syst::in_root([] {
        // Takes /proc/mounts away, which the listing reads, so the error has to name that file.
        umount("/proc");
        return syst::step({"mount"});
    });
    REQUIRE_ROOT_WORLD(r);
    EXPECT_EQ(r.out,
              "$ mount\n"
              "! mount: /proc/mounts: No such file or directory\n"
              "[1]\n");
}

} // namespace
