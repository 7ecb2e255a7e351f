// Starting init's entries on their terminals, running all entries of one
// kind, the standard terminal settings, and init's log routine.
#include "kx.h"
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A command holding any of these runs through the shell.
constexpr char shell_metacharacters[] = "~`!$^&*()=|\\{}[];\"'<>?";
static_assert(sizeof shell_metacharacters - 1 == 22);

constexpr char askfirst_prompt[] = "\nPlease press Enter to activate this console. ";
static_assert(sizeof askfirst_prompt - 1 == 46);

// The text after the login shell's '-': the shell's path.
const char* shell_path() { return kx_default_login_shell + 1; }

// Waits for one child of a child process, which has no signal requests to
// act on.
void reap(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) != pid && errno != ECHILD) { }
}

// The middle process of a waited kind: shields itself from the terminal's
// keys, waits for the command, and hands the terminal on when the command
// left it in the middle process's own group.
[[noreturn]] void supervise_waited(pid_t command)
{
    signal(SIGINT, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    reap(command);
    if (tcgetpgrp(0) == getpid()) {
        pid_t taker = fork();
        if (taker < 0) {
            init_log(INIT_LOG_BOTH, "Can't fork!");
            _exit(1);
        }
        if (taker == 0) {
            setsid();
            ioctl(0, TIOCSCTTY, 1);
            _exit(0);
        }
        reap(taker);
    }
    _exit(0);
}

} // namespace

void init_report_unopenable(const char* terminal)
{
    struct stat st;
    if (stat(terminal, &st) != 0)
        init_log(INIT_LOG_BOTH, "device '%s' does not exist.", terminal);
    else
        init_log(INIT_LOG_BOTH, "Bummer, can't open %s", terminal);
}

size_t init_format_log(char* buffer, const char* format, va_list args)
{
    buffer[0] = '\r';
    int n = std::vsnprintf(buffer + 1, INIT_LOG_BUFFER_SIZE - 2, format, args);
    // A longer text is cut; the newline goes behind what is really there.
    size_t length = 1 + static_cast<size_t>(std::clamp(n, 0, static_cast<int>(INIT_LOG_BUFFER_SIZE) - 3));
    buffer[length] = '\n';
    buffer[length + 1] = '\0';
    return length;
}

void init_log(int where, const char* format, ...)
{
    char message[INIT_LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    size_t length = init_format_log(message, format, args);
    va_end(args);

    if (where & INIT_LOG_SYSLOG) {
        message[length] = '\0';
        openlog(kx_applet_name, 0, LOG_DAEMON);
        syslog(LOG_INFO, "%s", message);
        closelog();
        message[length] = '\n';
    }
    if (where & INIT_LOG_CONSOLE) {
        kx_fd console(device_open("/dev/console", O_WRONLY | O_NONBLOCK | O_NOCTTY));
        if (console)
            kx_full_write(console.get(), message, length + 1);
    }
}

void init_tty_defaults(int fd)
{
    struct termios tty;
    tcgetattr(fd, &tty);
    tty.c_cc[VINTR] = 0x03;
    tty.c_cc[VQUIT] = 0x1c;
    tty.c_cc[VERASE] = 0x7f;
    tty.c_cc[VKILL] = 0x15;
    tty.c_cc[VEOF] = 0x04;
    tty.c_cc[VSTART] = 0x11;
    tty.c_cc[VSTOP] = 0x13;
    tty.c_cc[VSUSP] = 0x1a;
    tty.c_line = 0;
    tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(fd, TCSANOW, &tty);
}

bool init_build_command(const char* command, init_command_line* out)
{
    char** argv = out->argv;
    if (std::strpbrk(command, shell_metacharacters)) {
        std::snprintf(out->storage, sizeof out->storage, "exec %s", command);
        static char dash_c[] = "-c";
        out->program = const_cast<char*>(shell_path());
        argv[0] = out->program;
        argv[1] = dash_c;
        argv[2] = out->storage;
        argv[3] = nullptr;
        return true;
    }

    safe_strncpy(out->storage, command, sizeof out->storage);
    size_t words = 0;
    char* save = nullptr;
    for (char* w = strtok_r(out->storage, " \t", &save); w && words + 1 < std::size(out->argv);
         w = strtok_r(nullptr, " \t", &save))
        argv[words++] = w;
    argv[words] = nullptr;
    if (words == 0)
        return false;
    out->program = argv[0];
    if (argv[0][0] == '-') {
        // A login shell: the program without its '-', and "-" with the
        // program's last path component as the first argument.
        out->program = argv[0] + 1;
        const char* base = kx_get_last_path_component(out->program);
        auto* first = static_cast<char*>(std::malloc(std::strlen(base) + 2));
        if (first) {
            first[0] = '-';
            std::strcpy(first + 1, base);
            argv[0] = first;
        } else {
            init_log(INIT_LOG_BOTH, "%s", kx_msg_memory_exhausted);
            argv[0] = out->program;
        }
    }
    return true;
}

pid_t init_spawn_action(const init_action_entry* entry)
{
    // No handler of init may run in the child, so every signal stays
    // blocked until the child has its default actions back.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return pid;
    }

    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    close(0);
    close(1);
    close(2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();

    const char* terminal = entry->terminal;
    if (device_open(terminal, O_RDWR) < 0) {
        init_report_unopenable(terminal);
        _exit(1);
    }
    init_tty_defaults(0);
    [[maybe_unused]] int out = dup(0), err = dup(0);

    if (entry->kind & INIT_WAITED_KINDS) {
        pid_t command = fork();
        if (command < 0) {
            init_log(INIT_LOG_BOTH, "Can't fork!");
            _exit(1);
        }
        if (command > 0)
            supervise_waited(command);
    }

    init_command_line line;
    bool runnable = init_build_command(entry->command, &line);
    if (entry->kind == INIT_ASKFIRST) {
        kx_full_write(1, askfirst_prompt, sizeof askfirst_prompt - 1);
        char c = 0;
        while (safe_read(0, &c, 1) == 1 && c != '\n') { }
    }
    if (!runnable) {
        // Only blanks: nothing to run, reported as a program not found.
        errno = ENOENT;
        init_log(INIT_LOG_BOTH, "Bummer, could not run '%s': %m", "");
        _exit(255);
    }
    init_log(INIT_LOG_SYSLOG, "Starting pid %d, console %s: '%s'", static_cast<int>(getpid()), terminal, line.program);
    execv(line.program, line.argv);
    init_log(INIT_LOG_BOTH, "Bummer, could not run '%s': %m", line.program);
    _exit(255);
}

void init_run_kind(int kind)
{
    init_list_walk walk;
    for (init_action_entry *e = init_action_list, *next; e; e = next) {
        next = e->next;
        if (e->kind != kind)
            continue;
        if (kind & INIT_WAITED_KINDS) {
            pid_t pid = init_spawn_action(e);
            if (pid > 0)
                init_wait_for(pid);
            init_remove_action(e);
        } else if (kind == INIT_ONCE) {
            init_spawn_action(e);
            init_remove_action(e);
        } else if (e->pid == 0) {
            e->pid = std::max(init_spawn_action(e), 0);
        }
    }
}
