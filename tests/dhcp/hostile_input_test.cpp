// Randomized hostile input (fixed seed, bounded): mutated and random DHCP
// messages through the option walk, the readers of replies and requests,
// the two receive paths and the server's handling of client messages.
#include "dhcp.h"
#include "frames.h"
#include "netns.h"
#include "server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <random>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Rng = std::mt19937;

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Quiet logging for the run, restored after.
struct Quiet {
    int detached = ovrin_detached;
    std::string zlog = getenv("ZEMBRA_LOG") ? getenv("ZEMBRA_LOG") : "";
    bool had_zlog = getenv("ZEMBRA_LOG") != nullptr;
    Quiet()
    {
        ovrin_detached = 1;
        setenv("ZEMBRA_LOG", "/dev/null", 1);
    }
    ~Quiet()
    {
        ovrin_detached = detached;
        if (had_zlog)
            setenv("ZEMBRA_LOG", zlog.c_str(), 1);
        else
            unsetenv("ZEMBRA_LOG");
    }
};

// Writes options into one area, back to back, ending with END or not.
void fill_area(Rng& rng, uint8_t* area, int size, bool overload_here)
{
    static constexpr uint8_t codes[] = {
        DHCP_SUBNET,       DHCP_ROUTER,     DHCP_DNS_SERVER,   DHCP_HOST_NAME,       DHCP_STATIC_ROUTE,
        DHCP_REQUESTED_IP, DHCP_LEASE_TIME, DHCP_MESSAGE_TYPE, DHCP_SERVER_ID,       DHCP_PARAM_REQ,
        DHCP_MAX_SIZE,     DHCP_VENDOR,     DHCP_CLIENT_ID,    DHCP_CLASSLESS_ROUTE, DHCP_PADDING,
    };
    int i = 0;
    if (overload_here && size > 3) {
        area[i++] = DHCP_OPTION_OVER;
        area[i++] = 1;
        area[i++] = static_cast<uint8_t>(pick(rng, 0, 3));
    }
    int count = pick(rng, 0, 12);
    for (int k = 0; k < count && i < size; ++k) {
        uint8_t code = codes[pick(rng, 0, static_cast<int>(sizeof(codes)) - 1)];
        if (pick(rng, 0, 9) == 0)
            code = static_cast<uint8_t>(pick(rng, 0, 255));
        if (code == DHCP_PADDING || code == DHCP_END) {
            area[i++] = code;
            continue;
        }
        int len = pick(rng, 0, 3) == 0 ? pick(rng, 0, 255) : pick(rng, 0, 12);
        area[i++] = code;
        if (i < size)
            area[i++] = static_cast<uint8_t>(len);
        for (int b = 0; b < len && i < size; ++b)
            area[i++] =
                static_cast<uint8_t>(code == DHCP_CLASSLESS_ROUTE && b == 0 ? pick(rng, 0, 40) : pick(rng, 0, 255));
    }
    if (i < size && pick(rng, 0, 4) != 0)
        area[i] = DHCP_END;
}

// A message as a hostile peer might send it: plausible options, overloaded
// fields, lengths running past areas, random bytes and flips.
dhcp_message hostile_message(Rng& rng)
{
    dhcp_message m;
    init_header(&m, static_cast<uint8_t>(pick(rng, 0, 9)));
    m.op = static_cast<uint8_t>(pick(rng, 0, 3));
    m.xid = 0x1234;
    for (int i = 0; i < 6; ++i)
        m.chaddr[i] = static_cast<uint8_t>(pick(rng, 0, 2));
    switch (pick(rng, 0, 3)) {
    case 0: // random option bytes
        for (uint8_t& b : m.options)
            b = static_cast<uint8_t>(pick(rng, 0, 255));
        break;
    case 1: // option 53 kept, then a walk that runs to the very end
        std::memset(m.options + 3, DHCP_PADDING, sizeof(m.options) - 3);
        m.options[pick(rng, 3, 755)] = static_cast<uint8_t>(pick(rng, 1, 255));
        if (pick(rng, 0, 1)) {
            m.options[754] = static_cast<uint8_t>(pick(rng, 1, 254));
            m.options[755] = static_cast<uint8_t>(pick(rng, 0, 9));
        }
        break;
    default:
        fill_area(rng, m.options + 3, static_cast<int>(sizeof(m.options)) - 3, pick(rng, 0, 1));
        break;
    }
    if (pick(rng, 0, 1)) {
        fill_area(rng, m.file, sizeof(m.file), pick(rng, 0, 3) == 0);
        fill_area(rng, m.sname, sizeof(m.sname), pick(rng, 0, 3) == 0);
    }
    int flips = pick(rng, 0, 4);
    auto* bytes = reinterpret_cast<uint8_t*>(&m);
    for (int k = 0; k < flips; ++k)
        bytes[pick(rng, 44, static_cast<int>(sizeof(m)) - 1)] ^= static_cast<uint8_t>(1 << pick(rng, 0, 7));
    return m;
}

