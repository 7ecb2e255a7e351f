// The ARP packet of IPv4 over a link, and the Internet checksum.
#include "packets.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/ethernet.h>

// Builds and reads IPv4 ARP packets in the caller's buffers and computes the Internet checksum.
// arp_write and arp_read share one layout whose offsets follow from hlen: with 6-byte hardware
// addresses, the sender's IP is at 14, the target's hardware address at 18 and its IP at 24.
size_t arp_write(uint8_t* packet, uint16_t htype, uint16_t operation, int hlen, const uint8_t* sender_hw,
                 uint32_t sender_ip, const uint8_t* target_hw, uint32_t target_ip)
{
    put_be16(packet, htype);
    put_be16(packet + 2, ETHERTYPE_IP);
    packet[4] = static_cast<uint8_t>(hlen);
    packet[5] = 4;
    put_be16(packet + 6, operation);
    uint8_t* at = packet + ARP_HEADER_LEN;
    std::memcpy(at, sender_hw, hlen);
    std::memcpy(at + hlen, &sender_ip, 4);
    std::memcpy(at + hlen + 4, target_hw, hlen);
    std::memcpy(at + 2 * hlen + 4, &target_ip, 4);
    return arp_packet_len(hlen);
}

bool arp_read(const uint8_t* packet, size_t length, arp_view* view)
{
    if (length < ARP_HEADER_LEN)
        return false;
    arp_view v{};
    v.htype = get_be16(packet);
    v.ptype = get_be16(packet + 2);
    v.hlen = packet[4];
    v.plen = packet[5];
    v.operation = get_be16(packet + 6);
    // The length needed depends on the packet's own hlen, so this check can only follow the
    // header's. A refusal leaves *view untouched.
    if (v.ptype != ETHERTYPE_IP || v.plen != 4 || v.hlen > ARP_MAX_HLEN || length < arp_packet_len(v.hlen))
        return false;
    const uint8_t* at = packet + ARP_HEADER_LEN;
    v.sender_hw = at;
    std::memcpy(&v.sender_ip, at + v.hlen, 4);
    v.target_hw = at + v.hlen + 4;
    std::memcpy(&v.target_ip, at + 2 * v.hlen + 4, 4);
    *view = v;
    return true;
}

uint16_t checksum(const void* buffer, int count)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < count; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < count)
        sum += static_cast<uint32_t>(bytes[i] << 8);
    // Folds carries back in: the bytes ff ff 00 02 sum to 0x10001, fold to 2 and give 0xfffd. One
    // fold may carry again, hence the loop.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}
