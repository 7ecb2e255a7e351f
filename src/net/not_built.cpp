// Commands of this subsystem that are not built yet.
#include "applets.h"
#include "kx.h"

int arping_main(int, char**) { return kx_not_built(); }
int brctl_main(int, char**) { return kx_not_built(); }
int ifconfig_main(int, char**) { return kx_not_built(); }
int ping_main(int, char**) { return kx_not_built(); }
int route_main(int, char**) { return kx_not_built(); }
int tftp_main(int, char**) { return kx_not_built(); }
