// arping: the timer and the reply filter against a clock and sends the test
// controls, then the command itself between two namespaces, with iputils
// arping beside it and a capture on the other side of the link.
#include "capture.h"
#include "diag.h"
#include "iproute.h"
#include "packets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <regex>

namespace {

// Both halves use these two stations: the logic tests write them into the state and the packets,
// and the namespace tests expect them as the addresses of va and vb. A first octet of 2 marks a
// locally administered unicast address.
const uint8_t own_mac[6] = {2, 0, 0, 0, 0, 1};
const uint8_t peer_mac[6] = {2, 0, 0, 0, 0, 2};
const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct Sent {
    std::string packet;
    // The link-layer destination, taken from the sockaddr_ll. It is kept apart from the target
    // hardware address inside the packet, because the two can differ, as they do for -A.
    std::string dest_hw;
};

// Microseconds; a step of 1000000 is one second. The clock, the record of sends and the failure
// switch are globals because arping_clock and arping_send are plain function pointers that carry
// no state.
int64_t fake_now;
std::vector<Sent> sent;
bool send_fails;

int64_t fake_clock() { return fake_now; }
ssize_t fake_send(int, const void* packet, size_t length, const sockaddr_ll* to)
{
    // A failed send leaves no record, so sent.size() counts the successful ones only.
    if (send_fails)
        return -1;
    sent.push_back({std::string(static_cast<const char*>(packet), length),
                    std::string(reinterpret_cast<const char*>(to->sll_addr), to->sll_halen)});
    return static_cast<ssize_t>(length);
}

std::string hw(const uint8_t* mac) { return std::string(reinterpret_cast<const char*>(mac), 6); }

// Runs the timer, the filter and the final statistics on an arping_state with no socket behind it.
// Tests move fake_now by hand, call arping_timer or pass a packet to arping_receive, and then look
// at st, at sent and at what was printed.
class ArpingLogic : public ::testing::Test {
protected:
    // Tests also call this themselves to start over within one body. It sets only the fields named
    // here and leaves the rest of st alone, so such a caller must assign a fresh arping_state
    // first; otherwise count, dad or quiet would carry over.
    void SetUp() override
    {
        arping_clock = fake_clock;
        arping_send = fake_send;
        fake_now = 1000000000;
        sent.clear();
        send_fails = false;
        st.me.sll_family = AF_PACKET;
        st.me.sll_hatype = ARPHRD_ETHER;
        st.me.sll_halen = 6;
        std::memcpy(st.me.sll_addr, own_mac, 6);
        // The destination begins as a copy of our own address with the hardware part set to
        // broadcast. A first reply then replaces it, as the unicast test shows.
        st.he = st.me;
        std::memset(st.he.sll_addr, 0xff, 6);
        st.src = inet_addr("192.0.2.1");
        st.dst = inet_addr("192.0.2.2");
    }
    void TearDown() override
    {
        arping_clock = saved_clock;
        arping_send = saved_send;
    }
    // Timer calls a second apart until the command stops: how many ran.
    int run_timer(int limit = 20)
    {
        int calls = 0;
        // The clock moves after each call, so call number n runs at n - 1 seconds. The limit ends
        // the loop for a state that would never set done.
        while (!st.done && calls < limit) {
            arping_timer(st);
            ++calls;
            fake_now += 1000000;
        }
        return calls;
    }
    std::string finish(int* status)
    {
        testing::internal::CaptureStdout();
        *status = arping_finish(st);
        return testing::internal::GetCapturedStdout();
    }
    // A reply from the peer as the kernel hands it over.
    std::string reply(uint16_t op = ARP_REPLY) const
    {
        uint8_t p[28];
        // Sender is the peer with st.dst, target is our own address with st.src, so the packet
        // follows whatever st holds at the time of the call. The 28 bytes are 8 of fixed header,
        // then 6 + 4 for the sender and 6 + 4 for the target.
        arp_write(p, ARPHRD_ETHER, op, 6, peer_mac, st.dst, own_mac, st.src);
        return std::string(reinterpret_cast<char*>(p), sizeof(p));
    }
    int receive(const std::string& packet, int pkttype = PACKET_HOST, int hatype = ARPHRD_ETHER)
    {
        sockaddr_ll from{};
        from.sll_family = AF_PACKET;
        from.sll_pkttype = static_cast<unsigned char>(pkttype);
        from.sll_hatype = static_cast<unsigned short>(hatype);
        return arping_receive(st, reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), from);
    }

