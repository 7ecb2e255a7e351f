// getty: opens a terminal line, shows the issue text and the login prompt,
// reads a login name while learning how the terminal is set (erase and kill
// characters, parity, case), sets the line for the session and hands it to
// the login program.
#include "applets.h"
#include "kx.h"
#include "logins.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

// Prepares a terminal line for one login and then replaces itself with the login program.
// getty_main fills options, attaches the line to descriptors 0, 1 and 2 and makes it raw, so that
// the kernel does not act on the characters to be learnt. read_login_name feeds each byte to
// getty_take_byte, which collects the name and its findings in the shared name record; a break
// makes getty_main try the next speed. getty_final_mode then turns the findings, or these defaults
// when no name is read, into the session's settings.
const getty_chardata init_chardata = {0x7f, 0x15, '\r', 0, 0};

namespace {

// A timeout of 0 sets no alarm, and a line of "-" stands for a terminal already open on descriptor
// 0. The first speed_count entries of speeds are valid.
struct getty_options {
    int flags = GETTY_ISSUE;
    int timeout = 0;
    const char* login_program = "/bin/login";
    const char* line = nullptr;
    char* init_string = nullptr;
    const char* issue_file = "/etc/issue";
    int speed_count = 0;
    int speeds[GETTY_MAX_SPEEDS] = {};
};

getty_options options;
// Index into options.speeds; it starts at the first speed and moves on only after a break.
int current_speed;
// Filled by read_login_name; getty_main later takes the text for the login program and cd for the
// final mode.
getty_name name;

// The rubout echoed for an erase: once even parity was seen, its bytes
// carry the eighth bit.
constexpr unsigned char getty_erase_strings[2][3] = {{0x08, 0x20, 0x08}, {0x88, 0xa0, 0x88}};

// Bits of the option word, in the order of the option string.
enum : unsigned long {
    opt_init = 1 << 0,
    opt_local = 1 << 1,
    opt_host = 1 << 2,
    opt_issue_file = 1 << 3,
    opt_hard_flow = 1 << 4,
    opt_no_issue = 1 << 5,
    opt_login = 1 << 6,
    opt_auto_baud = 1 << 7,
    // The place in the option string gives the bit: t is the ninth letter, hence bit 8. Adding a
    // letter in the middle shifts the bits after it.
    opt_timeout = 1 << 8,
    opt_wait = 1 << 9,
    opt_no_name = 1 << 10,
};

// Fatal failures go to the system log only: the terminal may be anything.
// The pause keeps a respawning getty from racing on a bad line.
[[noreturn]] KX_PRINTF(1, 2) void getty_error(const char* format, ...)
{
    char message[256];
    va_list args;
    va_start(args, format);
    // %m is expanded from errno here, before openlog and syslog can change it. Callers must
    // therefore come here directly after the failed call.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    openlog(kx_applet_name, 0, LOG_AUTH);
    // The finished text goes in as an argument, so a percent sign in it is not taken as a format.
    syslog(LOG_ERR, "%s", message);
    closelog();
    sleep(10);
    std::exit(1);
}

// Changes the structure only; the line follows at the caller's next tcsetattr. CBAUDEX is cleared
// as well, since the codes of the higher rates use that bit.
void set_speed(struct termios& tio, int code)
{
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX)) | static_cast<tcflag_t>(code);
}

// "9600,1200" gives speeds[0], speeds[1] and a count of 2. strtok cuts the argument up in place
// and skips empty items. The count is checked before the store, so one speed too many cannot write
// past the array.
void parse_speed_list(getty_options& opts, char* text)
{
    for (char* speed = std::strtok(text, ","); speed; speed = std::strtok(nullptr, ",")) {
        ++opts.speed_count;
        int code = speed_to_code(speed);
        if (code <= 0)
            getty_error("bad speed: %s", speed);
        if (opts.speed_count > GETTY_MAX_SPEEDS)
            getty_error("too many alternate speeds");
        opts.speeds[opts.speed_count - 1] = code;
    }
}

