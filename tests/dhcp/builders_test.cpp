// The client's five messages as they leave on the wire: every option of
// each kind byte for byte, the IP/UDP framing, and which transport.
#include "wan.h"

#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sstream>
#include <unistd.h>

using namespace dhcpt;

namespace {

const uint8_t mac[6] = {2, 0, 0, 0, 0x0a, 0x01};

using Bytes = std::vector<uint8_t>;

// Joins option blocks in the order given; the order matters because the messages are compared byte
// for byte.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each option is a code, a length and that many bytes. These are the maximum message size (4
// bytes), client identifier (9), host name (4) and vendor class (10), 27 bytes in all, matching
// the id and host the test configures.
const Bytes skeleton_tail = {0x39, 2,   4,   0,    0x3d, 7,   1,   2,   0,   0,   0,   0x0a, 1,  0x0c,
                             2,    'k', 'x', 0x3c, 8,    'M', 'S', 'F', 'T', ' ', '5', '.',  '0'};
const Bytes prl = {0x37, 10, 1, 3, 6, 15, 33, 43, 44, 46, 47, 121};
const Bytes req100 = {0x32, 4, 198, 18, 0, 100};
const Bytes srv1 = {0x36, 4, 198, 18, 0, 1};

struct Captured {
    Bytes ip; // the whole IP datagram
    bool broadcast_mac;
};

// Frames seen on isp0 for UDP port 67, one hex line each.
std::vector<Captured> read_capture(const std::string& path)
{
    std::vector<Captured> out;
    std::istringstream in(kxt::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        Captured c;
        // A line is B or U, a space, then two hex digits per byte: "B 4500" gives a broadcast
        // frame with the bytes 0x45 and 0x00.
        c.broadcast_mac = line[0] == 'B';
        for (size_t i = 2; i + 1 < line.size(); i += 2)
            c.ip.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        out.push_back(c);
    }
    return out;
}

} // namespace

