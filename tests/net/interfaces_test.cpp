// The interface records and the report's block layout, fed with fixtures
// for what no interface of this machine shows (old counter tables, media
// ports, device maps, serial-line types).
#include "net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

// Both ends go together, because an add or a walk starts from either one. The list is global and
// outlives each test, so a test empties it before its first add.
void empty_list() { iface_list_head = iface_list_tail = nullptr; }

// Collects the names by walking next from the head, then walks prev from the tail as a check. A
// record linked in one direction only makes the two lists differ, so each call also tests the
// links.
std::vector<std::string> names()
{
    std::vector<std::string> out;
    for (iface_record* r = iface_list_head; r; r = r->next)
        out.push_back(r->name);
    // The backward links must agree.
    std::vector<std::string> back;
    // Inserting at the front turns the backward walk round: from the tail come lo, then eth0, and
    // back ends up as eth0, lo, the same order as out.
    for (iface_record* r = iface_list_tail; r; r = r->prev)
        back.insert(back.begin(), r->name);
    EXPECT_EQ(out, back);
    return out;
}

// Each row gives the order of adding and the order expected. Digit runs compare as numbers, so
// eth2 comes before eth10 and br9 before br10. eth1 and eth01 have equal value and keep the order
// in which they were added, which is why that pair appears both ways round. The second "a" of the
// last row adds nothing.
TEST(InterfaceList, NamesSortWithDigitRunsByValue)
{
    struct row {
        std::vector<std::string> added, order;
    };
    const row rows[] = {
        {{"eth10", "eth2", "eth0:1", "eth0", "lo"}, {"eth0", "eth0:1", "eth2", "eth10", "lo"}},
        {{"eth1", "eth01"}, {"eth1", "eth01"}},
        {{"eth01", "eth1"}, {"eth01", "eth1"}},
        {{"br10", "br9", "br100", "br0"}, {"br0", "br9", "br10", "br100"}},
        {{"b", "a", "c", "a"}, {"a", "b", "c"}},
    };
    for (const row& r : rows) {
        empty_list();
        for (const std::string& n : r.added)
            iface_list_add(n.c_str());
        EXPECT_EQ(names(), r.order);
    }
    empty_list();
    iface_record* first = iface_list_add("eth0");
    // Adding a known name hands back the existing record, so a caller can use the add as a lookup
    // without making a second entry.
    EXPECT_EQ(iface_list_add("eth0"), first);
    EXPECT_EQ(names().size(), 1u);
}

// A colon ends the name, but digits between two colons belong to it: "eth0:1: 5" is the alias
// eth0:1, while in "lo:12345 6" the digits are already the first counter. With IFNAMSIZ at 16, a
// name of 15 characters still fits with its terminator. One of 16 gives an empty name and offset
// 1, just like a line without a colon.
TEST(InterfaceList, NamesCutFromCounterLines)
{
    struct row {
        const char* line;
        const char* name;
        int counters_at; // offset into the line
    };
    const row rows[] = {
        {"  eth0: 1 2", "eth0", 7}, {"eth0:1: 5", "eth0:1", 7},     {"lo:12345 6", "lo", 3},
        {"eth0 1 2", "", 1},        {"abcdefghijklmnop: 1", "", 1}, {"abcdefghijklmno: 1", "abcdefghijklmno", 16},
    };
    for (const row& r : rows) {
        char line[64];
        // The rows hold string literals, so the parser gets a local copy; the pointer it returns
        // points into that copy and is measured from its start.
        std::snprintf(line, sizeof line, "%s", r.line);
        char name[IFNAMSIZ];
        char* at = iface_cut_name(name, line);
        EXPECT_STREQ(name, r.name) << r.line;
        EXPECT_EQ(at - line, r.counters_at) << r.line;
    }
}

