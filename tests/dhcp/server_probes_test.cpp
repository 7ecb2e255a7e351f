// The server's answers that wait for a probe, against clocks the test moves
// and sends that are recorded: other clients are served meanwhile, no two
// get one address, each client's own exchange and texts stay as they are.
#include "frames.h"
#include "harness.h"
#include "kx.h"
#include "server.h"
#include "zembra_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <net/if_arp.h>
#include <set>
#include <string>
#include <vector>

using namespace dhcpt;

namespace {

// Sends client messages straight into the server's handler and records what it would put on the
// wire, so no socket or real waiting is involved. A message that needs a probe leaves an ARP
// request in `arp_requests` and no reply. The test then either feeds in an ARP answer or moves the
// millisecond clock until the wait is over, and the finished exchange shows up in `replies`. The
// seconds clock, which dates the leases, is separate and stays at 1000 throughout. The fixture
// restores the hooks and globals after each test.
long now_s, now_ms;
long clock_s() { return now_s; }
long clock_ms() { return now_ms; }

// Every reply sent, as "TYPE yiaddr" with the client's last byte.
std::vector<std::string> replies;
std::vector<uint32_t> arp_requests;
// Checked only by probe_in_place. A probe sent from the loop gets its answer through answer()
// instead.
std::set<uint32_t> held_in_place; // addresses that answer a probe made in place
int in_place_probes;
int arp_result; // what sending a probe gives

std::string hex_of(const char* dotted)
{
    char b[16];
    std::snprintf(b, sizeof(b), "%x", ip(dotted));
    return b;
}

// inet_ntoa returns a static buffer that the next call overwrites, so the text is copied into a
// string at once.
std::string text(uint32_t a)
{
    in_addr in{a};
    return inet_ntoa(in);
}

// Looks the message type up by its number, 2 for OFFER, 5 for ACK and 6 for NAK. A missing option
// or another type shows as "?", and the bound keeps the index inside the table.
std::string note_reply(dhcp_message* m)
{
    const uint8_t* t = get_option(m, DHCP_MESSAGE_TYPE);
    const char* names[] = {"?", "?", "OFFER", "?", "?", "ACK", "NAK"};
    char line[64];
    std::snprintf(line, sizeof(line), "%02x %s %s", m->chaddr[5], t && *t < 7 ? names[*t] : "?",
                  text(m->yiaddr).c_str());
    return line;
}

// The two ways of sending a reply are recorded alike, so tests compare what was answered and not
// by which route. The third entry notes the ARP request before giving `arp_result`, so a failed
// send is still seen.
const server_sender recording = {
    [](dhcp_message* m, uint32_t, int, uint32_t, int, const uint8_t*, int) {
        replies.push_back(note_reply(m));
        return 576;
    },
    [](dhcp_message* m, uint32_t, int, uint32_t, int) {
        replies.push_back(note_reply(m));
        return 548;
    },
    [](int, uint32_t yiaddr, uint32_t, const uint8_t*, const char*) {
        arp_requests.push_back(yiaddr);
        return arp_result;
    },
};

// The fallback probe, which gives its result at once: 0 for an address in use, 1 for a free one.
// The count shows whether the server had to resort to it.
int probe_in_place(uint32_t yiaddr, const uint8_t*, uint32_t, const uint8_t*, const char*)
{
    ++in_place_probes;
    return held_in_place.count(yiaddr) ? 0 : 1;
}

// Sets up a server whose probes wait in the loop, with a pool of .10 to .30 and 16 slots.
// Everything it changes is global, so TearDown has to undo it before the fixture's own storage
// goes.
class Probes : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZEMBRA_LOG", log_.c_str(), 1);
        ovrin_detached = 1;
        free_server_config();
        server_config.start = ip("192.168.1.10");
        server_config.end = ip("192.168.1.30");
        server_config.server = ip("192.168.1.1");
        server_config.max_leases = 16;
        server_config.lease = 600;
        server_config.min_lease = 60;
        server_config.offer_time = 60;
        server_config.conflict_time = 100;
        server_config.interface = interface_;
        table_.assign(server_config.max_leases, lease_record{});
        leases = table_.data();
        server_state = server_state_t{};
        // Turns on the waiting probes that these tests are about; `in_place_probes` then stays at
        // 0 unless the server falls back.
        server_state.probes_in_loop = true;
        server_state.arp_socket = 99; // only the recorded sends see it
        now_s = 1000;
        now_ms = 5000;
        server_clock = clock_s;
        server_clock_ms = clock_ms;
        server_arpping = probe_in_place;
        server_sends = recording;
        replies.clear();
        arp_requests.clear();
        held_in_place.clear();
        in_place_probes = 0;
        arp_result = 0;
    }
    void TearDown() override
    {
        server_clock = uptime;
        server_arpping = arpping;
        server_sends = server_real_sends;
        server_state = server_state_t{};
        leases = nullptr;
        // The name is an array inside this fixture, so the pointer is taken out before the
        // configuration is released.
        server_config.interface = nullptr;
        free_server_config();
        ovrin_detached = 0;
        unsetenv("ZEMBRA_LOG");
    }

    // Builds a client message. Without an xid it gets 0x100 plus the client's last byte, so two
    // messages from one client belong to the same exchange unless the test says otherwise.
    dhcp_message from(uint8_t type, uint8_t mac_last, uint32_t xid = 0)
    {
        uint8_t mac[6] = {2, 0, 0, 0, 0, mac_last};
        dhcp_message m = reply(type, xid ? xid : 0x100u + mac_last, mac);
        // The helper builds a server's reply; op 1 turns it into a request from a client.
        m.op = 1;
        return m;
    }
    // Takes a copy, so a temporary can be passed and the handler gets a message it may change.
    void take(dhcp_message m) { handle_server_message(&m); }
    // With the server id the REQUEST accepts an offer made by this server. Without it the client
    // asks for the address outright.
    void request(uint8_t mac_last, const char* addr, bool with_server_id = false)
    {
        dhcp_message q = from(DHCPREQUEST, mac_last);
        put_ip(q, DHCP_REQUESTED_IP, addr);
        if (with_server_id)
            put_ip(q, DHCP_SERVER_ID, "192.168.1.1");
        take(q);
    }
    // An ARP reply from `mac_last` for addr, as the loop reads it.
    void answer(const char* addr, uint8_t mac_last)
    {
        arp_frame f{};
        const uint8_t mac[6] = {2, 0, 0, 0, 0, mac_last};
        arp_write(f.arp, ARPHRD_ETHER, ARP_REPLY, 6, mac, ip(addr), server_config.arp, server_config.server);
        probe_frame(f, sizeof(f));
    }
    // Moves only the millisecond clock and then ends the probes that are due, as the loop would.
    // Lease times do not advance.
    void after_ms(long ms)
    {
        now_ms += ms;
        probes_expire(now_ms);
    }
    // Empties the list as it reads it, so each check sees only the probes made since the last one.
    // sent() does the same for replies.
    std::vector<std::string> probed()
    {
        std::vector<std::string> out;
        for (uint32_t a : arp_requests)
            out.push_back(text(a));
        arp_requests.clear();
        return out;
    }
    std::vector<std::string> sent()
    {
        std::vector<std::string> out = replies;
        replies.clear();
        return out;
    }
    char interface_[5] = "lan0";
    std::vector<lease_record> table_;
    kxt::TempDir dir_;
    // Built from `dir_`, which must therefore stay declared above it: members are initialised in
    // the order of declaration.
    std::string log_ = dir_.path() + "/zembra.log";
};

