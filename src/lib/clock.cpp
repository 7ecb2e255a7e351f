// Seconds since boot: immune to the wall clock being set.
#include "kx.h"

#include <sys/sysinfo.h>

long uptime()
{
    struct sysinfo info { };
    sysinfo(&info);
    return info.uptime;
}