// Parses the table into an emptied list and prints one line per record, in list order and not in
// table order. A null target reads every line; a name ends the reading after that interface.
std::string read_counters(const std::string& table, const char* target)
{
    empty_list();
    // The cast is harmless because mode "r" only reads the buffer. The stream uses the string's
    // own memory, so table must live until fclose.
    FILE* in = fmemopen(const_cast<char*>(table.data()), table.size(), "r");
    EXPECT_EQ(iface_list_read_counters(in, target), 0);
    std::fclose(in);
    std::string out;
    for (iface_record* r = iface_list_head; r; r = r->next) {
        const iface_counters& s = r->stats;
        char buf[512];
        // After the validity flag the figures follow the columns of the newest table, eight
        // received and eight sent. A column that an older table lacks therefore shows up as a 0 in
        // a fixed place.
        std::snprintf(buf, sizeof buf, "%s=%d %llu %llu %u %u %u %u %u %u %llu %llu %u %u %u %u %u %u\n", r->name,
                      r->statistics_valid, s.rx_bytes, s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_fifo_errors,
                      s.rx_frame_errors, s.rx_compressed, s.rx_multicast, s.tx_bytes, s.tx_packets, s.tx_errors,
                      s.tx_dropped, s.tx_fifo_errors, s.collisions, s.tx_carrier_errors, s.tx_compressed);
        out += buf;
    }
    return out;
}

// The same title line heads all three tables; the column names below it and the number of figures
// tell them apart. In the first table 5000000000 does not fit 32 bits, so the byte counters must
// be wider. "eth0:1 0" has no second colon, so the 1 is the received bytes of eth0 and not an
// alias.
TEST(InterfaceList, CounterTablesOfThreeKernelGenerations)
{
    const std::string title = "Inter-|   Receive                |  Transmit\n";
    // Columns shown as: bytes packets errs drop fifo frame compressed
    // multicast | bytes packets errs drop fifo colls carrier compressed.
    EXPECT_EQ(read_counters(title +
                                " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                                "errs drop fifo colls carrier compressed\n"
                                "    lo: 5000000000 2 3 4 5 6 7 8 200 10 11 12 13 14 15 16\n"
                                "  eth0:1 0 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n",
                            nullptr),
              "eth0=1 1 0 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
              "lo=1 5000000000 2 3 4 5 6 7 8 200 10 11 12 13 14 15 16\n");
    // Without the compressed and multicast columns, those stay 0.
    EXPECT_EQ(read_counters(title +
                                " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls "
                                "carrier\n"
                                "  eth0: 100 2 3 4 5 6 200 10 11 12 13 14 15\n",
                            nullptr),
              "eth0=1 100 2 3 4 5 6 0 0 200 10 11 12 13 14 15 0\n");
    // Without byte columns, the byte counters stay 0 too.
    EXPECT_EQ(read_counters(title +
                                " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"
                                "  eth0: 2 3 4 5 6 10 11 12 13 14 15\n",
                            nullptr),
              "eth0=1 0 2 3 4 5 6 0 0 0 10 11 12 13 14 15 0\n");
}