// The init string with its backslash escapes decoded, in a copy of its own.
char* decode_init_string(const char* text)
{
    // Each pass below reads at least one character and writes exactly one, so the result is never
    // longer than the text.
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (!copy)
        getty_error("memory exhausted");
    char* out = copy;
    for (const char* p = text; *p;) {
        if (*p == '\\') {
            ++p;
            *out++ = kx_process_escape_sequence(&p);
        } else {
            *out++ = *p++;
        }
    }
    *out = '\0';
    return copy;
}

void open_line(const char* line)
{
    if (std::strcmp(line, "-") == 0) {
        int status = fcntl(0, F_GETFL);
        if (status < 0 || (status & O_ACCMODE) != O_RDWR)
            getty_error("%s: not open for read/write", line);
        return;
    }
    // The line name is relative to /dev, and the chown and chmod in getty_main rely on this
    // directory too.
    if (chdir("/dev") != 0)
        getty_error("/dev: chdir() failed: %m");
    struct stat st;
    if (stat(line, &st) != 0)
        getty_error("/dev/%s: %m", line);
    if (!S_ISCHR(st.st_mode))
        getty_error("/dev/%s: not a character device", line);
    // O_NONBLOCK keeps open from waiting for a modem's carrier; getty_main clears it before the
    // first read.
    int fd = open(line, O_RDWR | O_NONBLOCK);
    if (fd < 0 || (fd != 0 && dup2(fd, 0) != 0))
        getty_error("/dev/%s: cannot open as standard input: %m", line);
    if (fd != 0)
        close(fd);
}

// The speed a modem reports after its init string, as in "9600": digits
// alone name a rate; anything else leaves the speed as it is.
void auto_baud(struct termios& tio)
{
    tcflag_t iflag = tio.c_iflag;
    cc_t vmin = tio.c_cc[VMIN];
    tio.c_iflag |= ISTRIP;
    // With VMIN 0, and VTIME 0 from getty_main, read returns at once with whatever came in during
    // the pause, even nothing. ISTRIP removes parity bits that would spoil the digits.
    tio.c_cc[VMIN] = 0;
    tcsetattr(0, TCSANOW, &tio);
    sleep(1);

    char text[4095];
    ssize_t n = read(0, text, sizeof text);
    if (n > 0) {
        if (int code = getty_modem_speed(text, static_cast<size_t>(n)))
            set_speed(tio, code);
    }
    tio.c_iflag = iflag;
    tio.c_cc[VMIN] = vmin;
    // Puts the input settings back and at the same time applies a speed found above.
    tcsetattr(0, TCSANOW, &tio);
}

void wait_for_cr_or_lf()
{
    unsigned char c;
    while (read(0, &c, 1) == 1) {
        // The parity bit is dropped first, so 0x8d counts as a carriage return as well. A failed
        // read or end of file also ends the wait.
        c &= 0x7f;
        if (c == '\r' || c == '\n')
            return;
    }
}

// Reads the login name into `name`; true when a break asks for the next
// speed instead.
bool read_login_name(const char* line)
{
    // Findings made at the previous speed may come from garbled bytes, so each call starts from
    // the defaults.
    name.cd = init_chardata;
    sleep(1);
    tcflush(0, TCIFLUSH);
    name.length = 0;
    // An empty line shows the prompt again. Parity, erase and kill findings are kept from one
    // prompt to the next; only end_char is cleared.
    while (name.length == 0) {
        if (options.flags & GETTY_ISSUE)
            print_login_issue(options.issue_file, line);
        print_login_prompt();
        name.cd.end_char = 0;
        for (bool ended = false; !ended;) {
            unsigned char c;
            // End of file leaves errno as it was, so an old EINTR or EIO would look like an
            // interrupted read or a hangup and end the process without a log entry.
            errno = 0;
            if (read(0, &c, 1) != 1) {
                if (errno == EINTR || errno == EIO)
                    std::exit(0);
                getty_error("%s: read: %m", line);
            }
            switch (getty_take_byte(name, c, 1, options.speed_count > 1)) {
            case name_step::more:
                break;
            case name_step::done:
                ended = true;
                break;
            case name_step::line_break:
                return true;
            case name_step::quit:
                std::exit(0);
            case name_step::overrun:
                getty_error("%s: input overrun", line);
            }
        }
    }
    // Also puts the closing NUL on the name, which execl needs; a break returns without it, as the
    // name is then read anew.
    getty_fold_case(name);
    return false;
}

} // namespace

