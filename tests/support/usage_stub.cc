// Unit tests link the library without the dispatcher: a usage request ends
// the process the way the real one does, status 1.
#include "kx.h"

#include <cstdio>
#include <cstdlib>

// The dispatcher owns the message prefix; without it the library's messages
// have nothing to link against.
const char* kx_applet_name = "kx";

void kx_show_usage()
{
    std::fputs("usage\n", stderr);
    std::exit(1);
}
