// The lease table: slot choice, expiry, held-back addresses, static leases,
// the choice of a pool address, the export and the segment checks.
#include "harness.h"
#include "kx.h"
#include "server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bit>
#include <cstring>
#include <functional>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the lease table's own functions with the clock and the ARP probe replaced by fakes, so that
// expiry and address conflicts depend only on values a test sets. Each table test starts from
// zeroed slots held in a vector, with `leases` pointing at its storage and the clock at 1000. The
// export tests add a byte buffer in place of the shared segment and read the exported records back
// from it. The attach tests make real shared memory calls, in a forked child that has an IPC
// namespace of its own.
long fake_now;
long fake_clock() { return fake_now; }

// Addresses that answer the probe, and every probe made.
std::set<uint32_t> in_use;
struct Probe {
    uint32_t target;
    uint8_t ignore[6];
    uint32_t source;
};
std::vector<Probe> probes;
// Gives 0 when the address answers and 1 when it is free. The call is recorded before the answer,
// so a test can check which addresses were probed, in what order and on whose behalf.
int fake_arpping(uint32_t yiaddr, const uint8_t* ignore_mac, uint32_t ip, const uint8_t*, const char*)
{
    Probe p{yiaddr, {}, ip};
    if (ignore_mac)
        std::memcpy(p.ignore, ignore_mac, 6);
    probes.push_back(p);
    return in_use.count(yiaddr) ? 0 : 1;
}

uint32_t ip(const char* text) { return inet_addr(text); }

// Sixteen bytes, because the lease functions take a whole chaddr and not just the six of an
// Ethernet address. Byte 0 is 2, so even Mac(0) is not mistaken for a blank address.
struct Mac {
    uint8_t bytes[16] = {};
    explicit Mac(uint8_t last) { bytes[0] = 2, bytes[5] = last; }
};

// Owns the table's storage and the swapped hooks. The server reads both through globals, so a test
// that changes the table's size must also refresh `leases`.
class LeaseTable : public testing::Test {
protected:
    void SetUp() override
    {
        free_server_config();
        server_config.start = ip("192.168.1.10");
        server_config.end = ip("192.168.1.20");
        server_config.server = ip("192.168.1.1");
        server_config.max_leases = 4;
        server_config.conflict_time = 100;
        server_config.remaining = 1;
        table_.assign(server_config.max_leases, lease_record{});
        leases = table_.data();
        fake_now = 1000;
        server_clock = fake_clock;
        server_arpping = fake_arpping;
        in_use.clear();
        probes.clear();
        std::memset(&request_, 0, sizeof(request_));
        std::memcpy(request_.chaddr, Mac(0x99).bytes, 16);
    }
    // Puts the real clock and probe back and drops `leases` before the vector behind it is
    // destroyed, so no global is left pointing into a finished test.
    void TearDown() override
    {
        server_clock = uptime;
        server_arpping = arpping;
        leases = nullptr;
        free_server_config();
    }
    // Replaces the table with zeroed slots, so earlier leases are lost. The vector may move its
    // storage, which is why `leases` is taken again.
    void resize(uint32_t slots)
    {
        server_config.max_leases = slots;
        table_.assign(slots, lease_record{});
        leases = table_.data();
    }
    // Adds a lease running from the fake clock's present second. The name is copied into a
    // zero-filled buffer of 32 bytes, the size of the record's host name field, and must fit there
    // with its terminator.
    lease_record* lease(uint8_t mac, const char* addr, uint32_t seconds, uint32_t state = LEASE_ACKED,
                        const char* name = "host")
    {
        char host[32] = {};
        std::strcpy(host, name);
        return add_lease(state, host, Mac(mac).bytes, ip(addr), seconds);
    }

    std::vector<lease_record> table_;
    dhcp_message request_;
};

