// A DHCP message as the client receives it: a raw IPv4/UDP frame through
// the packet socket's path with its header and checksum checks, or a UDP
// payload through the kernel socket's; then the client's readers of an
// accepted message.
//
// Input: a mode byte (bit 0: the kernel socket's path; bits 1 and 2: fill
// in the IP header and the UDP checksums so that the checks after them are
// reached too), then the frame or payload.
#include "dhcp_harness.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint16_t get16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
void put16(std::vector<uint8_t>& f, size_t at, uint16_t v)
{
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}

void fill_checksums(std::vector<uint8_t>& f, bool ip, bool udp)
{
    if (ip && f.size() >= 20) {
        put16(f, 10, 0);
        put16(f, 10, checksum(f.data(), 20));
    }
    size_t total = f.size() >= 20 && get16(f, 2) < f.size() ? get16(f, 2) : f.size();
    if (udp && total >= 28) {
        // Over the pseudo header in place of the IP header, as the reader sums.
        std::vector<uint8_t> p(f.begin(), f.begin() + static_cast<long>(total));
        std::fill(p.begin(), p.begin() + 12, 0);
        p[9] = IPPROTO_UDP;
        p[2] = f[24];
        p[3] = f[25];
        put16(p, 26, 0);
        uint16_t sum = checksum(p.data(), static_cast<int>(total));
        put16(f, 26, sum ? sum : 0xffff);
    }
}

bool inside(const uint8_t* from, int length, const uint8_t* area, int size)
{
    return from >= area && from + length <= area + size;
}

// What the client reads from an accepted message, as it reads it.
void read_like_the_client(dhcp_message& m)
{
    static constexpr int fixed[][2] = {{DHCP_SUBNET, 4},     {DHCP_ROUTER, 4},    {DHCP_REQUESTED_IP, 4},
                                       {DHCP_LEASE_TIME, 4}, {DHCP_SERVER_ID, 4}, {DHCP_MESSAGE_TYPE, 1}};
    static constexpr int read_codes[] = {DHCP_SUBNET,       DHCP_ROUTER,     DHCP_DNS_SERVER,     DHCP_HOST_NAME,
                                         DHCP_STATIC_ROUTE, DHCP_LEASE_TIME, DHCP_OPTION_OVER,    DHCP_MESSAGE_TYPE,
                                         DHCP_SERVER_ID,    DHCP_MESSAGE,    DHCP_CLASSLESS_ROUTE};
    for (int code : read_codes) {
        const uint8_t* p = get_option(&m, code);
        if (!p)
            continue;
        int length = p[-1];
        if (p[-2] != code)
            abort();
        if (!inside(p - 2, length + 2, m.options, sizeof m.options) &&
            !inside(p - 2, length + 2, m.file, sizeof m.file) && !inside(p - 2, length + 2, m.sname, sizeof m.sname))
            abort();
        for (const auto& [c, least] : fixed)
            if (c == code && length < least)
                abort();
    }
    dhcp_result_record record;
    int length = build_result_record(&m, client_event::bound, &record);
    if (record.routes > MAX_ROUTES || length != 28 + 32 * static_cast<int>(record.routes))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::quiet_dhcp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1500)
        return 0;
    unsigned mode = data[0];
    std::vector<uint8_t> frame(data + 1, data + size);
    dhcp_message m;
    int got;
    if (mode & 1) {
        got = get_packet(&m, kxfuzz::datagram(frame.data(), frame.size()));
    } else {
        fill_checksums(frame, mode & 2, mode & 4);
        got = get_raw_packet(&m, kxfuzz::datagram(frame.data(), frame.size()));
    }
    if (got >= 0)
        read_like_the_client(m);
    return 0;
}
