// ovrinc against dnsmasq, with ctld and the zembrad log as witnesses.
#include "wan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <csignal>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dhcpt;

namespace {

// A macro, not a function, because GTEST_SKIP returns from the function it stands in, which must
// be the test itself. It also declares the bench in the test's own scope, so the bench lives until
// the test ends. It expands to several statements, so it cannot be the body of an if without
// braces.
#define WAN_BENCH(w)                                                                                                   \
    Wan w;                                                                                                             \
    if (!w.skip_reason.empty())                                                                                        \
        GTEST_SKIP() << w.skip_reason;

// What ctld prints for a record without a lease: every address 0 and no routes. A NAK produces the
// same line, and the leasefail record differs from it only in event=2.
const char* const deconfig_record =
    "len=52 mtype=1 magic=babeface version=16 dst=1 src=6 type=3 reserved=0 event=1 ip=0.0.0.0 mask=0.0.0.0 "
    "router=0.0.0.0 dns1=0.0.0.0 dns2=0.0.0.0 routes=0 ok";

// The length is the 52 bytes of the fixed part plus 32 for each of the three routes: 52 + 96 =
// 148.
std::string bound_record(const std::string& ip)
{
    return "len=148 mtype=1 magic=babeface version=16 dst=1 src=6 type=3 reserved=0 event=0 ip=" + ip +
        " mask=255.255.255.0 router=198.18.0.1 dns1=198.18.0.1 dns2=198.18.0.2 routes=3 ok";
}

// Compared as a whole, so the order of the routes counts as well as their contents. They are the
// three that routes=3 in bound_record announces.
const std::vector<std::string> dnsmasq_routes = {
    "ROUTE 0 dest=198.19.5.0 mask=255.255.255.0 gw=198.18.0.1 valid=1",
    "ROUTE 1 dest=0.0.0.0 mask=0.0.0.0 gw=198.18.0.1 valid=1",
    "ROUTE 2 dest=198.19.6.0 mask=255.255.255.0 gw=198.18.0.1 valid=1",
};

// One whole exchange from OFFER to the final summary, in the order it is logged. Addresses appear
// in the form hex_addr gives them, and "static route:3" is the sum of the two counts before it.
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

} // namespace

TEST(Client, LeaseFromDnsmasqReachesCtldWithRoutes)
{
    WAN_BENCH(w);
    w.start_dnsmasq();
    w.start_ctld();
    w.start_client();
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 15000)) << kxt::read_file(w.client_out());

    std::vector<Record> recs = records(w.ctld_log());
    // Exactly two: the deconfig at start-up and the lease. A third would mean the client reported
    // something twice.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].line, deconfig_record);
    EXPECT_EQ(recs[1].line, bound_record("198.18.0.100"));
    EXPECT_EQ(recs[1].routes, dnsmasq_routes);
    // Byte for byte, numbers in the machine's order (big-endian on the device).
    auto word = [](uint32_t v) {
        char b[9];
        uint8_t m[4];
        std::memcpy(m, &v, 4);
        std::snprintf(b, sizeof(b), "%02x%02x%02x%02x", m[0], m[1], m[2], m[3]);
        return std::string(b);
    };
    // The message type at the head of a System V message is a long, so it takes 8 or 16 hex digits
    // depending on the target. It is not part of the 148 bytes that len counts.
    long mtype = 1;
    std::string mt;
    for (size_t i = 0; i < sizeof(long); ++i) {
        char b[3];
        std::snprintf(b, sizeof(b), "%02x", reinterpret_cast<uint8_t*>(&mtype)[i]);
        mt += b;
    }
    std::string zeros16(32, '0');
    // Six words of header, the event, five addresses and the route count make 52 bytes. Each route
    // then adds destination, mask, gateway, a valid word and 16 zero bytes, 32 in all.
    EXPECT_EQ(recs[1].hex,
              mt + " " + word(0xbabeface) + word(0x10) + word(1) + word(6) + word(3) + word(0) +
                  "00000000"
                  "c6120064"
                  "ffffff00"
                  "c6120001"
                  "c6120001"
                  "c6120002" +
                  word(3) +
                  "c6130500"
                  "ffffff00"
                  "c6120001" +
                  word(1) + zeros16 +
                  "00000000"
                  "00000000"
                  "c6120001" +
                  word(1) + zeros16 +
                  "c6130600"
                  "ffffff00"
                  "c6120001" +
                  word(1) + zeros16);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Thirteen characters are the 8 digits of a four-byte long, the space and the first half of
    // the magic.
    EXPECT_EQ(recs[1].hex.substr(0, 13), "00000001 babe");
