// syslogd: collects the datagrams sent to /var/log, filters and stamps them,
// and writes them to the log file, the ring, the console and a remote host.
#include "applets.h"
#include "kx.h"
#include "logging.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int32_t localLogLevel = -1;
int32_t remoteLogLevel = -1;
int32_t syslogd_remote_port = 514;
int32_t syslogd_mark_interval = 3600;
int syslogd_remote_fd = -1;
const char* syslogd_log_file = "/var/log/messages";
bool local_logging = false;
bool ring_logging = false;
bool remote_logging = false;
char* remote_host = nullptr;
sockaddr_in remote_addr;
char host_name[64];
constexpr char socket_path[] = "/var/log";
char syslogd_level_text[20];

// Set by the quit signals; the receive loop acts on it. The signals are
// blocked except while the loop waits, so no line is ever half-written.
volatile sig_atomic_t quit_requested = 0;

// A remote host that does not resolve is reported once; it is tried again
// at most once a minute, so a dead resolver cannot stall local logging.
bool remote_unresolved_reported = false;
long remote_retry_at = 0;
constexpr long remote_retry_interval = 60;

constexpr int line_max = 1024;    // characters of one built line
constexpr int receive_max = 1024; // bytes read of one datagram
constexpr int ring_line_size = 1023;
// A local line: stamp, host name, level text, text and number with their
// blanks and newline: 15 + 1 + 63 + 1 + 19 + 1 + 1024 + 1 + 4 + 1.
constexpr int local_line_size = 1280;
constexpr int receive_batch = 16; // datagrams taken by one call
constexpr int drain_max = 64;     // datagrams taken after one wait

enum : unsigned long {
    OPT_m = 1 << 0,
    OPT_n = 1 << 1,
    OPT_O = 1 << 2,
    OPT_s = 1 << 3,
    OPT_S = 1 << 4,
    OPT_b = 1 << 5,
    OPT_R = 1 << 6,
    OPT_l = 1 << 7,
    OPT_r = 1 << 8,
    OPT_L = 1 << 9,
    OPT_C = 1 << 10,
};

void syslogd_quit_handler(int) { quit_requested = 1; }
void syslogd_alarm_handler(int) { }

void syslogd_remote_init()
{
    memset(&remote_addr, 0, sizeof remote_addr);
    if (remote_unresolved_reported && uptime() < remote_retry_at)
        return;
    syslogd_remote_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (syslogd_remote_fd < 0) {
        if (!local_logging && !ring_logging)
            kx_error_msg_and_die("cannot create socket");
        kx_perror_msg("cannot create socket");
        return;
    }
    hostent* host = gethostbyname(remote_host);
    if (!host || host->h_addrtype != AF_INET) {
        if (!remote_unresolved_reported)
            kx_herror_msg("%s", remote_host);
        remote_unresolved_reported = true;
        remote_retry_at = uptime() + remote_retry_interval;
        close(syslogd_remote_fd);
        syslogd_remote_fd = -1;
        return;
    }
    remote_addr.sin_family = AF_INET;
    memcpy(&remote_addr.sin_addr, host->h_addr_list[0], sizeof remote_addr.sin_addr);
    remote_addr.sin_port = htons(static_cast<uint16_t>(syslogd_remote_port));
}

void send_remote(int pri, const char* text)
{
    char datagram[receive_max + 1];
    int n = snprintf(datagram, sizeof datagram, "<%d> %s", pri, text);
    if (n < 0)
        return;
    if (n > receive_max)
        n = receive_max;
    unsigned pause = 1;
    while (sendto(syslogd_remote_fd, datagram, static_cast<size_t>(n), 0,
                  reinterpret_cast<const sockaddr*>(&remote_addr), sizeof remote_addr) < 0 &&
           errno == EINTR) {
        sleep(pause);
        pause *= 2;
    }
}

// The log file, kept open while its path still names it: a file moved or
// removed since the last line is opened (created) anew, as it would be if
// it were opened for every line, at the cost of a look at the path.
int log_fd = -1;
dev_t log_dev;
ino_t log_ino;

int open_log_file()
{
    struct stat st;
    if (log_fd >= 0) {
        if (stat(syslogd_log_file, &st) == 0 && st.st_dev == log_dev && st.st_ino == log_ino)
            return log_fd;
        close(log_fd);
        log_fd = -1;
    }
    int fd = device_open(syslogd_log_file, O_WRONLY | O_CREAT | O_NOCTTY | O_APPEND | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) == 0) {
        log_fd = fd;
        log_dev = st.st_dev;
        log_ino = st.st_ino;
    }
    return fd;
}

