// What arping does with a packet its link socket receives.
//
// Input: a flag byte (bits 0-2: the link-level packet type; bit 3: an FDDI
// link; bit 4: duplicate-address mode; bit 5: no source address; bit 6:
// quiet), then the ARP packet as the kernel hands it over.
#include "diag.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <net/if_arp.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t flags = data[0];
    arping_state st;
    st.me.sll_family = AF_PACKET;
    st.me.sll_hatype = ARPHRD_ETHER;
    st.me.sll_halen = 6;
    const uint8_t own[6] = {2, 0, 0, 0, 0, 1};
    std::memcpy(st.me.sll_addr, own, 6);
    st.he = st.me;
    std::memset(st.he.sll_addr, 0xff, 6);
    st.dad = flags & 0x10;
    st.src = flags & 0x20 ? 0 : inet_addr("192.0.2.1");
    st.dst = inet_addr("192.0.2.2");
    st.quiet = flags & 0x40;
    sockaddr_ll from{};
    from.sll_family = AF_PACKET;
    from.sll_pkttype = flags & 7;
    from.sll_hatype = flags & 8 ? ARPHRD_FDDI : ARPHRD_ETHER;
    // A copy of exactly the bytes that arrived.
    size_t length = size - 1;
    auto* packet = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    std::memcpy(packet, data + 1, length);
    int accepted = arping_receive(st, packet, length, from);
    std::free(packet);
    if (accepted != st.received || (accepted && length < 28))
        abort();
    return 0;
}