TEST_F(LeaseTable, AddFillsZeroedSlotsFirstThenTheLongestExpired)
{
    lease_record* a = lease(1, "192.168.1.10", 10);
    lease_record* b = lease(2, "192.168.1.11", 20);
    ASSERT_EQ(a, &leases[0]);
    ASSERT_EQ(b, &leases[1]);
    EXPECT_EQ(a->expires, 1010u);
    EXPECT_EQ(a->state, LEASE_ACKED);
    EXPECT_STREQ(a->hostname, "host");
    lease(3, "192.168.1.12", 5);
    lease(4, "192.168.1.13", 30);

    // All live: nothing for a new client, its own slot for a known one.
    EXPECT_EQ(lease(5, "192.168.1.14", 10), nullptr);
    // The availability check must agree with add_lease: a full table of live leases refuses client
    // 5, while client 2 may reuse the slot it already has.
    EXPECT_FALSE(lease_slot_available(Mac(5).bytes, ip("192.168.1.14")));
    EXPECT_TRUE(lease_slot_available(Mac(2).bytes, ip("192.168.1.14")));
    EXPECT_EQ(lease(2, "192.168.1.15", 10), &leases[1]);

    // Later: slots 0 and 2 have run out; slot 2 ran out first.
    fake_now = 1020;
    // At 1020 slot 2 ended at 1005 and slot 3 runs until 1030. Slot 1 was renewed above for 10
    // seconds, so it ended at 1010, just like slot 0.
    EXPECT_EQ(oldest_expired_lease(), &leases[2]);
    EXPECT_EQ(lease(6, "192.168.1.16", 10), &leases[2]);
    // Slots 0 and 1 tie at 1010, and the lower index wins.
    EXPECT_EQ(lease(7, "192.168.1.17", 10), &leases[0]);
}

TEST_F(LeaseTable, NoTwoSlotsShareAnAddressOrAClient)
{
    lease(1, "192.168.1.10", 10);
    lease(2, "192.168.1.11", 10);
    // Client 1 moves: its old address is free again.
    lease(1, "192.168.1.12", 10);
    EXPECT_EQ(find_lease_by_yiaddr(ip("192.168.1.10")), nullptr);
    EXPECT_EQ(find_lease_by_chaddr(Mac(1).bytes)->yiaddr, ip("192.168.1.12"));
    // Client 3 takes client 2's address: client 2 has none left.
    lease(3, "192.168.1.11", 10);
    // Client 2's lease was still live. Adding a lease removes an older record with the same
    // address as well as one with the same client, whatever time it has left.
    EXPECT_EQ(find_lease_by_chaddr(Mac(2).bytes), nullptr);
}

TEST_F(LeaseTable, ExpiryIsSaturatedAndNeverMeansNever)
{
    lease_record* never = lease(1, "192.168.1.10", LEASE_NEVER);
    // Starting at 1000, this would end 990 seconds past LEASE_NEVER, so the sum has to be capped
    // instead of wrapping round to an early time.
    lease_record* far = lease(2, "192.168.1.11", LEASE_NEVER - 10);
    EXPECT_EQ(never->expires, LEASE_NEVER);
    EXPECT_EQ(far->expires, LEASE_NEVER);
    // This is more than a signed 32-bit number can hold, so the test also covers times in the
    // upper half of the unsigned range.
    fake_now = 4000000000;
    EXPECT_FALSE(lease_expired(never));
    // A lease of 0 seconds ends at the present second and still counts as live during it. It
    // expires only once the clock has gone past `expires`.
    lease_record* short_lease = lease(3, "192.168.1.12", 0);
    EXPECT_FALSE(lease_expired(short_lease));
    fake_now += 1;
    EXPECT_TRUE(lease_expired(short_lease));
}

// A blank chaddr or a free slot must never look like a client's lease.
TEST_F(LeaseTable, LookupsSkipFreeSlotsAndBlankHardwareAddresses)
{
    uint8_t blank[16] = {};
    EXPECT_EQ(find_lease_by_chaddr(blank), nullptr);
    // All slots are zeroed here, so a plain comparison with address 0 would match the first one.
    EXPECT_EQ(find_lease_by_yiaddr(0), nullptr);
    // A held-back address has a blank chaddr.
    add_lease(LEASE_IN_USE, blank_host_name, blank_chaddr, ip("192.168.1.10"), 100);
    EXPECT_EQ(find_lease_by_chaddr(blank), nullptr);
    EXPECT_NE(find_lease_by_yiaddr(ip("192.168.1.10")), nullptr);
    // clear_lease ignores a blank chaddr and address 0.
    clear_lease(blank, 0);
    // The held record has a blank chaddr too. Had the blank one matched, this call would have
    // released an address that is in use.
    EXPECT_NE(find_lease_by_yiaddr(ip("192.168.1.10")), nullptr);
}

