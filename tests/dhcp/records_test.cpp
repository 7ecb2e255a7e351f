// Result records: the fields taken from an ACK, the routes of options 121
// and 33 with their limits and errors, and the exact bytes in the device's
// order (the MIPS build checks the device itself).
#include "dhcp.h"
#include "frames.h"
#include "zembra_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

using namespace dhcpt;

namespace {

const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};

// Sends the log to a file of its own for as long as the object lives, so a test or a table case
// sees only its own lines. `path` is built from `dir`, so `dir` has to be declared first.
struct Logged {
    kxt::TempDir dir;
    std::string path = dir.path() + "/z.log";
    Logged() { setenv("ZEMBRA_LOG", path.c_str(), 1); }
    ~Logged() { unsetenv("ZEMBRA_LOG"); }
    std::vector<std::string> texts() const { return zembra_texts(path); }
};

// A bare ACK with only the client's address set; each test adds the options it is about.
dhcp_message ack()
{
    dhcp_message m = reply(DHCPACK, 1, mac);
    m.yiaddr = ip("198.18.0.100");
    return m;
}

// A 32-bit number as the machine stores it.
std::vector<uint8_t> word(uint32_t v)
{
    // Copied, not shifted, so the expected bytes follow the byte order of the machine the test
    // runs on.
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

std::vector<uint8_t> bytes(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Takes the address in network order, as the record stores it.
std::string addr(uint32_t a)
{
    char t[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, t, sizeof(t));
}

} // namespace

TEST(ResultRecord, BoundTakesMaskFirstRouterFirstTwoDns)
{
    Logged log;
    dhcp_message m = ack();
    put_ip(m, DHCP_SUBNET, "255.255.255.0");
    put(m, {3, 8, 198, 18, 0, 1, 198, 18, 0, 9});
    put(m, {6, 12, 198, 18, 0, 1, 198, 18, 0, 2, 198, 18, 0, 3});
    dhcp_result_record r;
    // 28 bytes is the record without routes: four for the event, five addresses and the route
    // count.
    EXPECT_EQ(build_result_record(&m, client_event::bound, &r), 28);
    EXPECT_EQ(r.event, 0);
    EXPECT_EQ(addr(r.ip), "198.18.0.100");
    EXPECT_EQ(addr(r.mask), "255.255.255.0");
    EXPECT_EQ(addr(r.router), "198.18.0.1");
    EXPECT_EQ(addr(r.dns1), "198.18.0.1");
    EXPECT_EQ(addr(r.dns2), "198.18.0.2");
    EXPECT_EQ(r.routes, 0u);
    // Addresses print as the 32-bit values stored in network order.
    char expect[160];
    std::snprintf(expect, sizeof(expect), "DHCPC:GET ip:%x mask:%x gateway:%x dns1:%x dns2:%x static route:0",
                  ip("198.18.0.100"), ip("255.255.255.0"), ip("198.18.0.1"), ip("198.18.0.1"), ip("198.18.0.2"));
    EXPECT_EQ(log.texts(), std::vector<std::string>{expect});
    for (const auto& z : zembra_lines(log.path)) {
        EXPECT_EQ(z.level, 5);
        EXPECT_EQ(z.kind, 2);
    }

    // One DNS server, a too-short option 6, no options at all.
    dhcp_message one = ack();
    // Seven bytes hold one whole address and three bytes of a second; the partial one must count
    // as absent.
    put(one, {6, 7, 1, 1, 1, 1, 2, 2, 2});
    // `r` still holds the previous result, so a dns2 of 0 shows that the field is written anew and
    // does not keep 198.18.0.2. It also shows that renew fills in addresses as bound does.
    build_result_record(&one, client_event::renew, &r);
    EXPECT_EQ(addr(r.dns1), "1.1.1.1");
    EXPECT_EQ(r.dns2, 0u);
    dhcp_message none = ack();
    build_result_record(&none, client_event::bound, &r);
    // The OR is 0 only when all four fields are 0.
    EXPECT_EQ(r.mask | r.router | r.dns1 | r.dns2, 0u);
    EXPECT_EQ(addr(r.ip), "198.18.0.100");
}

TEST(ResultRecord, OtherEventsCarryOnlyTheirCode)
{
    // The message carries a mask and a route on purpose: none of it may reach the record for these
    // events.
    dhcp_message m = ack();
    put_ip(m, DHCP_SUBNET, "255.255.255.0");
    put(m, {121, 5, 0, 198, 18, 0, 1});
    const std::tuple<client_event, const char*, int> events[] = {
        {client_event::deconfig, "deconfig", 1},
        {client_event::nak, "nak", 1},
        {client_event::leasefail, "leasefail", 2},
        {client_event::release, "release", 2},
    };
    for (auto [event, name, code] : events) {
        dhcp_result_record r;
        // The 0xaa filling shows up in the comparison if the builder leaves a byte unwritten.
        std::memset(&r, 0xaa, sizeof(r));
        EXPECT_EQ(build_result_record(&m, event, &r), 28) << name;
        std::vector<uint8_t> expect(28, 0);
        // The code stands in byte 0 whatever the machine's order, with the other 27 bytes zero.
        // The four events share two codes, so a reader of the record cannot tell deconfig from
        // nak, or leasefail from release.
        expect[0] = static_cast<uint8_t>(code);
        EXPECT_EQ(bytes(&r, 28), expect) << name;
    }
    dhcp_result_record r;
    // Without a message even `bound` gives a full-length record, all zero, as its own code is 0.
    EXPECT_EQ(build_result_record(nullptr, client_event::bound, &r), 28);
    EXPECT_EQ(bytes(&r, 28), std::vector<uint8_t>(28, 0));
}

TEST(ResultRecord, RoutesFromOptions121And33)
{
    struct Case {
        const char* name;
        std::vector<int> opt121; // data bytes; empty: absent
        std::vector<int> opt33;
        std::vector<std::string> routes; // "dest/mask via gw"
        // The log lines expected ahead of the closing summary.
        std::vector<std::string> texts;
    };
    // Width 0 has no destination octets, so an entry is five bytes: the width and a gateway. Forty
    // of them make 200 bytes and still fit in one option.
    std::vector<int> forty;
    for (int i = 0; i < 40; ++i)
        forty.insert(forty.end(), {0, 10, 0, 0, i + 1});
    std::vector<std::string> thirty_two;
    for (int i = 0; i < 32; ++i)
        thirty_two.push_back("0.0.0.0/0.0.0.0 via 10.0.0." + std::to_string(i + 1));
    const Case cases[] = {
        {"default and /24",
         {0, 198, 18, 0, 1, 24, 198, 19, 5, 198, 18, 0, 1},
         {},
         {"0.0.0.0/0.0.0.0 via 198.18.0.1", "198.19.5.0/255.255.255.0 via 198.18.0.1"},
         {"DHCPC: get 2 static route from classless static route option(121)"}},
        {"widths 32, 9 and 17",
         {32, 10, 1, 2, 3, 9, 10, 128, 1, 9, 128, 0, 1, 1, 1, 1, 17, 172, 16, 128, 1, 1, 1, 1},
         {},
         {"10.1.2.3/255.255.255.255 via 9.10.128.1", "128.0.0.0/255.128.0.0 via 1.1.1.1",
          "172.16.128.0/255.255.128.0 via 1.1.1.1"},
         {"DHCPC: get 3 static route from classless static route option(121)"}},
        {"121 cut short keeps 33",
         {24, 198, 19, 5, 198, 18, 0},
         {198, 19, 6, 0, 198, 18, 0, 1},
         {"198.19.6.0/255.255.255.0 via 198.18.0.1"},
         {"DHCPC: parse classless static route option error",
          "DHCPC: get 1 static route from static route option(33)"}},
        {"width 33", {33, 1, 2, 3, 4, 5, 1, 1, 1, 1}, {}, {}, {"DHCPC: parse classless static route option error"}},
        {"40 entries: 32 kept, 33 finds none free",
         forty,
         {10, 0, 0, 0, 1, 1, 1, 1},
         thirty_two,
         {"DHCPC: get 32 static route from classless static route option(121)",
          "DHCPC: parse static route option error"}},
        {"33 of 12 bytes", {}, {10, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}, {}, {"DHCPC: parse static route option error"}},
        {"33 masks from trailing zero octets",
         {},
         {10, 0, 0, 0, 1, 1, 1, 1, 192, 168, 1, 0, 1, 1, 1, 2, 10, 1, 0, 5, 1, 1, 1, 3, 0, 0, 0, 0, 1, 1, 1, 4},
         {"10.0.0.0/255.0.0.0 via 1.1.1.1", "192.168.1.0/255.255.255.0 via 1.1.1.2",
          "10.1.0.5/255.255.255.255 via 1.1.1.3", "0.0.0.0/0.0.0.0 via 1.1.1.4"},
         {"DHCPC: get 4 static route from static route option(33)"}},
    };
    for (const Case& c : cases) {
        Logged log;
        dhcp_message m = ack();
        // Appends one option by hand, so that malformed data goes in as it is. The length is a
        // single byte, so `data` may hold at most 255 values.
        auto add = [&](int code, const std::vector<int>& data) {
            if (data.empty())
                return;
            uint8_t o[2 + 255] = {static_cast<uint8_t>(code), static_cast<uint8_t>(data.size())};
            for (size_t i = 0; i < data.size(); ++i)
                o[2 + i] = static_cast<uint8_t>(data[i]);
            // The new option starts where the end marker stood and overwrites it. The marker is
            // therefore written again behind the data, or the next search for the end would run
            // past the options.
            int end = end_option(m.options);
            std::memcpy(m.options + end, o, data.size() + 2);
            m.options[end + data.size() + 2] = DHCP_END;
        };
        add(121, c.opt121);
        add(33, c.opt33);
        dhcp_result_record r;
        int len = build_result_record(&m, client_event::bound, &r);
        // Each route adds 32 bytes: destination, mask, gateway and valid flag, then 16 zero bytes.
        // Two routes give 28 + 64 = 92.
        EXPECT_EQ(len, 28 + 32 * static_cast<int>(c.routes.size())) << c.name;
        // Stops here on a wrong count, as the loop below would otherwise read entries that were
        // not filled in.
        ASSERT_EQ(r.routes, c.routes.size()) << c.name;
        for (size_t i = 0; i < c.routes.size(); ++i) {
            const route_entry& e = r.route[i];
            EXPECT_EQ(addr(e.dest) + "/" + addr(e.netmask) + " via " + addr(e.gateway), c.routes[i]) << c.name;
            EXPECT_EQ(e.valid, 1u);
            EXPECT_EQ(bytes(e.zero, 16), std::vector<uint8_t>(16, 0));
        }
        std::vector<std::string> texts = log.texts();
        // pop_back on an empty vector is undefined, so a missing summary has to end the test
        // first.
        ASSERT_FALSE(texts.empty());
        texts.pop_back(); // the DHCPC:GET summary
        EXPECT_EQ(texts, c.texts) << c.name;
    }
}

TEST(ResultRecord, BytesInTheMachinesOrder)
{
    // The device is big-endian: there the count reads 00 00 00 02 and each
    // valid flag 00 00 00 01; addresses are the dotted bytes everywhere.
    dhcp_message m = ack();
    put_ip(m, DHCP_SUBNET, "255.255.255.0");
    put_ip(m, DHCP_ROUTER, "198.18.0.1");
    put(m, {6, 8, 198, 18, 0, 1, 198, 18, 0, 2});
    // 13 bytes: eight for the /24 entry and five for the default route. The record must keep this
    // order.
    put(m, {121, 13, 24, 198, 19, 5, 198, 18, 0, 1, 0, 198, 18, 0, 1});
    dhcp_result_record r;
    ASSERT_EQ(build_result_record(&m, client_event::bound, &r), 92);
    // The event (0 for bound) and the five addresses, 24 bytes; the count from word(2) completes
    // the 28 before the routes.
    std::vector<uint8_t> expect = {0,   0,  0, 0, 198, 18, 0, 100, 255, 255, 255, 0,
                                   198, 18, 0, 1, 198, 18, 0, 1,   198, 18,  0,   2};
    auto add = [&](std::vector<uint8_t> b) { expect.insert(expect.end(), b.begin(), b.end()); };
    add(word(2));
    add({198, 19, 5, 0, 255, 255, 255, 0, 198, 18, 0, 1});
    add(word(1));
    add(std::vector<uint8_t>(16, 0));
    add({0, 0, 0, 0, 0, 0, 0, 0, 198, 18, 0, 1});
    add(word(1));
    add(std::vector<uint8_t>(16, 0));
    EXPECT_EQ(bytes(&r, 92), expect);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // On such a machine this pins word() itself to literal bytes; otherwise the record and the
    // expectation could share the same wrong order unnoticed.
    EXPECT_EQ(word(2), (std::vector<uint8_t>{0, 0, 0, 2}));
#endif
}
