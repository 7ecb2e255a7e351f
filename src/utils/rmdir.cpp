// rmdir: remove empty directories, with -p their parents too.
#include "applets.h"
#include "kx.h"

#include <libgen.h>
#include <unistd.h>

int rmdir_main(int argc, char** argv)
{
    unsigned long parents = kx_getopt_ulflags(argc, argv, "p");
    argv += optind;
    if (!*argv)
        kx_show_usage();

    int status = 0;
    for (; *argv; ++argv) {
        char* path = *argv;
        // An operand that begins with '.' walks up through "." as well.
        bool through_dot = path[0] == '.';
        for (;;) {
            if (rmdir(path) != 0) {
                kx_perror_msg("`%s'", path);
                status = 1;
                break;
            }
            if (!parents)
                break;
            path = dirname(path);
            if (!through_dot && path[0] == '.' && path[1] == '\0')
                break;
        }
    }
    return status;
}