// With eth0 as the target, lo is kept because it was read on the way, and eth1 never enters the
// list.
TEST(InterfaceList, CounterTableStopsAfterTargetAndKeepsNamelessLines)
{
    // The transmit half of this header names only bytes, yet the rows below are still read as
    // sixteen figures.
    const std::string head = "Inter-|\n face |bytes packets errs drop fifo frame compressed multicast|bytes\n";
    std::string got = read_counters(head +
                                        "lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
                                        "eth0: 2 2 0 0 0 0 0 0 2 2 0 0 0 0 0 0\n"
                                        "eth1: 3 3 0 0 0 0 0 0 3 3 0 0 0 0 0 0\n",
                                    "eth0");
    EXPECT_EQ(got,
              "eth0=1 2 2 0 0 0 0 0 0 2 2 0 0 0 0 0 0\n"
              "lo=1 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
    // No colon after the name: an empty name, scanned from the second
    // character ("1 2 3" of "x1 2 3").
    got = read_counters(head + "x1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", nullptr);
    EXPECT_EQ(got, "=1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
}

// Fills a sockaddr_in and copies its bytes into the generic sockaddr that the records hold. Both
// are 16 bytes long, and clearing them first leaves the padding zero.
struct sockaddr inet(const char* dotted)
{
    struct sockaddr sa;
    std::memset(&sa, 0, sizeof sa);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_aton(dotted, &sin.sin_addr);
    std::memcpy(&sa, &sin, sizeof sin);
    return sa;
}

TEST(InterfaceText, AddressFormatters)
{
    struct sockaddr none;
    std::memset(&none, 0, sizeof none);
    EXPECT_STREQ(inet_addr_text(&none, 1), "[NONE SET]");
    none.sa_family = 0xffff;
    EXPECT_STREQ(inet_addr_text(&none, 1), "[NONE SET]");
    EXPECT_STREQ(unspec_addr_text(&none, 1), "[NONE SET]");
    struct sockaddr a = inet("192.0.2.1");
    EXPECT_STREQ(inet_addr_text(&a, 1), "192.0.2.1");
    a = inet("0.0.0.0");
    EXPECT_STREQ(inet_addr_text(&a, 1), "0.0.0.0");
    // The IPv4 formatter answers a family it does not handle with a null pointer, so a caller has
    // to check before printing.
    a.sa_family = AF_INET6;
    EXPECT_EQ(inet_addr_text(&a, 1), nullptr);

    // The address holds 14 bytes; the text shows 16, the last two zero.
    struct sockaddr raw;
    raw.sa_family = 7;
    for (int i = 0; i < 14; ++i)
        raw.sa_data[i] = static_cast<char>(0xf0 + i);
    EXPECT_STREQ(unspec_addr_text(&raw, 1), "F0-F1-F2-F3-F4-F5-F6-F7-F8-F9-FA-FB-FC-FD-00-00");

    uint8_t bytes[16];
    // Multiples of 17 give bytes with two equal hex digits: 5 * 17 = 85 = 0x55. The Ethernet form
    // takes the first six of them and joins them with colons instead of dashes.
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<uint8_t>(i * 17);
    EXPECT_STREQ(raw_addr_hex_text(bytes), "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF");
    EXPECT_STREQ(ether_addr_text(bytes), "00:11:22:33:44:55");
}

// Returns what print writes to standard output. Captures cannot be nested, so print must not start
// one of its own.
std::string printed(const std::function<void()>& print)
{
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

// The single decimal is cut and not rounded: 1048575 / 1024 is 1023.999 and prints as 1023.9 KiB.
// The unit changes at exactly 1024 and stops at TiB, so 2 to the 50th stays 1024.0 TiB.
TEST(InterfaceReport, ByteFigures)
{
    struct row {
        uint64_t value;
        const char* text;
    };
    const row rows[] = {
        {0, "X bytes:0 (0.0 B)|"},
        {1023, "X bytes:1023 (1023.0 B)|"},
        {1024, "X bytes:1024 (1.0 KiB)|"},
        {1536, "X bytes:1536 (1.5 KiB)|"},
        {1048575, "X bytes:1048575 (1023.9 KiB)|"},
        {5767168, "X bytes:5767168 (5.5 MiB)|"},
        {3ULL << 40, "X bytes:3298534883328 (3.0 TiB)|"},
        {1ULL << 50, "X bytes:1125899906842624 (1024.0 TiB)|"},
    };
    for (const row& r : rows)
        EXPECT_EQ(printed([&] { print_byte_count(r.value, "|"); }), r.text) << r.value;
}

// Makes a record outside the list with everything but the name zero. The address and counter lines
// stay out of the report until a test sets has_address or statistics_valid.
iface_record blank(const char* name)
{
    iface_record r;
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.name, sizeof r.name, "%s", name);
    return r;
}

TEST(InterfaceReport, BlocksOfDevicesThisMachineLacks)
{
    // An old ISA card: media port, device map, every counter line.
    iface_record card = blank("verylongname0");
    card.type = ARPHRD_ETHER;
    // The report lists flags in its own order, so SLAVE comes before MASTER whatever the order
    // here. PORTSEL and AUTOMEDIA are not listed as words; they show up as the Media text and its
    // "(auto)".
    card.flags =
        IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MASTER | IFF_SLAVE | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA;
    const uint8_t mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(card.hwaddr, mac, sizeof mac);
    card.mtu = 1500;
    card.tx_queue_len = 100;
    card.map.irq = 5;
    card.map.base_addr = 0x300;
    card.map.mem_start = 0xd0000;
    card.map.mem_end = 0xdffff;
    card.map.dma = 3;
    card.map.port = 3;
    card.has_address = 1;
    card.addr = inet("192.0.2.1");
    card.broadaddr = inet("192.0.2.255");
    card.netmask = inet("255.255.255.0");
    card.statistics_valid = 1;
    // The initialiser follows the member order of iface_counters, which pairs received with sent:
    // 10 and 20 packets, 1536 and 1048576 bytes, 1 and 5 errors. Reordering that struct would move
    // these figures to other places in the report.
    card.stats = {10, 20, 1536, 1048576, 1, 5, 2, 6, 0, 0, 0, 9, 4, 3, 8, 7};
    // The name column is nine characters wide and cuts verylongname0 to verylongn. The metric was
    // left at 0 and prints as 1.
    EXPECT_EQ(printed([&] { iface_print(&card); }),
              "verylongn Link encap:Ethernet  HWaddr 00:11:22:33:44:55  Media:AUI(auto)\n"
              "          inet addr:192.0.2.1  Bcast:192.0.2.255  Mask:255.255.255.0\n"
              "          UP BROADCAST RUNNING SLAVE MASTER MULTICAST  MTU:1500  Metric:1\n"
              "          RX packets:10 errors:1 dropped:2 overruns:3 frame:4\n"
              "          TX packets:20 errors:5 dropped:6 overruns:7 carrier:8\n"
              "          collisions:9 txqueuelen:100 \n"
              "          RX bytes:1536 (1.5 KiB)  TX bytes:1048576 (1.0 MiB)\n"
              "          Interrupt:5 Base address:0x300 Memory:d0000-dffff DMA chan:3 \n"
              "\n");

    // An unknown hardware type, no flags, a base address too low to show.
    iface_record odd = blank("x");
    odd.type = 0x7ff0;
    for (int i = 0; i < 16; ++i)
        odd.hwaddr[i] = static_cast<uint8_t>(i);
    odd.map.base_addr = 0x80;
    // Without valid counters their lines are missing, but one line of plain indentation stays
    // before the closing empty line. All sixteen bytes of the hardware address are shown for a
    // type the report does not know.
    EXPECT_EQ(printed([&] { iface_print(&odd); }),
              "x         Link encap:UNSPEC  HWaddr 00-01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F  \n"
              "          [NO FLAGS]  MTU:0  Metric:1\n"
              "          \n"
              "\n");

    // A compressed serial line: point-to-point, compressed counters, no
    // queue length, a media port number past the known names.
    iface_record sl = blank("sl0");
    sl.type = ARPHRD_CSLIP;
    sl.flags = IFF_UP | IFF_POINTOPOINT | IFF_RUNNING | IFF_NOARP | IFF_PORTSEL;
    sl.map.port = 9;
    sl.mtu = 296;
    sl.metric = 3;
    // A negative queue length leaves txqueuelen out of the collisions line.
    sl.tx_queue_len = -1;
    sl.has_address = 1;
    sl.addr = inet("10.0.0.1");
    // With IFF_POINTOPOINT set, the peer's address takes the place that the broadcast address has
    // in the Ethernet block.
    sl.dstaddr = inet("10.0.0.2");
    sl.netmask = inet("255.255.255.255");
    sl.statistics_valid = 1;
    sl.stats.rx_packets = 1;
    sl.stats.tx_packets = 2;
    sl.stats.tx_bytes = 1023;
    sl.stats.rx_compressed = 11;
    sl.stats.tx_compressed = 12;
    EXPECT_EQ(printed([&] { iface_print(&sl); }),
              "sl0       Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  Media:unknown\n"
              "          inet addr:10.0.0.1  P-t-P:10.0.0.2  Mask:255.255.255.255\n"
              "          UP POINTOPOINT RUNNING NOARP  MTU:296  Metric:3\n"
              "          RX packets:1 errors:0 dropped:0 overruns:0 frame:0\n"
              "             compressed:11\n"
              "          TX packets:2 errors:0 dropped:0 overruns:0 carrier:0\n"
              "          collisions:0 compressed:12 \n"
              "          RX bytes:0 (0.0 B)  TX bytes:1023 (1023.0 B)\n"
              "\n");
}

} // namespace