// Returns -1 for text that is no number, 0 for a number without a matching rate, and otherwise the
// positive termios code. Callers take anything up to 0 as no speed.
int speed_to_code(const char* text)
{
    unsigned long value;
    if (safe_strtoul(text, &value))
        return -1;
    long code = kx_value_to_baud(value);
    return code > 0 ? static_cast<int>(code) : 0;
}

// The text need not end in NUL. "CONNECT 9600" skips eight characters and copies "9600". No digit
// at all, or a length of 0, gives 0.
int getty_modem_speed(const char* text, size_t length)
{
    const char* end = text + length;
    const char* digit = text;
    while (digit < end && (*digit < '0' || *digit > '9'))
        ++digit;
    // A NUL among the bytes read is not part of any number.
    if (digit == end || std::memchr(digit, '\0', static_cast<size_t>(end - digit)))
        return 0;
    char number[4096];
    size_t count = std::min(static_cast<size_t>(end - digit), sizeof number - 1);
    std::memcpy(number, digit, count);
    number[count] = '\0';
    int code = speed_to_code(number);
    return code > 0 ? code : 0;
}

name_step getty_take_byte(getty_name& n, unsigned char c, int echo_fd, bool several_speeds)
{
    // In raw mode a break arrives as a NUL byte. With a single speed there is nothing to switch
    // to, so the NUL runs through to the end and is ignored.
    if (c == 0 && several_speeds)
        return name_step::line_break;
    // Bit 1 records odd parity, bit 2 even. "a" is 0x61 with three ones; even parity sends 0xe1
    // with four, which sets 2. "c" is 0x63 with four; odd parity sends 0xe3 with five, which sets
    // 1. A clear eighth bit is not counted.
    if (c & 0x80)
        n.cd.parity_seen |= (__builtin_popcount(c) & 1) ? 1 : 2;
    const unsigned char* erase = getty_erase_strings[(n.cd.parity_seen & 2) ? 1 : 0];
    int ascii = c & 0x7f;
    switch (ascii) {
    case '\r':
    case '\n':
        n.cd.end_char = ascii;
        return name_step::done;
    case 0x08:
    case 0x7f:
    case '#':
        // The character is learnt even when the name is empty, but nothing is rubbed out then, so
        // the prompt stays intact.
        n.cd.erase_char = ascii;
        if (n.length) {
            kx_full_write(echo_fd, erase, 3);
            --n.length;
        }
        return name_step::more;
    case 0x15:
    case '@':
        n.cd.kill_char = ascii;
        // One rubout for each character held, until the name is empty.
        for (; n.length; --n.length)
            kx_full_write(echo_fd, erase, 3);
        return name_step::more;
    case 0x04:
        return name_step::quit;
    default:
        break;
    }
    if (ascii >= 0x20 && ascii < 0x7f) {
        // The limit leaves room for the NUL that getty_fold_case writes at text[length], so text
        // needs GETTY_NAME_MAX + 1 bytes.
        if (n.length >= GETTY_NAME_MAX)
            return name_step::overrun;
        // The echo carries the byte as received, parity bit included, while the name keeps only
        // seven bits.
        kx_full_write(echo_fd, &c, 1);
        n.text[n.length++] = static_cast<char>(ascii);
    }
    return name_step::more;
}

