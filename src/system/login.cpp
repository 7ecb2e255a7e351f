// login: asks for a user name and password, applies the root-terminal list
// and the maintenance lock, hands the terminal to the user, and replaces
// itself with the user's login shell.
#include "applets.h"
#include "kx.h"
#include "logins.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int login_timeout = 60;
constexpr int login_attempts = 3;
constexpr int failure_delay = 3;
constexpr int empty_names_max = 10;
constexpr int name_line_max = 1022; // bytes of a typed line, the newline included

// Formatted before the alarm is set: the handler may only write it.
char timeout_text[64];
size_t timeout_length;

void login_timeout_handler(int)
{
    ssize_t ignored = write(2, timeout_text, timeout_length);
    (void)ignored;
    _exit(0);
}

// Bits of the option word, in the order of the option string.
enum : unsigned long { opt_force = 1, opt_host = 2, opt_preserve = 4 };

// getopt also takes an option's argument from the rest of its own word
// (-fUSER); only a word of its own counts here.
bool separate_argument(int argc, char** argv, const char* arg)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] == arg)
            return true;
    return false;
}

// The password-database entry, copied: later lookups overwrite the
// library's own.
struct passwd account;

void copy_account(const struct passwd* pw)
{
    account = *pw;
    account.pw_name = kx_xstrdup(pw->pw_name);
    account.pw_passwd = kx_xstrdup(pw->pw_passwd ? pw->pw_passwd : "");
    account.pw_gecos = kx_xstrdup(pw->pw_gecos);
    account.pw_dir = kx_xstrdup(pw->pw_dir);
    account.pw_shell = kx_xstrdup(pw->pw_shell);
}

void unknown_account()
{
    static char unknown[] = "UNKNOWN";
    static char locked[] = "!";
    account = {};
    account.pw_name = unknown;
    account.pw_passwd = locked;
}

bool root_terminal_allowed(const char* tty)
{
    FILE* fp = std::fopen(kx_path_securetty_file, "r");
    if (!fp)
        return true;
    bool listed = login_tty_listed(fp, tty);
    std::fclose(fp);
    return listed;
}

void wait_after_failure()
{
    time_t failed_at = std::time(nullptr);
    do
        sleep(failure_delay);
    while (std::time(nullptr) - failed_at < failure_delay);
}

// Shows the lock text; false when the user may not pass it.
bool pass_nologin()
{
    struct stat st;
    if (stat(kx_path_nologin_file, &st) != 0)
        return true;
    if (FILE* fp = std::fopen(kx_path_nologin_file, "r")) {
        login_show_lock_text(fp);
        std::fclose(fp);
        std::fflush(stdout);
    } else {
        std::fputs("\r\nSystem closed for routine maintenance.\r\n", stdout);
    }
    if (account.pw_uid != 0)
        return false;
    std::fputs("\r\n[Disconnect bypassed -- root login allowed.]\r\n", stdout);
    return true;
}

// Gives the terminal to the user, unless its name does not lead to
// standard input's own device.
void take_terminal(const char* tty)
{
    char path[200];
    if (tty[0] == '/')
        safe_strncpy(path, tty, sizeof path);
    else
        std::snprintf(path, sizeof path, "/dev/%s", tty);
    struct stat named, input;
    if (stat(path, &named) != 0 || fstat(0, &input) != 0 || named.st_rdev != input.st_rdev) {
        char shown[sizeof path];
        login_caret_escape(path, shown, sizeof shown);
        syslog(LOG_ERR, "unable to determine TTY name, got %s\n", shown);
        return;
    }
    // Results ignored: the session works on a terminal that keeps its owner.
    (void)!chown(path, account.pw_uid, account.pw_gid);
    chmod(path, 0600);
}

void show_motd()
{
    FILE* fp = std::fopen(kx_path_motd_file, "r");
    if (!fp)
        return;
    char buf[1024];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;)
        std::fwrite(buf, 1, n, stdout);
    std::fclose(fp);
}

} // namespace

bool login_name_of_line(const char* line, char name[LOGIN_NAME_SIZE])
{
    const auto* p = reinterpret_cast<const unsigned char*>(line);
    while (std::isspace(*p))
        ++p;
    size_t n = 0;
    while (n < LOGIN_NAME_SIZE - 1 && std::isgraph(*p))
        name[n++] = static_cast<char>(*p++);
    name[n] = '\0';
    return n > 0;
}

bool login_ask_name(FILE* input, char name[LOGIN_NAME_SIZE])
{
    for (int i = 0; i < empty_names_max; ++i) {
        print_login_prompt();
        char line[name_line_max + 1];
        if (!std::fgets(line, sizeof line, input) || !std::strchr(line, '\n'))
            return false;
        if (login_name_of_line(line, name))
            return true;
    }
    return false;
}

