// Talking to a terminal before a login: the issue text, the login prompt,
// reading a password with echo off, and terminal speed codes.
#include "kx.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Rates of 32768 and more do not fit 15 bits: they are kept in units of 256.
constexpr uint16_t encode_rate(unsigned long rate)
{
    // The top bit marks a scaled rate. 57600 >> 8 is 225, stored as 0x80e1, and decoding gives 225
    // * 256 = 57600 again. A rate from 32768 up must be a multiple of 256 to survive the round
    // trip, as those in the table are.
    return rate < 32768 ? static_cast<uint16_t>(rate) : static_cast<uint16_t>(0x8000 | (rate >> 8));
}

constexpr unsigned long decode_rate(uint16_t value)
{
    return value & 0x8000 ? static_cast<unsigned long>(value & 0x7fff) << 8 : value;
}

// The host name, always terminated even when the kernel's is the longest
// it allows.
void put_host_name()
{
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) != 0)
        name[0] = '\0';
    name[HOST_NAME_MAX] = '\0';
    std::fputs(name, stdout);
}

} // namespace

const baud_table_entry baud_table[20] = {
    {B0, encode_rate(0)},           {B50, encode_rate(50)},         {B75, encode_rate(75)},
    {B110, encode_rate(110)},       {B134, encode_rate(134)},       {B150, encode_rate(150)},
    {B200, encode_rate(200)},       {B300, encode_rate(300)},       {B600, encode_rate(600)},
    {B1200, encode_rate(1200)},     {B1800, encode_rate(1800)},     {B2400, encode_rate(2400)},
    {B4800, encode_rate(4800)},     {B9600, encode_rate(9600)},     {B19200, encode_rate(19200)},
    {B38400, encode_rate(38400)},   {B57600, encode_rate(57600)},   {B115200, encode_rate(115200)},
    {B230400, encode_rate(230400)}, {B460800, encode_rate(460800)},
};

// Maps a termios speed code to bits per second. The answer 0 stands both for B0 and for a code
// that has no row, so a caller cannot tell the two apart.
unsigned long kx_baud_to_value(unsigned long speed)
{
    for (const auto& row : baud_table)
        if (row.speed == speed)
            return decode_rate(row.value);
    return 0;
}

// The reverse search compares decoded rates, since the stored form of a large rate is not the rate
// itself. An unlisted rate gives -1, which no speed code uses; 0 is a real answer, B0.
long kx_value_to_baud(unsigned long value)
{
    for (const auto& row : baud_table)
        if (decode_rate(row.value) == value)
            return row.speed;
    return -1;
}

void print_login_issue(const char* issue_file, const char* tty)
{
    time_t now = std::time(nullptr);
    struct utsname uts;
    // Zeroed fields print as empty strings, so the escapes below need no check of their own when
    // uname fails.
    if (uname(&uts) != 0)
        std::memset(&uts, 0, sizeof uts);
    std::puts("\r");

    FILE* fp = std::fopen(issue_file, "r");
    if (!fp)
        return;
    char buf[256];
    int c;
    while ((c = std::getc(fp)) != EOF) {
        if (c == '\n') {
            std::fputs("\n\r", stdout);
            continue;
        }
        // Backslash and percent both start a two-character escape. An unknown second character is
        // printed alone, so a doubled backslash prints one, and an escape character at the very
        // end of the file prints nothing.
        if (c != '\\' && c != '%') {
            std::putchar(c);
            continue;
        }
        c = std::getc(fp);
        if (c == EOF)
            break;
        switch (c) {
        case 's':
            std::fputs(uts.sysname, stdout);
            break;
        case 'n':
            std::fputs(uts.nodename, stdout);
            break;
        case 'r':
            std::fputs(uts.release, stdout);
            break;
        case 'v':
            std::fputs(uts.version, stdout);
            break;
        case 'm':
            std::fputs(uts.machine, stdout);
            break;
        case 'D':
        case 'o':
            if (getdomainname(buf, sizeof buf) != 0)
                buf[0] = '\0';
            // A domain name that just fills the buffer may come back without its NUL, so the last
            // byte is forced to zero before printing.
            buf[sizeof buf - 1] = '\0';
            std::fputs(buf, stdout);
            break;
        case 'd':
            std::strftime(buf, sizeof buf, "%A, %d %B %Y", std::localtime(&now));
            std::fputs(buf, stdout);
            break;
        case 't':
            std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&now));
            std::fputs(buf, stdout);
            break;
        case 'h':
            put_host_name();
            break;
        case 'l':
            std::fputs(tty ? tty : "", stdout);
            break;
        default:
            std::putchar(c);
            break;
        }
    }
    std::fclose(fp);
    std::fflush(stdout);
}

void print_login_prompt()
{
    put_host_name();
    std::fputs(" login: ", stdout);
    std::fflush(stdout);
}

// It does nothing on purpose: SIGALRM's default action would end the process, while a caught
// signal merely makes the blocked read fail with EINTR.
void askpass_alarm_handler(int) { }

// Returns the typed line without its line end, or null on end of input, a read error or a timeout;
// an empty line gives an empty string, not null. The text sits in a static buffer that the next
// call wipes, so a caller should use it and clear it first. A timeout of 0 sets no alarm.
char* kx_askpass(int timeout, const char* prompt)
{
    static char passwd[256];
    struct termios old;
    // This fails when standard input is not a terminal. The password is then read as it comes, and
    // no mode is changed or restored.
    bool have_old = tcgetattr(0, &old) == 0;
    explicit_bzero(passwd, sizeof passwd);

    std::fputs(prompt, stdout);
    std::fflush(stdout);

    if (have_old) {
        struct termios quiet = old;
        quiet.c_iflag &= ~(IUCLC | IXON | IXOFF | IXANY);
        quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | TOSTOP);
        tcsetattr(0, TCSANOW, &quiet);
    }
    if (timeout) {
        // No SA_RESTART: the alarm must cut the read short.
        struct sigaction sa { };
        sa.sa_handler = askpass_alarm_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, nullptr);
        alarm(static_cast<unsigned>(timeout));
    }

    char* result = nullptr;
    // One byte is held back, so even a full read of 255 bytes leaves the zero from the earlier
    // wipe at the end, and strcspn stops inside the buffer.
    ssize_t n = read(0, passwd, sizeof passwd - 1);
    if (n > 0) {
        size_t len = std::strcspn(passwd, "\r\n");
        // Whatever followed the line goes too, so clearing the text clears all.
        explicit_bzero(passwd + len, sizeof passwd - len);
        result = passwd;
    }

    if (timeout)
        alarm(0);
    if (have_old)
        tcsetattr(0, TCSANOW, &old);
    // With ECHO and ECHONL off the user's Enter was not shown, so the cursor is moved to a new
    // line here.
    std::putchar('\n');
    std::fflush(stdout);
    return result;
}
