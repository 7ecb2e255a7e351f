// Building DHCP messages and raw IPv4/UDP frames for the client tests.
#pragma once

#include "dhcp.h"

#include <arpa/inet.h>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace dhcpt {

inline uint32_t ip(const char* dotted) { return inet_addr(dotted); }

// A reply from a server: op 2, cookie, option 53 first.
inline dhcp_message reply(uint8_t type, uint32_t xid, const uint8_t* mac)
{
    dhcp_message m;
    init_header(&m, type);
    m.op = 2;
    m.xid = xid;
    std::memcpy(m.chaddr, mac, 6);
    return m;
}

// Appends raw option bytes (code, length, data...) to the option area.
inline void put(dhcp_message& m, std::initializer_list<int> bytes)
{
    std::vector<uint8_t> option;
    for (int b : bytes)
        option.push_back(static_cast<uint8_t>(b));
    int end = end_option(m.options);
    std::memcpy(m.options + end, option.data(), option.size());
    m.options[end + option.size()] = DHCP_END;
}

inline void put_ip(dhcp_message& m, int code, const char* dotted)
{
    uint32_t a = ip(dotted);
    auto* b = reinterpret_cast<uint8_t*>(&a);
    put(m, {code, 4, b[0], b[1], b[2], b[3]});
}

struct FrameOptions {
    int dport = 68;
    uint8_t vhl = 0x45;
    int total = -1;         // IP total length; -1: the real one
    int ulen = -1;          // UDP length; -1: total - 20
    bool udp_sum = true;    // compute the UDP checksum
    int udp_sum_value = -1; // force this value into the field
    bool bad_ip_sum = false;
    int dhcp_bytes = 548;
    int extra = 0; // bytes after the datagram
};

// An IPv4/UDP frame carrying the first dhcp_bytes of m, as a packet
// socket of datagram kind hands it over (no Ethernet header).
inline std::string frame(const dhcp_message& m, const FrameOptions& o = {})
{
    std::vector<uint8_t> f(28 + o.dhcp_bytes + o.extra, 0);
    std::memcpy(f.data() + 28, &m, o.dhcp_bytes > 996 ? 996 : o.dhcp_bytes);
    int total = o.total >= 0 ? o.total : 28 + o.dhcp_bytes;
    int ulen = o.ulen >= 0 ? o.ulen : total - 20;
    auto put16 = [&](int at, int v) {
        f[at] = uint8_t(v >> 8);
        f[at + 1] = uint8_t(v);
    };
    uint32_t src = ip("198.18.0.1"), dst = ip("255.255.255.255");
    // pseudo header first
    f[9] = 17;
    std::memcpy(&f[12], &src, 4);
    std::memcpy(&f[16], &dst, 4);
    put16(2, ulen);
    put16(20, 67);
    put16(22, o.dport);
    put16(24, ulen);
    if (o.udp_sum) {
        int span = total <= static_cast<int>(f.size()) ? total : static_cast<int>(f.size());
        uint16_t s = checksum(f.data(), span);
        put16(26, s);
    }
    if (o.udp_sum_value >= 0)
        put16(26, o.udp_sum_value);
    f[0] = o.vhl;
    put16(2, total);
    f[8] = 64;
    f[9] = 17;
    f[10] = f[11] = 0;
    put16(10, checksum(f.data(), 20) ^ (o.bad_ip_sum ? 1 : 0));
    return std::string(reinterpret_cast<char*>(f.data()), f.size());
}

} // namespace dhcpt
