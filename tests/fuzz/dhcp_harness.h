// Set-up shared by the DHCP harnesses.
#pragma once

#include "dhcp.h"
#include "fuzz_support.h"

#include <cstdlib>

namespace kxfuzz {

// A private network, the daemons' messages off and the message-log
// library's lines thrown away.
inline void quiet_dhcp()
{
    isolate();
    ovrin_detached = 1;
    setenv("ZEMBRA_LOG", "/dev/null", 1);
}

} // namespace kxfuzz
