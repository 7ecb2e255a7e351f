// Line editing on a raw terminal. One byte per read; every write goes
// through standard output, flushed once before each read, and the screen
// column and row are tracked so that wrapped lines can be walked back.
#include "editor.h"

#include "kx.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Runs an interactive line editor as a loop: cmdedit_read_input puts the terminal in raw mode,
// draws the prompt, then takes one key at a time and hands it to a small editing step until Enter
// returns the line. The steps share globals: the caller's buffer, its length and the cursor index.
// They repaint through a few echo and cursor-left primitives, which keep the tracked column and
// row in step with the screen. History lines are copied in and out of the same buffer. Flag bits
// record what must be given back to the terminal, so restoring twice does no harm.
char* cmdedit_line;
int32_t cmdedit_length;
int cmdedit_cursor;
const char* cmdedit_prompt;
int cmdedit_prompt_length;
int cmdedit_column;
int cmdedit_row;
int cmdedit_terminal_width = 80;
char* cmdedit_history[CMDEDIT_HISTORY_LINES + 1];
int cmdedit_history_count;
int cmdedit_history_pos;
struct termios cmdedit_saved_termios;
struct termios cmdedit_raw_termios;
unsigned cmdedit_setup_flags;
struct sigaction cmdedit_old_winch_handler;
uid_t cmdedit_euid;
uid_t cmdedit_uid;
gid_t cmdedit_gid;
char** cmdedit_matches;
int cmdedit_match_count;
void (*cmdedit_interrupt_hook)();