    arping_state st;
    // The saved pointers are initialised when the fixture object is built, before SetUp puts the
    // fakes in. A repeated SetUp therefore cannot overwrite them, and TearDown restores the real
    // functions.
    int64_t (*saved_clock)() = arping_clock;
    ssize_t (*saved_send)(int, const void*, size_t, const sockaddr_ll*) = arping_send;
};

TEST_F(ArpingLogic, CountsTimerCallsAndEndsByCountTimeoutOrAnnouncement)
{
    struct Row {
        const char* what;
        int count, timeout;
        bool unsolicited;
        int calls, probes;
        const char* stats;
        int status;
    };
    // With -c 2 the calls at 0 and 1 s send and the one at 2 s stops, which makes three calls for
    // two probes. An announcement needs no such last call, and it ends with status 0 although
    // nobody replied. A count of -1 stands for no -c, so only the time limit ends that row.
    const Row rows[] = {
        {"-c 2, nobody answers", 2, 0, false, 3, 2, "Sent 2 probes (2 broadcast(s))\nReceived 0 reply\n", 1},
        {"-c 0 sends nothing", 0, 0, false, 1, 0, "Sent 0 probes (0 broadcast(s))\nReceived 0 reply\n", 1},
        {"-c 3 sends three", 3, 0, false, 4, 3, "Sent 3 probes (3 broadcast(s))\nReceived 0 reply\n", 1},
        {"-U -c 1 ends right after its announcement", 1, 0, true, 1, 1,
         "Sent 1 probes (1 broadcast(s))\nReceived 0 reply\n", 0},
        // Calls at 0, 1, 2 and 3 s: the first one past 2.5 s stops.
        {"-w 2 without -c", -1, 2, false, 4, 3, "Sent 3 probes (3 broadcast(s))\nReceived 0 reply\n", 1},
        {"-w 2 with a larger -c", 10, 2, false, 4, 3, "Sent 3 probes (3 broadcast(s))\nReceived 0 reply\n", 1},
    };
    for (const Row& r : rows) {
        st = arping_state{};
        SetUp();
        st.count = r.count;
        st.timeout = r.timeout;
        st.unsolicited = r.unsolicited;
        EXPECT_EQ(run_timer(), r.calls) << r.what;
        EXPECT_EQ(static_cast<int>(sent.size()), r.probes) << r.what;
        int status;
        EXPECT_EQ(finish(&status), r.stats) << r.what;
        EXPECT_EQ(status, r.status) << r.what;
    }
}

TEST_F(ArpingLogic, ProbesGoOutOnlyHalfASecondApartAndFailedSendsAreNotCounted)
{
    arping_timer(st);
    fake_now += 400000;
    arping_timer(st); // 400 ms later: no second probe
    EXPECT_EQ(sent.size(), 1u);
    // 400000 + 101000 puts this call 501 ms after the first probe, just past the half second.
    fake_now += 101000;
    arping_timer(st);
    EXPECT_EQ(sent.size(), 2u);
    send_fails = true;
    // A full second passes, so the interval allows this probe and only the failed send can keep
    // both counters at 2.
    fake_now += 1000000;
    arping_timer(st);
    EXPECT_EQ(st.sent, 2);
    EXPECT_EQ(st.brd_sent, 2);
}

TEST_F(ArpingLogic, ProbeBytesForRequestsAnnouncementsAndAnswers)
{
    uint8_t expect[28];
    arping_timer(st);
    // In a first request the target hardware address inside the packet is broadcast too, not zero,
    // and a single timer call is enough to send it.
    arp_write(expect, ARPHRD_ETHER, ARP_REQUEST, 6, own_mac, st.src, bcast, st.dst);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet, std::string(reinterpret_cast<char*>(expect), 28));
    EXPECT_EQ(sent[0].dest_hw, hw(bcast));

    // -A: a reply whose target hardware address is our own.
    sent.clear();
    st = arping_state{};
    SetUp();
    st.advert = st.unsolicited = true;
    st.src = st.dst;
    arping_timer(st);
    arp_write(expect, ARPHRD_ETHER, ARP_REPLY, 6, own_mac, st.dst, own_mac, st.dst);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet, std::string(reinterpret_cast<char*>(expect), 28));
    EXPECT_EQ(sent[0].dest_hw, hw(bcast));
}

