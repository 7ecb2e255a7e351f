// Commands of this subsystem that are not built yet.
#include "applets.h"
#include "kx.h"

int arping_main(int, char**) { return kx_not_built(); }
int ping_main(int, char**) { return kx_not_built(); }
int tftp_main(int, char**) { return kx_not_built(); }