namespace {

constexpr int BELL = 7;

// The signal only records the size: the key loop redraws, so stdout is never
// entered from a handler.
volatile sig_atomic_t winch_pending;
volatile sig_atomic_t winch_width = 80;

void on_winch_signal(int)
{
    // The interrupted read reports through errno, and read_key tests it for EINTR after this
    // handler has run.
    int saved_errno = errno;
    int width;
    get_terminal_width_height(0, &width, nullptr);
    winch_width = width;
    winch_pending = 1;
    errno = saved_errno;
}

// Gives the terminal back on every way out of the editor, an exception
// thrown by the interrupt hook included.
struct terminal_mode_guard {
    terminal_mode_guard() = default;
    terminal_mode_guard(const terminal_mode_guard&) = delete;
    terminal_mode_guard& operator=(const terminal_mode_guard&) = delete;
    ~terminal_mode_guard() { cmdedit_restore_terminal(); }
};

// exit does not unwind the stack, so terminal_mode_guard does not act on this path; the atexit
// registration made in cmdedit_read_input restores the terminal instead.
[[noreturn]] void end_of_input()
{
    fputs("exit", stdout);
    cmdedit_finish_line();
    exit(0);
}

// One byte from the terminal. A window change is redrawn here, between
// reads; other interruptions are the shell's to act on.
bool read_key(unsigned char* c)
{
    for (;;) {
        if (winch_pending) {
            // Cleared before the redraw, so that a signal arriving while the line is being redrawn
            // sets it again and is not lost.
            winch_pending = 0;
            cmdedit_on_window_change(20);
        }
        ssize_t n = read(0, c, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR) {
            if (cmdedit_interrupt_hook)
                cmdedit_interrupt_hook();
            continue;
        }
        // End of input (0 bytes) and errors other than EINTR both come here, and next_key then
        // ends the process.
        return false;
    }
}

unsigned char next_key()
{
    unsigned char c;
    if (!read_key(&c))
        end_of_input();
    return c;
}

void insert_char(unsigned char c)
{
    if (cmdedit_length >= CMDEDIT_MAX_LENGTH)
        return;
    ++cmdedit_length;
    if (cmdedit_cursor == cmdedit_length - 1) {
        cmdedit_line[cmdedit_cursor] = static_cast<char>(c);
        cmdedit_line[cmdedit_cursor + 1] = '\0';
        cmdedit_echo_char_at_cursor(0);
        return;
    }
    // The length has already grown, so the count covers the tail and its NUL: inserting at 1 in
    // "abc" makes the length 4 and moves 3 bytes, "bc" and the NUL.
    memmove(cmdedit_line + cmdedit_cursor + 1, cmdedit_line + cmdedit_cursor,
            static_cast<size_t>(cmdedit_length - cmdedit_cursor));
    cmdedit_line[cmdedit_cursor] = static_cast<char>(c);
    int after = cmdedit_cursor + 1;
    cmdedit_echo_to_end();
    // The echo left the cursor at the end of the line; this brings it back to just after the new
    // character.
    cmdedit_cursor_left(cmdedit_cursor - after);
}

// Kept in the shown slot: an edited recalled line carries its edit into the
// history, and the line being typed waits in the slot after the newest.
void store_shown_line()
{
    char*& slot = cmdedit_history[cmdedit_history_pos];
    // An empty line does not replace text already in the slot, so wiping a recalled entry and
    // moving away leaves that entry as it was.
    if (cmdedit_line[0] || !slot) {
        free(slot);
        slot = kx_xstrdup(cmdedit_line);
    }
}

void show_history_line()
{
    const char* text = cmdedit_history[cmdedit_history_pos];
    if (!text)
        text = "";
    size_t n = strnlen(text, CMDEDIT_MAX_LENGTH);
    memcpy(cmdedit_line, text, n);
    cmdedit_line[n] = '\0';
    cmdedit_length = static_cast<int32_t>(n);
    // The redraw starts cmdedit_row rows up, at the prompt, and erases what a longer previous text
    // left behind.
    cmdedit_redraw_line(cmdedit_row, 0);
}

void previous_history_line()
{
    if (cmdedit_history_pos > 0) {
        cmdedit_history_back();
        show_history_line();
    } else
        putchar(BELL);
}

void next_history_line()
{
    if (cmdedit_history_forward())
        show_history_line();
}

void remember_line()
{
    char** h = cmdedit_history;
    // With ten lines stored, the draft in slot 10 and the oldest line are freed and the other nine
    // move down one. The count drops to 9, so the new line lands in slot 9 and the position after
    // it is 10 again.
    if (cmdedit_history_count == CMDEDIT_HISTORY_LINES) {
        free(h[CMDEDIT_HISTORY_LINES]);
        h[CMDEDIT_HISTORY_LINES] = nullptr;
        free(h[0]);
        memmove(h, h + 1, (CMDEDIT_HISTORY_LINES - 1) * sizeof *h);
        h[CMDEDIT_HISTORY_LINES - 1] = nullptr;
        --cmdedit_history_count;
    }
    // This slot may hold a draft that store_shown_line saved while older lines were shown.
    free(h[cmdedit_history_count]);
    h[cmdedit_history_count++] = kx_xstrdup(cmdedit_line);
    cmdedit_history_pos = cmdedit_history_count;
}

void leave_raw_mode()
{
    // The bit is set only after the old settings were read, so settings that were not read are not
    // written back, and a second call does nothing.
    if (cmdedit_setup_flags & CMDEDIT_RAW_MODE) {
        tcsetattr(0, TCSANOW, &cmdedit_saved_termios);
        cmdedit_setup_flags &= ~CMDEDIT_RAW_MODE;
    }
}

int accept_line()
{
    cmdedit_finish_line();
    leave_raw_mode();
    // Stored before the newline is appended, so history holds the bare text; an empty line is not
    // remembered.
    if (cmdedit_length > 0)
        remember_line();
    cmdedit_line[cmdedit_length++] = '\n';
    cmdedit_line[cmdedit_length] = '\0';
    cmdedit_restore_terminal();
    return cmdedit_length;
}

// Deletes first the blanks next to the cursor, then the word before them, one character at a time:
// "ls  foo  " with the cursor at its end becomes "ls  ".
void delete_word_before_cursor()
{
    auto before = [] { return static_cast<unsigned char>(cmdedit_line[cmdedit_cursor - 1]); };
    while (cmdedit_cursor > 0 && isspace(before()))
        cmdedit_delete_before_cursor();
    while (cmdedit_cursor > 0 && !isspace(before()))
        cmdedit_delete_before_cursor();
}

void escape_sequence(bool* last_was_tab)
{
    unsigned char c = next_key();
    if (c == '[' || c == 'O')
        c = next_key();
    // Numbered keys end in '~', so ESC [ 3 ~ reaches case '3' and deletes. With a different final
    // byte the key becomes 0 and rings the bell.
    if (c >= '1' && c <= '9' && next_key() != '~')
        c = 0;
    switch (c) {
    case '\t':
        cmdedit_complete_word(last_was_tab);
        break;
    case 'A':
        previous_history_line();
        break;
    case 'B':
        next_history_line();
        break;
    case 'C':
        cmdedit_cursor_right();
        break;
    case 'D':
        cmdedit_cursor_left(1);
        break;
    case '3':
        cmdedit_delete_at_cursor();
        break;
    case '1':
    case 'H':
        cmdedit_cursor_left(cmdedit_cursor);
        break;
    case '4':
    case 'F':
        cmdedit_echo_to_end();
        break;
    default:
        putchar(BELL);
        break;
    }
}

void enter_raw_mode()
{
    // On a descriptor that is not a terminal this fails; the raw-mode bit stays clear and editing
    // goes on with the settings as they are.
    if (tcgetattr(0, &cmdedit_saved_termios) != 0)
        return;
    cmdedit_raw_termios = cmdedit_saved_termios;
    // Without ICANON bytes arrive one by one, without ECHO the editor alone draws what is typed,
    // and without ISIG ^C comes in as byte 3 for the key loop.
    cmdedit_raw_termios.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
    cmdedit_raw_termios.c_cc[VMIN] = 1;
    cmdedit_raw_termios.c_cc[VTIME] = 0;
    cmdedit_raw_termios.c_cc[VINTR] = 0;
    tcsetattr(0, TCSANOW, &cmdedit_raw_termios);
    cmdedit_setup_flags |= CMDEDIT_RAW_MODE;
}

} // namespace

