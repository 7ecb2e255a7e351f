// brctl and its bridge library against the kernel's bridges, inside
// namespaces of the test's own, with iproute2's netlink view as the oracle.
#include "iproute.h"
#include "net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sys/time.h>

namespace {

using kxt::Case;

// The expected usage text comes from the program's own --help run, read from stderr, so the cases
// below check that a wrong command line prints that same text and do not pin its wording.
std::string usage() { return kxt::run("kestrix", {"--help", "brctl"}).err; }

TEST(BridgeLibrary, TicksAndTimeValues)
{
    // Ticks are hundredths of a second and any part of a tick is dropped: 5000 us is half a tick
    // and gives 0, while 2 s and 299999 us gives 200 + 29 = 229, not 230.
    struct row {
        long sec, usec;
        unsigned long ticks;
    };
    // 2.3 s arrives as 2 s and 299999 us after the word's two truncations.
    for (const row& r :
         {row{2, 500000, 250}, row{0, 5000, 0}, row{2, 299999, 229}, row{0, 10000, 1}, row{300, 0, 30000}}) {
        struct timeval tv = {r.sec, r.usec};
        EXPECT_EQ(br_tv_to_ticks(&tv), r.ticks) << r.sec << "." << r.usec;
    }
    // The way back takes the tick rate as an argument. One tick is 10000 us at rate 100 but 4000
    // us at rate 250, and 3750 ticks at 250 are exactly 15 s, so a conversion that assumed 100
    // would fail here.
    struct back {
        unsigned long ticks, rate;
        long sec, usec;
    };
    for (const back& b : {back{250, 100, 2, 500000}, back{1, 100, 0, 10000}, back{3750, 250, 15, 0},
                          back{1, 250, 0, 4000}, back{0, 100, 0, 0}}) {
        struct timeval tv;
        br_ticks_to_tv(&tv, b.ticks, b.rate);
        EXPECT_EQ(tv.tv_sec, b.sec) << b.ticks << " at " << b.rate;
        EXPECT_EQ(tv.tv_usec, b.usec) << b.ticks << " at " << b.rate;
    }
}

TEST(BridgeLibrary, PortStateNames)
{
    // The position in this array is the state number, so the order of the names is part of what is
    // checked.
    const char* names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};
    for (int s = 0; s < 5; ++s)
        EXPECT_STREQ(br_get_state_name(s), names[s]);
    // One number just past the last state, one far past it and one negative: the lookup has to
    // check both bounds to give the fixed text for all three.
    for (int s : {5, 255, -1})
        EXPECT_STREQ(br_get_state_name(s), "<INVALID STATE>") << s;
}

// Refused before any request is made, so safe wherever the tests run.
TEST(Brctl, CommandLineFailures)
{
    const std::string u = usage();
    const std::string count = "incorrect number of arguments for command\n";
    // The last two members of a case are the expected message and exit status. Command names are
    // matched with their case, so "Show" is unknown although "show" is a command. addif without
    // operands asks for a bridge name, while addbr without operands gets the argument count
    // message.
    kxt::run_cases("brctl",
                   {
                       Case{{}, "", u, 1},
                       Case{{"frob"}, "", "never heard of command [frob]\n" + u, 1},
                       Case{{"Show"}, "", "never heard of command [Show]\n" + u, 1},
                       Case{{"addif"}, "", "this option requires a bridge name as argument\n", 1},
                       Case{{"showmacs", "kxnone0"}, "", "bridge kxnone0 doesn't exist!\n", 1},
                       Case{{"addbr"}, "", count, 1},
                       Case{{"addbr", "a", "b"}, "", count, 1},
                       Case{{"show", "x"}, "", count, 1},
                   });
}

