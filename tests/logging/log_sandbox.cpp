/*
 * Runs daemons and commands in network, IPC, host-name and mount namespaces of their own, and
 * gives tests the means to watch them. A forked holder process builds the namespaces, reports over
 * one pipe and keeps them until another closes. The constructor then moves the calling process
 * into them, so its own sockets and shared memory calls act inside the sandbox. Where a threaded
 * process cannot change its mount namespace, files are reached through the holder's root in /proc
 * and each child joins by itself. The destructor ends what still runs, moves the caller back and
 * releases the holder last.
 */
#include "log_sandbox.h"

#include "harness.h"
#include "toolkit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace logt {

namespace {

// The constructor joins these in order and saves the caller's own in the same order. The mount
// namespace, the one join that is allowed to fail, comes last.
constexpr const char* ns_names[] = {"net", "ipc", "uts", "mnt"};

// Two processes share a namespace when these numbers are equal. 0 stands for a path that could not
// be read, for instance because the process has gone.
unsigned long ns_inode(const char* path)
{
    struct stat st { };
    return stat(path, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// Runs in the holder child: builds the namespaces, then waits for the end.
[[noreturn]] void build_world(int ready_fd, int hold_fd)
{
    // Sends the step and its errno text to the constructor, which shows it in why_. _exit keeps
    // this forked copy from running the parent's exit handlers or flushing its buffers.
    auto fail = [&](const char* what) {
        std::string text = std::string(what) + ": " + strerror(errno);
        ssize_t ignored = write(ready_fd, text.data(), text.size());
        (void)ignored;
        _exit(1);
    };
    // The process namespace stays shared, so pids mean the same on both sides and find() can look
    // through the ordinary /proc.
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET) < 0)
        fail("unshare");
    // Without this, the mounts below could spread to the host through shared mount propagation.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        fail("mount --make-rprivate /");
    if (mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") < 0)
        fail("mount tmpfs /var");
    // Taken before the tmpfs covers /dev: the descriptor still leads to the host's device nodes,
    // which are bound one by one below.
    int host_dev = open("/dev", O_PATH | O_DIRECTORY);
    if (host_dev < 0)
        fail("open /dev");
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") < 0)
        fail("mount tmpfs /dev");
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "kmsg"}) {
        std::string target = std::string("/dev/") + node;
        // A bind mount needs an existing target, so an empty file is made for each device to
        // cover.
        int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd < 0)
            fail("create /dev node");
        close(fd);
        std::string source = "/proc/self/fd/" + std::to_string(host_dev) + "/" + node;
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) < 0)
            fail(target.c_str());
    }
    close(host_dev);
    // The link dangles until syslogd creates its socket at /var/log; from then on clients that use
    // /dev/log reach it.
    if (symlink("/var/log", "/dev/log") < 0)
        fail("symlink /dev/log");
    // The console is a plain file here, so what syslogd writes there shows.
    int console = open("/dev/console", O_CREAT | O_WRONLY, 0600);
    if (console < 0)
        fail("create /dev/console");
    close(console);
    // The fixture's local_line() expects this name in the log lines.
    if (sethostname("router", 6) < 0)
        fail("sethostname");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        fail("SIOCGIFFLAGS lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        fail("SIOCSIFFLAGS lo");
    close(s);
    // A single zero byte means success; a failure sends readable text instead.
    ssize_t ignored = write(ready_fd, "", 1);
    (void)ignored;
    char c;
    // Blocks until the last writing end of the hold pipe is closed, so the holder also ends if the
    // test process dies.
    while (read(hold_fd, &c, 1) > 0) { }
    _exit(0);
}

} // namespace

namespace {
// A file that is missing or cannot be read counts as empty, which lets callers poll for one that
// is yet to be made.
std::string read_or_empty(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}
} // namespace

