// Shared bits of the file and process utilities.
#pragma once

#include <cstdint>
#include <cstdio>

// The status to end with once all output is written: 1 when standard output
// could not take it (a full device), whatever the command decided before.
inline int utils_stdout_status(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return 1;
    return status;
}

struct timespec;
// How date sets the clock; tests put a recorder here so the host clock stays.
extern int (*date_clock_setter)(const timespec* when);

// (count x block size + 512) / 1024 over the device's 32-bit counts.
long df_scale_to_kib(int32_t count, int32_t block_size);