bool login_tty_listed(FILE* securetty, const char* tty)
{
    char line[4095];
    while (std::fgets(line, sizeof line, securetty)) {
        size_t n = std::strlen(line);
        while (n && std::isspace(static_cast<unsigned char>(line[n - 1])))
            line[--n] = '\0';
        if (n == 0 || line[0] == '#')
            continue;
        if (std::strcmp(line, tty) == 0)
            return true;
    }
    return false;
}

void login_show_lock_text(FILE* text)
{
    for (int c; (c = std::getc(text)) != EOF;)
        std::putchar(c == '\n' ? '\r' : c);
}

void login_caret_escape(const char* text, char* out, size_t size)
{
    size_t n = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        bool control = *p < 0x20 || *p == 0x7f;
        if (n + (control ? 2 : 1) >= size)
            break;
        if (control) {
            out[n++] = '^';
            out[n++] = static_cast<char>(*p ^ 0x40);
        } else {
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = '\0';
}

int login_main(int argc, char** argv)
{
    bool root_caller = getuid() == 0;
    std::snprintf(timeout_text, sizeof timeout_text, "\nLogin timed out after %d seconds.\n", login_timeout);
    timeout_length = std::strlen(timeout_text);
    signal(SIGALRM, login_timeout_handler);
    alarm(login_timeout);

    char* force_user = nullptr;
    char* host = nullptr;
    unsigned long opts = kx_getopt_ulflags(argc, argv, "f:h:p", &force_user, &host);
    char name[LOGIN_NAME_SIZE] = "";
    bool force = false;
    if (opts & opt_force) {
        if (!separate_argument(argc, argv, force_user))
            kx_show_usage();
        if (!root_caller)
            kx_error_msg_and_die("-f permission denied");
        safe_strncpy(name, force_user, sizeof name);
        force = true;
    }
    // The host goes into the auth log: nobody but root may name it.
    if ((opts & opt_host) && !root_caller)
        kx_error_msg_and_die("-h permission denied");
    if (optind < argc)
        safe_strncpy(name, argv[optind], sizeof name);

    if (!isatty(0) || !isatty(1) || !isatty(2))
        return 1;

    char tty[4096] = "UNKNOWN";
    if (const char* t = ttyname(0); t && t[0] == '/')
        safe_strncpy(tty, std::strncmp(t, "/dev/", 5) == 0 ? t + 5 : t, sizeof tty);
    char shown_tty[101];
    login_caret_escape(tty, shown_tty, sizeof shown_tty);
    char host_text[512];
    if (host) {
        char shown_host[201];
        login_caret_escape(host, shown_host, sizeof shown_host);
        std::snprintf(host_text, sizeof host_text, " on `%.100s' from `%.200s'", shown_tty, shown_host);
    } else {
        std::snprintf(host_text, sizeof host_text, " on `%.100s'", shown_tty);
    }
    setpgrp();
    openlog("login", LOG_PID | LOG_CONS | LOG_NOWAIT, LOG_AUTH);

    for (int attempts = 0;;) {
        bool failed = false;
        if (!name[0] && !login_ask_name(stdin, name))
            return 1;
        if (struct passwd* pw = getpwnam(name)) {
            copy_account(pw);
        } else {
            unknown_account();
            force = false;
            failed = true;
        }
        if (account.pw_passwd[0] == '!' || account.pw_passwd[0] == '*')
            failed = true;
        if (force) {
            force = false;
        } else {
            if (!failed && account.pw_uid == 0 && !root_terminal_allowed(tty))
                failed = true;
            // Asked even when the attempt has failed already, so the answer
            // does not tell which names exist.
            if (account.pw_passwd[0] && !correct_password(&account))
                failed = true;
        }
        if (!failed)
            break;

        wait_after_failure();
        std::puts("Login incorrect");
        name[0] = '\0';
        if (++attempts == login_attempts) {
            char shown_name[LOGIN_NAME_SIZE * 2];
            login_caret_escape(account.pw_name, shown_name, sizeof shown_name);
            syslog(LOG_WARNING, "invalid password for `%s'%s\n", shown_name, host_text);
            return 1;
        }
    }
    alarm(0);

    if (!pass_nologin())
        return 1;
    take_terminal(tty);
    change_identity(&account);
    const char* shell = account.pw_shell && account.pw_shell[0] ? account.pw_shell : kx_default_login_shell + 1;
    setup_environment(shell, 1, !(opts & opt_preserve), &account);
    show_motd();
    signal(SIGALRM, SIG_DFL);
    if (account.pw_uid == 0)
        syslog(LOG_INFO, "root login %s\n", host_text);
    std::fflush(stdout);
    run_shell(shell, 1, nullptr, nullptr);
}
