// Signals and traps: the handlers only record; trap texts run between
// nodes and after command lines.
#include <csignal>
#include <cstring>

#include "arena.h"
#include "exec.h"
#include "input.h"
#include "traps.h"
#include "unwind.h"

char* msh_trap_texts[msh_trap_count];
uint8_t msh_trap_owned[msh_trap_count];
volatile sig_atomic_t msh_pending_trap;
volatile sig_atomic_t msh_interrupted;
int msh_heed_interrupt = 1;
int msh_in_parse;
void (*msh_sigquit_action)(int) = SIG_IGN;

// No SA_RESTART: a blocking read or wait returns and the shell acts on the
// signal in ordinary code.
void msh_install_handler(int n, void (*action)(int))
{
    struct sigaction sa { };
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(n, &sa, nullptr);
}

void msh_set_signal_action(int n, void (*action)(int))
{
    if (n == 0)
        return;
    struct sigaction old { };
    // Looked at without changing it, so no signal is lost in between.
    if (sigaction(n, nullptr, &old) < 0)
        return;
    if (old.sa_handler != SIG_IGN || msh_trap_owned[n]) {
        msh_trap_owned[n] = 1;
        msh_install_handler(n, action);
    }
}

void msh_on_trapped_signal(int n) { msh_pending_trap = n; }

void msh_on_interrupt(int) { msh_interrupted = 1; }

void msh_run_trap(int n)
{
    if (n < 0 || n >= msh_trap_count || !msh_trap_texts[n])
        return;
    char* text = msh_trap_texts[n];
    if (n == 0) {
        msh_trap_texts[0] = nullptr;
        msh_loop_jumps = nullptr; // a break in the exit trap has no loop to reach
    }
    // A copy: the trap text may replace its own entry while it runs.
    char* copy = msh_save_string(text, msh_current_area);
    int status = msh_exit_status;
    msh_input_arg arg = msh_blank_arg();
    arg.text = copy;
    msh_run_source(&arg, msh_read_string_then_newline);
    msh_exit_status = status;
}

void msh_run_pending_trap()
{
    int n = msh_pending_trap;
    if (n) {
        msh_pending_trap = 0;
        msh_run_trap(n);
    }
}

void msh_check_interrupt_in_read()
{
    if (!msh_interrupted)
        return;
    if (msh_interactive) {
        if (msh_in_parse) {
            msh_print_error_text("\n");
            msh_abort_to_fail_point();
        }
    } else if (msh_heed_interrupt) {
        msh_exec_mode = 0;
        msh_exit_shell();
    }
}
