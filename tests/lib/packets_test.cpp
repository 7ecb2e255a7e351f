// The ARP packet shared by the DHCP probe and arping.
#include "packets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

// Writes an ARP packet with arp_write for 6-byte and 8-byte hardware addresses, reads it back with
// arp_read, and then checks that the reader refuses each shorter length and headers with unfit
// fields.
TEST(ArpPacket, ReadsBackWhatWasWrittenAndRefusesEveryCutOfIt)
{
    for (int hlen : {6, 8}) {
        SCOPED_TRACE(hlen);
        const uint8_t sender[8] = {1, 2, 3, 4, 5, 6, 7, 8}, target[8] = {9, 10, 11, 12, 13, 14, 15, 16};
        // The four extra bytes keep the 0xee fill, which shows a write past the end, and later
        // serve as padding.
        uint8_t p[arp_packet_len(ARP_MAX_HLEN) + 4];
        std::memset(p, 0xee, sizeof(p));
        size_t len = arp_write(p, 1, ARP_REPLY, hlen, sender, inet_addr("192.0.2.1"), target, inet_addr("192.0.2.2"));
        // 8 header bytes, two 4-byte IP addresses and two hardware addresses: 28 bytes for length
        // 6, 32 for length 8.
        ASSERT_EQ(len, 16u + 2 * static_cast<size_t>(hlen));
        EXPECT_EQ(p[len], 0xee) << "nothing written past the packet";
        // Big-endian header: hardware type 1, IPv4, lengths, operation 2.
        const uint8_t head[8] = {0, 1, 8, 0, static_cast<uint8_t>(hlen), 4, 0, 2};
        EXPECT_EQ(std::memcmp(p, head, 8), 0);
        arp_view v;
        ASSERT_TRUE(arp_read(p, len, &v));
        EXPECT_EQ(v.htype, 1);
        EXPECT_EQ(v.operation, ARP_REPLY);
        EXPECT_EQ(v.hlen, hlen);
        EXPECT_EQ(std::memcmp(v.sender_hw, sender, hlen), 0);
        EXPECT_EQ(std::memcmp(v.target_hw, target, hlen), 0);
        EXPECT_EQ(v.sender_ip, inet_addr("192.0.2.1"));
        EXPECT_EQ(v.target_ip, inet_addr("192.0.2.2"));
        for (size_t cut = 0; cut < len; ++cut)
            EXPECT_FALSE(arp_read(p, cut, &v)) << cut;
        EXPECT_TRUE(arp_read(p, len + 4, &v)) << "padding after the packet is no fault";
    }
    // The header is valid as it stands, and each changed byte is put back before the next, so one
    // field is wrong at a time.
    uint8_t p[28] = {0, 1, 8, 0, 6, 4, 0, 1};
    arp_view v;
    p[2] = 0x86; // not IPv4
    EXPECT_FALSE(arp_read(p, 28, &v));
    p[2] = 8;
    p[5] = 16; // protocol addresses of another size
    EXPECT_FALSE(arp_read(p, 28, &v));
    p[5] = 4;
    p[4] = 200; // hardware addresses no link has
    EXPECT_FALSE(arp_read(p, sizeof(p), &v));
}