void getty_fold_case(getty_name& n)
{
    bool small = false, capital = false;
    for (size_t i = 0; i < n.length; ++i) {
        small = small || (n.text[i] >= 'a' && n.text[i] <= 'z');
        capital = capital || (n.text[i] >= 'A' && n.text[i] <= 'Z');
    }
    // "ROOT" becomes "root" and marks the terminal as capitals only. "Root" and "123" stay as they
    // are: one has small letters, the other no capitals.
    n.cd.upper_only = !small && capital;
    if (n.cd.upper_only)
        for (size_t i = 0; i < n.length; ++i)
            if (n.text[i] >= 'A' && n.text[i] <= 'Z')
                n.text[i] = static_cast<char>(n.text[i] - 'A' + 'a');
    n.text[n.length] = '\0';
}

// Mostly adds bits, so it counts on the cleared flag words that getty_main sets up for reading the
// name.
void getty_final_mode(struct termios& tio, const getty_chardata& cd, int flags)
{
    tio.c_lflag |= ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOKE;
    tio.c_cc[VINTR] = 0x03;
    tio.c_cc[VQUIT] = 0x1c;
    tio.c_cc[VEOF] = 0x04;
    tio.c_cc[VEOL] = 0x0a;
#ifdef VSWTC
    tio.c_cc[VSWTC] = 0;
#endif
    tio.c_iflag |= IXON | IXOFF;
    tio.c_oflag |= OPOST;
    // The user's Enter key sent a carriage return, so input CR must become newline and output
    // newline must gain a CR. After a plain newline neither mapping is added.
    if (cd.end_char == '\r') {
        tio.c_iflag |= ICRNL;
        tio.c_oflag |= ONLCR;
    }
    tio.c_cc[VERASE] = static_cast<cc_t>(cd.erase_char);
    tio.c_cc[VKILL] = static_cast<cc_t>(cd.kill_char);
    switch (cd.parity_seen) {
    case 1:
        tio.c_cflag |= PARODD | PARENB;
        tio.c_iflag |= INPCK | ISTRIP;
        break;
    case 2:
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK | ISTRIP;
        break;
    default:
        break;
    }
    // Holds for 3 as well: when both parities were seen, the switch turns on no parity, yet the
    // line still gets seven data bits.
    if (cd.parity_seen)
        tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7;
    if (cd.upper_only) {
        tio.c_iflag |= IUCLC;
        tio.c_lflag |= XCASE;
        tio.c_oflag |= OLCUC;
    }
    if (flags & GETTY_HARD_FLOW)
        tio.c_cflag |= CRTSCTS;
}