TEST_F(LeaseTable, FindAddressSkipsWhatIsTaken)
{
    server_config.max_leases = 4;
    addStaticLease(&server_config.static_leases, Mac(0x51).bytes, ip("192.168.1.10"));
    server_config.server = ip("192.168.1.11");
    lease(1, "192.168.1.12", 10);
    lease(2, "192.168.1.13", 5);
    in_use = {ip("192.168.1.14")};

    // Static address, own address, live leases, and one that answers ARP.
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_address(&request_, 0), ip("192.168.1.15"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "info, 192.168.1.14 belongs to someone, reserving it for 100 seconds\n");
    // Only .14 and .15 reach the probe. The static address .10, the server's .11 and the leased
    // .12 and .13 are ruled out from the configuration and the table, without ARP traffic.
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].target, ip("192.168.1.14"));
    EXPECT_EQ(probes[0].source, server_config.server);
    // The asking client's own address is passed as the one to ignore, so that a client still using
    // the address does not count as a conflict.
    EXPECT_EQ(std::memcmp(probes[0].ignore, request_.chaddr, 6), 0);
    // The address in use is held back for conflict_time, without a client.
    lease_record* held = find_lease_by_yiaddr(ip("192.168.1.14"));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->state, LEASE_IN_USE);
    EXPECT_EQ(held->expires, 1100u);
    EXPECT_EQ(std::memcmp(held->chaddr, blank_chaddr, 16), 0);
    EXPECT_EQ(held->hostname[0], 0);

    // An expired lease is taken only when asked to.
    fake_now = 1006;
    in_use.clear();
    // The pool is now .10 to .13. At 1006 the lease on .13 has been over since 1005, while .12
    // runs until 1010, so .13 is the only possible choice.
    server_config.end = ip("192.168.1.13");
    EXPECT_EQ(find_address(&request_, 0), 0u);
    EXPECT_EQ(find_address(&request_, 1), ip("192.168.1.13"));
}

TEST_F(LeaseTable, FindAddressSkipsNetworkAndBroadcastBytesAndStopsAtTheTop)
{
    server_config.start = ip("10.0.0.254");
    server_config.end = ip("10.0.1.1");
    in_use = {ip("10.0.0.254")};
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_address(&request_, 0), ip("10.0.1.1"));
    std::vector<uint32_t> probed;
    for (const Probe& p : probes)
        probed.push_back(p.target);
    EXPECT_EQ(probed, (std::vector<uint32_t>{ip("10.0.0.254"), ip("10.0.1.1")}));

    // A pool that ends at the last address ends.
    server_config.start = ip("255.255.255.250");
    // Adding one to this address wraps a 32-bit counter to 0, so a loop that only compares with
    // the end would never finish.
    server_config.end = ip("255.255.255.255");
    in_use = {ip("255.255.255.250"), ip("255.255.255.251"), ip("255.255.255.252"), ip("255.255.255.253"),
              ip("255.255.255.254")};
    // Five addresses answer and each needs a slot to be held back, more than the four the fixture
    // provides.
    resize(8);
    EXPECT_EQ(find_address(&request_, 0), 0u);
    testing::internal::GetCapturedStdout();
}

TEST_F(LeaseTable, StaticLeaseLookups)
{
    addStaticLease(&server_config.static_leases, Mac(0x51).bytes, ip("10.0.0.50"));
    addStaticLease(&server_config.static_leases, Mac(0x52).bytes, ip("10.0.0.60"));
    EXPECT_EQ(getIpByMac(server_config.static_leases, Mac(0x52).bytes), ip("10.0.0.60"));
    EXPECT_EQ(getIpByMac(server_config.static_leases, Mac(0x53).bytes), 0u);
    EXPECT_TRUE(reservedIp(server_config.static_leases, ip("10.0.0.50")));
    EXPECT_FALSE(reservedIp(server_config.static_leases, ip("10.0.0.51")));
}

