// The shell's arena: first fit from the rover over one ring of blocks in
// address order, released area by area.
//
// Beside the ring, and outside the arena, the allocator keeps two indexes
// of its blocks: one list per area of the blocks tagged with it, so that
// releasing an area costs what the area holds, and a map of the free
// headers, so that a search steps from one free block to the next. They
// change nothing of which cell is given: the search visits the same blocks
// in the same order, less the ones it would pass over.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arena.h"
#include "kx.h"

#ifdef MSH_ASAN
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
constexpr size_t max_units = msh_arena_size / unit + 1;
static_assert(max_units < 0xffff, "block numbers fit the area lists' links");

// Blocks are numbered by their unit; a link holds the number plus one, so
// that 0 (the value of static storage) means none.
uint16_t area_next[max_units];
uint16_t area_prev[max_units];
// The first block of each area 0..32766.
uint16_t area_head[msh_free_area];
// No area above this one has a block (an upper bound, lowered lazily).
int highest_area = -1;
// One bit per unit: set where a free block's header stands.
uint64_t free_map[(max_units + 63) / 64];

// Hot and small: every cell the shell takes or gives back goes through
// these.
#define MSH_ARENA_INLINE MSH_ARENA_RAW inline __attribute__((always_inline))

MSH_ARENA_INLINE msh_cell* units_base() { return reinterpret_cast<msh_cell*>(msh_arena_base); }

MSH_ARENA_INLINE msh_cell* cell_at(uint32_t offset) { return reinterpret_cast<msh_cell*>(msh_arena_base + offset); }

MSH_ARENA_INLINE uint32_t offset_of(const msh_cell* c)
{
    return static_cast<uint32_t>(reinterpret_cast<const char*>(c) - msh_arena_base);
}

MSH_ARENA_INLINE msh_cell* next_of(const msh_cell* c) { return cell_at(c->next); }

MSH_ARENA_INLINE void set_next(msh_cell* c, const msh_cell* n) { c->next = offset_of(n); }

MSH_ARENA_INLINE bool available(const msh_cell* c, int current) { return c->area > current; }

MSH_ARENA_INLINE size_t units_between(const msh_cell* a, const msh_cell* b) { return static_cast<size_t>(b - a); }

// A whole block, header included, is out of reach until it is handed out.
MSH_ARENA_RAW void poison_block(const msh_cell* c) { poison(c, units_between(c, next_of(c)) * unit); }

[[noreturn]] void internal_check(const char* text)
{
    puts(text);
    fflush(stdout);
    abort();
}

// ---- the indexes -------------------------------------------------------------

MSH_ARENA_INLINE size_t number_of(const msh_cell* c) { return static_cast<size_t>(c - units_base()); }

MSH_ARENA_INLINE msh_cell* block_numbered(size_t i) { return units_base() + i; }

MSH_ARENA_INLINE bool marked_free(size_t i) { return free_map[i / 64] >> (i % 64) & 1; }

MSH_ARENA_INLINE void mark_free(size_t i) { free_map[i / 64] |= uint64_t{1} << (i % 64); }
MSH_ARENA_INLINE void unmark_free(size_t i) { free_map[i / 64] &= ~(uint64_t{1} << (i % 64)); }

// Block i at the head of area a's list.
MSH_ARENA_INLINE void list_push(size_t i, int a)
{
    uint16_t head = area_head[a];
    area_prev[i] = 0;
    area_next[i] = head;
    if (head)
        area_prev[head - 1] = static_cast<uint16_t>(i + 1);
    area_head[a] = static_cast<uint16_t>(i + 1);
    if (a > highest_area)
        highest_area = a;
}

MSH_ARENA_INLINE void list_unlink(size_t i, int a)
{
    uint16_t prev = area_prev[i], next = area_next[i];
    if (prev)
        area_next[prev - 1] = next;
    else
        area_head[a] = next;
    if (next)
        area_prev[next - 1] = prev;
}

// Enters block c under its area: in the free map, or at the head of its
// area's list. The top marker is in neither.
MSH_ARENA_INLINE void enter(msh_cell* c)
{
    if (c->area == msh_free_area)
        mark_free(number_of(c));
    else
        list_push(number_of(c), c->area);
}

// Takes block c out of the index its area puts it in.
MSH_ARENA_INLINE void leave(const msh_cell* c)
{
    if (c->area == msh_free_area)
        unmark_free(number_of(c));
    else
        list_unlink(number_of(c), c->area);
}

MSH_ARENA_INLINE void retag(msh_cell* c, int area)
{
    leave(c);
    c->area = area;
    enter(c);
}

// The first free block numbered from..to-1, NULL when none.
MSH_ARENA_INLINE msh_cell* free_block_in(size_t from, size_t to)
{
    for (size_t w = from / 64; w * 64 < to; w++) {
        uint64_t bits = free_map[w];
        if (w == from / 64)
            bits &= ~uint64_t{0} << (from % 64);
        if (bits) {
            size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
            return i < to ? block_numbered(i) : nullptr;
        }
    }
    return nullptr;
}

// Blocks of an area above the current one are available without being
// free; then only the walk over every block finds what the rule finds.
MSH_ARENA_INLINE bool available_means_free()
{
    if (highest_area <= msh_current_area)
        return true;
    while (highest_area >= 0 && !area_head[highest_area])
        highest_area--;
    return highest_area <= msh_current_area;
}

// p absorbs the available blocks that follow it, up to (not including) stop.
MSH_ARENA_INLINE void absorb_following(msh_cell* p, const msh_cell* stop, int current)
{
    msh_cell* q;
    while (q = next_of(p), q != stop && available(q, current)) {
        poison_block(q);
        leave(q);
        p->next = q->next;
    }
}

