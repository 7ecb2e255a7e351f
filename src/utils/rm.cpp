// rm: remove files, with -r whole trees.
#include "applets.h"
#include "kx.h"

#include <cstring>

namespace {
constexpr unsigned long RM_FORCE = 1;
constexpr unsigned long RM_INTERACTIVE = 2;
constexpr unsigned long RM_RECURSIVE = 4 | 8; // -R and -r
} // namespace

int rm_main(int argc, char** argv)
{
    kx_opt_complementaly = "f-i:i-f";
    unsigned long opt = kx_getopt_ulflags(argc, argv, "fiRr");
    int flags = 0;
    if (opt & RM_FORCE)
        flags |= FILEOP_FORCE;
    if (opt & RM_INTERACTIVE)
        flags |= FILEOP_INTERACTIVE;
    if (opt & RM_RECURSIVE)
        flags |= FILEOP_RECURSIVE;

    argv += optind;
    if (!*argv) {
        if (flags & FILEOP_FORCE)
            return 0;
        kx_show_usage();
    }

    int status = 0;
    for (; *argv; ++argv) {
        // Also cuts the operand's trailing slashes before it is removed.
        const char* base = kx_get_last_path_component(*argv);
        if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
            kx_error_msg("cannot remove `.' or `..'");
            status = 1;
        } else if (remove_file(*argv, flags) < 0) {
            status = 1;
        }
    }
    return status;
}
