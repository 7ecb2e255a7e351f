// The NFS mount client's records: the kernel's NFS mount record and the
// MOUNT protocol's replies with their XDR routines.
//
// Byte order: the mount record's integers are the machine's, its address
// and port network order, as the kernel reads them. XDR does the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include <linux/nfs_mount.h>

// ---- the kernel's NFS mount record ------------------------------------------

struct nfs_mount_args {
    int32_t version;
    int32_t fd;
    uint8_t old_root[NFS2_FHSIZE];
    int32_t flags;
    int32_t rsize;
    int32_t wsize;
    int32_t timeo;
    int32_t retrans;
    int32_t acregmin;
    int32_t acregmax;
    int32_t acdirmin;
    int32_t acdirmax;
    struct sockaddr_in addr;
    char hostname[256];
    int32_t namlen;
    uint32_t bsize;
    uint16_t root_size;
    uint8_t root_data[NFS3_FHSIZE];
};
static_assert(sizeof(nfs_mount_args) == 424);
static_assert(offsetof(nfs_mount_args, fd) == 4);
static_assert(offsetof(nfs_mount_args, old_root) == 8);
static_assert(offsetof(nfs_mount_args, flags) == 40);
static_assert(offsetof(nfs_mount_args, rsize) == 44);
static_assert(offsetof(nfs_mount_args, timeo) == 52);
static_assert(offsetof(nfs_mount_args, acdirmax) == 72);
static_assert(offsetof(nfs_mount_args, addr) == 76);
static_assert(offsetof(nfs_mount_args, hostname) == 92);
static_assert(offsetof(nfs_mount_args, namlen) == 348);
static_assert(offsetof(nfs_mount_args, bsize) == 352);
static_assert(offsetof(nfs_mount_args, root_size) == 356);
static_assert(offsetof(nfs_mount_args, root_data) == 358);
// The kernel's own declaration agrees up to the fields of data version 4.
static_assert(offsetof(nfs_mount_args, addr) == offsetof(nfs_mount_data, addr));
static_assert(offsetof(nfs_mount_args, namlen) == offsetof(nfs_mount_data, namlen));
static_assert(offsetof(nfs_mount_args, root_size) == offsetof(nfs_mount_data, root));
static_assert(sizeof(nfs_mount_args::hostname) == sizeof(nfs_mount_data::hostname));

// The system's text for a status the server returned, or "unknown nfs
// status return value: %d" in a buffer the next call overwrites.
const char* nfs_status_text(int status);

#if KX_NFS
#include <rpc/rpc.h>

// ---- MOUNT protocol records --------------------------------------------------

constexpr u_int MNT_PATH_MAX = 1024;
// A server's list of authentication flavours is cut off here: no answer
// makes the client allocate more.
constexpr u_int MNT_FLAVOURS_MAX = 64;
constexpr int32_t MNT3_OK = 0;

struct fhstatus {
    u_int fhs_status;
    char fhs_fhandle[NFS2_FHSIZE];
};

struct fhandle3 {
    u_int fhandle3_len;
    char* fhandle3_val;
};

struct mountres3_ok {
    fhandle3 fhandle;
    struct {
        u_int auth_flavours_len;
        int* auth_flavours_val;
    } auth_flavours;
};

struct mountres3 {
    int32_t fhs_status;
    mountres3_ok mountinfo;
};

// The server's answer to MNT, decoded by the routine of the version asked.
union mount_result {
    fhstatus v2;
    mountres3 v3;
};

// Each answers 1 when every part was encoded or decoded, else 0.
bool_t xdr_dirpath(XDR* xdrs, char** path);
bool_t xdr_fhstatus(XDR* xdrs, fhstatus* status);
bool_t xdr_fhandle3(XDR* xdrs, fhandle3* handle);
bool_t xdr_mountstat3(XDR* xdrs, int32_t* status);
bool_t xdr_mountres3_ok(XDR* xdrs, mountres3_ok* ok);
bool_t xdr_mountres3(XDR* xdrs, mountres3* result);

// The file handle of a decoded answer of MOUNT version `version` into the
// record; false after the server's reason when the answer is a refusal.
bool nfs_take_handle(const mount_result& result, u_long version, nfs_mount_args* data, const char* hostname,
                     const char* dirname);
#endif