#endif

    // The whole log is compared, so an additional line, such as a second DISCOVER, fails the test
    // too.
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

TEST(Client, CommandsFromCtld)
{
    WAN_BENCH(w);
    w.start_dnsmasq();
    w.start_ctld();
    // The detour through /tmp/.. leads back to the bench's own directory, where the pid file is
    // read at the end of the test.
    w.start_client({"-p", "/tmp/../" + w.dir.path() + "/ovrinc.pid"});
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 15000)) << kxt::read_file(w.client_out());
    // Waits until ctld has finished with the lease record, so the release below does not overlap
    // with it.
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "APPLIED seq=2", 5000));
    std::string out_before;

    // 2: release to the server, record "release", nothing more until 1.
    EXPECT_EQ(w.command({"2"}).status, 0);
    ASSERT_TRUE(wait_for_text(w.dnsmasq_log(), "DHCPRELEASE(isp0) 198.18.0.100 02:00:00:00:0a:01", 5000));
    // The third record, after the deconfig and the lease.
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "REC seq=3", 5000));
    // Equal positions mean that the first "event=" in the line is the one with the value 2. Two
    // misses would be equal as well, which is why the next check is needed.
    EXPECT_EQ(records(w.ctld_log())[2].line.find("event=2 "), records(w.ctld_log())[2].line.find("event="));
    EXPECT_NE(records(w.ctld_log())[2].line.find("event=2 "), std::string::npos);
    std::vector<std::string> z = w.zembra();
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[z.size() - 2], "DHCPC Unicasting a release of 198.18.0.100 to 198.18.0.1");
    EXPECT_EQ(z.back(), "DHCPC Entering released state");

    // 1 from released: a DISCOVER cycle at once, asking for the old address.
    EXPECT_EQ(w.command({"1"}).status, 0);
    // The last argument is the number of matches to wait for: the log still holds the first lease,
    // so this one is the second. The counts further down grow in the same way.
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 15000, 2));
    z = w.zembra();
    EXPECT_NE(std::find(z.begin(), z.end(), "DHCPC perform a DHCP renew"), z.end());
    EXPECT_NE(std::find(z.begin(), z.end(),
                        "DHCPC Send DISCOVER with request ip " + hex_upper("198.18.0.100") + " and unicast flag 0"),
              z.end());
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "APPLIED seq=4", 5000));

    // 3 in bound: a unicast REQUEST to the server through the kernel.
    int requests = count_of(kxt::read_file(w.dnsmasq_log()), "DHCPREQUEST(isp0)");
    EXPECT_EQ(w.command({"3"}).status, 0);
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 15000, 3)) << kxt::read_file(w.client_out());
    EXPECT_EQ(count_of(kxt::read_file(w.dnsmasq_log()), "DHCPREQUEST(isp0)"), requests + 1);
    std::vector<Record> recs = records(w.ctld_log());
    EXPECT_EQ(recs.back().line, bound_record("198.18.0.100"));
    EXPECT_EQ(recs.back().routes, dnsmasq_routes);

    // 4: the same by broadcast.
    EXPECT_EQ(w.command({"4"}).status, 0);
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 15000, 4));

    // Malformed commands and values without a meaning.
    struct Bad {
        std::vector<std::string> args;
        std::string printed;
    };
    const Bad bad[] = {
        {{"1", "--dst", "1"}, "IPC:this msg is not for dhcpc\n"},
        {{"1", "--magic", "0xbabefacf"}, "IPC:incorrect magic\n"},
        {{"1", "--version", "0x11"}, "IPC:unsupported version\n"},
        {{"1", "--len", "24"}, ""},
        {{"1", "--len", "0"}, ""},
        {{"7", "--len", "3000"}, "sig:7\n"},
        {{"16"}, "sig:16\n"},
        {{"0"}, ""},
    };
    for (const Bad& b : bad) {
        // The output only grows, so its length now marks where the text for this command will
        // begin.
        std::string before = kxt::read_file(w.client_out());
        kxt::Result r = w.command(b.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The poller takes one message a second; a second mark shows it is done.
        EXPECT_EQ(w.command({"9"}).status, 0);
        // Every earlier case left a mark of its own, so the wait is for one more than were there
        // before.
        ASSERT_TRUE(wait_for_text(w.client_out(), "sig:9\n", 5000, count_of(before, "sig:9\n") + 1));
        // Comparing all that was added, not searching in it, also catches a message that should
        // not have been printed.
        std::string added = kxt::read_file(w.client_out()).substr(before.size());
        EXPECT_EQ(added, b.printed + "sig:9\n") << b.args[0] << " " << (b.args.size() > 1 ? b.args[1] : "");
    }
    // The deconfig, the first lease, the release and the three leases after commands 1, 3 and 4.
    EXPECT_EQ(records(w.ctld_log()).size(), 6u) << "a malformed command changed the lease";

    // 5 after a MAC change: release, re-read, and the identifier follows.
    w.topo->mac(w.wan, "wan0", "02:00:00:00:0a:99");
    EXPECT_EQ(w.command({"5"}).status, 0);
    ASSERT_TRUE(wait_for_text(w.zembra_log(), "DHCPC: mac clone, re-read WAN interface information", 5000));
    // The second release in the log; the first came from command 2. Only after it does the test
    // ask for a lease with the new address.
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=2 ", 5000, 2));
    EXPECT_EQ(w.command({"1"}).status, 0);
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 15000, 5));
    // Waits on the server's lease file, which may be written after the client has already reported
    // its lease.
    ASSERT_TRUE(wait_for_text(w.dnsmasq_leases_path(), "02:00:00:00:0a:99 198.18.0.100", 5000));
    std::string leases = kxt::read_file(w.dnsmasq_leases_path());
    EXPECT_NE(leases.find(" 01:02:00:00:00:0a:99"), std::string::npos) << leases;

    // 5 when the interface is gone.
    w.topo->must(w.wan, {"ip", "link", "set", "wan0", "name", "wanx"});
    EXPECT_EQ(w.command({"5"}).status, 0);
    ASSERT_TRUE(
        wait_for_text(w.zembra_log(), "DHCPC: Error after mac clone, can't read WAN interface information", 5000));

    // 15 ends the client with status 0; the poller goes with it.
    int pid = std::stoi(kxt::read_file(w.dir.path() + "/ovrinc.pid"));
    EXPECT_EQ(w.command({"15"}).status, 0);
    ASSERT_TRUE(wait_for_text(w.client_out(), "sig:15\n", 5000));
    // The box lists each ended process as its pid and exit status, so " 0" right after this pid is
    // the clean exit.
    ASSERT_TRUE(wait_until(
        [&] { return w.client_box->reaped().find(std::to_string(pid) + " 0\n") != std::string::npos; }, 5000))
        << w.client_box->reaped();
    // Two lines mean that two processes have ended, the client and its poller.
    EXPECT_TRUE(wait_until([&] { return count_of(w.client_box->reaped(), "\n") >= 2; }, 5000))
        << "poller still running: " << w.client_box->reaped() << w.client_box->run({"ps", "-ef"}).out;
    // The client removes its pid file on the way out.
    EXPECT_NE(access((w.dir.path() + "/ovrinc.pid").c_str(), F_OK), 0);

    std::string out = kxt::read_file(w.client_out());
    for (const char* word :
         {"sig:2\nrelease\n", "sig:1\nrenew\n", "sig:3\nunicast renew\n", "sig:4\nbroadcast renew\n", "sig:5\n"})
        EXPECT_NE(out.find(word), std::string::npos) << word << " in\n" << out;
}

