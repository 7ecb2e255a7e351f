// route: the table listing from fixtures of the kernel's table format, and
// adding and deleting routes in a namespace of the test's own, checked
// against "/proc/net/route" and iproute2.
#include "iproute.h"
#include "kx.h"
#include "net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

namespace {

using kxt::Case;

// Takes the usage text from the program itself, on its error output, so the failure cases below
// compare with what this build prints and need no copy of their own.
std::string usage() { return kxt::run("kestrix", {"--help", "route"}).err; }

// One line of the kernel's table: addresses as the words it stores.
std::string table_line(const char* dev, const char* dest, const char* gw, unsigned flags, int metric, const char* mask,
                       int mtu = 0, int window = 0, int irtt = 0)
{
    // A line has to fit with its newline: snprintf would cut a longer one short, and two table
    // rows would then run together. The short device names used here leave ample room.
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u\n", dev, inet_addr(dest),
                  inet_addr(gw), flags, 1, 7, metric, inet_addr(mask), mtu, window, irtt);
    return buf;
}

// Stands before the rows of each well-formed fixture. On its own it is a valid table without
// routes.
const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Runs the table printer in this process on text held in memory and returns what it wrote to
// standard output. The stream reads straight from the string's storage, so the table must outlive
// it; mode "r" means the constant text behind the cast is not written to.
std::string listing(const std::string& table, int noresolve, int extended)
{
    FILE* in = fmemopen(const_cast<char*>(table.data()), table.size(), "r");
    testing::internal::CaptureStdout();
    route_print_table(in, noresolve, extended);
    // Text still in stdio's buffer has to reach the captured descriptor before the capture is read
    // back.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::fclose(in);
    return out;
}

TEST(RouteTable, FlagLettersColumnsAndSkippedRoutes)
{
    // The flag words are sums of the kernel's bits: 1 up, 2 gateway, 4 host, 8 reinstate, 10
    // dynamic, 20 modified, 200 reject, all in hex. So 0x003f gives all six letters UGHRDM, 0x0035
    // gives UHDM, and 0x0201 shows as a lone "!" because reject replaces the other letters.
    std::string table = header + table_line("eth0", "0.0.0.0", "192.0.2.1", 0x0003, 0, "0.0.0.0") +
        table_line("eth0", "10.0.0.0", "0.0.0.0", 0x0001, 5, "255.0.0.0", 1400, 8192, 300) +
        table_line("eth0", "10.1.2.3", "192.0.2.1", 0x003f, 0, "255.255.255.255") +
        table_line("eth0", "10.1.2.4", "0.0.0.0", 0x0035, 0, "255.255.255.255") +
        table_line("lo", "10.2.0.0", "0.0.0.0", 0x0201, 0, "255.255.0.0") +
        // A route that is not up is left out.
        table_line("eth1", "10.3.0.0", "0.0.0.0", 0x0002, 0, "255.255.0.0");
    const std::string head = "Kernel IP routing table\nDestination     Gateway         Genmask         Flags ";
    EXPECT_EQ(listing(table, RRESOLVE_NUMERIC, 0),
              head +
                  "Metric Ref    Use Iface\n"
                  "0.0.0.0         192.0.2.1       0.0.0.0         UG    0      1        7 eth0\n"
                  "10.0.0.0        0.0.0.0         255.0.0.0       U     5      1        7 eth0\n"
                  "10.1.2.3        192.0.2.1       255.255.255.255 UGHRDM0      1        7 eth0\n"
                  "10.1.2.4        0.0.0.0         255.255.255.255 UHDM  0      1        7 eth0\n"
                  "10.2.0.0        0.0.0.0         255.255.0.0     !     0      1        7 lo\n");
    EXPECT_EQ(listing(table, RRESOLVE_NUMERIC, 1),
              head +
                  "  MSS Window  irtt Iface\n"
                  "0.0.0.0         192.0.2.1       0.0.0.0         UG        0 0          0 eth0\n"
                  "10.0.0.0        0.0.0.0         255.0.0.0       U      1400 8192     300 eth0\n"
                  "10.1.2.3        192.0.2.1       255.255.255.255 UGHRDM    0 0          0 eth0\n"
                  "10.1.2.4        0.0.0.0         255.255.255.255 UHDM      0 0          0 eth0\n"
                  "10.2.0.0        0.0.0.0         255.255.0.0     !         0 0          0 lo\n");
    // Without -n the unspecified address reads "default" as a destination
    // and "*" as a gateway; the netmask stays a dotted quad.
    EXPECT_EQ(listing(header + table_line("eth0", "0.0.0.0", "0.0.0.0", 0x0001, 0, "0.0.0.0"), 0, 0),
              head +
                  "Metric Ref    Use Iface\n"
                  "default         *               0.0.0.0         U     0      1        7 eth0\n");
    // A table with no routes still prints both heading lines and does not count as malformed,
    // unlike the wholly empty input of the next test.
    EXPECT_EQ(listing(header, RRESOLVE_NUMERIC, 0), head + "Metric Ref    Use Iface\n");
}

