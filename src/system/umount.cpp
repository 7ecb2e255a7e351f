// umount: unmount file systems by mount point or device, or all of them,
// forcing or remounting read-only where asked.
#include "applets.h"
#include "kernel_calls.h"
#include "kx.h"
#include "mount.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/mount.h>

namespace {

mount_list_entry* mount_list;

bool force;
bool remount_ro;

void read_mount_list()
{
    FILE* table = setmntent(kx_path_mtab_file, "r");
    if (!table) {
        kx_error_msg("Cannot open %s", kx_path_mtab_file);
        return;
    }
    while (struct mntent* m = getmntent(table)) {
        auto* entry = static_cast<mount_list_entry*>(xmalloc(sizeof(mount_list_entry)));
        entry->device = kx_xstrdup(m->mnt_fsname);
        entry->mount_point = kx_xstrdup(m->mnt_dir);
        entry->next = mount_list;
        mount_list = entry;
    }
    endmntent(table);
}

// Messages between the failure and the caller's look at errno keep it.
struct errno_kept {
    int saved = errno;
    ~errno_kept() { errno = saved; }
};

// 1 for success, 0 for failure (errno kept); a failed forced unmount ends
// the process.
int umount_one(const char* target)
{
    // A target the list does not know stands for itself.
    const char* device = mount_list_lookup(target, '2');
    if (!device)
        device = target;
    if (std::strcmp(device, target) == 0) {
        if (const char* point = mount_list_lookup(device, '1'))
            target = point;
    }
    if (kx_kernel.umount(target) == 0)
        return 1;
    if (force) {
        // The kernel forces by mount point; the device names the failure.
        if (kx_kernel.umount2(target, MNT_FORCE) == 0)
            return 1;
        kx_error_msg_and_die("forced umount of %s failed!", device);
    }
    if (remount_ro && errno == EBUSY) {
        if (kx_kernel.mount(device, target, nullptr, MOUNT_MAGIC | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            errno_kept kept;
            kx_error_msg("%s busy - remounted read-only", device);
            return 1;
        }
        errno_kept kept;
        kx_error_msg("Cannot remount %s read-only", device);
        return 0;
    }
    return 0;
}

// -a: every mount point of the list but those of proc and its kind.
int umount_all()
{
    int status = 0;
    mount_list_entry* iterator = mount_list;
    while (const char* point = mount_list_next(&iterator)) {
        if (std::strstr(point, "proc"))
            continue;
        if (umount_one(point))
            continue;
        status = 1;
        if (errno == EBUSY) {
            kx_perror_msg("%s", point);
        } else if (!umount_one(point)) {
            const char* device = mount_list_lookup(point, '2');
            std::printf("Couldn't umount %s on %s: %s\n", point, device ? device : point, std::strerror(errno));
        }
    }
    return status;
}

} // namespace

const char* mount_list_lookup(const char* name, char which)
{
    for (mount_list_entry* e = mount_list; e; e = e->next) {
        if (std::strcmp(name, e->mount_point) != 0 && std::strcmp(name, e->device) != 0)
            continue;
        if (which == '1')
            return e->mount_point;
        if (std::strcmp(e->device, "rootfs") == 0)
            continue;
        if (std::strcmp(e->device, "/dev/root") == 0) {
            std::free(e->device);
            e->device = find_real_root_device_name();
        }
        return e->device;
    }
    return nullptr;
}

const char* mount_list_next(mount_list_entry** iterator)
{
    mount_list_entry* e = *iterator;
    if (!e)
        return nullptr;
    *iterator = e->next;
    return e->mount_point;
}

int umount_main(int argc, char** argv)
{
    if (argc < 2)
        kx_show_usage();
    bool all = false;
    // Option groups run up to the first operand; every letter counts.
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        for (const char* letter = argv[i] + 1; *letter; ++letter) {
            switch (*letter) {
            case 'a':
                all = true;
                break;
            case 'f':
                force = true;
                break;
            case 'r':
                remount_ro = true;
                break;
            case 'v':
                break;
            default:
                kx_show_usage();
            }
        }
    }

    read_mount_list();
    if (all)
        return umount_all();

    if (i == argc) {
        kx_error_msg("missing operand");
        return 1;
    }
    int failures = 0;
    static char resolved[PATH_MAX];
    for (; i < argc; ++i) {
        const char* operand = argv[i];
        if (!realpath(operand, resolved)) {
            kx_perror_msg("%s", operand);
            ++failures;
        } else if (!umount_one(resolved)) {
            kx_perror_msg("%s", resolved);
            ++failures;
        }
    }
    return failures;
}
