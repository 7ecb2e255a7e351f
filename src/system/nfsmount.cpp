// The NFS mount client: reads the NFS options, asks the server's MOUNT
// service for the file handle of the exported directory, opens the socket
// the kernel will use and fills the kernel's NFS mount record, which then
// becomes the data of mount's call.
#include "kernel_calls.h"
#include "kx.h"
#include "mount.h"
#include "nfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>

namespace {

// Pairs a status number as the NFS protocol sends it with this system's errno. The two can differ:
// status 63 is the protocol's "name too long", whatever number ENAMETOOLONG has here.
struct nfs_status_errno {
    int32_t status;
    int32_t error;
};

constexpr nfs_status_errno nfs_status_errnos[] = {
    {0, 0},          {1, EPERM},    {2, ENOENT},  {5, EIO},      {6, ENXIO},   {13, EACCES}, {17, EEXIST},
    {19, ENODEV},    {20, ENOTDIR}, {21, EISDIR}, {27, EFBIG},   {28, ENOSPC}, {30, EROFS},  {63, ENAMETOOLONG},
    {66, ENOTEMPTY}, {69, EDQUOT},  {70, ESTALE}, {71, EREMOTE}, {-1, EIO},
};

} // namespace

// The text belongs to strerror or to a static buffer, so callers use it at once and don't free it.
// Status 70, for example, gives strerror's text for ESTALE.
const char* nfs_status_text(int status)
{
    for (const auto& row : nfs_status_errnos) {
        // The closing row is tested before the comparison, so a status of -1 gets the "unknown"
        // text and not that of EIO.
        if (row.status == -1)
            break;
        if (row.status == status)
            return std::strerror(row.error);
    }
    // Static because the pointer outlives the call; the next unknown status overwrites it. The
    // fixed text takes 33 characters and an int at most 11, so 64 bytes hold it with its NUL.
    static char unknown[64];
    std::snprintf(unknown, sizeof unknown, "unknown nfs status return value: %d", status);
    return unknown;
}

#if !KX_NFS

int nfsmount(const char*, const char*, const unsigned long*, char**, char**, int)
{
    kx_error_msg("NFS is not in this build");
    // Set after the message, since printing may change errno.
    errno = EPROTONOSUPPORT;
    return NFSMOUNT_FAILED;
}

#else

#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <netdb.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- MOUNT protocol records ------------------------------------------------

bool_t xdr_dirpath(XDR* xdrs, char** path) { return xdr_string(xdrs, path, MNT_PATH_MAX); }

bool_t xdr_fhstatus(XDR* xdrs, fhstatus* status)
{
    if (!xdr_u_int(xdrs, &status->fhs_status))
        return FALSE;
    // On a refusal the reply ends with the status. Returning TRUE lets the call count as decoded,
    // so nfs_take_handle can report the server's reason; reading on would turn it into a decoding
    // error.
    if (status->fhs_status != 0)
        return TRUE;
    return xdr_opaque(xdrs, status->fhs_fhandle, NFS2_FHSIZE);
}

bool_t xdr_fhandle3(XDR* xdrs, fhandle3* handle)
{
    // Decoding allocates the bytes when the pointer is null, so the record must be zeroed
    // beforehand and freed through XDR afterwards. A length above NFS3_FHSIZE fails the decode.
    return xdr_bytes(xdrs, &handle->fhandle3_val, &handle->fhandle3_len, NFS3_FHSIZE);
}

bool_t xdr_mountstat3(XDR* xdrs, int32_t* status)
{
    // The cast below lets XDR write an enum_t through the int32_t pointer, which fits only while
    // both have the same size.
    static_assert(sizeof(enum_t) == sizeof(int32_t));
    return xdr_enum(xdrs, reinterpret_cast<enum_t*>(status));
}

namespace {

// XDR's routine type takes any record; each routine knows its own.
template <typename T> xdrproc_t as_xdrproc(bool_t (*routine)(XDR*, T*))
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

} // namespace