TEST(Client, NoServerDiscoverScheduleThenLeasefailAndExitWithNow)
{
    WAN_BENCH(w);
    w.start_ctld(false);
    w.start_client({"-n", "-p", w.dir.path() + "/ovrinc.pid"});
    // The newline comes after the number, so once it is there the pid can be read whole.
    ASSERT_TRUE(wait_for_text(w.dir.path() + "/ovrinc.pid", "\n", 5000));
    int pid = std::stoi(kxt::read_file(w.dir.path() + "/ovrinc.pid"));
    // The cycle takes 12 seconds from the first DISCOVER to the leasefail, which leaves room
    // within the 20 for a slow start.
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=2 ", 20000)) << kxt::read_file(w.client_out());
    std::vector<ZembraLine> z = zembra_lines(w.zembra_log());
    // Five DISCOVERs and the line about the missing OFFER; with -n no second cycle follows.
    ASSERT_EQ(z.size(), 6u);
    const int flags[] = {0, 0, 0, 1, 1}; // the last two with the switch inverted
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(z[i].text, "DHCPC Send DISCOVER with request ip 0 and unicast flag " + std::to_string(flags[i]));
    EXPECT_EQ(z[5].text, "DHCPC DHCP Service unavailable, recv no OFFER");
    std::vector<Record> recs = records(w.ctld_log());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].line,
              std::string(deconfig_record).replace(std::string(deconfig_record).find("event=1"), 7, "event=2"));
    EXPECT_TRUE(wait_until(
        [&] { return w.client_box->reaped().find(std::to_string(pid) + " 1\n") != std::string::npos; }, 5000))
        << w.client_box->reaped();
}

