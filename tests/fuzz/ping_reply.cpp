// What ping does with the datagrams its raw socket receives.
//
// Input: a byte for the data size (0 to 255), a byte of flags (bit 0:
// quiet), then datagrams, each two length bytes (big-endian) and that many
// bytes, IP header included.
#include "diag.h"
#include "kx.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_applet_name = "ping";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    ping_state st;
    st.datalen = data[0];
    st.quiet = data[1] & 1;
    st.ident = 0x1234;
    st.ntransmitted = 3;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("192.0.2.2");
    int datagrams = 0;
    size_t at = 2;
    while (at + 2 <= size) {
        size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (length > size - at)
            length = size - at;
        auto* datagram = static_cast<uint8_t*>(std::malloc(length ? length : 1));
        std::memcpy(datagram, data + at, length);
        ping_receive(st, datagram, length, from);
        std::free(datagram);
        ++datagrams;
        at += length;
    }
    if (st.nreceived < 0 || st.nrepeats < 0 || st.nreceived + st.nrepeats > datagrams)
        abort();
    return 0;
}
