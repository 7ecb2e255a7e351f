// Process services of both DHCP daemons: console logging until detached,
// the pid file, detaching, and the signal pipe that the select loops read.
#include "dhcp.h"
#include "kx.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Gives a daemon its console log, its pid file and a socket pair that turns signals into data for
// select. Acquiring the pid file and writing it are separate steps, so background can open the
// file while errors still reach the console and write the pid of the process that lives on after
// the fork. Handlers put an int on end 1 and the loop takes it from end 0, so ovrin_sp_setup must
// run before the other pipe routines.
int ovrin_detached;
int ovrin_signal_pipe[2] = {-1, -1};

namespace {

const char* pidfile_path;

constexpr const char* log_level_words[] = {
    "EMERGENCY!", "ALERT!", "critical!", "warning", "error", "info", "debug",
};

} // namespace

void ovrin_logging(int level, const char* format, ...)
{
    if (ovrin_detached)
        return;
    int saved = errno;
    if (level >= 0 && level < 7)
        std::printf("%s, ", log_level_words[level]);
    errno = saved; // for %m in the message
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    errno = saved;
}

int pidfile_acquire(const char* pidfile)
{
    if (!pidfile)
        return -1;
    int fd = open(pidfile, O_CREAT | O_WRONLY, 0644);
    if (fd < 0) {
        ovrin_logging(4, "Unable to open pidfile %s: %m\n", pidfile);
        return fd;
    }
    lockf(fd, F_LOCK, 0);
    // Under the lock: a longer pid written earlier must not leave digits.
    if (ftruncate(fd, 0) != 0) {
        // The write below still replaces the start of the file.
    }
    if (!pidfile_path)
        std::atexit(pidfile_delete_at_exit);
    // Keeps the pointer, not a copy, so the caller's string must stay valid until exit.
    pidfile_path = pidfile;
    return fd;
}

void pidfile_write_release(int fd)
{
    if (fd < 0)
        return;
    // Mode "w" on fdopen does not truncate, so the emptying done in pidfile_acquire is what clears
    // an old pid. The fclose below also closes fd.
    FILE* out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return;
    }
    std::fprintf(out, "%d\n", static_cast<int>(getpid()));
    std::fclose(out);
}

void pidfile_delete_at_exit()
{
    if (pidfile_path)
        unlink(pidfile_path);
}

void start_log_and_pid(const char* name, const char* pidfile)
{
    // Descriptors 0, 1 and 2 must be open before anything prints.
    int fd = open("/dev/null", O_RDWR);
    // Each dup takes the lowest free number. With 0 and 1 closed, open gives 0, dup gives 1, the
    // next dup gives 3, and that spare one is closed.
    while (fd >= 0 && fd < 3)
        fd = dup(fd);
    if (fd >= 0)
        close(fd);

    pidfile_write_release(pidfile_acquire(pidfile));
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    ovrin_logging(5, "%s (v%s) started", name, OVRIN_VERSION);
}

void background(const char* pidfile)
{
    int fd = pidfile_acquire(pidfile);
    std::fflush(nullptr);
    if (daemon(1, 1) < 0) {
        std::perror("fork");
        std::exit(1);
    }
    // From here on ovrin_logging returns at once.
    ++ovrin_detached;
    pidfile_write_release(fd);
}

void signal_to_pipe(int sig)
{
    int saved = errno;
    int value = sig;
    // Must not block inside a handler: when the socket is full the signal is dropped. errno is put
    // back for the code that was interrupted.
    send(ovrin_signal_pipe[1], &value, sizeof(value), MSG_DONTWAIT);
    errno = saved;
}

void ovrin_sp_setup()
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ovrin_signal_pipe) != 0)
        kx_perror_msg_and_die("socketpair");
    std::signal(SIGUSR1, signal_to_pipe);
    std::signal(SIGUSR2, signal_to_pipe);
    std::signal(SIGTERM, signal_to_pipe);
}

// Returns the highest descriptor in the set; select needs that plus one.
int ovrin_sp_fd_set(fd_set* set, int extra_fd)
{
    FD_ZERO(set);
    FD_SET(ovrin_signal_pipe[0], set);
    if (extra_fd >= 0) {
        FD_SET(extra_fd, set);
        return extra_fd > ovrin_signal_pipe[0] ? extra_fd : ovrin_signal_pipe[0];
    }
    return ovrin_signal_pipe[0];
}

// Returns 0 when nothing is waiting and -1 on a failed or short read, so a queued value of 0 would
// look like nothing.
int ovrin_sp_read(fd_set* set)
{
    if (!FD_ISSET(ovrin_signal_pipe[0], set))
        return 0;
    int value;
    if (safe_read(ovrin_signal_pipe[0], &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value)))
        return -1;
    return value;
}

void ovrin_sp_ipc_inform(int command)
{
    int value = command;
    if (send(ovrin_signal_pipe[1], &value, sizeof(value), MSG_DONTWAIT) < 0)
        std::perror("ovrin_sp_ipc_inform send");
}

void hex_dump_debug(const uint8_t* buffer, int length)
{
    std::printf("\n\r\n\rbuf = %08X, len=%d", static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), length);
    for (int i = 0; i < length; ++i) {
        if (i % 16 == 0)
            std::printf("\n\r%02X ", buffer[i]);
        else if (i % 8 == 0)
            std::printf("- %02X ", buffer[i]);
        else
            std::printf("%02X ", buffer[i]);
    }
}
