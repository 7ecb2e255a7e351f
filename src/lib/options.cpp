// Option letters to a flag word, with the small rule language that relates
// options, and the strict and soft number parsers.
#include "kx.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Turns a command line into a flag word and checks numeric arguments. kx_getopt_ulflags builds a
// table with one row per option letter, lets the rule text in kx_opt_complementaly adjust it, then
// runs getopt_long over the arguments. That text and kx_applet_long_options are globals read
// during the call, so a command sets them beforehand. Of the number parsers, the kx_xgetularg
// family leaves through kx_show_usage on bad input, while safe_strtoul reports it in its return
// value.
const char* kx_opt_complementaly;
const struct option kx_default_long_options[] = {{nullptr, 0, nullptr, 0}};
const struct option* kx_applet_long_options = kx_default_long_options;

namespace {
// What one option letter does to the flag word: bits it sets, bits it clears, and bits whose
// earlier presence is a conflict. A nonzero list means destination points to a list head instead
// of a char*. A row with letter 0 ends the table.
struct opt_rule {
    char letter;
    unsigned char list;
    uint32_t set_mask;
    uint32_t clear_mask;
    uint32_t conflict_mask;
    void* destination;
};

// One bit of the 32-bit flag word for each letter; the table has one row more, left zero as its
// end.
constexpr int max_rules = 32;

opt_rule* find_rule(opt_rule* rules, int letter)
{
    for (opt_rule* r = rules; r->letter; ++r)
        if (r->letter == letter)
            return r;
    return nullptr;
}

enum class rule_mode { set, clear, conflict };

// Groups are separated by ':'. The first letter of a group is the target, the rest relate to it:
// '-' switches to clearing and '~' to conflicts until the group ends, and '*' makes the target
// collect a list. With options "abc", the rules "a-b:b~c" make -a clear bit 2 and make -b a
// conflict if -c came before it.
void apply_rules(opt_rule* rules, const char* text)
{
    while (*text) {
        opt_rule* target = find_rule(rules, static_cast<unsigned char>(*text));
        ++text;
        rule_mode mode = rule_mode::set;
        for (; *text && *text != ':'; ++text) {
            char c = *text;
            if (c == '-') {
                mode = rule_mode::clear;
                continue;
            }
            if (c == '~') {
                mode = rule_mode::conflict;
                continue;
            }
            if (!target)
                continue;
            if (c == '*') {
                ++target->list;
                continue;
            }
            const opt_rule* named = find_rule(rules, static_cast<unsigned char>(c));
            if (!named)
                continue;
            // Takes the named option's whole set_mask, so the order of groups matters: with
            // options "abc", "bc:ab" gives a the mask 7, but "ab:bc" gives it 3.
            uint32_t mask = named->set_mask;
            switch (mode) {
            case rule_mode::set:
                target->set_mask |= mask;
                break;
            case rule_mode::clear:
                target->clear_mask |= mask;
                break;
            case rule_mode::conflict:
                target->conflict_mask |= mask;
                break;
            }
        }
        if (*text == ':')
            ++text;
    }
}
} // namespace

unsigned long kx_getopt_ulflags(int argc, char** argv, const char* options, ...)
{
    opt_rule rules[max_rules + 1] = {};
    va_list args;
    va_start(args, options);
    const char* p = options;
    // A leading '+' or '-' is getopt's ordering switch, not an option, and must not use up a bit.
    if (*p == '+' || *p == '-')
        ++p;
    int count = 0;
    while (*p) {
        if (count < max_rules) {
            opt_rule& r = rules[count];
            r.letter = *p;
            r.set_mask = 1u << count;
            // The caller passes one pointer for each letter followed by ':', in the order of the
            // option text.
            if (p[1] == ':')
                r.destination = va_arg(args, void*);
        } else if (p[1] == ':') {
            (void)va_arg(args, void*);
        }
        ++count;
        ++p;
        while (*p == ':')
            ++p;
    }
    va_end(args);

    if (kx_opt_complementaly && *kx_opt_complementaly)
        apply_rules(rules, kx_opt_complementaly);

    uint32_t flags = 0;
    int c;
    while ((c = getopt_long(argc, argv, options, kx_applet_long_options, nullptr)) > 0) {
        const opt_rule* r = find_rule(rules, c);
        // getopt_long answers '?' for an unknown option or a missing argument, and that normally
        // has no row.
        if (!r)
            kx_show_usage();
        // Tested against options already seen, so a one-way rule depends on their order on the
        // command line.
        if (flags & r->conflict_mask)
            flags |= OPT_CONFLICT_BIT;
        // Clearing comes first, so an option's own bits survive its clear mask.
        flags = (flags & ~r->clear_mask) | r->set_mask;
        // The list head must be initialised by the caller. The last argument given comes first in
        // the list; without a list, a repeated option keeps its last argument.
        if (r->list)
            *static_cast<llist_node**>(r->destination) =
                llist_add_to(*static_cast<llist_node**>(r->destination), optarg);
        else if (r->destination)
            *static_cast<char**>(r->destination) = optarg;
    }
    return flags;
}

