// The shared library of every command: messages, memory, options, I/O and
// the rest. Plain C-style names; records keep the device's layout.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <getopt.h>
#include <sys/types.h>

// ---- messages and dying exits ---------------------------------------------

// The running command's name, the prefix of every message; the dispatcher
// sets it.
extern const char* kx_applet_name;
extern int kx_default_error_retval;

extern const char kx_msg_full_version[];
extern const char* const kx_msg_memory_exhausted;
extern const char* const kx_msg_invalid_date;
extern const char* const kx_msg_write_error;
extern const char* const kx_msg_can_not_create_raw_socket;
extern const char* const kx_msg_perm_denied_are_you_root;
extern const char* const kx_path_nologin_file;
extern const char* const kx_path_securetty_file;
extern const char* const kx_path_motd_file;
extern const char* const kx_msg_standard_input;
extern const char kx_default_login_shell[];
extern const char kx_msg_standard_output[];
extern const char kx_path_mtab_file[13];

#define KX_PRINTF(f, a) __attribute__((format(printf, f, a)))

void kx_verror_msg(const char* format, va_list args);
void kx_error_msg(const char* format, ...) KX_PRINTF(1, 2);
[[noreturn]] void kx_error_msg_and_die(const char* format, ...) KX_PRINTF(1, 2);
void kx_vperror_msg(const char* format, va_list args);
void kx_perror_msg(const char* format, ...) KX_PRINTF(1, 2);
[[noreturn]] void kx_perror_msg_and_die(const char* format, ...) KX_PRINTF(1, 2);
void kx_vherror_msg(const char* format, va_list args);
void kx_herror_msg(const char* format, ...) KX_PRINTF(1, 2);
[[noreturn]] void kx_herror_msg_and_die(const char* format, ...) KX_PRINTF(1, 2);

// Prints the running command's usage text on standard error; the dispatcher
// sets it before a command runs.
extern void (*kx_usage_hook)();
// The usage through kx_usage_hook (nothing when none is set), then status 1.
[[noreturn]] void kx_show_usage();

// ---- memory, strings, lists, terminal size --------------------------------

struct llist_node {
    char* data;
    llist_node* link;
};

void* xmalloc(size_t size);
void* xrealloc(void* block, size_t size);
void* xcalloc(size_t count, size_t size);
char* kx_xstrdup(const char* text);
char* kx_xstrndup(const char* text, int n);
int kx_xasprintf(char** out, const char* format, ...) KX_PRINTF(2, 3);

char* safe_strncpy(char* dst, const char* src, size_t size);
size_t kx_strlen(const char* text);
char* last_char_is(const char* text, int c);
char* kx_skip_whitespace(const char* text);
char kx_process_escape_sequence(const char** cursor);
llist_node* llist_add_to(llist_node* head, char* data);

void get_terminal_width_height(int fd, int* columns, int* rows);

// ---- option flags and numbers ---------------------------------------------

constexpr uint32_t OPT_CONFLICT_BIT = 0x80000000u;

extern const char* kx_opt_complementaly;
extern const struct option* kx_applet_long_options;
extern const struct option kx_default_long_options[];

struct suffix_mult {
    const char* suffix;
    unsigned int mult;
};

unsigned long kx_getopt_ulflags(int argc, char** argv, const char* options, ...);
unsigned long kx_xgetularg_bnd_sfx(const char* text, int base, unsigned long lower, unsigned long upper,
                                   const suffix_mult* suffixes);
unsigned long kx_xgetularg_bnd(const char* text, int base, unsigned long lower, unsigned long upper);
unsigned long kx_xgetularg10_bnd(const char* text, unsigned long lower, unsigned long upper);
unsigned long kx_xgetularg10(const char* text);
int safe_strtoul(const char* text, unsigned long* value);

// ---- descriptor and stream I/O --------------------------------------------

ssize_t safe_read(int fd, void* buffer, size_t count);
ssize_t safe_write(int fd, const void* buffer, size_t count);
ssize_t kx_full_read(int fd, void* buffer, size_t length);
ssize_t kx_full_write(int fd, const void* buffer, size_t length);
// Byte counts are 64-bit: a copy to end of input has no 4 GiB cap. Any
// failure answers -1; a read error is reported with the source's name.
int64_t kx_copy_fd_data(int source, int destination, uint64_t size, const char* source_name = nullptr);
int64_t kx_copy_fd_size(int source, int destination, off_t size);
int64_t kx_copyfd_eof(int source, int destination, const char* source_name = nullptr);
int device_open(const char* path, int mode);

FILE* kx_wfopen(const char* path, const char* mode);
FILE* kx_wfopen_input(const char* name);
FILE* kx_xfopen(const char* path, const char* mode);
int kx_fclose_nonstdin(FILE* stream);
int kx_xprint_and_close_file(FILE* stream);
int kx_xprint_file_by_name(const char* name);
[[noreturn]] void kx_fflush_stdout_and_exit(int status);
void kx_xfflush_stdout();
int kx_printf(const char* format, ...) KX_PRINTF(1, 2);
// A failure also marks the stream for kx_ferror, even one before any output.
int kx_vfprintf(FILE* stream, const char* format, va_list args);
// The stream's error indicator, or a failed kx_vfprintf on it.
bool kx_ferror(FILE* stream);
void kx_xferror(FILE* stream, const char* name);
void kx_xferror_stdout();

