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

int ls_main(int, char**) { return not_built(); }
int df_main(int, char**) { return not_built(); }
int ps_main(int, char**) { return not_built(); }
int kill_main(int, char**) { return not_built(); }
