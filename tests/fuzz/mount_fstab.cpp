// mount as it reads "/etc/fstab", its option words (those of the table and
// the NFS client's), and the type lists it probes for type "auto":
// "/etc/filesystems" and the kernel's "/proc/filesystems". The kernel's
// mount call and the clock of the NFS retries are stand-ins; an NFS device
// is prepared for real in a network of its own, where no server answers.
//
// Input: a byte of settings (bit 0: no "/etc/filesystems"; bit 1: no
// "/etc/fstab"), then fstab, "/etc/filesystems" and "/proc/filesystems",
// each ended by a NUL byte, then mount's argument words, each ended by a
// NUL byte.
#include "applets.h"
#include "fuzz_support.h"
#include "kernel_calls.h"
#include "kx.h"
#include "mount.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr char kernel_list[] = "/etc/.kernel-filesystems";

time_t now;

time_t clock_now(time_t* out)
{
    // Each look at the clock is later than any retry time.
    now += time_t{1} << 40;
    if (out)
        *out = now;
    return now;
}

unsigned int no_sleep(unsigned int) { return 0; }

// The kernel's answer by the type's length: success, a read-only medium
// (the read-only retry then succeeds), busy, or no such type.
int kernel_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    if ((flags & 0xffff0000) != MOUNT_MAGIC || !source || !target || !type || !data)
        abort();
    size_t n = strlen(source) + strlen(target) + *static_cast<const char*>(data);
    (void)n;
    switch (strlen(type) % 4) {
    case 0:
        return 0;
    case 1:
        if (flags & MS_RDONLY)
            return 0;
        errno = EROFS;
        return -1;
    case 2:
        errno = EBUSY;
        return -1;
    default:
        errno = ENODEV;
        return -1;
    }
}

void set_file(const char* path, const std::string& text, bool present)
{
    if (present)
        kxfuzz::write_file(path, text.data(), text.size());
    else
        unlink(path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // NFS devices are resolved and asked for: only inside a private network.
    kxfuzz::isolate();
    kx_kernel.mount = kernel_mount;
    kx_kernel.time = clock_now;
    kx_kernel.sleep = no_sleep;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The files mount reads by name are ours alone, in a private /etc.
    static bool sealed = [] {
        kxfuzz::private_mounts();
        kxfuzz::fresh_folder("/etc");
        kxfuzz::write_file(kernel_list, "", 0);
        kxfuzz::cover("/proc/filesystems", kernel_list);
        return true;
    }();
    (void)sealed;
    if (size == 0)
        return 0;

    const int settings = data[0];
    const char* p = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    std::string fstab = kxfuzz::next_part(p, end);
    std::string listed = kxfuzz::next_part(p, end);
    std::string known = kxfuzz::next_part(p, end);
    set_file("/etc/fstab", fstab, !(settings & 2));
    set_file("/etc/filesystems", listed, !(settings & 1));
    kxfuzz::write_file(kernel_list, known.data(), known.size());

    kxfuzz::Words words("mount", reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(end - p), 16);
    kx_applet_name = "mount";
    optind = 0;
    now = 0;
    kxfuzz::catching_exit([&] { mount_main(words.argc(), words.argv.data()); });
    return 0;
}
