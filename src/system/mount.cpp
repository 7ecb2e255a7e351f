// mount: list the mounted file systems, mount one, look one up in
// /etc/fstab, or mount every suitable entry there.
#include "applets.h"
#include "kernel_calls.h"
#include "kx.h"
#include "mount.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mntent.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>

// Turns a command line or fstab entries into calls through kx_kernel.mount. mount_main fills one
// mount_request; mount_one lets nfsmount prepare it when the device holds a colon, then tries the
// named type or has probe_types go through candidates, and both ways end in mount_try_one. A
// failed attempt comes back as a return value with the reason in errno, which mount_one prints.
// The table here drives mount_opts_parse: and_mask clears bits, or_mask sets them, and the row
// with a null name ends the scan, so it must stay last.
const mount_option mount_options[] = {
    {"async", ~uint32_t(MS_SYNCHRONOUS), 0}, {"atime", ~uint32_t(MS_NOATIME), 0},
    {"defaults", ~uint32_t(0), 0},           {"noauto", ~uint32_t(0), 0},
    {"dev", ~uint32_t(MS_NODEV), 0},         {"diratime", ~uint32_t(MS_NODIRATIME), 0},
    {"exec", ~uint32_t(MS_NOEXEC), 0},       {"noatime", ~uint32_t(0), MS_NOATIME},
    {"nodev", ~uint32_t(0), MS_NODEV},       {"nodiratime", ~uint32_t(0), MS_NODIRATIME},
    {"noexec", ~uint32_t(0), MS_NOEXEC},     {"nosuid", ~uint32_t(0), MS_NOSUID},
    {"remount", ~uint32_t(0), MS_REMOUNT},   {"ro", ~uint32_t(0), MS_RDONLY},
    {"rw", ~uint32_t(MS_RDONLY), 0},         {"suid", ~uint32_t(MS_NOSUID), 0},
    {"sync", ~uint32_t(0), MS_SYNCHRONOUS},  {"bind", ~uint32_t(0), MS_BIND},
    {"move", ~uint32_t(0), MS_MOVE},         {nullptr, 0, 0},
};

// *options must be heap text: xrealloc may move it, and the new address is stored back through the
// pointer.
void mount_opts_append(char** options, const char* word)
{
    // The 2 extra bytes hold the comma and the NUL: "a" plus "bc" takes 1 + 2 + 2 = 5 bytes as
    // "a,bc".
    size_t used = std::strlen(*options);
    *options = static_cast<char*>(xrealloc(*options, used + std::strlen(word) + 2));
    if (used)
        (*options)[used++] = ',';
    std::strcpy(*options + used, word);
}

// Words act from left to right on the flags passed in, so a later one wins: "ro,noexec,foo" sets
// MS_RDONLY and MS_NOEXEC and appends foo, while a following "rw" would clear MS_RDONLY again.
// text must be writable, since each comma is a NUL while its word is compared.
void mount_opts_parse(char* text, unsigned long* flags, char** options)
{
    for (;;) {
        char* comma = std::strchr(text, ',');
        if (comma)
            *comma = '\0';
        const mount_option* row = mount_options;
        while (row->name && strcasecmp(row->name, text) != 0)
            ++row;
        if (row->name)
            *flags = (*flags & row->and_mask) | row->or_mask;
        else
            mount_opts_append(options, text);
        if (!comma)
            return;
        *comma = ',';
        text = comma + 1;
    }
}

int mount_try_one(const char* device, const char* directory, const char* type, unsigned long flags, const char* options,
                  bool fake, bool all)
{
    // Success without reaching the kernel; under type "auto" the first candidate therefore ends
    // the probing.
    if (fake)
        return 1;
    int rc = kx_kernel.mount(device, directory, type, MOUNT_MAGIC | flags, options);
    // The second call's result and errno replace the first's, so the checks below judge the retry.
    if (rc < 0 && errno == EROFS) {
        kx_error_msg("%s is write-protected, mounting read-only", device);
        rc = kx_kernel.mount(device, directory, type, MOUNT_MAGIC | flags | MS_RDONLY, options);
    }
    // Under -a an entry already mounted counts as done.
    if (rc < 0 && errno == EBUSY && all)
        rc = 0;
    if (rc == 0)
        return 1;
    // Ending here also stops the remaining candidate types and fstab entries from being tried.
    if (errno == EPERM)
        kx_error_msg_and_die("%s", kx_msg_perm_denied_are_you_root);
    return 0;
}