// Runs brctl and iproute2 in the same namespace, ns, so that each sees what the other did. A test
// changes something through ok() or pair(), then reads the kernel's state back through link_d()
// and id_of().
class BrctlNs : public nett::NsTest {
protected:
    BrctlNs()
        : NsTest("br")
    {
    }
    void SetUp() override
    {
        NsTest::SetUp();
        // A skip raised inside NsTest::SetUp() only returns from that function, so this one has to
        // stop as well; otherwise the bridge check would run on a fixture that was not set up.
        if (IsSkipped())
            return;
        // An empty string means bridges can be tested here. Any other text becomes the reason for
        // the skip, and gtest does not run a test's body after a skip in SetUp().
        if (std::string why = nett::bridge_skip(t, ns); !why.empty())
            GTEST_SKIP() << why;
    }
    kxt::Result brctl(const std::vector<std::string>& args) { return t.run(ns, "brctl", args); }
    // The exit status alone proves little, because brctl also exits with 0 after many failures
    // (see EveryFailureTextAndStatusZero). The empty stderr is what shows that the command worked.
    void ok(const std::vector<std::string>& args)
    {
        kxt::Result r = brctl(args);
        EXPECT_EQ(r.err, "") << kxt::show(args);
        EXPECT_EQ(r.status, 0) << kxt::show(args);
    }
    // The -d option adds the bridge and port details, such as stp_state, forward_delay and
    // bridge_slave, that the tests look up by name.
    std::string link_d(const std::string& dev) { return ip({"-d", "link", "show", dev}); }
    std::string id_of(const std::string& bridge) { return nett::bridge_id(nett::field(link_d(bridge), "bridge_id")); }
    // veth pair a/b inside the namespace, both down.
    void pair(const std::string& a, const std::string& b)
    {
        t.must(ns, {"ip", "link", "add", a, "type", "veth", "peer", "name", b});
    }
};

TEST_F(BrctlNs, BridgesAndPortsAsIprouteSeesThem)
{
    ok({"addbr", "kb0"});
    // kb1 has to be made after kb0: it then gets the higher index, and the listing expected below
    // puts it first for that reason.
    ok({"addbr", "kb1"});
    EXPECT_EQ(nett::field(link_d("kb0"), "stp_state"), "0");
    pair("va", "vb");
    // Both ends of one pair become ports of the same bridge. With the links up that would be a
    // loop, but pair() leaves them down.
    ok({"addif", "kb0", "va"});
    ok({"addif", "kb0", "vb"});
    EXPECT_EQ(nett::lines_with(ip({"-o", "link", "show", "master", "kb0"}), "master kb0").size(), 2u);
    std::string links = t.out(ns, {"bridge", "link"});
    EXPECT_EQ(nett::lines_with(links, "master kb0").size(), 2u) << links;

    // The kernel lists bridges by index; the list runs the other way. The
    // first port shares the bridge's row, the next stands after seven tabs.
    kxt::Result show = brctl({"show"});
    // The bridge ids differ from run to run, so they are read from iproute2 and put into the
    // expected text. kb1 has no ports, yet its row still ends with the two tabs that come before a
    // port name.
    EXPECT_EQ(show.out,
              "bridge name\tbridge id\t\tSTP enabled\tinterfaces\n"
              "kb1\t\t" +
                  id_of("kb1") +
                  "\tno\t\t\n"
                  "kb0\t\t" +
                  id_of("kb0") +
                  "\tno\t\tva\n"
                  "\t\t\t\t\t\t\tvb\n");
    EXPECT_EQ(show.status, 0);

    // Here the bridge is named and only the port is missing, which gives the count message. With
    // no operand at all, addif gives the other message seen in CommandLineFailures.
    kxt::Case missing_device{{"addif", "kb0"}, "", "incorrect number of arguments for command\n", 1};
    t.run_cases(ns, "brctl", {missing_device});

    ok({"delif", "kb0", "va"});
    // One port fewer could also mean that the wrong one left, so the next check makes sure vb is
    // still in kb0.
    EXPECT_EQ(nett::lines_with(ip({"-o", "link", "show", "master", "kb0"}), "master kb0").size(), 1u);
    EXPECT_EQ(nett::field(ip({"-o", "link", "show", "vb"}), "master"), "kb0");
    ok({"delbr", "kb1"});
    // This uses exec() and not must(), since ip is expected to fail: status 1 shows that the
    // device is gone.
    EXPECT_EQ(t.exec(ns, {"ip", "link", "show", "kb1"}).status, 1);

    // A name longer than the kernel's field is cut to its first 15 bytes.
    ok({"addbr", "kb_exactly_18_chr"});
    // The name given has 17 characters and loses the last two. The kernel's name field has 16
    // bytes, and one of them is the terminating null.
    EXPECT_EQ(t.exec(ns, {"ip", "link", "show", "kb_exactly_18_c"}).status, 0);
}

