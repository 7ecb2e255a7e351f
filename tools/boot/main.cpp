// kxboot: boots a root folder as a machine (see boot.h) with the caller's
// terminal as its console, and ends with process 1's end.
//
//   kxboot [--env NAME=VALUE]... [--terminal PATH]... [--hostname NAME]
//          [--link PID:INTERFACE]... [--fresh-kernel-log] TREE PROGRAM [ARGUMENT]...
//
// --terminal makes PATH of the root a further terminal of the machine and
// offers it on a pty of the host, named at start ("kxboot: /dev/tty2 is
// /dev/pts/7 here"): any terminal program opened on that pty (screen,
// picocom) is that terminal's keyboard and screen. What the machine writes
// there while nobody looks waits in the pty, up to what it holds.
//
// --link hands the network interface INTERFACE of the network namespace of
// process PID over to the machine before process 1 starts, as the device's
// kernel finds its own ports; --hostname is the machine's host name.
//
// With --fresh-kernel-log the kernel's messages that no reader of syslog(2)
// has taken yet are dropped first, so that a klogd in the machine starts
// from its boot, as on the device, rather than from the host's backlog
// (dmesg still shows them all).
//
// The terminal is put in raw mode and relayed to the console's pty, so the
// keys reach the machine's own line discipline (control-c included) and the
// caller's session is left alone. The exit status is process 1's: 128 plus
// the signal that ended it (SIGHUP after a reboot, SIGINT after a halt or a
// power-off), or its exit status.
#include "boot.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t resized = 1;
volatile sig_atomic_t quit = 0;

void on_resize(int) { resized = 1; }
void on_quit(int) { quit = 1; }

bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies what the console holds to standard output; false when it held
// nothing.
bool drain_console(int console)
{
    char buf[4096];
    ssize_t n = read(console, buf, sizeof buf);
    if (n <= 0)
        return false;
    write_all(1, buf, static_cast<size_t>(n));
    return true;
}

// What the console said on its way to the caller's terminal. A terminal is
// written without blocking (through a description of its own, so the
// caller's stays as it was): while it takes nothing, the console is not
// read and its writers in the machine wait, but the further terminals go
// on.
struct ConsoleOut {
    int fd = 1;
    char buf[4096];
    size_t at = 0;
    size_t end = 0;
    bool holding() const { return at < end; }
};

void open_console_out(ConsoleOut& out)
{
    if (!isatty(1))
        return;
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        out.fd = fd;
}

// Passes on what the console holds, as far as the terminal takes it now.
void pass_console(int console, ConsoleOut& out)
{
    if (!out.holding()) {
        ssize_t n = read(console, out.buf, sizeof out.buf);
        if (n <= 0)
            return;
        out.at = 0;
        out.end = static_cast<size_t>(n);
    }
    while (out.holding()) {
        ssize_t w = write(out.fd, out.buf + out.at, out.end - out.at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN)
            return;
        if (w <= 0) {
            out.at = out.end; // a terminal gone: dropped, as before
            return;
        }
        out.at += static_cast<size_t>(w);
    }
}

const char* meaning_of(int sig)
{
    switch (sig) {
    case SIGHUP:
        return " (the system rebooted)";
    case SIGINT:
        return " (the system halted or powered off)";
    default:
        return "";
    }
}

void drop_unread_kernel_log()
{
    int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) { }
    close(fd);
}

// A further terminal of the machine and the host pty that offers it.
struct Line {
    std::string inside;
    int machine = -1; // master of the machine's pty
    int host = -1;    // master of the host's pty
    int held = -1;    // its slave, held open so that the master never reads as hung up
    std::string name; // the slave's path on the host
};

// The host side of a line: raw, so that the machine's own line discipline
// alone echoes and edits, and owned by whoever ran kxboot through sudo.
bool open_host_side(Line& line)
{
    line.host = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.host < 0 || grantpt(line.host) != 0 || unlockpt(line.host) != 0 || !ptsname(line.host))
        return false;
    line.name = ptsname(line.host);
    line.held = open(line.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios modes { };
    if (line.held < 0 || tcgetattr(line.held, &modes) != 0)
        return false;
    cfmakeraw(&modes);
    tcsetattr(line.held, TCSANOW, &modes);
    const char* uid = std::getenv("SUDO_UID");
    const char* gid = std::getenv("SUDO_GID");
    if (uid && gid && fchown(line.held, static_cast<uid_t>(std::atol(uid)), static_cast<gid_t>(std::atol(gid))) != 0)
        std::fprintf(stderr, "kxboot: %s stays root's: %s\n", line.name.c_str(), std::strerror(errno));
    fcntl(line.machine, F_SETFL, fcntl(line.machine, F_GETFL) | O_NONBLOCK);
    return true;
}

// One read from one side to the other; what the other side cannot take at
// once is dropped, as on a line nobody listens to.
void relay(int from, int to)
{
    char buf[4096];
    ssize_t n = read(from, buf, sizeof buf);
    for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += w;
    }
}

