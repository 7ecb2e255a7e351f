// klogd: passes the kernel's log lines to the system log with the kernel's
// own priorities.
#include "applets.h"
#include "kx.h"
#include "logging.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/klog.h>
#include <syslog.h>
#include <unistd.h>

namespace {

enum klog_command : int { klog_close = 0, klog_open = 1, klog_read = 2, klog_console_on = 7, klog_console_level = 8 };

constexpr int klog_buffer_size = 4096;

void klogd_quit_handler(int)
{
    klogctl(klog_console_on, nullptr, 0);
    klogctl(klog_close, nullptr, 0);
    syslog(LOG_NOTICE, "Kernel log daemon exiting.");
    exit(0);
}

// The fixed "%s" keeps percent signs in kernel text from being read as format directives.
void log_kernel_line(int priority, const char* text) { syslog(priority, "%s", text); }

} // namespace

// Works in place: each newline becomes a NUL and emit gets a pointer into buf, valid only until
// buf is reused. "<6>up\n" yields priority 6 and "up". A '<' later in a line is plain text,
// because the prefix is looked for only at a line's start.
void klogd_split_lines(char* buf, int n, void (*emit)(int priority, const char* text))
{
    int priority = LOG_INFO;
    char* line = buf;
    bool at_line_start = true;
    for (int i = 0; i < n; ++i) {
        if (at_line_start && buf[i] == '<') {
            priority = 0;
            ++i;
            for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
                priority = priority > (INT_MAX - 9) / 10 ? INT_MAX : priority * 10 + (buf[i] - '0');
            if (i < n && buf[i] == '>')
                ++i;
            line = buf + i;
            // A prefix can run up to the end of the data; stopping here keeps the newline test
            // below from reading buf[n].
            if (i >= n)
                break;
        }
        at_line_start = false;
        if (buf[i] == '\n') {
            buf[i] = '\0';
            emit(priority, line);
            priority = LOG_INFO;
            line = buf + i + 1;
            at_line_start = true;
        }
    }
}

int klogd_main(int argc, char** argv)
{
    char* level_arg = nullptr;
    // In the flags, 1 stands for -c and 2 for -n, following their order in the option string.
    unsigned long opts = kx_getopt_ulflags(argc, argv, "c:n", &level_arg);
    int console_level = 0;
    if (opts & 1) {
        if (level_arg[0] < '1' || level_arg[0] > '8' || level_arg[1] != '\0')
            kx_show_usage();
        console_level = level_arg[0] - '0';
    }
    // Without -n the process goes to the background with "/" as its directory; the second argument
    // keeps the standard streams open.
    if (!(opts & 2) && daemon(0, 1) < 0)
        kx_perror_msg_and_die("daemon");

    openlog("kernel", 0, 0);

    // The quit signals are only let in while the daemon waits for the
    // kernel, so their handler never interrupts a syslog() call.
    struct sigaction action { };
    action.sa_handler = klogd_quit_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGHUP, SIG_IGN);
    sigset_t quit_signals, waiting;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGINT);
    sigaddset(&quit_signals, SIGTERM);
    // This saves the mask as it was before blocking. With both signals then taken out, waiting is
    // the mask that lets them through during the read.
    sigprocmask(SIG_BLOCK, &quit_signals, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);

    klogctl(klog_open, nullptr, 0);
    if (console_level)
        klogctl(klog_console_level, nullptr, console_level);
    syslog(LOG_NOTICE, "klogd started: Kestrix v1.01 (2010.09.03-00:59+0000)");

    static char buf[klog_buffer_size];
    for (;;) {
        memset(buf, 0, sizeof buf);
        sigset_t blocked;
        sigprocmask(SIG_SETMASK, &waiting, &blocked);
        int n = klogctl(klog_read, buf, sizeof buf);
        // errno is saved at once, because the sigprocmask call that follows may change it before
        // the failure is examined. An interrupted read is simply tried again; any other error ends
        // the daemon.
        int error = errno;
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        if (n < 0) {
            if (error == EINTR)
                continue;
            errno = error;
            syslog(LOG_ERR, "klogd: Error return from sys_sycall: %d - %m.\n", error);
            exit(1);
        }
        klogd_split_lines(buf, n, log_kernel_line);
    }
}
