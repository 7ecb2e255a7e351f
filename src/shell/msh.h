// The shell msh/sh: its records, module state and the routines its parts
// share. One header for the whole shell; the line editor includes it only
// for the built-in names it completes.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- names the line editor's completion reads ---------------------------

// Name of built-in number i (0 based, table order), NULL past the last.
const char* msh_builtin_name(int i);

// ---- arena -----------------------------------------------------------------

// Every block of the arena starts with this header. The link is an offset
// from the arena's start so that the header stays 8 bytes on 64-bit hosts.
struct msh_cell {
    uint32_t next;
    int32_t area;
};
static_assert(sizeof(msh_cell) == 8, "arena cell header is one unit");

constexpr size_t msh_arena_size = 90000;
constexpr int32_t msh_free_area = 32767;

extern char* msh_arena_base;
extern char* msh_arena_break;
extern char* msh_arena_end;
extern msh_cell* msh_arena_first;
extern msh_cell* msh_arena_top;
extern msh_cell* msh_arena_rover;
extern int msh_current_area;

void msh_arena_init();
void* msh_get_cell(unsigned n);
void msh_free_cell(void* p);
void msh_free_cells_from_area(int n);
void msh_set_cell_area(void* p, int area);
int msh_cell_area(const void* p);
void msh_arena_compact();
void* msh_alloc_or_fail(unsigned n);
void* msh_alloc_or_error(unsigned n);
char* msh_save_string(const char* text, int area);
extern char msh_empty_string[];

// ---- unwinding ---------------------------------------------------------------

// Thrown to the innermost fail point (main loop step, nested run, exec).
struct msh_fail_abort { };
// Thrown to the innermost protected level by msh_error.
struct msh_error_unwind { };
struct msh_loop_frame;
// break and continue carry the loop they end at.
struct msh_loop_jump {
    msh_loop_frame* target;
    bool is_break;
};

struct msh_input_source;

// The live environment record: what a protected level saves and restores.
struct msh_env {
    char* token_pos;
    int input_base;  // index into msh_input_stack
    int input_top;   // -1 when the stack is empty
    bool error_jump; // a protected level is active
    int fd_base;
};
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

extern int msh_exit_status;
extern int msh_exec_mode;
extern int msh_interactive;
extern bool msh_in_child;

[[noreturn]] void msh_abort_to_fail_point();
void msh_warn(const char* text);
void msh_error(const char* text);
[[noreturn]] void msh_exit_shell();
[[noreturn]] void msh_child_exit(int status);
void msh_close_private_fds();
int msh_move_fd_high(int fd);
int msh_parse_number(const char* text);
const char* msh_number_text(uint32_t value);
const char* msh_format_unsigned(uint32_t value);
void msh_print_number(uint32_t value);
void msh_print_error_text(const char* text);
int msh_char_in_set(int c, const char* set);
int msh_any_char_in_set(const char* text, const char* set);

// ---- input -------------------------------------------------------------------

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
};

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

extern msh_input_source msh_input_stack[msh_input_depth];
extern msh_input_arg msh_input_args[msh_input_depth];
extern msh_input_arg msh_temp_arg;
extern const char* msh_current_prompt;
extern int msh_expansion_failed;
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
msh_input_source* msh_input_top();
void msh_input_drop_to(int top);

int msh_read_file_char(msh_input_arg*, msh_input_source*);
int msh_read_one_line(msh_input_arg*, msh_input_source*);
int msh_read_string_then_newline(msh_input_arg*, msh_input_source*);
int msh_read_word_list(msh_input_arg*, msh_input_source*);
int msh_read_string_then_space(msh_input_arg*, msh_input_source*);
int msh_read_string(msh_input_arg*, msh_input_source*);
int msh_read_quoted_string(msh_input_arg*, msh_input_source*);
int msh_read_heredoc_char(msh_input_arg*, msh_input_source*);
int msh_read_backquote_quoted(msh_input_arg*, msh_input_source*);
int msh_read_backquote(msh_input_arg*, msh_input_source*);
int msh_next_argument_source(msh_input_arg*, msh_input_source*);

// ---- lexer -------------------------------------------------------------------

constexpr int msh_token_size = 2100;
extern char msh_token_buffer[msh_token_size];
extern char* const msh_token_buffer_end;

