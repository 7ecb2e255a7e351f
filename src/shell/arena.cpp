// The shell's arena: first fit from the rover over one ring of blocks in
// address order, released area by area.
#include <cstdio>
#include <cstdlib>

#include "arena.h"
#include "kx.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
// The arena is one allocation to the sanitizer: what no live cell holds (free
// blocks, headers, the bytes past a cell's request) is poisoned by hand, so an
// overrun from one cell into the next is reported like any other. The
// allocator itself reads and writes the poisoned headers.
#define MSH_ARENA_RAW __attribute__((no_sanitize_address))
static void poison(const void* p, size_t n) { __asan_poison_memory_region(p, n); }
static void unpoison(const void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
#define MSH_ARENA_RAW
static void poison(const void*, size_t) { }
static void unpoison(const void*, size_t) { }
#endif

char* msh_arena_base;
char* msh_arena_break;
char* msh_arena_end;
msh_cell* msh_arena_first;
msh_cell* msh_arena_top;
msh_cell* msh_arena_rover;
int msh_current_area;
char msh_empty_string[1];

namespace {

constexpr unsigned unit = sizeof(msh_cell);

MSH_ARENA_RAW msh_cell* cell_at(uint32_t offset) { return reinterpret_cast<msh_cell*>(msh_arena_base + offset); }

MSH_ARENA_RAW uint32_t offset_of(const msh_cell* c)
{
    return static_cast<uint32_t>(reinterpret_cast<const char*>(c) - msh_arena_base);
}

MSH_ARENA_RAW msh_cell* next_of(const msh_cell* c) { return cell_at(c->next); }

MSH_ARENA_RAW void set_next(msh_cell* c, const msh_cell* n) { c->next = offset_of(n); }

MSH_ARENA_RAW bool available(const msh_cell* c) { return c->area > msh_current_area; }

size_t units_between(const msh_cell* a, const msh_cell* b) { return static_cast<size_t>(b - a); }

// A whole block, header included, is out of reach until it is handed out.
MSH_ARENA_RAW void poison_block(const msh_cell* c) { poison(c, units_between(c, next_of(c)) * unit); }

[[noreturn]] void internal_check(const char* text)
{
    puts(text);
    fflush(stdout);
    abort();
}

} // namespace

MSH_ARENA_RAW void msh_arena_init()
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
    poison(msh_arena_base, static_cast<size_t>(msh_arena_end - msh_arena_base));
}

MSH_ARENA_RAW void* msh_get_cell(unsigned n)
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
            while (q = next_of(p), available(q) && q != start) {
                poison_block(q);
                p->next = q->next;
            }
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
    poison(p, have * unit);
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
    // Only the bytes asked for: the rest of the last unit stays poisoned.
    unpoison(p + 1, n);
    return p + 1;
}

MSH_ARENA_RAW void msh_free_cell(void* ptr)
{
    if (!ptr)
        return;
    msh_cell* c = static_cast<msh_cell*>(ptr) - 1;
    c->area = msh_free_area;
    poison_block(c);
    if (c < msh_arena_rover)
        msh_arena_rover = c;
}

MSH_ARENA_RAW void msh_free_cells_from_area(int n)
{
    if (!msh_arena_first)
        return;
    for (msh_cell* c = msh_arena_first; c != msh_arena_top; c = next_of(c))
        if (c->area >= n && c->area != msh_free_area) {
            c->area = msh_free_area;
            poison_block(c);
        }
}

MSH_ARENA_RAW void msh_set_cell_area(void* ptr, int area)
{
    if (ptr)
        (static_cast<msh_cell*>(ptr) - 1)->area = area;
}

MSH_ARENA_RAW int msh_cell_area(const void* ptr) { return (static_cast<const msh_cell*>(ptr) - 1)->area; }

MSH_ARENA_RAW void msh_arena_compact()
{
    if (!msh_arena_first)
        return;
    for (msh_cell* c = msh_arena_first; c != msh_arena_top; c = next_of(c)) {
        if (!available(c))
            continue;
        msh_cell* q;
        while (q = next_of(c), q != msh_arena_top && available(q)) {
            poison_block(q);
            c->next = q->next;
        }
        msh_arena_rover = c;
    }
}
