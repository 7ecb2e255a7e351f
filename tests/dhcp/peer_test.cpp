// ovrinc against a scripted server that sends raw frames: NAK while
// requesting, and each malformed or hostile frame the client must survive.
#include "wan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

using namespace dhcpt;

namespace {

// Takes xid and chaddr from the request, so a test can make a reply for the wrong client by
// changing a copy of the request first. A NAK also keeps yiaddr, and its log line is expected to
// show that address.
dhcp_message answer(uint8_t type, const dhcp_message& request, const char* yiaddr = "198.18.0.100")
{
    dhcp_message m = reply(type, request.xid, request.chaddr);
    m.yiaddr = ip(yiaddr);
    put_ip(m, DHCP_SERVER_ID, "198.18.0.1");
    if (type != DHCPNAK) {
        // Option 51 with four bytes in network order: 0x0e10 is 14 * 256 + 16 = 3600 seconds.
        put(m, {51, 4, 0, 0, 0x0e, 0x10});
        put_ip(m, DHCP_SUBNET, "255.255.255.0");
        put_ip(m, DHCP_ROUTER, "198.18.0.1");
    }
    return m;
}

// Works on a copy because get_option is given a pointer it may write through. A message without
// option 53 gives 0, which is no DHCP type, so the scripted servers leave it unanswered.
uint8_t type_of(const dhcp_message& m)
{
    dhcp_message copy = m;
    uint8_t* t = get_option(&copy, DHCP_MESSAGE_TYPE);
    return t ? *t : 0;
}

using Frames = std::vector<std::string>;

// What the server sends before its good OFFER, and whether the client must
// then take the offer at the first DISCOVER.
struct Case {
    const char* name;
    std::function<Frames(const dhcp_message&)> before_offer;
};

Frames none(const dhcp_message&) { return {}; }

} // namespace

