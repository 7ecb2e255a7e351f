// The shell's arena: one block of memory carved into cells, each tagged
// with the area that owns it, so that a finished piece of work gives back
// all its memory at once. It knows nothing else of the shell.
#pragma once

#include <cstddef>
#include <cstdint>

// Defined in a build with AddressSanitizer (g++ and clang say so apart).
#if defined(__SANITIZE_ADDRESS__)
#define MSH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MSH_ASAN 1
#endif
#endif

// Every block of the arena starts with this header. The link is an offset
// from the arena's start so that the header stays 8 bytes on 64-bit hosts.
struct msh_cell {
    uint32_t next;
    int32_t area;
};
static_assert(sizeof(msh_cell) == 8, "arena cell header is one unit");

constexpr size_t msh_arena_size = 90000;
// The area of a free block: above every area in use.
constexpr int32_t msh_free_area = 32767;

// Start of the arena's units (8-byte aligned); cell links count from here.
extern char* msh_arena_base;
// First byte not yet handed to the ring of blocks.
extern char* msh_arena_break;
// End of the arena's bytes.
extern char* msh_arena_end;
// The first block of the ring.
extern msh_cell* msh_arena_first;
// The top marker: the last header, area 0, no payload, linked to the first.
extern msh_cell* msh_arena_top;
// Where the next search for a cell starts.
extern msh_cell* msh_arena_rover;
// Area new cells are tagged with: 0 before the main loop, then 1, one more
// per nesting. Areas run from 0 to 32766.
extern int msh_current_area;
// The shared empty value: also what an unset variable holds.
extern char msh_empty_string[];

void msh_arena_init();
// NULL when the arena is exhausted.
void* msh_get_cell(unsigned n);
void msh_free_cell(void* p);
// Frees every cell of area n or deeper.
void msh_free_cells_from_area(int n);
void msh_set_cell_area(void* p, int area);
int msh_cell_area(const void* p);
// The bytes live cell p's block holds; a cell may grow or shrink within
// them, its block unchanged, by saying its new length.
size_t msh_cell_room(const void* p);
void msh_set_cell_length(void* p, size_t n);
// Merges runs of available blocks and sets the rover (each main-loop step).
void msh_arena_compact();

// A growable list of words or records in one cell: the header, then the
// pointers.
struct msh_word_block {
    int16_t capacity;
    int16_t count;
    // Non-zero for a block in its owner's storage (msh_word_storage), not
    // a cell: growing leaves it where it is.
    int32_t borrowed;
    void** items() { return reinterpret_cast<void**>(this + 1); }
};

// Room for the first n words of a list whose life is the owner's scope: a
// list that stays short takes no cell.
template <int n> struct msh_word_storage {
    msh_word_block head{n, 0, 1};
    void* items[n];
    msh_word_block* block() { return &head; }
};
