// The stack of input sources the shell parses from, its readers and the
// two shared file buffers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "input.h"
#include "kx.h"
#include "lexer.h"
#include "traps.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"

#if __has_include("editor.h")
#include "editor.h"
#define MSH_HAVE_EDITOR 1
#endif

// Delivers the characters the shell parses, from a stack of sources such as files, strings,
// here-documents and command output. A push function adds an entry with a reader; msh_read_char
// calls the top entry's reader, drops the entry when it is exhausted and goes on with the one
// below, but not beneath input_base. Readers return 0 at their end, and -1 asks for another look
// at the top of the stack. msh_read_char_escaped adds backslash handling on top and marks quoted
// characters with bit 7. The two run functions are shortcuts that must leave the same state behind
// as reading one character at a time.
msh_input_source msh_input_stack[msh_input_depth];
msh_input_arg msh_input_args[msh_input_depth];
msh_input_arg msh_temp_arg;
const char* msh_current_prompt = "";
int msh_expansion_failed;
int msh_lexing_quoted;

static msh_input_buffer msh_main_buffer{-1, {}, nullptr, nullptr};
static msh_input_buffer msh_shared_buffer{-1, {}, nullptr, nullptr};
// Source of the numbers that tie a file source to the buffer it last filled; compared with the
// buffer's owner.
static int msh_buffer_counter;

// Here-document files are the shell's own: read a block at a time, one
// buffer per stack level.
namespace {
// pos is the next byte to hand out and len the count of bytes read; equal values mean a refill is
// due.
struct heredoc_buffer {
    char data[4096];
    size_t pos, len;
};
heredoc_buffer msh_heredoc_buffers[msh_input_depth];
} // namespace

// The current terminal line, kept between calls because it is handed out one byte at a time.
static char msh_editor_line[4096];
static int msh_editor_pos, msh_editor_len;

msh_input_arg msh_blank_arg() { return msh_input_arg{nullptr, nullptr, 0, -1, 0, nullptr, 0, false, nullptr}; }

// These readers take their bytes from a descriptor through file_byte. The here-document reader is
// left out because it has buffers of its own.
static bool is_file_reader(msh_reader r)
{
    return r == msh_read_file_char || r == msh_read_one_line || r == msh_read_backquote ||
        r == msh_read_backquote_quoted;
}

static msh_input_source* push_entry(msh_reader reader)
{
    // Counted as a failed expansion as well as reported, and the stack is left unchanged, by which
    // callers can detect the refusal.
    if (msh_current_env.input_top + 1 >= msh_input_depth) {
        msh_expansion_failed++;
        msh_error("Shell input nested too deeply");
        return nullptr;
    }
    msh_input_source* s = &msh_input_stack[++msh_current_env.input_top];
    // The slot may still hold bytes from an earlier here-document at the same level.
    if (reader == msh_read_heredoc_char)
        msh_heredoc_buffers[msh_current_env.input_top].pos = msh_heredoc_buffers[msh_current_env.input_top].len = 0;
    s->reader = reader;
    // A previous of 0 means the source has ended, so a fresh entry needs some nonzero value. As it
    // is not a newline either, an empty file still yields one newline.
    s->previous = 0xf5;
    s->pushed_back = 0;
    s->held = 0;
    s->newline_count = 0;
    if (reader == msh_read_file_char || reader == msh_read_one_line)
        s->kind = msh_kind_file;
    else if (reader == msh_read_backquote || reader == msh_read_backquote_quoted)
        s->kind = msh_kind_backquote;
    else
        s->kind = 0;
    return s;
}

void msh_push_input(msh_input_arg* arg, msh_reader reader)
{
    msh_input_source* s = push_entry(reader);
    if (!s)
        return;
    int level = msh_current_env.input_top;
    // A record that already has a buffer number is used in place and must outlive the entry.
    // Others are copied into the level's slot, so a caller may reuse msh_temp_arg at once.
    if (arg->buffer_id != -1) {
        s->arg = arg;
        return;
    }
    msh_input_arg* copy = &msh_input_args[level];
    *copy = *arg;
    // Level 0 has a buffer to itself; all higher levels take turns with the other one.
    copy->buffer = level == 0 ? &msh_main_buffer : &msh_shared_buffer;
    s->arg = copy;
    // Only file readers use the buffers; descriptors children may share are
    // read byte by byte above the first level so no input is read ahead.
    copy->tty = is_file_reader(reader) && copy->fd >= 0 && isatty(copy->fd);
    if (is_file_reader(reader) && copy->fd >= 0 && !copy->tty && (level == 0 || lseek(copy->fd, 0, SEEK_CUR) >= 0)) {
        // -1 stands for unbuffered, so it is never given out as a number.
        if (++msh_buffer_counter == -1)
            msh_buffer_counter = 0;
        copy->buffer_id = msh_buffer_counter;
    }
}