// Adds a buffer that stands in for the shared segment. It is filled with 0xee so that bytes the
// export never touched can be told from zeros it wrote.
class LeaseExport : public LeaseTable {
protected:
    void SetUp() override
    {
        LeaseTable::SetUp();
        resize(6);
        std::memset(segment_, 0xee, sizeof(segment_));
        leases_shm = reinterpret_cast<lease_record*>(segment_);
    }
    void TearDown() override
    {
        leases_shm = nullptr;
        LeaseTable::TearDown();
    }
    // Reads record n at byte 60 * n: 4 bytes of state, 32 of host name, 16 of chaddr, 4 of address
    // and 4 of seconds. Copying avoids reading the byte buffer through a record pointer.
    lease_record record(int n) const
    {
        lease_record r;
        std::memcpy(&r, segment_ + 60 * n, 60);
        return r;
    }
    bool zero_record(int n) const
    {
        static const uint8_t zero[60] = {};
        return std::memcmp(segment_ + 60 * n, zero, 60) == 0;
    }
    // Aligned for the 32-bit fields, since the export writes here through a lease_record pointer.
    alignas(4) uint8_t segment_[IPC_SHM_SIZE];
};

TEST_F(LeaseExport, AcknowledgedNamedLeasesWithSecondsLeft)
{
    lease(1, "192.168.1.10", 100);                  // exported
    lease(2, "192.168.1.11", 100, LEASE_OFFERED);   // an offer: no
    lease(3, "192.168.1.12", 100, LEASE_ACKED, ""); // no host name: no
    lease(4, "192.168.1.13", 5);                    // expired below: zeroed
    lease(5, "192.168.1.14", 100);
    lease(6, "192.168.1.15", LEASE_NEVER);            // a static lease
    std::memset(&leases[0], 0, sizeof(lease_record)); // released: skipped, not the end
    lease(7, "192.168.1.16", 100);                    // reuses slot 0
    std::memset(&leases[1], 0, sizeof(lease_record)); // a free slot in the middle
    fake_now = 1010;

    write_leases();
    lease_record r = record(0);
    EXPECT_EQ(r.yiaddr, ip("192.168.1.16"));
    // Client 7's lease ends at 1100 and the clock says 1010, so 90 seconds are left. The export
    // holds time remaining, not an end time.
    EXPECT_EQ(r.expires, 90u);
    EXPECT_EQ(r.state, LEASE_ACKED);
    EXPECT_STREQ(r.hostname, "host");
    EXPECT_EQ(r.chaddr[5], 7);
    EXPECT_EQ(record(1).yiaddr, ip("192.168.1.14"));
    EXPECT_EQ(record(2).yiaddr, ip("192.168.1.15"));
    // LEASE_NEVER is passed on as it is; taking the clock off it would turn an endless lease into
    // a finite one.
    EXPECT_EQ(record(2).expires, LEASE_NEVER);
    // The records are packed without gaps, and an all-zero one ends the list. Slots 0, 4 and 5
    // became records 0, 1 and 2.
    EXPECT_TRUE(zero_record(3));
    // The table keeps its own clock; the expired slot is gone from it.
    EXPECT_EQ(find_lease_by_chaddr(Mac(1).bytes), nullptr);
    EXPECT_EQ(find_lease_by_yiaddr(ip("192.168.1.13")), nullptr);
    // Still the absolute end time. If the export changed the table itself, the next export would
    // take the clock off twice.
    EXPECT_EQ(find_lease_by_chaddr(Mac(7).bytes)->expires, 1100u);

    // Bytes as the device lays them out (state and seconds in machine order).
    const uint8_t* raw = segment_;
    if constexpr (std::endian::native == std::endian::big) {
        EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), (std::vector<uint8_t>{0, 0, 0, 5}));
        EXPECT_EQ(std::vector<uint8_t>(raw + 56, raw + 60), (std::vector<uint8_t>{0, 0, 0, 90}));
    } else {
        EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), (std::vector<uint8_t>{5, 0, 0, 0}));
        EXPECT_EQ(std::vector<uint8_t>(raw + 56, raw + 60), (std::vector<uint8_t>{90, 0, 0, 0}));
    }
    EXPECT_EQ(std::vector<uint8_t>(raw + 4, raw + 9), (std::vector<uint8_t>{'h', 'o', 's', 't', 0}));
    EXPECT_EQ(std::vector<uint8_t>(raw + 36, raw + 42), (std::vector<uint8_t>{2, 0, 0, 0, 0, 7}));
    // The address is in network order, so its bytes are the same on either kind of machine and
    // need no branch.
    EXPECT_EQ(std::vector<uint8_t>(raw + 52, raw + 56), (std::vector<uint8_t>{192, 168, 1, 16}));
}

