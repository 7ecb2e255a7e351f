/*
 * Builds a throwaway root on a tmpfs, moves the calling process into it and turns the commands run
 * there into text a test can compare. enter_root takes all it needs from the host first, then
 * pivots; afterwards the steps, the mount-table lookup and the loop binding work on the new tree.
 * in_root does this in a sandbox child and carries the body's text back through standard output.
 * Host programs are out of reach after the pivot, so make_ext2 and the first call of libraries
 * come before it.
 */
#include "private_root.h"

#include "sandbox.h"
#include "toolkit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <linux/major.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace syst {
namespace {

const char* const commands[] = {"mount", "umount", "insmod", "lsmod", "rmmod"};

// Reports the current errno, so call it before anything else can change it; the constant false
// lets callers write return fail(...).
bool fail(const std::string& what)
{
    std::fprintf(stderr, "private root: %s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

// Makes each prefix that ends at a slash: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the
// empty prefix before the leading slash, and an empty path succeeds without making anything.
bool make_path(const std::string& path)
{
    for (size_t i = 1; i <= path.size(); ++i)
        if ((i == path.size() || path[i] == '/') && mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    return true;
}

bool copy_file(const std::string& from, const std::string& to, mode_t mode)
{
    std::string content = kxt::read_file(from);
    // An empty read counts as a failure, so an empty file cannot be copied.
    if (content.empty() || !make_path(to.substr(0, to.rfind('/'))))
        return false;
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return ok;
}

// The shared objects the executable loads, as the host's ldd lists them
// (none for a static executable).
std::vector<std::string> libraries()
{
    // Runs ldd once per process; later calls return the same list, even where ldd no longer
    // exists.
    static const std::vector<std::string> found = [] {
        std::vector<std::string> paths;
        kxt::Result r = kxt::run_host({"ldd", kxt::executable()});
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t at = line.find("=> /");
            // In "libc.so.6 => /lib/libc.so.6 (0x...)" the arrow's offset plus 3 is the slash. The
            // loader's line has no arrow and starts with its path; a line whose first word is no
            // absolute path, such as the vdso's, is skipped.
            size_t start = at != std::string::npos ? at + 3 : line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] != '/')
                continue;
            paths.push_back(line.substr(start, line.find(' ', start) - start));
        }
        return paths;
    }();
    return found;
}

// base must already be a mount point and .old must lie below it, as pivot_root demands; the tmpfs
// mounted by enter_root provides both.
bool pivot(const std::string& base)
{
    std::string old = base + "/.old";
    if (mkdir(old.c_str(), 0700) != 0)
        return fail("mkdir " + old);
    if (syscall(SYS_pivot_root, base.c_str(), old.c_str()) != 0)
        return fail("pivot_root");
    if (chdir("/") != 0)
        return fail("chdir /");
    // Lazy, because the old root still carries the host's other mounts and a plain unmount would
    // fail with EBUSY.
    if (umount2("/.old", MNT_DETACH) != 0)
        return fail("detaching the old root");
    rmdir("/.old");
    return true;
}

std::string quoted(const std::vector<std::string>& argv)
{
    std::string line = "$";
    for (const auto& a : argv)
        line += " " + (a.empty() || a.find(' ') != std::string::npos ? "'" + a + "'" : a);
    return line + "\n";
}

// For {"mount"} with error text "bad" and status 1: "$ mount", "! bad", "[1]", one to a line. out
// goes in unchanged, while a last error line without a newline gains one.
std::string transcript(const std::vector<std::string>& argv, const std::string& out, const std::string& err, int status)
{
    std::string t = quoted(argv) + out;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line))
        t += "! " + line + "\n";
    if (status != 0)
        t += "[" + std::to_string(status) + "]\n";
    return t;
}

} // namespace

