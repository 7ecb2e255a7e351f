// Commands of this subsystem that are not built yet.
#include "applets.h"
#include "kx.h"

int init_main(int, char**) { return kx_not_built(); }
int reboot_main(int, char**) { return kx_not_built(); }