int getty_main(int argc, char** argv)
{
    char *init_arg, *host_arg, *issue_arg, *login_arg, *timeout_arg;
    unsigned long opts =
        kx_getopt_ulflags(argc, argv, "I:LH:f:hil:mt:wn", &init_arg, &host_arg, &issue_arg, &login_arg, &timeout_arg);
    if (opts & opt_init) {
        options.init_string = decode_init_string(init_arg);
        options.flags |= GETTY_INIT_STRING;
    }
    if (opts & opt_local)
        options.flags |= GETTY_LOCAL_LINE;
    if (opts & opt_issue_file)
        options.issue_file = issue_arg;
    if (opts & opt_hard_flow)
        options.flags |= GETTY_HARD_FLOW;
    if (opts & opt_no_issue)
        options.flags &= ~GETTY_ISSUE;
    if (opts & opt_login)
        options.login_program = login_arg;
    if (opts & opt_auto_baud)
        options.flags |= GETTY_AUTO_BAUD;
    if (opts & opt_timeout) {
        options.timeout = std::atoi(timeout_arg);
        // atoi gives 0 for text that is no number, so this refuses it together with zero and
        // negative values.
        if (options.timeout <= 0)
            getty_error("bad timeout value: %s", timeout_arg);
    }
    if (opts & opt_wait)
        options.flags |= GETTY_WAIT_CRLF;
    if (opts & opt_no_name)
        options.flags |= GETTY_NO_NAME;

    argv += optind;
    if (argc - optind < 2)
        kx_show_usage();
    char* speeds;
    // Both orders work: "9600 tty1" and "tty1 9600" give the same result, as a leading digit marks
    // the speeds.
    if (argv[0][0] >= '0' && argv[0][0] <= '9') {
        speeds = argv[0];
        options.line = argv[1];
    } else {
        options.line = argv[0];
        speeds = argv[1];
    }
    parse_speed_list(options, speeds);
    if (argv[2])
        setenv("TERM", argv[2], 1);
    const char* line = options.line;

    // Must come before open_line: a session leader without a controlling terminal gets the one it
    // opens, and tcsetpgrp below needs it.
    setsid();
    open_line(line);
    if (dup2(0, 1) != 1 || dup2(0, 2) != 2)
        getty_error("%s: dup problem: %m", line);
    struct termios tio;
    if (tcgetattr(0, &tio) != 0)
        getty_error("%s: ioctl: %m", line);
    if (std::strcmp(line, "-") != 0) {
        // Results ignored: a line that keeps its owner still works.
        (void)!chown(line, 0, 0);
        chmod(line, 0622);
    }
    tcsetpgrp(0, getpid());
    tcflush(0, TCIOFLUSH);

    // Eight data bits without parity checking let the eighth bit through, from which
    // getty_take_byte learns the parity.
    tio.c_cflag = CS8 | CREAD | HUPCL;
    if (options.flags & GETTY_LOCAL_LINE)
        tio.c_cflag |= CLOCAL;
    if (options.flags & GETTY_HARD_FLOW)
        tio.c_cflag |= CRTSCTS;
    set_speed(tio, options.speeds[0]);
    tio.c_iflag = tio.c_oflag = tio.c_lflag = 0;
    tio.c_line = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &tio);
    int status = fcntl(0, F_GETFL);
    // From here on reads must wait; with O_NONBLOCK still set, an idle line would fail the first
    // read of the name.
    fcntl(0, F_SETFL, status & ~O_NONBLOCK);

    if (options.flags & GETTY_INIT_STRING)
        kx_full_write(1, options.init_string, std::strlen(options.init_string));
    if (options.flags & GETTY_AUTO_BAUD)
        auto_baud(tio);
    // SIGALRM's default action ends the process, so the limit covers both the wait for a newline
    // and the whole reading of the name.
    if (options.timeout)
        alarm(static_cast<unsigned>(options.timeout));
    if (options.flags & GETTY_WAIT_CRLF)
        wait_for_cr_or_lf();
    if (!(options.flags & GETTY_NO_NAME)) {
        while (read_login_name(line)) {
            // A break is reported only with more than one speed, so the divisor is at least 2.
            // With two speeds the index goes 0, 1, 0.
            current_speed = (current_speed + 1) % options.speed_count;
            set_speed(tio, options.speeds[current_speed]);
            tcsetattr(0, TCSANOW, &tio);
        }
    }
    // A pending alarm survives exec and would otherwise strike the login program.
    if (options.timeout)
        alarm(0);

    getty_final_mode(tio, (options.flags & GETTY_NO_NAME) ? init_chardata : name.cd, options.flags);
    if (tcsetattr(0, TCSANOW, &tio) != 0)
        getty_error("%s: ioctl: TCSETA: %m", line);
    kx_full_write(1, "\n", 1);

    // The "--" ends the options, so a typed name that begins with "-" is not read as one.
    const char* program = options.login_program;
    if (options.flags & GETTY_NO_NAME)
        execl(program, program, "--", static_cast<char*>(nullptr));
    else
        execl(program, program, "--", name.text, static_cast<char*>(nullptr));
    // Reached only when execl has failed, since on success it does not return.
    getty_error("%s: can't exec %s: %m", line, program);
}
