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

// The running command's usage on standard error, status 1 (src/core).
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
unsigned long kx_xgetularg_bnd_sfx(const char* text, int base, unsigned long lower,
                                   unsigned long upper, const suffix_mult* suffixes);
unsigned long kx_xgetularg_bnd(const char* text, int base, unsigned long lower,
                               unsigned long upper);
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
int64_t kx_copy_fd_data(int source, int destination, uint64_t size,
                        const char* source_name = nullptr);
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
int kx_vfprintf(FILE* stream, const char* format, va_list args);
void kx_xferror(FILE* stream, const char* name);
void kx_xferror_stdout();

// ---- clock ----------------------------------------------------------------

// Whole seconds since boot: the clock of lease timers and log stamps.
long uptime();

// ---- descriptor ownership -------------------------------------------------

// Closes the descriptor it holds when the scope ends.
class kx_fd {
public:
    explicit kx_fd(int fd = -1) noexcept : fd_(fd) {}
    kx_fd(const kx_fd&) = delete;
    kx_fd& operator=(const kx_fd&) = delete;
    kx_fd(kx_fd&& other) noexcept : fd_(other.release()) {}
    kx_fd& operator=(kx_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~kx_fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_;
};

// ==== paths, file trees, users, processes, host names =======================
