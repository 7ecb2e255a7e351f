// init: process 1. Chooses the console, runs the boot entries, then
// supervises for ever; signals reload the inittab, run the ctrl-alt-del
// entries, pause, or shut the system down. Also `reboot` and `init -q`,
// which find the running init and signal it.
#include "applets.h"
#include "kx.h"
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/serial.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a signal asks of init. The handler only records the request; init
// acts on it where it waits, between walks of the action list.
enum request : unsigned {
    req_stop = 1u << 0,         // SIGTSTP
    req_reload = 1u << 1,       // SIGHUP once booted
    req_ctrlaltdel = 1u << 2,   // SIGINT
    req_restart_hup = 1u << 3,  // SIGHUP while booting
    req_restart_quit = 1u << 4, // SIGQUIT
    req_halt = 1u << 5,         // SIGUSR1
    req_poweroff = 1u << 6,     // SIGUSR2
    req_reboot = 1u << 7,       // SIGTERM
};

struct init_state {
    volatile sig_atomic_t pending = 0; // requests recorded, not yet acted on
    volatile sig_atomic_t continue_flag = 0;
    volatile sig_atomic_t booted = 0; // the boot entries have run
    unsigned acting = 0;              // requests being acted on
    bool terminating = false;         // the shutdown sequence has blocked the signals
    sigset_t start_mask;              // the mask init started with; the restart command gets it back
    sigset_t open_mask;               // while waiting for a child or a signal
    sigset_t sleep_mask;              // the same without SIGCHLD
};
init_state state;

constexpr struct {
    int signal;
    unsigned request;
} signal_requests[] = {
    {SIGQUIT, req_restart_quit}, {SIGUSR1, req_halt},   {SIGUSR2, req_poweroff},
    {SIGINT, req_ctrlaltdel},    {SIGTERM, req_reboot}, {SIGTSTP, req_stop},
};

// The signals init handles; blocked except while init waits.
constexpr int handled_signals[] = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGCHLD};

// The signals the shutdown sequence blocks for good.
constexpr int shutdown_blocked[] = {SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2,
                                    SIGINT, SIGTERM, SIGCONT, SIGSTOP, SIGTSTP};

char init_environment[][40] = {"HOME=/", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "SHELL=/bin/sh", "USER=root"};

void record_signal(int sig)
{
    unsigned add = 0;
    switch (sig) {
    case SIGHUP:
        add = state.booted ? req_reload : req_restart_hup;
        break;
    case SIGCONT:
        // A continue cancels a pause that has not begun.
        state.continue_flag = 1;
        state.pending = state.pending & ~req_stop;
        return;
    case SIGTSTP:
        state.continue_flag = 0;
        add = req_stop;
        break;
    case SIGCHLD:
        return;
    default:
        for (const auto& row : signal_requests)
            if (row.signal == sig)
                add = row.request;
    }
    state.pending = state.pending | add;
}

void install_handlers()
{
    sigprocmask(SIG_SETMASK, nullptr, &state.start_mask);
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : handled_signals)
        sigaddset(&handled, sig);
    struct sigaction action { };
    action.sa_handler = record_signal;
    action.sa_mask = handled;
    for (int sig : handled_signals)
        sigaction(sig, &action, nullptr);
    sigprocmask(SIG_BLOCK, &handled, nullptr);

    state.open_mask = state.start_mask;
    for (int sig : handled_signals)
        sigdelset(&state.open_mask, sig);
    state.sleep_mask = state.open_mask;
    sigaddset(&state.sleep_mask, SIGCHLD);
}

void act_on_requests();

// Lets the signals in until one has been recorded, then acts on it.
void wait_for_signal(const sigset_t& mask)
{
    sigsuspend(&mask);
    act_on_requests();
}

[[noreturn]] void halt_request(int sig)
{
    init_shutdown_all();
    init_log(INIT_LOG_BOTH, "The system is halted. Press Reset or turn off power");
    sync();
    sleep(2);
    init_kernel_reboot(sig == SIGUSR2 ? RB_POWER_OFF : RB_HALT_SYSTEM);
    init_idle_forever();
}

[[noreturn]] void reboot_request()
{
    init_shutdown_all();
    init_log(INIT_LOG_BOTH, "Please stand by while rebooting the system.");
    sync();
    sleep(2);
    init_kernel_reboot(RB_AUTOBOOT);
    init_idle_forever();
}