bool inside(const uint8_t* from, int len, const uint8_t* area, int size)
{
    return from >= area && from + len <= area + size;
}

// The sizes the readers take without looking at the length byte.
int fixed_size(int code)
{
    static constexpr std::pair<int, int> sizes[] = {
        {DHCP_SUBNET, 4},     {DHCP_ROUTER, 4},    {DHCP_REQUESTED_IP, 4},
        {DHCP_LEASE_TIME, 4}, {DHCP_SERVER_ID, 4}, {DHCP_MESSAGE_TYPE, 1},
    };
    for (auto [c, size] : sizes)
        if (c == code)
            return size;
    return 0;
}

// What get_option gives must lie whole inside one of the three areas, and
// be at least the size its readers take.
std::string check_walk(dhcp_message& m, Rng& rng)
{
    std::vector<int> codes = {DHCP_SUBNET,       DHCP_ROUTER,       DHCP_DNS_SERVER, DHCP_HOST_NAME,
                              DHCP_STATIC_ROUTE, DHCP_REQUESTED_IP, DHCP_LEASE_TIME, DHCP_OPTION_OVER,
                              DHCP_MESSAGE_TYPE, DHCP_SERVER_ID,    DHCP_VENDOR,     DHCP_CLASSLESS_ROUTE};
    for (int k = 0; k < 4; ++k)
        codes.push_back(pick(rng, 1, 254));
    for (int code : codes) {
        const uint8_t* p = get_option(&m, code);
        if (!p)
            continue;
        int len = p[-1];
        bool ok = inside(p - 2, len + 2, m.options, sizeof(m.options)) ||
            inside(p - 2, len + 2, m.file, sizeof(m.file)) || inside(p - 2, len + 2, m.sname, sizeof(m.sname));
        if (!ok)
            return "option " + std::to_string(code) + " runs outside its area";
        if (p[-2] != code)
            return "option " + std::to_string(code) + " found under another code";
        if (len < fixed_size(code))
            return "option " + std::to_string(code) + " shorter than its fixed size";
    }
    return "";
}

TEST(HostileMessages, OptionWalkAndReplyReadersStayInsideTheMessage)
{
    Quiet quiet;
    Rng rng(20261221);
    for (int n = 0; n < 3000; ++n) {
        dhcp_message m = hostile_message(rng);
        ASSERT_EQ(check_walk(m, rng), "") << "message " << n;

        // The client's reading of an ACK into a result record.
        dhcp_result_record r;
        int length = build_result_record(&m, client_event::bound, &r);
        ASSERT_LE(r.routes, static_cast<uint32_t>(MAX_ROUTES)) << n;
        ASSERT_EQ(length, 28 + 32 * static_cast<int>(r.routes)) << n;
        for (uint32_t k = 0; k < r.routes; ++k)
            ASSERT_EQ(r.route[k].valid, 1u) << n;

        // The server's readers of a request.
        char name[32];
        if (request_host_name(&m, name)) {
            ASSERT_EQ(name[31], '\0') << n;
        }
        uint32_t value;
        option_u32(&m, DHCP_REQUESTED_IP, &value);
        option_u32(&m, DHCP_LEASE_TIME, &value);
    }
}