TEST_F(ArpingLogic, AfterTheFirstReplyProbesGoUnicastUnlessBroadcastOnly)
{
    for (bool broadcast_only : {false, true}) {
        st = arping_state{};
        SetUp();
        st.broadcast_only = broadcast_only;
        arping_timer(st);
        fake_now += 1234;
        testing::internal::CaptureStdout();
        EXPECT_EQ(receive(reply()), 1);
        std::string line = testing::internal::GetCapturedStdout();
        // The printed time is the interval plus half a millisecond.
        EXPECT_EQ(line, "Unicast reply from 192.0.2.2 [2:0:0:0:0:2] 1.734ms\n");
        fake_now += 1000000;
        arping_timer(st);
        ASSERT_EQ(sent.size(), 2u);
        uint8_t expect[28];
        // After the reply the peer's address must appear in both places, inside the packet and as
        // its link destination. With broadcast_only both stay broadcast, and the broadcast count
        // rises to 2 instead of stopping at 1.
        arp_write(expect, ARPHRD_ETHER, ARP_REQUEST, 6, own_mac, st.src, broadcast_only ? bcast : peer_mac, st.dst);
        EXPECT_EQ(sent[1].packet, std::string(reinterpret_cast<char*>(expect), 28)) << broadcast_only;
        EXPECT_EQ(sent[1].dest_hw, hw(broadcast_only ? bcast : peer_mac));
        EXPECT_EQ(st.sent, 2);
        EXPECT_EQ(st.brd_sent, broadcast_only ? 2 : 1);
    }
}

TEST_F(ArpingLogic, FilterJudgesEachPacketOnTheBytesThatArrived)
{
    std::string good = reply();
    auto with = [&](size_t at, uint8_t value) {
        std::string p = good;
        p[at] = static_cast<char>(value);
        return p;
    };
    struct Row {
        const char* what;
        std::string packet;
        int pkttype, hatype;
        int accepted;
    };
    const Row rows[] = {
        {"a reply to us", good, PACKET_HOST, ARPHRD_ETHER, 1},
        {"a request to us", reply(ARP_REQUEST), PACKET_BROADCAST, ARPHRD_ETHER, 1},
        {"seen on a multicast", good, PACKET_MULTICAST, ARPHRD_ETHER, 1},
        {"our own frame going out", good, PACKET_OUTGOING, ARPHRD_ETHER, 0},
        {"to another host", good, PACKET_OTHERHOST, ARPHRD_ETHER, 0},
        {"operation 3", with(7, 3), PACKET_HOST, ARPHRD_ETHER, 0},
        {"hardware type of another link", with(1, 6), PACKET_HOST, ARPHRD_ETHER, 0},
        {"Ethernet type on an FDDI link", good, PACKET_HOST, ARPHRD_FDDI, 1},
        {"protocol type not IPv4", with(2, 0x86), PACKET_HOST, ARPHRD_ETHER, 0},
        {"protocol address length 6", with(5, 6), PACKET_HOST, ARPHRD_ETHER, 0},
        {"hardware address length 8", with(4, 8), PACKET_HOST, ARPHRD_ETHER, 0},
        {"cut before the target address", good.substr(0, 27), PACKET_HOST, ARPHRD_ETHER, 0},
        {"only the fixed header", good.substr(0, 8), PACKET_HOST, ARPHRD_ETHER, 0},
        {"nothing", std::string(), PACKET_HOST, ARPHRD_ETHER, 0},
        {"from another address", with(17, 3), PACKET_HOST, ARPHRD_ETHER, 0},
        {"for another address", with(27, 3), PACKET_HOST, ARPHRD_ETHER, 0},
        {"for another hardware address", with(23, 9), PACKET_HOST, ARPHRD_ETHER, 0},
        {"with trailing padding", good + std::string(18, '\0'), PACKET_HOST, ARPHRD_ETHER, 1},
    };
    for (const Row& r : rows) {
        // Cleared for each row, so the counter must come out equal to that row's accepted value, 0
        // or 1.
        st.received = 0;
        st.quiet = true;
        EXPECT_EQ(receive(r.packet, r.pkttype, r.hatype), r.accepted) << r.what;
        EXPECT_EQ(st.received, r.accepted) << r.what;
    }
}