// Once the command line is accepted, the failures here all end with status 0, so the message is
// the only sign of them. The checks after the table make sure that the refused commands changed
// nothing.
TEST_F(BrctlNs, EveryFailureTextAndStatusZero)
{
    ok({"addbr", "kb0"});
    ok({"addbr", "kb1"});
    pair("va", "vb");
    // vc stays out of every bridge and is no bridge itself. The cases need such a device for a
    // name already taken, for delbr on something that is not a bridge, and for a port that kb0
    // does not have.
    pair("vc", "vd");
    ok({"addif", "kb0", "va"});
    // An up bridge cannot be deleted, and the delbr kb1 case depends on that.
    t.must(ns, {"ip", "link", "set", "kb1", "up"});
    std::string fd_before = nett::field(link_d("kb0"), "forward_delay");
    std::string prio_before = nett::field(link_d("kb0"), "priority");

    // The cases share one set of devices, and each relies on the ones before it having changed
    // nothing. Some values are refused by the kernel: port priorities end at 63, so 100 is out of
    // range, and so is a hello time of 0. Others are refused as text: trailing characters, an
    // empty word, "nan", or a time as large as 1e12. The refused word is repeated in the message,
    // so an empty one leaves a space before the newline.
    t.run_cases(
        ns, "brctl",
        {
            Case{{"addbr", "kb0"}, "", "device kb0 already exists; can't create bridge with the same name\n", 0},
            Case{{"addbr", "vc"}, "", "device vc already exists; can't create bridge with the same name\n", 0},
            Case{{"delbr", "kbnone"}, "", "bridge kbnone doesn't exist; can't delete it\n", 0},
            Case{{"delbr", "kb1"}, "", "bridge kb1 is still up; can't delete it\n", 0},
            Case{{"delbr", "vc"}, "", "br_del_bridge: Operation not permitted\n", 0},
            Case{{"addif", "kb0", "vnone"}, "", "interface vnone does not exist!\n", 0},
            Case{{"addif", "kb1", "va"},
                 "",
                 "device va is already a member of a bridge; can't enslave it to bridge kb1.\n",
                 0},
            Case{{"addif", "kb0", "kb1"},
                 "",
                 "device kb1 is a bridge device itself; can't enslave a bridge device to a bridge device.\n",
                 0},
            Case{{"addif", "kb0", "lo"}, "", "br_add_interface: Invalid argument\n", 0},
            Case{{"delif", "kb1", "va"}, "", "device va is not a slave of kb1\n", 0},
            Case{{"delif", "kb0", "vnone"}, "", "interface vnone does not exist!\n", 0},
            Case{{"setportprio", "kb0", "vc", "3"}, "", "can't find port vc in bridge kb0\n", 0},
            Case{{"setpathcost", "kb0", "vnone", "3"}, "", "can't find port vnone in bridge kb0\n", 0},
            Case{{"setportprio", "kb0", "va", "100"}, "", "br_set_port_priority: Numerical result out of range\n", 0},
            Case{{"sethello", "kb0", "0"}, "", "br_set_bridge_hello_time: Numerical result out of range\n", 0},
            // The kernel no longer takes a garbage collection interval.
            Case{{"setgcint", "kb0", "5"}, "", "br_set_gc_interval: Operation not supported\n", 0},
            // Numbers are read whole; times are not negative.
            Case{{"setfd", "kb0", "-1"}, "", "invalid time -1\n", 0},
            Case{{"setfd", "kb0", "2s"}, "", "invalid time 2s\n", 0},
            Case{{"setfd", "kb0", ""}, "", "invalid time \n", 0},
            Case{{"setmaxage", "kb0", "nan"}, "", "invalid time nan\n", 0},
            Case{{"setageing", "kb0", "1e12"}, "", "invalid time 1e12\n", 0},
            Case{{"setbridgeprio", "kb0", "12x"}, "", "invalid priority 12x\n", 0},
            Case{{"setbridgeprio", "kb0", ""}, "", "invalid priority \n", 0},
            Case{{"setpathcost", "kb0", "va", "9 9"}, "", "invalid path cost 9 9\n", 0},
            Case{{"setportprio", "kb0", "va", "0x"}, "", "invalid priority 0x\n", 0},
        });
    EXPECT_EQ(nett::field(link_d("kb0"), "forward_delay"), fd_before);
    // Had "12x" been read as 12, or the empty word as 0, the bridge would now have another
    // priority than it started with.
    EXPECT_EQ(nett::field(link_d("kb0"), "priority"), prio_before);
    EXPECT_EQ(t.exec(ns, {"ip", "link", "show", "kb1"}).status, 0);
}

