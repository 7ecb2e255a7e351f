// mkdir: make directories, with -p their missing parents too.
#include "applets.h"
#include "kx.h"

#include <getopt.h>
#include <sys/stat.h>

namespace {
// Creates each operand as a directory and ends with 1 if one of them failed, though the later ones
// are still tried. Options become a bit mask, then a mode and flags for the shared directory
// maker.
constexpr struct option mkdir_long_options[] = {
    {"mode", required_argument, nullptr, 'm'},
    {"parents", no_argument, nullptr, 'p'},
    {nullptr, 0, nullptr, 0},
};
// Bits follow the letters' order in "m:p", so both must change together.
constexpr unsigned long MKDIR_MODE = 1;
constexpr unsigned long MKDIR_PARENTS = 2;
} // namespace

int mkdir_main(int argc, char** argv)
{
    char* mode_text = nullptr;
    kx_applet_long_options = mkdir_long_options;
    unsigned long opt = kx_getopt_ulflags(argc, argv, "m:p", &mode_text);

    // -1 stands for no -m given.
    long mode = -1;
    if (opt & MKDIR_MODE) {
        // A symbolic mode is relative to rwxrwxrwx.
        mode_t m = 0777;
        if (!kx_parse_mode(mode_text, &m))
            kx_error_msg_and_die("invalid mode `%s'", mode_text);
        mode = m;
    }
    int flags = (opt & MKDIR_PARENTS) ? FILEOP_RECURSIVE : 0;
    argv += optind;
    if (!*argv)
        kx_show_usage();

    int status = 0;
    for (; *argv; ++argv)
        if (kx_make_directory(*argv, mode, flags) != 0)
            status = 1;
    return status;
}
