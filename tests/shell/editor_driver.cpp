// The editor run alone on a terminal, for the pty and tmux tests: when the
// test binary is started with KXT_EDITOR_DRIVER in its environment it reads
// lines with the editor and prints each as "=<length>:<line>" instead of
// running the tests.
#include "editor.h"
#include "editor_driver.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t interrupted;

struct interrupt_abort { };

void on_interrupt(int) { interrupted = 1; }
void on_other_signal(int) { }

// What a shell does with an interrupt at its prompt: leave the editor.
void interrupt_hook()
{
    if (interrupted) {
        interrupted = 0;
        throw interrupt_abort{};
    }
}

// The terminal settings and the window-size disposition between two lines.
void log_terminal_settings(const char* log)
{
    // Tests point PATH at their own folders.
    std::string command = std::string("PATH=/usr/bin:/bin stty -a >>'") + log + "'";
    if (system(command.c_str()) != 0)
        fputs("stty failed\n", stdout);
    struct sigaction now { };
    sigaction(SIGWINCH, nullptr, &now);
    if (FILE* f = fopen(log, "a")) {
        fputs(now.sa_handler == SIG_DFL ? "winch default\n" : "winch caught\n", f);
        fclose(f);
    }
}

[[noreturn]] void run_driver()
{
    const char* prompt = getenv("KXT_PROMPT");
    const char* log = getenv("KXT_STTY_LOG");
    if (const char* dir = getenv("KXT_CWD"); dir && chdir(dir) != 0)
        exit(126);
    if (getenv("KXT_HOOK")) {
        struct sigaction sa { };
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sa.sa_handler = on_other_signal;
        sigaction(SIGTERM, &sa, nullptr);
        cmdedit_interrupt_hook = interrupt_hook;
    }
    static char line[CMDEDIT_LINE_SIZE];
    for (;;) {
        try {
            int n = cmdedit_read_input(prompt ? prompt : "> ", line);
            printf("=%d:%s", n, line);
        } catch (const interrupt_abort&) {
            fputs("\ninterrupted\n", stdout);
        }
        fflush(stdout);
        if (log)
            log_terminal_settings(log);
    }
}

const bool driver_started = [] {
    if (getenv(kxt::editor_driver_variable))
        run_driver();
    return false;
}();

} // namespace