// A here-document body continues the source that is on top: the new entry
// shares its record, so what the body consumes is consumed for both.
void msh_push_shared_input(msh_input_arg* arg, msh_reader reader)
{
    msh_input_source* s = push_entry(reader);
    if (s)
        s->arg = arg;
}

void msh_push_file_input(int fd)
{
    msh_temp_arg = msh_blank_arg();
    msh_temp_arg.fd = fd;
    msh_push_input(&msh_temp_arg, msh_read_file_char);
}

// A path of - reads descriptor 0. Returns 0 once the source is pushed and 1 when the file could
// not be opened or its descriptor moved.
int msh_open_input_file(const char* path)
{
    int fd = 0;
    if (strcmp(path, "-") != 0) {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            msh_print_error_text(path);
            msh_error(": cannot open");
            return 1;
        }
        fd = msh_move_fd_high(fd);
        if (fd < 0)
            return 1;
    }
    msh_push_file_input(fd);
    return 0;
}

// Keeps 0, 1 and 2 open, so reaching the end of standard input does not free its number for the
// next open.
void msh_close_if_not_std(int fd)
{
    if (fd > 2)
        close(fd);
}

// Goes to descriptor 2 directly, one byte at a time; msh_read_char calls it for level 0 only.
void msh_echo_input_char(int c)
{
    if (msh_option('v')) {
        char b = static_cast<char>(c);
        ssize_t r = write(2, &b, 1);
        (void)r;
    }
}

// Drops every entry above top, ending command substitutions left unread.
void msh_input_drop_to(int top)
{
    while (msh_current_env.input_top > top) {
        msh_input_source* s = &msh_input_stack[msh_current_env.input_top--];
        // The pointer is cleared because two entries may share one record, as a here-document body
        // does with the source under it.
        if (s->arg && s->arg->owned) {
            msh_free_cell(s->arg->owned);
            s->arg->owned = nullptr;
        }
        if (s->kind == msh_kind_backquote && s->arg && s->arg->child > 0) {
            // The pipe is closed before the wait: a child still writing to a full pipe would
            // otherwise block while the shell waits for it.
            if (s->arg->fd >= 0)
                close(s->arg->fd);
            s->arg->fd = -1;
            waitpid(s->arg->child, nullptr, 0);
            s->arg->child = 0;
        }
    }
}

// read() that reports interruptions to the shell instead of retrying blindly.
static ssize_t read_interruptible(int fd, void* buf, size_t n)
{
    for (;;) {
        ssize_t r = read(fd, buf, n);
        // Only an interrupted call is repeated, after the interrupt check; end of file and other
        // errors go to the caller.
        if (r >= 0 || errno != EINTR)
            return r;
        msh_check_interrupt_in_read();
    }
}

// With fd at -1, file_byte reports the end at once on any later call.
static void end_of_file(msh_input_arg* arg)
{
    msh_close_if_not_std(arg->fd);
    arg->fd = -1;
}

#ifndef MSH_HAVE_EDITOR
// Without the line editor the terminal is read as plain input.
static int plain_terminal_line(const char* prompt, char* line)
{
    if (*prompt) {
        fputs(prompt, stdout);
    }
    fflush(stdout);
    // One byte of the 4096 is left for the terminator.
    ssize_t n = read_interruptible(0, line, 4095);
    if (n <= 0)
        return 0;
    line[n] = 0;
    return static_cast<int>(n);
}
#endif

// Returns 1 with at least one byte ready in msh_editor_line. An empty line from the editor asks
// again; without the editor, an empty result is the end of input.
static int read_terminal_line()
{
    for (;;) {
#ifdef MSH_HAVE_EDITOR
        cmdedit_interrupt_hook = msh_check_interrupt_in_read;
        cmdedit_read_input(msh_current_prompt, msh_editor_line);
        msh_editor_len = static_cast<int>(kx_strlen(msh_editor_line));
#else
        msh_editor_len = plain_terminal_line(msh_current_prompt, msh_editor_line);
        if (msh_editor_len == 0)
            return 0;
#endif
        msh_editor_pos = 0;
        if (msh_editor_len != 0)
            return 1;
    }
}