// Shuts down and replaces init by the first restart entry's command;
// nothing happens without one.
void restart_request()
{
    const init_action_entry* entry = init_action_list;
    while (entry && !(entry->kind & INIT_RESTART))
        entry = entry->next;
    if (!entry)
        return;
    char command[INIT_COMMAND_SIZE], terminal[INIT_TERMINAL_SIZE];
    safe_strncpy(command, entry->command, sizeof command);
    safe_strncpy(terminal, entry->terminal, sizeof terminal);

    init_shutdown_all();
    sigprocmask(SIG_SETMASK, &state.start_mask, nullptr);
    close(0);
    close(1);
    close(2);
    if (device_open(terminal, O_RDWR) < 0) {
        init_report_unopenable(terminal);
        halt_request(SIGUSR1);
    }
    init_tty_defaults(0);
    [[maybe_unused]] int out = dup(0), err = dup(0);
    execl(command, command, static_cast<char*>(nullptr));
    init_log(INIT_LOG_BOTH, "exec of '%s' failed: %m", command);
    sync();
    sleep(2);
    init_kernel_reboot(RB_HALT_SYSTEM);
    init_idle_forever();
}

// Paused until SIGCONT; other requests are still acted on meanwhile.
void stop_request()
{
    int saved = errno;
    while (!state.continue_flag && !state.terminating)
        wait_for_signal(state.sleep_mask);
    state.continue_flag = 0;
    errno = saved;
}

constexpr struct {
    unsigned request;
    void (*act)();
} request_actions[] = {
    {req_stop, stop_request},
    {req_reload, init_reload},
    {req_ctrlaltdel, [] { init_run_kind(INIT_CTRLALTDEL); }},
    {req_restart_hup, restart_request},
    {req_restart_quit, restart_request},
    {req_halt, [] { halt_request(SIGUSR1); }},
    {req_poweroff, [] { halt_request(SIGUSR2); }},
    {req_reboot, reboot_request},
};

// Runs what the recorded signals asked, in the order of the table; a
// request is not acted on again while it is being acted on, as a handler's
// own signal stays blocked while it runs.
void act_on_requests()
{
    for (bool acted = true; acted && !state.terminating;) {
        acted = false;
        for (const auto& row : request_actions) {
            if (!(state.pending & row.request) || (state.acting & row.request))
                continue;
            state.pending = state.pending & ~row.request;
            state.acting |= row.request;
            row.act();
            state.acting &= ~row.request;
            acted = true;
            break;
        }
    }
}

// One second, cut short by a signal.
void sleep_one_second()
{
    struct timespec second = {1, 0};
    if (pselect(0, nullptr, nullptr, nullptr, &second, &state.sleep_mask) < 0 && errno == EINTR)
        act_on_requests();
}

// The next ended child; -1 when init has no children.
pid_t wait_any()
{
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid != 0)
            return pid;
        wait_for_signal(state.open_mask);
    }
}

[[noreturn]] void supervise()
{
    for (;;) {
        init_run_kind(INIT_RESPAWN);
        init_run_kind(INIT_ASKFIRST);
        sleep_one_second();
        for (pid_t pid = wait_any(); pid > 0; pid = waitpid(-1, nullptr, WNOHANG)) {
            for (init_action_entry* e = init_action_list; e; e = e->next) {
                if (e->pid != pid)
                    continue;
                e->pid = 0;
                init_log(INIT_LOG_SYSLOG, "Process '%s' (pid %d) exited.  Scheduling it for restart.", e->command,
                         static_cast<int>(pid));
            }
        }
    }
}

// Chooses the console and returns the fallback counter of the open below.
int choose_console()
{
    const char* named = getenv("CONSOLE");
    if (!named)
        named = getenv("console");
    struct serial_struct serial { };
    struct vt_stat vt { };
    if (named)
        return init_console_choice(init_console_name, named, -1, -1);
    if (ioctl(0, TIOCGSERIAL, &serial) == 0)
        return init_console_choice(init_console_name, nullptr, serial.line, -1);
    if (ioctl(0, VT_GETSTATE, &vt) == 0)
        return init_console_choice(init_console_name, nullptr, -1, vt.v_active);
    return init_console_choice(init_console_name, nullptr, -1, -1);
}

// Opens the chosen console or its fallbacks, sets TERM by its kind, and
// gives it the standard settings. Init itself then keeps /dev/null as its
// standard descriptors, so that nothing written there by mistake reaches a
// file or socket init has open.
void prepare_console(int fallback)
{
    int fd;
    while ((fd = open(init_console_name, O_RDONLY | O_NONBLOCK)) < 0) {
        static const char* const next[] = {"/dev/console", "/dev/tty0", "/dev/null"};
        safe_strncpy(init_console_name, next[fallback], sizeof init_console_name);
        if (fallback++ == 2)
            break;
    }
    if (fd >= 0) {
        struct serial_struct serial { };
        bool is_serial = ioctl(fd, TIOCGSERIAL, &serial) == 0;
        if (const char* setting = init_term_setting(is_serial, getenv("TERM")))
            putenv(const_cast<char*>(setting));
        close(fd);
    }

    close(0);
    close(1);
    close(2);
    fd = device_open(init_console_name, O_RDWR | O_NOCTTY);
    if (fd == 0) {
        init_tty_defaults(0);
        close(0);
    } else if (fd > 0) {
        close(fd);
    }
    for (int i = 0; i < 3; ++i)
        if (open("/dev/null", O_RDWR) < 0)
            break;
}

