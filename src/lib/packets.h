// Wire pieces that more than one command speaks: the ARP packet of IPv4
// over a link (the DHCP address probe, arping) and the Internet checksum
// (the DHCP transport, ping).
//
// An ARP packet here starts at the hardware type, as a packet socket of
// datagram kind carries it (no link header). Numbers on the wire are
// big-endian; IPv4 addresses are passed in network order, as stored.
#pragma once

#include <cstddef>
#include <cstdint>

// Big-endian numbers at any alignment.
inline void put_be16(uint8_t* at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* at, uint32_t v)
{
    put_be16(at, static_cast<uint16_t>(v >> 16));
    put_be16(at + 2, static_cast<uint16_t>(v));
}
inline uint16_t get_be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
inline uint32_t get_be32(const uint8_t* at) { return static_cast<uint32_t>(get_be16(at)) << 16 | get_be16(at + 2); }

constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

// Fixed header, then sender hardware and protocol address, then target
// hardware and protocol address.
constexpr size_t ARP_HEADER_LEN = 8;
// Hardware addresses longer than this are not ARP on any link we serve.
constexpr int ARP_MAX_HLEN = 8;
// The packet's length for hardware addresses of hlen bytes (28 on Ethernet).
constexpr size_t arp_packet_len(int hlen) { return ARP_HEADER_LEN + 2 * (static_cast<size_t>(hlen) + 4); }

// One ARP packet as read: the header numbers in host order, the addresses
// pointing into the packet (protocol addresses copied, network order).
struct arp_view {
    uint16_t htype;
    uint16_t ptype;
    uint8_t hlen;
    uint8_t plen;
    uint16_t operation;
    const uint8_t* sender_hw;
    uint32_t sender_ip;
    const uint8_t* target_hw;
    uint32_t target_ip;
};

// Writes an IPv4 ARP packet of hardware type htype with hlen-byte hardware
// addresses into packet (room for arp_packet_len(hlen) bytes): its length.
size_t arp_write(uint8_t* packet, uint16_t htype, uint16_t operation, int hlen, const uint8_t* sender_hw,
                 uint32_t sender_ip, const uint8_t* target_hw, uint32_t target_ip);

// Reads the packet of length bytes: false when fewer bytes arrived than
// its header and its IPv4 addresses need, or when it is not ARP for IPv4
// (protocol type 0x0800, 4-byte protocol addresses, at most ARP_MAX_HLEN
// hardware bytes). Nothing past length is looked at.
bool arp_read(const uint8_t* packet, size_t length, arp_view* view);

// RFC 1071 over bytes taken in network order (an odd last byte is the high
// half of a word); store the result with htons.
uint16_t checksum(const void* buffer, int count);
