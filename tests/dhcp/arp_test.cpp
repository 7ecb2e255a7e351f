// The ARP probe against a Linux host holding addresses in a namespace.
#include "dhcp.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

TEST(ArpProbe, LinuxHolderAnswersTheProbeAndFailuresCountAsFree)
{
    if (std::string why = kxt::netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kxt::Topology t;
    std::string a = t.ns("a"), b = t.ns("b");
    t.veth(a, "eth0", b, "eth0");
    t.mac(a, "eth0", "02:00:00:00:07:01");
    t.mac(b, "eth0", "02:00:00:00:07:02");
    t.addr(b, "eth0", "198.18.7.2/24");
    kxt::Sandbox box(a);
    struct Case {
        const char* target;
        bool ignore_holder;
        const char* interface;
        int expected;
    };
    const Case cases[] = {
        {"198.18.7.2", false, "eth0", 0},       // held: the kernel answers sender 0.0.0.0
        {"198.18.7.3", false, "eth0", 1},       // nobody
        {"198.18.7.2", true, "eth0", 1},        // the answer of the hardware address to ignore
        {"198.18.7.2", false, "kxnosuch0", -1}, // could not be sent
        {"198.18.7.2", false, "abcdefghijklmnop", -1},
    };
    for (const Case& c : cases) {
        int r = box.call([&] {
            const uint8_t mine[6] = {2, 0, 0, 0, 7, 1}, holder[6] = {2, 0, 0, 0, 7, 2};
            return arpping(inet_addr(c.target), c.ignore_holder ? holder : nullptr, INADDR_ANY, mine, c.interface) + 10;
        });
        EXPECT_EQ(r - 10, c.expected) << c.target << " " << c.interface << " " << c.ignore_holder;
    }
}
