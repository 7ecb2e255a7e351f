// kill: send a signal to processes, or list and convert signal names.
#include "applets.h"
#include "kx.h"
#include "utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void list_signals()
{
    int column = 0;
    for (int signo = 1; signo < 128; ++signo) {
        const char* name = u_signal_names(nullptr, &signo, 1);
        if (!name)
            continue;
        column += std::printf("%2d) %-16s", signo, name);
        if (column > 60) {
            std::putchar('\n');
            column = 0;
        }
    }
    std::putchar('\n');
}

// A pid word is a whole number in 0..INT_MAX (base 0, so 0x10 is 16);
// anything else could mean a group or every process.
int parse_pid(const char* word)
{
    if (!std::isdigit(static_cast<unsigned char>(word[0])))
        kx_error_msg_and_die("Bad PID '%s'", word);
    char* end;
    errno = 0;
    long pid = std::strtol(word, &end, 0);
    if (errno != 0 || *end != '\0' || pid < 0 || pid > INT_MAX)
        kx_error_msg_and_die("Bad PID '%s'", word);
    return static_cast<int>(pid);
}

} // namespace

int kill_main(int argc, char** argv)
{
    if (argc < 2)
        kx_show_usage();
    char** arg = argv + 1;

    if (std::strcmp(*arg, "-l") == 0) {
        if (!arg[1]) {
            list_signals();
        } else {
            for (++arg; *arg; ++arg) {
                int signo;
                if (const char* text = u_signal_names(*arg, &signo, -1))
                    std::puts(text);
            }
        }
        return utils_stdout_status(0);
    }

    int signo = SIGTERM;
    if ((*arg)[0] == '-') {
        if (!u_signal_names(*arg + 1, &signo, 0))
            kx_error_msg_and_die("bad signal name '%s'", *arg + 1);
        ++arg;
    }

    int failures = 0;
    for (; *arg; ++arg) {
        int pid = parse_pid(*arg);
        if (kill(pid, signo) != 0) {
            kx_perror_msg("Could not kill pid '%d'", pid);
            ++failures;
        }
    }
    // 256 failures must not read as success.
    return failures > 255 ? 255 : failures;
}