TEST(RouteTable, MalformedTableEndsTheCommand)
{
    // A fresh process, so that its exit leaves this one's files alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no heading line to read, the command exits with status 1. The last argument is a
    // pattern matched against the child's error output, so it needs to occur only somewhere in the
    // message.
    EXPECT_EXIT(listing("", RRESOLVE_NUMERIC, 0), ::testing::ExitedWithCode(1), "fscanf");
    // Here the heading and the first two fields are good and the gateway "zz" is not hexadecimal,
    // so the failure comes from reading a row.
    EXPECT_EXIT(listing(header + "eth0\t00000000\tzz\n", RRESOLVE_NUMERIC, 0), ::testing::ExitedWithCode(1), "fscanf");
}

class RouteNs : public nett::NsTest {
protected:
    RouteNs()
        : NsTest("rt")
    {
    }
    void SetUp() override
    {
        NsTest::SetUp();
        // A skip raised in the base class ends only that function, so it has to be checked here
        // before the namespaces are used.
        if (IsSkipped())
            return;
        peer = t.ns("gw");
        t.veth(ns, "va", peer, "vb");
        t.addr(ns, "va", "192.0.2.1/24");
        t.addr(peer, "vb", "192.0.2.2/24");
    }
    kxt::Result route(const std::vector<std::string>& args) { return t.run(ns, "route", args); }
    // For commands that must succeed: they print nothing on either stream and exit with 0. The
    // arguments are added to each message because the callers loop over many commands.
    void ok(const std::vector<std::string>& args)
    {
        kxt::Result r = route(args);
        EXPECT_EQ(r.out, "") << kxt::show(args);
        EXPECT_EQ(r.err, "") << kxt::show(args);
        EXPECT_EQ(r.status, 0) << kxt::show(args);
    }
    std::vector<std::string> ip_routes()
    {
        std::vector<std::string> out;
        // Naming the main table keeps out the local and broadcast entries that the kernel holds in
        // a table of its own.
        std::istringstream in(t.out(ns, {"ip", "route", "show", "table", "main"}));
        std::string line;
        while (std::getline(in, line)) {
            // iproute2 can end a line with blanks. They are cut so that whole lines compare equal
            // to the texts written in the tests.
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            out.push_back(line);
        }
        return out;
    }
    // Compares whole lines, so an unexpected extra such as a metric or another device makes the
    // lookup fail, where a substring search would let it pass.
    bool has_route(const std::string& line)
    {
        auto all = ip_routes();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The destinations of "/proc/net/route", in the kernel's order.
    std::vector<std::string> proc_destinations()
    {
        std::vector<std::string> out;
        // Read by a command of the build under test: an emulator that turns
        // the table's words into the emulated machine's order does so here too.
        kxt::Result table = t.run(ns, "cat", {"/proc/net/route"});
        EXPECT_EQ(table.status, 0) << table.err;
        std::istringstream in(table.out);
        std::string line;
        // Drops the heading line, which holds no destination.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string dev, dest;
            f >> dev >> dest;
            struct in_addr a;
            // The reverse of table_line: the hex word goes into s_addr without a byte swap, since
            // the table already stores network order. On a little-endian machine 000200C0 comes
            // out as 192.0.2.0.
            a.s_addr = static_cast<uint32_t>(std::stoul(dest, nullptr, 16));
            // inet_ntoa returns a static buffer that the next call overwrites; the vector's
            // element is a string, so each address is copied in time.
            out.push_back(inet_ntoa(a));
        }
        return out;
    }

    std::string peer;
};

