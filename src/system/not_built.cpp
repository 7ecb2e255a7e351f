// Commands of this subsystem that are not built yet.
#include "applets.h"
#include "kx.h"

int insmod_main(int, char**) { return kx_not_built(); }
int lsmod_main(int, char**) { return kx_not_built(); }
int rmmod_main(int, char**) { return kx_not_built(); }
int mount_main(int, char**) { return kx_not_built(); }
int umount_main(int, char**) { return kx_not_built(); }
