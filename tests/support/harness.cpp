/*
 * Runs programs for tests, over pipes or on a pseudo-terminal, and supplies scratch folders and
 * small file helpers. The three run functions differ in how the program is found and meet in
 * run_exec, which forks, feeds input, gathers both outputs against a deadline and turns the exit
 * into a shell-like status. Pty splits the same work into steps: spawn, then send and read, then
 * wait, with the destructor killing a child not yet collected. Both ways build the environment and
 * reset signals through the same helpers.
 */
#include "harness.h"
#include "toolkit.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace kxt {
namespace {

std::vector<std::string> make_env(const RunOptions& o)
{
    std::vector<std::string> env;
    if (!o.clear_env)
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
    for (const auto& add : o.env) {
        auto eq = add.find('=');
        // The key keeps its '=', so adding PATH=/x replaces PATH=/bin but leaves PATHS=1 alone.
        std::string key = add.substr(0, eq + 1);
        for (auto it = env.begin(); it != env.end();)
            it = it->compare(0, key.size(), key) == 0 ? env.erase(it) : it + 1;
        env.push_back(add);
    }
    return env;
}

// The pointers lead into the strings of v, so v must stay alive and unchanged until the exec. The
// closing null is what execve needs to find the end.
std::vector<char*> c_vector(std::vector<std::string>& v)
{
    std::vector<char*> out;
    for (auto& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void make_dirs(const std::string& path)
{
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". Parents that already
    // exist just make mkdir fail, which is ignored.
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

std::string make_temp_dir(const char* stem)
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + stem + "XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void remove_tree(const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0) {
        execlp("rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st;
    if (pid > 0)
        waitpid(pid, &st, 0);
}

// A child starts as from a terminal's login, whatever the test runner was
// started with (a background job inherits SIGINT and SIGQUIT ignored).
void reset_signals()
{
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A child that ends without reading its input must not end the test with
// SIGPIPE: the signal is held back for the write and taken if it came.
ssize_t write_unsignalled(int fd, const char* data, size_t size)
{
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    ssize_t w = write(fd, data, size);
    if (w < 0 && errno == EPIPE) {
        // A zero timeout takes the pending SIGPIPE without waiting. Left pending, it would strike
        // as soon as the old mask lets it through.
        timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return w;
}

Result run_exec(const std::string& path, std::vector<std::string> argv, const RunOptions& o, bool search_path)
{
    Result r;
    int in[2], out[2], err[2];
    // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0, 1 and 2
    // survive. Without it the child would hold the write end of its own input and never see it
    // end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    auto env = make_env(o);
    auto envp = c_vector(env);
    auto args = c_vector(argv);
    if (argv.empty())
        args = {nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        if (o.stdin_closed)
            close(0);
        else if (!o.stdin_path.empty()) {
            int fd = open(o.stdin_path.c_str(), O_RDONLY);
            dup2(fd, 0);
        } else
            dup2(in[0], 0);
        if (!o.stdout_path.empty()) {
            int fd = open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
        } else
            dup2(out[1], 1);
        dup2(err[1], 2);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
            _exit(126);
        reset_signals();
        if (search_path)
            execvpe(path.c_str(), args.data(), envp.data());
        else
            execve(path.c_str(), args.data(), envp.data());
        _exit(127);
    }
    // The parent must give up its copies of the child's ends: while it held a write end itself,
    // reading the output would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A blocking write of large input could stall here while the child stalls on a full output
    // pipe. Non-blocking, the write takes what fits and the loop goes back to draining output.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (o.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    long deadline = now_ms() + o.timeout_ms;
    bool out_open = true, err_open = true;
    // The loop ends when both outputs reach end of file, not when the child exits, so a background
    // process that inherited them keeps it going up to the deadline.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0)
            fds[n++] = {in[1], POLLOUT, 0};
        long left = deadline - now_ms();
        if (left <= 0) {
            // The child is still collected by the waitpid below; one killed here gives status 128
            // + 9 = 137.
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write_unsignalled(in[1], o.input.data() + written, o.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if (w < 0 || written == o.input.size()) {
                    // Closing the pipe is how the child learns its input has ended. A failed write
                    // also lands here, and the rest of the input is dropped.
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& dst = fds[i].fd == out[0] ? r.out : r.err;
            if (got > 0)
                dst.append(buf, static_cast<size_t>(got));
            else if (fds[i].fd == out[0])
                out_open = false;
            else
                err_open = false;
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) { }
    if (WIFSIGNALED(st)) {
        r.signaled = true;
        r.status = 128 + WTERMSIG(st);
    } else
        r.status = WEXITSTATUS(st);
    return r;
}

} // namespace

const std::string& executable()
{
    // Settled on the first call, so later changes to KESTRIX have no effect. An empty value counts
    // as unset.
    static const std::string path = [] {
        const char* e = getenv("KESTRIX");
        return std::string(e && *e ? e : KX_EXECUTABLE);
    }();
    return path;
}

const std::string& link_dir()
{
    static const std::string dir = [] {
        std::string d = make_temp_dir("kx-links-");
        // Removed when the test process ends; a forked child that calls
        // exit() must not take the parent's folder with it.
        static std::string to_remove = d;
        static pid_t owner = getpid();
        // atexit takes a plain function, so the lambda can capture nothing and reads statics
        // instead. They are set up before it is registered, so they are still alive when it runs.
        atexit([] {
            if (getpid() == owner)
                remove_tree(to_remove);
        });
        return d;
    }();
    return dir;
}

std::string link(const std::string& name)
{
    // These act on the whole machine: they run only inside kxt::Boot,
    // never through a link of the host.
    for (const char* whole_machine : {"init", "linuxrc", "reboot"})
        if (name == whole_machine)
            throw std::logic_error("no link named " + name + " outside a machine of its own");
    std::string path = link_dir() + "/" + name;
    struct stat st;
    // lstat looks at the link itself, not its target, so an existing link is reused even if the
    // target is gone.
    if (lstat(path.c_str(), &st) != 0)
        symlink(executable().c_str(), path.c_str());
    return path;
}

Result run(const std::string& name, const std::vector<std::string>& args, const RunOptions& o)
{
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_exec(link(name), argv, o, false);
}

Result run_argv(const std::string& path, const std::vector<std::string>& argv, const RunOptions& o)
{
    return run_exec(path, argv, o, false);
}

Result run_host(const std::vector<std::string>& argv, const RunOptions& o)
{
    // An empty argv throws out_of_range here, before anything is forked. The name is looked up
    // through PATH.
    return run_exec(argv.at(0), argv, o, true);
}

TempDir::TempDir()
    : path_(make_temp_dir("kx-test-"))
{
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::file(const std::string& name, const std::string& content) const
{
    std::string p = path_ + "/" + name;
    auto slash = p.rfind('/');
    // The name may hold folders of its own: for "a/b.txt" the folder "a" is made first.
    make_dirs(p.substr(0, slash));
    write_file(p, content);
    return p;
}

std::string TempDir::dir(const std::string& name) const
{
    std::string p = path_ + "/" + name;
    make_dirs(p);
    return p;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened gives the same empty string as an empty file. Reading to the
    // end rather than by size also suits /proc files, which report size 0.
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

namespace {

// mode is an open flag, O_TRUNC or O_APPEND, not the permission bits, which are fixed at 0644
// before the umask.
void put_file(const std::string& path, const std::string& content, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

} // namespace

void write_file(const std::string& path, const std::string& content) { put_file(path, content, O_TRUNC); }

void append_file(const std::string& path, const std::string& content) { put_file(path, content, O_APPEND); }

bool wait_blocked_in_read(int pid, int timeout_ms)
{
    std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    long deadline = now_ms() + timeout_ms;
    // Both tty and pipe reads sleep in the kernel's wait_woken or pipe_read.
    while (now_ms() < deadline) {
        std::string w = read_file(wchan);
        std::string st = read_file(stat);
        // The program name stands in parentheses and may itself contain ')' or spaces, so the last
        // one is sought. In "12 (a) b) S 1" the state letter S is two characters after it.
        auto close_paren = st.rfind(')');
        bool sleeping = close_paren != std::string::npos && close_paren + 2 < st.size() && st[close_paren + 2] == 'S';
        if (sleeping && (w == "wait_woken" || w == "pipe_read" || w == "n_tty_read"))
            return true;
        usleep(2000);
    }
    return false;
}

std::string peer_program(const std::string& relative)
{
    std::string path = std::string(KX_SOURCE_DIR) + "/build/peers/root/" + relative;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

bool is_root() { return geteuid() == 0; }

bool under_qemu()
{
#if defined(__mips__)
    return true;
#else
    return false;
#endif
}

Pty::Pty(int columns, int rows)
{
    // O_NOCTTY keeps the test process from gaining this terminal as its controlling one.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) || unlockpt(master_))
        throw std::runtime_error("cannot open a pty");
    slave_name_ = ptsname(master_);
    resize(columns, rows);
}

Pty::~Pty()
{
    // pid_ is positive only while a child is uncollected; wait() resets it, so a number the kernel
    // has since reused is not killed here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (master_ >= 0)
        close(master_);
}

void Pty::spawn(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    RunOptions o;
    o.env = env;
    auto e = make_env(o);
    auto envp = c_vector(e);
    std::vector<std::string> a = argv;
    auto args = c_vector(a);
    pid_ = fork();
    if (pid_ == 0) {
        // Only a session leader without a terminal can take one, so setsid must come before
        // TIOCSCTTY. The terminal then delivers Ctrl-C and the like as signals to the child.
        setsid();
        int s = open(slave_name_.c_str(), O_RDWR);
        if (s < 0)
            _exit(126);
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        // If the runner had a standard descriptor closed, s may itself be 0, 1 or 2 and must stay
        // open.
        if (s > 2)
            close(s);
        reset_signals();
        execve(path.c_str(), args.data(), envp.data());
        _exit(127);
    }
}

void Pty::resize(int columns, int rows)
{
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
}

void Pty::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

std::string Pty::read_until(const std::string& text, int timeout_ms)
{
    std::string got;
    long deadline = now_ms() + timeout_ms;
    // The search covers all text gathered so far, so a match split over two reads is found. The
    // result may run on past the match, and an empty text reads until the timeout or the end.
    while (text.empty() || got.find(text) == std::string::npos) {
        long left = deadline - now_ms();
        if (left <= 0)
            break;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        // On Linux, reading the master fails with EIO once the last slave descriptor is closed, so
        // an error is the normal end of output.
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string Pty::read_all(int timeout_ms) { return read_until(std::string(1, '\0') + "\x01eof", timeout_ms); }

// Gives -1 when there is no child or time runs out. After a timeout pid_ is kept, so wait can be
// called again.
int Pty::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    long deadline = now_ms() + timeout_ms;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_)
            break;
        if (now_ms() > deadline)
            return -1;
        // Keep the master drained so the child cannot block on output.
        pollfd p{master_, POLLIN, 0};
        // What is read here is thrown away, so output a test needs must be read before calling
        // wait. The 10 ms poll also paces the loop.
        if (poll(&p, 1, 10) > 0) {
            char buf[4096];
            (void)!read(master_, buf, sizeof buf);
        }
    }
    pid_ = -1;
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

} // namespace kxt
