// The kernel calls of the module and mount commands, and the clock of the
// NFS client's retries, in one table: the commands call the kernel only
// through it, so a test can stand in for a kernel that lacks modules or an
// NFS client, and for the clock. The product never changes the table.
#pragma once

#include <ctime>

struct kernel_calls {
    long (*init_module)(void* image, unsigned long length, const char* parameters);
    long (*delete_module)(const char* name, unsigned int flags);
    int (*mount)(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
    int (*umount)(const char* target);
    int (*umount2)(const char* target, int flags);
    time_t (*time)(time_t* out);
    unsigned int (*sleep)(unsigned int seconds);
};

extern kernel_calls kx_kernel;