bool_t xdr_mountres3_ok(XDR* xdrs, mountres3_ok* ok)
{
    if (!xdr_fhandle3(xdrs, &ok->fhandle))
        return FALSE;
    // The flavour list is allocated like the handle and freed with it. More than MNT_FLAVOURS_MAX
    // entries fail the whole decode.
    return xdr_array(xdrs, reinterpret_cast<char**>(&ok->auth_flavours.auth_flavours_val),
                     &ok->auth_flavours.auth_flavours_len, MNT_FLAVOURS_MAX, sizeof(int), as_xdrproc(xdr_int));
}

bool_t xdr_mountres3(XDR* xdrs, mountres3* result)
{
    if (!xdr_mountstat3(xdrs, &result->fhs_status))
        return FALSE;
    if (result->fhs_status != MNT3_OK)
        return TRUE;
    return xdr_mountres3_ok(xdrs, &result->mountinfo);
}

// Copies the handle out of the reply, so the reply can be freed afterwards. The version must be
// the one the call was decoded with, because it picks the union member to read: 3 reads v3, any
// other value v2.
bool nfs_take_handle(const mount_result& result, u_long version, nfs_mount_args* data, const char* hostname,
                     const char* dirname)
{
    if (version == 3) {
        const mountres3& r = result.v3;
        if (r.fhs_status != MNT3_OK) {
            kx_error_msg("%s:%s failed, reason given by server: %s", hostname, dirname, nfs_status_text(r.fhs_status));
            return false;
        }
        const fhandle3& fh = r.mountinfo.fhandle;
        size_t length = fh.fhandle3_len <= NFS3_FHSIZE ? fh.fhandle3_len : NFS3_FHSIZE;
        std::memset(data->old_root, 0, sizeof data->old_root);
        data->root_size = static_cast<uint16_t>(length);
        if (length) // an empty handle has no bytes at all
            std::memcpy(data->root_data, fh.fhandle3_val, length);
        // Added to the flags already there, so this must run after nfsmount has assigned
        // data.flags from the options; the other order would lose the bit.
        data->flags |= NFS_MOUNT_VER3;
        return true;
    }
    const fhstatus& r = result.v2;
    if (r.fhs_status != 0) {
        kx_error_msg("%s:%s failed, reason given by server: %s", hostname, dirname,
                     nfs_status_text(static_cast<int>(r.fhs_status)));
        return false;
    }
    // The fixed-size handle goes into both the old field and the sized one, so the record can be
    // read by either layout.
    std::memcpy(data->old_root, r.fhs_fhandle, NFS2_FHSIZE);
    data->root_size = NFS2_FHSIZE;
    std::memcpy(data->root_data, r.fhs_fhandle, NFS2_FHSIZE);
    return true;
}

namespace {

constexpr u_long mount_program = NFS_MNT_PROGRAM;
constexpr u_long nfs_program = NFS_PROGRAM;
constexpr u_long mountproc_mnt = 1;
constexpr u_long mount_port_default = 635;
constexpr u_long nfs_port_default = NFS_PORT;

// Packs a revision so that plain comparison orders it, as long as minor and patch stay below 256:
// 2.1.31 is 131072 + 256 + 31 = 131359, below 2.2.17 at 131601.
constexpr int revision(int major, int minor, int patch) { return major * 65536 + minor * 256 + patch; }

// The record's layout and what the kernel takes, by the kernel's revision.
struct kernel_facts {
    int revision;
    int data_version;
    int max_version; // highest NFS and MOUNT version accepted
};

// Worked out on the first call and kept, so the option checks and the record's version field rest
// on the same facts.
const kernel_facts& kernel()
{
    static const kernel_facts facts = [] {
        kernel_facts f;
        f.revision = get_kernel_revision();
        int r = f.revision;
        // Tested first, because 0 would otherwise pass the next comparison and select layout 1.
        // Further down, 2.2.18 passes both layout 3 ranges by and gets 4, 2.3.50 gets 3 and 2.3.99
        // gets 4.
        if (r == 0)
            f.data_version = 4;
        else if (r <= revision(2, 1, 31))
            f.data_version = 1;
        else if (r <= revision(2, 2, 17))
            f.data_version = 3;
        else if (r >= revision(2, 3, 0) && r <= revision(2, 3, 98))
            f.data_version = 3;
        else
            f.data_version = 4;
        f.max_version = f.data_version >= 4 ? 3 : 2;
        return f;
    }();
    return facts;
}

// What the NFS options set besides the record's own fields.
struct nfs_settings {
    // Starts zeroed; options with a field of their own are written straight into it, while its
    // flags are put together once all options are read.
    nfs_mount_args data{};
    bool bg = false;
    // Counts only with bg, since a foreground mount gives up after one round.
    int retry = 10000; // minutes
    // Zero in the port and version fields means "not given", which lets the portmapper's answer or
    // a default decide.
    int port = 0;
    int mountport = 0;
    char* mounthost = nullptr;
    u_long mountprog = mount_program;
    u_long mountvers = 0;
    u_long nfsprog = nfs_program;
    u_long nfsvers = 0;
    bool tcp = false;
    // Kept as switches until parsing ends, so the last of two opposed options wins: "soft,hard"
    // leaves soft false.
    bool soft = false, intr = false, posix = false, nocto = false, noac = false, nolock = false;