TEST_F(RouteNs, AddedAndDeletedAsIprouteAndTheTableSeeThem)
{
    // One route through its whole life: the command that adds it, how three listings show it, and
    // the command that removes it.
    struct row {
        std::vector<std::string> add;
        std::string ip_route;    // as `ip route` shows it
        std::string listed;      // as `route -n` lists it
        std::string listed_long; // as `route -n -e` lists it
        // Repeats just what is needed to find the route again: destination and mask for networks,
        // the address for hosts, and the metric or "reject" where the route was added with one.
        std::vector<std::string> del;
    };
    // Destinations must differ between rows, since they serve as keys further down. In the row
    // with mss 1400, iproute2 shows advmss 1360, which is 1400 less 40 bytes for the IP and TCP
    // headers, while the extended listing shows 1400 again. The words dyn, mod and reinstate are
    // accepted, but the route is listed with plain UGH.
    const row rows[] = {
        {{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "gw", "192.0.2.2"},
         "10.0.0.0/8 via 192.0.2.2 dev va",
         "10.0.0.0        192.0.2.2       255.0.0.0       UG    0      0        0 va",
         "10.0.0.0        192.0.2.2       255.0.0.0       UG        0 0          0 va",
         {"del", "-net", "10.0.0.0", "netmask", "255.0.0.0"}},
        // A dotted quad without -net is a host.
        {{"add", "10.9.9.9", "va"},
         "10.9.9.9 dev va scope link",
         "10.9.9.9        0.0.0.0         255.255.255.255 UH    0      0        0 va",
         "10.9.9.9        0.0.0.0         255.255.255.255 UH        0 0          0 va",
         {"del", "10.9.9.9"}},
        {{"add", "-host", "10.9.9.10", "gateway", "192.0.2.2", "dyn", "mod", "reinstate"},
         "10.9.9.10 via 192.0.2.2 dev va",
         "10.9.9.10       192.0.2.2       255.255.255.255 UGH   0      0        0 va",
         "10.9.9.10       192.0.2.2       255.255.255.255 UGH       0 0          0 va",
         {"delete", "-host", "10.9.9.10"}},
        // The metric word counts from 0, the request from 1.
        {{"add", "-net", "172.16.0.0", "netmask", "255.240.0.0", "device", "va", "metric", "5"},
         "172.16.0.0/12 dev va scope link metric 5",
         "172.16.0.0      0.0.0.0         255.240.0.0     U     5      0        0 va",
         "172.16.0.0      0.0.0.0         255.240.0.0     U         0 0          0 va",
         {"del", "-net", "172.16.0.0", "netmask", "255.240.0.0", "metric", "5"}},
        {{"add", "-net", "10.2.0.0", "netmask", "255.255.0.0", "gw", "192.0.2.2", "mss", "1400", "window", "8192",
          "irtt", "300"},
         "10.2.0.0/16 via 192.0.2.2 dev va window 8192 rtt 300ms advmss 1360",
         "10.2.0.0        192.0.2.2       255.255.0.0     UG    0      0        0 va",
         "10.2.0.0        192.0.2.2       255.255.0.0     UG     1400 8192     300 va",
         {"del", "-net", "10.2.0.0", "netmask", "255.255.0.0"}},
        // The kernel takes no device for a reject route.
        {{"add", "-net", "10.1.0.0", "netmask", "255.255.0.0", "reject"},
         "unreachable 10.1.0.0/16 scope host",
         "10.1.0.0        0.0.0.0         255.255.0.0     !     0      0        0 *",
         "10.1.0.0        0.0.0.0         255.255.0.0     !         0 0          0 *",
         {"del", "-net", "10.1.0.0", "netmask", "255.255.0.0", "reject"}},
        {{"add", "default", "gw", "192.0.2.2"},
         "default via 192.0.2.2 dev va",
         "0.0.0.0         192.0.2.2       0.0.0.0         UG    0      0        0 va",
         "0.0.0.0         192.0.2.2       0.0.0.0         UG        0 0          0 va",
         {"del", "default"}},
    };
    std::map<std::string, const row*> by_dest;
    for (const row& r : rows) {
        // Every route stays in place while the next is added, so the listings below see all seven
        // together with the connected one.
        ok(r.add);
        EXPECT_TRUE(has_route(r.ip_route)) << kxt::show(r.add);
        by_dest[r.listed.substr(0, r.listed.find(' '))] = &r;
    }
    // The connected route has no row of its own; these two texts are used for any destination that
    // the map does not know.
    const std::string connected = "192.0.2.0       0.0.0.0         255.255.255.0   U     0      0        0 va";
    const std::string connected_long = "192.0.2.0       0.0.0.0         255.255.255.0   U         0 0          0 va";
    const std::string head = "Kernel IP routing table\nDestination     Gateway         Genmask         Flags ";
    std::string want = head + "Metric Ref    Use Iface\n", want_long = head + "  MSS Window  irtt Iface\n";
    // The expected listings are put together in the order that the kernel's table gives, so the
    // test does not depend on how the kernel sorts its routes.
    for (const std::string& dest : proc_destinations()) {
        auto it = by_dest.find(dest);
        want += (it == by_dest.end() ? connected : it->second->listed) + "\n";
        want_long += (it == by_dest.end() ? connected_long : it->second->listed_long) + "\n";
    }
    // Seven rows and the connected route make eight entries. A missing route, an extra one or two
    // rows sharing a destination would upset this count.
    EXPECT_EQ(by_dest.size() + 1, proc_destinations().size());
    kxt::Result r = route({"-n"});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    r = route({"-n", "-e"});
    EXPECT_EQ(r.out, want_long);

    for (const row& r : rows) {
        // Each deletion must remove its own route while the later ones are still present.
        // Afterwards the connected route has to be the sole survivor.
        ok(r.del);
        EXPECT_FALSE(has_route(r.ip_route)) << kxt::show(r.del);
    }
    EXPECT_EQ(ip_routes(), (std::vector<std::string>{"192.0.2.0/24 dev va proto kernel scope link src 192.0.2.1"}));
}

