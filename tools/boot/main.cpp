// kxboot: boots a root folder as a machine (see boot.h) with the caller's
// terminal as its console, and ends with process 1's end.
//
//   kxboot [--env NAME=VALUE]... [--terminal PATH]... [--fresh-kernel-log]
//          TREE PROGRAM [ARGUMENT]...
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
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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

int usage()
{
    std::fputs("usage: kxboot [--env NAME=VALUE]... [--terminal PATH]... [--fresh-kernel-log] TREE PROGRAM "
               "[ARGUMENT]...\n",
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
    bool input_open = true;
    int status = -1;
    while (!quit && (status = machine.end_status(0)) < 0) {
        if (resized && terminal) {
            resized = 0;
            struct winsize size { };
            if (ioctl(0, TIOCGWINSZ, &size) == 0)
                ioctl(console, TIOCSWINSZ, &size);
        }
        pollfd fds[2] = {{console, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 2, 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            drain_console(console);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[1024];
            ssize_t n = read(0, buf, sizeof buf);
            if (n > 0)
                write_all(console, buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                input_open = false;
        }
    }
    // The last lines of the shutdown.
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
