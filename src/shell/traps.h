// Signals and traps: the handlers only record; trap texts run between
// nodes and after command lines.
#pragma once

#include <csignal>
#include <cstdint>

constexpr int msh_trap_count = 129;
// The command text of each trap, NULL when none.
extern char* msh_trap_texts[msh_trap_count];
// The signal was not ignored at start, so it may be trapped.
extern uint8_t msh_trap_owned[msh_trap_count];
// The last trapped signal not yet run (0: none).
extern volatile sig_atomic_t msh_pending_trap;
// An interrupt came.
extern volatile sig_atomic_t msh_interrupted;
// An interrupt ends a non-interactive shell (cleared while it waits).
extern int msh_heed_interrupt;
// Set while a command line is parsed.
extern int msh_in_parse;
// SIGQUIT's action for the shell and its programs: ignored unless -q.
extern void (*msh_sigquit_action)(int);

void msh_set_signal_action(int n, void (*action)(int));
void msh_on_trapped_signal(int n);
void msh_on_interrupt(int n);
void msh_run_trap(int n);
void msh_run_pending_trap();
void msh_install_handler(int n, void (*action)(int));
// Acts on an interrupt that ended a blocking read.
void msh_check_interrupt_in_read();
