// A root of the test's own for mount and umount: inside a sandbox child
// (private mount namespace, its own PID namespace) a tmpfs is filled with
// a copy of the executable, its links and libraries and the test's files,
// and becomes "/" by pivot_root, the old root detached; so the mount table
// holds only mounts the test made, and neither remounting nor unmounting
// can reach a file system of the machine.
//
//     kxt::SandboxSpec spec;
//     spec.pid = true;
//     auto r = kxt::sandbox_call(spec, [&] {
//         if (!syst::enter_root(base.path(), {{"/etc/fstab", "..."}}))
//             return 99;
//         std::string t = syst::step({"mount", "-t", "tmpfs", "x", "/mnt"});
//         t += syst::mount_at("/mnt");
//         std::fputs(t.c_str(), stdout);
//         return 0;
//     });
#pragma once

#include "harness.h"
#include "in_process.h"

#include <functional>

#include <string>
#include <utility>
#include <vector>

namespace syst {

// Files of the root: path in the root, content.
using RootFiles = std::vector<std::pair<std::string, std::string>>;

// In the sandbox child: builds the root on a tmpfs at base (a folder of the
// caller's) named source, pivots into it and mounts /proc there; false
// after a message on standard error. The root has /bin (the executable
// and a link per command), /etc, /dev (null, zero, loop-control), /mnt,
// /tmp and /proc.
bool enter_root(const std::string& base, const RootFiles& files = {}, const std::string& source = "rootfs");

// Runs body in such a root (its own mount and PID namespaces) built from
// files on a tmpfs named source; the result's output is body's text.
struct RootResult {
    int status = -1;
    std::string out;     // body's text
    std::string err;     // what went wrong on the way
    std::string refused; // not empty: why no sandbox could be made
};
RootResult in_root(const std::function<std::string()>& body, const RootFiles& files = {},
                   const std::string& source = "rootfs");

// In a test body: skips where no sandbox could be made, fails where the
// root could not be built.
#define REQUIRE_ROOT_WORLD(r)                                                                                          \
    do {                                                                                                               \
        if (!(r).refused.empty())                                                                                      \
            GTEST_SKIP() << (r).refused;                                                                               \
        ASSERT_EQ((r).status, 0) << (r).err;                                                                           \
    } while (0)

// A block device node of the root's own number: what "/dev/root" in the
// mount table stands for.
void make_root_node(const std::string& path);

// Runs the command of the root: "$ argv\n", then its standard output, its
// standard error with each line marked "! ", and "[status]\n" unless 0.
// uid not -1: runs as that user.
std::string step(const std::vector<std::string>& argv, int uid = -1);
// The same through the command's main in a child (with prepare run first).
std::string step_in_process(main_fn main, const std::vector<std::string>& argv,
                            const std::function<void()>& prepare = {});

// The top mount on path as /proc/self/mountinfo shows it: "[<root>] <mount options>
// <type> <source> <file-system options>\n" (the root when it is not "/"), or
// "(none)\n".
std::string mount_at(const std::string& path);

// A free loop device bound to file (auto-cleared once unmounted and no
// longer open here), its node made in /dev of the root: its path, or ""
// after a message.
std::string attach_loop(const std::string& file, bool read_only = false);

// text with every what replaced by with (names that differ from run to
// run, such as loop devices, out of transcripts).
std::string replaced(std::string text, const std::string& what, const std::string& with);

// An ext2 image of the given size made by the host's mke2fs (before
// entering the root): its path under dir.
std::string make_ext2(const kxt::TempDir& dir, const std::string& name, int kib = 1024);

} // namespace syst
