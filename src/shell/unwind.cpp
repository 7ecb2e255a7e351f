// Unwinding: fail points, protected levels, errors and leaving the shell;
// the allocations that report exhaustion, and the small routines for
// private descriptors and numbers.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "arena.h"
#include "heredoc.h"
#include "input.h"
#include "traps.h"
#include "unwind.h"

// Provides the shell's ways out of what it is doing, and helpers built on them.
// msh_abort_to_fail_point throws to give up a command line, while msh_error reports and then
// returns, leaves the shell or throws to a protected level, depending on the options and
// msh_current_env. An allocation through msh_alloc_or_error can therefore still yield null, which
// the word-block code turns into an abort.
msh_env msh_current_env;
int msh_exit_status;
int msh_exec_mode;
int msh_interactive;
bool msh_in_child;
uint8_t msh_option_flags[26];

// ---- allocation that reports exhaustion --------------------------------------

void* msh_alloc_or_fail(unsigned n)
{
    void* p = msh_get_cell(n);
    if (!p) {
        msh_print_error_text("command line too complicated\n");
        msh_abort_to_fail_point();
    }
    return p;
}

void* msh_alloc_or_error(unsigned n)
{
    void* p = msh_get_cell(n);
    if (!p)
        msh_error("out of string space");
    return p;
}

char* msh_save_string(const char* text, int area)
{
    size_t len = strlen(text);
    char* copy = static_cast<char*>(msh_alloc_or_error(static_cast<unsigned>(len + 1)));
    if (!copy)
        return msh_empty_string;
    memcpy(copy, text, len + 1);
    msh_set_cell_area(copy, area);
    return copy;
}

// ---- word blocks ----------------------------------------------------------

namespace {

msh_word_block* new_word_block(int capacity)
{
    // Header and pointer slots share one cell, so a single free releases both. Only the first
    // count slots hold valid pointers.
    void* cell = msh_alloc_or_error(static_cast<unsigned>(sizeof(msh_word_block) + sizeof(void*) * capacity));
    // Nothing half-built may be used: the command line is given up.
    if (!cell)
        msh_abort_to_fail_point();
    msh_word_block* b = static_cast<msh_word_block*>(cell);
    b->capacity = static_cast<int16_t>(capacity);
    b->count = 0;
    b->borrowed = 0;
    return b;
}

} // namespace

// The caller must keep the result, because growing moves the block: the 17th pointer copies the
// first 16 into a block of 32 and releases the old one.
msh_word_block* msh_add_word(void* p, msh_word_block* block)
{
    if (!block)
        block = new_word_block(16);
    if (block->count >= block->capacity) {
        msh_word_block* bigger = new_word_block(block->count * 2);
        memcpy(bigger->items(), block->items(), sizeof(void*) * block->count);
        bigger->count = block->count;
        msh_free_word_block(block);
        block = bigger;
    }
    block->items()[block->count++] = p;
    return block;
}

// Consumes the block, so the caller must drop its pointer to it. No terminator is added; a list
// that needs one has its null appended beforehand.
void** msh_word_block_to_vector(msh_word_block* block)
{
    if (!block || block->count == 0) {
        msh_free_word_block(block);
        return nullptr;
    }
    void** v = static_cast<void**>(msh_alloc_or_error(static_cast<unsigned>(sizeof(void*) * block->count)));
    if (!v)
        msh_abort_to_fail_point();
    memcpy(v, block->items(), sizeof(void*) * block->count);
    msh_free_word_block(block);
    return v;
}

void msh_free_word_block(msh_word_block* block)
{
    if (block && !block->borrowed)
        msh_free_cell(block);
}

// ---- protected levels -------------------------------------------------------

msh_protected_level::msh_protected_level()
    : saved_(msh_current_env)
{
    // Set after saved_ took its copy, so the destructor brings back the outer level's flag.
    msh_current_env.error_jump = true;
}

msh_protected_level::~msh_protected_level()
{
    // Read before the restore overwrites it. With 12 here and 10 restored, descriptors 11 and 10
    // are closed.
    int base = msh_current_env.fd_base;
    msh_input_drop_to(saved_.input_top);
    msh_current_env = saved_;
    for (int fd = base - 1; fd >= msh_current_env.fd_base; fd--)
        close(fd);
}