// Writes the character under the cursor, or a blank past the end, and steps on. The cursor may
// thus stand one beyond the length for a moment, which cmdedit_delete_at_cursor relies on. next is
// the character that follows, 0 for none. At width 80, a write in column 79 sets the column to 0
// and adds a row.
void cmdedit_echo_char_at_cursor(int next)
{
    int c = cmdedit_cursor < cmdedit_length ? static_cast<unsigned char>(cmdedit_line[cmdedit_cursor]) : ' ';
    putchar(c);
    if (++cmdedit_column >= cmdedit_terminal_width) {
        // The terminal waits at the margin; the next character (or a blank)
        // and a backspace really move it to the new row.
        cmdedit_column = 0;
        ++cmdedit_row;
        putchar(next ? next : ' ');
        putchar('\b');
    }
    ++cmdedit_cursor;
}

void cmdedit_echo_to_end()
{
    // For the last character this reads the terminating NUL and passes 0, so the buffer must stay
    // terminated after each edit.
    while (cmdedit_cursor < cmdedit_length)
        cmdedit_echo_char_at_cursor(static_cast<unsigned char>(cmdedit_line[cmdedit_cursor + 1]));
}

void cmdedit_finish_line()
{
    cmdedit_echo_to_end();
    // Text that ends exactly at the margin has already moved to a new row; a newline there would
    // leave a blank one.
    if (cmdedit_column != 0)
        putchar('\n');
}

void cmdedit_cursor_left(int n)
{
    // Cut to the cursor index, so the move stops at the first typed character and does not enter
    // the prompt.
    if (n > cmdedit_cursor)
        n = cmdedit_cursor;
    cmdedit_cursor -= n;
    if (cmdedit_column >= n) {
        cmdedit_column -= n;
        if (n < 4)
            while (n-- > 0)
                putchar('\b');
        else
            printf("\033[%dD", n);
        return;
    }
    if (cmdedit_column != 0) {
        putchar('\r');
        n -= cmdedit_column;
    }
    int width = cmdedit_terminal_width;
    // Rounds up to whole rows, then goes right again. At width 80 and column 5, moving 100 left
    // first uses 5 for the carriage return; 95 remain, so up is 2 and the new column is 160 - 95 =
    // 65.
    int up = (n + width - 1) / width;
    printf("\033[%dA", up);
    cmdedit_row -= up;
    cmdedit_column = width * up - n;
    // A count of 0 would move one column on a real terminal.
    if (cmdedit_column != 0)
        printf("\033[%dC", cmdedit_column);
}