TEST_F(Probes, ABurstIsProbedAtOnceAndEachClientGetsItsOwnAddress)
{
    for (uint8_t c = 0x21; c <= 0x25; ++c)
        take(from(DHCPDISCOVER, c));
    // No time has passed and no lease is offered yet, so the addresses differ only because one
    // under probe is already kept from the other clients.
    EXPECT_EQ(
        probed(),
        (std::vector<std::string>{"192.168.1.10", "192.168.1.11", "192.168.1.12", "192.168.1.13", "192.168.1.14"}));
    EXPECT_TRUE(sent().empty()) << "offered before its probe ended";
    after_ms(PROBE_WAIT_MS - 1);
    EXPECT_TRUE(sent().empty());
    // The wait ends exactly at PROBE_WAIT_MS; one millisecond earlier nothing was sent.
    after_ms(1);
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"21 OFFER 192.168.1.10", "22 OFFER 192.168.1.11", "23 OFFER 192.168.1.12",
                                        "24 OFFER 192.168.1.13", "25 OFFER 192.168.1.14"}));
    EXPECT_TRUE(probed().empty());
    EXPECT_TRUE(pending_room());
    // With no probe waiting there is no deadline, and -1 says so.
    EXPECT_EQ(probes_next_deadline(), -1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(leases[i].state, LEASE_OFFERED);
    EXPECT_EQ(in_place_probes, 0);
}