enum : int {
    TOK_END = 0,
    TOK_NEWLINE = 10,
    TOK_AMP = 38,
    TOK_SEMI = 59,
    TOK_PIPE = 124,
    TOK_LPAREN = 40,
    TOK_RPAREN = 41,
    TOK_LESS = 60,
    TOK_GREATER = 62,
    TOK_LBRACE = 123,
    TOK_RBRACE = 125,
    TOK_WORD = 256,
    TOK_AND = 257,
    TOK_OR = 258,
    TOK_BREAK = 259,
    TOK_IF = 260,
    TOK_THEN = 261,
    TOK_ELSE = 262,
    TOK_ELIF = 263,
    TOK_FI = 264,
    TOK_CASE = 265,
    TOK_ESAC = 266,
    TOK_FOR = 267,
    TOK_WHILE = 268,
    TOK_UNTIL = 269,
    TOK_DO = 270,
    TOK_DONE = 271,
    TOK_IN = 272,
    TOK_DOT = 273,
};

constexpr int MSH_CONTINUE = 1;

constexpr unsigned REDIR_READ = 1, REDIR_HEREDOC = 2, REDIR_WRITE = 4, REDIR_APPEND = 8, REDIR_EXPAND = 0x10,
                   REDIR_DUP = 0x20, REDIR_CLOSE = 0x40;

extern int msh_peek_token;
extern int msh_at_line_start;
extern intptr_t msh_token_value;
extern int msh_pending_unit;

int msh_lex_token(int cf);
int msh_keyword_lookup(const char* text);
void msh_expect_token(int token, int cf);
[[noreturn]] void msh_syntax_error();
[[noreturn]] void msh_syntax_error_message(const char* text);

// ---- parser and tree ---------------------------------------------------------

enum : int {
    PLACEHOLDER = 0,
    TCOM,
    TPAREN,
    TPIPE,
    TLIST,
    TOR,
    TAND,
    TFOR,
    TDO,
    TCASE,
    TIF,
    TWHILE,
    TUNTIL,
    TELIF,
    TPAT,
    TBRACE,
    TASYNC,
    TDOT
};

struct msh_redirect {
    int16_t unit;
    uint16_t flags;
    char* name;
};

struct msh_node {
    int type;
    char** words;
    msh_redirect** redirects;
    msh_node* left;
    msh_node* right;
    char* text;
};

struct msh_heredoc {
    char* marker;
    int expand;
    msh_redirect* redirect;
    msh_heredoc* next;
};

struct msh_word_block {
    int16_t capacity;
    int16_t count;
    int32_t pad; // keeps the pointers after the header aligned
    void** items() { return reinterpret_cast<void**>(this + 1); }
};

extern msh_word_block* msh_pending_words;
extern msh_word_block* msh_pending_redirects;
extern msh_node* msh_parsed_tree;
extern int msh_multiline;
extern int msh_parse_errors;
extern msh_heredoc* msh_pending_heredocs;
extern msh_heredoc* msh_active_heredocs;

int msh_parse_input();
msh_node* msh_parse_list();
msh_word_block* msh_add_word(void* p, msh_word_block* block);
void** msh_word_block_to_vector(msh_word_block* block);
msh_node* msh_make_node(int type, msh_node* left, msh_node* right, char** words);
msh_node* scantree(msh_node* t);

// ---- variables -----------------------------------------------------------------

constexpr uint8_t VAR_READONLY = 1, VAR_EXPORT = 2, VAR_OWNED = 4;

struct msh_var {
    char* value;
    char* text;
    msh_var* next;
    uint8_t status;
};

extern msh_var* msh_variables;
extern msh_var* msh_home_var;
extern msh_var* msh_path_var;
extern msh_var* msh_ifs_var;
extern msh_var* msh_ps1_var;
extern msh_var* msh_ps2_var;
extern msh_var* msh_shell_var;
extern char** msh_positional;
extern int msh_positional_count;

msh_var* msh_lookup_var(const char* name);
void msh_set_var_text(msh_var* v, const char* value, char* text);
void msh_set_var_value(msh_var* v, const char* value);
int msh_assign(char* word, int copy);
int msh_is_assignment(const char* word);
int msh_is_name(const char* word);
char* msh_find_equals(const char* text);
void msh_mark_exported(msh_var* v);
void msh_mark_readonly(msh_var* v);
char** msh_build_environment(int all, msh_word_block* extra);
int msh_set_exit_status(int status);
void msh_update_option_var();
bool msh_var_is_set(const msh_var* v);

