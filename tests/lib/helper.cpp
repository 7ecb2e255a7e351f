// Child side of the helper: runs before the tests when asked through the
// environment, then exits.
#include "helper.h"

#include "kx.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kxh {
namespace {

constexpr char variable[] = "KX_LIB_HELPER";
constexpr char separator = '\x1f';

std::vector<std::string> split(const char* text)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = text; *p; ++p) {
        if (*p == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += *p;
        }
    }
    parts.push_back(part);
    return parts;
}

void drop_to(const std::string& uid)
{
    if (uid.empty())
        return;
    uid_t id = static_cast<uid_t>(std::atol(uid.c_str()));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
        std::perror("drop");
        _exit(120);
    }
}

// Terminal echo state as one letter: what a test compares before and after.
char echo_state()
{
    struct termios t;
    if (tcgetattr(0, &t) != 0)
        return '?';
    return (t.c_lflag & ECHO) ? 'E' : 'Q';
}

int run(const std::vector<std::string>& a)
{
    const std::string& action = a[0];
    if (action == "remove") { // remove PATH FLAGS [UID]
        drop_to(a.size() > 3 ? a[3] : "");
        int rc = remove_file(a[1].c_str(), std::atoi(a[2].c_str()));
        std::printf("[rc=%d]\n", rc);
        return 0;
    }
    if (action == "askpass") { // askpass TIMEOUT PROMPT
        std::printf("[echo %c]", echo_state());
        std::fflush(stdout);
        char* text = kx_askpass(std::atoi(a[1].c_str()), a[2].c_str());
        std::printf("[got %s][echo %c]\n", text ? text : "(null)", echo_state());
        return 0;
    }
    if (action == "argv") { // prints its own argument vector, '|' after each
        FILE* fp = std::fopen("/proc/self/cmdline", "r");
        int c;
        while (fp && (c = std::getc(fp)) != EOF)
            std::putchar(c ? c : '|');
        return 0;
    }
    std::fprintf(stderr, "unknown helper action %s\n", action.c_str());
    return 121;
}

void print_usage() { std::fputs("usage\n", stderr); }

// Runs at start-up, before the test framework looks at anything. The tests
// stand where a command would: its name "kx", its usage text "usage".
const int started = [] {
    kx_applet_name = "kx";
    kx_usage_hook = print_usage;
    const char* text = std::getenv(variable);
    if (!text)
        return 0;
    int status = run(split(text));
    std::fflush(nullptr);
    _exit(status);
}();

} // namespace

std::string self()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string request(const std::string& action, const std::vector<std::string>& args)
{
    std::string text = std::string(variable) + "=" + action;
    for (const auto& arg : args)
        text += separator + arg;
    return text;
}

} // namespace kxh