// Process lists show "init" and nothing of the arguments.
void blank_command_line(int argc, char** argv)
{
    size_t length = std::strlen(argv[0]);
    std::memset(argv[0], 0, length);
    std::strncpy(argv[0], "init", length);
    for (int i = 1; i < argc; ++i)
        std::memset(argv[i], 0, std::strlen(argv[i]));
}

bool single_user(int argc, char** argv)
{
    if (argc < 2)
        return false;
    for (const char* word : {"single", "-s", "1"})
        if (std::strcmp(argv[1], word) == 0)
            return true;
    return false;
}

} // namespace

int init_console_choice(char* name, const char* named, int serial_line, int vt_active)
{
    if (named) {
        safe_strncpy(name, named, INIT_TERMINAL_SIZE);
        return 0;
    }
    // Formatted into at most 30 characters.
    constexpr size_t formatted = 31;
    if (serial_line >= 0) {
        std::snprintf(name, formatted, "/dev/ttyS%d", serial_line);
        return 0;
    }
    if (vt_active >= 0) {
        std::snprintf(name, formatted, "/dev/tty%d", vt_active);
        return 0;
    }
    safe_strncpy(name, "/dev/console", INIT_TERMINAL_SIZE);
    return 1;
}

const char* init_term_setting(bool serial, const char* term)
{
    if (serial)
        return !term || std::strcmp(term, "linux") == 0 ? "TERM=vt102" : nullptr;
    return term ? nullptr : "TERM=linux";
}

void init_idle_forever()
{
    for (;;)
        sleep(1);
}

void init_kernel_reboot(unsigned command)
{
    pid_t pid = fork();
    if (pid == 0) {
        reboot(static_cast<int>(command));
        _exit(0);
    }
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

void init_wait_for(pid_t pid)
{
    for (;;) {
        pid_t r = waitpid(pid, nullptr, state.terminating ? 0 : WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        if (r == 0)
            wait_for_signal(state.open_mask);
    }
}

void init_shutdown_all()
{
    init_run_kind(INIT_SHUTDOWN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : shutdown_blocked)
        sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    state.terminating = true;
    init_kernel_reboot(RB_ENABLE_CAD);

    init_log(INIT_LOG_BOTH, "The system is going down NOW !!");
    sync();
    init_log(INIT_LOG_BOTH, "Sending SIGTERM to all processes.");
    kill(-1, SIGTERM);
    sleep(1);
    sync();
    init_log(INIT_LOG_BOTH, "Sending SIGKILL to all processes.");
    kill(-1, SIGKILL);
    sleep(1);
    sync();
}

int kill_init(int sig)
{
    // Process 1 when it bears either name; else the first other process
    // named init, then linuxrc. Never the caller itself.
    long target = -1;
    for (const char* name : {"init", "linuxrc"}) {
        long* pids = find_pid_by_name(name);
        for (const long* p = pids; *p > 0; ++p)
            if (*p != getpid() && (*p == 1 || target < 0))
                target = *p;
        std::free(pids);
        if (target == 1)
            break;
    }
    if (target > 0)
        return kill(static_cast<pid_t>(target), sig);
    kx_error_msg_and_die("no process killed");
}

int init_main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "-q") == 0)
        return kill_init(SIGHUP);
    if (getpid() != 1 && !std::strstr(kx_applet_name, "linuxrc"))
        kx_show_usage();

    install_handlers();
    init_kernel_reboot(RB_DISABLE_CAD);
    prepare_console(choose_console());
    if (chdir("/") != 0) { }
    setsid();
    for (char* text : init_environment)
        putenv(text);

    init_log(INIT_LOG_BOTH, "init started:  %s", kx_msg_full_version);
    if (single_user(argc, argv))
        init_add_action(INIT_RESPAWN, kx_default_login_shell, "");
    else
        init_load_inittab();
    blank_command_line(argc, argv);

    init_run_kind(INIT_SYSINIT);
    init_run_kind(INIT_WAIT);
    init_run_kind(INIT_ONCE);
    state.booted = 1;
    supervise();
}

int reboot_main(int argc, char** argv)
{
    char* delay = nullptr;
    if (kx_getopt_ulflags(argc, argv, "d:", &delay) & 1)
        sleep(static_cast<unsigned>(std::max(0, std::atoi(delay))));
    return kill_init(SIGTERM);
}