TEST(Client, NakWhileRenewingThenNewLease)
{
    WAN_BENCH(w);
    pid_t server = w.start_dnsmasq();
    w.start_ctld();
    w.start_client();
    // The lease must be fully applied before the server is swapped, or the exchange could still be
    // under way.
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "APPLIED seq=2", 15000)) << kxt::read_file(w.client_out());
    // The server now serves another range: the unicast renewal is refused.
    w.stop_server(server);
    // Without its lease file the new server knows nothing of the address it is about to be asked
    // for.
    unlink(w.dnsmasq_leases_path().c_str());
    // A range of a single address, so the new lease can only be 198.18.0.150.
    w.start_dnsmasq("198.18.0.150", "198.18.0.150");
    // Command 1 on a bound client sends a REQUEST for the old address, which the new server
    // answers with a NAK.
    EXPECT_EQ(w.command({"1"}).status, 0);
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 20000, 2)) << kxt::read_file(w.dnsmasq_log());
    EXPECT_NE(kxt::read_file(w.dnsmasq_log()).find("DHCPNAK(isp0) 198.18.0.100"), std::string::npos);
    std::vector<Record> recs = records(w.ctld_log());
    // The deconfig at start, the first lease, the NAK, a second deconfig and the new lease.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[2].line, deconfig_record); // "nak": no lease fields
    EXPECT_EQ(recs[3].line, deconfig_record); // then "deconfig" outside requesting
    EXPECT_EQ(recs[4].line, bound_record("198.18.0.150"));
    std::vector<std::string> z = w.zembra();
    auto nak =
        std::find(z.begin(), z.end(),
                  "DHCPC Recv NAK from server " + hex_addr("198.18.0.1") + " with ip " + hex_addr("198.18.0.100"));
    // An ASSERT, since the next line reads the entry after this one.
    ASSERT_NE(nak, z.end());
    // The NAK also clears the requested address, so the search asks for 0 and not for the address
    // just refused.
    EXPECT_EQ(*(nak + 1), "DHCPC Send DISCOVER with request ip 0 and unicast flag 0");
}

