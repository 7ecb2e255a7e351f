// mount with its option words, fstab and type probing; umount with its list
// of mounted file systems; the entry of the NFS client that prepares the
// data of an NFS mount.
#pragma once

#include <cstdint>

// ---- mount ------------------------------------------------------------------

// The kernel's value for the upper half of every mount call's flags.
constexpr unsigned long MOUNT_MAGIC = 0xC0ED0000;

// One option word: flags = (flags & and_mask) | or_mask.
struct mount_option {
    const char* name;
    uint32_t and_mask;
    uint32_t or_mask;
};
// The words in table order, ended by a row without name.
extern const mount_option mount_options[];

// Applies each comma-separated word of text (restored afterwards) to flags;
// words outside the table are appended to *options.
void mount_opts_parse(char* text, unsigned long* flags, char** options);
// Appends word to the heap text *options, after a ',' when it is not empty.
void mount_opts_append(char** options, const char* word);
// One mount with its read-only retry: 1 for success, 0 for failure (errno
// kept); ends the process on a permission failure.
int mount_try_one(const char* device, const char* directory, const char* type, unsigned long flags, const char* options,
                  bool fake, bool all);

// ---- NFS --------------------------------------------------------------------

// The result of every failed preparation.
constexpr int NFSMOUNT_FAILED = 32;

// Prepares the NFS mount of spec (host:directory) on node: reads the NFS
// options of *extra_opts (replacing that pointer by a new text ending in
// "addr=" and the server's address), asks the server's MOUNT service for
// the file handle and opens the socket the kernel will use. 0 on success,
// with *mount_opts enlarged to hold the kernel's NFS mount record;
// NFSMOUNT_FAILED after a message. flags is read for its remount bit.
// running_bg 1 keeps refused or unreachable MOUNT services quiet.
int nfsmount(const char* spec, const char* node, const unsigned long* flags, char** extra_opts, char** mount_opts,
             int running_bg);

// ---- umount -----------------------------------------------------------------

// One line of the mount table; the list runs in the reverse order of the file.
struct mount_list_entry {
    char* device;
    char* mount_point;
    mount_list_entry* next;
};

// which '1': the mount point, else the device, of the first entry whose
// mount point or device is name (a "rootfs" device is passed over); null
// when none matches.
const char* mount_list_lookup(const char* name, char which);
// The mount point *iterator points at, moving it on; null at the end.
const char* mount_list_next(mount_list_entry** iterator);
