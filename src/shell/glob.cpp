// Pattern matching on quote-marked text and file-name generation.
// 64-bit directory offsets: 32-bit readdir fails on large file systems otherwise.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "arena.h"
#include "expand.h"
#include "unwind.h"

// Matches text against shell patterns and turns a word that holds patterns into a sorted list of
// existing names. Bit 7 of a character marks it as quoted, and unmarked *, ? and [ are what act as
// patterns. msh_glob_word works in passes: each pass gives the words that still hold a pattern to
// expand_component, which replaces one path component by the matching directory entries, until no
// pattern or no word is left. The survivors lose their marks, are sorted through func and globv,
// which must both be set before msh_quicksort runs, and are appended to the caller's block.
int (*func)(const void*, const void*);
int globv;

namespace {

// A quoted pattern character has bit 7 set, so it compares unequal here and counts as plain text.
// Callers must pass the byte as unsigned.
bool is_pattern_char(int c) { return c == '[' || c == '?' || c == '*'; }

// Class after "[": the position after its "]" when sc is in it, else NULL.
const unsigned char* match_class(int sc, const unsigned char* p)
{
    bool negate = *p == '!';
    if (negate)
        p++;
    bool found = false;
    for (bool first = true;; first = false) {
        int c = *p;
        if (c == 0)
            return nullptr;
        // A ] in first place is a member and does not close the class: []a] holds ] and a.
        if (c == ']' && !first)
            break;
        // A - forms a range only with a member on both sides; in [a-] it is an ordinary member.
        if (p[1] == '-' && p[2] && p[2] != ']') {
            if (sc >= c && sc <= p[2])
                found = true;
            p += 3;
        } else {
            if (sc == c)
                found = true;
            p++;
        }
    }
    // For [!a-c] and b, found and negate are both true, so the result is NULL; for d they differ
    // and matching resumes after the ].
    return found != negate ? p + 1 : nullptr;
}

// Walks text and pattern in step; unless the pattern ends in *, both must end together.
bool match(const unsigned char* s, const unsigned char* p)
{
    for (;;) {
        int pc = *p;
        if (pc == 0)
            return *s == 0;
        if (pc == '*') {
            p++;
            if (*p == 0)
                return true;
            // Tries the rest of the pattern at every remaining position, the terminator included.
            // With *c on abc the recursion fails at a and b and succeeds at c.
            for (;; s++) {
                if (match(s, p))
                    return true;
                if (*s == 0)
                    return false;
            }
        }
        if (*s == 0)
            return false;
        // Marks in the text are ignored, because expand_component sets them on the pattern
        // characters of the names it generates.
        int sc = *s & 0x7f;
        if (pc == '?') {
            p++;
        } else if (pc == '[') {
            p = match_class(sc, p + 1);
            if (!p)
                return false;
        } else {
            if ((pc & 0x7f) != sc)
                return false;
            p++;
        }
        s++;
    }
}

// A pattern with a class that never closes matches no name at all: the
// directory need not be read ("[" as a command name is the common case).
bool never_matches(const unsigned char* p)
{
    for (; *p; p++) {
        if (*p != '[')
            continue;
        const unsigned char* q = p + 1;
        if (*q == '!')
            q++;
        // The first member may itself be ], so it is stepped over before the search for the
        // closing one: []a counts as unclosed.
        if (*q)
            q++;
        while (*q && *q != ']')
            q++;
        if (!*q)
            return true;
        p = q;
    }
    return false;
}

// True only for unquoted pattern characters, which is what lets the passes in msh_glob_word come
// to an end.
bool has_pattern(const char* w)
{
    for (; *w; w++)
        if (is_pattern_char(static_cast<unsigned char>(*w)))
            return true;
    return false;
}

// Joins the first alen bytes of a with all of b and c in a new cell, so a may be the front part of
// a longer word.
char* concat3(const char* a, size_t alen, const char* b, const char* c)
{
    size_t blen = strlen(b), clen = strlen(c);
    char* r = static_cast<char*>(msh_alloc_or_error(static_cast<unsigned>(alen + blen + clen + 1)));
    if (!r)
        return nullptr;
    memcpy(r, a, alen);
    memcpy(r + alen, b, blen);
    memcpy(r + alen + blen, c, clen + 1);
    return r;
}

// Expands the first component of w that holds a pattern into list.
void expand_component(const char* w, msh_word_block** list)
{
    const char* q = w;
    while (*q && !is_pattern_char(static_cast<unsigned char>(*q)))
        q++;
    while (q > w && q[-1] != '/')
        q--;
    size_t prefix_len = static_cast<size_t>(q - w);
    const char* end = strchr(q, '/');
    if (!end)
        end = q + strlen(q);
    size_t pattern_len = static_cast<size_t>(end - q);
    const char* rest = end;

    // The added dot lets an empty prefix name the working directory; a/ becomes a/. in the same
    // way.
    char* dir = concat3(w, prefix_len, ".", "");
    char* pattern = concat3(q, pattern_len, "", "");
    if (!dir || !pattern)
        return;
    msh_strip_quote_bits(dir);
    DIR* d = never_matches(reinterpret_cast<unsigned char*>(pattern)) ? nullptr : opendir(dir);
    if (d) {
        bool rest_plain = *rest && !has_pattern(rest);
        while (dirent* e = readdir(d)) {
            char name[256];
            size_t len = strlen(e->d_name);
            if (len > 255)
                len = 255;
            memcpy(name, e->d_name, len);
            name[len] = 0;
            // Names that start with a dot are matched only when the pattern spells out that dot.
            if (name[0] == '.' && pattern[0] != '.')
                continue;
            // Generated names are never expanded again.
            for (char* p = name; *p; p++)
                if (is_pattern_char(static_cast<unsigned char>(*p)))
                    *p = static_cast<char>(*p | 0x80);
            if (!match(reinterpret_cast<unsigned char*>(name), reinterpret_cast<unsigned char*>(pattern)))
                continue;
            char* cand = concat3(w, prefix_len, name, rest);
            if (!cand)
                break;
            if (rest_plain) {
                // stat needs the real name, but the candidate must keep its marks for the next
                // pass, so the bits are stripped from a copy.
                char* plain = msh_save_string(cand, msh_current_area);
                struct stat st;
                bool exists = stat(msh_strip_quote_bits(plain), &st) == 0;
                msh_free_cell(plain);
                if (!exists) {
                    msh_free_cell(cand);
                    continue;
                }
            }
            *list = msh_add_word(cand, *list);
        }
        closedir(d);
    }
    msh_free_cell(dir);
    msh_free_cell(pattern);
}

void swap_elements(char* a, char* b)
{
    for (int i = 0; i < globv; i++) {
        char t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

} // namespace

int msh_pattern_match(const char* s, const char* p)
{
    if (!s || !p)
        return 0;
    return match(reinterpret_cast<const unsigned char*>(s), reinterpret_cast<const unsigned char*>(p));
}

// Each element is itself a char*, so the arguments are pointers to pointers. strcmp orders by byte
// value, whatever the locale.
int msh_glob_compare(const void* a, const void* b)
{
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// Three-way quicksort over elements of globv bytes, ordered by func; the
// smaller side is sorted by recursion so the depth stays logarithmic.
void msh_quicksort(char* base, char* lim)
{
    const int v = globv;
    while (lim - base > v) {
        // The middle element becomes the pivot: with five 8-byte elements, 40 / 16 gives index 2.
        swap_elements(base, base + v * ((lim - base) / (2 * v)));
        char* lt = base;    // [base, lt) less than the pivot
        char* i = base + v; // [lt, i) equal
        char* gt = lim;     // [gt, lim) greater
        while (i < gt) {
            // lt always points at an element equal to the pivot, so no separate copy of the pivot
            // is needed.
            int c = func(i, lt);
            if (c < 0) {
                swap_elements(i, lt);
                lt += v;
                i += v;
            } else if (c > 0) {
                // The element swapped in from the end has not been compared yet, so i stays where
                // it is.
                gt -= v;
                swap_elements(i, gt);
            } else {
                i += v;
            }
        }
        if (lt - base < lim - gt) {
            msh_quicksort(base, lt);
            base = gt;
        } else {
            msh_quicksort(gt, lim);
            lim = lt;
        }
    }
}

void msh_glob_word(char* w, msh_word_block** block)
{
    // Marks survive only on quoted pattern characters. The others lose theirs, so that the later
    // tests for / and . see plain bytes.
    int patterns = 0;
    for (char* p = w; *p; p++) {
        int c = static_cast<unsigned char>(*p);
        if (is_pattern_char(c))
            patterns++;
        else if (!is_pattern_char(c & 0x7f))
            *p = static_cast<char>(c & 0x7f);
    }
    if (!patterns) {
        *block = msh_add_word(msh_strip_quote_bits(w), *block);
        return;
    }
    // The passes work on a copy, because w itself is the result when nothing matches.
    msh_word_block* list = msh_add_word(msh_save_string(w, msh_current_area), nullptr);
    for (;;) {
        bool more = false;
        for (int i = 0; i < list->count; i++)
            if (has_pattern(static_cast<char*>(list->items()[i])))
                more = true;
        if (!more)
            break;
        msh_word_block* next = nullptr;
        for (int i = 0; i < list->count; i++) {
            char* word = static_cast<char*>(list->items()[i]);
            if (has_pattern(word))
                expand_component(word, &next);
            else
                next = msh_add_word(msh_save_string(word, msh_current_area), next);
        }
        for (int i = 0; i < list->count; i++)
            msh_free_cell(list->items()[i]);
        msh_free_cell(list);
        list = next;
        if (!list)
            break;
    }
    // A pattern without a match stands for itself, with its quote marks removed.
    if (!list || list->count == 0) {
        *block = msh_add_word(msh_strip_quote_bits(w), *block);
        msh_free_cell(list);
        return;
    }
    // The marks must go before the sort, or a name containing a * would be ordered by its marked
    // byte.
    for (int i = 0; i < list->count; i++)
        msh_strip_quote_bits(static_cast<char*>(list->items()[i]));
    func = msh_glob_compare;
    globv = sizeof(char*);
    char* base = reinterpret_cast<char*>(list->items());
    msh_quicksort(base, base + globv * list->count);
    // One block of the exact size: doubling a long list would leave copies
    // of every size behind in the arena.
    int have = *block ? (*block)->count : 0;
    int room = *block ? (*block)->capacity : 0;
    if (have + list->count + 1 > room) {
        msh_word_block* bigger = static_cast<msh_word_block*>(msh_alloc_or_error(
            static_cast<unsigned>(sizeof(msh_word_block) + sizeof(void*) * (have + list->count + 2))));
        if (!bigger)
            return;
        bigger->capacity = static_cast<int16_t>(have + list->count + 2);
        bigger->count = static_cast<int16_t>(have);
        bigger->borrowed = 0;
        if (have)
            memcpy(bigger->items(), (*block)->items(), sizeof(void*) * have);
        msh_free_word_block(*block);
        *block = bigger;
    }
    // Only the pointers are copied: the strings now belong to the caller's block, and just the
    // list's own cell is freed.
    memcpy((*block)->items() + have, list->items(), sizeof(void*) * list->count);
    (*block)->count = static_cast<int16_t>(have + list->count);
    msh_free_cell(list);
}
