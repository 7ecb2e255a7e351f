// The real kernel behind the table of kernel_calls.h.
#include "kernel_calls.h"

#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The C library has no wrappers for the module calls.
long real_init_module(void* image, unsigned long length, const char* parameters)
{
    return syscall(SYS_init_module, image, length, parameters);
}

long real_delete_module(const char* name, unsigned int flags) { return syscall(SYS_delete_module, name, flags); }

} // namespace

kernel_calls kx_kernel = {
    real_init_module, real_delete_module, ::mount, ::umount, ::umount2, ::time, ::sleep,
};
