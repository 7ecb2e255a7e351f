/*
 * Shuts the fuzzing process off from the machine and turns raw input bytes into descriptors,
 * argument vectors and files for the code under test. Isolation steps the kernel refuses end in
 * skip, while failed file, folder and socket work aborts. The state shared by run_catching_exit
 * and the replacement exit is exit_trap: while it is set, exit jumps back to the harness, and
 * while it is null the call goes on to the C library. absolute_paths has to run before
 * enter_private_folder, because it resolves names against the folder current at that moment.
 */
#include "fuzz_support.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kxfuzz {

namespace {

[[noreturn]] void skip(const char* what)
{
    fprintf(stderr, "skipped: %s: %s\n", what, strerror(errno));
    _exit(skip_status);
}

// The text goes out in one write, as the kernel requires for the id maps under /proc; a short
// write counts as failure.
bool write_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

// Gives up what no parser needs: packet sockets (creating and closing one
// costs milliseconds, refusing it nothing), and setting the clock or
// rebooting, whatever path the code under test might find to them.
void drop_capabilities()
{
    // Version 3 splits the capability set into two 32-bit words, hence two data elements; pid 0
    // means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        skip("capget");
    for (int cap : {CAP_NET_RAW, CAP_SYS_TIME, CAP_SYS_BOOT}) {
        // The quotient picks the word and the remainder the bit: CAP_SYS_TIME is 25, so bit 25 of
        // data[0] is cleared. Clearing the permitted bit as well keeps the capability from being
        // raised again.
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    if (syscall(SYS_capset, &header, data) != 0)
        skip("capset");
}

sigjmp_buf* exit_trap = nullptr;

} // namespace

void isolate()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0)
            skip("private network and IPC namespaces");
    } else {
        // Both ids are read before unshare, since in the new user namespace they show as the
        // overflow id until the maps are written.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWIPC) != 0)
            skip("private user, network and IPC namespaces");
        char map[64];
        snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        // Without privilege in the parent namespace, the kernel accepts gid_map only after
        // setgroups has been denied.
        if (!write_text("/proc/self/uid_map", map) || !write_text("/proc/self/setgroups", "deny"))
            skip("user namespace map");
        snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        if (!write_text("/proc/self/gid_map", map))
            skip("user namespace map");
    }
    // This comes last because unshare and the id maps may need capabilities themselves.
    drop_capabilities();
}

void forbid_new_processes()
{
#if defined(__x86_64__)
    constexpr uint32_t allow = SECCOMP_RET_ALLOW;
    constexpr uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;
    // clone3 looks missing, so the C library falls back to clone, whose
    // flags a filter can read.
    constexpr uint32_t missing = SECCOMP_RET_ERRNO | ENOSYS;
    // Jump operands count the instructions to skip when the test holds and when it fails. A fork
    // skips 3 and lands on the first refusal; a number other than clone skips 5 to the final
    // allow. A new instruction therefore means recounting each jump across it. The architecture is
    // tested first because system call numbers mean something only for a known one.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, missing),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        // Threads, and the leak checker's helper that shares the memory, but
        // no child of fork or vfork.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VFORK, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        BPF_STMT(BPF_RET | BPF_K, allow),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without CAP_SYS_ADMIN, a filter is accepted only once no_new_privs is set.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        skip("a filter against new processes");
#else
    errno = ENOSYS;
    skip("a filter against new processes on this machine");
#endif
}

void private_mounts()
{
    if (unshare(CLONE_NEWNS) != 0)
        skip("a private mount namespace");
    // A new namespace's mounts can still propagate to their peers, so the whole tree is made
    // private before anything is mounted over it.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        skip("private mounts");
}

void cover(const char* path, const char* with)
{
    if (mount(with, path, nullptr, MS_BIND, nullptr) != 0)
        skip(path);
}

void fresh_folder(const char* path)
{
    if (mount("fuzz", path, "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") != 0)
        skip(path);
}

void write_file(const char* path, const void* data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || (size && write(fd, data, size) != static_cast<ssize_t>(size)) || close(fd) != 0)
        abort();
}