// One local line (length bytes, its newline included) to the ring, else
// the log file, else the console, else standard error.
void syslogd_write_line(const char* line, int length)
{
    if (ring_logging) {
        // A cut line keeps its newline: the reader prints records back to back.
        char record[ring_line_size];
        int n = length < ring_line_size ? length : ring_line_size - 1;
        memcpy(record, line, static_cast<size_t>(n));
        if (n < length)
            record[n - 1] = '\n';
        record[n] = '\0';
        syslogd_ring_store(record);
        return;
    }

    int fd = open_log_file();
    if (fd >= 0) {
        struct flock64 lock { };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        fcntl(fd, F_SETLKW64, &lock);
        kx_full_write(fd, line, static_cast<size_t>(length));
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLKW64, &lock);
        if (fd != log_fd)
            close(fd);
        return;
    }
    kx_fd console(device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK));
    if (console) {
        kx_full_write(console.get(), line, static_cast<size_t>(length));
        return;
    }
    fputs("Bummer, can't print: ", stderr);
    fwrite(line, 1, static_cast<size_t>(length), stderr);
    fflush(stderr);
}

} // namespace

void syslogd_log_message(int pri, char* text)
{
    bool local_pass = true;
    if (pri != 0) {
        const char* facility = syslog_code_name(pri & 0x3f8, facilitynames);
        const char* level = syslog_code_name(pri & 7, prioritynames);
        if (facility && level)
            snprintf(syslogd_level_text, sizeof syslogd_level_text, "%s.%s", facility, level);
        else
            snprintf(syslogd_level_text, sizeof syslogd_level_text, "<%d>", pri);
        local_pass = (pri & 7) <= localLogLevel;
        bool remote_pass = (pri & 7) <= remoteLogLevel;
        if (!local_pass && !remote_pass)
            return;
    }

    // A text that starts with its own "Mmm dd hh:mm:ss " keeps that stamp.
    char own_stamp[16];
    const char* stamp;
    if (strlen(text) >= 16 && text[3] == ' ' && text[6] == ' ' && text[15] == ' ' && text[9] == ':' &&
        text[12] == ':') {
        text[15] = '\0';
        stamp = text;
        text += 16;
    } else {
        time_t since_boot = uptime();
        const char* calendar = ctime(&since_boot);
        if (calendar)
            memcpy(own_stamp, calendar + 4, 15);
        else
            memset(own_stamp, '?', 15);
        own_stamp[15] = '\0';
        stamp = own_stamp;
    }

    if (remote_logging) {
        if (syslogd_remote_fd == -1)
            syslogd_remote_init();
        if (syslogd_remote_fd != -1)
            send_remote(pri, text);
    }

    if ((local_logging || ring_logging) && local_pass) {
        int length =
            static_cast<int>(strlen(stamp) + strlen(host_name) + strlen(syslogd_level_text) + strlen(text) + 9);
        // Formatted once for both: its parts are bounded, so it always fits.
        char line[local_line_size];
        int n = snprintf(line, sizeof line, "%s %s %s %s %3i\n", stamp, host_name, syslogd_level_text, text, length);
        if (n < 0)
            return;
        if (n >= static_cast<int>(sizeof line))
            n = sizeof line - 1;
        fwrite(line, 1, static_cast<size_t>(n), stdout);
        syslogd_write_line(line, n);
    }
}