// ---- options and built-ins -------------------------------------------------------

extern uint8_t msh_option_flags[26];
inline bool msh_option(char letter) { return msh_option_flags[letter - 'a'] != 0; }

using msh_builtin_fn = int (*)(msh_node*);
msh_builtin_fn msh_find_builtin(const char* name);
int msh_builtin_exec(msh_node* t);

struct msh_loop_frame {
    msh_loop_frame* next;
};
extern msh_loop_frame* msh_loop_jumps;
extern int msh_break_flag;

// ---- expansion and globbing ----------------------------------------------------

constexpr int MSH_EXPAND_SUBST = 1, MSH_EXPAND_SPLIT = 2, MSH_EXPAND_GLOB = 4, MSH_EXPAND_KEYWORD = 8,
              MSH_EXPAND_TRIM = 16;

char** msh_expand_arguments(char** words, int flags);
int msh_expand_word(const char* w, msh_word_block** block, int flags);
char* msh_expand_single(const char* w, int flags);
char* msh_strip_quote_bits(char* text);
int msh_read_char_expanding(int q, int quoted);
int msh_run_backquote(int quoted);

int msh_pattern_match(const char* s, const char* p);
void msh_glob_word(char* w, msh_word_block** block);
extern int (*func)(const void*, const void*);
extern int globv;
void msh_quicksort(char* base, char* lim);
int msh_glob_compare(const void* a, const void* b);

// ---- here-documents --------------------------------------------------------------

void msh_read_heredoc_body(char** name_field, const char* marker, int q);
int msh_open_heredoc(const char* name, int expand);
void msh_discard_pending_heredocs();
void msh_remove_heredocs_from_area(int n);

// ---- walker, simple commands, processes --------------------------------------------

constexpr int MSH_NO_FORK = 1;

int msh_execute_tree(msh_node* t, int* pin, int* pout, int flags);
int msh_make_pipe(int* pair);
void msh_close_pipe(int* pair);
int msh_run_source(msh_input_arg* arg, msh_reader reader);
int msh_run_simple_command(msh_node* t, int* pin, int* pout, int flags, char** v);
const char* msh_exec_with_path(const char* name, char** argv, char** envp);
bool msh_next_candidate(const char*& p, const char* name, char* out, size_t room);
int msh_wait_for_child(pid_t pid, int interruptible);
void msh_note_unreaped(pid_t pid);
void msh_reap_finished();
int msh_setup_redirects(msh_redirect** rv, int* pin, int* pout, struct msh_saved_units* save);
char* msh_death_text(int status, pid_t pid, pid_t awaited, char* out, size_t size);

// Units a compound command's redirections replaced, put back on scope exit.
struct msh_saved_units {
    int unit[10];
    int saved[10];
    int count = 0;
    ~msh_saved_units();
};

// Starts a child that runs body and leaves with its status; with hold the
// caller returns only once the child has executed a program or ended.
pid_t msh_spawn(bool hold, int (*body)(void*), void* data, bool retry = false);

// ---- signals and traps ----------------------------------------------------------------

constexpr int msh_trap_count = 129;
extern char* msh_trap_texts[msh_trap_count];
extern uint8_t msh_trap_owned[msh_trap_count];
extern volatile sig_atomic_t msh_pending_trap;
extern volatile sig_atomic_t msh_interrupted;
extern int msh_heed_interrupt;
extern int msh_in_parse;

void msh_set_signal_action(int n, void (*action)(int));
void msh_on_trapped_signal(int n);
void msh_on_interrupt(int n);
void msh_run_trap(int n);
void msh_run_pending_trap();
void msh_install_handler(int n, void (*action)(int));
void msh_check_interrupt_in_read();

// ---- main ----------------------------------------------------------------------------

// SIGQUIT's action for the shell and its programs: ignored unless -q.
extern void (*msh_sigquit_action)(int);
// Set while exec runs its command: it was traced as part of exec already.
extern bool msh_no_trace;

void msh_run_one_command();