namespace {

constexpr size_t name_buffer_size = 4096;

struct mount_request {
    char device[name_buffer_size];
    char directory[name_buffer_size];
    const char* type = "auto";
    unsigned long flags = 0;
    // Heap text owned by the request. Parsing and nfsmount may move it, so reach it through this
    // member and keep no copy of the address.
    char* options;
    bool fake = false;
    bool all = false;
};

// The listing of the mounted file systems, as the table names them.
[[noreturn]] void list_mounts(const char* type, bool type_given)
{
    FILE* table = setmntent(kx_path_mtab_file, "r");
    if (!table)
        kx_perror_msg_and_die("%s", kx_path_mtab_file);
    while (struct mntent* m = getmntent(table)) {
        if (std::strcmp(m->mnt_fsname, "rootfs") == 0)
            continue;
        if (type_given && std::strcmp(m->mnt_type, type) != 0)
            continue;
        char* device = m->mnt_fsname;
        // Stays null unless a name was looked up, so the free below never touches the table's own
        // string.
        char* real_root = nullptr;
        if (std::strcmp(device, "/dev/root") == 0)
            device = real_root = find_real_root_device_name();
        std::printf("%s on %s type %s (%s)\n", device, m->mnt_dir, m->mnt_type, m->mnt_opts);
        std::free(real_root);
    }
    endmntent(table);
    kx_fflush_stdout_and_exit(0);
}

bool try_type(const mount_request& r, const char* type)
{
    return mount_try_one(r.device, r.directory, type, r.flags, r.options, r.fake, r.all);
}

// Type "auto": the types of /etc/filesystems, then (without that file, or
// after a '*' line there) those of /proc/filesystems that need a device.
bool probe_types(const mount_request& r)
{
    // Carried across both files: ENODEV is set only when neither gave a name to try, so that
    // mount_one has a reason to print.
    bool tried = false;
    bool star = false;
    char line[255];
    if (FILE* listed = std::fopen("/etc/filesystems", "r")) {
        bool done = false;
        while (!done && std::fgets(line, sizeof line, listed)) {
            // The star does not end the reading: names below it are still tried before
            // /proc/filesystems.
            if (line[0] == '*') {
                star = true;
                continue;
            }
            if (line[0] == '#')
                continue;
            // Keeps the first word only; a line that begins with white space becomes empty and is
            // skipped.
            char* end = line;
            while (*end && !std::isspace(static_cast<unsigned char>(*end)))
                ++end;
            *end = '\0';
            if (!line[0])
                continue;
            tried = true;
            done = try_type(r, line);
        }
        std::fclose(listed);
        if (done)
            return true;
        if (!star) {
            if (!tried)
                errno = ENODEV;
            return false;
        }
    }
    FILE* known = kx_xfopen("/proc/filesystems", "r");
    bool done = false;
    while (!done && std::fgets(line, sizeof line, known)) {
        // Types that need no device start with "nodev"; the others start with a tab, which line +
        // 1 steps over.
        if (line[0] != '\t')
            continue;
        line[std::strcspn(line, "\n")] = '\0';
        tried = true;
        done = try_type(r, line + 1);
    }
    std::fclose(known);
    if (!tried && !done)
        errno = ENODEV;
    return done;
}

// One mount, NFS prepared first: the new exit status.
int mount_one(mount_request& r)
{
    int status = 0;
    // A colon decides for NFS whatever type was given, and setting the type here also keeps the
    // request out of probe_types.
    if (std::strchr(r.device, ':')) {
        r.type = "nfs";
        // nfsmount gets the same text twice: extra as the options to read, r.options as the buffer
        // to enlarge for the kernel's record. given keeps the starting address to tell whether
        // extra was replaced.
        char* const given = r.options;
        char* extra = given;
        if (nfsmount(r.device, r.directory, &r.flags, &extra, &r.options, 1) != 0) {
            kx_perror_msg("nfsmount failed");
            status = 1;
        }
        // The options with the server's address, made for the caller: mount
        // has no use for them.
        if (extra != given)
            std::free(extra);
    }
    bool done = std::strcmp(r.type, "auto") == 0 ? probe_types(r) : try_type(r, r.type);
    if (!done) {
        kx_perror_msg("Mounting %s on %s failed", r.device, r.directory);
        status = 1;
    }
    return status;
}

// Keeps the buffer but empties it, so neither option words nor an NFS record left by the previous
// entry reach the next.
void reset_options(mount_request& r)
{
    r.flags = 0;
    r.options[0] = '\0';
}

} // namespace

