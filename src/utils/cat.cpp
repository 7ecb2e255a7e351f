// cat: copy each operand to standard output, "-" being standard input.
#include "applets.h"
#include "kx.h"

#include <cstdio>

// Copies the operands in order to descriptor 1, or standard input when there are none. One that
// fails to open or copy makes the exit status 1, and the rest are still copied.
int cat_main(int argc, char** argv)
{
    kx_getopt_ulflags(argc, argv, "u");
    argv += optind;
    static char standard_input[] = "-";
    static char* only_stdin[] = {standard_input, nullptr};
    if (!*argv)
        argv = only_stdin;

    int status = 0;
    for (; *argv; ++argv) {
        FILE* f = kx_wfopen_input(*argv);
        if (!f) {
            status = 1;
            continue;
        }
        const char* name = f == stdin ? kx_msg_standard_input : *argv;
        if (kx_copyfd_eof(fileno(f), 1, name) < 0)
            status = 1;
        kx_fclose_nonstdin(f);
    }
    return status;
}
