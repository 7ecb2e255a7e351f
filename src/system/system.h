// init's shared declarations: the action list and the inittab reader
// (inittab.cpp), starting entries and the log (init_spawn.cpp), and the
// process-1 side that inittab.cpp and init_spawn.cpp call back into
// (init.cpp).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- the action list --------------------------------------------------------

// Action kinds: one bit each, as the inittab's action words name them.
enum init_kind : int32_t {
    INIT_SYSINIT = 0x01,
    INIT_RESPAWN = 0x02,
    INIT_ASKFIRST = 0x04,
    INIT_WAIT = 0x08,
    INIT_ONCE = 0x10,
    INIT_CTRLALTDEL = 0x20,
    INIT_SHUTDOWN = 0x40,
    INIT_RESTART = 0x80,
};
// Kinds whose process init waits for before the next entry starts.
constexpr int32_t INIT_WAITED_KINDS = INIT_SYSINIT | INIT_WAIT | INIT_CTRLALTDEL | INIT_SHUTDOWN | INIT_RESTART;
// Kinds a reload drops when no process of theirs runs.
constexpr int32_t INIT_RELOAD_DROPPED = INIT_SYSINIT | INIT_WAIT | INIT_ONCE;
static_assert(INIT_WAITED_KINDS == 0xe9 && INIT_RELOAD_DROPPED == 0x19);

constexpr size_t INIT_COMMAND_SIZE = 256; // 255 characters and a NUL
constexpr size_t INIT_TERMINAL_SIZE = 32; // 31 characters and a NUL

// One command on one terminal. Zeroed when made; freed only by
// init_remove_action.
struct init_action_entry {
    int32_t pid; // of the running command, 0 when none runs
    char command[INIT_COMMAND_SIZE];
    char terminal[INIT_TERMINAL_SIZE];
    init_action_entry* next;
    int32_t kind;
};
static_assert(offsetof(init_action_entry, command) == 4);
static_assert(offsetof(init_action_entry, terminal) == 260);
static_assert(offsetof(init_action_entry, next) % alignof(init_action_entry*) == 0);
// The device's 32-bit layout: 300 bytes.
static_assert(sizeof(void*) != 4 || sizeof(init_action_entry) == 300);

struct init_action_keyword {
    const char* name;
    int32_t kind;
};
// The action words, searched in order; a row with a null name ends it.
extern const init_action_keyword init_action_keywords[];

// The list head, in the order entries were added.
extern init_action_entry* init_action_list;
// The console device chosen at start-up; an entry added with an empty
// terminal gets a copy of it.
extern char init_console_name[INIT_TERMINAL_SIZE];
// The file init_load_inittab reads.
extern const char* init_inittab_path;

void init_add_action(int kind, const char* command, const char* terminal);
// Unlinks and frees the entry; one that is not in the list is left alone.
void init_remove_action(init_action_entry* entry);
// The inittab, or the built-in entries when it cannot be opened.
void init_load_inittab();
// SIGHUP once booted: every entry is made once, the inittab merged back in,
// idle boot entries dropped and respawn entries started.
void init_reload();

// One inittab line split into what an entry needs.
struct init_parsed_line {
    int32_t kind;
    const char* command;               // points into the line
    char terminal[INIT_TERMINAL_SIZE]; // empty for the console
};
enum class init_line : int { skip, entry, bad };
// Parses one line as read (at most 255 characters, its newline included);
// cuts the line at its newline and splits it in place.
init_line init_parse_line(char* line, init_parsed_line* out);

// Walks of the list that may wait (and so act on a signal's request in
// between) hold one of these: entries removed meanwhile are freed only when
// the last walk ends, so no walk follows a freed entry.
class init_list_walk {
public:
    init_list_walk();
    ~init_list_walk();
    init_list_walk(const init_list_walk&) = delete;
    init_list_walk& operator=(const init_list_walk&) = delete;
};

// ---- starting entries and the log -----------------------------------------

// Where-bits of init_log.
constexpr int INIT_LOG_SYSLOG = 1;
constexpr int INIT_LOG_CONSOLE = 2;
constexpr int INIT_LOG_BOTH = INIT_LOG_SYSLOG | INIT_LOG_CONSOLE;

constexpr size_t INIT_LOG_BUFFER_SIZE = 1024;
// Formats a message as init sends it: a carriage return, at most 1021
// characters of text, a newline, a NUL. Returns the length of the carriage
// return and the text (the newline not counted).
size_t init_format_log(char* buffer, const char* format, va_list args);
void init_log(int where, const char* format, ...) __attribute__((format(printf, 2, 3)));
void init_tty_defaults(int fd);
// Says why a terminal did not open: missing, or there but refused.
void init_report_unopenable(const char* terminal);
// The child's process id, or -1 when the fork failed.
pid_t init_spawn_action(const init_action_entry* entry);
void init_run_kind(int kind);
// The program an entry runs and its argument vector (null-ended); the
// texts live in `storage`, and a login shell's first argument on the heap.
struct init_command_line {
    char storage[INIT_COMMAND_SIZE + 8];
    char* argv[INIT_COMMAND_SIZE / 2 + 4];
    char* program;
};
// False when the command holds no word, so there is nothing to run.
bool init_build_command(const char* command, init_command_line* out);

// ---- process 1 --------------------------------------------------------------

// Names the console from the environment's choice, else from the serial
// line or the active virtual terminal (-1: none found); returns the
// fallback counter the open starts with.
int init_console_choice(char* name, const char* named, int serial_line, int vt_active);
// What TERM becomes for a console of that kind: the putenv text, or null to
// leave it.
const char* init_term_setting(bool serial, const char* term);

[[noreturn]] void init_idle_forever();
void init_kernel_reboot(unsigned command);
void init_shutdown_all();
// Waits for a child of a waited kind, acting on signals meanwhile.
void init_wait_for(pid_t pid);
// Finds the running init and signals it: kill()'s result.
int kill_init(int sig);
