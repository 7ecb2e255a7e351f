// The shell's arena, its unwinding discipline, and the small routines for
// errors, private descriptors and numbers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kx.h"
#include "msh.h"

char* msh_arena_base;
char* msh_arena_break;
char* msh_arena_end;
msh_cell* msh_arena_first;
msh_cell* msh_arena_top;
msh_cell* msh_arena_rover;
int msh_current_area;
char msh_empty_string[1];

msh_env msh_current_env;
int msh_exit_status;
int msh_exec_mode;
int msh_interactive;
bool msh_in_child;

namespace {

constexpr unsigned unit = sizeof(msh_cell);

msh_cell* cell_at(uint32_t offset) { return reinterpret_cast<msh_cell*>(msh_arena_base + offset); }

uint32_t offset_of(const msh_cell* c)
{
    return static_cast<uint32_t>(reinterpret_cast<const char*>(c) - msh_arena_base);
}

msh_cell* next_of(const msh_cell* c) { return cell_at(c->next); }

void set_next(msh_cell* c, const msh_cell* n) { c->next = offset_of(n); }

bool available(const msh_cell* c) { return c->area > msh_current_area; }

size_t units_between(const msh_cell* a, const msh_cell* b) { return static_cast<size_t>(b - a); }

[[noreturn]] void internal_check(const char* text)
{
    puts(text);
    fflush(stdout);
    abort();
}

} // namespace

void msh_arena_init()
{
    // The block is kept for the whole process: the arena never shrinks.
    void* block = xmalloc(msh_arena_size + unit);
    msh_arena_break = static_cast<char*>(block);
    msh_arena_end = msh_arena_break + msh_arena_size;
    // 8-byte alignment keeps records that hold pointers aligned on 64-bit hosts.
    while (reinterpret_cast<uintptr_t>(msh_arena_break) % unit != 0)
        msh_arena_break++;
    msh_arena_base = msh_arena_break;
    if (msh_arena_break + unit < msh_arena_end) {
        msh_cell* first = reinterpret_cast<msh_cell*>(msh_arena_break);
        msh_arena_break += unit;
        first->area = 0;
        set_next(first, first);
        msh_arena_first = msh_arena_top = msh_arena_rover = first;
    }
}

void* msh_get_cell(unsigned n)
{
    if (n == 0)
        internal_check("getcell(0)");
    if (!msh_arena_first)
        return nullptr;
    size_t units = (n + unit - 1) / unit + 1;
    msh_cell* start = msh_arena_rover;
    msh_cell* p = start;
    msh_cell* found = nullptr;
    do {
        if (available(p)) {
            msh_cell* q;
            while (q = next_of(p), available(q) && q != start)
                p->next = q->next;
            if (next_of(p) > p && units_between(p, next_of(p)) >= units) {
                found = p;
                break;
            }
        }
        p = next_of(p);
    } while (p != start);

    if (!found) {
        size_t grow = units < 256 ? 256 : units;
        if (!(msh_arena_break + grow * unit < msh_arena_end))
            return nullptr;
        msh_cell* old_top = msh_arena_top;
        if (reinterpret_cast<char*>(old_top) + unit != msh_arena_break)
            internal_check("not contig");
        msh_cell* new_top = old_top + grow;
        msh_arena_break = reinterpret_cast<char*>(new_top) + unit;
        new_top->area = 0;
        set_next(new_top, msh_arena_first);
        old_top->area = msh_free_area;
        set_next(old_top, new_top);
        msh_arena_top = new_top;
        found = old_top;
    }

    p = found;
    msh_cell* after = next_of(p);
    size_t have = units_between(p, after);
    if (have > units) {
        msh_cell* rest = p + units;
        rest->area = msh_free_area;
        rest->next = p->next;
        set_next(p, rest);
        msh_arena_rover = rest;
    } else if (have == units) {
        msh_arena_rover = after;
    } else {
        internal_check("OOM");
    }
    p->area = msh_current_area;
    return p + 1;
}

void msh_free_cell(void* ptr)
{
    if (!ptr)
        return;
    msh_cell* c = static_cast<msh_cell*>(ptr) - 1;
    c->area = msh_free_area;
    if (c < msh_arena_rover)
        msh_arena_rover = c;
}

void msh_free_cells_from_area(int n)
{
    if (!msh_arena_first)
        return;
    for (msh_cell* c = msh_arena_first; c != msh_arena_top; c = next_of(c))
        if (c->area >= n)
            c->area = msh_free_area;
}

void msh_set_cell_area(void* ptr, int area)
{
    if (ptr)
        (static_cast<msh_cell*>(ptr) - 1)->area = area;
}

int msh_cell_area(const void* ptr) { return (static_cast<const msh_cell*>(ptr) - 1)->area; }

void msh_arena_compact()
{
    if (!msh_arena_first)
        return;
    for (msh_cell* c = msh_arena_first; c != msh_arena_top; c = next_of(c)) {
        if (!available(c))
            continue;
        msh_cell* q;
        while (q = next_of(c), q != msh_arena_top && available(q))
            c->next = q->next;
        msh_arena_rover = c;
    }
}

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

// ---- protected levels -------------------------------------------------------

msh_protected_level::msh_protected_level()
    : saved_(msh_current_env)
{
    msh_current_env.error_jump = true;
}

msh_protected_level::~msh_protected_level()
{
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
    if (*text) {
        msh_print_error_text(text);
        msh_exit_status = -1;
    }
    msh_print_error_text("\n");
    if (msh_option('e'))
        msh_exit_shell();
}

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
    msh_loop_jumps = nullptr; // a break in the exit trap has no loop to reach
    msh_run_trap(0);
    fflush(stdout);
    _exit(msh_exit_status);
}

void msh_close_private_fds()
{
    for (int fd = 10; fd <= 19; fd++)
        close(fd);
}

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

static char msh_number_buffer[20];

const char* msh_format_unsigned(uint32_t value)
{
    snprintf(msh_number_buffer, sizeof msh_number_buffer, "%u", value);
    return msh_number_buffer;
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

int msh_char_in_set(int c, const char* set)
{
    if (c == 0)
        return 0;
    for (; *set; set++)
        if (static_cast<unsigned char>(*set) == c)
            return 1;
    return 0;
}

int msh_any_char_in_set(const char* text, const char* set)
{
    for (; *text; text++)
        if (msh_char_in_set(static_cast<unsigned char>(*text), set))
            return 1;
    return 0;
}
