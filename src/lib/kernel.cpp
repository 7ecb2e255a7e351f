// The running kernel's version as one number.
#include "kx.h"

#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

int get_kernel_revision()
{
    struct utsname uts;
    if (uname(&uts) != 0) {
        kx_perror_msg("cannot get system information");
        return 0;
    }
    // atoi takes the leading digits only: a part 21-rc1 counts 21.
    int part[3] = {0, 0, 0};
    const char* p = uts.release;
    for (int i = 0; i < 3 && p; ++i) {
        part[i] = std::atoi(p);
        p = std::strchr(p, '.');
        if (p)
            ++p;
    }
    return part[0] * 65536 + part[1] * 256 + part[2];
}