// Datagrams of every length and content through both receive paths.
TEST(HostileMessages, ReceivePathsTakeAnyDatagram)
{
    Quiet quiet;
    Rng rng(4711);
    int kernel[2], raw[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, kernel), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, raw), 0);
    int accepted_raw = 0;
    for (int n = 0; n < 2000; ++n) {
        dhcp_message m = hostile_message(rng);
        int cut = pick(rng, 0, 2) ? pick(rng, 0, static_cast<int>(sizeof(m)) + 100) : pick(rng, 230, 300);
        std::string bytes(reinterpret_cast<char*>(&m), sizeof(m));
        bytes.resize(cut, static_cast<char>(pick(rng, 0, 255)));
        ASSERT_EQ(send(kernel[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        dhcp_message got;
        int r = get_packet(&got, kernel[0]);
        ASSERT_TRUE(r == -2 || (r >= 0 && r <= static_cast<int>(sizeof(got)))) << n << " " << r;

        dhcpt::FrameOptions o;
        o.dhcp_bytes = pick(rng, 0, 3) ? pick(rng, 240, 996) : pick(rng, 0, 240);
        o.extra = pick(rng, 0, 1) ? 0 : pick(rng, 0, 40);
        if (pick(rng, 0, 2) == 0)
            o.total = pick(rng, 0, 1100);
        if (pick(rng, 0, 3) == 0)
            o.ulen = pick(rng, 0, 1100);
        o.udp_sum = pick(rng, 0, 5) != 0;
        std::string frame = dhcpt::frame(m, o);
        if (pick(rng, 0, 3) == 0)
            frame[pick(rng, 0, static_cast<int>(frame.size()) - 1)] ^= static_cast<char>(1 << pick(rng, 0, 7));
        if (frame.size() > 1100)
            frame.resize(1100);
        ASSERT_EQ(send(raw[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
        r = get_raw_packet(&got, raw[0]);
        ASSERT_TRUE(r == -2 || (r >= 240 && r <= static_cast<int>(sizeof(got)))) << n << " " << r;
        if (r > 0) {
            ++accepted_raw;
            ASSERT_EQ(check_walk(got, rng), "") << n;
        }
    }
    // The generator must reach the checks past the checksums too.
    EXPECT_GT(accepted_raw, 100);
    for (int fd : {kernel[0], kernel[1], raw[0], raw[1]})
        close(fd);
}

long fake_now;
long fake_clock() { return fake_now; }
Rng* probe_rng;
int fake_arpping(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const char*)
{
    return pick(*probe_rng, 0, 7) == 0 ? 0 : 1;
}

// A request as a client on the LAN could shape it: a few hardware
// addresses so that leases collide, options with any length.
dhcp_message hostile_request(Rng& rng)
{
    dhcp_message m = hostile_message(rng);
    m.op = 1;
    std::memset(m.chaddr, 0, sizeof(m.chaddr));
    m.chaddr[0] = 2;
    m.chaddr[5] = static_cast<uint8_t>(pick(rng, 0, 12));
    if (pick(rng, 0, 9) == 0)
        m.chaddr[pick(rng, 0, 15)] = static_cast<uint8_t>(pick(rng, 0, 255));
    m.giaddr = pick(rng, 0, 15) == 0 ? htonl(0x7f000001) : 0;
    m.ciaddr = pick(rng, 0, 3) == 0 ? htonl(0xc0a8010a + pick(rng, 0, 12)) : 0;
    if (pick(rng, 0, 3)) {
        // Option 53 first with a real type, the rest as generated.
        m.options[0] = DHCP_MESSAGE_TYPE;
        m.options[1] = 1;
        m.options[2] = static_cast<uint8_t>(pick(rng, 1, 9));
    }
    if (pick(rng, 0, 1)) {
        // A requested address or server id near the pool, kept whole.
        uint8_t block[] = {static_cast<uint8_t>(pick(rng, 0, 1) ? DHCP_REQUESTED_IP : DHCP_SERVER_ID),
                           4,
                           192,
                           168,
                           1,
                           static_cast<uint8_t>(pick(rng, 0, 24))};
        std::memcpy(m.options + 3, block, sizeof(block));
    }
    return m;
}

// The table after any message: names cut and ended, addresses from the pool.
int check_table()
{
    uint32_t first = ntohl(server_config.start), last = ntohl(server_config.end);
    for (uint32_t i = 0; i < server_config.max_leases; ++i) {
        const lease_record& l = leases[i];
        if (l.hostname[31] != '\0')
            return 10;
        if (l.yiaddr && (ntohl(l.yiaddr) < first || ntohl(l.yiaddr) > last))
            return 11;
        if (l.state != LEASE_FREE && l.state != LEASE_OFFERED && l.state != LEASE_ACKED && l.state != LEASE_IN_USE)
            return 12;
    }
    return 0;
}

// The server's handling of client messages, in a namespace of its own so
// that no reply leaves the test. Without privileges the replies fail at
// once (a packet socket costs tens of milliseconds to close), which every
// path of the handling takes as it takes a failed send.
TEST(HostileMessages, ServerHandlesAnyClientMessage)
{
    if (std::string why = kxt::netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kxt::Topology t;
    kxt::Sandbox box(t.ns("srv"), false);
    int status = box.call(
        [] {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return 20;
            Quiet quiet;
            Rng rng(1221);
            probe_rng = &rng;
            server_config = server_config_t{};
            server_config.start = inet_addr("192.168.1.10");
            server_config.end = inet_addr("192.168.1.20");
            server_config.server = inet_addr("192.168.1.1");
            server_config.max_leases = 8;
            server_config.lease = 600;
            server_config.min_lease = 60;
            server_config.offer_time = 60;
            server_config.decline_time = 60;
            server_config.conflict_time = 60;
            server_config.ifindex = static_cast<int>(if_nametoindex("lo"));
            char lo[] = "lo";
            server_config.interface = lo;
            static const uint8_t fixed_mac[6] = {2, 0, 0, 0, 0, 7};
            addStaticLease(&server_config.static_leases, fixed_mac, inet_addr("192.168.1.15"));
            std::vector<lease_record> table(server_config.max_leases);
            leases = table.data();
            server_clock = fake_clock;
            server_arpping = fake_arpping;
            fake_now = 1000;
            for (int n = 0; n < 2500; ++n) {
                dhcp_message m = hostile_request(rng);
                handle_server_message(&m);
                fake_now += pick(rng, 0, 40);
                if (int bad = check_table())
                    return bad;
            }
            return 0;
        },
        60000);
    EXPECT_EQ(status, 0);
}

// A reply cut short of its sender address must not count: the bytes the
// probe would compare are not in the frame. The peer first sends a full
// reply from the hardware address to ignore, then a 28-byte one from
// another: only stale bytes of the first could make the second match.
TEST(HostileMessages, ArpReplyShorterThanItsSenderAddressDoesNotCount)
{
    if (std::string why = kxt::netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kxt::Topology t;
    std::string a = t.ns("a"), b = t.ns("b");
    t.veth(a, "eth0", b, "eth0");
    t.mac(a, "eth0", "02:00:00:00:08:01");
    t.mac(b, "eth0", "02:00:00:00:08:02");
    static const uint8_t prober[6] = {2, 0, 0, 0, 8, 1}, client[6] = {2, 0, 0, 0, 8, 9};
    const uint32_t probed = inet_addr("198.18.8.20");

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    kxt::Sandbox peer_box(b, false);
    pid_t peer = peer_box.start([&] {
        int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ARP);
        sll.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0)
            return 1;
        if (write(ready[1], "r", 1) != 1)
            return 2;
        uint8_t in[64];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return 3;
            ssize_t n = recv(fd, in, sizeof(in), 0);
            if (n >= 42 && in[21] == 1 && std::memcmp(in + 38, &probed, 4) == 0)
                break;
        }
        uint8_t reply[60] = {};
        std::memcpy(reply, prober, 6);
        std::memcpy(reply + 6, client, 6);
        const uint8_t arp_head[] = {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 2};
        std::memcpy(reply + 12, arp_head, sizeof(arp_head));
        std::memcpy(reply + 22, client, 6);
        std::memcpy(reply + 28, &probed, 4);
        std::memcpy(reply + 32, prober, 6);
        if (send(fd, reply, sizeof(reply), 0) != 60)
            return 4;
        reply[27] = 0x77; // another sender, and the frame ends before its address
        if (send(fd, reply, 28, 0) != 28)
            return 5;
        return 0;
    });
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    kxt::Sandbox box(a, false);
    int r = box.call([&] { return arpping(probed, client, INADDR_ANY, prober, "eth0") + 10; });
    EXPECT_EQ(peer_box.wait(peer), 0);
    EXPECT_EQ(r - 10, 1);
}

} // namespace