bool parse_link(const char* text, kxboot::Link& link)
{
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || *end != ':' || pid <= 0 || end[1] == '\0')
        return false;
    link.from = static_cast<pid_t>(pid);
    link.name = end + 1;
    return true;
}

int usage()
{
    std::fputs("usage: kxboot [--env NAME=VALUE]... [--terminal PATH]... [--hostname NAME] [--link PID:INTERFACE]... "
               "[--fresh-kernel-log] TREE PROGRAM [ARGUMENT]...\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    kxboot::Spec spec;
    bool fresh_kernel_log = false;
    int i = 1;
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        std::string option = argv[i++];
        if (option == "--fresh-kernel-log")
            fresh_kernel_log = true;
        else if (option == "--env" && i < argc)
            spec.env.push_back(argv[i++]);
        else if (option == "--terminal" && i < argc)
            spec.terminals.push_back(argv[i++]);
        else if (option == "--hostname" && i < argc)
            spec.hostname = argv[i++];
        else if (option == "--link" && i < argc && parse_link(argv[i], spec.links.emplace_back()))
            ++i;
        else
            return usage();
    }
    if (argc - i < 2)
        return usage();
    spec.tree = argv[i];
    spec.argv.assign(argv + i + 1, argv + argc);

    if (fresh_kernel_log)
        drop_unread_kernel_log();
    kxboot::Machine machine;
    if (!machine.start(spec)) {
        std::fprintf(stderr, "kxboot: %s\n", machine.why().c_str());
        return 1;
    }
    std::fprintf(stderr, "kxboot: process 1 is pid %d on the host\n", static_cast<int>(machine.init()));
    std::vector<Line> lines(spec.terminals.size());
    for (size_t t = 0; t < lines.size(); ++t) {
        lines[t].inside = spec.terminals[t];
        lines[t].machine = machine.terminal(t);
        if (open_host_side(lines[t]))
            std::fprintf(stderr, "kxboot: %s is %s here\n", lines[t].inside.c_str(), lines[t].name.c_str());
        else
            std::fprintf(stderr, "kxboot: %s has no pty here: %s\n", lines[t].inside.c_str(), std::strerror(errno));
    }

    struct sigaction action { };
    action.sa_handler = on_resize;
    sigaction(SIGWINCH, &action, nullptr);
    action.sa_handler = on_quit;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        sigaction(sig, &action, nullptr);

    bool terminal = isatty(0);
    struct termios saved { };
    if (terminal && tcgetattr(0, &saved) == 0) {
        struct termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
    }
    int console = machine.console();
    ConsoleOut out;
    open_console_out(out);
    bool input_open = true;
    int status = -1;
    while (!quit && (status = machine.end_status(0)) < 0) {
        if (resized && terminal) {
            resized = 0;
            struct winsize size { };
            if (ioctl(0, TIOCGWINSZ, &size) == 0)
                ioctl(console, TIOCSWINSZ, &size);
        }
        std::vector<pollfd> fds = {{out.holding() ? -1 : console, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
        for (const Line& line : lines) {
            fds.push_back({line.host >= 0 ? line.machine : -1, POLLIN, 0});
            fds.push_back({line.host, POLLIN, 0});
        }
        fds.push_back({out.holding() ? out.fd : -1, POLLOUT, 0});
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        if ((fds[0].revents & POLLIN) || (fds.back().revents & (POLLOUT | POLLERR | POLLHUP)))
            pass_console(console, out);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[1024];
            ssize_t n = read(0, buf, sizeof buf);
            if (n > 0)
                write_all(console, buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                input_open = false;
        }
        for (size_t t = 0; t < lines.size(); ++t) {
            if (fds[2 + 2 * t].revents & POLLIN)
                relay(lines[t].machine, lines[t].host);
            if (fds[3 + 2 * t].revents & POLLIN)
                relay(lines[t].host, lines[t].machine);
        }
    }
    for (Line& line : lines)
        for (int fd : {line.host, line.held})
            if (fd >= 0)
                close(fd);
    // The last lines of the shutdown, waited for.
    write_all(1, out.buf + out.at, out.end - out.at);
    if (out.fd != 1)
        close(out.fd);
    int flags = fcntl(console, F_GETFL);
    fcntl(console, F_SETFL, flags | O_NONBLOCK);
    while (drain_console(console)) { }
    if (terminal)
        tcsetattr(0, TCSANOW, &saved);

    if (status < 0) {
        std::fputs("\nkxboot: stopped\n", stderr);
        machine.stop();
        return 128 + SIGTERM;
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::fprintf(stderr, "\nkxboot: process 1 ended by SIG%s%s\n", sigabbrev_np(sig), meaning_of(sig));
        return 128 + sig;
    }
    std::fprintf(stderr, "\nkxboot: process 1 exited with status %d\n", WEXITSTATUS(status));
    return WEXITSTATUS(status);
}
