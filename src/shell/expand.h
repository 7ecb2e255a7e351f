// Word expansion: parameters, command substitution, quote removal, field
// splitting, pattern matching and file-name generation.
#pragma once

#include "arena.h"

constexpr int MSH_EXPAND_SUBST = 1, MSH_EXPAND_SPLIT = 2, MSH_EXPAND_GLOB = 4, MSH_EXPAND_KEYWORD = 8,
              MSH_EXPAND_TRIM = 16;

// Words of plain characters and $name references are expanded without
// re-reading them through the input stack (the same fields, lookups and
// cells). Tests clear it to compare with the character-by-character way.
extern bool msh_expand_directly;

// {assignments, NULL, words, NULL}; NULL when the last expansion failed.
// into: an empty borrowed block to collect in, whose storage outlives the
// vector's use (NULL: a cell of the current area).
char** msh_expand_arguments(char** words, int flags, msh_word_block* into = nullptr);
// Appends the fields of w to block; 0 when its expansion failed.
int msh_expand_word(const char* w, msh_word_block** block, int flags);
// The first field of w, "" when none, NULL on failure.
char* msh_expand_single(const char* w, int flags);
// A case pattern: w expanded with SUBST alone, its quote bits kept; the
// word itself when nothing in it is substituted. NULL on failure.
const char* msh_expand_pattern(const char* w);
char* msh_strip_quote_bits(char* text);
int msh_read_char_expanding(int q, int quoted);
int msh_run_backquote(int quoted);

int msh_pattern_match(const char* s, const char* p);
void msh_glob_word(char* w, msh_word_block** block);
// The sort's order of two elements.
extern int (*func)(const void*, const void*);
// The sort's element size in bytes.
extern int globv;
void msh_quicksort(char* base, char* lim);
int msh_glob_compare(const void* a, const void* b);