void cmdedit_cursor_right()
{
    if (cmdedit_cursor < cmdedit_length)
        cmdedit_echo_char_at_cursor(static_cast<unsigned char>(cmdedit_line[cmdedit_cursor + 1]));
}

// Restarts the tracked position at row 0, so the caller must already have brought the terminal to
// where the prompt should begin. Each prompt byte counts as one column.
void cmdedit_show_prompt()
{
    if (cmdedit_prompt)
        fputs(cmdedit_prompt, stdout);
    cmdedit_column = cmdedit_prompt_length;
    cmdedit_cursor = 0;
    cmdedit_row = 0;
}

void cmdedit_redraw_line(int rows_up, int back)
{
    if (rows_up > 0)
        printf("\033[%dA", rows_up);
    putchar('\r');
    cmdedit_show_prompt();
    cmdedit_echo_to_end();
    // Erased after the echo, from the end of the new text on, so remains of a longer line
    // disappear, on lower rows too.
    fputs("\033[J", stdout);
    cmdedit_cursor_left(back);
}

void cmdedit_delete_at_cursor()
{
    int at = cmdedit_cursor;
    if (at == cmdedit_length)
        return;
    memmove(cmdedit_line + at, cmdedit_line + at + 1, static_cast<size_t>(cmdedit_length - at));
    --cmdedit_length;
    cmdedit_echo_to_end();
    // The length is already one less, so this writes a blank over the old last character and
    // leaves the cursor one past the end. The move below takes that extra step back as well.
    cmdedit_echo_char_at_cursor(0);
    cmdedit_cursor_left(cmdedit_cursor - at);
}

void cmdedit_delete_before_cursor()
{
    if (cmdedit_cursor > 0) {
        cmdedit_cursor_left(1);
        cmdedit_delete_at_cursor();
    }
}

void cmdedit_history_back()
{
    // The line must be saved while the position still names its own slot. The caller makes sure
    // that the position is above 0.
    store_shown_line();
    --cmdedit_history_pos;
}

int cmdedit_history_forward()
{
    if (cmdedit_history_pos < cmdedit_history_count) {
        store_shown_line();
        // The new position is at least 1, so the result also serves as "moved".
        return ++cmdedit_history_pos;
    }
    putchar(BELL);
    return 0;
}

void cmdedit_on_window_change(int s)
{
    if (s == -20) {
        get_terminal_width_height(0, &cmdedit_terminal_width, nullptr);
        winch_width = cmdedit_terminal_width;
        winch_pending = 0;
        struct sigaction sa { };
        sa.sa_handler = on_winch_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no restart: the blocked read must come back
        sigaction(SIGWINCH, &sa, &cmdedit_old_winch_handler);
    } else if (s == 20) {
        cmdedit_terminal_width = winch_width;
        // A narrower window may have spread the text over more rows than were tracked: prompt 2
        // and cursor 100 take row 1 at width 80 but row 2 at width 40. The larger of both values
        // is used.
        int rows_up = (cmdedit_cursor + cmdedit_prompt_length) / cmdedit_terminal_width;
        if (cmdedit_row > rows_up)
            rows_up = cmdedit_row;
        cmdedit_redraw_line(rows_up, cmdedit_length - cmdedit_cursor);
        // read_key goes straight on to a read that may block, so the redraw has to be flushed
        // here.
        fflush(stdout);
    } else if (s == 0)
        sigaction(SIGWINCH, &cmdedit_old_winch_handler, nullptr);
}

