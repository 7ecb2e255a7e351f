// ovrinc against dnsmasq, with ctld and the zembrad log as witnesses.
#include "wan.h"

#include <gtest/gtest.h>

using namespace dhcpt;

namespace {

#define WAN_BENCH(w)                    \
    Wan w;                              \
    if (!w.skip_reason.empty())         \
        GTEST_SKIP() << w.skip_reason;

const char* const deconfig_record =
    "len=52 mtype=1 magic=babeface version=16 dst=1 src=6 type=3 reserved=0 event=1 ip=0.0.0.0 mask=0.0.0.0 "
    "router=0.0.0.0 dns1=0.0.0.0 dns2=0.0.0.0 routes=0 ok";

std::string bound_record(const std::string& ip)
{
    return "len=148 mtype=1 magic=babeface version=16 dst=1 src=6 type=3 reserved=0 event=0 ip=" + ip +
           " mask=255.255.255.0 router=198.18.0.1 dns1=198.18.0.1 dns2=198.18.0.2 routes=3 ok";
}

const std::vector<std::string> dnsmasq_routes = {
    "ROUTE 0 dest=198.19.5.0 mask=255.255.255.0 gw=198.18.0.1 valid=1",
    "ROUTE 1 dest=0.0.0.0 mask=0.0.0.0 gw=198.18.0.1 valid=1",
    "ROUTE 2 dest=198.19.6.0 mask=255.255.255.0 gw=198.18.0.1 valid=1",
};

std::vector<std::string> lease_texts(const std::string& ip)
{
    std::string s = hex_addr("198.18.0.1"), a = hex_addr(ip.c_str());
    return {
        "DHCPC Recv OFFER from server " + s + " with ip " + a,
        "DHCPC Send REQUEST to server " + s + " with request ip " + a,
        "DHCPC Recv ACK from server " + s + " with ip " + a + " lease time 120",
        "DHCPC: get 2 static route from classless static route option(121)",
        "DHCPC: get 1 static route from static route option(33)",
        "DHCPC:GET ip:" + a + " mask:" + hex_addr("255.255.255.0") + " gateway:" + s + " dns1:" + s +
            " dns2:" + hex_addr("198.18.0.2") + " static route:3",
    };
}

[[maybe_unused]] bool has_event(const std::string& log, int event, int count)
{
    return count_of(log, "event=" + std::to_string(event) + " ") >= count;
}

[[maybe_unused]] std::vector<std::string> tail_from(const std::vector<std::string>& texts, const std::string& first)
{
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == first)
            return std::vector<std::string>(texts.begin() + i, texts.end());
    return {};
}

} // namespace

TEST(Client, LeaseFromDnsmasqReachesCtldWithRoutes)
{
    WAN_BENCH(w);
    w.start_dnsmasq();
    w.start_ctld();
    w.start_client();
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 15000)) << kxt::read_file(w.client_out());

    std::vector<Record> recs = records(w.ctld_log());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].line, deconfig_record);
    EXPECT_EQ(recs[1].line, bound_record("198.18.0.100"));
    EXPECT_EQ(recs[1].routes, dnsmasq_routes);

    std::vector<std::string> expect = {"DHCPC Send DISCOVER with request ip 0 and unicast flag 0"};
    for (const auto& t : lease_texts("198.18.0.100"))
        expect.push_back(t);
    std::vector<std::string> got = w.zembra();
    EXPECT_EQ(got, expect);
    for (const auto& z : zembra_lines(w.zembra_log())) {
        EXPECT_EQ(z.level, 5);
        EXPECT_EQ(z.kind, 2);
    }
    std::string server = kxt::read_file(w.dnsmasq_log());
    EXPECT_NE(server.find("DHCPACK(isp0) 198.18.0.100 02:00:00:00:0a:01"), std::string::npos) << server;
    // The default client identifier: type 1 and the hardware address.
    std::string leases = kxt::read_file(w.dir.path() + "/dnsmasq.leases");
    EXPECT_NE(leases.find(" 01:02:00:00:00:0a:01"), std::string::npos) << leases;
}