TEST_F(ArpingLogic, DuplicateDetectionTakesAnyOtherStationHoldingTheAddress)
{
    st.dad = st.quit_on_reply = st.quiet = true;
    st.src = 0;
    uint8_t p[28];
    // A station answering a probe from 0.0.0.0 (as Linux does).
    arp_write(p, ARPHRD_ETHER, ARP_REPLY, 6, peer_mac, st.dst, own_mac, 0);
    EXPECT_EQ(receive(std::string(reinterpret_cast<char*>(p), 28)), 1);
    EXPECT_TRUE(st.done);
    int status;
    finish(&status);
    // With dad the status is turned round: a reply means the address is taken and gives 1, and
    // silence gives 0, as the end of this test shows.
    EXPECT_EQ(status, 1);

    // Our own probe looped back, and a reply for another source, prove nothing.
    st = arping_state{};
    SetUp();
    st.dad = st.quiet = true;
    arp_write(p, ARPHRD_ETHER, ARP_REQUEST, 6, own_mac, st.dst, bcast, st.dst);
    EXPECT_EQ(receive(std::string(reinterpret_cast<char*>(p), 28), PACKET_BROADCAST), 0);
    arp_write(p, ARPHRD_ETHER, ARP_REPLY, 6, peer_mac, st.dst, own_mac, inet_addr("192.0.2.7"));
    EXPECT_EQ(receive(std::string(reinterpret_cast<char*>(p), 28)), 0);
    finish(&status);
    EXPECT_EQ(status, 0);
}

TEST_F(ArpingLogic, ReplyLinesAndStatisticsName)
{
    uint8_t p[28];
    const uint8_t other_mac[6] = {0x0a, 0xbb, 0, 0, 0, 0x0c};
    arp_write(p, ARPHRD_ETHER, ARP_REQUEST, 6, peer_mac, st.dst, other_mac, inet_addr("192.0.2.9"));
    std::string request(reinterpret_cast<char*>(p), 28);
    st.dad = true; // takes packets for others, so every piece shows
    st.src = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(receive(request, PACKET_BROADCAST), 1);
    arp_write(p, ARPHRD_ETHER, ARP_REQUEST, 6, peer_mac, st.dst, other_mac, 0);
    EXPECT_EQ(receive(std::string(reinterpret_cast<char*>(p), 28), PACKET_BROADCAST), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // The first packet names a foreign IP and a foreign hardware address, so both follow "for". In
    // the second the target IP is 0, the same as st.src, and only the hardware address is shown.
    // No probe was sent in this test, and UNSOLICITED? stands where other replies have their time.
    EXPECT_EQ(out,
              "Broadcast request from 192.0.2.2 [2:0:0:0:0:2]for 192.0.2.9 [a:bb:0:0:0:c] UNSOLICITED?\n"
              "Broadcast request from 192.0.2.2 [2:0:0:0:0:2]for [a:bb:0:0:0:c] UNSOLICITED?\n");
    st.dad = false;
    int status;
    EXPECT_EQ(finish(&status), "Sent 0 probes (0 broadcast(s))\nReceived 2 replies (2 request(s), 2 broadcast(s))\n");
    EXPECT_EQ(status, 0);
    // Without requests their part of the brackets goes away, while the two broadcasts stay
    // counted.
    st.req_recv = 0;
    EXPECT_EQ(finish(&status), "Sent 0 probes (0 broadcast(s))\nReceived 2 replies (2 broadcast(s))\n");
    st.quiet = true;
    EXPECT_EQ(finish(&status), "");
}

// ---- the command between two namespaces -------------------------------------

constexpr const char* kOurs = "192.0.2.1";
constexpr const char* kPeer = "192.0.2.2";
constexpr const char* kFree = "192.0.2.9";

// The command runs in namespace a on va, and the capture in b sees what vb receives. t.run starts
// the arping under test, t.exec the iputils one, and both must put the same frames on the link.
class ArpingLink : public nett::PairTest {
protected:
    // The ARP packets (link header cut off) that vb received.
    std::vector<std::string> seen(kxt::Capture& cap, size_t count, std::vector<int>* pkttypes = nullptr)
    {
        std::vector<std::string> out;
        for (const auto& f : cap.take(count, 3000)) {
            // 14 is the length of the Ethernet header, and substr would throw on a shorter frame.
            // The type is pushed only after this check, so both vectors keep matching indices.
            // Taking 28 bytes drops any padding after the packet.
            if (f.bytes.size() < 14)
                continue;
            out.push_back(f.bytes.substr(14, 28));
            if (pkttypes)
                pkttypes->push_back(f.pkttype);
        }
        return out;
    }
    static std::string packet(uint16_t op, const uint8_t* sha, const char* sip, const uint8_t* tha, const char* tip)
    {
        uint8_t p[28];
        arp_write(p, ARPHRD_ETHER, op, 6, sha, inet_addr(sip), tha, inet_addr(tip));
        return std::string(reinterpret_cast<char*>(p), 28);
    }

};

TEST_F(ArpingLink, RequestsAreAnsweredFirstByBroadcastThenUnicast)
{
    kxt::Capture cap(b, "vb", ETH_P_ARP);
    ASSERT_TRUE(cap.ok());
    kxt::Result r = t.run(a, "arping", {"-c", "2", "-I", "va", kPeer});
    // A pattern is needed because the times vary. The first probe is broadcast and the second goes
    // to the address learnt from the reply, hence two probes but one broadcast.
    std::regex shape("ARPING to 192\\.0\\.2\\.2 from 192\\.0\\.2\\.1 via va\n"
                     "(Unicast reply from 192\\.0\\.2\\.2 \\[2:0:0:0:0:2\\] [0-9]+\\.[0-9]{3}ms\n){2}"
                     "Sent 2 probes \\(1 broadcast\\(s\\)\\)\nReceived 2 replies\n");
    EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<int> types;
    auto got = seen(cap, 2, &types);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], packet(ARP_REQUEST, own_mac, kOurs, bcast, kPeer));
    EXPECT_EQ(types[0], PACKET_BROADCAST);
    EXPECT_EQ(got[1], packet(ARP_REQUEST, own_mac, kOurs, peer_mac, kPeer));
    EXPECT_EQ(types[1], PACKET_HOST);

    // iputils arping, run the same way, sends the same two requests.
    kxt::Result ref = t.exec(a, {"arping", "-c", "2", "-I", "va", kPeer});
    EXPECT_EQ(ref.status, 0) << ref.out << ref.err;
    // The same capture goes on: the first call took the two frames of our run, so these are the
    // ones iputils sent.
    EXPECT_EQ(seen(cap, 2), got);
}

