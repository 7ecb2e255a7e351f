// Bounded text routines and the backslash-escape decoder.
#include "kx.h"

#include <cctype>
#include <cstring>
#include <string_view>

// size counts the terminator and must be at least 1, since 0 would wrap size - 1. The copy never
// reaches the last byte, so the NUL written there first survives: a longer source is cut to size -
// 1 characters, a shorter one is padded with NULs.
char* safe_strncpy(char* dst, const char* src, size_t size)
{
    dst[size - 1] = '\0';
    return std::strncpy(dst, src, size - 1);
}

size_t kx_strlen(const char* text) { return std::strlen(text); }

char* last_char_is(const char* text, int c)
{
    if (!text || !*text)
        return nullptr;
    const char* last = text + std::strlen(text) - 1;
    return *last == c ? const_cast<char*>(last) : nullptr;
}

char* kx_skip_whitespace(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return const_cast<char*>(text);
}

namespace {
int digit_value(char c, int base)
{
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    return v < base ? v : -1;
}

// Letters after a backslash and the characters they stand for.
constexpr std::string_view escape_letters = "abfnrtv\\";
constexpr char escape_values[] = {0x07, 0x08, 0x0c, 0x0a, 0x0d, 0x09, 0x0b, 0x5c};
} // namespace

char kx_process_escape_sequence(const char** cursor)
{
    const char* p = *cursor;
    int base = 8;
    int max_digits = 3;
    if (*p == 'x') {
        base = 16;
        max_digits = 2;
        ++p;
    }
    unsigned value = 0;
    int taken = 0;
    while (taken < max_digits) {
        int d = digit_value(*p, base);
        // The digit that would push the value past one byte stays unread: for "777" the value
        // stops at 63, because 63 * 8 + 7 is 511, and the last 7 is left as ordinary text.
        if (d < 0 || value * base + d >= 256)
            break;
        value = value * base + d;
        ++p;
        ++taken;
    }
    if (taken) {
        *cursor = p;
        return static_cast<char>(value);
    }
    // With no digit taken, parsing restarts at the caller's position, so an "x" without hex digits
    // counts as an unknown letter: a backslash is returned and the cursor does not move.
    p = *cursor;
    if (*p) {
        size_t at = escape_letters.find(*p);
        if (at != std::string_view::npos) {
            *cursor = p + 1;
            return escape_values[at];
        }
    }
    return '\\';
}
