// Sandbox runner: see sandbox.h.
#include "sandbox.h"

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

ino_t namespace_of(const char* kind)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/ns/%s", kind);
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

[[noreturn]] void refuse(int control, const std::string& why)
{
    std::string text = why;
    if (errno)
        text += std::string(": ") + std::strerror(errno);
    ssize_t ignored = write(control, text.data(), text.size());
    (void)ignored;
    _exit(refused_status);
}

bool under(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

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
    errno = 0;
    if (namespace_of("mnt") == host_mnt)
        refuse(control, "still in the caller's mount namespace");
    if (spec.pid && (namespace_of("pid") == host_pid || getpid() != 1)) {
        errno = 0;
        refuse(control, "still in the caller's PID namespace");
    }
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
    if (!nsswitch.empty())
        binds.insert(binds.begin(), {nsswitch, "/etc/nsswitch.conf"});
    for (const auto& [source, target] : binds) {
        std::string at = prefix + target;
        struct stat src, dst;
        if (stat(source.c_str(), &src) != 0)
            refuse(control, "bind source " + source);
        if (stat(at.c_str(), &dst) != 0) {
            bool ours = !prefix.empty();
            for (const auto& t : made)
                ours = ours || under(at, t);
            if (!ours)
                refuse(control, "bind target " + at);
            int rc = S_ISDIR(src.st_mode) ? mkdir(at.c_str(), 0755)
                                          : close(open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            if (rc != 0)
                refuse(control, "making bind target " + at);
        }
        if (mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
            refuse(control, "binding " + source + " over " + at);
    }
    if (!prefix.empty()) {
        if (chroot(prefix.c_str()) != 0 || chdir("/") != 0)
            refuse(control, "entering root " + prefix);
    }
    if (spec.pid) {
        struct stat st;
        if (stat("/proc", &st) == 0 && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            refuse(control, "mounting /proc");
    }
    if (spec.net)
        bring_up_loopback();
}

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
        fchmod(fd, 0644);
        close(fd);
        path = name;
        return ok;
    }
    ~TempFile()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

int status_of(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

SandboxResult run(const SandboxSpec& spec, const std::function<void()>& payload)
{
    SandboxResult result;
    if (!sandbox_supported(&result.refused))
        return result;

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
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        result.refused = "fork: " + std::string(std::strerror(errno));
        return result;
    }
    if (child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in.fd[0], 0);
        dup2(out.fd[1], 1);
        dup2(err.fd[1], 2);
        int report = control.fd[1];
        errno = 0;
        if (unshare(flags) != 0)
            refuse(report, "unshare");
        if (spec.pid) {
            // The first child in the new PID namespace is its process 1.
            pid_t init = fork();
            if (init < 0)
                refuse(report, "fork into the PID namespace");
            if (init > 0) {
                int ws = 0;
                while (waitpid(init, &ws, 0) < 0 && errno == EINTR) { }
                _exit(WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
            }
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        }
        prepare(spec, nsswitch.path, report, host_mnt, host_pid);
        close(report);
        payload();
        _exit(127);
    }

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
        poll(fds, n, 20);
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (static_cast<int>(i) == in_slot) {
                ssize_t w = write(in.fd[1], spec.input.data() + written, spec.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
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
        if (waitpid(child, &wstatus, WNOHANG) == child) {
            exited = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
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
        fcntl(p->fd[0], F_SETFL, O_NONBLOCK);
        std::string& sink = p == &out ? result.out : p == &err ? result.err : why;
        char buf[4096];
        ssize_t r;
        while ((r = read(p->fd[0], buf, sizeof buf)) > 0)
            sink.append(buf, static_cast<size_t>(r));
    }
    result.status = status_of(wstatus);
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
    if (why)
        *why = reason;
    return reason.empty();
}

SandboxResult sandbox_call(const SandboxSpec& spec, const std::function<int()>& fn)
{
    return run(spec, [&] {
        int status = fn();
        std::fflush(nullptr);
        _exit(status);
    });
}

SandboxResult sandbox_exec(const SandboxSpec& spec, const std::vector<std::string>& argv)
{
    return run(spec, [&] {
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
        std::fprintf(stderr, "sandbox_exec: %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    });
}

} // namespace kxt