TEST(Client, AddressAnsweringTheProbeIsDeclined)
{
    WAN_BENCH(w);
    w.start_dnsmasq();
    // Someone on the link answers ARP for the address the server offers.
    std::string probes = w.dir.path() + "/probes";
    // The client is not started until this file appears, since a probe sent before the socket
    // listens would go unanswered and the address would be accepted.
    const kxt::Ready listening{w.dir.path() + "/responder.ready"};
    w.server_box->start([probes, listening] {
        int fd = packet_socket("isp0", ETH_P_ARP, SOCK_RAW);
        if (fd < 0)
            return 1;
        listening.ready();
        // inet_addr gives network order, so it can be compared with the bytes of the frame as they
        // are.
        const uint32_t target = inet_addr("198.18.0.100");
        const uint8_t squatter[6] = {2, 0, 0, 0, 0x0b, 0x0b};
        for (;;) {
            uint8_t f[128];
            ssize_t n = recv(fd, f, sizeof(f), 0);
            // 42 bytes are the 14 of the Ethernet header and the 28 of an ARP packet. Bytes 20 and
            // 21 hold the operation, 1 for a request, and 38 to 41 the address asked for. Replies
            // have operation 2, so the responder never answers one.
            if (n < 42 || f[20] != 0 || f[21] != 1 || std::memcmp(f + 38, &target, 4) != 0)
                continue;
            char line[64];
            std::snprintf(line, sizeof(line), "probe from %u.%u.%u.%u\n", f[28], f[29], f[30], f[31]);
            kxt::append_file(probes, line);
            // 60 bytes is the shortest Ethernet frame without its checksum. The rest stays zero as
            // padding, and so do the high bytes of the fields set below.
            uint8_t r[60] = {};
            std::memcpy(r, f + 6, 6); // to the prober
            std::memcpy(r + 6, squatter, 6);
            // EtherType 0x0806 for ARP, hardware type 1, protocol 0x0800, address lengths 6 and 4,
            // and operation 2 for a reply.
            r[12] = 0x08, r[13] = 0x06, r[15] = 1, r[16] = 0x08, r[18] = 6, r[19] = 4, r[21] = 2;
            std::memcpy(r + 22, squatter, 6);
            // The sender's address in the reply is the one asked for, which is what claims it as
            // taken.
            std::memcpy(r + 28, &target, 4);
            // Ten bytes cover the hardware address and the IP address of the sender, which
            // together become the target of the reply.
            std::memcpy(r + 32, f + 22, 10); // the prober's addresses
            send(fd, r, sizeof(r), 0);
        }
    });
    ASSERT_TRUE(listening.wait());
    w.start_ctld();
    w.start_client();
    ASSERT_TRUE(wait_for_text(w.dnsmasq_log(), "DHCPDECLINE(isp0) 198.18.0.100 02:00:00:00:0a:01", 15000))
        << kxt::read_file(w.zembra_log());
    std::vector<std::string> z = w.zembra();
    auto decline = std::find(z.begin(), z.end(), "DHCPC: offered address is in use (got ARP reply), Send decline");
    ASSERT_NE(decline, z.end());
    // The entry right before the decline is the REQUEST, so no "Recv ACK" text is logged for an
    // address that fails the probe.
    EXPECT_EQ(*(decline - 1),
              "DHCPC Send REQUEST to server " + hex_addr("198.18.0.1") + " with request ip " +
                  hex_addr("198.18.0.100"));
    // The probe asks as RFC 5227 does, so a Linux holder would answer too.
    EXPECT_EQ(kxt::read_file(probes).substr(0, 19), "probe from 0.0.0.0\n");
    // Declined while requesting: no "deconfig", no lease, and a new cycle
    // without a requested address.
    ASSERT_TRUE(wait_for_text(w.zembra_log(), "DHCPC Send DISCOVER with request ip 0 and unicast flag 0", 16000, 2));
    std::vector<Record> recs = records(w.ctld_log());
    // Only the deconfig from start-up: neither the refused address nor the decline reaches ctld.
    ASSERT_EQ(recs.size(), 1u);
    // Read again because the new DISCOVER was logged after the first copy, and searched again
    // because the old iterator pointed into that copy.
    z = w.zembra();
    decline = std::find(z.begin(), z.end(), "DHCPC: offered address is in use (got ARP reply), Send decline");
    ASSERT_NE(decline + 1, z.end());
    EXPECT_EQ(*(decline + 1), "DHCPC Send DISCOVER with request ip 0 and unicast flag 0");
}

