// The client's state machine against a clock the test moves: the DISCOVER
// backoff, the REQUEST retries, renewal, rebinding and the lost lease, the
// ACK, NAK and DECLINE branches and the commands, each to the second, with
// every send and report recorded instead of going out.
#include "client.h"
#include "kx.h"
#include "frames.h"
#include "zembra_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace dhcpt;

namespace {

// Also the hardware address the replies are built for. The client must find it in chaddr, so
// flipping one bit of it makes a message foreign.
const uint8_t own_mac[6] = {2, 0, 0, 0, 0x0a, 0x01};
// Held in network order, like the address fields of the messages, so every printout goes through
// ntohl first.
const uint32_t server_ip = ip("198.18.0.1");
const uint32_t leased_ip = ip("198.18.0.100");

int64_t fake_now; // wide: a long lease's timers pass 2^31 on a 32-bit device
// Installed as client_clock by SetUp. Where long has 32 bits the cast narrows the value, while
// fake_now itself and the times in the trace keep 64 bits.
long fake_clock() { return static_cast<long>(fake_now); }
int probe_answer = 1; // what arpping gives: 0 means someone holds the address
int opened;           // sockets opened through the seam

// One line per send or report: "T what arguments".
std::vector<std::string> trace;

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof(b), "%x", v);
    return b;
}

// Stamps the line with the absolute fake time; taken() later turns that into seconds since t0_.
void note(const std::string& what) { trace.push_back(std::to_string(fake_now) + " " + what); }

std::string who(uint32_t a) { return a ? hex(ntohl(a)) : "0"; }

// Indexed by the numeric value of client_event, so the order here must follow that enum, and a
// seventh event needs a name here before it is reported.
const char* const event_names[] = {"deconfig", "leasefail", "bound", "renew", "nak", "release"};

// The entries are matched to the members of client_sender by position. The REQUEST, renew and
// decline entries take the same parameters, so swapping two of them would still compile and only
// the traces would show it.
const client_sender recording = {
    [](uint32_t, uint32_t requested) {
        // The flag is read at the moment of sending, which is how a test sees the unicast switch
        // turn over in the middle of a cycle.
        note("discover " + who(requested) + " flag " + std::to_string(get_runtime_dhcp_flags()));
        return 576;
    },
    [](uint32_t, uint32_t server, uint32_t requested) {
        note("select " + who(server) + " " + who(requested));
        return 576;
    },
    [](uint32_t, uint32_t server, uint32_t ciaddr) {
        note("renew " + who(server) + " " + who(ciaddr));
        return 548;
    },
    [](uint32_t server, uint32_t ciaddr) {
        note("release " + who(server) + " " + who(ciaddr));
        return 548;
    },
    [](uint32_t, uint32_t server, uint32_t requested) {
        note("decline " + who(server) + " " + who(requested));
        return 576;
    },
    [](uint32_t yiaddr, const uint8_t*, uint32_t source, const uint8_t*, const char*) {
        // The source is recorded because a probe for an address not yet in use has to go out from
        // 0.
        note("probe " + who(yiaddr) + " from " + who(source));
        return probe_answer;
    },
    [](dhcp_message*, client_event e) {
        note(std::string("report ") + event_names[static_cast<int>(e)]);
        return 0;
    },
    [](listen_mode) {
        // The count lets a test tell a socket that was kept from one that was closed and opened
        // again.
        ++opened;
        // A real descriptor, so the client can close it like a socket. Nothing is ever read from
        // it here: messages go in through deliver().
        return open("/dev/null", O_RDONLY | O_CLOEXEC);
    },
    [] { note("detach"); },
};