TEST(ScriptedServer, HostileFramesBeforeAGoodOffer)
{
    const Case cases[] = {
        {"plain offer", none},
        {"IP total length 20 (no DHCP bytes at all)",
         [](const dhcp_message& d) {
             FrameOptions o;
             // 20 bytes is the IP header alone, so the header claims that not even a UDP header
             // follows.
             o.total = 20;
             o.ulen = 0;
             o.udp_sum = false;
             return Frames{frame(answer(DHCPOFFER, d), o)};
         }},
        {"bad IP checksum: the queued offer behind it still counts",
         [](const dhcp_message& d) {
             FrameOptions o;
             o.bad_ip_sum = true;
             return Frames{frame(answer(DHCPOFFER, d, "198.18.0.7"), o)};
         }},
        {"DHCP part shorter than the cookie",
         [](const dhcp_message& d) {
             FrameOptions o;
             // The cookie sits at offset 236, after the fixed fields, so 200 bytes end inside the
             // file field.
             o.dhcp_bytes = 200;
             return Frames{frame(answer(DHCPOFFER, d, "198.18.0.7"), o)};
         }},
        {"option 54 of length 0 at the end of the area",
         [](const dhcp_message& d) {
             // Built with reply, since answer would add a good option 54 near the front. Zero
             // padding then carries the walk to the last two bytes, where the code and its length
             // 0 leave no room for an address. All 996 bytes must be sent (240 before the options
             // plus 756 of them), or those two would be cut off.
             dhcp_message m = reply(DHCPOFFER, d.xid, d.chaddr);
             m.yiaddr = ip("198.18.0.7");
             std::memset(m.options + 3, 0, sizeof(m.options) - 3);
             m.options[754] = DHCP_SERVER_ID;
             m.options[755] = 0;
             FrameOptions o;
             o.dhcp_bytes = 996;
             return Frames{frame(m, o)};
         }},
        {"option 53 of length 0",
         [](const dhcp_message& d) {
             dhcp_message m = answer(DHCPOFFER, d, "198.18.0.7");
             m.options[1] = 0; // 53 now has no data; the next byte would read as its type
             m.options[2] = DHCPOFFER;
             return Frames{frame(m)};
         }},
        {"unusable addresses",
         [](const dhcp_message& d) {
             Frames f;
             // Unspecified, broadcast, multicast and loopback: none can be a host's address on the
             // link. All four frames precede the good offer.
             for (const char* a : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "127.0.0.1"})
                 f.push_back(frame(answer(DHCPOFFER, d, a)));
             return f;
         }},
        {"another transaction or hardware address",
         [](const dhcp_message& d) {
             // One field is wrong in each frame, so a client that compared only xid or only chaddr
             // would accept one of them.
             dhcp_message other = d;
             other.xid ^= 1;
             dhcp_message mac = d;
             mac.chaddr[5] ^= 1;
             return Frames{frame(answer(DHCPOFFER, other, "198.18.0.7")), frame(answer(DHCPOFFER, mac, "198.18.0.7"))};
         }},
        {"offer without a server id",
         [](const dhcp_message& d) {
             dhcp_message m = reply(DHCPOFFER, d.xid, d.chaddr);
             m.yiaddr = ip("198.18.0.7");
             return Frames{frame(m)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wan w;
        if (!w.skip_reason.empty())
            GTEST_SKIP() << w.skip_reason;
        auto before = c.before_offer;
        w.start_peer([before](const dhcp_message& m) {
            Frames out;
            if (type_of(m) == DHCPDISCOVER) {
                // The bad frames go out ahead of the good offer in the same answer, so the client
                // has to get past them without a new DISCOVER.
                out = before(m);
                out.push_back(frame(answer(DHCPOFFER, m)));
            } else if (type_of(m) == DHCPREQUEST) {
                out.push_back(frame(answer(DHCPACK, m)));
            }
            return out;
        });
        // The peer is started before the client so that the first DISCOVER finds a listener. A
        // repeated DISCOVER would take the place of the OFFER in z[1].
        w.start_ctld(false);
        w.start_client();
        ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 8000)) << kxt::read_file(w.zembra_log());
        std::vector<std::string> z = w.zembra();
        ASSERT_GE(z.size(), 3u);
        EXPECT_EQ(z[0], "DHCPC Send DISCOVER with request ip 0 and unicast flag 0");
        EXPECT_EQ(z[1],
                  "DHCPC Recv OFFER from server " + hex_addr("198.18.0.1") + " with ip " + hex_addr("198.18.0.100"));
        // Record 0 is the deconfig at start-up, so the bound record is the second.
        EXPECT_EQ(records(w.ctld_log())[1].line.find("ip=198.18.0.100 mask=255.255.255.0 router=198.18.0.1") !=
                      std::string::npos,
                  true);
        // Only the banner may be here: a bad frame must not make the client print an error.
        EXPECT_EQ(kxt::read_file(w.client_out()), "info, ovrinc (v0.9.9-pre) started\n");
    }
}

TEST(ScriptedServer, ChecksumSentAsAllOnesAndNakWhileRequesting)
{
    Wan w;
    if (!w.skip_reason.empty())
        GTEST_SKIP() << w.skip_reason;
    int requests = 0;
    w.start_peer([&requests](const dhcp_message& m) mutable {
        if (type_of(m) == DHCPDISCOVER) {
            // Tune unused sname bytes so the checksum computes to 0: on the
            // wire it is 0xFFFF.
            dhcp_message o = answer(DHCPOFFER, m);
            // Bytes 26 and 27 are the UDP checksum, after 20 bytes of IP header and 6 of UDP.
            // Putting it into two zero, evenly aligned bytes brings the sum to all ones: a sum of
            // 0x1234 gives checksum 0xedcb, and 0x1234 + 0xedcb = 0xffff, whose complement is 0.
            // UDP reserves 0 for "no checksum", so 0xffff is sent instead.
            FrameOptions f;
            std::string first = frame(o, f);
            o.sname[0] = static_cast<uint8_t>(first[26]);
            o.sname[1] = static_cast<uint8_t>(first[27]);
            f.udp_sum_value = 0xffff;
            return Frames{frame(o, f)};
        }
        // The first REQUEST gets the NAK and later ones an ACK, so the client has to go through a
        // second DISCOVER and OFFER to be bound.
        if (type_of(m) == DHCPREQUEST)
            return Frames{frame(answer(++requests == 1 ? DHCPNAK : DHCPACK, m))};
        return Frames{};
    });
    w.start_ctld(false);
    w.start_client();
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 12000)) << kxt::read_file(w.zembra_log());
    std::vector<Record> recs = records(w.ctld_log());
    ASSERT_EQ(recs.size(), 3u); // deconfig, nak (no deconfig: it was requesting), bound
    EXPECT_NE(recs[1].line.find("event=1 ip=0.0.0.0"), std::string::npos);
    std::vector<ZembraLine> z = zembra_lines(w.zembra_log());
    auto nak = std::find_if(z.begin(), z.end(),
                            [](const ZembraLine& l) { return l.text.find("Recv NAK") != std::string::npos; });
    ASSERT_NE(nak, z.end());
    EXPECT_EQ(nak->text,
              "DHCPC Recv NAK from server " + hex_addr("198.18.0.1") + " with ip " + hex_addr("198.18.0.100"));
    // Checked before the next line is read. After a NAK the client must start afresh with request
    // ip 0, unlike after a lost lease, where it asks for its old address.
    ASSERT_NE(nak + 1, z.end());
    EXPECT_EQ((nak + 1)->text, "DHCPC Send DISCOVER with request ip 0 and unicast flag 0");
}