void msh_abort_to_fail_point() { throw msh_fail_abort{}; }

// ---- messages and leaving ----------------------------------------------------

void msh_warn(const char* text)
{
    // Empty text prints just the newline and leaves the status alone. Otherwise the status becomes
    // -1, which a parent process sees as 255.
    if (*text) {
        msh_print_error_text(text);
        msh_exit_status = -1;
    }
    msh_print_error_text("\n");
    if (msh_option('e'))
        msh_exit_shell();
}

// Returns under option n, or in an interactive shell with no protected level, where input falls
// back to its bottom entry. Callers need a path for that return.
void msh_error(const char* text)
{
    msh_warn(text);
    if (msh_option('n'))
        return;
    if (!msh_interactive)
        msh_exit_shell();
    if (msh_current_env.error_jump)
        throw msh_error_unwind{};
    msh_close_private_fds();
    msh_input_drop_to(msh_current_env.input_top < 0 ? -1 : 0);
    msh_current_env.input_base = 0;
}

void msh_child_exit(int status)
{
    // _exit does not flush stdio, so buffered output would be lost without this.
    fflush(stdout);
    _exit(status);
}

void msh_exit_shell()
{
    if (msh_exec_mode)
        msh_abort_to_fail_point();
    // A child leaves without the exit path: the trap and the files are the shell's.
    if (msh_in_child)
        msh_child_exit(msh_exit_status);
    msh_discard_pending_heredocs();
    msh_remove_heredocs_from_area(1);
    // msh_run_trap clears the exit trap's entry before running it, so an exit inside the trap
    // comes back here without running it twice. If the trap finishes normally, the earlier status
    // is restored and used below.
    msh_run_trap(0);
    fflush(stdout);
    _exit(msh_exit_status);
}

void msh_close_private_fds()
{
    for (int fd = 10; fd <= 19; fd++)
        close(fd);
}

// A negative descriptor, or one already at or above fd_base, comes back unchanged. Otherwise the
// duplicate takes the lowest free number from fd_base up, and the original is closed only once
// that has succeeded.
int msh_move_fd_high(int fd)
{
    if (fd < 0 || fd >= msh_current_env.fd_base)
        return fd;
    // Every private descriptor is close-on-exec so programs never see it.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, msh_current_env.fd_base);
    if (high < 0) {
        msh_error("too many files open in shell");
        return high;
    }
    close(fd);
    return high;
}

// Text without digits gives 0. For "-12" the sign is 2^32 - 1, and the wrapped product converts to
// -12. After "12x" is reported, 12 is still returned if msh_error returns.
int msh_parse_number(const char* text)
{
    const char* s = text;
    uint32_t sign = 1, value = 0;
    if (*s == '-') {
        sign = static_cast<uint32_t>(-1);
        s++;
    }
    // Unsigned arithmetic: overflow wraps as on the device, without UB.
    while (*s >= '0' && *s <= '9')
        value = value * 10 + static_cast<uint32_t>(*s++ - '0');
    if (*s) {
        msh_print_error_text(text);
        msh_error(": bad number");
    }
    return static_cast<int>(value * sign);
}

// Shared by all calls, so a result lasts only until the next one. Ten digits and the NUL are the
// most a uint32_t needs.
static char msh_number_buffer[20];

// "%u" without the format machinery: every command sets $? with it.
const char* msh_format_unsigned(uint32_t value)
{
    char* p = msh_number_buffer + sizeof msh_number_buffer;
    *--p = 0;
    // Digits are written backwards from the end, 305 as 5, 0, 3. Testing after the first digit
    // makes 0 come out as "0".
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    return p;
}

const char* msh_number_text(uint32_t value) { return msh_format_unsigned(value); }

void msh_print_number(uint32_t value) { msh_print_error_text(msh_number_text(value)); }

void msh_print_error_text(const char* text)
{
    size_t len = strlen(text);
    if (len) {
        ssize_t r = write(2, text, len);
        (void)r;
    }
}

int msh_any_char_in_set(const char* text, const char* set)
{
    // The cast matters for bytes from 0x80 up: msh_char_in_set compares unsigned values, and a
    // negative char would never match.
    for (; *text; text++)
        if (msh_char_in_set(static_cast<unsigned char>(*text), set))
            return 1;
    return 0;
}