// Drives the client through its globals: client, client_config, client_clock and client_sends.
// SetUp puts all of them back to a known state and tests call it again between cases, so anything
// a case changes must be reset there. It leaves t0_ alone; start() and bind() set that. A test
// then alternates run_until(), which plays the timers, with deliver(), which plays the server, and
// compares what taken() returns.
class Machine : public testing::Test {
public:
    void SetUp() override
    {
        setenv("ZEMBRA_LOG", log_.c_str(), 1);
        ovrin_detached = 1; // the console texts are not what is tested here
        // Must come before the record is replaced: the descriptor left by an earlier case is
        // stored in it and would be lost without being closed.
        client_set_listen(listen_mode::none);
        client = client_record{};
        std::memcpy(client_config.arp, own_mac, 6);
        client_config.foreground = 1;
        client_config.quit_after_lease = 0;
        client_config.abort_if_no_lease = 0;
        client_config.background_if_no_lease = 0;
        client_clock = fake_clock;
        client_sends = recording;
        // Well above 0, so a timeout of 0, which the renew command sets, already lies in the past
        // and runs out at once.
        fake_now = 1000;
        probe_answer = 1;
        opened = 0;
        trace.clear();
    }
    void TearDown() override
    {
        // The globals outlive the fixture, so the socket is closed and the real clock and senders
        // go back in place for whatever runs next in this process.
        client_set_listen(listen_mode::none);
        client_clock = uptime;
        client_sends = client_real_sends;
        ovrin_detached = 0;
        unsetenv("ZEMBRA_LOG");
    }

    // What the main loop does while nothing arrives: wait for the state's
    // timer, then let it run out, up to `until` (relative to t0) or an exit.
    int run_until(int64_t until)
    {
        // Bounds the loop, since a timer that keeps asking to run again at the same second would
        // never move the clock and would hang the test.
        for (int passes = 0; passes < 10000; ++passes) {
            // Opened before the timer runs, so a state that sends on its next pass already has its
            // socket by then.
            if (client.listen != listen_mode::none && client.fd < 0)
                client_open_socket();
            // Zero or less means the timer is due or overdue. It then runs without moving the
            // clock, even if `until` has already passed.
            int64_t remaining = client.timeout - fake_now;
            if (remaining > 0) {
                // A timer due exactly at `until` still runs; only a later one stops the loop. The
                // clock is then left at `until`, not at the last timer, so the next step of the
                // test starts from there.
                if (fake_now + remaining > t0_ + until) {
                    fake_now = t0_ + until;
                    return CLIENT_RUNNING;
                }
                fake_now += remaining;
            }
            // Any result but CLIENT_RUNNING is the exit status the client would end with, and goes
            // straight back to the test.
            int status = client_timer(fake_now);
            if (status != CLIENT_RUNNING)
                return status;
        }
        ADD_FAILURE() << "the timer never waits";
        return CLIENT_RUNNING;
    }
    void start()
    {
        // Taken before client_begin, so whatever is reported during start-up counts as second 0.
        t0_ = fake_now;
        client_begin();
    }
    // The trace with times relative to t0, taken.
    std::vector<std::string> taken()
    {
        std::vector<std::string> out;
        // With t0_ at 1000, "1012 report leasefail" becomes "12 report leasefail"; the space stays
        // at the head of the rest. Moving t0_ while old lines are still in the trace would give
        // them negative times, so tests clear it first.
        for (const std::string& line : trace) {
            size_t sp = line.find(' ');
            out.push_back(std::to_string(std::stoll(line.substr(0, sp)) - t0_) + line.substr(sp));
        }
        // Emptied so the next call returns only what happened since this one.
        trace.clear();
        return out;
    }
    // Takes a copy, so client_receive is free to change the message without touching the caller's.
    // The result is the client's status: 0 after an ACK with -q, for example.
    int deliver(dhcp_message m) { return client_receive(&m, fake_now); }
    // Answers the transaction the client has open right now, so it has to be called after the
    // DISCOVER that drew the xid. A NAK gets no address, and a lease of 0 leaves the lease time
    // option out altogether.
    dhcp_message from_server(uint8_t type, uint32_t lease = 0, bool with_server_id = true)
    {
        dhcp_message m = reply(type, client.xid, own_mac);
        if (type != DHCPNAK)
            m.yiaddr = leased_ip;
        if (with_server_id)
            put_ip(m, DHCP_SERVER_ID, "198.18.0.1");
        // The option's value is four bytes, highest first: 144000 becomes 0, 2, 50, 128.
        if (lease)
            put(m,
                {DHCP_LEASE_TIME, 4, int(lease >> 24), int(lease >> 16 & 255), int(lease >> 8 & 255),
                 int(lease & 255)});
        return m;
    }
    // From start-up through OFFER and ACK to bound at t0 + 1 with `lease`.
    void bind(uint32_t lease)
    {
        // Needs a probe_answer other than 0, as SetUp leaves it; otherwise the ACK ends in a
        // decline and the assertion below fails.
        start();
        // Sends the first DISCOVER, and with it fixes the xid that from_server copies.
        run_until(0);
        fake_now = t0_ + 1;
        deliver(from_server(DHCPOFFER));
        // The offer makes the REQUEST due at once, so running to the current second sends it
        // before the ACK arrives.
        run_until(1);
        deliver(from_server(DHCPACK, lease));
        // A failed ASSERT leaves only this helper, not the calling test, and then the trace and
        // t0_ keep their old values.
        ASSERT_EQ(client.state, client_state::bound);
        trace.clear();
        // From here on times count from the ACK, so the test's seconds are seconds into the lease.
        t0_ = fake_now;
    }