TEST_F(ArpingLink, DuplicateDetectionAndAnnouncementsMatchIputils)
{
    kxt::Capture cap(b, "vb", ETH_P_ARP);
    ASSERT_TRUE(cap.ok());
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string frame; // what the other side receives first
    };
    const Row rows[] = {
        // Taken: the peer answers the probe from 0.0.0.0; -D stops at once.
        {{"-D", "-c", "2", "-I", "va", kPeer}, 1, packet(ARP_REQUEST, own_mac, "0.0.0.0", bcast, kPeer)},
        {{"-D", "-c", "1", "-I", "va", kFree}, 0, packet(ARP_REQUEST, own_mac, "0.0.0.0", bcast, kFree)},
        {{"-U", "-c", "1", "-I", "va", kOurs}, 0, packet(ARP_REQUEST, own_mac, kOurs, bcast, kOurs)},
        {{"-A", "-c", "1", "-I", "va", kOurs}, 0, packet(ARP_REPLY, own_mac, kOurs, own_mac, kOurs)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(kxt::show(row.args));
        kxt::Result ours = t.run(a, "arping", row.args);
        EXPECT_EQ(ours.status, row.status) << ours.out << ours.err;
        // One frame is taken per command, which fits because each row sends one: -c 1 limits it,
        // or -D stops at the first answer. A frame left over would be mistaken for that of the
        // next command.
        auto got = seen(cap, 1);
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0], row.frame);
        std::vector<std::string> argv{"arping"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        kxt::Result ref = t.exec(a, argv);
        EXPECT_EQ(ref.status, row.status) << ref.out << ref.err;
        auto theirs = seen(cap, 1);
        ASSERT_GE(theirs.size(), 1u);
        EXPECT_EQ(theirs[0], row.frame);
    }
    kxt::Result dad = t.run(a, "arping", {"-D", "-c", "2", "-I", "va", kPeer});
    EXPECT_TRUE(std::regex_match(dad.out,
                                 std::regex("ARPING to 192\\.0\\.2\\.2 from 0\\.0\\.0\\.0 via va\n"
                                            "Unicast reply from 192\\.0\\.2\\.2 \\[2:0:0:0:0:2\\] "
                                            "[0-9.]+ms\nSent 1 probes \\(1 broadcast\\(s\\)\\)\n"
                                            "Received 1 reply\n")))
        << dad.out;
    kxt::Result quiet = t.run(a, "arping", {"-q", "-U", "-c", "1", "-I", "va", kOurs});
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.status, 0);
}