// One real exchange of each renewal path, in order (the schedule itself is
// timed against a test clock elsewhere): a 10-second lease; renewals to the
// server through the kernel, unanswered; the rebinding broadcast, answered on
// the kernel socket with a 6-second lease; then that lease lost.
TEST(ScriptedServer, ShortLeaseRenewsRebindsAndIsLost)
{
    Wan w;
    if (!w.skip_reason.empty())
        GTEST_SKIP() << w.skip_reason;
    // Edits the option in place before the frame and its checksums are built. The upper two bytes
    // are already 0, so 10 seconds becomes 0, 0, 0, 10; one byte limits this to 255 seconds.
    auto with_lease = [](const dhcp_message& request, int seconds) {
        dhcp_message ack = answer(DHCPACK, request);
        uint8_t* lease = get_option(&ack, DHCP_LEASE_TIME);
        lease[2] = 0;
        lease[3] = static_cast<uint8_t>(seconds);
        return frame(ack);
    };
    const std::string log = w.dir.path() + "/peer.log";
    int discovers = 0, broadcasts = 0;
    w.start_peer([&, with_lease, log](const dhcp_message& m) mutable {
        bool to_all = peer_destination == INADDR_BROADCAST;
        // Written to a file so that the test can read afterwards what the peer saw.
        kxt::append_file(log,
                         std::string(type_of(m) == DHCPDISCOVER ? "discover" : "request") +
                             (m.ciaddr ? " from the lease" : "") + (to_all ? " to all\n" : " to the server\n"));
        // Only DISCOVERs are counted, as the type is tested first. The second one, sent once the
        // lease is lost, gets no offer, and from then on the next test turns away REQUESTs too.
        if (type_of(m) == DHCPDISCOVER && ++discovers == 1)
            return Frames{frame(answer(DHCPOFFER, m))};
        if (type_of(m) != DHCPREQUEST || discovers != 1)
            return Frames{};
        // A client without a lease leaves ciaddr 0, which marks the REQUEST that follows the
        // offer.
        if (m.ciaddr == 0)
            return Frames{with_lease(m, 10)};
        // Renewals sent to the server alone fall through unanswered, which drives the client to
        // rebind. Only the first broadcast is answered, so the 6-second lease runs out.
        if (to_all && ++broadcasts == 1)
            return Frames{with_lease(m, 6)};
        return Frames{};
    });
    w.start_ctld();
    w.start_client();
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "REC seq=4 ", 30000)) << kxt::read_file(w.zembra_log());
    std::vector<Record> recs = records(w.ctld_log());
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_NE(recs[1].line.find("event=0 ip=198.18.0.100"), std::string::npos) << recs[1].line;
    EXPECT_NE(recs[2].line.find("event=0 ip=198.18.0.100"), std::string::npos) << recs[2].line;
    EXPECT_NE(recs[3].line.find("event=1 ip=0.0.0.0"), std::string::npos) << recs[3].line;
    // The record of the loss may be written before the client logs its new DISCOVER, so wait for
    // the second such line before reading the log.
    ASSERT_TRUE(wait_for_text(w.zembra_log(), "DHCPC Send DISCOVER", 5000, 2));

    // The client's own account, without the record's lines.
    std::string renew =
        "DHCPC Send REQUEST to server " + hex_addr("198.18.0.1") + " with request ip " + hex_addr("198.18.0.100");
    std::string acked = "DHCPC Recv ACK from server " + hex_addr("198.18.0.1") + " with ip " + hex_addr("198.18.0.100");
    std::vector<std::string> texts;
    for (const std::string& t : w.zembra())
        if (t.rfind("DHCPC:", 0) != 0)
            texts.push_back(t);
    ASSERT_GE(texts.size(), 10u);
    // The first three lines are the opening DISCOVER, OFFER and REQUEST. The seven compared here
    // run from the first ACK to the DISCOVER after the loss, which prints its address in
    // upper-case hex, hence hex_upper.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.begin() + 10),
              (std::vector<std::string>{
                  acked + " lease time 10", renew, renew,
                  "DHCPC Broadcast REQUEST with request ip " + hex_addr("198.18.0.100"), acked + " lease time 6", renew,
                  "DHCPC Send DISCOVER with request ip " + hex_upper("198.18.0.100") + " and unicast flag 0"}))
        << kxt::read_file(w.zembra_log());
    // And what the peer saw: the renewals came to it alone, the rebinding to all.
    std::string seen = kxt::read_file(log);
    // The search starts at 1 to pass over the "discover" at the very start. Cutting at the next
    // one keeps the result independent of how many DISCOVERs follow the loss.
    EXPECT_EQ(seen.substr(0, seen.find("discover", 1)),
              "discover to all\nrequest to all\nrequest from the lease to the server\n"
              "request from the lease to the server\nrequest from the lease to all\n"
              "request from the lease to the server\n");
}