int mount_main(int argc, char** argv)
{
    // Static for its two path buffers; each call starts from a fresh one.
    static mount_request r;
    // Must precede the assignment, which drops the pointer. On the first call static storage has
    // made it null, which free accepts.
    std::free(r.options);
    r = mount_request{};
    r.options = kx_xstrdup("");
    bool type_given = false;

    // -n, -v and letters not known here change nothing.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "o:rt:wafnv")) > 0) {
        switch (c) {
        case 'o':
            mount_opts_parse(optarg, &r.flags, &r.options);
            break;
        case 'r':
            r.flags |= MS_RDONLY;
            break;
        case 'w':
            // -o, -r and -w act in command-line order: "-r -o rw" ends up writable, "-w -r"
            // read-only.
            r.flags &= ~static_cast<unsigned long>(MS_RDONLY);
            break;
        case 't':
            r.type = optarg;
            type_given = true;
            break;
        case 'a':
            r.all = true;
            break;
        case 'f':
            r.fake = true;
            break;
        default:
            break;
        }
    }
    // Without -a the count picks the action: none lists, one is looked up in fstab, two or more
    // mount directly.
    int operands = argc - optind;
    if (!r.all && operands == 0)
        list_mounts(r.type, type_given);

    if (operands >= 1) {
        const char* device = argv[optind];
        struct stat st;
        // Only a name that exists as a path is simplified; others, such as an NFS host:directory,
        // stay as typed.
        char* simplified = stat(device, &st) == 0 ? kx_simplify_path(device) : nullptr;
        safe_strncpy(r.device, simplified ? simplified : device, sizeof r.device);
        std::free(simplified);
    }
    if (operands >= 2) {
        char* simplified = kx_simplify_path(argv[optind + 1]);
        safe_strncpy(r.directory, simplified, sizeof r.directory);
        std::free(simplified);
    }

    // Remains 1 when no fstab entry gets as far as mount_one.
    int status = 1;
    if (!r.all && operands != 1)
        return mount_one(r);

    FILE* fstab = setmntent("/etc/fstab", "r");
    if (!fstab)
        kx_perror_msg_and_die("\nCannot read /etc/fstab");
    bool found = false;
    while (struct mntent* m = getmntent(fstab)) {
        if (r.all) {
            if (std::strstr(m->mnt_opts, "noauto") || std::strstr(m->mnt_type, "swap"))
                continue;
            reset_options(r);
            mount_opts_parse(m->mnt_opts, &r.flags, &r.options);
        } else {
            // The single operand may name either the device or the mount point; both fields are
            // then filled from the entry.
            if (std::strcmp(r.device, m->mnt_fsname) != 0 && std::strcmp(r.device, m->mnt_dir) != 0)
                continue;
            found = true;
            // Options from the command line outrank the entry's.
            if (r.flags == 0) {
                reset_options(r);
                mount_opts_parse(m->mnt_opts, &r.flags, &r.options);
            }
        }
        safe_strncpy(r.device, m->mnt_fsname, sizeof r.device);
        safe_strncpy(r.directory, m->mnt_dir, sizeof r.directory);
        // Points into getmntent's entry, which the next read overwrites, so the mount has to
        // happen within this pass.
        r.type = m->mnt_type;
        status = mount_one(r);
        if (!r.all)
            break;
    }
    endmntent(fstab);
    if (!r.all && !found)
        std::fprintf(stderr, "Can't find %s in /etc/fstab\n", r.device);
    return status;
}
