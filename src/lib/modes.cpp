// File modes as text: the ten characters of a long listing, and the octal
// and symbolic forms that chmod and mkdir -m accept.
#include "kx.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace {

constexpr char type_letters[] = "?pc?d?b?-?l?s???";
constexpr char mode_letters[] = "rwxSTst";

constexpr std::string_view who_letters = "augo";
constexpr mode_t who_masks[] = {07777, 04700, 02070, 07};

constexpr std::string_view perm_letters = "rwxXst";
constexpr mode_t perm_masks[] = {0444, 0222, 0111, 0111, 06000, 01000};

// The bits of one class, each read, write or execute bit standing for all
// three classes.
mode_t widen_class(mode_t bits)
{
    mode_t wide = 0;
    if (bits & 0444)
        wide |= 0444;
    if (bits & 0222)
        wide |= 0222;
    if (bits & 0111)
        wide |= 0111;
    return wide;
}

} // namespace

const char* kx_mode_string(int mode)
{
    static char buffer[11];
    buffer[0] = type_letters[(mode >> 12) & 15];
    for (int i = 0; i < 9; ++i)
        buffer[1 + i] = (mode & (0400 >> i)) ? mode_letters[i % 3] : '-';
    // Set-user-id, set-group-id and sticky take the x place of their class.
    constexpr int special[] = {S_ISUID, S_ISGID, S_ISVTX};
    for (int c = 0; c < 3; ++c) {
        if (!(mode & special[c]))
            continue;
        char& x = buffer[3 + 3 * c];
        bool sticky = c == 2;
        if (x == 'x')
            x = mode_letters[sticky ? 6 : 5];
        else
            x = mode_letters[sticky ? 4 : 3];
    }
    buffer[10] = '\0';
    return buffer;
}

int kx_parse_mode(const char* text, mode_t* mode)
{
    if (text[0] >= '0' && text[0] <= '7') {
        char* end;
        long value = std::strtol(text, &end, 8);
        if (*end || value < 0 || value >= 010000)
            return 0;
        *mode = static_cast<mode_t>(value);
        return 1;
    }

    mode_t umask_bits = umask(0);
    umask(umask_bits);

    mode_t new_mode = *mode;
    const char* p = text;
    while (*p) {
        // Who letters of one clause.
        mode_t who = 0;
        for (size_t i; (i = who_letters.find(*p)) != std::string_view::npos && *p; ++p)
            who |= who_masks[i];
        if (!*p)
            return 0;
        // One or more operations.
        do {
            char op = *p++;
            if (op != '+' && op != '-' && op != '=')
                return 0;
            if (op == '=')
                new_mode &= ~(who ? who : 07777);
            mode_t bits = 0;
            if (*p == 'u' || *p == 'g' || *p == 'o') {
                mode_t class_mask = who_masks[who_letters.find(*p)] & 0777;
                bits = widen_class(new_mode & class_mask);
                ++p;
            } else {
                for (size_t i; *p && (i = perm_letters.find(*p)) != std::string_view::npos; ++p) {
                    if (*p == 'X' && !S_ISDIR(new_mode) && !(new_mode & 0111))
                        continue;
                    bits |= perm_masks[i];
                }
            }
            bits &= who ? who : ~umask_bits;
            if (op == '-')
                new_mode &= ~bits;
            else
                new_mode |= bits;
        } while (*p && *p != ',');
        if (*p == ',')
            ++p;
    }
    *mode = new_mode;
    return 1;
}
