// How the shell leaves what it is doing: fail points, protected levels,
// errors and warnings, leaving the shell; with the allocations that report
// exhaustion and the small routines for descriptors and numbers.
#pragma once

#include <cstdint>

#include "arena.h"

// ---- unwinding -------------------------------------------------------------

// Thrown to the innermost fail point (main loop step, nested run, exec).
struct msh_fail_abort { };
// Thrown to the innermost protected level by msh_error.
struct msh_error_unwind { };

// The live environment record: what a protected level saves and restores.
struct msh_env {
    char* token_pos;
    int input_base;  // index into msh_input_stack
    int input_top;   // -1 when the stack is empty
    bool error_jump; // a protected level is active
    int fd_base;
};
// The environment in force.
extern msh_env msh_current_env;

// Saves the environment on entry, marks an error jump, restores on exit.
class msh_protected_level {
public:
    msh_protected_level();
    ~msh_protected_level();
    msh_protected_level(const msh_protected_level&) = delete;
    msh_protected_level& operator=(const msh_protected_level&) = delete;

private:
    msh_env saved_;
};

// Runs f inside a protected level; false when an error unwound it.
template <class F> bool msh_run_protected(F&& f)
{
    try {
        msh_protected_level level;
        f();
        return true;
    } catch (msh_error_unwind&) {
        return false;
    }
}

// Status of the last command (signed), the process's exit status.
extern int msh_exit_status;
// Set while exec runs its command: leaving the shell only unwinds.
extern int msh_exec_mode;
// Non-zero for an interactive shell.
extern int msh_interactive;
// Set in every child: leaving is a flush and _exit, nothing of the shell's.
extern bool msh_in_child;
// One counter per option letter a..z (set, argv[1]).
extern uint8_t msh_option_flags[26];
inline bool msh_option(char letter) { return msh_option_flags[letter - 'a'] != 0; }

[[noreturn]] void msh_abort_to_fail_point();
void msh_warn(const char* text);
void msh_error(const char* text);
[[noreturn]] void msh_exit_shell();
[[noreturn]] void msh_child_exit(int status);

// ---- allocation that reports exhaustion --------------------------------------

// On exhaustion: "command line too complicated" and the fail point.
void* msh_alloc_or_fail(unsigned n);
// On exhaustion: "out of string space" through msh_error; NULL if it returns.
void* msh_alloc_or_error(unsigned n);
// A copy in the given area; the shared "" when no cell is left.
char* msh_save_string(const char* text, int area);
// Appends p, growing the block (NULL starts one); a block that cannot grow
// gives up the command line.
msh_word_block* msh_add_word(void* p, msh_word_block* block);
// The block's pointers as a vector in a cell of their own; NULL when empty.
void** msh_word_block_to_vector(msh_word_block* block);
// Frees a block that is a cell of its own; a borrowed one stays.
void msh_free_word_block(msh_word_block* block);

// ---- descriptors, numbers, characters -----------------------------------------

void msh_close_private_fds();
int msh_move_fd_high(int fd);
int msh_parse_number(const char* text);
const char* msh_number_text(uint32_t value);
const char* msh_format_unsigned(uint32_t value);
void msh_print_number(uint32_t value);
void msh_print_error_text(const char* text);
// 1 when c is one of the bytes of set (NUL never is).
inline int msh_char_in_set(int c, const char* set)
{
    if (c == 0)
        return 0;
    for (; *set; set++)
        if (static_cast<unsigned char>(*set) == c)
            return 1;
    return 0;
}
int msh_any_char_in_set(const char* text, const char* set);