    int64_t t0_ = 0;
    // Declared before log_, whose initialiser uses its path; members are initialised in the order
    // of declaration.
    kxt::TempDir dir_;
    std::string log_ = dir_.path() + "/zembra.log";
};

// "c6120001" and "c6120064", as who() prints them. They are initialised after the addresses they
// read because those stand earlier in the same source file.
const std::string srv = hex(ntohl(server_ip)), lip = hex(ntohl(leased_ip));

TEST_F(Machine, DiscoverBackoffThenLeasefailCyclesAt10Plus30k)
{
    // Set before start(), so the expected trace also shows that client_begin keeps a requested
    // address and that it survives three failed cycles.
    client.requested = ip("198.18.0.77");
    start();
    EXPECT_EQ(run_until(160), CLIENT_RUNNING);
    const std::string ask = hex(ntohl(ip("198.18.0.77")));
    std::vector<std::string> expect = {"0 report deconfig"};
    // Cycles start at 0, 22 (12 + 10), 74 (34 + 40) and 156 (86 + 70).
    for (long cycle : {0L, 22L, 74L, 156L}) {
        const long at[] = {0, 2, 4, 8, 10};
        // Second 160 cuts the fourth cycle short: 156, 158 and 160 are expected, 164 and 166 are
        // not. The first three sends of a cycle carry flag 0 and the last two flag 1.
        for (int i = 0; i < 5; ++i)
            if (cycle + at[i] <= 160)
                expect.push_back(std::to_string(cycle + at[i]) + " discover " + ask + " flag " + (i < 3 ? "0" : "1"));
        if (cycle + 12 <= 160)
            expect.push_back(std::to_string(cycle + 12) + " report leasefail");
    }
    EXPECT_EQ(taken(), expect);
    // One for each leasefail so far, at 12, 34 and 86. The count is what stretches the pause by 30
    // seconds each time.
    EXPECT_EQ(client.failed_count, 3);
    EXPECT_EQ(client.listen, listen_mode::raw);
}

TEST_F(Machine, EachCycleDrawsOneTransactionAndTheUnicastWishLeadsTheSwitch)
{
    // With the wish set the pattern is turned round: a cycle opens with flag 1 and its last two
    // sends carry 0.
    client.unicast_wish = 1;
    start();
    std::vector<uint32_t> xids;
    // The five sends of the first cycle, then the first of the second one at 12 + 10.
    for (long t : {0L, 2L, 4L, 8L, 10L, 22L}) {
        run_until(t);
        xids.push_back(client.xid);
    }
    EXPECT_EQ(std::vector<uint32_t>(xids.begin(), xids.begin() + 5), std::vector<uint32_t>(5, xids[0]));
    EXPECT_NE(xids[5], xids[0]) << "a new cycle keeps the old transaction";
    std::vector<std::string> got = taken();
    // The deconfig, five DISCOVERs, the leasefail at 12 and the first DISCOVER of the next cycle,
    // so index 4 is the fourth DISCOVER.
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[1], "0 discover 0 flag 1");
    EXPECT_EQ(got[4], "8 discover 0 flag 0"); // inverted from the fourth on
    EXPECT_EQ(got[7], "22 discover 0 flag 1");
}

