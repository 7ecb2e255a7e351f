// Unit tests link the library without the dispatcher: a usage request ends
// the process the way the real one does, status 1.
#include "kx.h"

#include <cstdio>
#include <cstdlib>

void kx_show_usage()
{
    std::fputs("usage\n", stderr);
    std::exit(1);
}