TEST(ClientPackets, EveryKindOnTheWire)
{
    Wan w;
    if (!w.skip_reason.empty())
        GTEST_SKIP() << w.skip_reason;
    w.topo->addr(w.wan, "wan0", "198.18.0.100/24");
    std::string capture = w.dir.path() + "/capture";
    const kxt::Ready listening{w.dir.path() + "/listening"};
    w.server_box->start([capture, listening] {
        // A SOCK_DGRAM packet socket strips the link header, so the buffer starts at the IP
        // header; whether the frame was a broadcast is known only from the address recvfrom fills
        // in.
        int fd = packet_socket("isp0", ETH_P_IP, SOCK_DGRAM);
        if (fd < 0)
            return 1;
        // Signalled only once the socket is open, so the first message cannot be sent before
        // anyone listens.
        listening.ready();
        for (;;) {
            uint8_t buf[2048];
            sockaddr_ll from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // 28 is a 20-byte IP header plus 8 of UDP; byte 9 is the protocol (17 is UDP) and byte
            // 23 the low half of the destination port. A failed receive returns -1 and is skipped
            // here too.
            if (n < 28 || buf[9] != 17 || buf[23] != 67)
                continue;
            std::string line = from.sll_pkttype == PACKET_BROADCAST ? "B " : "U ";
            for (ssize_t i = 0; i < n; ++i) {
                char h[3];
                std::snprintf(h, sizeof(h), "%02x", buf[i]);
                line += h;
            }
            kxt::append_file(capture, line + "\n");
        }
    });
    ASSERT_TRUE(listening.wait());

    struct Case {
        const char* name;
        std::function<int()> send;
        uint8_t type;
        uint32_t xid; // 0: a fresh one
        const char* ciaddr;
        Bytes options; // after 53 and the skeleton
        // Decides three expectations: the byte count the send function returns, broadcast or
        // unicast framing, and the IP addresses.
        bool kernel;   // through the kernel, to the server
        int flags;
    };
    // Kept in network byte order, as the field is in the message, so it can be compared by copying
    // its bytes.
    const uint32_t x = htonl(0x11223344);
    const uint32_t a100 = ip("198.18.0.100"), s1 = ip("198.18.0.1");
    const Case cases[] = {
        {"discover", [=] { return send_discover(x, 0); }, DHCPDISCOVER, x, "0.0.0.0", prl, false, 0x8000},
        {"discover asking for an address", [=] { return send_discover(x, a100); }, DHCPDISCOVER, x, "0.0.0.0",
         cat({req100, prl}), false, 0x8000},
        {"select", [=] { return send_selecting(x, s1, a100); }, DHCPREQUEST, x, "0.0.0.0", cat({req100, srv1, prl}),
         false, 0x8000},
        {"renew to the server", [=] { return send_renew(x, s1, a100); }, DHCPREQUEST, x, "198.18.0.100", prl, true,
         0x8000},
        {"rebind by broadcast", [=] { return send_renew(x, 0, a100); }, DHCPREQUEST, x, "198.18.0.100", prl, false,
         0x8000},
        {"release", [=] { return send_release(s1, a100); }, DHCPRELEASE, 0, "198.18.0.100", srv1, true, 0x8000},
        {"decline", [=] { return send_decline(x, s1, a100); }, DHCPDECLINE, x, "0.0.0.0", cat({req100, srv1}), false,
         0x8000},
        {"unicast switch",
         [=] {
             set_runtime_dhcp_flags(1);
             return send_discover(x, 0);
         },
         DHCPDISCOVER, x, "0.0.0.0", prl, false, 0},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sent = w.client_box->call([&] {
            client_config.ifindex = static_cast<int>(if_nametoindex("wan0"));
            std::memcpy(client_config.arp, mac, 6);
            // Static because client_config keeps only pointers to these arrays, which must outlive
            // this function.
            static uint8_t id[9] = {0x3d, 7, 1, 2, 0, 0, 0, 0x0a, 1};
            static uint8_t host[4] = {0x0c, 2, 'k', 'x'};
            client_config.clientid = id;
            client_config.hostname = host;
            // The kernel path counts only the 548-byte DHCP message; the raw path builds its own
            // headers and counts 20 + 8 + 548 = 576.
            return c.send() == (c.kernel ? 548 : 576) ? 0 : 1;
        });
        ASSERT_EQ(sent, 0);
        ASSERT_TRUE(wait_until([&] { return read_capture(capture).size() > seen; }, 3000));
        std::vector<Captured> all = read_capture(capture);
        // seen is the number of frames already dealt with, so this is the first one captured since
        // the previous case.
        Captured f = all[seen];
        seen = all.size();

        const Bytes& d = f.ip;
        ASSERT_EQ(d.size(), c.kernel ? 576u : 576u);
        EXPECT_EQ(d[0], 0x45);
        EXPECT_EQ(d[2] << 8 | d[3], 576);
        // Summing a header together with its own checksum field gives 0 when the checksum is
        // right.
        EXPECT_EQ(checksum(d.data(), 20), 0);
        EXPECT_EQ(d[9], 17);
        EXPECT_EQ(d[20] << 8 | d[21], 68);
        // The UDP length counts its own header: 8 + 548 = 556.
        EXPECT_EQ(d[24] << 8 | d[25], 556);
        if (!c.kernel) {
            EXPECT_TRUE(f.broadcast_mac);
            EXPECT_EQ(d[8], 64);
            EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 20), (Bytes{0, 0, 0, 0, 255, 255, 255, 255}));
            // The UDP checksum over the pseudo header checks out.
            Bytes p(d);
            // Turns the IP header of the copy into the pseudo header: protocol, UDP length and the
            // two addresses, everything else zero. TTL and header checksum must go, as they are
            // not part of the UDP sum. The length may sit in bytes 2 and 3 because the sum does
            // not depend on the order of 16-bit words.
            std::fill(p.begin(), p.begin() + 12, 0);
            p[9] = 17;
            p[2] = d[24], p[3] = d[25];
            std::copy(d.begin() + 12, d.begin() + 20, p.begin() + 12);
            EXPECT_EQ(checksum(p.data(), 576), 0);
        } else {
            EXPECT_FALSE(f.broadcast_mac);
            EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 20), (Bytes{198, 18, 0, 100, 198, 18, 0, 1}));
        }

        dhcp_message m;
        std::memcpy(&m, d.data() + 28, 548);
        Bytes head(reinterpret_cast<uint8_t*>(&m), reinterpret_cast<uint8_t*>(&m) + 12);
        // Operation, hardware type, address length and hops, then four bytes of transaction id,
        // two of seconds and two of flags; 0x8000 becomes 0x80, 0x00.
        Bytes expect_head = {1, 1, 6, 0, 0, 0, 0, 0, 0, 0, uint8_t(c.flags >> 8), uint8_t(c.flags)};
        if (c.xid)
            std::memcpy(expect_head.data() + 4, &c.xid, 4);
        else
            std::memcpy(expect_head.data() + 4, &m.xid, 4);
        EXPECT_EQ(head, expect_head);
        if (!c.xid) {
            EXPECT_NE(m.xid, x) << "a release takes a fresh transaction id";
        }
        EXPECT_EQ(m.ciaddr, ip(c.ciaddr));
        EXPECT_EQ(m.yiaddr | m.siaddr | m.giaddr, 0u);
        EXPECT_EQ(Bytes(m.chaddr, m.chaddr + 16), (Bytes{2, 0, 0, 0, 0x0a, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        // sname (64 bytes) and file (128) are adjacent, so one range of 192 covers both.
        EXPECT_EQ(Bytes(m.sname, m.file + 128), Bytes(192, 0));
        EXPECT_EQ(ntohl(m.cookie), DHCP_MAGIC);
        Bytes options = cat({{0x35, 1, c.type}, skeleton_tail, c.options, {0xff}});
        // For a plain discover that is 3 + 27 + 12 bytes and the end mark, 43 in all; the rest of
        // the 308 must be zero.
        options.resize(308, 0);
        EXPECT_EQ(Bytes(m.options, m.options + 308), options);
    }
}

TEST(ClientPackets, LongIdentifiersStillLeaveAWellFormedMessage)
{
    // -c of 255 bytes and -H of 30: the request list no longer fits, and is
    // left out with its message instead of running past the 308 bytes.
    static uint8_t id[257] = {0x3d, 255};
    static uint8_t host[32] = {0x0c, 30};
    std::memset(id + 2, 'i', 255);
    std::memset(host + 2, 'h', 30);
    client_config.clientid = id;
    client_config.hostname = host;
    dhcp_message m;
    client_init_packet(&m, DHCPDISCOVER);
    testing::internal::CaptureStdout();
    add_param_request_list(&m);
    std::string out = testing::internal::GetCapturedStdout();
    client_config.clientid = nullptr;
    client_config.hostname = nullptr;
    EXPECT_EQ(out, "error, Option 0x37 did not fit into the packet!\n");
    int end = end_option(m.options);
    // Type 3, message size 4, identifier 257, host name 32 and vendor class 10 put the end mark at
    // index 306. The 12-byte request list would need room up to 318.
    EXPECT_LE(end, 306);
    EXPECT_EQ(m.options[end], DHCP_END);
    EXPECT_EQ(get_option(&m, DHCP_PARAM_REQ), nullptr);
    for (int i = end + 1; i < 756; ++i)
        ASSERT_EQ(m.options[i], 0) << i;
}

TEST(ClientPackets, BroadcastSwitch)
{
    struct Step {
        std::function<void()> act;
        int value;
    };
    // The switch is state shared within the process, so the test sets a known start here and puts
    // 0 back at the end.
    set_runtime_dhcp_flags(0);
    // Inverting gives 0 from 1 and 1 from any other value tried. So two inversions bring 1 back to
    // 1, but take 5 through 1 to 0.
    const Step steps[] = {
        {[] { invert_runtime_dhcp_flags(); }, 1},
        {[] { invert_runtime_dhcp_flags(); }, 0},
        {[] { set_runtime_dhcp_flags(5); }, 5},
        {[] { invert_runtime_dhcp_flags(); }, 1},
        {[] {
             set_runtime_dhcp_flags(1);
             invert_runtime_dhcp_flags();
             invert_runtime_dhcp_flags();
         },
         1},
        {[] {
             set_runtime_dhcp_flags(5);
             invert_runtime_dhcp_flags();
             invert_runtime_dhcp_flags();
         },
         0},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(get_runtime_dhcp_flags(), s.value);
        dhcp_message m;
        client_init_packet(&m, DHCPRELEASE);
        // Only the value 1 clears the broadcast flag; 5 leaves it set just as 0 does.
        EXPECT_EQ(ntohs(m.flags), s.value == 1 ? 0 : 0x8000);
    }
    set_runtime_dhcp_flags(0);
}