// The next byte of a file source with bit 7 cleared (the terminal's come
// unmasked), -1 at its end.
static int file_byte(msh_input_arg* arg)
{
    if (arg->fd < 0)
        return -1;
    if (arg->buffer_id != -1) {
        msh_input_buffer* b = arg->buffer;
        if (b->owner != arg->buffer_id || b->read >= b->end) {
            // Another source has used the buffer since. position counts the bytes handed out, not
            // those read ahead: after 10 bytes of a 500-byte block, reading resumes at offset 10.
            if (b->owner != arg->buffer_id)
                lseek(arg->fd, arg->position, SEEK_SET);
            ssize_t n = read_interruptible(arg->fd, b->data, sizeof b->data);
            if (n <= 0) {
                // The buffer is given up, so its old bytes cannot be taken for this source's data.
                b->owner = -1;
                end_of_file(arg);
                return -1;
            }
            b->owner = arg->buffer_id;
            b->read = b->data;
            b->end = b->data + n;
        }
        arg->position++;
        return static_cast<unsigned char>(*b->read++) & 0x7f;
    }
    if (msh_interactive && arg->tty) {
        // The editor is asked for a new line only when the last one is used up.
        if (msh_editor_pos >= msh_editor_len && !read_terminal_line())
            return -1;
        return static_cast<unsigned char>(msh_editor_line[msh_editor_pos++]);
    }
    unsigned char c;
    if (read_interruptible(arg->fd, &c, 1) == 1)
        return c & 0x7f;
    end_of_file(arg);
    return -1;
}

int msh_read_file_char(msh_input_arg* arg, msh_input_source*)
{
    // A byte that reads as 0 (0x00, 0x80) would end the script: skipped.
    int c;
    while ((c = file_byte(arg)) == 0) { }
    return c < 0 ? 0 : c;
}

int msh_read_one_line(msh_input_arg* arg, msh_input_source* s)
{
    int c = msh_read_file_char(arg, s);
    // Closing the descriptor after the first newline makes the next read report the end; inside a
    // multi-line construct reading goes on.
    if (c == '\n' && !msh_multiline) {
        msh_close_if_not_std(arg->fd);
        arg->fd = -1;
    }
    return c;
}

// The text ls is read as l, s, newline, then 0. The NULL text records that the newline has been
// given, so an empty string still yields one.
int msh_read_string_then_newline(msh_input_arg* arg, msh_input_source*)
{
    if (!arg->text)
        return 0;
    if (*arg->text)
        return static_cast<unsigned char>(*arg->text++);
    arg->text = nullptr;
    return '\n';
}

// Gives each word followed by a space and then one newline: the words a and b read as "a b ",
// newline, 0. text is the position within the current word, NULL between words.
int msh_read_word_list(msh_input_arg* arg, msh_input_source*)
{
    if (!arg->words)
        return 0;
    if (!*arg->words) {
        arg->words = nullptr;
        return '\n';
    }
    if (!arg->text)
        arg->text = *arg->words;
    if (*arg->text)
        return static_cast<unsigned char>(*arg->text++) & 0x7f;
    arg->words++;
    arg->text = nullptr;
    return ' ';
}

// Like the newline variant, but ends with a space, which keeps one argument apart from the next.
int msh_read_string_then_space(msh_input_arg* arg, msh_input_source*)
{
    if (!arg->text)
        return 0;
    if (*arg->text)
        return static_cast<unsigned char>(*arg->text++);
    arg->text = nullptr;
    return ' ';
}

int msh_read_string(msh_input_arg* arg, msh_input_source*)
{
    if (!arg->text || !*arg->text)
        return 0;
    return static_cast<unsigned char>(*arg->text++);
}

// Every character is returned with bit 7 set, so later stages treat it as quoted.
int msh_read_quoted_string(msh_input_arg* arg, msh_input_source*)
{
    if (!arg->text || !*arg->text)
        return 0;
    return static_cast<unsigned char>(*arg->text++) | 0x80;
}

