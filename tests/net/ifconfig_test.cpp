// ifconfig inside namespaces of the test's own: its report against
// iproute2's view of the same interfaces, and every setting read back
// through iproute2.
#include "iproute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

using kxt::Case;

// The usage cases compare with what --help prints to stderr, so they follow any change in its
// wording.
std::string usage() { return kxt::run("kestrix", {"--help", "ifconfig"}).err; }

const char qemu_queue_length[] = "qemu-user hands the queue-length requests over as 16-bit words";

// The queue length cannot be compared under qemu-user (see above); the
// rest of a block can.
std::string without_queue_length(std::string text)
{
    // Outside qemu-user the text stays whole, so the queue length is compared there like
    // everything else.
    if (!kxt::under_qemu())
        return text;
    // Each round removes the word, its number and the space after it, so "txqueuelen:1000 \n"
    // leaves only the newline. The search goes on from the same position, because the following
    // text has moved up to it.
    for (size_t at = text.find("txqueuelen:"); at != std::string::npos; at = text.find("txqueuelen:", at))
        text.erase(at, text.find(' ', at) + 1 - at);
    return text;
}

std::string upper(std::string s)
{
    // iproute2 prints hardware addresses in lower case and ifconfig in upper case. The cast to
    // unsigned char is needed because toupper() is undefined for negative values.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string mask_of(int prefix)
{
    // A prefix of 0 needs its own branch, since shifting a 32-bit value by 32 is undefined. For 25
    // the shift is 7, which gives 0xffffff80 or 255.255.255.128.
    unsigned m = prefix ? ~0u << (32 - prefix) : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
    return buf;
}

// Builds the byte count with its short form. The text starts at the X, and the caller puts the R
// or T in front. 1536 gives "X bytes:1536 (1.5 KiB)", and 1023 stays "(1023.0 B)".
std::string byte_figure(unsigned long long v)
{
    unsigned long long i = v;
    unsigned tenths = 0;
    const char* unit = "";
    for (const char* u : {"Ki", "Mi", "Gi", "Ti"})
        if (i >= 1024) {
            // The tenths come from the remainder, so they must be taken before the division. They
            // are cut, not rounded, and each larger unit replaces them: 1048576 passes through
            // 1024 Ki and ends as 1.0 Mi.
            tenths = static_cast<unsigned>((i % 1024) * 10 / 1024);
            i /= 1024;
            unit = u;
        }
    char buf[96];
    std::snprintf(buf, sizeof buf, "X bytes:%llu (%llu.%u %sB)", v, i, tenths, unit);
    return buf;
}

// Works in two ways. Most tests compare ifconfig's output or effect with iproute2's view of the
// same namespace; where the kernel's final state does not show what was asked for, requests()
// looks at the calls themselves.
class IfconfigNs : public nett::NsTest {
protected:
    IfconfigNs()
        : NsTest("if")
    {
    }
    kxt::Result ifconfig(const std::vector<std::string>& args) { return t.run(ns, "ifconfig", args); }
    // The block iproute2's figures call for.
    std::string expected_block(const std::string& dev)
    {
        // The -o option puts the whole record on one line, so flags and fields can be looked up in
        // a single string.
        std::string link = ip({"-o", "link", "show", dev});
        std::string addr = ip({"-o", "-4", "addr", "show", "dev", dev});
        // Giving -s twice adds the detailed error counters, the ones stored under "RX errors:" and
        // "TX errors:", which the sums below need.
        auto c = nett::link_counters(ip({"-s", "-s", "link", "show", dev}));
        bool loop = link.find("link/loopback") != std::string::npos;
        char name[16];
        // The name is padded or cut to nine columns, and the space before "Link" always follows:
        // "va" is followed by eight spaces in all.
        std::snprintf(name, sizeof name, "%-9.9s", dev.c_str());
        std::string out = std::string(name) + " Link encap:" + (loop ? "Local Loopback  " : "Ethernet  ");
        if (!loop)
            out += "HWaddr " + upper(nett::field(link, "link/ether")) + "  ";
        out += "\n";
        std::string inet = nett::field(addr, "inet");
        // Without an IPv4 address the block has no inet line at all, as for an interface that was
        // only just created.
        if (!inet.empty()) {
            size_t slash = inet.find('/');
            out += "          inet addr:" + inet.substr(0, slash) + " ";
            if (nett::has_flag(link, "BROADCAST"))
                out += " Bcast:" + nett::field(addr, "brd") + " ";
            out += " Mask:" + mask_of(std::stoi(inet.substr(slash + 1))) + "\n";
        }
        out += "          ";
        // iproute2's flag name and the word ifconfig prints for it, in the order of the report. ip
        // link has no RUNNING word in its flag list, so LOWER_UP is used to tell whether RUNNING
        // is due.
        const std::pair<const char*, const char*> words[] = {
            {"UP", "UP "},
            {"BROADCAST", "BROADCAST "},
            {"DEBUG", "DEBUG "},
            {"LOOPBACK", "LOOPBACK "},
            {"POINTOPOINT", "POINTOPOINT "},
            {"NOTRAILERS", "NOTRAILERS "},
            {"LOWER_UP", "RUNNING "},
            {"NOARP", "NOARP "},
            {"PROMISC", "PROMISC "},
            {"ALLMULTI", "ALLMULTI "},
            {"SLAVE", "SLAVE "},
            {"MASTER", "MASTER "},
            {"MULTICAST", "MULTICAST "},
        };
        for (const auto& w : words)
            if (nett::has_flag(link, w.first))
                out += w.second;
        out += " MTU:" + nett::field(link, "mtu") + "  Metric:1\n";
        auto n = [&](const char* key) { return std::to_string(c[key]); };
        // The report has fewer error columns than iproute2, so some are sums, grouped as in
        // /proc/net/dev: missed packets count as dropped, and length, overrun, CRC and frame
        // errors together make up "frame".
        out += "          RX packets:" + n("RX:packets") + " errors:" + n("RX:errors") +
            " dropped:" + std::to_string(c["RX:dropped"] + c["RX:missed"]) + " overruns:" + n("RX errors:fifo") +
            " frame:" +
            std::to_string(c["RX errors:length"] + c["RX errors:overrun"] + c["RX errors:crc"] + c["RX errors:frame"]) +
            "\n";
        // On the sending side the carrier figure also takes in aborted, window and heartbeat
        // errors.
        out += "          TX packets:" + n("TX:packets") + " errors:" + n("TX:errors") + " dropped:" + n("TX:dropped") +
            " overruns:" + n("TX errors:fifo") + " carrier:" +
            std::to_string(c["TX:carrier"] + c["TX errors:aborted"] + c["TX errors:window"] + c["TX errors:heartbt"]) +
            "\n";
        // "collsns" is iproute2's own column heading for collisions. The space after the queue
        // length is part of the report, and without_queue_length() uses it to find the end of the
        // number.
        out += "          collisions:" + n("TX:collsns") + " txqueuelen:" + nett::field(link, "qlen") + " \n";
        out += "          R" + byte_figure(c["RX:bytes"]) + "  T" + byte_figure(c["TX:bytes"]) + "\n\n";
        return out;
    }
    // The interface requests ifconfig makes, as strace shows them.
    std::string requests(const std::vector<std::string>& args)
    {
        // strace writes its trace to stderr, so that is what gets returned. It also passes on the
        // exit status of the program it runs, so the check below covers ifconfig itself.
        std::vector<std::string> argv = {"strace", "-qq", "-f", "-e", "trace=ioctl", kxt::link("ifconfig")};
        argv.insert(argv.end(), args.begin(), args.end());
        kxt::Result r = t.exec(ns, argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    }
    std::vector<std::string> block_names(const std::string& report)
    {
        std::vector<std::string> out;
        std::istringstream in(report);
        std::string line;
        // Only the first line of a block starts in column 0; the others are indented and blocks
        // are separated by an empty line. The name ends at the first space, so an alias keeps its
        // colon part, as in "v10:1".
        while (std::getline(in, line))
            if (!line.empty() && line[0] != ' ')
                out.push_back(line.substr(0, line.find(' ')));
        return out;
    }
};

TEST_F(IfconfigNs, ReportOfLoopbackAndVethMatchesIproute)
{
    // The other end gets a namespace of its own, so that the pings really cross the pair. With
    // both addresses in one namespace the kernel would deliver them over loopback.
    std::string peer = t.ns("peer");
    t.veth(ns, "va", peer, "vb");
    t.must(ns, {"ip", "addr", "add", "192.0.2.1/24", "brd", "+", "dev", "va"});
    t.addr(peer, "vb", "192.0.2.2/24");
    // Some traffic of every kind the counters see, then none.
    t.must(ns, {"ping", "-c", "3", "-i", "0.01", "-W", "5", "192.0.2.2"});
    // Two requests and two replies of over 1500 bytes take loopback past 6000 bytes, so its byte
    // figures need the KiB form as well.
    t.must(ns, {"ping", "-c", "2", "-i", "0.01", "-W", "5", "-s", "1500", "127.0.0.1"});
    for (const char* dev : {"lo", "va"}) {
        // iproute2 and ifconfig read the counters one after the other, so the two only agree
        // because the pings have ended by now.
        std::string want = expected_block(dev);
        kxt::Result r = ifconfig({dev});
        EXPECT_EQ(without_queue_length(r.out), without_queue_length(want)) << dev;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(IfconfigNs, ListingShowsInterfacesThatAreUpInNameOrder)
{
    // These names tell the two orders apart: as plain text "v10" comes before "v9", but the
    // listing compares the numbers and puts v9 first. v9 is never brought up, so only -a lists it.
    t.must(ns, {"ip", "link", "add", "v10", "type", "veth", "peer", "name", "v9"});
    t.must(ns, {"ip", "link", "set", "v10", "up"});
    t.must(ns, {"ip", "addr", "add", "192.0.2.1/24", "dev", "v10"});
    // A labelled address gets a block of its own in the listing, under the label's name.
    t.must(ns, {"ip", "addr", "add", "192.0.2.33/24", "dev", "v10", "label", "v10:1"});

    kxt::Result up = ifconfig({});
    EXPECT_EQ(block_names(up.out), (std::vector<std::string>{"lo", "v10", "v10:1"}));
    EXPECT_EQ(up.status, 0);
    kxt::Result all = ifconfig({"-a"});
    EXPECT_EQ(block_names(all.out), (std::vector<std::string>{"lo", "v9", "v10", "v10:1"}));
    EXPECT_EQ(all.status, 0);
    // The alias shows the hardware address of v10. Its address was added without a broadcast
    // address, which is reported as 0.0.0.0.
    EXPECT_NE(all.out.find("v10:1     Link encap:Ethernet  HWaddr " +
                           upper(nett::field(ip({"-o", "link", "show", "v10"}), "link/ether")) +
                           "  \n          inet addr:192.0.2.33  Bcast:0.0.0.0  Mask:255.255.255.0\n"),
              std::string::npos)
        << all.out;
    // More addresses than the first request has room for (30 records).
    kxt::TempDir dir;
    std::string batch;
    for (int i = 2; i < 42; ++i)
        batch += "addr add 192.0.2." + std::to_string(100 + i) + "/24 dev v10 label v10:" + std::to_string(i) + "\n";
    t.must(ns, {"ip", "-batch", dir.file("addrs", batch)});
    std::vector<std::string> many = block_names(ifconfig({}).out);
    // lo, v10 and v10:1 plus the 40 new ones. With v10:2 at index 3 and v10:41 last at 42, the
    // alias numbers are shown to be ordered by value too, since as text v10:10 would come before
    // v10:2.
    EXPECT_EQ(many.size(), 43u);
    EXPECT_EQ(many[3], "v10:2");
    EXPECT_EQ(many[42], "v10:41");

    // Named, an interface that is down is shown all the same.
    kxt::Result down = ifconfig({"v9"});
    EXPECT_EQ(block_names(down.out), (std::vector<std::string>{"v9"}));
    EXPECT_EQ(without_queue_length(down.out), without_queue_length(expected_block("v9")));
    EXPECT_EQ(down.status, 0);
}

TEST_F(IfconfigNs, EverySettingReadsBackThroughIproute)
{
    t.must(ns, {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    struct row {
        std::vector<std::string> args;
        std::string flag; // a flag word of `ip link`, with whether it must be set
        bool set;
        // Texts that must, or must not, appear in iproute2's output after the command. An empty
        // one is not checked, and with an empty flag the value of set has no meaning.
        std::string link_has, addr_has, addr_lacks;
    };
    // The rows run in order on one interface and build on each other: the netmask row expects the
    // address from the first row, and the dstaddr row the one set just before it. On and off forms
    // come in pairs, so both directions are seen. The mtu value 0x500 is read as hex and gives
    // 1280. The spaces at the end of the texts keep a longer number from matching.
    std::vector<row> rows = {
        // A bare address sets it with its class's mask, and brings the link up.
        {{"va", "192.0.2.7"}, "UP", true, "", "inet 192.0.2.7/24 brd 192.0.2.255 ", ""},
        {{"va", "netmask", "255.255.255.128"}, "", false, "", "inet 192.0.2.7/25 ", ""},
        {{"va", "broadcast", "192.0.2.126"}, "BROADCAST", true, "", "brd 192.0.2.126 ", ""},
        {{"va", "down"}, "UP", false, "", "", ""},
        {{"va", "up"}, "UP", true, "", "", ""},
        {{"va", "mtu", "1400"}, "", false, " mtu 1400 ", "", ""},
        {{"va", "mtu", "0x500"}, "", false, " mtu 1280 ", "", ""},
        {{"va", "hw", "ether", "02:11:22:33:44:55"}, "", false, "link/ether 02:11:22:33:44:55 ", "", ""},
        {{"va", "hw", "ether", "2:1:2:3:4:5"}, "", false, "link/ether 02:01:02:03:04:05 ", "", ""},
        {{"va", "hw", "ether", "0a0B0c0D0e0F"}, "", false, "link/ether 0a:0b:0c:0d:0e:0f ", "", ""},
        {{"va", "promisc"}, "PROMISC", true, "", "", ""},
        {{"va", "-promisc"}, "PROMISC", false, "", "", ""},
        {{"va", "allmulti"}, "ALLMULTI", true, "", "", ""},
        {{"va", "-allmulti"}, "ALLMULTI", false, "", "", ""},
        {{"va", "-arp"}, "NOARP", true, "", "", ""},
        {{"va", "arp"}, "NOARP", false, "", "", ""},
        {{"va", "-multicast"}, "MULTICAST", false, "", "", ""},
        {{"va", "multicast"}, "MULTICAST", true, "", "", ""},
        {{"va", "dynamic"}, "DYNAMIC", true, "", "", ""},
        {{"va", "-dynamic"}, "DYNAMIC", false, "", "", ""},
        {{"va", "-trailers"}, "NOTRAILERS", true, "", "", ""},
        {{"va", "trailers"}, "NOTRAILERS", false, "", "", ""},
        // Several words, each applied in turn; -a before the name is ignored.
        {{"-a", "va", "192.0.2.20", "netmask", "255.255.255.0", "broadcast", "192.0.2.200", "mtu", "1300"},
         "UP",
         true,
         " mtu 1300 ",
         "inet 192.0.2.20/24 brd 192.0.2.200 ",
         ""},
        {{"va", "dstaddr", "192.0.2.99"}, "", false, "", "inet 192.0.2.20 peer 192.0.2.99/24 ", ""},
        // "default" is 0.0.0.0, which takes the address away.
        {{"va", "default"}, "", false, "", "", "inet "},
    };
    for (const row& r : rows) {
        kxt::Result res = ifconfig(r.args);
        EXPECT_EQ(res.err, "") << kxt::show(r.args);
        EXPECT_EQ(res.status, 0) << kxt::show(r.args);
        // Both views are read anew after each command, so a row is judged by the state it left and
        // not by what ifconfig printed.
        std::string link = ip({"-o", "link", "show", "va"});
        std::string addr = ip({"-o", "-4", "addr", "show", "dev", "va"});
        if (!r.flag.empty()) {
            EXPECT_EQ(nett::has_flag(link, r.flag), r.set) << kxt::show(r.args) << "\n" << link;
        }
        if (!r.link_has.empty()) {
            EXPECT_NE(link.find(r.link_has), std::string::npos) << kxt::show(r.args) << "\n" << link;
        }
        if (!r.addr_has.empty()) {
            EXPECT_NE(addr.find(r.addr_has), std::string::npos) << kxt::show(r.args) << "\n" << addr;
        }
        if (!r.addr_lacks.empty()) {
            EXPECT_EQ(addr.find(r.addr_lacks), std::string::npos) << kxt::show(r.args) << "\n" << addr;
        }
    }
}

TEST_F(IfconfigNs, QueueLengthReadsBack)
{
    // This setting has a test of its own so that, under qemu-user, only this one is skipped and
    // the table of the other settings still runs.
    if (kxt::under_qemu())
        GTEST_SKIP() << qemu_queue_length;
    t.must(ns, {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    kxt::Result r = ifconfig({"va", "txqueuelen", "77"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(nett::field(ip({"-o", "link", "show", "va"}), "qlen"), "77");
    // The report is checked here against a fixed number, because the block comparisons elsewhere
    // drop this field under qemu-user.
    EXPECT_NE(ifconfig({"va"}).out.find(" txqueuelen:77 \n"), std::string::npos);
}

// A word that fails adds one to the exit status and the following words are still carried out, so
// a bad metric and a bad MTU together give 2. A usage error ends the run with status 1.
TEST_F(IfconfigNs, FailuresCountedInTheStatus)
{
    t.must(ns, {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    t.addr(ns, "va", "192.0.2.1/24");
    const std::string u = usage();
    const std::string long_name(200, 'h');
    // The hardware address cases have one byte too few, one too many, a trailing character and a
    // digit that is not hex. The .invalid domain is reserved and never resolves. eth9 does not
    // exist, and each way of using it reports a different failed request. A second netmask, a word
    // without its value and an unknown hardware type all lead to the usage text.
    t.run_cases(ns, "ifconfig",
                {
                    // The kernel takes no metric, and an MTU of 0 (what "abc" reads as) is refused.
                    Case{{"va", "metric", "3"}, "", "SIOCSIFMETRIC: Operation not supported\n", 1},
                    Case{{"va", "mtu", "abc"}, "", "SIOCSIFMTU: Invalid argument\n", 1},
                    Case{{"va", "metric", "3", "mtu", "abc"},
                         "",
                         "SIOCSIFMETRIC: Operation not supported\nSIOCSIFMTU: Invalid argument\n",
                         2},
                    // Forms a word does not have fail without a message.
                    Case{{"va", "-up", "-down"}, "", "", 2},
                    Case{{"va", "hw", "ether", "00:11:22:33:44"}, "", "ifconfig: invalid hw-addr 00:11:22:33:44\n", 1},
                    Case{{"va", "hw", "ether", "00:11:22:33:44:55:66"},
                         "",
                         "ifconfig: invalid hw-addr 00:11:22:33:44:55:66\n",
                         1},
                    Case{{"va", "hw", "ether", "0:1:2:3:4:5x"}, "", "ifconfig: invalid hw-addr 0:1:2:3:4:5x\n", 1},
                    Case{{"va", "hw", "ether", "0g:1:2:3:4:5"}, "", "ifconfig: invalid hw-addr 0g:1:2:3:4:5\n", 1},
                    // An address that does not resolve, and one too long to look up.
                    Case{{"va", "no-such-host.invalid"}, "", "", 1},
                    Case{{"va", long_name}, "", "", 1},
                    Case{{"va", "netmask", long_name}, "", "", 1},
                    Case{{"va", "netmask", "255.0.0.0", "netmask", "255.0.0.0"}, "", u, 1},
                    Case{{"va", "mtu"}, "", u, 1},
                    Case{{"va", "hw", "foo", "00:11:22:33:44:55"}, "", u, 1},
                    Case{{"va", "hw", "ether"}, "", u, 1},
                    Case{{"eth9"}, "", "ifconfig: eth9: error fetching interface information: Device not found\n\n", 1},
                    Case{{"eth9", "up"}, "", "SIOCGIFFLAGS: No such device\n", 1},
                    Case{{"eth9", "192.0.2.1"}, "", "SIOCSIFADDR: No such device\n", 1},
                });
    // The words before a usage error were applied.
    kxt::Result r = ifconfig({"va", "192.0.2.5", "netmask", "255.255.0.0", "netmask", "255.0.0.0"});
    EXPECT_EQ(r.status, 1);
    // The /16 comes from the first netmask. The second one caused the usage error, and its /8 was
    // not applied.
    EXPECT_NE(ip({"-o", "-4", "addr", "show", "dev", "va"}).find("inet 192.0.2.5/16 "), std::string::npos);
}

TEST_F(IfconfigNs, AliasAddressesAndTheTrailingDash)
{
    t.must(ns, {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    // An alias whose name ends in '-' gets its address and no flag request.
    std::string dash = requests({"va:1-", "192.0.2.9"});
    // The trace shows the full name, dash included, being sent to the kernel, and the address
    // listing below has it as the label.
    EXPECT_NE(dash.find("SIOCSIFADDR, {ifr_name=\"va:1-\""), std::string::npos) << dash;
    EXPECT_EQ(dash.find("SIOCSIFFLAGS"), std::string::npos) << dash;
    std::string addr = ip({"-o", "-4", "addr", "show", "dev", "va"});
    EXPECT_NE(addr.find("inet 192.0.2.9/24 brd 192.0.2.255 scope global va:1-"), std::string::npos) << addr;
    // Without the dash the alias is marked up and running after its address.
    std::string plain = requests({"va:2", "192.0.2.10"});
    // strace lists flags by bit value, so IFF_UP comes first and IFF_RUNNING later. The two are
    // looked for separately, which leaves open what stands between them.
    EXPECT_NE(plain.find("SIOCSIFFLAGS, {ifr_name=\"va:2\", ifr_flags=IFF_UP|"), std::string::npos) << plain;
    EXPECT_NE(plain.find("|IFF_RUNNING"), std::string::npos) << plain;
    addr = ip({"-o", "-4", "addr", "show", "dev", "va"});
    EXPECT_NE(addr.find("inet 192.0.2.10/24 brd 192.0.2.255 scope global secondary va:2"), std::string::npos) << addr;
    kxt::Result alias = ifconfig({"va:2"});
    // The inner find() gives the first newline and the outer one the second, so this keeps exactly
    // the first two lines, with their ends. The flags and counters that follow are not compared.
    EXPECT_EQ(alias.out.substr(0, alias.out.find('\n', alias.out.find('\n') + 1) + 1),
              "va:2      Link encap:Ethernet  HWaddr " +
                  upper(nett::field(ip({"-o", "link", "show", "va"}), "link/ether")) +
                  "  \n          inet addr:192.0.2.10  Bcast:192.0.2.255  Mask:255.255.255.0\n");
}

// The kernel keeps IFF_BROADCAST and IFF_POINTOPOINT as the driver set
// them, so what is asked for shows only in the requests themselves.
TEST_F(IfconfigNs, FlagRequestsTheKernelOverrules)
{
    t.must(ns, {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    t.addr(ns, "va", "192.0.2.1/24");
    // One command with all the words, so that the trace holds their requests in the order of the
    // words. The link was never brought up, which is why IFF_UP appears in none of the expected
    // flags.
    std::string r = requests({"va", "-broadcast", "pointopoint", "192.0.2.9", "broadcast", "192.0.2.63"});
    // The first request clears IFF_BROADCAST, yet the third has it again: the flags are read anew
    // for each change, and the kernel had kept the bit. For pointopoint the address is sent before
    // the flag.
    const char* want[] = {
        "SIOCSIFFLAGS, {ifr_name=\"va\", ifr_flags=IFF_MULTICAST}",
        "SIOCSIFDSTADDR, {ifr_name=\"va\", ifr_dstaddr={sa_family=AF_INET, sin_port=htons(0), "
        "sin_addr=inet_addr(\"192.0.2.9\")}}",
        "SIOCSIFFLAGS, {ifr_name=\"va\", ifr_flags=IFF_BROADCAST|IFF_POINTOPOINT|IFF_MULTICAST}",
        "SIOCSIFBRDADDR, {ifr_name=\"va\", ifr_broadaddr={sa_family=AF_INET, sin_port=htons(0), "
        "sin_addr=inet_addr(\"192.0.2.63\")}}",
    };
    // Each search starts where the last match was found, so the texts must appear in this order,
    // while other requests may come between them.
    size_t at = 0;
    for (const char* w : want) {
        at = r.find(w, at);
        EXPECT_NE(at, std::string::npos) << w << "\n" << r;
        // After a miss the position is npos, and each later search would fail too, hiding which
        // request was really absent.
        if (at == std::string::npos)
            break;
    }
    // Unlike the two flags, the broadcast address is kept by the kernel, so it can be read back.
    EXPECT_NE(ip({"-o", "-4", "addr", "show", "dev", "va"}).find(" brd 192.0.2.63 "), std::string::npos);
}

} // namespace
