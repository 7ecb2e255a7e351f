// The tree walker, simple commands, redirections, the PATH search and the
// processes the shell starts and waits for.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "input.h"

struct msh_node;
struct msh_redirect;

// The node runs in this process: the caller has forked already.
constexpr int MSH_NO_FORK = 1;

// A loop running now; break and continue name the one they end at.
struct msh_loop_frame {
    msh_loop_frame* next;
};
// Thrown by break and continue to the loop they end at.
struct msh_loop_jump {
    msh_loop_frame* target;
    bool is_break;
};
// The loops running, innermost first.
extern msh_loop_frame* msh_loop_jumps;
// Set by break until the node it ends is left.
extern int msh_break_flag;
// Set while exec runs its command: it was traced as part of exec already.
extern bool msh_no_trace;

int msh_execute_tree(msh_node* t, int* pin, int* pout, int flags);
int msh_make_pipe(int* pair);
// Puts the pipes on 0 and 1 and closes every other end of them.
void msh_connect_pipes(int* pin, int* pout);
void msh_close_pipe(int* pair);
// One command line of a source, under its own fail point and level.
int msh_run_source(msh_input_arg* arg, msh_reader reader);
int msh_run_simple_command(msh_node* t, int* pin, int* pout, int flags, char** v);
// Runs name along PATH; returns why it could not.
const char* msh_exec_with_path(const char* name, char** argv, char** envp);
// The next candidate of a ":" list (an empty element is the name itself)
// into out; false when it does not fit. p moves on, NULL at the end.
bool msh_next_candidate(const char*& p, const char* name, char* out, size_t room);
int msh_wait_for_child(pid_t pid, int interruptible);
void msh_note_unreaped(pid_t pid);
void msh_reap_finished();
char* msh_death_text(int status, pid_t pid, pid_t awaited, char* out, size_t size);

// Units a compound command's redirections replaced, put back on scope exit.
struct msh_saved_units {
    int unit[10];
    int saved[10];
    int count = 0;
    ~msh_saved_units();
};
int msh_setup_redirects(msh_redirect** rv, int* pin, int* pout, msh_saved_units* save);

// Starts a child that runs body and leaves with its status; with hold the
// caller returns only once the child has executed a program or ended.
pid_t msh_spawn(bool hold, int (*body)(void*), void* data, bool retry = false);