namespace {

[[noreturn]] void syslogd_quit()
{
    char text[] = "System log daemon exiting.";
    syslogd_log_message(40, text);
    unlink(socket_path);
    ipcsyslog_cleanup();
    exit(1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Builds one line from the message at buf[pos] into line (NUL-terminated)
// and returns the offset where the scan stopped: the message's NUL, or the
// character dropped because the line was full.
int build_line(const char* buf, int pos, char* line, int* pri)
{
    *pri = 13;
    bool priority_seen = false;
    int len = 0;
    int p = pos;
    while (buf[p] != '\0') {
        unsigned char c = static_cast<unsigned char>(buf[p]);
        if (len >= line_max)
            break;
        if (c == '<' && !priority_seen) {
            priority_seen = true;
            ++p;
            if (is_digit(buf[p])) {
                // Digits beyond the range only matter as "out of range".
                int value = 0;
                bool out_of_range = false;
                for (; is_digit(buf[p]); ++p) {
                    if (!out_of_range)
                        value = value * 10 + (buf[p] - '0');
                    if (value > 1023)
                        out_of_range = true;
                }
                *pri = out_of_range ? 13 : value;
            } else {
                *pri = 0;
            }
            if (buf[p] != '\0')
                ++p;
            continue;
        }
        if (c == '\n') {
            line[len++] = ' ';
        } else if (c < 0x20) {
            // A pair that would not fit ends the line here, like a full one.
            if (len + 2 > line_max)
                break;
            line[len++] = '^';
            line[len++] = static_cast<char>(c ^ 0x40);
        } else {
            line[len++] = static_cast<char>(c);
        }
        ++p;
    }
    line[len] = '\0';
    return p;
}

// The datagram's first message as received, its control characters (tab
// aside) shown as caret pairs so no sender reaches the console's terminal.
void echo_datagram(const char* buf)
{
    char shown[2 * receive_max + 1];
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(buf); *p; ++p) {
        if (*p < 0x20 && *p != '\t') {
            shown[n++] = '^';
            shown[n++] = static_cast<char>(*p ^ 0x40);
        } else {
            shown[n++] = static_cast<char>(*p);
        }
    }
    shown[n] = '\0';
    printf("Receive message:%s.\n", shown);
}

} // namespace

void (*syslogd_ring_store)(const char* line) = circ_message;

void syslogd_handle_datagram(char* buf, int n)
{
    char line[line_max + 1];
    for (int pos = 0; pos < n;) {
        int pri;
        int stop = build_line(buf, pos, line, &pri);
        syslogd_log_message(pri, line);
        pos = stop + 1;
    }
    echo_datagram(buf);
}

namespace {

// Takes what the log socket holds, a batch of datagrams per call, and
// handles each in turn: under load a wait and a call per datagram would
// cost a wake-up and a call each. A quit signal waits for at most
// drain_max datagrams.
void receive_queued(int fd)
{
    static char buf[receive_batch][receive_max + 1];
    static iovec parts[receive_batch];
    static mmsghdr batch[receive_batch];
    for (int taken = 0; taken < drain_max;) {
        for (int i = 0; i < receive_batch; ++i) {
            parts[i] = {buf[i], receive_max};
            batch[i] = {};
            batch[i].msg_hdr.msg_iov = &parts[i];
            batch[i].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd, batch, receive_batch, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            kx_perror_msg_and_die("UNIX socket error");
        }
        for (int i = 0; i < got; ++i) {
            int n = static_cast<int>(batch[i].msg_len);
            // An empty datagram carries nothing to log.
            if (n == 0)
                continue;
            buf[i][n] = '\0';
            syslogd_handle_datagram(buf[i], n);
        }
        taken += got;
        if (got < receive_batch)
            return;
    }
}

} // namespace

unsigned long syslogd_settings_from(int argc, char** argv)
{
    char* mark_arg = nullptr;
    char* file_arg = nullptr;
    char* s_arg = nullptr;
    char* b_arg = nullptr;
    char* remote_arg = nullptr;
    char* local_level_arg = nullptr;
    char* remote_level_arg = nullptr;
    unsigned long opts = kx_getopt_ulflags(argc, argv, "m:nO:s:Sb:R:l:r:LC", &mark_arg, &file_arg, &s_arg, &b_arg,
                                           &remote_arg, &local_level_arg, &remote_level_arg);
    if (opts & (OPT_s | OPT_b))
        kx_show_usage();
    if (opts & OPT_m)
        syslogd_mark_interval = atoi(mark_arg) * 60;
    if (opts & OPT_O)
        syslogd_log_file = file_arg;
    if (opts & OPT_R) {
        remote_logging = true;
        remote_host = kx_xstrdup(remote_arg);
        if (char* colon = strchr(remote_host, ':')) {
            *colon = '\0';
            syslogd_remote_port = atoi(colon + 1);
        }
    }
    if (opts & OPT_l)
        localLogLevel = atoi(local_level_arg);
    if (opts & OPT_r)
        remoteLogLevel = atoi(remote_level_arg);
    if (opts & OPT_L)
        local_logging = true;
    if (opts & OPT_C)
        ring_logging = true;
    if (!remote_logging)
        local_logging = true;

    gethostname(host_name, sizeof host_name - 1);
    host_name[sizeof host_name - 1] = '\0';
    if (char* dot = strchr(host_name, '.'))
        *dot = '\0';
    // No message is handled before the daemon is set up: the levels may
    // take their defaults now.
    if (localLogLevel < 0)
        localLogLevel = 7;
    if (remoteLogLevel < 0)
        remoteLogLevel = 3;
    return opts;
}

int syslogd_main(int argc, char** argv)
{
    unsigned long opts = syslogd_settings_from(argc, argv);
    umask(0);
    if (!(opts & OPT_n) && daemon(0, 1) < 0)
        kx_perror_msg_and_die("daemon");

    struct sigaction action { };
    sigemptyset(&action.sa_mask);
    action.sa_handler = syslogd_quit_handler;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    action.sa_handler = syslogd_alarm_handler;
    sigaction(SIGALRM, &action, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    // stdout may be a pipe whose reader went away: that must not end logging.
    signal(SIGPIPE, SIG_IGN);

    sigset_t handled, wait_mask;
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGALRM})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &wait_mask);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGALRM})
        sigdelset(&wait_mask, sig);

    if (syslogd_mark_interval)
        alarm(static_cast<unsigned>(syslogd_mark_interval));

    unlink(socket_path);
    kx_fd log_socket(socket(AF_UNIX, SOCK_DGRAM, 0));
    if (!log_socket)
        kx_error_msg_and_die("Couldn't get file descriptor for socket %s", socket_path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path, sizeof address.sun_path);
    if (bind(log_socket.get(), reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(strlen(socket_path) + 2)) <
        0)
        kx_error_msg_and_die("Could not connect to socket %s", socket_path);
    if (chmod(socket_path, 0666) < 0)
        kx_error_msg_and_die("Could not set permission on %s", socket_path);

    if (ring_logging)
        ipcsyslog_init();
    if (remote_logging)
        syslogd_remote_init();

    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(log_socket.get(), &readable);
        int ready = pselect(log_socket.get() + 1, &readable, nullptr, nullptr, nullptr, &wait_mask);
        if (quit_requested)
            syslogd_quit();
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            kx_perror_msg_and_die("select error");
        }
        receive_queued(log_socket.get());
    }
}