TEST_F(ArpingLink, UnansweredProbesEndByCountOrTimeLimit)
{
    kxt::Capture cap(b, "vb", ETH_P_ARP);
    ASSERT_TRUE(cap.ok());
    kxt::Result r = t.run(a, "arping", {"-c", "2", "-I", "va", kFree});
    EXPECT_EQ(r.out, "ARPING to 192.0.2.9 from 192.0.2.1 via va\nSent 2 probes (2 broadcast(s))\nReceived 0 reply\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(seen(cap, 2).size(), 2u);
    // -w 1: the timer call at 2 s is the first past 1.5 s.
    long start = kxt::now_ms();
    r = t.run(a, "arping", {"-w", "1", "-I", "va", kFree});
    long took = kxt::now_ms() - start;
    EXPECT_EQ(r.out, "ARPING to 192.0.2.9 from 192.0.2.1 via va\nSent 2 probes (2 broadcast(s))\nReceived 0 reply\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(took, 2000);
    // -f stops at the first reply.
    r = t.run(a, "arping", {"-f", "-c", "5", "-I", "va", kPeer});
    // One probe although -c allows five. The lines are searched for, not compared in full, because
    // the reply line above them holds a time.
    EXPECT_NE(r.out.find("Sent 1 probes (1 broadcast(s))\nReceived 1 reply\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
}

TEST_F(ArpingLink, RefusalsBeforeTheFirstProbe)
{
    t.must(a, {"ip", "link", "add", "vdown", "type", "veth", "peer", "name", "vdown2"});
    t.must(a, {"ip", "link", "add", "abcdefghijklmno", "type", "veth", "peer", "name", "vlong2"});
    // Fifteen characters, the longest name that fits the kernel's 16 bytes with its final NUL. It
    // is set up, while vdown stays as created and so serves as the interface that is down.
    t.must(a, {"ip", "link", "set", "abcdefghijklmno", "up"});
    // Each case gives the arguments, the expected standard output and standard error, and the
    // status. Refusals end with 2, but -D on lo prints the same message and ends with 0.
    std::vector<kxt::Case> cases = {
        {{"-I", "nosuch0", kPeer}, "", "arping: Interface nosuch0 not found\n", 2},
        {{"-I", "vdown", kPeer}, "", "arping: Interface vdown is down\n", 2},
        {{"-I", "lo", kPeer}, "", "arping: Interface lo is not ARPable\n", 2},
        {{"-D", "-I", "lo", kPeer}, "", "arping: Interface lo is not ARPable\n", 0},
        {{"-I", "abcdefghijklmnop", kPeer}, "", "arping: Interface name `abcdefghijklmnop' must be less than 16\n", 2},
        {{"-I", "va", "no.such.host"}, "", "arping: invalid or unknown target no.such.host\n", 2},
        {{"-I", "va", "-s", "bogus", kPeer}, "", "arping: invalid source address bogus\n", 2},
        // A source the host does not hold cannot be bound.
        {{"-I", "va", "-s", "192.0.2.77", kPeer}, "", "arping: bind\n", 2},
        // A 15-character name is taken.
        {{"-c", "1", "-I", "abcdefghijklmno", kPeer},
         "ARPING to 192.0.2.2 from 192.0.2.1 via abcdefghijklmno\nSent 1 probes (1 broadcast(s))\nReceived 0 reply\n",
         "",
         1},
    };
    t.run_cases(a, "arping", cases);
    // No arguments, no target, two targets and an unknown option. These print the usage text and
    // end with 1, unlike the refusals above.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-I", "va"}, {kPeer, kFree}, {"-x", kPeer}}) {
        kxt::Result r = t.run(a, "arping", args);
        EXPECT_EQ(r.status, 1) << kxt::show(args);
        EXPECT_NE(r.err.find("Usage: arping [-fqbDUA]"), std::string::npos) << kxt::show(args) << r.err;
    }
}

} // namespace
