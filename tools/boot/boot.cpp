// The machine for process 1: see boot.h.
#include "boot.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kxboot {
namespace {

// What the holder tells the caller.
enum report_kind : int32_t { report_ready = 1, report_refused = 2, report_ended = 3 };
// Travels as the raw bytes of one message. Sender and receiver are two sides of a fork, so they
// share the layout, and the receiver accepts only a message of exactly this size.
struct report {
    int32_t kind;
    int32_t value; // ready: process 1's pid; ended: its wait status
    // Longer texts are cut to 239 characters and the closing zero.
    char text[240];
};
// Sizes the control buffers at both ends. The console, the terminals and the log socket together
// must stay within it: 14 terminals with a log socket make exactly 16.
constexpr int max_passed = 16;

struct device {
    const char* name;
    unsigned major, minor;
};
// What the kernel's device file system would hold.
constexpr device devices[] = {
    {"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0},
};

// Two processes are in the same namespace when these inode numbers are equal. A failed lookup
// gives 0.
ino_t namespace_of(const char* kind)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/ns/%s", kind);
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

void send_report(int control, int32_t kind, int32_t value, const std::string& text, const std::vector<int>& fds = {})
{
    report r{};
    r.kind = kind;
    r.value = value;
    std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
    iovec iov = {&r, sizeof r};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * max_passed)] = {};
    if (!fds.empty()) {
        msg.msg_control = space;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length covers the header and the descriptors without the trailing padding, which
        // CMSG_SPACE above does include.
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // If the caller is gone this fails with an error instead of raising SIGPIPE. Other errors are
    // dropped, as there is nobody left to tell.
    while (sendmsg(control, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) { }
}

// One report, with the descriptors that came along; false on end of stream.
bool receive_report(int control, report& r, std::vector<int>& fds)
{
    iovec iov = {&r, sizeof r};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * max_passed)];
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    ssize_t n;
    // Received descriptors are close-on-exec from the start, so programs run later by the caller
    // do not inherit them.
    while ((n = recvmsg(control, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) { }
    if (n != static_cast<ssize_t>(sizeof r))
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // Two descriptors give CMSG_LEN(8) - CMSG_LEN(0) = 8 bytes of data, and 8 / 4 = 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        fds.resize(count);
        std::memcpy(fds.data(), CMSG_DATA(c), sizeof(int) * count);
    }
    return true;
}

// Reads errno, so it must be called before another call can change it.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs a program of the host and waits for it; true when it succeeded.
bool run_program(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when the exec failed. _exit skips the exit handlers and the stdio buffers
        // copied from the parent.
        _exit(127);
    }
    int st = 0;
    while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) { }
    return pid > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Makes `path` an empty file to bind a terminal over.
bool bind_target(const std::string& path)
{
    struct stat st;
    // lstat judges a symlink itself, so a link or device node from the copied tree is removed and
    // the open below cannot go through it. A regular file is reused. A directory cannot be
    // unlinked and gives false.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && unlink(path.c_str()) != 0)
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
}

struct pty_pair {
    int master = -1;
    int slave = -1;
};

// A pty of the root's own devpts instance, its slave bound over `at`.
bool make_terminal(const std::string& root, const std::string& at, pty_pair& pty, std::string& why)
{
    // Opens the ptmx of the new devpts instance, not the host's, so the number read below names a
    // slave inside this root. build_root must have mounted that instance first.
    pty.master = open((root + "/dev/pts/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int unlock = 0;
    unsigned index = 0;
    if (pty.master < 0 || ioctl(pty.master, TIOCSPTLCK, &unlock) != 0 || ioctl(pty.master, TIOCGPTN, &index) != 0) {
        why = failed("pty for " + at);
        return false;
    }
    struct winsize size = {24, 80, 0, 0};
    ioctl(pty.master, TIOCSWINSZ, &size);
    std::string slave = root + "/dev/pts/" + std::to_string(index);
    // The holder keeps the slave open, so the master never reads as hung up
    // between the machine's own opens.
    pty.slave = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0 || !bind_target(root + at) ||
        mount(slave.c_str(), (root + at).c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why = failed("terminal " + at);
        return false;
    }
    return true;
}

// Everything of the root but process 1. Runs in the holder, inside the new
// namespaces; false with why on failure.
bool build_root(const Spec& spec, const std::string& root, std::vector<int>& passed, std::vector<int>& kept,
                std::string& why)
{
    // Has to come before the first mount: with shared propagation, the mounts below would also
    // appear on the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = failed("making mounts private");
        return false;
    }
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        why = failed("tmpfs on " + root);
        return false;
    }
    // The "/." copies the contents of the tree, hidden files included, and not the folder itself.
    // The tmpfs is already mounted, so the copy lands in it.
    if (!spec.tree.empty() && !run_program({"cp", "-a", spec.tree + "/.", root})) {
        why = "copying " + spec.tree + " into the root failed";
        return false;
    }
    // Results are ignored because the copied tree may already hold these folders. If one is really
    // absent, the mknod or mount that needs it fails and reports that.
    for (const char* dir : {"/dev", "/dev/pts", "/proc"})
        mkdir((root + dir).c_str(), 0755);
    for (const device& d : devices) {
        std::string at = root + "/dev/" + d.name;
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 && mknod(at.c_str(), S_IFCHR | 0666, makedev(d.major, d.minor)) != 0) {
            why = failed("device " + at);
            return false;
        }
        // mknod's mode is cut by the umask, for example from 0666 to 0644 with 022, so it is set
        // again here.
        chmod(at.c_str(), 0666);
    }
    if (mount("devpts", (root + "/dev/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0) {
        why = failed("devpts in the root");
        return false;
    }
    std::string ptmx = root + "/dev/ptmx";
    unlink(ptmx.c_str());
    // The relative target leads to the private instance both before and after the chroot.
    if (symlink("pts/ptmx", ptmx.c_str()) != 0) {
        why = failed("linking " + ptmx);
        return false;
    }

    // The order is a contract with Machine::start, which takes the first descriptor as the
    // console, then the terminals in the order of the spec, and the log socket last.
    std::vector<std::string> terminals = {spec.console};
    terminals.insert(terminals.end(), spec.terminals.begin(), spec.terminals.end());
    for (const auto& at : terminals) {
        pty_pair pty;
        if (!make_terminal(root, at, pty, why))
            return false;
        passed.push_back(pty.master);
        kept.push_back(pty.slave);
    }

    if (spec.log_socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string at = root + "/dev/log";
        unlink(at.c_str());
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            chmod(at.c_str(), 0666) != 0) {
            why = failed("log socket " + at);
            return false;
        }
        passed.push_back(fd);
    }
    return true;
}

