// lsmod: the kernel's list of loaded modules under a header.
#include "applets.h"
#include "kx.h"

#include <cstdio>

int lsmod_main(int, char**)
{
    std::fputs("Module                  Size  Used by\n", stdout);
    return kx_xprint_file_by_name("/proc/modules") == 0 ? 0 : 1;
}