TEST_F(Machine, NoLeaseWithNowEndsAndWithBackgroundDetachesOnce)
{
    client_config.abort_if_no_lease = 1;
    start();
    EXPECT_EQ(run_until(100), 1);
    EXPECT_EQ(fake_now - t0_, 12);
    EXPECT_EQ(taken().back(), "12 report leasefail");

    // Starts afresh inside the test; it also clears the trace and the -n flag set above, which is
    // why that flag is set again.
    SetUp();
    client_config.background_if_no_lease = 1;
    client_config.abort_if_no_lease = 1; // -b comes first
    // Replaces only this entry, until the next SetUp copies the whole table again. Clearing the
    // flag sends the second failure past the -b branch and on to -n.
    client_sends.detach = [] {
        note("detach");
        client_config.background_if_no_lease = 0;
    };
    start();
    EXPECT_EQ(run_until(34), 1) << "with -b cleared, -n ends the second search";
    std::vector<std::string> got = taken();
    // Seven lines for the first search, the detach, then five DISCOVERs and a leasefail for the
    // second, which runs from 22 to 34.
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[6], "12 report leasefail");
    EXPECT_EQ(got[7], "12 detach");
    EXPECT_EQ(got.back(), "34 report leasefail");
}

TEST_F(Machine, RequestsAfterAnOfferThenANewSearch)
{
    start();
    run_until(0);
    fake_now = t0_ + 1;
    // Kept to show that the search after the unanswered REQUESTs draws a new xid.
    uint32_t offered_xid = client.xid;
    deliver(from_server(DHCPOFFER));
    EXPECT_EQ(client.state, client_state::requesting);
    EXPECT_EQ(client.requested, leased_ip);
    // REQUESTs go out at 1, 3 and 5, and the third is given 10 seconds. The search from 15 on
    // would send its fourth DISCOVER at 23, past the end.
    run_until(20);
    EXPECT_EQ(taken(),
              (std::vector<std::string>{"0 report deconfig", "0 discover 0 flag 0", "1 select " + srv + " " + lip,
                                        "3 select " + srv + " " + lip, "5 select " + srv + " " + lip,
                                        // Three unanswered: search again at once, asking for the offer.
                                        "15 discover " + lip + " flag 0", "17 discover " + lip + " flag 0",
                                        "19 discover " + lip + " flag 0"}));
    EXPECT_NE(client.xid, offered_xid);
}

// The last expected line has a second use: the number it starts with is how long the test runs.
struct Schedule {
    uint32_t lease;
    std::vector<std::string> expect; // seconds after the ACK
};