TEST_F(BrctlNs, SetCommandsReadBackThroughIproute)
{
    ok({"addbr", "kb0"});
    pair("va", "vb");
    ok({"addif", "kb0", "va"});
    // What the kernel keeps of 229 hundredths, set through netlink.
    t.must(ns, {"ip", "link", "add", "kref", "type", "bridge", "forward_delay", "229"});
    // The kernel keeps this time in its own clock ticks, so 229 may not come back as 229. At 250
    // ticks a second it is stored as 572 and reads back as 228. Taking the figure from a reference
    // bridge keeps the test independent of the kernel's tick rate.
    std::string kept_229 = nett::field(link_d("kref"), "forward_delay");

    // A command, and then the device, field name and value that link_d() must show after it.
    struct row {
        std::vector<std::string> args;
        std::string dev, key, value;
    };
    // A new bridge has STP off, and the stp rows alternate between 1 and 0, so a command that did
    // nothing would be noticed. "ON" in capitals counts as off. Priorities follow C's number
    // prefixes: 0x1000 is 4096 and 010 is octal, giving 8. Times are in seconds and read back in
    // hundredths, so 2.5 becomes 250.
    const row rows[] = {
        {{"stp", "kb0", "on"}, "kb0", "stp_state", "1"},
        {{"stp", "kb0", "off"}, "kb0", "stp_state", "0"},
        {{"stp", "kb0", "yes"}, "kb0", "stp_state", "1"},
        {{"stp", "kb0", "ON"}, "kb0", "stp_state", "0"},
        {{"stp", "kb0", "1"}, "kb0", "stp_state", "1"},
        {{"stp", "kb0", "no"}, "kb0", "stp_state", "0"},
        {{"setageing", "kb0", "2.5"}, "kb0", "ageing_time", "250"},
        {{"setfd", "kb0", "4"}, "kb0", "forward_delay", "400"},
        // 2.3 s is sent as 229 ticks, both steps truncating.
        {{"setfd", "kb0", "2.3"}, "kb0", "forward_delay", kept_229},
        {{"sethello", "kb0", "3"}, "kb0", "hello_time", "300"},
        {{"setmaxage", "kb0", "10"}, "kb0", "max_age", "1000"},
        {{"setbridgeprio", "kb0", "0x1000"}, "kb0", "priority", "4096"},
        {{"setbridgeprio", "kb0", "010"}, "kb0", "priority", "8"},
        {{"setportprio", "kb0", "va", "5"}, "va", "priority", "5"},
        {{"setpathcost", "kb0", "va", "42"}, "va", "cost", "42"},
    };
    for (const row& r : rows) {
        ok(r.args);
        EXPECT_EQ(nett::field(link_d(r.dev), r.key), r.value) << kxt::show(r.args);
    }
}

