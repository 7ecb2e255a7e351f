// The line editor of an interactive terminal: editing keys, a ten-line
// history, Tab completion of commands and file names, and redraw after a
// change of the window size. It keeps its own state and knows nothing of the
// shell that calls it.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>
#include <termios.h>

// ---- what the shell uses --------------------------------------------------

// Room of the caller's buffer: at most 4094 typed characters, the newline
// and the NUL.
constexpr int CMDEDIT_LINE_SIZE = 4096;
constexpr int CMDEDIT_MAX_LENGTH = CMDEDIT_LINE_SIZE - 2;

// Reads one line from descriptor 0 with editing; buf (CMDEDIT_LINE_SIZE
// bytes) then holds it followed by "\n" and NUL, and the result is its length
// with the newline. At the end of input (^D on an empty line, a failed read)
// it writes "exit" and ends the process with exit(0).
int cmdedit_read_input(const char* prompt, char* buf);

// Called whenever a read of the editor is interrupted by a signal (a window
// change included, so it must look at its own flags). The shell points it at
// the code that acts on its own signals; it may throw to leave the editor, and
// the terminal is given back on the way out. When it returns, or when it is
// null, reading goes on.
extern void (*cmdedit_interrupt_hook)();

// Puts the terminal settings and the window-size disposition back as they
// were found; also run at exit.
void cmdedit_restore_terminal();

// ---- shared by the editor and its completion --------------------------------

constexpr int CMDEDIT_HISTORY_LINES = 10;

// cmdedit_setup_flags
constexpr unsigned CMDEDIT_EXIT_HANDLER = 1;
constexpr unsigned CMDEDIT_WINCH_HANDLER = 2;
constexpr unsigned CMDEDIT_RAW_MODE = 4;

extern char* cmdedit_line;
extern int32_t cmdedit_length;
extern int cmdedit_cursor;
extern const char* cmdedit_prompt;
extern int cmdedit_prompt_length;
extern int cmdedit_column;
extern int cmdedit_row;
extern int cmdedit_terminal_width;
// Slots 0..9 hold the lines, oldest first; the slot after the newest holds
// the line being typed while older ones are shown.
extern char* cmdedit_history[CMDEDIT_HISTORY_LINES + 1];
extern int cmdedit_history_count;
extern int cmdedit_history_pos;
extern struct termios cmdedit_saved_termios;
extern struct termios cmdedit_raw_termios;
extern unsigned cmdedit_setup_flags;
extern struct sigaction cmdedit_old_winch_handler;
extern uid_t cmdedit_euid;
extern uid_t cmdedit_uid;
extern gid_t cmdedit_gid;
extern char** cmdedit_matches;
extern int cmdedit_match_count;

// Screen bookkeeping: every write goes through standard output, and the
// column and row follow where the terminal cursor stands.
void cmdedit_echo_char_at_cursor(int next);
void cmdedit_echo_to_end();
void cmdedit_finish_line();
void cmdedit_cursor_left(int n);
void cmdedit_cursor_right();
void cmdedit_show_prompt();
void cmdedit_redraw_line(int rows_up, int back);
void cmdedit_delete_at_cursor();
void cmdedit_delete_before_cursor();
void cmdedit_history_back();
int cmdedit_history_forward();
// -20 reads the width and installs the handler, 20 is the signal, 0 puts
// the old disposition back.
void cmdedit_on_window_change(int s);

// ---- completion ----------------------------------------------------------

enum class cmdedit_mode { command = 0, directories = 1, files = 2 };

// The word before the cursor, as completion sees it.
struct cmdedit_word {
    char text[CMDEDIT_LINE_SIZE]; // what candidates must begin with
    int start;                    // first character in the line it replaces
    cmdedit_mode mode;
};

// Null: frees the candidates. Flag clear: completes (first Tab). Flag set:
// lists the candidates (second Tab).
void cmdedit_complete_word(bool* last_was_tab);
void cmdedit_find_word(const char* line, int cursor, cmdedit_word* word);
// Fills cmdedit_matches (after freeing what it held) with the candidates of
// `word` in `mode`, deduplicated, in the order found.
void cmdedit_collect_matches(const char* word, cmdedit_mode mode);
// A heap copy with a backslash before each character the shell would read
// as syntax.
char* cmdedit_escape_special_chars(const char* text);
int cmdedit_match_compare(const void* a, const void* b);
