// The client's raw receive and its IP/UDP checks, fed through a datagram
// socket pair; the UDP receive; the Internet checksum.
#include "dhcp.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace dhcpt;

namespace {

const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};

// A datagram pair keeps message boundaries, so one send() reaches the receiver as one read of
// exactly that length. Tests write to fd[1] and hand fd[0] to the function under test.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fd), 0); }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void send(const std::string& bytes) { ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

dhcp_message offer()
{
    dhcp_message m = reply(DHCPOFFER, 0x12345678, mac);
    m.yiaddr = ip("198.18.0.100");
    put_ip(m, DHCP_SERVER_ID, "198.18.0.1");
    return m;
}

} // namespace

TEST(Checksum, Rfc1071VectorsAndOddLength)
{
    // The big-endian words 0001, f203, f4f5 and f6f7 add up to 0x2ddf0; folding in the carry gives
    // 0xddf2, whose complement is 0x220d.
    const uint8_t v[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(checksum(v, 8), 0x220d);
    // An odd last byte is the high half of a word.
    const uint8_t odd[] = {0x01};
    EXPECT_EQ(checksum(odd, 1), 0xfeff);
    // Summing a buffer together with its own checksum gives 0.
    uint8_t w[10] = {0x45, 0, 0x02, 0x40, 0x12, 0x34};
    uint16_t s = checksum(w, 8);
    // The high byte goes first, matching how checksum() pairs bytes into words. Here s is 0xa68b;
    // stored as 8b a6, the total would not come to 0.
    w[8] = uint8_t(s >> 8);
    w[9] = uint8_t(s);
    EXPECT_EQ(checksum(w, 10), 0);
}

// A positive result is the number of DHCP bytes, -2 a frame that was read but refused, and -1 is
// kept for a failed read. A full frame has a total length of 20 + 8 + 548 = 576.
TEST(RawReceive, AcceptsGoodFramesAndRejectsEachBrokenField)
{
    dhcp_message m = offer();
    struct Case {
        const char* name;
        FrameOptions o;
        int expected;
    };
    FrameOptions zero_sum;
    zero_sum.udp_sum = false;
    FrameOptions wrong_sum;
    wrong_sum.udp_sum_value = 0x1234;
    FrameOptions port67;
    port67.dport = 67;
    FrameOptions ip_options;
    ip_options.vhl = 0x46;
    FrameOptions bad_ip;
    bad_ip.bad_ip_sum = true;
    FrameOptions tail;
    tail.extra = 30;
    FrameOptions short_frame; // total length beyond what arrived
    short_frame.total = 28 + 548 + 10;
    FrameOptions ulen;
    // A matching UDP length would be 576 - 20 = 556; 548 leaves out the 8-byte UDP header.
    ulen.ulen = 548;
    FrameOptions tiny; // total 20, UDP length 0: no DHCP at all
    tiny.total = 20;
    tiny.ulen = 0;
    // A UDP checksum of 0 is not checked, so a checksum mismatch cannot be what gets this frame
    // refused.
    tiny.udp_sum = false;
    FrameOptions below_cookie; // fixed part only, no cookie
    below_cookie.dhcp_bytes = 239;
    FrameOptions cookie_only;
    cookie_only.dhcp_bytes = 240;
    const Case cases[] = {
        {"good", {}, 548},
        {"udp checksum 0 is not checked", zero_sum, 548},
        {"wrong udp checksum", wrong_sum, -2},
        {"port 67", port67, -2},
        {"ip options", ip_options, -2},
        {"bad ip checksum is a rejected frame, not a read error", bad_ip, -2},
        {"bytes past the total length are ignored", tail, 548},
        {"fewer bytes than the total length", short_frame, -2},
        {"udp length not total - 20", ulen, -2},
        {"total length 20", tiny, -2},
        {"shorter than the fixed part and cookie", below_cookie, -2},
        {"fixed part and cookie", cookie_only, 240},
    };
    for (const Case& c : cases) {
        Pair p;
        p.send(frame(m, c.o));
        dhcp_message got;
        // The 0xaa fill keeps leftover stack contents from passing for received data in the
        // comparison below.
        std::memset(&got, 0xaa, sizeof(got));
        int r = get_raw_packet(&got, p.fd[0]);
        EXPECT_EQ(r, c.expected) << c.name;
        if (r > 0) {
            EXPECT_EQ(got.xid, m.xid) << c.name;
            EXPECT_EQ(std::memcmp(&got, &m, r), 0) << c.name;
        }
    }
}

TEST(RawReceive, ChecksumSentAsAllOnesIsAccepted)
{
    // Tune two word-aligned bytes (unused sname) so the datagram's checksum
    // computes to 0, which a sender puts on the wire as 0xFFFF.
    dhcp_message m = offer();
    FrameOptions o;
    std::string f = frame(m, o);
    // The UDP checksum sits 6 bytes into the UDP header, which follows the 20-byte IP header:
    // offset 26.
    uint16_t field = uint16_t(uint8_t(f[26]) << 8 | uint8_t(f[27]));
    // If the datagram sums to S, its checksum field is ~S. Putting ~S into a word that was zero
    // raises the sum to 0xffff, whose complement is 0. For example, S = 0x1234 gives the field
    // 0xedcb, and the two add up to 0xffff.
    m.sname[0] = uint8_t(field >> 8);
    m.sname[1] = uint8_t(field);
    o.udp_sum_value = 0xffff;
    f = frame(m, o);
    o.udp_sum_value = -1;
    // With -1 the frame carries the computed checksum. Seeing 0 here confirms the tuning;
    // otherwise the 0xffff in f would just be a wrong checksum.
    ASSERT_EQ(frame(m, o).substr(26, 2), std::string("\0\0", 2));

    Pair p;
    p.send(f);
    dhcp_message got;
    EXPECT_EQ(get_raw_packet(&got, p.fd[0]), 548);
}

TEST(RawReceive, ShortMessageLeavesNoStaleBytes)
{
    dhcp_message m = offer();
    Pair p;
    FrameOptions o;
    o.dhcp_bytes = 260;
    p.send(frame(m, o));
    dhcp_message got;
    std::memset(&got, 0xaa, sizeof(got));
    ASSERT_EQ(get_raw_packet(&got, p.fd[0]), 260);
    auto* bytes = reinterpret_cast<uint8_t*>(&got);
    // The buffer was full of 0xaa, so these zeros can only come from get_raw_packet clearing what
    // the 260 received bytes do not cover.
    for (size_t i = 260; i < sizeof(got); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

TEST(RawReceive, BadMagicIsLogged)
{
    dhcp_message m = offer();
    m.cookie = 0;
    Pair p;
    p.send(frame(m));
    dhcp_message got;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_raw_packet(&got, p.fd[0]), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error, received bogus message (bad magic) -- ignoring\n");
}

TEST(RawReceive, ReadErrorIsMinusOne)
{
    dhcp_message got;
    EXPECT_EQ(get_raw_packet(&got, -1), -1);
}

// The vendor class has to match in full and op has to be 1: the longer "MSFT 98 and more", the
// shorter "MSFT 9" and op 2 all leave the bit clear.
TEST(UdpReceive, VendorClassMsft98GetsTheBroadcastBit)
{
    struct Case {
        std::string vendor;
        int op;
        bool broadcast;
    };
    const Case cases[] = {
        {"MSFT 98", 1, true}, {"MSFT 5.0", 1, false}, {"MSFT 98 and more", 1, false},
        {"MSFT 9", 1, false}, {"MSFT 98", 2, false},
    };
    for (const Case& c : cases) {
        dhcp_message m;
        init_header(&m, DHCPREQUEST);
        m.op = static_cast<uint8_t>(c.op);
        std::vector<int> opt = {DHCP_VENDOR, int(c.vendor.size())};
        // An option is a code byte, a length byte and the value, so "MSFT 98" is stored with
        // length 7. A value of up to 62 bytes fits here.
        uint8_t o[64] = {DHCP_VENDOR, static_cast<uint8_t>(c.vendor.size())};
        std::memcpy(o + 2, c.vendor.data(), c.vendor.size());
        add_option_string(m.options, o);
        Pair p;
        p.send(std::string(reinterpret_cast<char*>(&m), 548));
        dhcp_message got;
        EXPECT_EQ(get_packet(&got, p.fd[0]), 548);
        EXPECT_EQ((ntohs(got.flags) & BROADCAST_FLAG) != 0, c.broadcast) << c.vendor << " op " << c.op;
    }
    dhcp_message m;
    init_header(&m, DHCPREQUEST);
    // A wrong cookie gives -2 as on the raw path, but the logged text differs between the two
    // receives.
    m.cookie = 1;
    Pair p;
    p.send(std::string(reinterpret_cast<char*>(&m), 548));
    dhcp_message got;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_packet(&got, p.fd[0]), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error, received bogus message, ignoring\n");
}