int msh_read_heredoc_char(msh_input_arg* arg, msh_input_source* s)
{
    if (arg->fd < 0)
        return 0;
    // The buffer belongs to the stack level, which is found from the entry's place in the array.
    heredoc_buffer& b = msh_heredoc_buffers[s - msh_input_stack];
    if (b.pos == b.len) {
        ssize_t n = read_interruptible(arg->fd, b.data, sizeof b.data);
        b.pos = 0;
        b.len = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (b.pos < b.len && b.data[b.pos])
        return static_cast<unsigned char>(b.data[b.pos++]);
    // Reached at the end of the file, on a read error or at a zero byte. The -1 tells
    // msh_open_heredoc that the descriptor is already closed.
    close(arg->fd);
    arg->fd = -1;
    b.pos = b.len = 0;
    return 0;
}

size_t msh_file_line_run(char* out, size_t room, int q)
{
    int top = msh_current_env.input_top;
    // Level 0 is excluded because its characters may have to be echoed, and a full token buffer
    // because msh_read_char_escaped must report it.
    if (top < 1 || top < msh_current_env.input_base || msh_current_env.token_pos > msh_token_buffer_end)
        return 0;
    msh_input_source* s = &msh_input_stack[top];
    msh_input_arg* arg = s->arg;
    // A pushed-back character has to be delivered first, and an ended source must not be read
    // again.
    if (s->reader != msh_read_file_char || s->pushed_back || !s->previous || arg->fd < 0 || arg->buffer_id == -1)
        return 0;
    msh_input_buffer* b = arg->buffer;
    // The bytes in the buffer are another source's; file_byte has to seek and refill first.
    if (b->owner != arg->buffer_id)
        return 0;
    // Inside single quotes and backquotes a backslash is an ordinary character, as in
    // msh_read_char_escaped.
    bool backslash_special = q != '\'' && q != '`';
    const char* p = b->read;
    size_t have = static_cast<size_t>(b->end - p);
    const char* lim = p + (have < room ? have : room);
    char* o = out;
    // A byte that reads as 0 is left to msh_read_file_char, which skips it.
    for (; p < lim; p++) {
        char c = static_cast<char>(*p & 0x7f);
        if (c == '\n' || c == 0 || (c == '\\' && backslash_special))
            break;
        *o++ = c;
    }
    size_t n = static_cast<size_t>(o - out);
    if (n) {
        // Buffer, file position and last character all advance as if read singly. A stale position
        // would make a later seek repeat input, and previous decides whether a final newline is
        // supplied.
        b->read += n;
        arg->position += static_cast<long>(n);
        s->previous = static_cast<unsigned char>(out[n - 1]);
    }
    return n;
}

size_t msh_heredoc_plain_run(char* out, size_t room)
{
    int top = msh_current_env.input_top;
    if (top < 1 || top < msh_current_env.input_base || msh_current_env.token_pos > msh_token_buffer_end)
        return 0;
    msh_input_source* s = &msh_input_stack[top];
    if (s->reader != msh_read_heredoc_char || s->pushed_back || !s->previous)
        return 0;
    heredoc_buffer& b = msh_heredoc_buffers[top];
    // An empty buffer gives a run of 0, which leaves the refill to msh_read_heredoc_char.
    size_t have = b.len - b.pos;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data + b.pos);
    size_t n = 0, lim = have < room ? have : room;
    for (; n < lim; n++) {
        unsigned char c = p[n];
        // The test uses the unmasked byte: a $ escaped in the body is stored as 0xa4, passes as
        // plain text and becomes $ in the output.
        if (c == 0 || c == '\\' || c == '`' || c == '$')
            break;
        out[n] = static_cast<char>(c & 0x7f);
    }
    if (n) {
        s->previous = p[n - 1];
        b.pos += n;
    }
    return n;
}

// A command's output ends at its first byte that reads as 0; the rest is
// read and dropped, so the command never waits on a full pipe.
static int output_char(msh_input_arg* arg)
{
    int c = file_byte(arg);
    if (c == 0) {
        char rest[512];
        // file_byte returns 0 for a zero byte and -1 at the end, so only output that really goes
        // on is drained.
        while (read_interruptible(arg->fd, rest, sizeof rest) > 0) { }
        end_of_file(arg);
    }
    return c < 0 ? 0 : c;
}

// Newlines are held back until a further character shows that they are not trailing. For a, two
// newlines, b, newline, the first newline is returned with b held and newline_count 1; the next
// call returns the second newline, the one after that b, and the last newline is dropped.
// Unquoted, each kept newline reads as a space; quoted, it stays a newline with bit 7 set.
static int backquote_char(msh_input_arg* arg, msh_input_source* s, bool quoted)
{
    int newline = quoted ? ('\n' | 0x80) : ' ';
    auto mark = [quoted](int c) { return quoted ? c | 0x80 : c; };
    if (s->held) {
        if (s->newline_count) {
            s->newline_count--;
            return newline;
        }
        int c = s->held;
        s->held = 0;
        return mark(c);
    }
    int c = output_char(arg);
    if (c == '\n') {
        int count = 0;
        do {
            count++;
            c = output_char(arg);
        } while (c == '\n');
        if (c == 0) {
            c = 0;
        } else {
            s->held = c;
            s->newline_count = count - 1;
            return newline;
        }
    }
    if (c == 0) {
        // The whole output has been read: now the child may be reaped.
        if (arg->child > 0) {
            waitpid(arg->child, nullptr, 0);
            // Cleared so that msh_input_drop_to does not wait for the same child again.
            arg->child = 0;
        }
        return 0;
    }
    return mark(c);
}

