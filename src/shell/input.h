// The stack of input sources the shell reads one character at a time:
// files, the terminal, strings, words, values and command output. Bit 7 of
// a character marks it as quoted.
#pragma once

#include <sys/types.h>

#include "unwind.h"

struct msh_input_buffer {
    int owner;
    char data[512];
    char* read;
    char* end;
};

struct msh_input_arg {
    const char* text;
    char** words;
    int fd;
    int buffer_id;
    long position;
    msh_input_buffer* buffer;
    pid_t child; // command substitution: reaped when its output ends
    bool tty;    // the descriptor is a terminal (looked at once, on push)
    void* owned; // a cell freed when the source is dropped
};

struct msh_input_source;

// A reader yields the next character, 0 at the end, or -1 after it pushed
// a source to be read first.
using msh_reader = int (*)(msh_input_arg*, msh_input_source*);

struct msh_input_source {
    msh_reader reader;
    msh_input_arg* arg;
    int pushed_back;
    int previous; // 0xf5 on push, 0 once exhausted
    int newline_count;
    int held;
    int kind;
};

constexpr int msh_input_depth = 8;
constexpr int msh_kind_file = 3;
constexpr int msh_kind_backquote = 2;
constexpr int msh_kind_value = 1;

// The sources; the top and the lowest usable entry are in msh_current_env.
extern msh_input_source msh_input_stack[msh_input_depth];
// Per level, the copy of a pushed unbuffered argument.
extern msh_input_arg msh_input_args[msh_input_depth];
// The template callers fill and push.
extern msh_input_arg msh_temp_arg;
// What the line editor shows before the next line (PS1 or PS2).
extern const char* msh_current_prompt;
// Raised by a failed expansion and by the stack's own errors.
extern int msh_expansion_failed;
// Set while the lexer is inside a quote: the end of input is then an error.
extern int msh_lexing_quoted;

msh_input_arg msh_blank_arg();
void msh_push_input(msh_input_arg* arg, msh_reader reader);
void msh_push_shared_input(msh_input_arg* arg, msh_reader reader);
void msh_push_file_input(int fd);
int msh_open_input_file(const char* path);
int msh_read_char();
int msh_read_char_escaped(int q);
void msh_unget_char(int c);
void msh_echo_input_char(int c);
void msh_close_if_not_std(int fd);
inline msh_input_source* msh_input_top()
{
    int top = msh_current_env.input_top;
    return top >= 0 ? &msh_input_stack[top] : nullptr;
}
// Drops every entry above top, ending command substitutions left unread
// and freeing the cells the entries own.
void msh_input_drop_to(int top);

int msh_read_file_char(msh_input_arg*, msh_input_source*);
int msh_read_one_line(msh_input_arg*, msh_input_source*);
int msh_read_string_then_newline(msh_input_arg*, msh_input_source*);
int msh_read_word_list(msh_input_arg*, msh_input_source*);
int msh_read_string_then_space(msh_input_arg*, msh_input_source*);
int msh_read_string(msh_input_arg*, msh_input_source*);
int msh_read_quoted_string(msh_input_arg*, msh_input_source*);
int msh_read_heredoc_char(msh_input_arg*, msh_input_source*);
// Copies into out the characters that msh_read_char_escaped(q) would give
// from the buffered file source on top (above the first level), up to a
// newline or a backslash it must look at; how many.
size_t msh_file_line_run(char* out, size_t room, int q);
// Copies into out the characters of the here-document source on top that
// expansion passes on unchanged (as msh_read_char_expanding gives them,
// bit 7 cleared), up to the next one it must look at; how many.
size_t msh_heredoc_plain_run(char* out, size_t room);
int msh_read_backquote_quoted(msh_input_arg*, msh_input_source*);
int msh_read_backquote(msh_input_arg*, msh_input_source*);
int msh_next_argument_source(msh_input_arg*, msh_input_source*);