TEST(Client, RepliesWithChecksumOffloadPendingAreTaken)
{
    if (kxt::under_qemu())
        GTEST_SKIP() << "qemu-user does not hand over the packet socket's PACKET_AUXDATA control data";
    // Built by hand because the macro takes no argument for the bench. With offload pending, a
    // frame reaches the packet socket before its UDP checksum has been filled in, and
    // PACKET_AUXDATA is how Linux says so. A client that checked the sum regardless would drop
    // every OFFER.
    Wan w(false);
    if (!w.skip_reason.empty())
        GTEST_SKIP() << w.skip_reason;
    w.start_dnsmasq();
    w.start_ctld();
    w.start_client();
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 10000))
        << kxt::read_file(w.zembra_log()) << kxt::read_file(w.client_out());
    EXPECT_EQ(records(w.ctld_log())[1].line, bound_record("198.18.0.100"));
}

TEST(Client, SignalsAndPidFile)
{
    WAN_BENCH(w);
    w.start_ctld(false);
    std::string pidfile = w.dir.path() + "/ovrinc.pid";
    w.start_client({"-p", pidfile});
    ASSERT_TRUE(wait_for_text(pidfile, "\n", 5000));
    std::string pid = kxt::read_file(pidfile);
    // Drops the newline, since the pid is passed to kill as an argument and searched for in the
    // list of ended processes.
    pid.pop_back();
    EXPECT_EQ(w.client_box->run({"kill", "-USR1", pid}).status, 0);
    // The number is built from the constant because SIGUSR1 and SIGUSR2 differ between
    // architectures. Waiting for each line before sending the next signal keeps the output in a
    // fixed order.
    ASSERT_TRUE(wait_for_text(w.client_out(), "sig:" + std::to_string(SIGUSR1) + "\n", 5000));
    EXPECT_EQ(w.client_box->run({"kill", "-USR2", pid}).status, 0);
    ASSERT_TRUE(wait_for_text(w.client_out(), "sig:" + std::to_string(SIGUSR2) + "\n", 5000));
    EXPECT_EQ(w.client_box->run({"kill", "-TERM", pid}).status, 0);
    ASSERT_TRUE(wait_until([&] { return w.client_box->reaped().find(pid + " 0\n") != std::string::npos; }, 5000));
    // The complete output, so the two user signals may print their number and nothing else.
    // SIGTERM ends the client with status 0, like command 15.
    EXPECT_EQ(kxt::read_file(w.client_out()),
              "info, ovrinc (v0.9.9-pre) started\nsig:" + std::to_string(SIGUSR1) + "\nsig:" + std::to_string(SIGUSR2) +
                  "\nsig:15\n");
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
    // Only the first "deconfig" went out: the signals changed nothing.
    EXPECT_EQ(records(w.ctld_log()).size(), 1u);
}

TEST(Client, QueueMadeAnewByTheControlDaemon)
{
    WAN_BENCH(w);
    w.start_dnsmasq();
    w.start_ctld();
    w.start_client();
    // With the lease applied the client is bound and idle, so the queue is replaced while no
    // record is on its way.
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "APPLIED seq=2", 15000));
    kxt::Result r = w.client_box->run({KX_CTLD, "recreate"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Commands on the new queue reach the client; its records reach ctld.
    ASSERT_TRUE(wait_until([&] { return w.command({"2"}).status == 0; }, 5000));
    // The release record has to travel the other way over the new queue, so this shows that the
    // client sends on it as well as reads from it.
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=2 ", 8000)) << kxt::read_file(w.client_out());
    EXPECT_NE(kxt::read_file(w.client_out()).find("sig:2\nrelease\n"), std::string::npos);
}