void cmdedit_restore_terminal()
{
    leave_raw_mode();
    if (cmdedit_setup_flags & CMDEDIT_WINCH_HANDLER) {
        cmdedit_on_window_change(0);
        cmdedit_setup_flags &= ~CMDEDIT_WINCH_HANDLER;
    }
    fflush(stdout);
}

int cmdedit_read_input(const char* prompt, char* buf)
{
    bool last_was_tab = false;
    cmdedit_row = 0;
    cmdedit_length = 0;
    cmdedit_line = buf;
    buf[0] = '\0';

    // Created before raw mode is entered, so an exception from any later point finds the guard in
    // place.
    terminal_mode_guard guard;
    enter_raw_mode();
    cmdedit_prompt_length = 0;
    if (!(cmdedit_setup_flags & CMDEDIT_WINCH_HANDLER)) {
        cmdedit_on_window_change(-20);
        cmdedit_setup_flags |= CMDEDIT_WINCH_HANDLER;
    }
    // cmdedit_restore_terminal leaves this bit set, so the exit handler is registered once and not
    // once per line.
    if (!(cmdedit_setup_flags & CMDEDIT_EXIT_HANDLER)) {
        cmdedit_euid = geteuid();
        cmdedit_uid = getuid();
        cmdedit_gid = getgid();
        cmdedit_setup_flags |= CMDEDIT_EXIT_HANDLER;
        atexit(cmdedit_restore_terminal);
    }
    cmdedit_prompt = prompt;
    cmdedit_prompt_length = prompt ? static_cast<int>(strlen(prompt)) : 0;
    cmdedit_show_prompt();

    for (;;) {
        fflush(stdout);
        unsigned char c = next_key();
        switch (c) {
        case 1: // ^A
            cmdedit_cursor_left(cmdedit_cursor);
            break;
        case 2: // ^B
            cmdedit_cursor_left(1);
            break;
        case 3: // ^C drops the line; reading goes on
            cmdedit_finish_line();
            cmdedit_line[0] = '\0';
            cmdedit_length = 0;
            last_was_tab = false;
            cmdedit_show_prompt();
            break;
        case 4: // ^D
            if (cmdedit_length == 0)
                end_of_input();
            cmdedit_delete_at_cursor();
            break;
        case 5: // ^E
            cmdedit_echo_to_end();
            break;
        case 6: // ^F
            cmdedit_cursor_right();
            break;
        case 8: // ^H
        case 127:
            cmdedit_delete_before_cursor();
            break;
        case '\t':
            cmdedit_complete_word(&last_was_tab);
            break;
        case '\n':
        case '\r':
            return accept_line();
        case 11: // ^K
            // The terminal cursor already stands at the cut, so erasing from there to the end of
            // the screen is enough.
            cmdedit_line[cmdedit_cursor] = '\0';
            cmdedit_length = cmdedit_cursor;
            fputs("\033[J", stdout);
            break;
        case 12: // ^L
            fputs("\033[H", stdout);
            cmdedit_redraw_line(0, cmdedit_length - cmdedit_cursor);
            break;
        case 14: // ^N
            next_history_line();
            break;
        case 16: // ^P
            previous_history_line();
            break;
        case 21: // ^U
            if (cmdedit_cursor > 0) {
                // The extra byte carries the NUL along. With "abcd" and the cursor at 3, "d" and
                // the NUL move to the front and the length becomes 1.
                memmove(cmdedit_line, cmdedit_line + cmdedit_cursor,
                        static_cast<size_t>(cmdedit_length - cmdedit_cursor + 1));
                cmdedit_length -= cmdedit_cursor;
                cmdedit_redraw_line(cmdedit_row, cmdedit_length);
            }
            break;
        case 23: // ^W
            delete_word_before_cursor();
            break;
        case 27:
            escape_sequence(&last_was_tab);
            break;
        default:
            // Control bytes without a case above are dropped without a bell.
            if (c >= 32 && c != 155)
                insert_char(c);
            break;
        }
        // A second Tab lists the candidates only when it directly follows the first. After ESC
        // Tab, c still holds 27, so that form clears the mark too.
        if (c != '\t')
            last_was_tab = false;
    }
}