// ---- clock ----------------------------------------------------------------

// Whole seconds since boot: the clock of lease timers and log stamps.
long uptime();

// ---- descriptor ownership -------------------------------------------------

// Closes the descriptor it holds when the scope ends.
class kx_fd {
public:
    explicit kx_fd(int fd = -1) noexcept
        : fd_(fd)
    {
    }
    kx_fd(const kx_fd&) = delete;
    kx_fd& operator=(const kx_fd&) = delete;
    kx_fd(kx_fd&& other) noexcept
        : fd_(other.release())
    {
    }
    kx_fd& operator=(kx_fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~kx_fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_;
};

// ==== paths, file trees, users, processes, host names =======================

// ---- paths, directories, modes and file trees ------------------------------

struct stat;
struct mntent;

// Flags of remove_file and kx_make_directory.
constexpr int FILEOP_RECURSIVE = 4;
constexpr int FILEOP_FORCE = 8;
constexpr int FILEOP_INTERACTIVE = 16;

// 0 is failure; a directory action called before the contents may answer 2:
// success without descending.
typedef int (*file_action_fn)(const char* path, struct stat* st, void* user_data);

char* concat_path_file(const char* path, const char* name);
char* concat_subpath_file(const char* path, const char* name);
char* kx_get_last_path_component(char* path);
int is_directory(const char* path, int follow_links, struct stat* st);
char* kx_simplify_path(const char* path);
char* xgetcwd(char* buffer);
char* xreadlink(const char* path);
const char* kx_mode_string(int mode);
int kx_parse_mode(const char* text, mode_t* mode);
// mode -1: 0777 less the umask.
int kx_make_directory(const char* path, long mode, int flags);
struct mntent* find_mount_point(const char* name, const char* table);
char* find_real_root_device_name();
int recursive_action(const char* path, int recurse, int follow_links, int depth_first, file_action_fn file_action,
                     file_action_fn dir_action, void* user_data);
int remove_file(const char* path, int flags);
int kx_ask_confirmation();

// ---- users, passwords, login environment and terminals ---------------------

struct passwd;

struct baud_table_entry {
    uint16_t speed;
    uint16_t value;
};
extern const baud_table_entry baud_table[20];

void print_login_issue(const char* issue_file, const char* tty);
void print_login_prompt();
char* kx_askpass(int timeout, const char* prompt);
void askpass_alarm_handler(int sig);
int correct_password(const struct passwd* pw);
const char* change_identity_e2str(const struct passwd* pw);
void change_identity(const struct passwd* pw);
void setup_environment(const char* shell, int login_shell, int change_env, const struct passwd* pw);
void setenv_or_die(const char* name, const char* value);
[[noreturn]] void run_shell(const char* shell, int login_shell, const char* command, const char** additional_args);
const char* my_getug(char* buffer, const char* name, long id, int bufsize, char kind);
const char* my_getpwuid(char* buffer, long uid, int bufsize);
unsigned long kx_baud_to_value(unsigned long speed);
long kx_value_to_baud(unsigned long value);

// ---- processes, signals and kernel version ---------------------------------

struct proc_status {
    int pid;
    char user[9];
    char state[4];
    unsigned long rss; // KiB
    int ppid;
    char* cmd; // heap, the caller's; null when not asked for or empty
    char short_cmd[16];
};

// Static record overwritten by each call; null ends one pass over /proc.
proc_status* procps_scan(int save_user_arg0);
long* find_pid_by_name(const char* name);

struct signal_name_entry {
    const char* name;
    int number;
};
// Ends with a row whose name is null; rows this platform lacks are left out.
extern const signal_name_entry signal_names[];
const char* u_signal_names(const char* text, int* signo, int start);
int get_kernel_revision();

// ---- host and address names, sockets ---------------------------------------

struct sockaddr_in;
struct hostent;

extern const char kx_INET_default[8];

// Flag bits of INET_rresolve.
constexpr int RRESOLVE_NUMERIC = 0x0fff;
constexpr int RRESOLVE_HOST = 0x4000;
constexpr int RRESOLVE_DEFAULT = 0x8000;

int INET_resolve(const char* name, struct sockaddr_in* sin, int host_first);
int INET_rresolve(char* buffer, size_t length, const struct sockaddr_in* sin, int flags, uint32_t netmask);
struct hostent* xgethostbyname(const char* name);
uint16_t kx_lookup_port(const char* port, const char* protocol, uint16_t default_port);
int create_icmp_socket();
void kx_lookup_host_addr(struct sockaddr_in* sin, const char* host);
int kx_connect_or_die(const struct sockaddr_in* sin);