TEST_F(Machine, RenewRebindAndLoseTheLease)
{
    // The server address tells the two phases apart: a renewal names the server, a rebinding
    // request goes out with 0 in its place.
    const std::string renew = " renew " + srv + " " + lip, broadcast = " renew 0 " + lip;
    auto times = [](std::initializer_list<long> at, const std::string& what) {
        std::vector<std::string> out;
        for (long t : at)
            out.push_back(std::to_string(t) + what);
        return out;
    };
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Each wait is half of what is left until the next limit. For 60 seconds t1 is 30 and t2 is
    // 52: 30 + 22 / 2 = 41, 41 + 11 / 2 = 46, then 49 and 50. At 51 only one second is left, so
    // nothing is sent until the broadcast at 52. The same halving towards 60 gives 56 and 58, and
    // at 59 the lease is given up.
    const Schedule cases[] = {
        // t1 = 8, t2 = 14: renewals while t2 - t1 > 1, rebinding at 13.
        {16,
         join({times({8, 11, 12}, renew),
               times({14}, broadcast),
               {"15 report deconfig", "15 discover " + lip + " flag 0"}})},
        {60,
         join({times({30, 41, 46, 49, 50}, renew),
               times({52, 56, 58}, broadcast),
               {"59 report deconfig", "59 discover " + lip + " flag 0"}})},
        // Above 28800 seconds the margin lease / 14400 + 1 grows (11 here).
        {144000,
         join({times({72000, 99000, 112500, 119250, 122625, 124312, 125156, 125578, 125789, 125894, 125947, 125973,
                      125986},
                     renew),
               times({126000, 135000, 139500, 141750, 142875, 143437, 143718, 143859, 143929, 143964, 143982},
                     broadcast),
               {"143991 report deconfig", "143991 discover " + lip + " flag 0"}})},
    };
    for (const Schedule& c : cases) {
        SCOPED_TRACE(c.lease);
        SetUp();
        bind(c.lease);
        // stoll reads the leading digits and stops at the space, so "59 discover ..." runs the
        // clock to 59.
        run_until(std::stoll(c.expect.back()));
        EXPECT_EQ(taken(), c.expect);
        EXPECT_EQ(client.state, client_state::selecting);
    }
}

TEST_F(Machine, RenewingListensBeforeItsFirstRequestAndRebindingKeepsTheSocket)
{
    bind(60);
    EXPECT_EQ(client.listen, listen_mode::none);
    EXPECT_EQ(opened, 1); // raw while selecting; the offer kept it
    // Looks at the socket at the moment of sending: a REQUEST sent before the kernel socket is
    // open would be traced as deaf.
    client_sends.renew = [](uint32_t, uint32_t server, uint32_t) {
        note(std::string(client.fd >= 0 && client.listen == listen_mode::kernel ? "listening" : "deaf") + " renew " +
             who(server));
        return 548;
    };
    run_until(52);
    EXPECT_EQ(
        taken(),
        (std::vector<std::string>{"30 listening renew " + srv, "41 listening renew " + srv, "46 listening renew " + srv,
                                  "49 listening renew " + srv, "50 listening renew " + srv, "52 listening renew 0"}));
    EXPECT_EQ(client.state, client_state::rebinding);
    EXPECT_EQ(opened, 2) << "one kernel socket from renewing through rebinding";
}

TEST_F(Machine, AckWithoutLeaseTimeIsAnHourAndALongLeaseTimesPast31Bits)
{
    bind(0); // no option 51
    // Gives t1 = 1800 and t2 = 3600 * 7 / 8 = 3150, the second of the first broadcast.
    EXPECT_EQ(client.lease, 3600u);
    run_until(3150);
    std::vector<std::string> got = taken();
    EXPECT_EQ(got.front(), "1800 renew " + srv + " " + lip);
    EXPECT_EQ(got.back(), "3150 renew 0 " + lip);

    // 4294967295 seconds: t1 = 2^31 - 1, t2 wraps to 536870911 in 32 bits.
    SetUp();
    bind(4294967295u);
    // Half of the lease, rounded down. For t2 the product with 7 wraps to 4294967289, and an
    // eighth of that is 536870911.
    EXPECT_EQ(client.t1, 2147483647u);
    EXPECT_EQ(client.t2, 536870911u);
    // Past what 32 signed bits hold, as t0_ is not 0, so the timeout has to be wider than that.
    EXPECT_EQ(client.timeout, t0_ + 2147483647);
    run_until(2147483647);
    EXPECT_EQ(taken(), (std::vector<std::string>{"2147483647 renew " + srv + " " + lip}));
    // t2 lies below t1 here, yet the client goes on renewing because the difference is unsigned:
    // 536870911 - 2147483647 wraps to 2684354560. Half of it, 1342177280, added to t1 gives
    // 3489660927.
    EXPECT_EQ(client.timeout, t0_ + 3489660927);
}

