// echo: the words, one space apart, with backslash escapes decoded.
#include "applets.h"
#include "kx.h"

#include <cstdio>

namespace {
// Prints the words with their escapes decoded, parsing no options; \c ends the program at once,
// without the closing newline.
bool is_octal(char c) { return c >= '0' && c <= '7'; }
} // namespace

int echo_main(int, char** argv)
{
    for (char** word = argv + 1; *word; ++word) {
        if (word != argv + 1)
            std::putchar(' ');
        const char* p = *word;
        while (*p) {
            char c = *p++;
            if (c == '\\') {
                if (*p == 'c')
                    kx_fflush_stdout_and_exit(0);
                // Octal needs a leading zero: \101 comes out as typed, its digits following as
                // plain characters, while \0101 skips the zero and decodes 101.
                if (*p >= '1' && *p <= '7') {
                    std::putchar('\\');
                    continue;
                }
                if (*p == '0' && is_octal(p[1]))
                    ++p;
                c = kx_process_escape_sequence(&p);
            }
            std::putchar(c);
        }
    }
    std::putchar('\n');
    kx_fflush_stdout_and_exit(0);
}
