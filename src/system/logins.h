// getty and login: the pieces of their input handling that stand apart from
// the terminal, so they can be driven byte by byte.
#pragma once

#include <cstddef>
#include <cstdio>
#include <termios.h>

// ---- getty -------------------------------------------------------------------

// Option bits of getty.
constexpr int GETTY_AUTO_BAUD = 1;
constexpr int GETTY_ISSUE = 2;
constexpr int GETTY_HARD_FLOW = 4;
constexpr int GETTY_LOCAL_LINE = 8;
constexpr int GETTY_INIT_STRING = 16;
constexpr int GETTY_WAIT_CRLF = 32;
constexpr int GETTY_NO_NAME = 128;

constexpr int GETTY_MAX_SPEEDS = 10;
constexpr size_t GETTY_NAME_MAX = 4095;

// What reading the name learned about the terminal.
struct getty_chardata {
    int erase_char;  // the erase character last typed
    int kill_char;   // the kill character last typed
    int end_char;    // CR or LF that ended the name; 0 while reading
    int parity_seen; // 1: a byte with odd parity was seen; 2: one with even
    int upper_only;  // the name had capitals and no small letters
};
extern const getty_chardata init_chardata;

// The speed code of a rate text: -1 when it is no number, 0 when the rate
// has no code.
int speed_to_code(const char* text);

// The speed code a modem's status text names: its first digit onwards, when
// that is a rate and nothing else; 0 otherwise. The text need not end in a
// NUL.
int getty_modem_speed(const char* text, size_t length);

// The login name being read.
struct getty_name {
    getty_chardata cd;
    char text[GETTY_NAME_MAX + 1];
    size_t length;
};

enum class name_step { more, done, line_break, quit, overrun };

// Takes one byte typed at the prompt; echoes go to echo_fd. A zero byte is
// a break only when several speeds are configured.
name_step getty_take_byte(getty_name& name, unsigned char c, int echo_fd, bool several_speeds);

// After the name ended: a name in capitals alone is folded to small letters
// and the session gets upper-case mapping.
void getty_fold_case(getty_name& name);

// The session's terminal modes, from the raw line settings and what reading
// the name learned.
void getty_final_mode(struct termios& tio, const getty_chardata& cd, int flags);

// ---- login -------------------------------------------------------------------

constexpr size_t LOGIN_NAME_SIZE = 32;

// The user name of a typed line: leading blanks skipped, cut at the first
// character that is not graphic, at most 31 characters. False when the line
// gave no name.
bool login_name_of_line(const char* line, char name[LOGIN_NAME_SIZE]);

// Prompts until a line of input gives a name: false at the end of input, on
// a line too long for one read, or after ten lines without a name.
bool login_ask_name(FILE* input, char name[LOGIN_NAME_SIZE]);

// Whether the terminal is listed in the securetty stream.
bool login_tty_listed(FILE* securetty, const char* tty);

// Copies the maintenance lock's text to standard output, each newline
// turned into a carriage return.
void login_show_lock_text(FILE* text);

// The text with control characters shown as caret pairs ("^J", "^?"), cut to
// fit size bytes with its NUL.
void login_caret_escape(const char* text, char* out, size_t size);