void absolute_paths(int* argc, char*** argv)
{
    char here[4096];
    if (!getcwd(here, sizeof here))
        abort();
    static std::vector<std::string> kept;
    kept.reserve(static_cast<size_t>(*argc) + 1);
    bool has_prefix = false;
    auto absolute = [&](const std::string& path) {
        return path.empty() || path[0] == '/' ? path : here + ("/" + path);
    };
    for (int i = 1; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (arg[0] != '-') {
            arg = absolute(arg);
        } else if (size_t eq = arg.find('='); eq != std::string::npos) {
            std::string flag = arg.substr(0, eq);
            has_prefix = has_prefix || flag == "-artifact_prefix";
            // In /work, "-dict=words" becomes "-dict=/work/words"; other flags pass unchanged.
            if (flag == "-artifact_prefix" || flag == "-exact_artifact_path" || flag == "-dict")
                arg = flag + "=" + absolute(arg.substr(eq + 1));
        }
        kept.push_back(arg);
    }
    // With no prefix given, libFuzzer would write findings to the working folder, which may change
    // later. The closing slash matters because file names are appended directly.
    if (!has_prefix)
        kept.push_back(std::string("-artifact_prefix=") + here + "/");
    static std::vector<char*> args;
    args.push_back((*argv)[0]);
    // Pointers are taken only once kept is complete, and both vectors are static because argv
    // outlives this call.
    for (auto& k : kept)
        args.push_back(k.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

void enter_private_folder()
{
    static char folder[] = "/tmp/kx-fuzz.XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0)
        abort();
    // rmdir removes the folder only if it is empty by then.
    atexit([] { rmdir(folder); });
}

int run_catching_exit(void (*f)(void*), void* arg)
{
    sigjmp_buf here;
    sigjmp_buf* outer = exit_trap;
    // Returns 0 at first and the value from siglongjmp on a trapped exit: exit(3) arrives as 0x103
    // and is masked to 3. The outer trap is restored on both ways out, so calls can nest.
    int status = sigsetjmp(here, 1);
    if (status == 0) {
        exit_trap = &here;
        f(arg);
        exit_trap = outer;
        return -1;
    }
    exit_trap = outer;
    return status & 0xff;
}

Words::Words(const char* name, const uint8_t* data, size_t size, size_t most)
{
    text.emplace_back(name);
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    // The name is already in text, so up to most words follow it and the rest is dropped. "a\0\0b"
    // gives "a", "" and "b", but a final NUL adds no empty word.
    while (p < end && text.size() <= most) {
        const char* nul = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(end - p)));
        const char* stop = nul ? nul : end;
        text.emplace_back(p, static_cast<size_t>(stop - p));
        p = stop + 1;
    }
    // Growing text can move its strings, so their addresses are collected afterwards.
    for (auto& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
}

std::string next_part(const char*& p, const char* end)
{
    const char* nul = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(end - p)));
    std::string text(p, static_cast<size_t>((nul ? nul : end) - p));
    // At the end of the input p stays at end, and further calls give empty strings.
    p = nul ? nul + 1 : end;
    return text;
}

// The caller must read each datagram before sending the next, or it gets the older one first, and
// must leave the descriptor open for later calls.
int datagram(const uint8_t* data, size_t size)
{
    static int pair[2] = {-1, -1};
    if (pair[0] < 0) {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
            abort();
        int buffer = 1 << 20;
        setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    if (send(pair[1], data, size, 0) != static_cast<ssize_t>(size))
        abort();
    return pair[0];
}

int file_with(const uint8_t* data, size_t size)
{
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    // Writing left the offset at the end, where a read would find nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string file_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace kxfuzz

// Commands end the process on bad input through exit(); inside
// run_catching_exit that comes back to the harness as a status instead.
extern "C" void exit(int status) noexcept
{
    // The 0x100 bit keeps exit(0) distinct from the first return of sigsetjmp.
    if (kxfuzz::exit_trap)
        siglongjmp(*kxfuzz::exit_trap, status | 0x100);
    using exit_function = void (*)(int);
    // RTLD_NEXT finds the definition after this one, where a plain call would recurse.
    static auto real_exit = reinterpret_cast<exit_function>(dlsym(RTLD_NEXT, "exit"));
    real_exit(status);
    _exit(status);
}
