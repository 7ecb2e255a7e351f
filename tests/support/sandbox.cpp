// Sandbox runner: see sandbox.h.
#include "sandbox.h"
#include "boot.h"
#include "toolkit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kxt {
namespace {

// Exit status of a child that refused; the reason travels on its own pipe.
constexpr int refused_status = 125;

// The inode of a /proc/self/ns entry identifies the namespace, so two processes share one exactly
// when these numbers match. 0 stands for a failed stat, which sandbox_supported takes as no
// namespace support.
ino_t namespace_of(const char* kind)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/ns/%s", kind);
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

// Ends the child with its reason on the control pipe. The text of errno is added when it is
// nonzero, so a caller whose failure is not a system call's clears errno first.
[[noreturn]] void refuse(int control, const std::string& why)
{
    std::string text = why;
    if (errno)
        text += std::string(": ") + std::strerror(errno);
    ssize_t ignored = write(control, text.data(), text.size());
    (void)ignored;
    // _exit rather than exit: the forked child must not run the test process's atexit handlers or
    // flush its copied stdio buffers.
    _exit(refused_status);
}

bool under(const std::string& path, const std::string& folder)
{
    // The slash test keeps siblings out: "/run/a" is under "/run", but "/running/a" and "/run"
    // itself are not.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A new network namespace starts with its loopback down. Failures are ignored here, so the payload
// still runs without it.
void bring_up_loopback()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct ifreq ifr { };
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

// Everything between entering the namespaces and running the payload.
// Runs in the child; reports through `control` and exits on failure.
void prepare(const SandboxSpec& spec, const std::string& nsswitch, int control, ino_t host_mnt, ino_t host_pid)
{
    // A stale errno would otherwise be appended to the refusal below, which no system call caused.
    errno = 0;
    if (namespace_of("mnt") == host_mnt)
        refuse(control, "still in the caller's mount namespace");
    // Both must hold: a PID namespace other than the caller's, and being its first process.
    if (spec.pid && (namespace_of("pid") == host_pid || getpid() != 1)) {
        errno = 0;
        refuse(control, "still in the caller's PID namespace");
    }
    // This has to come before the first mount: where "/" is shared, as on many hosts, a new mount
    // would propagate back to the caller's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse(control, "making mounts private");

    std::string prefix = spec.root;
    std::vector<std::string> made;
    for (const auto& dir : spec.tmpfs) {
        std::string at = prefix + dir;
        if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            refuse(control, "tmpfs on " + at);
        made.push_back(at);
    }
    std::vector<std::pair<std::string, std::string>> binds = spec.binds;
    // Going first lets a bind of the spec's own on /etc/nsswitch.conf be mounted over this one and
    // win.
    if (!nsswitch.empty())
        binds.insert(binds.begin(), {nsswitch, "/etc/nsswitch.conf"});
    for (const auto& [source, target] : binds) {
        std::string at = prefix + target;
        struct stat src, dst;
        // Sources are looked up after the tmpfs mounts and before the chroot, so they are host
        // paths, as seen with those mounts in place.
        if (stat(source.c_str(), &src) != 0)
            refuse(control, "bind source " + source);
        if (stat(at.c_str(), &dst) != 0) {
            // A missing target may be created only where that cannot write to the host's own tree:
            // anywhere below a given root, or under a tmpfs mounted above. Elsewhere it is a
            // refusal.
            bool ours = !prefix.empty();
            for (const auto& t : made)
                ours = ours || under(at, t);
            if (!ours)
                refuse(control, "bind target " + at);
            // A bind needs a target of the source's kind, a folder for a folder and a file for
            // anything else. A failed open hands -1 to close, which fails too, so one test of rc
            // covers both.
            int rc = S_ISDIR(src.st_mode) ? mkdir(at.c_str(), 0755)
                                          : close(open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            if (rc != 0)
                refuse(control, "making bind target " + at);
        }
        if (mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
            refuse(control, "binding " + source + " over " + at);
    }
    // Only now, since the bind sources are not reachable from inside the new root. The chdir
    // matters because chroot leaves the working directory outside.
    if (!prefix.empty()) {
        if (chroot(prefix.c_str()) != 0 || chdir("/") != 0)
            refuse(control, "entering root " + prefix);
    }
    if (spec.pid) {
        struct stat st;
        // A proc mount shows the PID namespace of the process that mounts it, so this belongs in
        // process 1 and not in its parent. After the chroot, "/proc" is the root's own folder;
        // without one there the mount is skipped.
        if (stat("/proc", &st) == 0 && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            refuse(control, "mounting /proc");
    }
    if (spec.net)
        bring_up_loopback();
}

// Owns both ends of a pipe; -1 marks an end that is closed or was never opened. Close-on-exec
// keeps the originals out of an executed command, while the dup2 copies on 0, 1 and 2 lose that
// flag and stay.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(fd, O_CLOEXEC) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void close_end(int i)
    {
        // Marking the end as closed makes a second call harmless and keeps the destructor from
        // closing a number that has since been reused.
        if (fd[i] >= 0)
            close(fd[i]);
        fd[i] = -1;
    }
};

constexpr char files_only_nsswitch[] =
    "passwd: files\ngroup: files\nshadow: files\ngshadow: files\nhosts: files\n"
    "networks: files\nprotocols: files\nservices: files\nethers: files\nrpc: files\n";

// A file of the caller's, removed when the run is over.
struct TempFile {
    std::string path;
    bool make(const char* content)
    {
        char name[] = "/tmp/kxt-sandbox-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            return false;
        size_t length = std::strlen(content);
        bool ok = write(fd, content, length) == static_cast<ssize_t>(length);
        // mkstemp creates the file with mode 0600; a payload that drops root must still be able to
        // read it.
        fchmod(fd, 0644);
        close(fd);
        // Set even after a short write, so that the destructor removes the file in that case too.
        path = name;
        return ok;
    }
    ~TempFile()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

// Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int status_of(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// Forks a child that enters the namespaces, prepares the mounts and calls payload, while the
// parent feeds its input and collects output, errors and refusal reason until it exits or times
// out. The payload is expected to leave by _exit or exec; returning from it counts as status 127.
SandboxResult run(const SandboxSpec& spec, const std::function<void()>& payload)
{
    SandboxResult result;
    if (!sandbox_supported(&result.refused))
        return result;

    // Read before the fork, so that prepare can compare the child's namespaces with the caller's.
    ino_t host_mnt = namespace_of("mnt");
    ino_t host_pid = namespace_of("pid");
    Pipe in, out, err, control;
    if (in.fd[0] < 0 || out.fd[0] < 0 || err.fd[0] < 0 || control.fd[0] < 0) {
        result.refused = "pipe: " + std::string(std::strerror(errno));
        return result;
    }

    TempFile nsswitch;
    if (spec.files_only && !nsswitch.make(files_only_nsswitch)) {
        result.refused = "writing nsswitch.conf: " + std::string(std::strerror(errno));
        return result;
    }

    int flags = CLONE_NEWNS | (spec.pid ? CLONE_NEWPID : 0) | (spec.net ? CLONE_NEWNET : 0) |
        (spec.uts ? CLONE_NEWUTS : 0) | (spec.ipc ? CLONE_NEWIPC : 0);
    // Empties the stdio buffers before they are duplicated; otherwise a flush in the child would
    // write the test's pending output a second time, into the captured pipes.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        result.refused = "fork: " + std::string(std::strerror(errno));
        return result;
    }
    if (child == 0) {
        // A process group of its own lets the time-out kill the child's descendants along with it.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in.fd[0], 0);
        dup2(out.fd[1], 1);
        dup2(err.fd[1], 2);
        int report = control.fd[1];
        errno = 0;
        if (unshare(flags) != 0)
            refuse(report, "unshare");
        // unshare with CLONE_NEWPID moves only later children into the new namespace, not the
        // caller, so a second fork is needed.
        if (spec.pid) {
            // The first child in the new PID namespace is its process 1.
            pid_t init = fork();
            if (init < 0)
                refuse(report, "fork into the PID namespace");
            if (init > 0) {
                int ws = 0;
                // The middle process stays outside the namespace just to pass on process 1's end,
                // coded as status_of does, so the parent sees one child either way.
                while (waitpid(init, &ws, 0) < 0 && errno == EINTR) { }
                _exit(WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
            }
            // The parent-death signal is not inherited across fork, so process 1 asks for it
            // again, this time tied to the middle process.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        }
        prepare(spec, nsswitch.path, report, host_mnt, host_pid);
        // A payload that never executes anything would otherwise keep the report pipe open, as
        // close-on-exec has no effect on it.
        close(report);
        payload();
        _exit(127);
    }

    // While the parent held the write ends of out, err and control, reading them could never reach
    // end of file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    control.close_end(1);

    size_t written = 0;
    if (spec.input.empty())
        in.close_end(1);
    else
        fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    std::string why;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec.timeout_ms);
    int wstatus = 0;
    bool exited = false;
    while (!exited) {
        // The set is rebuilt on each round because pipes drop out as they close. sinks[i] is the
        // string that fds[i] feeds; the input slot has none and is told apart by in_slot.
        pollfd fds[4];
        nfds_t n = 0;
        std::string* sinks[4] = {};
        if (out.fd[0] >= 0) {
            sinks[n] = &result.out;
            fds[n++] = {out.fd[0], POLLIN, 0};
        }
        if (err.fd[0] >= 0) {
            sinks[n] = &result.err;
            fds[n++] = {err.fd[0], POLLIN, 0};
        }
        if (control.fd[0] >= 0) {
            sinks[n] = &why;
            fds[n++] = {control.fd[0], POLLIN, 0};
        }
        int in_slot = -1;
        if (in.fd[1] >= 0) {
            in_slot = static_cast<int>(n);
            fds[n++] = {in.fd[1], POLLOUT, 0};
        }
        // The 20 ms bound makes the loop reach the exit and deadline checks even when no pipe
        // stirs. With every pipe closed, n is 0 and this is a plain sleep.
        poll(fds, n, 20);
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (static_cast<int>(i) == in_slot) {
                ssize_t w = write(in.fd[1], spec.input.data() + written, spec.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // A real write error drops the rest of the input: counting it as written closes
                // the pipe just below.
                if (w < 0 && errno != EAGAIN)
                    written = spec.input.size();
                if (written == spec.input.size())
                    in.close_end(1);
                continue;
            }
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == out.fd[0])
                    out.close_end(0);
                else if (fds[i].fd == err.fd[0])
                    err.close_end(0);
                else
                    control.close_end(0);
            }
        }
        // The child's exit ends the loop, not end of file on the pipes, since a background
        // descendant may hold those open indefinitely.
        if (waitpid(child, &wstatus, WNOHANG) == child) {
            exited = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            // The group goes first. The second kill reaches the child itself if it has not yet run
            // setpgid. The blocking waitpid then reaps it.
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            waitpid(child, &wstatus, 0);
            exited = true;
        }
    }
    // What is left in the pipes; descendants that kept them open are not
    // waited for.
    for (Pipe* p : {&out, &err, &control}) {
        if (p->fd[0] < 0)
            continue;
        // Nonblocking, so the read stops with EAGAIN at an empty pipe that a descendant still
        // holds open.
        fcntl(p->fd[0], F_SETFL, O_NONBLOCK);
        std::string& sink = p == &out ? result.out : p == &err ? result.err : why;
        char buf[4096];
        ssize_t r;
        while ((r = read(p->fd[0], buf, sizeof buf)) > 0)
            sink.append(buf, static_cast<size_t>(r));
    }
    result.status = status_of(wstatus);
    // Both signs are required: a payload may exit with 125 itself, and without a reason on the
    // control pipe that is an ordinary result.
    if (!why.empty() && result.status == refused_status) {
        result.refused = why;
        result.status = -1;
    }
    return result;
}

} // namespace

bool sandbox_supported(std::string* why)
{
    std::string reason;
    if (geteuid() != 0)
        reason = "sandboxes need root";
    else if (namespace_of("mnt") == 0)
        reason = "no namespace files in /proc/self/ns";
    // Written on success as well, as an empty string, so an earlier reason in the caller's string
    // is cleared.
    if (why)
        *why = reason;
    return reason.empty();
}

// fn runs in a forked copy of the test process, so what it changes in memory is lost. Only the low
// eight bits of its result survive as the exit status: 256 arrives as 0.
SandboxResult sandbox_call(const SandboxSpec& spec, const std::function<int()>& fn)
{
    return run(spec, [&] {
        int status = fn();
        // _exit does not flush stdio, so buffered output of fn would be lost without this.
        std::fflush(nullptr);
        _exit(status);
    });
}

SandboxResult sandbox_exec(const SandboxSpec& spec, const std::vector<std::string>& argv)
{
    return run(spec, [&] {
        // putenv keeps the pointer instead of copying, which works because spec outlives the exec.
        // Setting the variables first lets a PATH among them steer execvp's search.
        for (const auto& e : spec.env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (!args[0]) {
            std::fputs("sandbox_exec: empty argv\n", stderr);
            _exit(127);
        }
        execvp(args[0], args.data());
        // Reached only when execvp failed. The message lands in the result's err, and 127 is the
        // shell's status for a command not found.
        std::fprintf(stderr, "sandbox_exec: %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    });
}

// ---- process 1 in a machine of its own -------------------------------------

namespace {

// What a dynamic executable loads, as ldd lists it (nothing for a static
// one).
std::vector<std::string> runtime_files(const std::string& program)
{
    std::vector<std::string> files;
    Result r = run_host({"ldd", program});
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        // Takes the path after the arrow, or the line's first word without one: "libc.so.6 =>
        // /lib/libc.so.6 (0x7f00)" gives "/lib/libc.so.6". Lines whose candidate is not absolute,
        // such as the vdso's or "not found", are skipped.
        size_t arrow = line.find("=> ");
        size_t start = arrow != std::string::npos ? arrow + 3 : line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] != '/')
            continue;
        files.push_back(line.substr(start, line.find(" (", start) - start));
    }
    return files;
}

// Runs a host command for the Boot constructor. On failure why becomes the program, its last
// argument and its stderr; on success why is left alone.
bool host_ok(const std::vector<std::string>& argv, std::string& why)
{
    Result r = run_host(argv);
    if (r.status != 0)
        why = argv[0] + " " + argv.back() + ": " + r.err;
    return r.status == 0;
}

// Drops the "<priority>" and the time stamp of a datagram from the C
// library's syslog client.
std::string without_stamp(const std::string& datagram)
{
    size_t close = datagram.find('>');
    constexpr size_t stamp = 16; // "Mmm dd hh:mm:ss "
    // "<30>Jan  1 00:00:00 init: hi" has its '>' at 3, so the text starts at 3 + 1 + 16 = 20 and
    // "init: hi" remains. A datagram without the prefix, or too short for the stamp, is returned
    // whole.
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos || datagram.size() < close + 1 + stamp)
        return datagram;
    return datagram.substr(close + 1 + stamp);
}

int wait_status_to_code(int st) { return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st); }

} // namespace

// Builds the root tree on the host, then starts the machine on it. An early return leaves ok_
// false and the reason in why_; ok_ turns true only at the very end, and the methods that use the
// machine's descriptors check it first.
Boot::Boot(const BootSpec& spec)
{
    if (!sandbox_supported(&why_))
        return;
    tree_ = std::make_unique<TempDir>();
    const std::string& tree = tree_->path();
    // The root's own mode: every user of the machine may walk it.
    chmod(tree.c_str(), 0755);
    for (const char* dir : {"/bin", "/etc", "/tmp", "/dev", "/proc"})
        tree_->dir(dir + 1);
    if (!host_ok({"cp", executable(), tree + "/bin/kestrix"}, why_) ||
        !host_ok({"sh", KX_SOURCE_DIR "/scripts/install-links.sh", tree, KX_BINARY_DIR "/install-links.list"}, why_))
        return;
    // The links must be installed before they can be taken out. A name absent from one of these
    // folders just makes unlink fail, which is ignored.
    for (const auto& name : spec.without)
        for (const char* dir : {"", "/bin", "/sbin", "/usr/bin", "/usr/sbin"})
            unlink((tree + dir + "/" + name).c_str());
    for (const auto& file : runtime_files(executable())) {
        std::string at = tree + file;
        // Each library keeps its host path, where the loader looks for it. cp -L copies the file
        // behind a symlink, whose target might not exist in the tree.
        if (!host_ok({"mkdir", "-p", at.substr(0, at.rfind('/'))}, why_) || !host_ok({"cp", "-L", file, at}, why_))
            return;
    }
    if (spec.has_inittab)
        tree_->file("etc/inittab", spec.inittab);
    for (const auto& f : spec.files) {
        // Paths must not be empty, as back() needs a character, and are written with a leading
        // slash, which substr(1) strips below.
        if (f.path.back() == '/') {
            host_ok({"mkdir", "-p", tree + f.path}, why_);
            continue;
        }
        std::string at = tree_->file(f.path.substr(1), f.content);
        if (f.content.rfind("#!", 0) == 0)
            chmod(at.c_str(), 0755);
    }

    kxboot::Spec machine;
    machine.tree = tree;
    machine.argv = spec.argv;
    machine.env = spec.env;
    // The sanitizers' settings reach the sanitized build inside.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = getenv(name))
            machine.env.push_back(std::string(name) + "=" + value);
    machine.console = spec.console;
    machine.terminals = spec.terminals;
    machine.log_socket = true;
    machine.stdio_console = spec.stdio_console;
    machine_ = std::make_unique<kxboot::Machine>();
    if (!machine_->start(machine)) {
        why_ = "machine: " + machine_->why();
        return;
    }
    // One buffer per terminal, the console at 0 and spec.terminals[i] at i + 1, the numbering
    // terminal_fd maps back.
    screens_.resize(1 + spec.terminals.size());
    // pump reads each descriptor until nothing is left, so a blocking one would hang it.
    for (size_t i = 0; i < screens_.size(); ++i)
        fcntl(terminal_fd(i), F_SETFL, O_NONBLOCK);
    fcntl(machine_->log(), F_SETFL, O_NONBLOCK);
    ok_ = true;
}

Boot::~Boot() = default;

pid_t Boot::init() const { return machine_ ? machine_->init() : -1; }

int Boot::terminal_fd(size_t i) const { return i == 0 ? machine_->console() : machine_->terminal(i - 1); }

// Waits up to timeout_ms for any terminal or the log to have data, then drains them all into
// screens_ and raw_log_. The other methods see output only through these buffers, so they call
// this before looking.
void Boot::pump(int timeout_ms)
{
    if (!ok_)
        return;
    std::vector<pollfd> fds;
    for (size_t i = 0; i < screens_.size(); ++i)
        fds.push_back({terminal_fd(i), POLLIN, 0});
    fds.push_back({machine_->log(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0)
        return;
    char buf[8192];
    for (size_t i = 0; i < screens_.size(); ++i) {
        ssize_t n;
        while ((n = read(fds[i].fd, buf, sizeof buf)) > 0)
            screens_[i].append(buf, static_cast<size_t>(n));
    }
    ssize_t n;
    // Zero is accepted here, unlike for the terminals: an empty datagram is still a message. The
    // loop ends when recv fails, normally with EAGAIN.
    while ((n = recv(machine_->log(), buf, sizeof buf, 0)) >= 0)
        raw_log_.emplace_back(buf, static_cast<size_t>(n));
}

std::string Boot::screen(size_t terminal)
{
    pump(0);
    return terminal < screens_.size() ? screens_[terminal] : std::string();
}

// Counts over everything shown since the start, not since the last call, so waiting for a text to
// appear again takes a higher count. The check comes before the deadline test, so a timeout of 0
// still looks once.
bool Boot::shows(const std::string& text, int count, int timeout_ms, size_t terminal)
{
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        pump(0);
        if (terminal < screens_.size() && count_of(screens_[terminal], text) >= count)
            return true;
        long left = deadline - now_ms();
        if (left <= 0 || !ok_)
            return false;
        pump(static_cast<int>(std::min(left, 50L)));
    }
}

void Boot::type(const std::string& keys, size_t terminal)
{
    if (!ok_ || terminal >= screens_.size())
        return;
    int fd = terminal_fd(terminal);
    for (size_t done = 0; done < keys.size();) {
        ssize_t n = write(fd, keys.data() + done, keys.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            pump(10);
    }
}

std::vector<std::string> Boot::log()
{
    pump(0);
    std::vector<std::string> messages;
    for (const auto& d : raw_log_)
        messages.push_back(without_stamp(d));
    return messages;
}

bool Boot::log_shows(const std::string& text, int count, int timeout_ms)
{
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        int seen = 0;
        // Counted message by message, so a text split over two datagrams is not found.
        for (const auto& m : log())
            seen += count_of(m, text);
        if (seen >= count)
            return true;
        long left = deadline - now_ms();
        if (left <= 0 || !ok_)
            return false;
        pump(static_cast<int>(std::min(left, 50L)));
    }
}

void Boot::signal(int sig)
{
    if (ok_)
        kill(machine_->init(), sig);
}

// Once known, the status is kept in status_, so later calls skip the wait and return the same
// value. Pumping between the waits keeps process 1 from blocking on a full terminal while it shuts
// down.
int Boot::end(int timeout_ms)
{
    if (!ok_)
        return -1;
    long deadline = now_ms() + timeout_ms;
    while (status_ < 0 && now_ms() < deadline) {
        pump(0);
        int st = machine_->end_status(20);
        if (st >= 0)
            status_ = wait_status_to_code(st);
    }
    // What the last moments wrote.
    pump(0);
    return status_;
}

Result Boot::run(const std::vector<std::string>& argv, int uid)
{
    // Enters all of process 1's namespaces, its root and its working directory, so argv is
    // resolved inside the tree. A uid is used as the group id as well.
    std::vector<std::string> command = {"nsenter", "-t", std::to_string(init()), "-a", "-r", "-w"};
    if (uid >= 0)
        command.insert(command.end(), {"-S", std::to_string(uid), "-G", std::to_string(uid)});
    command.insert(command.end(), argv.begin(), argv.end());
    RunOptions options;
    // The host's variables stay out; the program gets only this PATH and HOME.
    options.clear_env = true;
    options.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/"};
    Result r = run_host(command, options);
    // Collects what the program caused on the terminals and in the log before the caller looks.
    pump(0);
    return r;
}

std::string Boot::path(const std::string& inside) { return machine_ ? machine_->path(inside) : std::string(); }

std::string Boot::file(const std::string& inside) { return read_file(path(inside)); }

} // namespace kxt