Sandbox::Sandbox()
{
    // Each early return leaves ok_ unset and the reason in why_; spawn() then refuses to start
    // anything.
    if (!kxt::is_root()) {
        why_ = "needs root for namespaces";
        return;
    }
    // Close-on-exec matters for the hold pipe: a daemon that kept its writing end would keep the
    // holder alive and make the destructor wait.
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(hold, O_CLOEXEC) < 0) {
        why_ = "pipe failed";
        return;
    }
    holder_ = fork();
    if (holder_ == 0) {
        close(ready[0]);
        close(hold[1]);
        build_world(ready[1], hold[0]);
    }
    // With the parent's copy closed, the read below returns 0 if the holder dies without a report,
    // rather than blocking.
    close(ready[1]);
    close(hold[0]);
    hold_fd_ = hold[1];
    char report[256];
    ssize_t n = read(ready[0], report, sizeof report);
    close(ready[0]);
    if (n != 1 || report[0] != '\0') {
        why_ = "cannot build the namespaces: " + std::string(report, n > 0 ? static_cast<size_t>(n) : 0);
        return;
    }
    // Joining a mount namespace moves the working directory to its root; the destructor returns
    // here.
    saved_cwd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Must be read before the joins below, after which /proc/self would show the sandbox's own
    // number.
    host_mnt_ = ns_inode("/proc/self/ns/mnt");
    std::string theirs = "/proc/" + std::to_string(holder_) + "/ns/";
    sandbox_mnt_ = ns_inode((theirs + "mnt").c_str());
    // Stays open for enter_in_child(), which needs it when this process cannot join.
    mnt_fd_ = open((theirs + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    // Joining a mount namespace needs a file-system context of one's own,
    // which threads (those of an emulator, say) would otherwise share.
    unshare(CLONE_FS);
    for (const char* ns : ns_names) {
        std::string own = std::string("/proc/self/ns/") + ns;
        saved_ns_.push_back(open(own.c_str(), O_RDONLY | O_CLOEXEC));
        int fd = open((theirs + ns).c_str(), O_RDONLY | O_CLOEXEC);
        int rc = fd < 0 ? -1 : setns(fd, 0);
        // Kept at once, since close() may overwrite errno.
        int error = errno;
        if (fd >= 0)
            close(fd);
        if (rc == 0)
            continue;
        if (std::string(ns) == "mnt" && error == EINVAL) {
            // A process with threads cannot change its mount namespace.
            root_ = "/proc/" + std::to_string(holder_) + "/root";
            continue;
        }
        why_ = std::string("setns ") + ns + ": " + strerror(error);
        return;
    }
    // A last check that the sandbox really is separate from the host, before any daemon may be
    // started in it.
    if (sandbox_mnt_ == 0 || sandbox_mnt_ == host_mnt_ || mnt_fd_ < 0) {
        why_ = "the sandbox has no mount namespace of its own";
        return;
    }
    ok_ = true;
}

Sandbox::~Sandbox()
{
    // stop() removes what it has reaped, so these are the children that nobody stopped.
    for (pid_t pid : started_) {
        if (kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
    // Daemons that detached are no children of ours: whatever still runs in
    // the sandbox's mount namespace goes with it.
    if (ok_) {
        // An empty name matches any process in the mount namespace but this one and the holder.
        // The rounds are limited so that a process that will not go cannot hang the test.
        for (int round = 0; round < 50; ++round) {
            pid_t left = find("");
            if (left <= 0)
                break;
            kill(left, SIGKILL);
            wait_until([&] { return kill(left, 0) != 0; }, 1000);
        }
    }
    // Holds just what the constructor got to, so one that failed half-way is undone as well.
    for (int fd : saved_ns_) {
        if (fd >= 0) {
            setns(fd, 0);
            close(fd);
        }
    }
    if (saved_cwd_ >= 0) {
        int ignored = fchdir(saved_cwd_);
        (void)ignored;
        close(saved_cwd_);
    }
    if (mnt_fd_ >= 0)
        close(mnt_fd_);
    // Must come before the wait below: the holder ends when it reads end of file here.
    if (hold_fd_ >= 0)
        close(hold_fd_);
    if (holder_ > 0)
        waitpid(holder_, nullptr, 0);
}

// In a child about to run a command: joins the mount namespace where the
// parent could not, and refuses to go on anywhere but in the sandbox's.
bool Sandbox::enter_in_child() const
{
    // root_ is set just where the parent stayed outside; otherwise fork() has already passed the
    // sandbox's mount namespace on.
    if (!root_.empty() && (unshare(CLONE_FS) < 0 || setns(mnt_fd_, CLONE_NEWNS) < 0 || chdir("/") < 0))
        return false;
    // Compared with the host's number noted at the start and with that of process 1, so a join
    // that went wrong ends the child before it opens or runs anything.
    unsigned long now = ns_inode("/proc/self/ns/mnt");
    return now == sandbox_mnt_ && now != host_mnt_ && ns_inode("/proc/1/ns/mnt") != now;
}

// Returns the child's pid, or -1 if the sandbox is not ready or fork fails. Later failures show as
// exit statuses: 126 for not entering the sandbox, 127 for a file or exec error, 125 for the
// change of user.
pid_t Sandbox::spawn(const std::string& name, const std::vector<std::string>& args, const std::string& out_path,
                     const std::string& err_path, const std::vector<std::string>& env, const std::string& in_path,
                     int uid)
{
    if (!ok_)
        return -1;
    // The command is chosen by argv[0]; the executable itself is reachable
    // by every user, unlike the harness's folder of links.
    std::string path = name[0] == '/' ? name : kxt::executable();
    // "/bin/foo" gives "foo"; in a name without a slash, rfind yields npos, and adding 1 wraps to
    // 0, which keeps the whole name.
    std::vector<std::string> argv_s{name.substr(name.rfind('/') + 1)};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
        env_s.emplace_back(*e);
    for (const auto& e : env)
        env_s.push_back(e);
    // Built before the fork, because allocating in the child of a threaded process can deadlock.
    // The pointers lead into argv_s and env_s, which must not change from here on.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Comes before the opens, so in_path, out_path and err_path are all looked up in the
        // sandbox's file system.
        if (!enter_in_child())
            _exit(126);
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The group goes first, as setgid would fail once root is given up. The files are already
        // open, so the user needs no rights to them.
        if (uid != -1 && (setgid(static_cast<gid_t>(uid)) < 0 || setuid(static_cast<uid_t>(uid)) < 0))
            _exit(125);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (pid > 0)
        started_.push_back(pid);
    return pid;
}

// Runs a command to its end, with input and output passed through files in a temporary folder. If
// the command overruns its time it is killed, but what it wrote until then is still returned.
kxt::Result Sandbox::run(const std::string& name, const std::vector<std::string>& args, const std::string& input,
                         int uid)
{
    kxt::Result result;
    char folder[] = "/tmp/kxlog-run-XXXXXX";
    if (!mkdtemp(folder))
        return result;
    std::string base = folder;
    kxt::write_file(base + "/in", input);
    pid_t pid = spawn(name, args, base + "/out", base + "/err", {}, base + "/in", uid);
    if (pid > 0) {
        // Signal 0 makes stop() just wait, here for up to 20 seconds. It returns -1 for a timeout
        // alone, as real statuses are never negative.
        result.status = stop(pid, 0, 20000);
        result.timed_out = result.status == -1;
    }
    result.out = read_or_empty(base + "/out");
    result.err = read_or_empty(base + "/err");
    for (const char* f : {"/in", "/out", "/err"})
        unlink((base + f).c_str());
    rmdir(folder);
    return result;
}

// Gives the exit status, or 128 plus the signal for a killed process: death by SIGTERM gives 128 +
// 15 = 143. After timeout_ms the process is killed and the result is -1. The pid must be a child
// of this process, as waitpid collects no other.
int Sandbox::stop(pid_t pid, int sig, int timeout_ms)
{
    if (sig)
        kill(pid, sig);
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    // Once reaped, the pid may be given to another process, which the destructor must not kill.
    std::erase(started_, pid);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True while the child runs. If it has ended, this call reaps it and drops its status.
bool Sandbox::alive(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Returns the last content read even when the time runs out, so the caller must search it again
// for the text.
std::string contents_once(const std::string& path, const std::string& text, int timeout_ms)
{
    std::string content;
    wait_until(
        [&] {
            content = read_or_empty(path);
            return content.find(text) != std::string::npos;
        },
        timeout_ms);
    return content;
}

// "a\n\nb" gives "a", "" and "b". A final newline adds no empty line, and an unfinished last line
// counts as one.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// May return more lines than count, or fewer after a timeout. The last one may still be half
// written.
std::vector<std::string> wait_for_lines(const std::string& path, size_t count, int timeout_ms)
{
    std::vector<std::string> lines;
    wait_until(
        [&] {
            lines = split_lines(read_or_empty(path));
            return lines.size() >= count;
        },
        timeout_ms);
    return lines;
}

// Finds the first process in the sandbox's mount namespace whose argv[0] is exactly name, or -1.
// This also reaches daemons that detached, which waitpid cannot see.
pid_t Sandbox::find(const std::string& name) const
{
    unsigned long own = sandbox_mnt_;
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        // atoi gives 0 for entries such as "self" or "meminfo", which are no processes.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        if (ns_inode((base + "/ns/mnt").c_str()) != own)
            continue;
        if (pid == holder_)
            continue;
        std::string cmdline = read_or_empty(base + "/cmdline");
        // The arguments in cmdline are separated by zero bytes, so the part before the first is
        // argv[0], which spawn() sets without a folder.
        if (name.empty() || cmdline.substr(0, cmdline.find('\0')) == name) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Errors are ignored: with nobody listening the datagram is simply lost.
void send_datagram(const std::string& bytes, const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    ssize_t ignored = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    (void)ignored;
    close(fd);
}

namespace {
// The words in angle brackets stand for failures, so a comparison in a test shows what went wrong.
// An empty datagram gives an empty string.
std::string receive_one(int fd, int timeout_ms)
{
    if (fd < 0)
        return "<no socket>";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return "<none>";
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}
} // namespace

// The socket belongs to the network namespace this process is in at that moment, so the Sandbox
// must exist first for its daemons to reach the port. If bind fails, receive() answers "<no
// socket>".
UdpListener::UdpListener(int port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

UdpListener::~UdpListener()
{
    if (fd_ >= 0)
        close(fd_);
}

UnixReceiver::UnixReceiver(const std::string& path)
    : path_(path)
{
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    // bind fails on a path that already exists, even if no socket is open behind it.
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

UnixReceiver::~UnixReceiver()
{
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

std::string UnixReceiver::receive(int timeout_ms) { return receive_one(fd_, timeout_ms); }

std::string UdpListener::receive(int timeout_ms) { return receive_one(fd_, timeout_ms); }

// Copies syslogd's shared memory ring out of the IPC namespace this process is in. If the segment
// cannot be found, queried or attached, the view comes back as it was created.
RingView read_ring()
{
    RingView view;
    int id = shmget(0x414E4547, 0, 0);
    if (id < 0)
        return view;
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) < 0)
        return view;
    const unsigned char* seg = static_cast<const unsigned char*>(shmat(id, nullptr, SHM_RDONLY));
    if (seg == reinterpret_cast<const unsigned char*>(-1))
        return view;
    view.present = true;
    view.segment_size = static_cast<int>(ds.shm_segsz);
    view.mode = ds.shm_perm.mode & 0777;
    int32_t word[3];
    memcpy(word, seg, sizeof word); // size, head, tail at offsets 0, 4, 8
    view.size = word[0];
    view.head = word[1];
    view.tail = word[2];
    const char* data = reinterpret_cast<const char*>(seg + 12);
    // The indexes come from shared memory and are checked before use. The walk may touch data up
    // to index size, which is 12 + size + 1 bytes of the segment, within the limit set here.
    if (view.size > 0 && view.size <= view.segment_size - 16 && view.head >= 0 && view.head <= view.size &&
        view.tail >= 0 && view.tail < view.size) {
        int i = view.head;
        // Equal head and tail mean no records. The guard ends the walk if tail is not at the start
        // of a record and would never be met.
        for (int guard = 0; i != view.tail && guard < view.size; ++guard) {
            size_t len = strnlen(data + i, static_cast<size_t>(view.size + 1 - i));
            view.records.emplace_back(data + i, len);
            // Steps over the text and its zero byte. With size 16, "hello" at 10 leads to 10 + 5 +
            // 1 = 16, which wraps to 0.
            i += static_cast<int>(len) + 1;
            if (i >= view.size)
                i = 0;
        }
    }
    shmdt(seg);
    return view;
}

} // namespace logt