TEST_F(BrctlNs, ShowstpMatchesIproute)
{
    ok({"addbr", "kb0"});
    // With STP off the report ends after one line, so it has to be switched on before the full
    // layout can be compared.
    kxt::Result off = brctl({"showstp", "kb0"});
    EXPECT_EQ(off.out, "kb0\n STP is disabled for this interface\n");
    EXPECT_EQ(off.status, 0);

    // Down, the bridge runs none of its timers, so every figure holds still.
    pair("va", "vb");
    pair("vc", "vd");
    ok({"addif", "kb0", "va"});
    ok({"addif", "kb0", "vc"});
    ok({"stp", "kb0", "on"});
    ok({"setfd", "kb0", "4"});
    // Only vc gets a cost of its own, so the two port blocks differ and figures printed under the
    // wrong port would show.
    ok({"setpathcost", "kb0", "vc", "7"});

    // The bridge is read once, after the last setting, and the bridge part of the expected text is
    // built from this one reading. The gc interval is not looked up but expected as zero.
    std::string b = link_d("kb0");
    auto f = [](const std::string& text, const std::string& key) { return nett::field(text, key); };
    // iproute2 gives configured times in whole hundredths, 400 for 4 s, and nett::timer() turns
    // them into the report's form.
    auto secs = [&](const std::string& text, const std::string& key) { return nett::timer(std::stol(f(text, key))); };
    // Running timers already come from iproute2 with their decimals, so they are only padded as
    // text: "0.00" gets three leading spaces to fill seven columns.
    auto shown = [&](const std::string& text, const std::string& key) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%7s", f(text, key).c_str());
        return std::string(buf);
    };
    // Base 0 lets stol take both decimal and 0x figures; the report shows them in decimal, at
    // least four columns wide, so 7 becomes three spaces and a 7.
    auto num = [&](const std::string& text, const std::string& key) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%4li", std::stol(f(text, key), nullptr, 0));
        return std::string(buf);
    };
    // The same reading, but printed as at least four hex digits without a prefix: 0x8001 becomes
    // "8001".
    auto hex4 = [&](const std::string& text, const std::string& key) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.4lx", std::stol(f(text, key), nullptr, 0));
        return std::string(buf);
    };
    // The bridge is the root: what it uses is what it was given.
    std::string want = "kb0\n"
                       " bridge id\t\t" +
        nett::bridge_id(f(b, "bridge_id")) + "\n designated root\t" + nett::bridge_id(f(b, "designated_root")) +
        "\n root port\t\t" + num(b, "root_port") + "\t\t\tpath cost\t\t" + num(b, "root_path_cost") + "\n" +
        " max age\t\t" + secs(b, "max_age") + "\t\t\tbridge max age\t\t" + secs(b, "max_age") + "\n hello time\t\t" +
        secs(b, "hello_time") + "\t\t\tbridge hello time\t" + secs(b, "hello_time") + "\n forward delay\t\t" +
        secs(b, "forward_delay") + "\t\t\tbridge forward delay\t" + secs(b, "forward_delay") + "\n ageing time\t\t" +
        secs(b, "ageing_time") + "\t\t\tgc interval\t\t" + nett::timer(0) + "\n hello timer\t\t" +
        shown(b, "hello_timer") + "\t\t\ttcn timer\t\t" + shown(b, "tcn_timer") + "\n topology change timer\t" +
        shown(b, "topology_change_timer") + "\t\t\tgc timer\t\t" + shown(b, "gc_timer") + "\n flags\t\t\t" +
        (f(b, "topology_change") == "1" ? "TOPOLOGY_CHANGE " : "") +
        (f(b, "topology_change_detected") == "1" ? "TOPOLOGY_CHANGE_DETECTED " : "") + "\n\n\n";
    for (const char* port : {"va", "vc"}) {
        std::string p = link_d(port);
        // The general part of the link's text has a "state" of its own, the link state. Cutting
        // the text at bridge_slave makes the lookups below find the port's figures. If the device
        // were no port, find() would return npos and substr() would throw.
        p = p.substr(p.find("bridge_slave"));
        want += std::string(port) + " (" + std::to_string(std::stol(f(p, "port_no"), nullptr, 0)) + ")\n" +
            " port id\t\t" + hex4(p, "port_id") + "\t\t\tstate\t\t\t" + f(p, "state") + "\n" + " designated root\t" +
            nett::bridge_id(f(p, "designated_root")) + "\tpath cost\t\t" + num(p, "cost") + "\n" +
            " designated bridge\t" + nett::bridge_id(f(p, "designated_bridge")) + "\tmessage age timer\t" +
            shown(p, "message_age_timer") + "\n designated port\t" + hex4(p, "designated_port") +
            "\t\t\tforward delay timer\t" + shown(p, "forward_delay_timer") + "\n designated cost\t" +
            num(p, "designated_cost") + "\t\t\thold timer\t\t" + shown(p, "hold_timer") + "\n flags\t\t\t" +
            (f(p, "config_pending") == "1" ? "CONFIG_PENDING " : "") +
            (f(p, "topology_change_ack") == "1" ? "TOPOLOGY_CHANGE_ACK " : "") + "\n\n";
    }
    kxt::Result on = brctl({"showstp", "kb0"});
    EXPECT_EQ(on.out, want);
    EXPECT_EQ(on.err, "");
    EXPECT_EQ(on.status, 0);
}