// First fit from start over every block of the ring, merging on the way.
MSH_ARENA_RAW msh_cell* search_every_block(msh_cell* start, size_t units)
{
    const int current = msh_current_area;
    msh_cell* p = start;
    do {
        if (available(p, current)) {
            absorb_following(p, start, current);
            if (next_of(p) > p && units_between(p, next_of(p)) >= units)
                return p;
        }
        p = next_of(p);
    } while (p != start);
    return nullptr;
}

// The same search stepping from free block to free block: the blocks it
// passes over are those the walk would leave as they are.
MSH_ARENA_INLINE msh_cell* search_free_blocks(msh_cell* start, size_t units)
{
    const int current = msh_current_area;
    size_t s = number_of(start), top = number_of(msh_arena_top);
    // Most often the rover is the free rest of the last block split.
    if (s < top && marked_free(s)) {
        absorb_following(start, start, current);
        if (units_between(start, next_of(start)) >= units)
            return start;
    }
    for (int lap = 0; lap < 2; lap++) {
        size_t from = lap == 0 ? s : 0, to = lap == 0 ? top : s;
        for (msh_cell* p = free_block_in(from, to); p; p = free_block_in(number_of(p) + 1, to)) {
            absorb_following(p, start, current);
            if (units_between(p, next_of(p)) >= units)
                return p;
        }
    }
    return nullptr;
}

} // namespace

MSH_ARENA_RAW void msh_arena_init()
{
    // The block is kept for the whole process: the arena never shrinks, and
    // starting it again starts it in the same block.
    static void* block;
    if (!block)
        block = xmalloc(msh_arena_size + unit);
    msh_arena_break = static_cast<char*>(block);
    msh_arena_end = msh_arena_break + msh_arena_size;
    // 8-byte alignment keeps records that hold pointers aligned on 64-bit hosts.
    while (reinterpret_cast<uintptr_t>(msh_arena_break) % unit != 0)
        msh_arena_break++;
    msh_arena_base = msh_arena_break;
    for (int a = 0; a <= highest_area; a++)
        area_head[a] = 0;
    highest_area = -1;
    memset(free_map, 0, sizeof free_map);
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
    const int current = msh_current_area;
    size_t units = (n + unit - 1) / unit + 1;
    msh_cell* start = msh_arena_rover;
    msh_cell* found = available_means_free() ? search_free_blocks(start, units) : search_every_block(start, units);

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
        enter(old_top);
        found = old_top;
    }

    msh_cell* p = found;
    msh_cell* after = next_of(p);
    size_t have = units_between(p, after);
    size_t i = number_of(p);
    poison(p, have * unit);
    leave(p);
    if (have > units) {
        msh_cell* rest = p + units;
        rest->area = msh_free_area;
        rest->next = p->next;
        set_next(p, rest);
        mark_free(i + units);
        msh_arena_rover = rest;
    } else if (have == units) {
        msh_arena_rover = after;
    } else {
        internal_check("OOM");
    }
    p->area = current;
    list_push(i, current);
    // Only the bytes asked for: the rest of the last unit stays poisoned.
    unpoison(p + 1, n);
    return p + 1;
}

MSH_ARENA_RAW void msh_free_cell(void* ptr)
{
    if (!ptr)
        return;
    msh_cell* c = static_cast<msh_cell*>(ptr) - 1;
    // Freed again, it is free already, or no longer a block of its own: the
    // indexes must not see it twice.
    if (c->area != msh_free_area) {
        list_unlink(number_of(c), c->area);
        c->area = msh_free_area;
        mark_free(number_of(c));
        poison_block(c);
    }
    if (c < msh_arena_rover)
        msh_arena_rover = c;
}

MSH_ARENA_RAW void msh_free_cells_from_area(int n)
{
    if (!msh_arena_first)
        return;
    for (int a = highest_area; a >= n && a >= 0; a--) {
        for (uint16_t link = area_head[a]; link;) {
            size_t i = link - 1u;
            msh_cell* c = block_numbered(i);
            link = area_next[i];
            c->area = msh_free_area;
            mark_free(i);
            poison_block(c);
        }
        area_head[a] = 0;
    }
    if (highest_area >= n)
        highest_area = n - 1;
}

MSH_ARENA_RAW void msh_set_cell_area(void* ptr, int area)
{
    msh_cell* c = static_cast<msh_cell*>(ptr) - 1;
    if (ptr && c->area != area)
        retag(c, area);
}

MSH_ARENA_RAW size_t msh_cell_room(const void* ptr)
{
    const msh_cell* c = static_cast<const msh_cell*>(ptr) - 1;
    return (units_between(c, next_of(c)) - 1) * unit;
}

MSH_ARENA_RAW void msh_set_cell_length(void* ptr, size_t n)
{
    poison(ptr, msh_cell_room(ptr));
    unpoison(ptr, n);
}

MSH_ARENA_RAW int msh_cell_area(const void* ptr) { return (static_cast<const msh_cell*>(ptr) - 1)->area; }

MSH_ARENA_RAW void msh_arena_compact()
{
    if (!msh_arena_first)
        return;
    const int current = msh_current_area;
    if (available_means_free()) {
        size_t top = number_of(msh_arena_top);
        for (msh_cell* c = free_block_in(0, top); c; c = free_block_in(number_of(c) + 1, top)) {
            absorb_following(c, msh_arena_top, current);
            msh_arena_rover = c;
        }
        return;
    }
    for (msh_cell* c = msh_arena_first; c != msh_arena_top; c = next_of(c)) {
        if (!available(c, current))
            continue;
        absorb_following(c, msh_arena_top, current);
        msh_arena_rover = c;
    }
}
