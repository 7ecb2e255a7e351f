// The server's configuration file: defaults, every keyword, bad values and
// comments, from small files.
#include "harness.h"
#include "server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Gives the address in network order, as server_config holds it.
uint32_t ip(const char* text) { return inet_addr(text); }

// The options list as "code:hex bytes" entries, in list order.
std::vector<std::string> option_dump()
{
    std::vector<std::string> out;
    for (option_list_node* n = server_config.options; n; n = n->next) {
        std::string s = std::to_string(n->data[0]) + ":";
        char hex[4];
        for (int i = 0; i < n->data[1]; ++i) {
            std::snprintf(hex, sizeof(hex), "%02x", n->data[2 + i]);
            s += hex;
        }
        out.push_back(s);
    }
    return out;
}

// Every test works on the one global server_config. It is freed before and after each, so no list
// or string of one test shows up in the next.
class ServerConfig : public testing::Test {
protected:
    void SetUp() override { free_server_config(); }
    void TearDown() override { free_server_config(); }

    // Reads `content` as a configuration file; gives the console output.
    std::string load(const std::string& content, int expect = 1)
    {
        // The same file is written anew for each call, so a test can load several configurations,
        // and failure() names the right path for all of them.
        dir_.file("ovrind.conf", content);
        testing::internal::CaptureStdout();
        int result = read_config(path_.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        // Checked only after the capture has ended, or the message of a failed check would be
        // swallowed with the output. The result is 1 for a file that was read, 0 for one that
        // could not be opened and -1 for a refused interface.
        EXPECT_EQ(result, expect);
        return out;
    }
    std::string failure(int line) const
    {
        return "error, Failure parsing line " + std::to_string(line) + " of " + path_ + "\n";
    }

    kxt::TempDir dir_;
    // Built from dir_, which must therefore stay declared above it.
    std::string path_ = dir_.path() + "/ovrind.conf";
};

TEST_F(ServerConfig, MissingFileLeavesEveryDefault)
{
    std::string missing = dir_.path() + "/none.conf";
    testing::internal::CaptureStdout();
    // A file that cannot be opened gives 0, but the defaults are set all the same: SetUp has freed
    // the structure, so the values below come from this call.
    EXPECT_EQ(read_config(missing.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error, unable to open config file: " + missing + "\n");

    const server_config_t& c = server_config;
    EXPECT_EQ(c.start, ip("192.168.1.100"));
    EXPECT_EQ(c.end, ip("192.168.1.199"));
    EXPECT_STREQ(c.interface, "eth0");
    EXPECT_EQ(c.options, nullptr);
    EXPECT_EQ(c.max_leases, 254u);
    EXPECT_EQ(c.remaining, 1);
    EXPECT_EQ(c.auto_time, 7200u);
    EXPECT_EQ(c.decline_time, 3600u);
    EXPECT_EQ(c.conflict_time, 3600u);
    EXPECT_EQ(c.offer_time, 60u);
    EXPECT_EQ(c.min_lease, 60u);
    EXPECT_STREQ(c.lease_file, "/var/lib/misc/ovrind.leases");
    EXPECT_STREQ(c.pidfile, "/var/run/ovrind.pid");
    EXPECT_EQ(c.notify_file, nullptr);
    EXPECT_EQ(c.siaddr, 0u);
    EXPECT_EQ(c.sname, nullptr);
    EXPECT_EQ(c.boot_file, nullptr);
    EXPECT_EQ(c.static_leases, nullptr);
}

TEST_F(ServerConfig, EveryKeywordSetsItsField)
{
    EXPECT_EQ(load("start 10.0.0.10\n"
                   "end 10.0.0.20\n"
                   "interface br-lan\n"
                   "option subnet 255.255.255.0\n"
                   "opt router 10.0.0.1\n"
                   "max_leases 8\n"
                   "remaining no\n"
                   "auto_time 5\n"
                   "decline_time 30\n"
                   "conflict_time 40\n"
                   "offer_time 10\n"
                   "min_lease 20\n"
                   "lease_file /tmp/l\n"
                   "pidfile /tmp/p.pid\n"
                   "notify_file /tmp/n\n"
                   "siaddr localhost\n"
                   "sname boot.lan\n"
                   "boot_file /pxe/boot.0\n"
                   "static_lease 02:00:00:00:00:51 10.0.0.50\n"),
              "");
    const server_config_t& c = server_config;
    EXPECT_EQ(c.start, ip("10.0.0.10"));
    EXPECT_EQ(c.end, ip("10.0.0.20"));
    EXPECT_STREQ(c.interface, "br-lan");
    // "opt" works like "option". Subnet has code 1 and router code 3, each holding the four bytes
    // of its address.
    EXPECT_EQ(option_dump(), (std::vector<std::string>{"1:ffffff00", "3:0a000001"}));
    EXPECT_EQ(c.max_leases, 8u);
    EXPECT_EQ(c.remaining, 0);
    EXPECT_EQ(c.auto_time, 5u);
    EXPECT_EQ(c.decline_time, 30u);
    EXPECT_EQ(c.conflict_time, 40u);
    EXPECT_EQ(c.offer_time, 10u);
    EXPECT_EQ(c.min_lease, 20u);
    EXPECT_STREQ(c.lease_file, "/tmp/l");
    EXPECT_STREQ(c.pidfile, "/tmp/p.pid");
    EXPECT_STREQ(c.notify_file, "/tmp/n");
    EXPECT_EQ(c.siaddr, ip("127.0.0.1")); // by name, from the hosts file
    EXPECT_STREQ(c.sname, "boot.lan");
    EXPECT_STREQ(c.boot_file, "/pxe/boot.0");
    ASSERT_NE(c.static_leases, nullptr);
    // Looked up by all six bytes of the hardware address; the result is in network order like the
    // other addresses.
    EXPECT_EQ(getIpByMac(c.static_leases, (const uint8_t*)"\x02\0\0\0\0\x51"), ip("10.0.0.50"));
}

TEST_F(ServerConfig, SeparatorsCaseAndComments)
{
    EXPECT_EQ(load("START=10.0.0.10\n"
                   "# end 10.0.0.99\n"
                   "  end = 10.0.0.30   # the last one\n"
                   "Offer_Time\t\t= 0x20\n"
                   "min_lease 010#octal\n"
                   "auto_time\n" // no value: skipped
                   "#\n"
                   "=\n"
                   "no_such_keyword 12\n" // ignored silently
                   "\n"),
              "");
    EXPECT_EQ(server_config.start, ip("10.0.0.10"));
    EXPECT_EQ(server_config.end, ip("10.0.0.30"));
    // Numbers follow their C prefix: 0x20 is 32, and 010 is octal, so 8.
    EXPECT_EQ(server_config.offer_time, 32u);
    EXPECT_EQ(server_config.min_lease, 8u);
    // A keyword without a value leaves the default and is not reported, unlike a bad value.
    EXPECT_EQ(server_config.auto_time, 7200u);
}

// Each bad value is reported with its line and replaced by the default.
TEST_F(ServerConfig, BadValuesFallBackToTheDefault)
{
    struct Case {
        std::string line;
        // Checks the global configuration after the line was read, so it must run before the next
        // case frees it.
        std::function<bool()> holds;
    };
    // A number must be the whole value: "20k", "7e2" and "1 2" are refused outright and not read
    // as 20, 7 or 1. A list option is the exception: the good router before the bad one stays,
    // though the line is reported. The other option lines add no node at all.
    const std::vector<Case> cases = {
        {"max_leases 20k", [] { return server_config.max_leases == 254; }},
        {"max_leases -", [] { return server_config.max_leases == 254; }},
        {"remaining maybe", [] { return server_config.remaining == 1; }},
        {"auto_time 7e2", [] { return server_config.auto_time == 7200; }},
        {"offer_time 1 2", [] { return server_config.offer_time == 60; }},
        {"option router 10.0.0.1, bad", [] { return option_dump() == std::vector<std::string>{"3:0a000001"}; }},
        {"option nosuch 1", [] { return server_config.options == nullptr; }},
        {"option dns", [] { return server_config.options == nullptr; }},
        {"option mtu 15x", [] { return server_config.options == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this the option list would keep the router of an earlier case, and the checks
        // for an empty list would fail.
        free_server_config();
        EXPECT_EQ(load("\n" + c.line + "\n"), failure(2));
        EXPECT_TRUE(c.holds());
    }

    // The longest interface name that fits is taken.
    free_server_config();
    // 15 characters and the closing NUL make the 16 bytes that Linux allows for an interface name.
    load("interface " + std::string(15, 'i') + "\n");
    EXPECT_EQ(std::string(server_config.interface), std::string(15, 'i'));
}

// An interface name the server cannot use is no reason to serve eth0: the
// reading goes on (every failure is reported) but start-up must end.
TEST_F(ServerConfig, ARefusedInterfaceIsNotReplacedByTheDefault)
{
    EXPECT_EQ(load("\ninterface " + std::string(16, 'i') + "\nmax_leases 20k\nmax_leases 7\n", -1),
              failure(2) + failure(3));
    EXPECT_EQ(server_config.max_leases, 7u);
}

// sname and boot_file are kept as given; a reply takes at most 63 and 127
// characters of them, its fields ending in NUL.
TEST_F(ServerConfig, SnameAndBootFileAreKeptWholeAndCutInReplies)
{
    // The boot_file line is 11 + 68 = 79 characters long, the most that is read as one piece; a
    // longer name would be split.
    EXPECT_EQ(load("sname " + std::string(64, 's') + "\nboot_file /" + std::string(68, 'b') + "\n"), "");
    EXPECT_EQ(std::string(server_config.sname), std::string(64, 's'));
    EXPECT_EQ(std::string(server_config.boot_file), "/" + std::string(68, 'b'));

    struct Case {
        size_t sname, file; // lengths configured
    };
    // Nothing at all, the longest that fit, one character over, and far over the fields of the
    // reply.
    for (Case c : {Case{0, 0}, Case{63, 127}, Case{64, 128}, Case{200, 300}}) {
        SCOPED_TRACE(std::to_string(c.sname) + " " + std::to_string(c.file));
        // Set directly, as names of 200 and 300 characters would not pass through the file's line
        // limit. Each call replaces the string of the case before.
        cfg_read_string(std::string(c.sname, 's').c_str(), &server_config.sname);
        cfg_read_string(std::string(c.file, 'f').c_str(), &server_config.boot_file);
        dhcp_message reply;
        init_header(&reply, DHCPOFFER);
        add_bootp_fields(&reply);
        const auto* sname = reinterpret_cast<const char*>(reply.sname);
        const auto* file = reinterpret_cast<const char*>(reply.file);
        // strnlen stops at the end of the field, so a missing NUL shows up as a wrong string and
        // not as a read beyond it.
        EXPECT_EQ(std::string(sname, strnlen(sname, sizeof(reply.sname))),
                  std::string(std::min<size_t>(c.sname, 63), 's'));
        EXPECT_EQ(std::string(file, strnlen(file, sizeof(reply.file))),
                  std::string(std::min<size_t>(c.file, 127), 'f'));
        EXPECT_EQ(reply.sname[63], 0);
        EXPECT_EQ(reply.file[127], 0);
        // The cookie comes straight after the file field in a DHCP message, so a name copied too
        // far would change it.
        EXPECT_EQ(reply.cookie, htonl(DHCP_MAGIC)) << "written past the file field";
    }
}

// A static lease for the server's own address is refused with its line
// once the address is known; no lookup gives that address to a client.
TEST_F(ServerConfig, AStaticLeaseOfTheOwnAddressIsRefused)
{
    load("static_lease 02:00:00:00:00:51 10.0.0.50\n"
         "# the server's own address\n"
         "static_lease 02:00:00:00:00:52 10.0.0.1\n"
         "static_lease 02:00:00:00:00:53 10.0.0.53\n");
    // read_config does not know this address, so the test sets it by hand. The refusal is a
    // separate step that has to run after both the reading and this.
    server_config.server = ip("10.0.0.1");
    testing::internal::CaptureStdout();
    refuse_own_static_leases(path_.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), failure(3));
    std::vector<uint32_t> left;
    for (static_lease_node* n = server_config.static_leases; n; n = n->next)
        left.push_back(*n->ip);
    // Only the offending node is unlinked; its neighbours stay, in file order.
    EXPECT_EQ(left, (std::vector<uint32_t>{ip("10.0.0.50"), ip("10.0.0.53")}));

    // However it got into the list, the own address is no client's.
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x54};
    // Put in behind the check's back: getIpByMac still finds the address, but static_address gives
    // 0. Code that serves clients must therefore ask static_address and not the list.
    addStaticLease(&server_config.static_leases, mac, ip("10.0.0.1"));
    EXPECT_EQ(getIpByMac(server_config.static_leases, mac), ip("10.0.0.1"));
    EXPECT_EQ(static_address(mac), 0u);
    EXPECT_EQ(static_address((const uint8_t*)"\x02\0\0\0\0\x53"), ip("10.0.0.53"));
}

// Not a dotted address, so it is looked up as a host name: done where no
// query can leave the machine.
TEST_F(ServerConfig, AnAddressThatDoesNotResolveFails)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "needs root for a private network namespace";
    dir_.file("ovrind.conf", "start 300.1.1.1\nstatic_lease 02:00:00:00:00:54 10.0.0.300\n");
    std::string out = dir_.path() + "/out";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A new network namespace has only a loopback interface that is down. Status 3 marks a
        // failed preparation, apart from the 1 of a wrong configuration.
        if (unshare(CLONE_NEWNET) != 0 || !freopen(out.c_str(), "w", stdout))
            _exit(3);
        read_config(path_.c_str());
        // _exit does not flush stdio, so without this the report would not reach the file.
        fflush(stdout);
        _exit(server_config.start == ip("192.168.1.100") && !server_config.static_leases ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only the start line is reported. The static lease with the bad address is dropped without a
    // word, as the check above shows.
    EXPECT_EQ(kxt::read_file(out), failure(1));
}

// 32-bit numbers as the device reads them, whatever this host's long is.
TEST_F(ServerConfig, NumbersKeepThirtyTwoBits)
{
    // Too large a number is held at the maximum of 4294967295 even where long has 64 bits. A
    // negative one wraps round: -1 gives 4294967295 and -2 gives 4294967294.
    load("auto_time 99999999999\ndecline_time -1\nconflict_time 4294967295\nmin_lease -2\n");
    EXPECT_EQ(server_config.auto_time, 4294967295u);
    EXPECT_EQ(server_config.decline_time, 4294967295u);
    EXPECT_EQ(server_config.conflict_time, 4294967295u);
    EXPECT_EQ(server_config.min_lease, 4294967294u);
}

TEST_F(ServerConfig, LongLinesAreReadInPieces)
{
    // 79 characters make one piece; the rest of the line is the next one.
    std::string first = "notify_file /" + std::string(66, 'a');
    ASSERT_EQ(first.size(), 79u);
    EXPECT_EQ(load(first + "max_leases 7\nmin_lease x\n"), failure(3));
    // 12 is the length of "notify_file " with its blank; the path behind it is kept whole.
    EXPECT_EQ(std::string(server_config.notify_file), first.substr(12));
    EXPECT_EQ(server_config.max_leases, 7u);
}

// The value's form follows from the option's type: single address, address list, number of a fixed
// width, signed number, string or raw bytes. A repeated option adds to a list but does not replace
// a single value.
TEST_F(ServerConfig, OptionValuesByType)
{
    // Lines in any order; the list comes out by code.
    EXPECT_EQ(load("option lease 86400\n"
                   "option dns 192.168.1.1, 192.168.1.2\n"
                   "option domain lan\n"
                   "option subnet 255.255.255.0, 255.255.0.0\n"
                   "option mtu 1500\n"
                   "option timezone -3600\n"
                   "option ipttl 300\n"
                   "OPTION ROUTER 10.0.0.1\trouter2\n"
                   "option router 10.0.0.3\n"
                   "option csrouter 24,198,19,5,198,18,1,1\n"
                   "option hostname a b\n"
                   "option subnet 255.0.0.0\n"),
              failure(8));
    EXPECT_EQ(option_dump(),
              (std::vector<std::string>{
                  "1:ffffff00",         // single-valued: the first stays
                  "2:fffff1f0",         // signed 32-bit
                  "3:0a0000010a000003", // the bad second router dropped
                  "6:c0a80101c0a80102", // a list in one option
                  "12:61",              // a string is one token
                  "15:6c616e",
                  "23:2c", // cut to the type's width
                  "26:05dc",
                  "51:00015180",
                  "121:18c61305c6120101",
              }));
}

TEST_F(ServerConfig, ListValuesStopAt255Bytes)
{
    std::string content;
    // 70 routers of 4 bytes in 14 lines: 63 fit in the option's 255 bytes.
    for (int line = 0; line < 14; ++line) {
        // Five addresses keep a line at 63 characters at most, below the 79 at which it would be
        // read in pieces.
        content += "option router";
        for (int i = 0; i < 5; ++i)
            content += " 10.0." + std::to_string(line) + "." + std::to_string(i);
        content += "\n";
    }
    load(content);
    // Ends the test if the list is empty, before its first node is read.
    ASSERT_NE(server_config.options, nullptr);
    EXPECT_EQ(server_config.options->data[0], 3);
    // 63 × 4 = 252; a 64th address would need 256 bytes. Only whole addresses are stored, so the
    // last three bytes stay unused.
    EXPECT_EQ(server_config.options->data[1], 252);
}

TEST_F(ServerConfig, StaticLeasesInOrderAndBadOnesDropped)
{
    // A bad hardware address or a missing IP address drops the entry without a report. Single hex
    // digits and tabs are accepted, and words after the address are ignored.
    EXPECT_EQ(load("static_lease 02:00:00:00:00:51 10.0.0.50\n"
                   "static_lease zz:00:00:00:00:52 10.0.0.51\n"
                   "static_lease 02:00:00:00:00:53\n"
                   "static_lease 2:0:0:0:0:55\t10.0.0.55 trailing words\n"),
              "");
    std::vector<std::string> got;
    for (static_lease_node* n = server_config.static_leases; n; n = n->next) {
        char text[64];
        in_addr a{*n->ip};
        // The first and last byte are enough to tell the entries apart. inet_ntoa returns a static
        // buffer, so its text is copied before the next call.
        std::snprintf(text, sizeof(text), "%02x:%02x %s", n->mac[0], n->mac[5], inet_ntoa(a));
        got.push_back(text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"02:51 10.0.0.50", "02:55 10.0.0.55"}));
    EXPECT_TRUE(reservedIp(server_config.static_leases, ip("10.0.0.55")));
    // The address of the entry with the bad hardware address must not stay reserved, or the pool
    // would lose it to a client that does not exist.
    EXPECT_FALSE(reservedIp(server_config.static_leases, ip("10.0.0.51")));
}

} // namespace