bool enter_root(const std::string& base, const RootFiles& files, const std::string& source)
{
    const std::vector<std::string>& libs = libraries();
    struct stat control;
    // Asked while the host's /dev is visible: the node made below copies this device number.
    // Without it the root has no loop-control and attach_loop fails.
    bool loops = stat("/dev/loop-control", &control) == 0;
    if (mount(source.c_str(), base.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return fail("tmpfs on " + base);
    for (const char* dir : {"/bin", "/etc", "/dev", "/mnt", "/tmp", "/proc"})
        if (!make_path(base + dir))
            return fail(std::string("mkdir ") + dir);
    if (!copy_file(kxt::executable(), base + "/bin/kestrix", 0755))
        return fail("copying the executable");
    // The target is relative, so the links resolve inside /bin both before and after the pivot.
    for (const char* name : commands)
        if (symlink("kestrix", (base + "/bin/" + name).c_str()) != 0)
            return fail(std::string("link ") + name);
    // Kept at the host's absolute paths, where the dynamic loader will look for them.
    for (const auto& lib : libs)
        if (!copy_file(lib, base + lib, 0755))
            return fail("copying " + lib);
    if (mknod((base + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod((base + "/dev/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0)
        return fail("making /dev nodes");
    if (loops && mknod((base + "/dev/loop-control").c_str(), S_IFCHR | 0600, control.st_rdev) != 0)
        return fail("making /dev/loop-control");
    // Paths are appended to base as they are, so each must begin with a slash.
    for (const auto& [path, content] : files) {
        if (!make_path(base + path.substr(0, path.rfind('/'))))
            return fail("mkdir for " + path);
        kxt::write_file(base + path, content);
    }
    if (!pivot(base))
        return false;
    setenv("TMPDIR", "/tmp", 1);
    // Mounted after the pivot, so that it lands in the new root and shows the caller's PID
    // namespace; mount_at reads it.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return fail("mounting /proc");
    return true;
}

RootResult in_root(const std::function<std::string()>& body, const RootFiles& files, const std::string& source)
{
    kxt::TempDir base;
    kxt::SandboxSpec spec;
    spec.pid = true;
    spec.timeout_ms = 60000;
    kxt::SandboxResult r = kxt::sandbox_call(spec, [&] {
        // 99 tells a root that could not be built from a body that ran, which gives 0; fail's
        // message is then in err.
        if (!enter_root(base.path(), files, source))
            return 99;
        std::string text = body();
        std::fputs(text.c_str(), stdout);
        return 0;
    });
    return {r.status, r.out, r.err, r.refused};
}

// After enter_root, "/" is the tmpfs, so the node carries the tmpfs's device number. A failure is
// only printed.
void make_root_node(const std::string& path)
{
    struct stat root;
    if (stat("/", &root) != 0 || mknod(path.c_str(), S_IFBLK | 0600, root.st_dev) != 0)
        fail("making " + path);
}

// argv must not be empty: argv[0] picks the link in /bin and is also the name the executable sees.
std::string step(const std::vector<std::string>& argv, int uid)
{
    if (uid < 0) {
        kxt::Result r = kxt::run_argv("/bin/" + argv[0], argv);
        return transcript(argv, r.out, r.err, r.status);
    }
    // As another user: the same through a child that drops root first.
    Call c = call_main(
        [](int, char** args) -> int {
            execv((std::string("/bin/") + args[0]).c_str(), args);
            return 127;
        },
        argv,
        [uid] {
            // The group goes first, since a process that has given up root may no longer change
            // it. uid serves as both numbers; 126 marks a failed drop, 127 a failed exec.
            if (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)
                _exit(126);
        });
    return transcript(argv, c.out, c.err, c.status);
}

std::string step_in_process(main_fn main, const std::vector<std::string>& argv, const std::function<void()>& prepare)
{
    Call c = call_main(main, argv, prepare);
    std::string t = transcript(argv, c.out, c.err, c.status);
    return c.trace.empty() ? t : t + c.trace;
}

// Later mounts come later in the table, so the last match is the top one. The loop to "-" skips a
// varying number of optional fields: "36 35 8:1 /sub /mnt rw shared:1 - ext2 /dev/sda1 ro" gives
// "[/sub] rw ext2 /dev/sda1 ro".
std::string mount_at(const std::string& path)
{
    std::ifstream info("/proc/self/mountinfo");
    std::string line, found = "(none)\n";
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point, options, field;
        fields >> id >> parent >> numbers >> root >> point >> options;
        while (fields >> field && field != "-") { }
        std::string type, source, super;
        fields >> type >> source >> super;
        if (point == path)
            found = (root == "/" ? "" : "[" + root + "] ") + options + " " + type + " " + source + " " + super + "\n";
    }
    return found;
}

std::string attach_loop(const std::string& file, bool read_only)
{
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int backing = open(file.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (control < 0 || backing < 0) {
        fail("opening /dev/loop-control and " + file);
        return "";
    }
    // Other tests take free devices too: a device taken between the
    // question and the binding is passed over.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        std::string node = "/dev/loop" + std::to_string(n);
        // A node left in /dev under this name would make mknod fail with EEXIST.
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(LOOP_MAJOR, n)) != 0)
            break;
        // Kept open while the sandbox lives; cleared when it ends.
        int device = open(node.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (device < 0)
            break;
        loop_config config{};
        config.fd = static_cast<uint32_t>(backing);
        // With autoclear the kernel drops the binding at the last close, so device stays open on
        // success; closing it here would free the loop before anyone could mount it.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        if (ioctl(device, LOOP_CONFIGURE, &config) == 0) {
            close(backing);
            close(control);
            return node;
        }
        // Saved because close and unlink may overwrite errno; only EBUSY, a device lost to someone
        // else, is worth another attempt.
        int error = errno;
        close(device);
        unlink(node.c_str());
        if (error != EBUSY)
            break;
    }
    fail("binding a loop device to " + file);
    close(backing);
    close(control);
    return "";
}

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    // An empty what would match everywhere and the loop would not end. Searching on after the
    // inserted text lets with contain what: "a" to "aa" turns "ba" into "baa".
    if (what.empty())
        return text;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::string make_ext2(const kxt::TempDir& dir, const std::string& name, int kib)
{
    std::string path = dir.path() + "/" + name;
    // /sbin is often not in an ordinary user's PATH, so it is tried first.
    const char* mke2fs = access("/sbin/mke2fs", X_OK) == 0 ? "/sbin/mke2fs" : "mke2fs";
    kxt::Result r = kxt::run_host({mke2fs, "-q", "-F", "-t", "ext2", "-O", "^resize_inode", path, std::to_string(kib)});
    if (r.status != 0)
        std::fprintf(stderr, "mke2fs: %s", r.err.c_str());
    return r.status == 0 ? path : "";
}

} // namespace syst
