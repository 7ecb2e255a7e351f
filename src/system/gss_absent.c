/* The static executable links libtirpc's archive, whose objects refer to
 * the GSS-API (Kerberos) for RPCSEC_GSS; this system has no Kerberos and
 * its NFS client authenticates with AUTH_SYS alone, so no call reaches
 * these. Each answers GSS_S_FAILURE, should one ever be made. */
#include <stddef.h>

/* The parameters are those of GSS-API, named for the definition only. */
#pragma GCC diagnostic ignored "-Wunused-parameter"

typedef unsigned int om_uint32;

#define GSS_FAILURE (13u << 16)

#define GSS_ABSENT(name, ...)                                                                                          \
    om_uint32 name(om_uint32* minor, __VA_ARGS__);                                                                     \
    om_uint32 name(om_uint32* minor, __VA_ARGS__)                                                                      \
    {                                                                                                                  \
        if (minor)                                                                                                     \
            *minor = 0;                                                                                                \
        return GSS_FAILURE;                                                                                            \
    }

GSS_ABSENT(gss_accept_sec_context, void* a, void* b, void* c, void* d, void* e, void* f, void* g, void* h, void* i,
           void* j)
GSS_ABSENT(gss_acquire_cred, void* a, om_uint32 b, void* c, int d, void* e, void* f, void* g)
GSS_ABSENT(gss_canonicalize_name, void* a, void* b, void* c)
GSS_ABSENT(gss_delete_sec_context, void* a, void* b)
GSS_ABSENT(gss_display_name, void* a, void* b, void* c)
GSS_ABSENT(gss_display_status, om_uint32 a, int b, void* c, void* d, void* e)
GSS_ABSENT(gss_duplicate_name, void* a, void* b)
GSS_ABSENT(gss_export_name, void* a, void* b)
GSS_ABSENT(gss_get_mic, void* a, om_uint32 b, void* c, void* d)
GSS_ABSENT(gss_import_name, void* a, void* b, void* c)
GSS_ABSENT(gss_init_sec_context, void* a, void* b, void* c, void* d, om_uint32 e, om_uint32 f, void* g, void* h,
           void* i, void* j, void* k, void* l)
GSS_ABSENT(gss_pname_to_uid, void* a, void* b, void* c)
GSS_ABSENT(gss_release_buffer, void* a)
GSS_ABSENT(gss_release_cred, void* a)
GSS_ABSENT(gss_release_name, void* a)
GSS_ABSENT(gss_sign, void* a, int b, void* c, void* d)
GSS_ABSENT(gss_unwrap, void* a, void* b, void* c, void* d, void* e)
GSS_ABSENT(gss_verify_mic, void* a, void* b, void* c, void* d)
GSS_ABSENT(gss_wrap, void* a, int b, int c, void* d, void* e, void* f)
GSS_ABSENT(gss_wrap_size_limit, void* a, int b, int c, om_uint32 d, void* e)

/* The name types of GSS-API: none here. */
void* GSS_C_NT_HOSTBASED_SERVICE = NULL;
void* GSS_C_NT_USER_NAME = NULL;