TEST_F(Machine, AckInEveryAskingState)
{
    // Renewing and rebinding report "renew"; a renew command's REQUEST, like
    // the first, reports "bound".
    struct Case {
        const char* name;
        long wait; // after binding a 60-second lease
        bool command;
        client_state state;
        const char* event;
    };
    const Case cases[] = {
        {"renewing", 30, false, client_state::renewing, "renew"},
        {"rebinding", 52, false, client_state::rebinding, "renew"},
        {"renew requested", 0, true, client_state::renew_requested, "bound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bind(60);
        run_until(c.wait);
        if (c.command) {
            // The command only makes the REQUEST due; the run that follows, to the same second,
            // sends it.
            client_request_renew();
            run_until(c.wait);
        }
        ASSERT_EQ(client.state, c.state);
        // Set to something other than 0 so the check below shows that the ACK resets it.
        client.failed_count = 4;
        trace.clear();
        // A lease other than the 60 seconds of bind(), so the timeout of 20 below can only come
        // from this ACK.
        deliver(from_server(DHCPACK, 40));
        EXPECT_EQ(taken(),
                  (std::vector<std::string>{std::to_string(c.wait) + " probe " + lip + " from 0",
                                            std::to_string(c.wait) + " report " + c.event}));
        EXPECT_EQ(client.state, client_state::bound);
        EXPECT_EQ(client.listen, listen_mode::none);
        EXPECT_EQ(client.fd, -1);
        EXPECT_EQ(client.failed_count, 0);
        EXPECT_EQ(client.start, fake_now);
        EXPECT_EQ(client.timeout, fake_now + 20);
    }
    // -q ends with 0 at the ACK.
    SetUp();
    client_config.quit_after_lease = 1;
    start();
    run_until(0);
    // The offer alone moves the client to requesting, so the ACK can follow without the REQUEST
    // having gone out.
    deliver(from_server(DHCPOFFER));
    EXPECT_EQ(deliver(from_server(DHCPACK, 60)), 0);
}

TEST_F(Machine, DeclinedAndRefusedLeases)
{
    struct Case {
        const char* name;
        bool renewing; // else requesting
        bool nak;      // else an ACK whose address answers the probe
        std::vector<std::string> expect;
        long again; // the next DISCOVER, after the answer
    };
    // The probe comes before the decline, and both fall in the second of the ACK.
    const std::string probe = "0 probe " + lip + " from 0", decline = "0 decline " + srv + " " + lip;
    // The deconfig report appears only in the renewing rows, where an address is in use and has to
    // be taken away.
    const Case cases[] = {
        {"declined while requesting", false, false, {probe, decline}, 12},
        {"declined while renewing", true, false, {probe, decline, "0 report deconfig"}, 12},
        {"refused while requesting", false, true, {"0 report nak"}, 3},
        {"refused while renewing", true, true, {"0 report nak", "0 report deconfig"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        probe_answer = 0;
        start();
        run_until(0);
        deliver(from_server(DHCPOFFER));
        if (c.renewing) {
            // The first ACK has to pass the probe for the client to become bound at all; the
            // answer is switched back for the ACK that comes while renewing.
            probe_answer = 1;
            deliver(from_server(DHCPACK, 60));
            probe_answer = 0;
            // t0_ is still the start, but the ACK came in that same second, so 30 is the t1 of the
            // 60-second lease.
            run_until(30);
        }
        trace.clear();
        t0_ = fake_now;
        deliver(c.nak ? from_server(DHCPNAK) : from_server(DHCPACK, 60));
        EXPECT_EQ(taken(), c.expect);
        EXPECT_EQ(client.state, client_state::selecting);
        // Cleared, so the next search does not ask for the address that was just declined or
        // refused.
        EXPECT_EQ(client.requested, 0u);
        run_until(c.again);
        // The trace holds this one line, so it also shows that nothing was sent during the pause.
        EXPECT_EQ(taken(), (std::vector<std::string>{std::to_string(c.again) + " discover 0 flag 0"}));
    }
}

TEST_F(Machine, MessagesThatAreNotForThisExchangeAreIgnored)
{
    start();
    run_until(0);
    struct Case {
        const char* name;
        std::function<void(dhcp_message&)> spoil;
    };
    const Case cases[] = {
        {"another transaction", [](dhcp_message& m) { m.xid ^= 1; }},
        {"another hardware address", [](dhcp_message& m) { m.chaddr[5] ^= 1; }},
        {"no message type", [](dhcp_message& m) { m.options[0] = 224; }},
        {"no server id",
         [](dhcp_message& m) {
             // Built again without the server id. The old xid is carried over so the missing
             // option is the only thing wrong.
             m = reply(DHCPOFFER, m.xid, own_mac);
             m.yiaddr = leased_ip;
         }},
        {"an address nobody can hold", [](dhcp_message& m) { m.yiaddr = ip("127.0.0.1"); }},
        {"an ACK while selecting", [](dhcp_message& m) { m.options[2] = DHCPACK; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good OFFER to begin with, so each case is ignored for its one change. The type is the
        // first option, with its code at options[0] and its value at options[2].
        dhcp_message m = from_server(DHCPOFFER);
        c.spoil(m);
        deliver(m);
        EXPECT_EQ(client.state, client_state::selecting);
        // Still 0: an ignored message must leave no trace of its server in the record.
        EXPECT_EQ(client.server, 0u);
    }
    // Bound and released take nothing.
    bind(60);
    deliver(from_server(DHCPNAK));
    EXPECT_EQ(client.state, client_state::bound);
    client_release_lease();
    trace.clear();
    deliver(from_server(DHCPOFFER));
    EXPECT_EQ(client.state, client_state::released);
    EXPECT_TRUE(trace.empty());
}

TEST_F(Machine, RenewCommandInEveryState)
{
    struct Case {
        const char* name;
        // Brings a fresh fixture to the state under test. It gets the fixture as an argument
        // because the table's lambdas capture nothing.
        std::function<void(Machine&)> reach;
        client_state after;
        std::vector<std::string> expect; // at once, then 2 seconds later
    };
    const std::string asked = " renew " + srv + " " + lip;
    const Case cases[] = {
        {"bound", [](Machine& t) { t.bind(60); }, client_state::renew_requested, {"0" + asked, "2" + asked}},
        {"renewing",
         [](Machine& t) {
             t.bind(60);
             t.run_until(30);
             t.t0_ = fake_now;
         },
         client_state::renew_requested,
         {"0" + asked, "2" + asked}},
        {"renew requested",
         [](Machine& t) {
             t.bind(60);
             // The first of two commands. The second finds the client already waiting for an
             // answer, gives the lease up and searches at once.
             client_request_renew();
             t.run_until(0);
         },
         client_state::selecting,
         {"0 report deconfig", "0 discover " + lip + " flag 0", "2 discover " + lip + " flag 0"}},
        {"requesting",
         [](Machine& t) {
             t.start();
             t.run_until(0);
             t.deliver(t.from_server(DHCPOFFER));
             t.run_until(0);
         },
         client_state::selecting,
         {"0 discover " + lip + " flag 0", "2 discover " + lip + " flag 0"}},
        {"selecting",
         [](Machine& t) { t.start(), t.run_until(1); },
         client_state::selecting,
         {"0 discover 0 flag 0", "2 discover 0 flag 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.reach(*this);
        trace.clear();
        // Second 0 is now the command, whatever time was spent reaching the state.
        t0_ = fake_now;
        client_request_renew();
        EXPECT_EQ(client.state, c.after);
        // 0 is long past on the fake clock, so the next timer pass sends without waiting.
        EXPECT_EQ(client.timeout, 0);
        EXPECT_EQ(client.packet_num, 0);
        run_until(2);
        EXPECT_EQ(taken(), c.expect);
    }
    // Three unanswered: "deconfig" and a new search 10 seconds after the third.
    SetUp();
    bind(60);
    client_request_renew();
    // REQUESTs at 0, 2 and 4, then the 10 seconds after the third.
    run_until(14);
    std::vector<std::string> got = taken();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2], "4" + asked);
    EXPECT_EQ(got[3], "14 report deconfig");
    EXPECT_EQ(got[4], "14 discover " + lip + " flag 0");
}

TEST_F(Machine, ReleaseOnlyWithALeaseThenSilenceUntilRenew)
{
    // The order matters: the checks after the loop go on from the client without a lease, whose
    // later DISCOVER asks for 0.
    for (bool with_lease : {true, false}) {
        SCOPED_TRACE(with_lease ? "bound" : "selecting");
        SetUp();
        if (with_lease) {
            bind(60);
        } else {
            start();
            run_until(0);
            t0_ = fake_now;
            trace.clear();
        }
        client_release_lease();
        EXPECT_EQ(taken(),
                  with_lease ? (std::vector<std::string>{"0 release " + srv + " " + lip, "0 report release"})
                             : std::vector<std::string>{});
        EXPECT_EQ(client.state, client_state::released);
        EXPECT_EQ(client.listen, listen_mode::none);
        // Never due, so run_until only moves the clock to its limit and the timer is not called.
        EXPECT_EQ(client.timeout, CLIENT_NEVER);
    }
    // Released sends nothing, however long; renew starts a search at once.
    run_until(100000);
    EXPECT_TRUE(taken().empty());
    client_request_renew();
    // The clock already stands at 100000, so only what the command made due at once can run.
    run_until(100000);
    EXPECT_EQ(taken().at(0), "100000 discover 0 flag 0");
}

TEST_F(Machine, EnteringAStateSetsItsListenModeAndANewSearchListensAfresh)
{
    struct Case {
        const char* name;
        client_state from;
        listen_mode from_mode;
        client_state to;
        listen_mode mode;
        bool fresh; // the socket closed, to be opened again
    };
    // The descriptor is kept as long as the listen mode stays the same, with one exception: a
    // search entered from another state closes it even from raw to raw, while a new cycle of the
    // same search keeps it.
    const Case cases[] = {
        {"a search from requesting", client_state::requesting, listen_mode::raw, client_state::selecting,
         listen_mode::raw, true},
        {"an offer taken", client_state::selecting, listen_mode::raw, client_state::requesting, listen_mode::raw,
         false},
        {"a new cycle of the same search", client_state::selecting, listen_mode::raw, client_state::selecting,
         listen_mode::raw, false},
        {"renew asked while renewing", client_state::renewing, listen_mode::kernel, client_state::renew_requested,
         listen_mode::kernel, false},
        {"renew asked while bound", client_state::bound, listen_mode::none, client_state::renew_requested,
         listen_mode::kernel, true},
        {"rebinding", client_state::renewing, listen_mode::kernel, client_state::rebinding, listen_mode::kernel, false},
        {"lease lost", client_state::rebinding, listen_mode::kernel, client_state::selecting, listen_mode::raw, true},
        {"bound", client_state::requesting, listen_mode::raw, client_state::bound, listen_mode::none, true},
        {"released", client_state::bound, listen_mode::none, client_state::released, listen_mode::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is written straight into the record instead of being reached by messages, so
        // each row tests client_enter alone.
        client.state = c.from;
        client.listen = c.from_mode;
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        client.fd = fd;
        // As if two sends had gone out, to show that entering a state starts its count again.
        client.packet_num = 2;
        client_enter(c.to, 77);
        EXPECT_EQ(client.state, c.to);
        EXPECT_EQ(client.timeout, 77);
        EXPECT_EQ(client.packet_num, 0);
        EXPECT_EQ(client.listen, c.mode);
        EXPECT_EQ(client.fd, c.fresh ? -1 : fd);
        if (client.fd < 0) {
            EXPECT_NE(fcntl(fd, F_GETFD), 0) << "the old socket stayed open";
        }
        client_set_listen(listen_mode::none);
    }
}

} // namespace
