// df: the space of mounted file systems in 1 KiB blocks.
#include "applets.h"
#include "kx.h"
#include "utils.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/statfs.h>

// The device's counts are 32-bit; the product and sum are 64-bit.
long df_scale_to_kib(int32_t count, int32_t block_size)
{
    // Adding 512 rounds to the nearest KiB: 3 blocks of 512 bytes give (1536 + 512) / 1024 = 2,
    // where plain division would give 1.
    return static_cast<long>((static_cast<int64_t>(count) * block_size + 512) / 1024);
}

namespace {

// One line for a mounted file system; false after reporting a failure.
bool df_show(const char* device, const char* mount_dir, bool from_table)
{
    struct statfs s;
    if (statfs(mount_dir, &s) != 0) {
        kx_perror_msg("%s", mount_dir);
        return false;
    }
    // Table entries without blocks are left out of the full listing, but one found for an operand
    // still gets its line.
    if (from_table && s.f_blocks == 0)
        return true;
    if (std::strcmp(device, "rootfs") == 0)
        return true;
    // Stays null unless the device name is replaced, so the free after printing covers both cases;
    // device points into it until then.
    char* real_root = nullptr;
    if (std::strcmp(device, "/dev/root") == 0)
        device = real_root = find_real_root_device_name();

    auto block_size = static_cast<int32_t>(s.f_frsize ? s.f_frsize : s.f_bsize);
    auto total = static_cast<int32_t>(s.f_blocks);
    auto available = static_cast<int32_t>(s.f_bavail);
    // Subtracting as unsigned wraps where a signed subtraction could overflow.
    auto used = static_cast<int32_t>(static_cast<uint32_t>(total) - static_cast<uint32_t>(s.f_bfree));
    int64_t reachable = static_cast<int64_t>(used) + available;
    // The percentage is of used plus available, not of the total, so free blocks that f_bavail
    // leaves out do not count. With 100 blocks, 40 free and 30 available, used is 60 and the
    // result (6000 + 45) / 90 = 67. An empty sum gives 0 instead of dividing by zero.
    long percent = reachable ? static_cast<long>((used * INT64_C(100) + reachable / 2) / reachable) : 0;

    kx_printf("%-21s%9ld %9ld %9ld %3ld%% %s\n", device, df_scale_to_kib(total, block_size),
              df_scale_to_kib(used, block_size), df_scale_to_kib(available, block_size), percent, mount_dir);
    std::free(real_root);
    return true;
}

} // namespace

int df_main(int argc, char** argv)
{
    kx_getopt_ulflags(argc, argv, "k");
    kx_printf("Filesystem%11s%-15sUsed Available Use%% Mounted on\n", "", "1k-blocks");

    int status = 0;
    if (optind >= argc) {
        FILE* table = setmntent(kx_path_mtab_file, "r");
        if (!table)
            kx_perror_msg_and_die("%s", kx_path_mtab_file);
        while (struct mntent* m = getmntent(table))
            if (!df_show(m->mnt_fsname, m->mnt_dir, true))
                status = 1;
        endmntent(table);
    } else {
        for (char** arg = argv + optind; *arg; ++arg) {
            struct mntent* m = find_mount_point(*arg, kx_path_mtab_file);
            if (!m) {
                kx_error_msg("%s: can't find mount point.", *arg);
                status = 1;
                continue;
            }
            if (!df_show(m->mnt_fsname, m->mnt_dir, false))
                status = 1;
        }
    }
    kx_fflush_stdout_and_exit(status);
}