// Any text in this pipe means failure to the holder, which discards the exit status and reports
// the text.
[[noreturn]] void refuse(int pipe_fd, const std::string& why)
{
    ssize_t ignored = write(pipe_fd, why.data(), why.size());
    (void)ignored;
    _exit(125);
}

// Process 1: checks where it stands, enters the root and executes.
[[noreturn]] void become_process_one(const Spec& spec, const std::string& root, ino_t host_pid_ns, dev_t host_root,
                                     int refusal)
{
    // The setting is not inherited through fork, so it is made again here. When the holder dies
    // this process is killed, and the kernel then ends everything else in its PID namespace.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    errno = 0;
    if (getpid() != 1 || namespace_of("pid") == host_pid_ns)
        refuse(refusal, "not process 1 of a new PID namespace");
    // A proc mount shows the PID namespace of the process that mounts it. The holder itself stays
    // in the old one, so this cannot be done in build_root.
    if (spec.mount_proc &&
        mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        refuse(refusal, failed("mounting /proc"));
    struct stat tmpfs;
    if (stat(root.c_str(), &tmpfs) != 0 || chroot(root.c_str()) != 0 || chdir("/") != 0)
        refuse(refusal, failed("entering the root"));
    struct stat now;
    // The device number taken before the chroot must be the one found at "/" after it, and must
    // differ from the host's root.
    if (stat("/", &now) != 0 || now.st_dev != tmpfs.st_dev || now.st_dev == host_root)
        refuse(refusal, "the root is not the machine's own");

    // Opened after the chroot, so the console path is looked up inside the new root. O_NOCTTY
    // leaves the choice of a controlling terminal to the program.
    int fd = open(spec.stdio_console ? spec.console.c_str() : "/dev/null", O_RDWR | O_NOCTTY);
    if (fd < 0)
        refuse(refusal, failed("opening the standard descriptors"));
    for (int i = 0; i < 3; ++i)
        dup2(fd, i);
    if (fd > 2)
        close(fd);
    // Drops what was inherited, including the control socket and the pty masters. The refusal pipe
    // stays, since its closing on exec is the sign of success.
    for (int i = 3; i < 1024; ++i)
        if (i != refusal)
            close(i);
    // Ignored signals stay ignored across execve, and so does the signal mask reset below, so the
    // program would otherwise start with the caller's settings.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    std::vector<char*> args, env;
    for (const auto& a : spec.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : spec.env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // There is no search in PATH, so argv[0] must be a path inside the root. The environment is
    // exactly the one in the spec.
    execve(args[0], args.data(), env.data());
    refuse(refusal, failed("executing " + spec.argv[0]));
}

// Life of the holder: enter new namespaces, build the root, fork process 1, report ready or
// refused, report its end, then wait to be let go. It never returns into the caller's code.
[[noreturn]] void hold(const Spec& spec, const std::string& root, int control)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ino_t host_pid_ns = namespace_of("pid");
    struct stat host_root;
    stat("/", &host_root);
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET) != 0) {
        send_report(control, report_refused, 0, failed("new namespaces"));
        _exit(1);
    }
    std::vector<int> passed, kept;
    std::string why;
    if (!build_root(spec, root, passed, kept, why)) {
        send_report(control, report_refused, 0, why);
        _exit(1);
    }
    // Last, so that the first child in it is process 1 (the copy above
    // runs a program).
    if (unshare(CLONE_NEWPID) != 0) {
        send_report(control, report_refused, 0, failed("new PID namespace"));
        _exit(1);
    }

    int refusal[2];
    // Close-on-exec makes a successful execve close process 1's write end, with nothing written.
    if (pipe2(refusal, O_CLOEXEC) != 0) {
        send_report(control, report_refused, 0, failed("pipe"));
        _exit(1);
    }
    pid_t init = fork();
    if (init == 0)
        become_process_one(spec, root, host_pid_ns, host_root.st_dev, refusal[1]);
    // With this copy left open, the read below would never see end of file.
    close(refusal[1]);
    // End of file on the pipe: process 1 executed its program.
    std::string refused;
    char buf[256];
    ssize_t n;
    while ((n = read(refusal[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            refused.append(buf, static_cast<size_t>(n));
    if (init < 0)
        refused = failed("fork into the PID namespace");
    int st = 0;
    if (!refused.empty()) {
        if (init > 0)
            waitpid(init, &st, 0);
        send_report(control, report_refused, 0, refused);
        _exit(1);
    }
    // The holder is still in the caller's PID namespace, so this pid is valid for the caller as
    // well.
    send_report(control, report_ready, init, "", passed);
    // The caller has its own copies by now. Masters left open here would keep a terminal from
    // hanging up when the caller closes its end.
    for (int fd : passed)
        close(fd);

    while (waitpid(init, &st, 0) < 0 && errno == EINTR) { }
    send_report(control, report_ended, st, "");
    // The root and the terminals stay until the caller lets go.
    while ((n = read(control, buf, sizeof buf)) != 0 && !(n < 0 && errno != EINTR)) { }
    _exit(0);
}

} // namespace

Machine::~Machine() { stop(); }

bool Machine::start(const Spec& spec)
{
    char temp[] = "/tmp/kxboot-XXXXXX";
    if (!mkdtemp(temp)) {
        why_ = failed("mount point");
        return false;
    }
    mount_point_ = temp;
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one receive yields one whole report, and a
    // holder that dies shows up as end of stream.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        why_ = failed("socketpair");
        stop();
        return false;
    }
    std::fflush(nullptr);
    holder_ = fork();
    if (holder_ == 0) {
        // If the holder kept the caller's end, its final read would never see that end close.
        close(sv[0]);
        hold(spec, mount_point_, sv[1]);
    }
    close(sv[1]);
    control_ = sv[0];
    if (holder_ < 0) {
        why_ = failed("fork");
        stop();
        return false;
    }
    report r{};
    std::vector<int> fds;
    // Blocks until process 1 has executed its program or something failed. If no report came,
    // r.kind is still 0 and the general message is used.
    if (!receive_report(control_, r, fds) || r.kind != report_ready) {
        why_ = r.kind == report_refused ? r.text : "the holder ended before process 1 started";
        for (int fd : fds)
            close(fd);
        stop();
        return false;
    }
    init_ = r.value;
    // The console, the terminals and perhaps the log socket: two terminals with a log make 4. The
    // kernel may deliver fewer than were sent, so the count is checked before the positions are
    // used.
    size_t expected = 1 + spec.terminals.size() + (spec.log_socket ? 1 : 0);
    if (fds.size() != expected) {
        why_ = "the holder passed " + std::to_string(fds.size()) + " descriptors";
        for (int fd : fds)
            close(fd);
        stop();
        return false;
    }
    console_ = fds[0];
    terminals_.assign(fds.begin() + 1, fds.begin() + 1 + static_cast<long>(spec.terminals.size()));
    if (spec.log_socket)
        log_ = fds.back();
    return true;
}

// The root is mounted only in the holder's mount namespace, where /proc/<pid>/root leads. In the
// caller's own view the mount point is an empty folder. `inside` starts with a slash, and the
// result works only while the holder lives.
std::string Machine::path(const std::string& inside) const
{
    return "/proc/" + std::to_string(holder_) + "/root" + mount_point_ + inside;
}

// Gives the raw wait status, so exit code 3 comes back as 768, and -1 when nothing arrived in
// time. Once received it is kept, because the holder sends it only once. A timeout of 0 just
// looks, and a negative one waits without limit.
int Machine::end_status(int timeout_ms)
{
    if (status_ >= 0 || control_ < 0)
        return status_;
    pollfd p = {control_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    report r{};
    std::vector<int> fds;
    if (receive_report(control_, r, fds) && r.kind == report_ended)
        status_ = r.value;
    for (int fd : fds)
        close(fd);
    return status_;
}

// May be called again and after a start that failed halfway: each step checks for something to
// release and then resets it.
void Machine::stop()
{
    if (holder_ > 0) {
        // Killing the holder also kills process 1 through its parent-death signal. The mounts go
        // away once no process is left in their namespace.
        kill(holder_, SIGKILL);
        while (waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) { }
        holder_ = -1;
    }
    for (int* fd : {&control_, &console_, &log_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    for (int fd : terminals_)
        close(fd);
    terminals_.clear();
    if (!mount_point_.empty()) {
        // rmdir is enough, because on this side the folder never held any files.
        rmdir(mount_point_.c_str());
        mount_point_.clear();
    }
}

} // namespace kxboot