TEST_F(Probes, AnAnswerHoldsTheAddressBackAndTheNextIsProbedAtOnce)
{
    take(from(DHCPDISCOVER, 0x21));
    answer("192.168.1.10", 0x21); // the client itself: it does not count
    answer("192.168.1.11", 0x77); // not the address probed
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.10"}));
    answer("192.168.1.10", 0x77);
    // The next candidate is probed while the answer is being handled; the clock has not moved.
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.11"}));
    lease_record* held = find_lease_by_yiaddr(ip("192.168.1.10"));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->state, LEASE_IN_USE);
    EXPECT_EQ(held->expires, 1100u);
    after_ms(PROBE_WAIT_MS);
    EXPECT_EQ(sent(), (std::vector<std::string>{"21 OFFER 192.168.1.11"}));
    // Two probes were needed, yet the DISCOVER is logged once: carrying on after a probe must not
    // repeat the texts already written.
    EXPECT_EQ(zembra_texts(log_),
              (std::vector<std::string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:21", "DHCPS:lease host name not found",
                                        "DHCPS:Send OFFER with ip 192.168.1.11"}));
}

TEST_F(Probes, OthersAreServedWhileAProbeWaitsAndTheProbedAddressIsTaken)
{
    // 0x31 holds an offer already: its REQUEST needs no probe.
    take(from(DHCPDISCOVER, 0x31));
    after_ms(PROBE_WAIT_MS);
    ASSERT_EQ(sent(), (std::vector<std::string>{"31 OFFER 192.168.1.10"}));
    // Drops the probe of .10, so the check below starts with .11.
    probed();

    take(from(DHCPDISCOVER, 0x21)); // probes .11
    request(0x31, "192.168.1.10", true);
    EXPECT_EQ(sent(), (std::vector<std::string>{"31 ACK 192.168.1.10"}));
    // Asked for outright, the address under probe is refused as taken.
    request(0x32, "192.168.1.11");
    EXPECT_EQ(sent(), (std::vector<std::string>{"32 NAK 0.0.0.0"}));
    // And a DISCOVER naming it is offered another, after its own probe.
    dhcp_message d = from(DHCPDISCOVER, 0x33);
    put_ip(d, DHCP_REQUESTED_IP, "192.168.1.11");
    take(d);
    // The refused REQUEST from 0x32 made no probe. Only the two DISCOVERs did, and 0x33 was moved
    // on from .11 to .12.
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.11", "192.168.1.12"}));
    after_ms(PROBE_WAIT_MS);
    EXPECT_EQ(sent(), (std::vector<std::string>{"21 OFFER 192.168.1.11", "33 OFFER 192.168.1.12"}));
    std::vector<std::string> texts = zembra_texts(log_);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "DHCPS:REQUEST ip " + hex_of("192.168.1.11") + " already reserved by 02:00:00:00:00:21"),
              texts.end());
}

TEST_F(Probes, AClientsOwnMessagesWaitBehindItsAnswerInOrder)
{
    take(from(DHCPDISCOVER, 0x21));
    take(from(DHCPDISCOVER, 0x21)); // asked again: answered once
    request(0x21, "192.168.1.10", true);
    take(from(DHCPDISCOVER, 0x22)); // another client goes ahead
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.10", "192.168.1.11"}));
    EXPECT_TRUE(sent().empty());
    after_ms(PROBE_WAIT_MS);
    // When the first probe ends, the offer goes out and the waiting REQUEST is then handled
    // against it, needing no probe of its own. Both come before client 0x22, whose probe began
    // later.
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"21 OFFER 192.168.1.10", "21 ACK 192.168.1.10", "22 OFFER 192.168.1.11"}));
    // Each client's texts as a server with nothing else to do gives them.
    EXPECT_EQ(zembra_texts(log_),
              (std::vector<std::string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:21",
                                        "DHCPS:Recv DISCOVER from 02:00:00:00:00:22", "DHCPS:lease host name not found",
                                        "DHCPS:Send OFFER with ip 192.168.1.10",
                                        "DHCPS:Recv REQUEST from 02:00:00:00:00:21", "DHCPS:Send ACK to 192.168.1.10",
                                        "DHCPS:lease host name not found", "DHCPS:Send OFFER with ip 192.168.1.11"}));
}