TEST_F(BrctlNs, ShowmacsSortsEachKernelPass)
{
    ok({"addbr", "kb0"});
    pair("va", "vb");
    pair("vc", "vd");
    ok({"addif", "kb0", "va"});
    ok({"addif", "kb0", "vc"});
    // More entries than the kernel hands over in one request (256).
    kxt::TempDir dir;
    std::string batch;
    // 37 is odd, so the fourth byte takes 256 different values before it repeats, and the fifth
    // byte separates entry 256 from entry 0: no two addresses are equal. Entry 1 is
    // 02:00:00:25:00:5b. The scattered values keep the order of insertion from being the sorted
    // order.
    for (int i = 0; i < 300; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i * 37) % 256, i / 256, (i * 91) % 256);
        // The entries alternate between the two ports, so the port column varies too. "static"
        // makes them entries that are not local, which the listing shows as "no".
        batch += std::string("fdb add ") + mac + " dev " + (i % 2 ? "vc" : "va") + " master static\n";
    }
    t.must(ns, {"bridge", "-batch", dir.file("fdb", batch)});

    // The kernel's own order and port numbers, from netlink.
    std::map<std::string, int> port_no;
    for (const char* dev : {"va", "vc"})
        port_no[dev] = std::stoi(nett::field(link_d(dev), "port_no"), nullptr, 0);
    std::vector<std::string> expected;
    for (const std::string& line : nett::lines_with(t.out(ns, {"bridge", "fdb", "show", "br", "kb0"}), "master kb0")) {
        std::string mac = line.substr(0, line.find(' '));
        std::string dev = nett::field(line, "dev");
        if (dev == "kb0")
            continue; // the bridge's own address is no port's
        // A row without its ageing timer: the port in three columns, a tab, then the address. The
        // address therefore starts at offset 4 and is 17 characters long, which by_mac relies on.
        // iproute2's "permanent" corresponds to a local address.
        char row[64];
        std::snprintf(row, sizeof row, "%3i\t%s\t%s\t\t", port_no[dev], mac.c_str(),
                      line.find("permanent") != std::string::npos ? "yes" : "no");
        expected.push_back(row);
    }
    // Each port also brings its own address as a local entry. The count must be exact, because the
    // split into 256 and 46 rows below depends on it.
    ASSERT_EQ(expected.size(), 302u); // 300 static, 2 local

    kxt::Result r = brctl({"showmacs", "kb0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    for (size_t at = 0; at < r.out.size();) {
        size_t nl = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    // The heading and 302 entries. Stopping here on any other count also keeps the begin() + 256
    // below within the vector.
    ASSERT_EQ(lines.size(), 303u);
    EXPECT_EQ(lines[0], "port\tmac addr\t\tlocal\tageing timer");
    std::vector<std::string> got;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        // The ageing timer counts since each entry's last update.
        ASSERT_GE(l.size(), 7u);
        // The timer takes the last seven characters: four for seconds, the point at index 4 and
        // two decimals. Only its shape is checked, and it is then cut off so that the rows can be
        // compared with the expected ones.
        std::string tail = l.substr(l.size() - 7);
        EXPECT_TRUE(tail.size() == 7 && tail[4] == '.' && std::isdigit(static_cast<unsigned char>(tail[6]))) << l;
        got.push_back(l.substr(0, l.size() - 7));
    }
    // The kernel hands over at most 256 entries a request, in its hash
    // order: the listing sorts each pass by address on its own.
    auto by_mac = [](const std::string& a, const std::string& b) { return a.substr(4, 17) < b.substr(4, 17); };
    // The first pass is rows 0 to 255 and the second the remaining 46. Addresses are lower-case
    // hex of fixed width, so comparing them as text orders them as numbers.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.begin() + 256, by_mac));
    EXPECT_TRUE(std::is_sorted(got.begin() + 256, got.end(), by_mac));
    // Sorting both lists completely removes the split into passes, so this comparison is about
    // content alone: ports, addresses and the local column.
    std::vector<std::string> all = got;
    std::sort(all.begin(), all.end(), by_mac);
    std::sort(expected.begin(), expected.end(), by_mac);
    EXPECT_EQ(all, expected);
    // If the whole listing were already sorted, the two range checks above would pass as well;
    // this one makes sure that the order does start again at the second pass.
    EXPECT_NE(got, all) << "one pass, or the passes were sorted together";
}

} // namespace