TEST_F(RouteNs, NamesWithoutNumericOutput)
{
    ok({"add", "default", "gw", "192.0.2.2"});
    // No name is known for these addresses: their dotted quads stand in.
    kxt::Result r = route({});
    EXPECT_EQ(r.out,
              "Kernel IP routing table\n"
              "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
              "default         192.0.2.2       0.0.0.0         UG    0      0        0 va\n"
              "192.0.2.0       *               255.255.255.0   U     0      0        0 va\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The address family may be named when it is inet; inet6 is answered with the usage text in
    // the failure cases below.
    EXPECT_EQ(route({"-A", "inet", "-n"}).status, 0);
}

TEST_F(RouteNs, EveryFailureText)
{
    // Fetched once, since every fetch starts the program, and shared by all the cases that end in
    // the usage text.
    const std::string u = usage();
    t.run_cases(
        ns, "route",
        {
            Case{{"add"}, "", u, 1},
            Case{{"frob", "10.0.0.0"}, "", u, 1},
            Case{{"add", "-net"}, "", u, 1},
            Case{{"-A", "inet6"}, "", u, 1},
            Case{{"add", "-host", "10.0.0.5", "netmask", "255.255.255.255"},
                 "",
                 "route: netmask 00000000 and host route conflict\n",
                 1},
            Case{{"add", "10.0.0.5", "netmask", "255.255.255.0"},
                 "",
                 "route: netmask 000000ff and host route conflict\n",
                 1},
            Case{{"add", "-net", "10.0.0.1", "netmask", "255.0.0.0"},
                 "",
                 "route: netmask and route address conflict\n",
                 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.255.0"}, "", "route: bogus netmask 255.0.255.0\n", 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "mss", "63"}, "", u, 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "mss", "32769"}, "", u, 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "window", "127"}, "", u, 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "metric", "x"}, "", u, 1},
            // Options may stand anywhere: "-1" is one.
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "metric", "-1"},
                 "",
                 "route: invalid option -- '1'\n" + u,
                 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "metric"}, "", u, 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "netmask", "255.0.0.0"}, "", u, 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "gw", "192.0.2.2", "gw", "192.0.2.2"}, "", u, 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "dev", "va", "dev", "va"}, "", u, 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "va", "metric", "1"}, "", u, 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "dev", "va", "vb"}, "", u, 1},
            Case{{"add", "10.0.0.0", "gw", "default"}, "", "route: gateway default is a NETWORK\n", 1},
            Case{{"add", "no-such-host.invalid"}, "", "route: resolving no-such-host.invalid\n", 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "gw", "no-such.invalid"},
                 "",
                 "route: resolving no-such.invalid\n",
                 1},
            // Without a netmask a network route keeps host bits: the kernel refuses it.
            Case{{"add", "-net", "10.0.0.0", "reject"}, "", "route: SIOC[ADD|DEL]RT: Invalid argument\n", 1},
            Case{{"add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "dev", "nosuch"},
                 "",
                 "route: SIOC[ADD|DEL]RT: No such device\n",
                 1},
            Case{{"del", "10.99.0.1"}, "", "route: SIOC[ADD|DEL]RT: No such process\n", 1},
        });
    // None of the refused commands may leave a trace, so the table is as SetUp made it.
    EXPECT_EQ(ip_routes(), (std::vector<std::string>{"192.0.2.0/24 dev va proto kernel scope link src 192.0.2.1"}));
}

} // namespace