TEST(ScriptedServer, AckWithoutLeaseTimeAndQuitAfterLease)
{
    Wan w;
    if (!w.skip_reason.empty())
        GTEST_SKIP() << w.skip_reason;
    w.start_peer([](const dhcp_message& m) {
        if (type_of(m) == DHCPDISCOVER)
            return Frames{frame(answer(DHCPOFFER, m))};
        if (type_of(m) == DHCPREQUEST) {
            dhcp_message ack = answer(DHCPACK, m);
            uint8_t* lease = get_option(&ack, DHCP_LEASE_TIME);
            // get_option points at the data, with the length at -1 and the code at -2. The length
            // stays 4, so the option walk still steps over the whole option.
            lease[-2] = 224; // an unknown code in its place
            return Frames{frame(ack)};
        }
        return Frames{};
    });
    w.start_ctld(false);
    std::string pidfile = w.dir.path() + "/ovrinc.pid";
    w.start_client({"-q", "-p", pidfile});
    // The newline ends the pid, so waiting for it avoids reading a half-written file. The pid has
    // to be taken now, because the file is gone once the client quits.
    ASSERT_TRUE(wait_for_text(pidfile, "\n", 5000));
    std::string pid = kxt::read_file(pidfile);
    pid.pop_back();
    ASSERT_TRUE(wait_for_text(w.ctld_log(), "event=0 ", 8000));
    // The sandbox reports the pid with its exit status, and 0 means that quitting after the lease
    // counts as success.
    EXPECT_TRUE(wait_until([&] { return w.client_box->reaped().find(pid + " 0\n") != std::string::npos; }, 5000))
        << w.client_box->reaped();
    std::vector<std::string> z = w.zembra();
    EXPECT_NE(std::find(z.begin(), z.end(),
                        "DHCPC Recv ACK from server " + hex_addr("198.18.0.1") + " with ip " +
                            hex_addr("198.18.0.100") + " lease time 3600"),
              z.end());
    // Checked after the exit has been seen, when the client must have removed its pid file.
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
}
