// The MOUNT service's answer as the NFS client decodes it: the status with
// the file handle of versions 1 and 2, or the status, the handle of version
// 3 and the list of authentication flavours; then the handle taken into the
// kernel's mount record, and what was decoded freed as the RPC library
// frees a client's results.
//
// Input: a byte of settings (bit 0: version 3; bit 1: a whole RPC reply
// message around the answer, as it comes off the wire), then the bytes.
#include "fuzz_support.h"
#include "kx.h"
#include "nfs.h"

#include <cstdlib>
#include <cstring>

namespace {

template <typename T> xdrproc_t as_xdrproc(bool_t (*routine)(XDR*, T*))
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

// Decodes the answer from the bytes: true when it decoded whole.
bool decode(const uint8_t* data, size_t size, bool whole_reply, bool v3, mount_result* result)
{
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
    bool ok;
    if (whole_reply) {
        rpc_msg reply{};
        reply.acpted_rply.ar_verf = _null_auth;
        reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(result);
        reply.acpted_rply.ar_results.proc = v3 ? as_xdrproc(xdr_mountres3) : as_xdrproc(xdr_fhstatus);
        ok = xdr_replymsg(&xdrs, &reply);
        // The words as decoded, which need not be values of their types.
        int32_t stat, accept;
        memcpy(&stat, &reply.rm_reply.rp_stat, sizeof stat);
        memcpy(&accept, &reply.acpted_rply.ar_stat, sizeof accept);
        ok = ok && stat == MSG_ACCEPTED && accept == SUCCESS;
        // The verifier of an accepted reply is on the heap; a refused reply
        // holds other fields there.
        if (stat == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base) {
            xdrs.x_op = XDR_FREE;
            xdr_opaque_auth(&xdrs, &reply.acpted_rply.ar_verf);
        }
    } else {
        ok = v3 ? xdr_mountres3(&xdrs, &result->v3) : xdr_fhstatus(&xdrs, &result->v2);
    }
    xdr_destroy(&xdrs);
    return ok;
}

// The decoded answer within the protocol's bounds.
void check_decoded(const mount_result& r, bool v3)
{
    if (!v3 || r.v3.fhs_status != MNT3_OK)
        return;
    const mountres3_ok& ok = r.v3.mountinfo;
    if (ok.fhandle.fhandle3_len > NFS3_FHSIZE || ok.auth_flavours.auth_flavours_len > MNT_FLAVOURS_MAX)
        abort();
    // Every byte and flavour decoded is there to be read.
    volatile unsigned sum = 0;
    for (u_int i = 0; i < ok.fhandle.fhandle3_len; ++i)
        sum = sum + static_cast<unsigned char>(ok.fhandle.fhandle3_val[i]);
    for (u_int i = 0; i < ok.auth_flavours.auth_flavours_len; ++i)
        sum = sum + static_cast<unsigned>(ok.auth_flavours.auth_flavours_val[i]);
}

// The handle in the record: whole, of its length, nothing past it.
void check_record(const mount_result& r, bool v3, const nfs_mount_args& data)
{
    if (v3) {
        const fhandle3& fh = r.v3.mountinfo.fhandle;
        if (data.root_size != fh.fhandle3_len || !(data.flags & NFS_MOUNT_VER3))
            abort();
        if (data.root_size && memcmp(data.root_data, fh.fhandle3_val, data.root_size) != 0)
            abort();
        for (size_t i = data.root_size; i < sizeof data.root_data; ++i)
            if (data.root_data[i] != 0)
                abort();
        return;
    }
    if (data.root_size != NFS2_FHSIZE || memcmp(data.old_root, r.v2.fhs_fhandle, NFS2_FHSIZE) != 0 ||
        memcmp(data.root_data, r.v2.fhs_fhandle, NFS2_FHSIZE) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_applet_name = "mount";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool v3 = data[0] & 1;
    const bool whole_reply = data[0] & 2;
    mount_result result;
    memset(&result, 0, sizeof result);
    if (decode(data + 1, size - 1, whole_reply, v3, &result)) {
        check_decoded(result, v3);
        nfs_mount_args record{};
        if (nfs_take_handle(result, v3 ? 3 : 2, &record, "server", "/export"))
            check_record(result, v3, record);
    }
    // Whatever a decode allocated, also one that failed half-way.
    xdr_free(v3 ? as_xdrproc(xdr_mountres3) : as_xdrproc(xdr_fhstatus), reinterpret_cast<char*>(&result));
    return 0;
}