TEST_F(Probes, RequestsForAFreeAddressWaitForTheirProbeToo)
{
    request(0x41, "192.168.1.20");
    request(0x42, "192.168.1.21");
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.20", "192.168.1.21"}));
    answer("192.168.1.21", 0x77);
    // The refusal goes out as soon as the answer arrives, while client 0x41 is still waiting for
    // its own probe.
    EXPECT_EQ(sent(), (std::vector<std::string>{"42 NAK 0.0.0.0"}));
    after_ms(PROBE_WAIT_MS);
    EXPECT_EQ(sent(), (std::vector<std::string>{"41 ACK 192.168.1.20"}));
    // The refusal's text is the probe's, not that of the address held back.
    EXPECT_EQ(zembra_texts(log_),
              (std::vector<std::string>{
                  "DHCPS:Recv REQUEST from 02:00:00:00:00:41",
                  "DHCPS:Recv REQUEST from 02:00:00:00:00:42",
                  "DHCPS:REQUEST ip " + hex_of("192.168.1.21") + " already reserved by someone",
                  "DHCPS:Send NAK",
                  "DHCPS:Send ACK to 192.168.1.20",
              }));
}

TEST_F(Probes, AStaticAddressInUseFallsBackToThePoolAcrossTwoProbes)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x51};
    // This address lies outside the pool of .10 to .30, so only the static entry can lead to it.
    addStaticLease(&server_config.static_leases, mac, ip("192.168.1.50"));
    take(from(DHCPDISCOVER, 0x51));
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.50"}));
    answer("192.168.1.50", 0x77);
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.10"}));
    after_ms(PROBE_WAIT_MS);
    ASSERT_EQ(sent(), (std::vector<std::string>{"51 OFFER 192.168.1.10"}));
    // The second probe's end must not start the choice from the beginning: the result for .50 is
    // remembered, or the server would go round in circles.
    EXPECT_TRUE(probed().empty()) << "the static address was probed twice";

    // Asked again, the static address is probed again; free now, it is
    // offered for ever.
    take(from(DHCPDISCOVER, 0x51, 0x999));
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.50"}));
    after_ms(PROBE_WAIT_MS);
    EXPECT_EQ(sent(), (std::vector<std::string>{"51 OFFER 192.168.1.50"}));
}

TEST_F(Probes, ProbesThatCannotLeaveOrPastWhatARecordKeepsGiveTheSameAnswers)
{
    // A probe that cannot be sent counts as free at once.
    arp_result = -1;
    take(from(DHCPDISCOVER, 0x21));
    // Sent without moving the clock, since no answer can come to a probe that never left.
    EXPECT_EQ(sent(), (std::vector<std::string>{"21 OFFER 192.168.1.10"}));
    EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.1.10"}));
    arp_result = 0;

    // Eight addresses answer in turn; the ninth candidate is probed in place.
    take(from(DHCPDISCOVER, 0x22));
    // Client 0x21 has .10, so the answers cover .11 to .18, and .19 is the first address beyond
    // what the record can remember.
    for (int i = 11; i < 11 + PROBES_KEPT; ++i) {
        std::string a = "192.168.1." + std::to_string(i);
        ASSERT_EQ(probed(), (std::vector<std::string>{a}));
        answer(a.c_str(), 0x77);
    }
    // The in-place probe gives its result within the call, so the offer below needs no wait.
    EXPECT_EQ(in_place_probes, 1);
    EXPECT_EQ(sent(), (std::vector<std::string>{"22 OFFER 192.168.1.19"}));
}

TEST_F(Probes, WithEveryRecordTakenTheLoopReadsNoMoreAndADirectCallProbesInPlace)
{
    server_config.end = ip("192.168.1.250");
    // The table needs a slot for each waiting client and one more for the direct call, so that
    // only the pending records run out.
    server_config.max_leases = PENDING_MAX + 8;
    table_.assign(server_config.max_leases, lease_record{});
    leases = table_.data();
    for (int c = 1; c <= PENDING_MAX; ++c)
        take(from(DHCPDISCOVER, static_cast<uint8_t>(c)));
    EXPECT_FALSE(pending_room());
    take(from(DHCPDISCOVER, 0xf0));
    EXPECT_EQ(in_place_probes, 1);
    // The extra client is answered immediately, while those before it are still waiting for their
    // probes.
    EXPECT_EQ(sent().size(), 1u);
    after_ms(PROBE_WAIT_MS);
    EXPECT_TRUE(pending_room());
    std::set<uint32_t> offered;
    for (uint32_t i = 0; i < server_config.max_leases; ++i)
        if (leases[i].state == LEASE_OFFERED)
            offered.insert(leases[i].yiaddr);
    // A set drops repeats, so this size is reached only if all the clients, the extra one
    // included, hold different addresses.
    EXPECT_EQ(offered.size(), static_cast<size_t>(PENDING_MAX + 1)) << "an address offered twice";
}

} // namespace
