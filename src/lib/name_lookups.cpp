// Name lookups of the static executable. A static program can use only the
// name services built into the C library (files, and DNS for host names):
// one that nsswitch.conf names besides (systemd's, say) would be loaded as a
// shared module, bringing a second C library into the process, which then
// crashes. So the executable answers from files and DNS alone, whatever
// nsswitch.conf says. Its link routes each routine of name_lookups.def here
// (--wrap); the set-up runs at the first lookup, so that commands which look
// nothing up pay nothing for it.
#include <cstdint>
#include <initializer_list>
#include <grp.h>
#include <netdb.h>
#include <nss.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>

namespace {
void use_builtin_name_services()
{
    static bool done;
    if (done)
        return;
    done = true;
    for (const char* database : {"passwd", "group", "initgroups", "shadow", "networks", "protocols", "services"})
        __nss_configure_lookup(database, "files");
    __nss_configure_lookup("hosts", "files dns");
}
} // namespace

extern "C" {
#define KX_LOOKUP(type, name, parameters, arguments)                                                                   \
    type __real_##name parameters;                                                                                     \
    type __wrap_##name parameters                                                                                      \
    {                                                                                                                  \
        use_builtin_name_services();                                                                                   \
        return __real_##name arguments;                                                                                \
    }
#include "name_lookups.def"
#undef KX_LOOKUP
}