    // Sets the fields whose default is not zero. timeo stays 0 here because its default depends on
    // the transport, which is known only after parsing.
    nfs_settings()
    {
        data.retrans = 3;
        data.acregmin = 3;
        data.acregmax = 60;
        data.acdirmin = 30;
        data.acdirmax = 60;
        data.namlen = 255;
    }
    // mounthost is an owned heap string, so the settings are passed by reference; a copy would
    // free it twice.
    ~nfs_settings() { std::free(mounthost); }
};

enum class value_word : uint8_t {
    rsize,
    wsize,
    timeo,
    retrans,
    acregmin,
    acregmax,
    acdirmin,
    acdirmax,
    actimeo,
    retry,
    port,
    mountport,
    mounthost,
    mountprog,
    mountvers,
    nfsprog,
    nfsvers,
    proto,
    namlen,
    addr,
};

struct value_option {
    const char* name;
    value_word word;
};

// "vers" and "nfsvers" share one word, so whichever comes later in the options counts.
constexpr value_option value_options[] = {
    {"rsize", value_word::rsize},         {"wsize", value_word::wsize},         {"timeo", value_word::timeo},
    {"retrans", value_word::retrans},     {"acregmin", value_word::acregmin},   {"acregmax", value_word::acregmax},
    {"acdirmin", value_word::acdirmin},   {"acdirmax", value_word::acdirmax},   {"actimeo", value_word::actimeo},
    {"retry", value_word::retry},         {"port", value_word::port},           {"mountport", value_word::mountport},
    {"mounthost", value_word::mounthost}, {"mountprog", value_word::mountprog}, {"mountvers", value_word::mountvers},
    {"nfsprog", value_word::nfsprog},     {"nfsvers", value_word::nfsvers},     {"vers", value_word::nfsvers},
    {"proto", value_word::proto},         {"namlen", value_word::namlen},       {"addr", value_word::addr},
};

enum class flag_word : uint8_t { bg, fg, soft, hard, intr, posix, cto, ac, tcp, udp, lock };

struct flag_option {
    const char* name;
    flag_word word;
};

// Names stand here without their "no", which apply_flag strips before the search.
constexpr flag_option flag_options[] = {
    {"bg", flag_word::bg},     {"fg", flag_word::fg},       {"soft", flag_word::soft}, {"hard", flag_word::hard},
    {"intr", flag_word::intr}, {"posix", flag_word::posix}, {"cto", flag_word::cto},   {"ac", flag_word::ac},
    {"tcp", flag_word::tcp},   {"udp", flag_word::udp},     {"lock", flag_word::lock},
};

template <typename Row, size_t N> const Row* find_word(const Row (&rows)[N], const char* name)
{
    for (const Row& row : rows)
        if (std::strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

// Returns false just for an unknown name, which ends the parse; an unsuitable value gets a warning
// or is stored as it is.
bool apply_value(nfs_settings& s, const char* name, const char* text)
{
    // Done for every value, text ones included; mounthost, proto and addr don't use the number.
    int val = std::atoi(text);
    const value_option* row = find_word(value_options, name);
    if (!row) {
        std::printf("unknown nfs mount parameter: %s=%d\n", name, val);
        return false;
    }
    nfs_mount_args& d = s.data;
    switch (row->word) {
    case value_word::rsize:
        d.rsize = val;
        break;
    case value_word::wsize:
        d.wsize = val;
        break;
    case value_word::timeo:
        d.timeo = val;
        break;
    case value_word::retrans:
        d.retrans = val;
        break;
    case value_word::acregmin:
        d.acregmin = val;
        break;
    case value_word::acregmax:
        d.acregmax = val;
        break;
    case value_word::acdirmin:
        d.acdirmin = val;
        break;
    case value_word::acdirmax:
        d.acdirmax = val;
        break;
    case value_word::actimeo:
        // Sets all four limits at once, and a later single option still changes its own:
        // "actimeo=10,acregmin=3" gives 3, 10, 10, 10.
        d.acregmin = d.acregmax = d.acdirmin = d.acdirmax = val;
        break;
    case value_word::retry:
        s.retry = val;
        break;
    case value_word::port:
        s.port = val;
        break;
    case value_word::mountport:
        s.mountport = val;
        break;
    case value_word::mounthost:
        // A repeated mounthost replaces the earlier copy; on the first one the pointer is null,
        // which free accepts.
        std::free(s.mounthost);
        s.mounthost = kx_xstrndup(text, static_cast<int>(std::strcspn(text, " \t\n\r,")));
        break;
    case value_word::mountprog:
        s.mountprog = val;
        break;
    case value_word::mountvers:
        s.mountvers = val;
        break;
    case value_word::nfsprog:
        s.nfsprog = val;
        break;
    case value_word::nfsvers:
        s.nfsvers = val;
        break;
    case value_word::proto:
        if (std::strncmp(text, "tcp", 3) == 0)
            s.tcp = true;
        else if (std::strncmp(text, "udp", 3) == 0)
            s.tcp = false;
        else
            std::printf("Warning: Unrecognized proto= option.\n");
        break;
    case value_word::namlen:
        if (kernel().data_version >= 2)
            d.namlen = val;
        else
            std::printf("Warning: Option namlen is not supported.\n");
        break;
    // Accepted so that it doesn't count as unknown, but not used: the server's address comes from
    // the host part of the spec.
    case value_word::addr:
        break;
    }
    return true;
}

bool apply_flag(nfs_settings& s, const char* item)
{
    // "nolock" becomes the name "lock" with val false. Opposites combine the same way: "nohard"
    // sets soft, and "noudp" selects TCP.
    bool val = std::strncmp(item, "no", 2) != 0;
    const char* name = val ? item : item + 2;
    const flag_option* row = find_word(flag_options, name);
    if (!row) {
        std::printf("unknown nfs mount option: %s%s\n", val ? "" : "no", name);
        return false;
    }
    switch (row->word) {
    case flag_word::bg:
        s.bg = val;
        break;
    case flag_word::fg:
        s.bg = !val;
        break;
    case flag_word::soft:
        s.soft = val;
        break;
    case flag_word::hard:
        s.soft = !val;
        break;
    case flag_word::intr:
        s.intr = val;
        break;
    case flag_word::posix:
        s.posix = val;
        break;
    case flag_word::cto:
        s.nocto = !val;
        break;
    case flag_word::ac:
        s.noac = !val;
        break;
    case flag_word::tcp:
        s.tcp = val;
        break;
    case flag_word::udp:
        s.tcp = !val;
        break;
    case flag_word::lock:
        if (kernel().data_version >= 3)
            s.nolock = !val;
        else
            std::printf("Warning: option nolock is not supported.\n");
        break;
    }
    return true;
}

// Splits the text in place at each ','.
bool parse_nfs_options(char* text, nfs_settings& s)
{
    // strtok_r skips empty items, so "soft,,intr" gives two. An item holding '=' is a value option
    // split at its first '='; the rest are flags.
    char* save = nullptr;
    for (char* item = strtok_r(text, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        bool ok;
        if (char* eq = std::strchr(item, '=')) {
            *eq = '\0';
            ok = apply_value(s, item, eq + 1);
        } else {
            ok = apply_flag(s, item);
        }
        if (!ok)
            return false;
    }
    return true;
}

// An IPv4 address from a host name; false after the resolver's message.
bool resolve(const char* name, in_addr* address, const char* bad_length)
{
    // The result lies in the resolver's static storage, so the first address is copied out before
    // another lookup can replace it.
    hostent* hp = gethostbyname(name);
    if (!hp) {
        kx_herror_msg("%s", name);
        return false;
    }
    size_t length = static_cast<size_t>(hp->h_length);
    if (length > sizeof *address) {
        kx_error_msg("%s", bad_length);
        length = sizeof *address;
    }
    std::memcpy(address, hp->h_addr_list[0], length);
    return true;
}

// The MOUNT service to ask: the portmapper's registration that fits what
// was asked, else the values asked with the protocol's defaults.
pmap choose_mount_service(sockaddr_in* server, const nfs_settings& s)
{
    pmap choice{};
    choice.pm_prog = s.mountprog ? s.mountprog : mount_program;
    u_long asked = s.mountvers > static_cast<u_long>(kernel().max_version) ? kernel().max_version : s.mountvers;
    choice.pm_vers = asked;
    choice.pm_prot = s.tcp ? IPPROTO_TCP : IPPROTO_UDP;
    choice.pm_port = s.mountport;

    // Null when the portmapper doesn't answer or has nothing registered; the loop is then skipped
    // and the values asked for and the defaults stand.
    pmaplist* list = pmap_getmaps(server);
    for (pmaplist* p = list; p; p = p->pml_next) {
        const pmap& m = p->pml_map;
        if (m.pm_prog != choice.pm_prog)
            continue;
        // The loop runs to the end, so the last fit wins. With no version asked, each fit raises
        // the bar and the highest stays: registrations 1, 3, 2 end with 3. A request for 3 needs
        // exactly 3, while a request for 1 or 2 accepts either.
        bool version_fits = (!asked && m.pm_vers >= choice.pm_vers) || (asked >= 3 && m.pm_vers == asked) ||
            (asked && asked < 3 && m.pm_vers <= 2);
        if (!version_fits || m.pm_vers > static_cast<u_long>(kernel().max_version))
            continue;
        if (m.pm_prot != choice.pm_prot)
            continue;
        if (s.mountport && m.pm_port != static_cast<u_long>(s.mountport))
            continue;
        // Copies the whole registration, port included, because the list is freed below.
        choice = m;
    }
    if (list)
        xdr_free(as_xdrproc(xdr_pmaplist), reinterpret_cast<char*>(&list));
    if (!choice.pm_vers)
        choice.pm_vers = 1;
    if (!choice.pm_port)
        choice.pm_port = mount_port_default;
    if (!choice.pm_prot)
        choice.pm_prot = IPPROTO_TCP;
    // The client calls use a port set in the address as it is; left at 0, they would ask the
    // portmapper themselves.
    server->sin_port = htons(static_cast<uint16_t>(choice.pm_port));
    return choice;
}

// The MOUNT client with its authentication and its socket (which the RPC
// library closes with the client), and what a call decoded.
struct mount_client {
    CLIENT* client = nullptr;
    xdrproc_t decoded = nullptr;
    mount_result result;

    // The order matters: the decoded data is freed while the client still exists, and the
    // authentication is destroyed separately because clnt_destroy leaves it alone. A second call
    // does nothing, so the destructor may follow an explicit release.
    void release()
    {
        if (!client)
            return;
        if (decoded)
            clnt_freeres(client, decoded, reinterpret_cast<char*>(&result));
        decoded = nullptr;
        auth_destroy(client->cl_auth);
        clnt_destroy(client);
        client = nullptr;
    }
    ~mount_client() { release(); }
};

CLIENT* connect_mount_service(sockaddr_in* server, const pmap& service)
{
    // The interval between UDP resends; the limit for the whole call is given to clnt_call.
    timeval retry_timeout{3, 0};
    int sock = RPC_ANYSOCK;
    CLIENT* client = nullptr;
    if (service.pm_prot == IPPROTO_UDP)
        client = clntudp_create(server, service.pm_prog, service.pm_vers, retry_timeout, &sock);
    if (!client) {
        // Reached when TCP was chosen or the UDP client could not be made. Resetting the
        // descriptor makes the library open a fresh socket.
        sock = RPC_ANYSOCK;
        client = clnttcp_create(server, service.pm_prog, service.pm_vers, &sock, 0, 0);
    }
    if (!client)
        return nullptr;
    AUTH* auth = authunix_create_default();
    if (!auth) {
        clnt_destroy(client);
        return nullptr;
    }
    client->cl_auth = auth;
    return client;
}

// A call the server's host refused: the service is not up (yet).
bool refused(CLIENT* client)
{
    rpc_err err;
    clnt_geterr(client, &err);
    // re_errno has a meaning for these two statuses, so it is looked at only after them.
    return (err.re_status == RPC_CANTSEND || err.re_status == RPC_CANTRECV) && err.re_errno == ECONNREFUSED;
}

// Asks for the handle until a call succeeds; with bg, retries refused or
// unreachable services until the retry time has passed.
bool ask_mount_service(mount_client& mc, sockaddr_in* server, const nfs_settings& s, const char* dirname,
                       const char* node, int running_bg, pmap* used)
{
    timeval total_timeout{20, 0};
    time_t deadline = kx_kernel.time(nullptr) + 60 * static_cast<time_t>(s.retry);
    // The start values differ by exactly 30, so the first attempt runs without a pause. Afterwards
    // t and prevt hold clock times of successive rounds, and rounds less than 30 seconds apart are
    // spaced by a sleep.
    time_t t = 30, prevt = 0;
    unsigned int pause = 1;
    for (;;) {
        struct stat st;
        // In the background the mount point may not exist yet, so it is awaited before the server
        // is asked, with pauses of 1, 2, 4, 8, 16 and then 30 seconds.
        if (s.bg && stat(node, &st) < 0) {
            kx_kernel.sleep(pause);
            pause = pause * 2 > 30 ? 30 : pause * 2;
        } else {
            if (t - prevt < 30)
                kx_kernel.sleep(30);
            *used = choose_mount_service(server, s);
            mc.client = connect_mount_service(server, *used);
            if (mc.client) {
                xdrproc_t decode = used->pm_vers == 3 ? as_xdrproc(xdr_mountres3) : as_xdrproc(xdr_fhstatus);
                // XDR allocates where it finds a null pointer; leftover bytes would be taken for
                // buffers to write to and later to free.
                std::memset(&mc.result, 0, sizeof mc.result);
                // What a failed decode allocated is freed with the client.
                mc.decoded = decode;
                char* path = const_cast<char*>(dirname);
                clnt_stat answer =
                    clnt_call(mc.client, mountproc_mnt, as_xdrproc(xdr_dirpath), reinterpret_cast<char*>(&path), decode,
                              reinterpret_cast<char*>(&mc.result), total_timeout);
                // Success means that a reply arrived and was decoded. The server may still have
                // refused the mount, which nfs_take_handle finds out from the status.
                if (answer == RPC_SUCCESS)
                    return true;
                // Anything but a refused connection ends the attempts even with bg; the client is
                // left to mc's destructor.
                if (!refused(mc.client)) {
                    clnt_perror(mc.client, "mount");
                    return false;
                }
                if (!running_bg)
                    clnt_perror(mc.client, "mount");
                // Must come after the messages, which read the client's error, and before the next
                // round, which overwrites mc.client.
                mc.release();
            } else if (!running_bg) {
                clnt_pcreateerror("mount");
            }
            prevt = t;
        }
        if (!s.bg)
            return false;
        t = kx_kernel.time(nullptr);
        // Checked at the end of a round, so even retry=0 gets one.
        if (t >= deadline)
            return false;
    }
}

// Replaces the caller's text with the binary record. *mount_opts must be null or a heap block,
// since it is resized and may move.
void store_record(const nfs_mount_args& data, char** mount_opts)
{
    *mount_opts = static_cast<char*>(xrealloc(*mount_opts, sizeof data));
    std::memcpy(*mount_opts, &data, sizeof data);
}

} // namespace

// Returns 0 with the record in *mount_opts, or NFSMOUNT_FAILED. The early returns rely on the
// destructors of mc, nfs_socket and s to give back what was acquired so far.
int nfsmount(const char* spec, const char* node, const unsigned long* flags, char** extra_opts, char** mount_opts,
             int running_bg)
{
    const kernel_facts& k = kernel();
    mount_client mc;
    kx_fd nfs_socket;
    nfs_settings s;
    nfs_mount_args& data = s.data;

    // Rejecting a length equal to MNT_PATH_MAX keeps room for the NUL that strcpy adds.
    if (std::strlen(spec) >= MNT_PATH_MAX) {
        kx_error_msg("excessively long host:dir argument");
        return NFSMOUNT_FAILED;
    }
    char hostdir[MNT_PATH_MAX];
    std::strcpy(hostdir, spec);
    char* colon = std::strchr(hostdir, ':');
    if (!colon) {
        kx_error_msg("directory to mount not in host:dir format");
        return NFSMOUNT_FAILED;
    }
    *colon = '\0';
    const char* hostname = hostdir;
    const char* dirname = colon + 1;
    // The colon has already been cut to a NUL, so this looks at the host part alone: "a,b:/x"
    // mounts /x from a, and commas in the directory stay.
    if (char* comma = std::strchr(hostdir, ',')) {
        *comma = '\0';
        kx_error_msg("warning: multiple hostnames not supported");
    }

    sockaddr_in server_addr{};
    server_addr.sin_family = AF_INET;
    if (!inet_aton(hostname, &server_addr.sin_addr) &&
        !resolve(hostname, &server_addr.sin_addr, "got bad hp->h_length"))
        return NFSMOUNT_FAILED;
    // Copied before the options are applied, so mounthost can redirect the MOUNT request while NFS
    // traffic still goes to server_addr.
    sockaddr_in mount_server_addr = server_addr;

    char* old_opts = *extra_opts;
    const char* old_text = old_opts ? old_opts : "";
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &server_addr.sin_addr, dotted, sizeof dotted);
    // The 10 covers the comma, "addr=" and the NUL, 7 bytes in all.
    if (std::strlen(old_text) + std::strlen(dotted) + 10 >= MNT_PATH_MAX) {
        kx_error_msg("excessively long option argument");
        return NFSMOUNT_FAILED;
    }
    // Must precede the parse, which cuts up the old text in place. "soft" becomes "soft,addr=" and
    // the address; an empty text gets no comma.
    kx_xasprintf(extra_opts, "%s%saddr=%s", old_text, *old_text ? "," : "", dotted);
    if (old_opts && !parse_nfs_options(old_opts, s))
        return NFSMOUNT_FAILED;

    data.flags = (s.soft ? NFS_MOUNT_SOFT : 0) | (s.intr ? NFS_MOUNT_INTR : 0) | (s.posix ? NFS_MOUNT_POSIX : 0) |
        (s.nocto ? NFS_MOUNT_NOCTO : 0) | (s.noac ? NFS_MOUNT_NOAC : 0);
    if (k.data_version >= 2 && s.tcp)
        data.flags |= NFS_MOUNT_TCP;
    if (k.data_version >= 3 && s.nolock)
        data.flags |= NFS_MOUNT_NONLM;

    u_long max_version = static_cast<u_long>(k.max_version);
    if (s.nfsvers > max_version || s.mountvers > max_version) {
        kx_error_msg("NFSv%d not supported!", static_cast<int>(s.nfsvers));
        return NFSMOUNT_FAILED;
    }
    // Keeps the MOUNT version in step with the NFS version, as it decides the kind of handle
    // returned: nfsvers=2 alone asks for MOUNT 1, nfsvers=3 for 3, and nfsvers=2 with mountvers=3
    // is lowered to 2.
    if (s.nfsvers) {
        if (!s.mountvers)
            s.mountvers = s.nfsvers < 3 ? 1 : s.nfsvers;
        if (s.mountvers > s.nfsvers)
            s.mountvers = s.nfsvers;
    }

    // In tenths of a second: 7 seconds for TCP, 0.7 for UDP. An explicit timeo=0 gets these too.
    if (data.timeo == 0)
        data.timeo = s.tcp ? 70 : 7;
    data.version = k.data_version;

    // A remount passes on the options alone, so it returns before a handle is requested or a
    // socket opened.
    if (*flags & MS_REMOUNT) {
        store_record(data, mount_opts);
        return 0;
    }

    if (s.mounthost) {
        // A text that is no valid address never stands for the broadcast one.
        if (s.mounthost[0] >= '0' && s.mounthost[0] <= '9') {
            if (!inet_aton(s.mounthost, &mount_server_addr.sin_addr)) {
                // inet_aton doesn't set h_errno, so it is filled in for the message.
                h_errno = HOST_NOT_FOUND;
                kx_herror_msg("%s", s.mounthost);
                return NFSMOUNT_FAILED;
            }
        } else if (!resolve(s.mounthost, &mount_server_addr.sin_addr, "got bad hp->h_length?")) {
            return NFSMOUNT_FAILED;
        }
    }

    pmap service{};
    if (!ask_mount_service(mc, &mount_server_addr, s, dirname, node, running_bg, &service))
        return NFSMOUNT_FAILED;

    // Follows the MOUNT version really used: 1 and 2 give NFS 2, and 3 gives NFS 3. The port
    // lookup below asks for this version.
    s.nfsvers = service.pm_vers < 2 ? 2 : service.pm_vers;
    if (!nfs_take_handle(mc.result, service.pm_vers, &data, hostname, dirname))
        return NFSMOUNT_FAILED;

    if (s.tcp && k.data_version < 3) {
        std::printf("NFS over TCP is not supported.\n");
        return NFSMOUNT_FAILED;
    }
    nfs_socket.reset(s.tcp ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!nfs_socket) {
        std::perror("nfs socket");
        return NFSMOUNT_FAILED;
    }
    // Binds to a reserved port, which takes privilege; many NFS servers refuse requests from other
    // ports.
    if (bindresvport(nfs_socket.get(), nullptr) < 0) {
        std::perror("nfs bindresvport");
        return NFSMOUNT_FAILED;
    }

    // The port option comes first, then the portmapper of the NFS server itself, then the default;
    // pmap_getport returns 0 when it finds none.
    u_short port = static_cast<u_short>(s.port);
    if (!port)
        port = pmap_getport(&server_addr, s.nfsprog, s.nfsvers, s.tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (!port)
        port = nfs_port_default;
    server_addr.sin_port = htons(port);
    if (k.revision <= revision(1, 3, 10) &&
        connect(nfs_socket.get(), reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr) < 0) {
        std::perror("nfs connect");
        return NFSMOUNT_FAILED;
    }
    // From here the record holds the open descriptor and nfs_socket no longer closes it, so a
    // failing return added below would have to close it.
    data.fd = nfs_socket.release();
    data.addr = server_addr;
    // Copied because hostname points into this function's local buffer.
    safe_strncpy(data.hostname, hostname, sizeof data.hostname);
    mc.release();

    store_record(data, mount_opts);
    return 0;
}

#endif
