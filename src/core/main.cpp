// The process entry.
#include "applets.h"

int main(int argc, char** argv)
{
    // Without a name there is nothing to dispatch on, and a set-user-id copy
    // must never take the environment for its arguments.
    if (argc < 1 || !argv[0])
        return 1;
    return kx_main(argc, argv);
}