unsigned long kx_xgetularg_bnd_sfx(const char* text, int base, unsigned long lower, unsigned long upper,
                                   const suffix_mult* suffixes)
{
    // strtoul would skip blanks and accept a minus sign, turning "-1" into a huge value.
    if (*text == '-' || std::isspace(static_cast<unsigned char>(*text)))
        kx_show_usage();
    int saved = errno;
    // An overflow shows only in errno, so it must start at zero.
    errno = 0;
    char* end;
    unsigned long value = std::strtoul(text, &end, base);
    // The device's unsigned long is 32 bits: overflow there is overflow here.
    if (errno || end == text || value > 0xffffffffUL)
        kx_show_usage();
    errno = saved;
    if (suffixes && *end) {
        for (const suffix_mult* s = suffixes; s->suffix; ++s) {
            if (std::strcmp(s->suffix, end) == 0) {
                // Dividing first keeps the product within 32 bits: with a multiplier of 1024,
                // 4194303 passes and 4194304 does not.
                if (value > 0xffffffffUL / s->mult)
                    kx_show_usage();
                value *= s->mult;
                ++end;
                break;
            }
        }
    }
    // The bounds apply to the multiplied value, not to the number as typed.
    if (*end || value < lower || value > upper)
        kx_show_usage();
    return value;
}

unsigned long kx_xgetularg_bnd(const char* text, int base, unsigned long lower, unsigned long upper)
{
    return kx_xgetularg_bnd_sfx(text, base, lower, upper, nullptr);
}

unsigned long kx_xgetularg10_bnd(const char* text, unsigned long lower, unsigned long upper)
{
    return kx_xgetularg_bnd(text, 10, lower, upper);
}

unsigned long kx_xgetularg10(const char* text) { return kx_xgetularg10_bnd(text, 0, 0xffffffffUL); }

// Returns 0 on success and 1 on failure; *value is written either way, but errno is restored only
// on success. Base 0 takes decimal, 0x and leading-zero octal.
int safe_strtoul(const char* text, unsigned long* value)
{
    int saved = errno;
    errno = 0;
    char* end;
    unsigned long v = std::strtoul(text, &end, 0);
    // strtoul accepts "-1" as the largest value; on the device that is
    // 0xffffffff, so fold the 64-bit host's answer into 32 bits as well.
    bool negative = false;
    for (const char* s = text; *s && s < end; ++s) {
        if (*s == '-') {
            negative = true;
            break;
        }
        if (!std::isspace(static_cast<unsigned char>(*s)))
            break;
    }
    // 0 - v recovers the magnitude of a negative number. On a 64-bit host "-1" has magnitude 1 and
    // becomes 0xffffffff, while "-4294967297" exceeds 32 bits and is a range error.
    if (errno == ERANGE)
        v = 0xffffffffUL;
    else if (!errno && !negative && v > 0xffffffffUL)
        errno = ERANGE, v = 0xffffffffUL;
    else if (!errno && negative && (0 - v) > 0xffffffffUL)
        errno = ERANGE, v = 0xffffffffUL;
    else if (negative)
        v &= 0xffffffffUL;
    *value = v;
    if (errno)
        return 1;
    if (*end || end == text)
        return 1;
    errno = saved;
    return 0;
}