TEST_F(LeaseExport, RemainingNoExportsAndClearsNothing)
{
    lease(1, "192.168.1.10", 100);
    lease(2, "192.168.1.11", 5);
    fake_now = 1010;
    server_config.remaining = 0;
    write_leases();
    EXPECT_TRUE(zero_record(0));
    // Only the first record is written: a reader sees an empty list and the following byte keeps
    // its filler.
    EXPECT_EQ(segment_[60], 0xee);
    EXPECT_NE(find_lease_by_yiaddr(ip("192.168.1.11")), nullptr);
}

TEST_F(LeaseExport, AFullTableEndsWithTheZeroRecordInsideTheSegment)
{
    resize(272);
    for (int i = 0; i < 272; ++i) {
        char addr[32];
        std::snprintf(addr, sizeof(addr), "10.0.%d.%d", i / 200, 1 + i % 200);
        Mac mac(static_cast<uint8_t>(i));
        // Client numbers go past one byte: 256 and 0 share the low byte, and without this the
        // later lease would replace the earlier one.
        mac.bytes[4] = static_cast<uint8_t>(i >> 8);
        const char name[32] = "h";
        ASSERT_NE(add_lease(LEASE_ACKED, name, mac.bytes, ip(addr), 100), nullptr);
    }
    write_leases();
    // For i = 271 the third number is 271 / 200 = 1 and the last is 1 + 71 = 72.
    EXPECT_EQ(record(271).yiaddr, ip("10.0.1.72"));
    EXPECT_TRUE(zero_record(272));
    // 272 leases and the zero record take 273 * 60 = 16380 bytes, and the byte after them must be
    // untouched.
    EXPECT_EQ(segment_[273 * 60], 0xee);
}

// Runs body in a child with its own IPC namespace; gives its exit status
// and what it printed on stdout and stderr.
struct ChildResult {
    int status;
    std::string out;
};
ChildResult in_ipc_namespace(const std::function<int()>& body)
{
    kxt::TempDir dir;
    std::string out = dir.path() + "/out";
    // Anything still buffered would be copied by the fork and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The new namespace keeps the fixed key from meeting a segment already on the machine.
        // Status 100 marks a failed setup, apart from the values the bodies return.
        if (unshare(CLONE_NEWIPC) != 0 || !freopen(out.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0)
            _exit(100);
        // Unbuffered, because _exit does not flush stdio. It also keeps stdout and stderr in the
        // order they were written.
        setvbuf(stdout, nullptr, _IONBF, 0);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as 128 plus its number, so a crash cannot pass for an expected
    // status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), kxt::read_file(out)};
}

TEST(LeaseSegment, AttachesOnlyASegmentThatHoldsTheTable)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "needs root for a private IPC namespace";
    struct Case {
        bool create;
        uint32_t max_leases;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {false, 10, 1, "shmget: No such file or directory\n"},
        {true, 272, 0, ""},
        {true, 273, 1, "two many clients\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_leases);
        ChildResult r = in_ipc_namespace([&] {
            if (c.create && shmget(IPC_SHM_KEY, IPC_SHM_SIZE, IPC_CREAT | 0600) < 0)
                return 101;
            // Set in the child's copy of memory, so the parent's configuration stays as it was for
            // the next case.
            server_config.max_leases = c.max_leases;
            return dhcps_shm_init() == 0 ? 0 : 1;
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

// A segment it may look up but not attach stops the server before it uses it.
TEST(LeaseSegment, AFailedAttachIsReported)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "needs root for a private IPC namespace";
    passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    ChildResult r = in_ipc_namespace([&] {
        if (shmget(IPC_SHM_KEY, IPC_SHM_SIZE, IPC_CREAT | 0600) < 0)
            return 101;
        // The group goes first, since after setuid the process no longer has the right to change
        // it. The segment was created before this, as root with mode 0600, so this user cannot
        // attach it.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            return 102;
        server_config.max_leases = 10;
        return dhcps_shm_init() == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "shmat: Permission denied\n");
}

} // namespace
