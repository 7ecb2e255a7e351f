// Commands of this subsystem that are not built yet.
#include "applets.h"
#include "kx.h"

namespace {
int not_built()
{
    kx_error_msg("not built yet");
    return 1;
}
} // namespace

int arping_main(int, char**) { return not_built(); }
int brctl_main(int, char**) { return not_built(); }
int ifconfig_main(int, char**) { return not_built(); }
int ping_main(int, char**) { return not_built(); }
int route_main(int, char**) { return not_built(); }
int tftp_main(int, char**) { return not_built(); }
