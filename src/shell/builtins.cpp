// The twenty built-in commands.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include "arena.h"
#include "builtins.h"
#include "exec.h"
#include "input.h"
#include "kx.h"
#include "lexer.h"
#include "traps.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"

namespace {

// Output to descriptor 1 through write(), gathered into few calls.
class fd1_writer {
public:
    // The descriptor is written to directly, so whatever stdio still holds has to go out first, or
    // older text would appear after newer text.
    fd1_writer() { fflush(stdout); }
    ~fd1_writer() { flush(); }
    fd1_writer(const fd1_writer&) = delete;
    fd1_writer& operator=(const fd1_writer&) = delete;
    // Copies s in pieces that fit the free part of buf_. A full buffer is flushed at once, so the
    // free part is at least one byte whenever the loop begins again and k is above zero. Text
    // longer than the buffer therefore goes out in several writes.
    void add(const char* s, size_t n)
    {
        while (n) {
            size_t k = n < sizeof buf_ - len_ ? n : sizeof buf_ - len_;
            memcpy(buf_ + len_, s, k);
            len_ += k;
            s += k;
            n -= k;
            if (len_ == sizeof buf_)
                flush();
        }
    }
    void add(const char* s) { add(s, strlen(s)); }
    void flush()
    {
        if (len_) {
            ssize_t r = write(1, buf_, len_);
            (void)r;
        }
        len_ = 0;
    }

private:
    char buf_[1024];
    size_t len_ = 0;
};

// Length of the part before the equals sign: for text "PATH=/bin" it is 4.
size_t name_length(const char* text) { return static_cast<size_t>(msh_find_equals(text) - text); }

// Filters the listings. The variable "#" that set and shift store fails the test either way; a
// name that begins with a digit passes only when digits is true.
bool starts_name(const char* text, bool digits)
{
    unsigned char c = static_cast<unsigned char>(*text);
    return isalpha(c) || c == '_' || (digits && isdigit(c));
}

int builtin_dot(msh_node* t)
{
    const char* w1 = t->words[1];
    if (!w1)
        return 0;
    // A name with a slash is not searched for: the list ":" stands in for the path, so the name is
    // tried without the directories of msh_path_var.
    const char* list = strchr(w1, '/') ? ":" : msh_path_var->value;
    // Candidates are built in the unused tail of the token buffer, so no cell is taken; room keeps
    // them from running past its end.
    char* cand = msh_current_env.token_pos;
    size_t room = static_cast<size_t>(msh_token_buffer + msh_token_size - cand);
    const char* p = list;
    while (p) {
        if (!msh_next_candidate(p, w1, cand, room))
            continue;
        int fd = open(cand, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            msh_exit_status = 0;
            fd = msh_move_fd_high(fd);
            if (fd >= 0)
                msh_push_file_input(fd);
            return msh_exit_status;
        }
    }
    msh_print_error_text(w1);
    msh_error(": not found");
    return -1;
}

int builtin_colon(msh_node*) { return 0; }

// Pops one loop frame per level and throws the last one popped as the target. With "break 2"
// inside two loops, the first pass pops the inner frame, the second pops the outer one, and the
// outer one goes into the jump.
int break_or_continue(msh_node* t, bool is_break)
{
    int n = t->words[1] ? msh_parse_number(t->words[1]) : 1;
    if (n <= 0)
        n = 999;
    msh_loop_frame* last = nullptr;
    for (int i = 0; i < n; i++) {
        if (!msh_loop_jumps) {
            msh_error("bad break/continue level");
            return 1;
        }
        // The frame is unlinked before the throw, so a later break or continue starts from the
        // loop outside the target.
        last = msh_loop_jumps;
        msh_loop_jumps = last->next;
    }
    msh_break_flag = is_break;
    throw msh_loop_jump{last, is_break};
}

int builtin_break(msh_node* t) { return break_or_continue(t, true); }
int builtin_continue(msh_node* t) { return break_or_continue(t, false); }

int builtin_cd(msh_node* t)
{
    const char* dir = t->words[1] ? t->words[1] : msh_home_var->value;
    if (chdir(dir) == 0)
        return 0;
    msh_print_error_text(dir);
    msh_error(": bad directory");
    return 1;
}

// Runs the arguments as shell input: the argument points past the command's own name, and
// msh_read_word_list is handed over as the reader of those words.
int builtin_eval(msh_node* t)
{
    msh_input_arg arg = msh_blank_arg();
    arg.words = t->words + 1;
    return msh_run_source(&arg, msh_read_word_list);
}

int builtin_exit(msh_node* t)
{
    msh_exec_mode = 0;
    if (t->words[1])
        msh_set_exit_status(msh_parse_number(t->words[1]));
    // No return follows, so this call must not come back.
    msh_exit_shell();
}

// With no names, lists the variables that carry the status bit key; with names, sets that mark on
// each. The listing prints both attributes of a variable, whichever of the two commands was typed.
int export_or_readonly(msh_node* t, uint8_t key)
{
    if (!t->words[1]) {
        fd1_writer out;
        for (msh_var* v = msh_variables; v; v = v->next) {
            if (!(v->status & key) || !starts_name(v->text, false))
                continue;
            if (v->status & VAR_EXPORT)
                out.add("export ");
            if (v->status & VAR_READONLY)
                out.add("readonly ");
            out.add(v->text, name_length(v->text));
            out.add("\n");
        }
        return 0;
    }
    for (char** w = t->words + 1; *w; w++) {
        // For "A=1" the assignment is made first and the word is then cut to "A", so the checks
        // below see a bare name. Assigning before marking matters for readonly: the value is
        // stored before the variable is closed to change.
        if (msh_assign(*w, 1))
            *msh_find_equals(*w) = 0;
        if (msh_is_name(*w)) {
            msh_var* v = msh_lookup_var(*w);
            if (key == VAR_EXPORT)
                msh_mark_exported(v);
            else
                msh_mark_readonly(v);
        } else {
            msh_print_error_text(*w);
            msh_error(": bad identifier");
        }
    }
    return 0;
}

int builtin_export(msh_node* t) { return export_or_readonly(t, VAR_EXPORT); }
int builtin_readonly(msh_node* t) { return export_or_readonly(t, VAR_READONLY); }

// Declared ahead because the table names this handler, while its body walks the table.
int builtin_help(msh_node*);

int builtin_login(msh_node* t)
{
    if (msh_interactive) {
        // A signal that is ignored stays ignored across exec, so the defaults are put back before
        // the new program takes over.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    }
    // A successful exec replaces the shell, so reaching the next statement means failure, and why
    // holds the text to print. The program run is words[0], which lets login and newgrp share this
    // handler.
    const char* why = msh_exec_with_path(t->words[0], t->words, msh_build_environment(0, nullptr));
    // The shell goes on: it must not die by a later interrupt.
    if (msh_interactive) {
        msh_install_handler(SIGINT, msh_on_interrupt);
        signal(SIGQUIT, msh_sigquit_action);
    }
    msh_print_error_text(t->words[0]);
    msh_print_error_text(": ");
    msh_error(why);
    return 1;
}

// Reads one line from descriptor 0 and deals it out to the names. With a space in IFS and the line
// "x y z", "read a b" gives a the value "x" and b the value "y z", because the last name does not
// stop at separators.
int builtin_read(msh_node* t)
{
    if (!t->words[1]) {
        msh_error("Usage: read name ...");
        return 1;
    }
    char* start = msh_current_env.token_pos;
    bool line_done = false;
    for (char** w = t->words + 1; *w; w++) {
        msh_var* v = msh_lookup_var(*w);
        // The line ended before the names did, so the remaining ones become empty rather than keep
        // old values.
        if (line_done) {
            msh_set_var_value(v, "");
            continue;
        }
        char* p = start;
        for (;;) {
            // One byte is kept back for the terminating NUL. A name stopped by a full buffer
            // leaves line_done false, so the next name goes on with the same line.
            if (p >= msh_token_buffer_end - 1)
                break;
            char c;
            // One byte at a time: input past the newline must stay in the descriptor for whatever
            // command reads next.
            ssize_t r = read(0, &c, 1);
            // A signal that merely interrupted the call is no reason to stop; one that set
            // msh_interrupted is.
            if (r < 0 && errno == EINTR && !msh_interrupted)
                continue;
            // End of input and errors end here with status 1, before a value is stored for this
            // name or the later ones.
            if (r != 1)
                return 1;
            if (c == '\n') {
                line_done = true;
                break;
            }
            if (w[1] && msh_char_in_set(static_cast<unsigned char>(c), msh_ifs_var->value))
                break;
            *p++ = c;
        }
        *p = 0;
        msh_set_var_value(v, start);
    }
    return 0;
}

// The parameters set by set live in one permanent cell, freed when replaced.
char* msh_positional_cell;

// Three uses: no words lists the variables, a first word beginning with "-" changes option flags,
// and the words left over replace the positional parameters. With options alone, as in "set -x",
// the parameters stay as they are.
int builtin_set(msh_node* t)
{
    char** w = t->words + 1;
    if (!*w) {
        fd1_writer out;
        for (msh_var* v = msh_variables; v; v = v->next) {
            if (!starts_name(v->text, true))
                continue;
            out.add(v->text);
            out.add("\n");
        }
        return 0;
    }
    if ((*w)[0] == '-') {
        const char* letters = *w + 1;
        w++;
        // A lone "-" switches off x and v and leaves the other flags alone.
        if (!*letters) {
            msh_option_flags['x' - 'a'] = 0;
            msh_option_flags['v' - 'a'] = 0;
        }
        for (; *letters; letters++) {
            char c = *letters;
            // The letter indexes msh_option_flags, so anything outside a to z must be skipped.
            if (c < 'a' || c > 'z')
                continue;
            if (c == 'e' && msh_interactive)
                continue;
            msh_option_flags[c - 'a']++;
        }
        msh_update_option_var();
    }
    if (*w) {
        size_t count = 0, bytes = 0;
        for (char** p = w; *p; p++, count++)
            bytes += strlen(*p) + 1;
        // One cell holds the pointer vector and then the strings. The two extra pointers are for
        // entry 0 and the closing null. For "set a bc" with 8-byte pointers the vector takes 32
        // bytes and the text 2 + 3, so 37 are asked for.
        size_t vector = sizeof(char*) * (count + 2);
        char* cell = static_cast<char*>(msh_alloc_or_error(static_cast<unsigned>(vector + bytes)));
        if (!cell)
            return 0;
        // Area 0 keeps the cell alive when the areas from 1 up are released; under the current
        // area the parameters would vanish with the work that set them.
        msh_set_cell_area(cell, 0);
        char** v = reinterpret_cast<char**>(cell);
        char* text = cell + vector;
        // Entry 0 is carried over as a pointer. It is never copied into the cell, so freeing the
        // old cell does not invalidate it.
        v[0] = msh_positional[0];
        for (size_t i = 0; i < count; i++) {
            size_t len = strlen(w[i]) + 1;
            memcpy(text, w[i], len);
            v[i + 1] = text;
            text += len;
        }
        v[count + 1] = nullptr;
        // The old cell is freed after the new one is complete. The saved pointer is used because
        // shift moves msh_positional away from the start of the cell.
        msh_free_cell(msh_positional_cell);
        msh_positional_cell = cell;
        msh_positional = v;
        msh_positional_count = static_cast<int>(count);
        msh_set_var_value(msh_lookup_var("#"), msh_number_text(static_cast<uint32_t>(count)));
    }
    return 0;
}

int builtin_shift(msh_node* t)
{
    int n = t->words[1] ? msh_parse_number(t->words[1]) : 1;
    if (n < 0)
        n = 0;
    // Checked before anything moves: a larger n would carry the vector pointer past its closing
    // null.
    if (n > msh_positional_count) {
        msh_error("nothing to shift");
        return 1;
    }
    // The vector start moves forward, and entry 0 is written into the slot of the last parameter
    // dropped. With parameters a, b, c and "shift 2", the slot of b receives the name, c becomes
    // parameter 1, and the count is 1.
    char* name = msh_positional[0];
    msh_positional += n;
    msh_positional[0] = name;
    msh_positional_count -= n;
    msh_set_var_value(msh_lookup_var("#"), msh_number_text(static_cast<uint32_t>(msh_positional_count)));
    return 0;
}

int builtin_times(msh_node*)
{
    struct tms t;
    times(&t);
    long hz = sysconf(_SC_CLK_TCK);
    auto minutes = [hz](clock_t c) { return static_cast<int>(c / hz / 60); };
    auto seconds = [hz](clock_t c) { return static_cast<double>(c) / static_cast<double>(hz); };
    printf("%dm%fs %dm%fs\n%dm%fs %dm%fs\n", minutes(t.tms_utime), seconds(t.tms_utime), minutes(t.tms_stime),
           seconds(t.tms_stime), minutes(t.tms_cutime), seconds(t.tms_cutime), minutes(t.tms_cstime),
           seconds(t.tms_cstime));
    return 0;
}

// Without words, lists the traps that are set. Otherwise the first word is the action, unless it
// begins with a digit: then every word is a signal number and those signals are reset.
int builtin_trap(msh_node* t)
{
    char** w = t->words + 1;
    if (!*w) {
        for (int n = 0; n < msh_trap_count; n++) {
            if (!msh_trap_texts[n])
                continue;
            msh_print_error_text(msh_number_text(static_cast<uint32_t>(n)));
            msh_print_error_text(": ");
            msh_print_error_text(msh_trap_texts[n]);
            msh_print_error_text("\n");
        }
        return 0;
    }
    bool reset = (*w)[0] >= '0' && (*w)[0] <= '9';
    const char* action = reset ? nullptr : *w++;
    for (; *w; w++) {
        int n = msh_parse_number(*w);
        if (n < 0 || n > 128) {
            msh_error("trap: bad signal number");
            n = 0;
        }
        // The old text goes first, and its slot is cleared so that no freed cell stays reachable.
        // A slot that was null is fine, since msh_free_cell ignores null.
        msh_free_cell(msh_trap_texts[n]);
        msh_trap_texts[n] = nullptr;
        if (action && *action) {
            // Saved in area 0, because a trap outlives the command that set it.
            msh_trap_texts[n] = msh_save_string(action, 0);
            msh_set_signal_action(n, msh_on_trapped_signal);
        } else if (action) {
            // An empty action, as in trap "" 2, ignores the signal and leaves no text in the
            // table.
            msh_set_signal_action(n, SIG_IGN);
        } else if (msh_interactive) {
            // A reset in an interactive shell goes back to the shell's own handling: its interrupt
            // handler for SIGINT, and ignoring for SIGQUIT, where the system default would end it.
            if (n == SIGINT)
                msh_set_signal_action(n, msh_on_interrupt);
            else if (n == SIGQUIT)
                msh_set_signal_action(n, SIG_IGN);
            else
                msh_set_signal_action(n, SIG_DFL);
        } else {
            msh_set_signal_action(n, SIG_DFL);
        }
    }
    return 0;
}

int builtin_umask(msh_node* t)
{
    const char* w1 = t->words[1];
    if (!w1) {
        // The mask can be read only by setting one, so it is zeroed for a moment and put back at
        // once.
        mode_t mask = umask(0);
        umask(mask);
        // Four octal digits, highest first: a mask of octal 22 prints as 0022.
        char text[6] = {static_cast<char>('0' + ((mask >> 9) & 7)),
                        static_cast<char>('0' + ((mask >> 6) & 7)),
                        static_cast<char>('0' + ((mask >> 3) & 7)),
                        static_cast<char>('0' + (mask & 7)),
                        '\n',
                        0};
        msh_print_error_text(text);
        return 0;
    }
    // Octal by hand: "022" goes 0, 2, then 2 * 8 + 2 = 18. Parsing stops at the first character
    // that is no digit.
    unsigned mask = 0;
    for (; *w1 >= '0' && *w1 <= '9'; w1++)
        mask = mask * 8 + static_cast<unsigned>(*w1 - '0');
    umask(static_cast<mode_t>(mask));
    return 0;
}

int builtin_wait(msh_node* t)
{
    // Without an argument -1 is passed on as the child to wait for; an argument that parses to 0
    // returns before any wait.
    int n = -1;
    if (t->words[1]) {
        n = msh_parse_number(t->words[1]);
        if (n == 0)
            return 0;
    }
    msh_set_exit_status(msh_wait_for_child(n, 1));
    return 0;
}

struct builtin_entry {
    const char* name;
    msh_builtin_fn handler;
};

// The order here is visible outside: msh_builtin_name numbers the entries by it, and help prints
// in it.
constexpr builtin_entry msh_builtins[] = {
    {".", builtin_dot},         {":", builtin_colon},           {"break", builtin_break},
    {"cd", builtin_cd},         {"continue", builtin_continue}, {"eval", builtin_eval},
    {"exec", msh_builtin_exec}, {"exit", builtin_exit},         {"export", builtin_export},
    {"help", builtin_help},     {"login", builtin_login},       {"newgrp", builtin_login},
    {"read", builtin_read},     {"readonly", builtin_readonly}, {"set", builtin_set},
    {"shift", builtin_shift},   {"times", builtin_times},       {"trap", builtin_trap},
    {"umask", builtin_umask},   {"wait", builtin_wait},
};

int builtin_help(msh_node*)
{
    puts("\nBuilt-in commands:");
    puts("-------------------");
    int column = 0;
    for (const builtin_entry& b : msh_builtins) {
        // printf returns the characters written, so column tracks the line length, with the tab
        // counted as one. The line breaks after the name that carries it past 60.
        column += printf("%s%s", column == 0 ? "\t" : " ", b.name);
        if (column > 60) {
            putchar('\n');
            column = 0;
        }
    }
    puts("\n");
    return 0;
}

} // namespace

const char* msh_builtin_name(int i)
{
    constexpr int count = sizeof msh_builtins / sizeof msh_builtins[0];
    // Out-of-range numbers, negative ones included, give null, so a caller can count up from 0
    // until it gets null.
    return i >= 0 && i < count ? msh_builtins[i].name : nullptr;
}

msh_builtin_fn msh_find_builtin(const char* name)
{
    for (const builtin_entry& b : msh_builtins)
        if (strcmp(b.name, name) == 0)
            return b.handler;
    return nullptr;
}

// exec: the command's redirections are already in force in the shell; the
// expanded words run once more without a second expansion.
int msh_builtin_exec(msh_node* t)
{
    // Words start with "exec" itself, so c[1] is the first word of the command to run.
    char** c = t->words;
    if (!c[1])
        return 1;
    // Put back on every way out: a loop pass runs the node again.
    struct restore {
        msh_node* t;
        msh_redirect** redirects;
        char** c;
        char* name;
        ~restore()
        {
            msh_no_trace = false;
            msh_exec_mode = 0;
            c[0] = name;
            t->redirects = redirects;
        }
    } guard{t, t->redirects, c, c[0]};
    // Cleared only after the guard has saved them. Left in place, the redirections would be
    // applied a second time.
    t->redirects = nullptr;
    c[0] = nullptr; // the separator before the command words
    msh_exec_mode = 1;
    msh_no_trace = true;
    // A failed command must not unwind past this point, so its abort is swallowed. The guard
    // restores the node on this path and also when some other exception passes through.
    try {
        msh_run_simple_command(t, nullptr, nullptr, MSH_NO_FORK, c);
    } catch (msh_fail_abort&) {
    }
    return 1;
}
