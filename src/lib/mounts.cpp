// The mount-table entry and the block device behind a path.
#include "kx.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>

namespace {

// The device a path stands for: itself when it is a block device, else the
// one it lies on.
dev_t device_of(const struct stat& st) { return S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev; }

} // namespace

// Returns the first table entry that matches name as text or by device, or null when name cannot
// be statted, the table cannot be opened or nothing matches. The entry lies in getmntent's static
// storage: do not free it, and copy what must survive the next getmntent call.
struct mntent* find_mount_point(const char* name, const char* table)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return nullptr;
    dev_t wanted = device_of(st);

    FILE* stream = setmntent(table, "r");
    if (!stream)
        return nullptr;
    struct mntent* entry;
    while ((entry = getmntent(stream))) {
        if (std::strcmp(name, entry->mnt_dir) == 0 || std::strcmp(name, entry->mnt_fsname) == 0)
            break;
        struct stat probe;
        if (stat(entry->mnt_fsname, &probe) == 0 && S_ISBLK(probe.st_mode) && probe.st_rdev == wanted)
            break;
        // Catches file systems with no block device as their source, such as tmpfs, by the device
        // number of their mount directory.
        if (stat(entry->mnt_dir, &probe) == 0 && probe.st_dev == wanted)
            break;
    }
    endmntent(stream);
    return entry;
}

// Looks only at the top level of /dev, not in its subdirectories. The answer is a heap text for
// the caller to free, the "/dev/root" fallback included.
char* find_real_root_device_name()
{
    struct stat st;
    if (stat("/", &st) != 0) {
        kx_perror_msg("could not stat '/'");
        return kx_xstrdup("/dev/root");
    }
    dev_t wanted = device_of(st);

    DIR* dir = opendir("/dev");
    if (!dir) {
        kx_perror_msg("could not open '/dev'");
        return kx_xstrdup("/dev/root");
    }
    char* found = nullptr;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, "..") == 0)
            continue;
        char* candidate = concat_path_file("/dev", entry->d_name);
        struct stat probe;
        if (stat(candidate, &probe) == 0 && S_ISBLK(probe.st_mode) && probe.st_rdev == wanted) {
            // The break skips the free below, so the matching name passes to the caller.
            found = candidate;
            break;
        }
        std::free(candidate);
    }
    closedir(dir);
    return found ? found : kx_xstrdup("/dev/root");
}
