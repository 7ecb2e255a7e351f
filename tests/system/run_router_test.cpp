// The router that `make run` boots comes up whole: its WAN port leased by
// the ISP's stock dnsmasq (through ctld's applied record), its LAN served
// by ovrind to the LAN host's stock dhclient (through the lease export),
// the default route from the WAN lease, and the LAN bridge.
#include "make_run.h"
#include "toolkit.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// The router's WAN address as the ISP's dnsmasq recorded it ("EXPIRY MAC
// ADDRESS HOST CLIENT-ID" lines).
std::string wan_address(const mrt::Run& run)
{
    std::istringstream leases(run.file("dnsmasq.leases"));
    std::string expiry, mac, address, host;
    while (leases >> expiry >> mac >> address >> host) {
        if (mac == "02:00:00:00:00:01" && host == "kestrix")
            return address;
        leases.ignore(1 << 20, '\n');
    }
    return "";
}

// Everything the console shows until each text has come.
std::string until_each(mrt::Run& run, const std::vector<std::string>& texts, int timeout_ms)
{
    std::string seen;
    for (const std::string& text : texts)
        if (seen.find(text) == std::string::npos)
            seen += run.console().until(text, timeout_ms);
    return seen;
}

// A command of the host inside the LAN host's network namespace.
kxt::Result on_lan_host(const mrt::Run& run, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), "--net=/proc/" + std::to_string(run.lan_host()) + "/ns/net");
    argv.insert(argv.begin(), "nsenter");
    return kxt::run_host(argv);
}

class MakeRunRouter : public ::testing::TestWithParam<const char*> { };

TEST_P(MakeRunRouter, ComesUpWhole)
{
    if (std::string why = mrt::not_here(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    mrt::Run run(GetParam());
    ASSERT_TRUE(run.boot()) << run.boot_text();
    std::string seen = run.boot_text() +
        until_each(run, {"router: WAN lease on eth0: ", "(ctld applied record seq=2)\r\n", "(ovrind export)\r\n"},
                   60000);
    ASSERT_FALSE(run.console().timed_out()) << seen;

    // The WAN lease the ISP gave, as ctld applied it: the first record says
    // "no lease" (the client's start), the second holds the lease.
    std::string wan = wan_address(run);
    ASSERT_NE(wan, "") << run.file("dnsmasq.leases");
    EXPECT_NE(seen.find("router: WAN lease on eth0: " + wan +
                        " netmask 255.255.255.0, default route via 198.18.0.1 (ctld applied record seq=2)\r\n"),
              std::string::npos)
        << seen;
    EXPECT_EQ(kxt::count_of(seen, "router: WAN lease"), 1) << seen;

    // The LAN lease ovrind gave, as its export holds it, and as the LAN
    // host's dhclient took it.
    size_t at = seen.find("router: LAN lease given: LEASE state=5 host=lanhost "
                          "chaddr=02000000000300000000000000000000 ip=192.168.1.100 left=");
    ASSERT_NE(at, std::string::npos) << seen;
    long left = std::stol(seen.substr(seen.find("left=", at) + 5));
    EXPECT_GT(left, 86400 - 30);
    EXPECT_LE(left, 86400);
    EXPECT_EQ(run.file("dhclient-hook.log"), "PREINIT  \nBOUND 192.168.1.100 192.168.1.1\n");
    kxt::Result lan = on_lan_host(run, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"});
    EXPECT_NE(lan.out.find("inet 192.168.1.100/24 "), std::string::npos) << lan.out << lan.err;

    if (run.mips())
        EXPECT_NE(seen.find("router: no bridge here: the LAN is eth1 alone\r\n"), std::string::npos) << seen;
    else
        EXPECT_EQ(seen.find("router: no bridge here"), std::string::npos) << seen;

    // The default route comes from the WAN lease; the LAN's and the WAN's
    // own networks are the interfaces'.
    ASSERT_TRUE(run.activate());
    std::string routes = run.shell("route -n");
    const std::string lan_port = run.mips() ? "eth1" : "br0";
    EXPECT_NE(routes.find("Kernel IP routing table\r\n"
                          "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\r\n"
                          "0.0.0.0         198.18.0.1      0.0.0.0         UG    0      0        0 eth0\r\n"
                          "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 " +
                          lan_port +
                          "\r\n"
                          "198.18.0.0      0.0.0.0         255.255.255.0   U     0      0        0 eth0\r\n"),
              std::string::npos)
        << routes;
    std::string port = run.shell("ifconfig eth0");
    EXPECT_NE(port.find("inet addr:" + wan + "  Bcast:198.18.0.255  Mask:255.255.255.0\r\n"), std::string::npos)
        << port;

    run.console().send("kill -USR1 1\r");
    EXPECT_EQ(run.ended("kxboot: process 1 ended by SIGINT (the system halted or powered off)", 128 + SIGINT), "");
    EXPECT_EQ(run.left_over(), "");
}

// The LAN is a bridge over the LAN port, and the LAN host reaches the
// router through it.
TEST_P(MakeRunRouter, BridgesItsLan)
{
    if (std::string(GetParam()) == "mips")
        GTEST_SKIP() << "qemu-user does not implement the bridge requests: the MIPS boot serves the LAN on eth1 "
                        "alone (MakeRunRouter.ComesUpWhole/mips checks that)";
    if (std::string why = mrt::not_here(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    mrt::Run run(GetParam());
    ASSERT_TRUE(run.boot()) << run.boot_text();
    std::string seen = run.console().until("(ovrind export)\r\n", 60000);
    ASSERT_FALSE(run.console().timed_out()) << seen;
    ASSERT_TRUE(run.activate());

    // The bridge takes the address of its one port.
    std::string bridges = run.shell("brctl show");
    EXPECT_NE(bridges.find("bridge name\tbridge id\t\tSTP enabled\tinterfaces\r\n"
                           "br0\t\t8000.020000000002\tno\t\teth1\r\n"),
              std::string::npos)
        << bridges;
    std::string bridge = run.shell("ifconfig br0");
    EXPECT_NE(bridge.find("br0       Link encap:Ethernet  HWaddr 02:00:00:00:00:02  \r\n"
                          "          inet addr:192.168.1.1  Bcast:192.168.1.255  Mask:255.255.255.0\r\n"),
              std::string::npos)
        << bridge;
    // The LAN host answers through the bridge, which learnt its address.
    kxt::Result ping = on_lan_host(run, {"ping", "-c", "1", "-W", "5", "192.168.1.1"});
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    std::string macs = run.shell("brctl showmacs br0");
    EXPECT_NE(macs.find("\t02:00:00:00:00:03\tno\t\t"), std::string::npos) << macs;
    EXPECT_NE(macs.find("\t02:00:00:00:00:02\tyes\t\t"), std::string::npos) << macs;

    run.console().send("reboot\r");
    EXPECT_EQ(run.ended("kxboot: process 1 ended by SIGHUP (the system rebooted)", 128 + SIGHUP), "");
    EXPECT_EQ(run.left_over(), "");
}

INSTANTIATE_TEST_SUITE_P(Builds, MakeRunRouter, ::testing::Values("host", "mips"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