int msh_read_backquote_quoted(msh_input_arg* arg, msh_input_source* s) { return backquote_char(arg, s, true); }

int msh_read_backquote(msh_input_arg* arg, msh_input_source* s) { return backquote_char(arg, s, false); }

// Puts the next word on the stack as a source of its own and returns -1, so msh_read_char turns to
// it. This entry stays beneath and is asked again when the word is used up. All words but the last
// end in a space: a and b read as "a b".
int msh_next_argument_source(msh_input_arg* arg, msh_input_source*)
{
    if (!arg->words || !*arg->words)
        return 0;
    char* word = *arg->words++;
    msh_temp_arg = msh_blank_arg();
    msh_temp_arg.text = word;
    msh_push_input(&msh_temp_arg, *arg->words ? msh_read_string_then_space : msh_read_string);
    // The parameters are substituted text: never examined for "$" again.
    if (msh_input_source* top = msh_input_top())
        top->kind = msh_kind_value;
    return -1;
}

// Tries the pushed-back character, then the reader, then a newline for a file whose last line
// lacks one, and finally drops the entry and starts again. Returns 0 when nothing is left above
// input_base.
int msh_read_char()
{
    for (;;) {
        int top = msh_current_env.input_top;
        if (top < msh_current_env.input_base) {
            // Input that ends inside a quote or an open compound command is
            // a syntax error, never a silent, successful exit.
            if (top >= 0 || msh_multiline || msh_lexing_quoted)
                return 0;
            msh_exit_shell();
        }
        msh_input_source* s = &msh_input_stack[top];
        if (s->pushed_back) {
            int c = s->pushed_back;
            s->pushed_back = 0;
            return c;
        }
        if (s->previous != 0) {
            int c = s->reader(s->arg, s);
            if (c == -1)
                continue;
            if (c != 0) {
                if (top == 0)
                    msh_echo_input_char(c);
                s->previous = c;
                return c;
            }
            if (s->kind == msh_kind_file && s->previous != '\n') {
                s->previous = 0;
                if (top == 0)
                    msh_echo_input_char('\n');
                return '\n';
            }
        }
        if (s->kind == msh_kind_file) {
            // The ended file stays on the stack with previous at 0, so an open compound command
            // keeps reading 0 instead of running on into the source below.
            if (msh_multiline) {
                s->previous = 0;
                return 0;
            }
            // Dropping this file leads back to level 0, where the next prompt is the primary one.
            if (msh_interactive && top == 1 && msh_ps1_var)
                msh_current_prompt = msh_ps1_var->value;
        }
        msh_input_drop_to(top - 1);
    }
}

int msh_read_char_escaped(int q)
{
    for (;;) {
        if (msh_current_env.token_pos > msh_token_buffer_end) {
            int c;
            // The rest of the line is thrown away before the error is reported, so it cannot be
            // read as a new command.
            do
                c = msh_read_char();
            while (c != '\n' && c != 0);
            msh_expansion_failed++;
            msh_error("input line too long");
            return c;
        }
        int c = msh_read_char();
        msh_input_source* s = msh_input_top();
        // Substituted text is never examined for quoting again.
        if (q == '\'' || q == '`' || (s && (s->kind == msh_kind_backquote || s->kind == msh_kind_value)))
            return c;
        if (c != '\\')
            return c;
        int d = msh_read_char();
        msh_input_source* t = msh_input_top();
        // previous is 0 here only when msh_read_char made up the newline itself, which tells it
        // from one in the file.
        bool file_end = t && t->kind == msh_kind_file && t->previous == 0;
        // A file's end ends its last line even after a backslash: the
        // newline it supplies is read again.
        if (t && t->kind == msh_kind_file && d == '\n')
            t->previous = 0xf5;
        // Nothing follows the backslash but that newline: it stands for itself.
        if (d == '\n' && file_end)
            return '\\';
        // An escaped newline joins two lines and vanishes, except in double quotes, where it is
        // returned with the quote bit.
        if (d == '\n' && q != '"')
            continue;
        if (d == 0)
            return '\\';
        return d | 0x80;
    }
}

// Holds a single character: a second call before the next read replaces the first. Pushing back 0
// has no effect, as 0 means nothing is held, and with no source at or above the base the call is
// ignored.
void msh_unget_char(int c)
{
    int top = msh_current_env.input_top;
    if (top >= msh_current_env.input_base && top >= 0)
        msh_input_stack[top].pushed_back = c;
}
