// The interface report: one text block per interface, for one named
// interface or for every one that is up (every one with -a).
#include "kx.h"
#include "net.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <net/if_arp.h>

// Set by ifconfig_main() before the report starts; display_interfaces() passes its address on to
// iface_print_if_shown().
int interface_opt_a;

namespace {

// Each text ends in a space, so the names of the set flags can be printed one after another
// without separators.
struct flag_name {
    uint16_t mask;
    const char* text;
};

// SLAVE before MASTER, as the report has always shown them.
constexpr flag_name iface_flag_names[] = {
    {IFF_UP, "UP "},
    {IFF_BROADCAST, "BROADCAST "},
    {IFF_DEBUG, "DEBUG "},
    {IFF_LOOPBACK, "LOOPBACK "},
    {IFF_POINTOPOINT, "POINTOPOINT "},
    {IFF_NOTRAILERS, "NOTRAILERS "},
    {IFF_RUNNING, "RUNNING "},
    {IFF_NOARP, "NOARP "},
    {IFF_PROMISC, "PROMISC "},
    {IFF_ALLMULTI, "ALLMULTI "},
    {IFF_SLAVE, "SLAVE "},
    {IFF_MASTER, "MASTER "},
    {IFF_MULTICAST, "MULTICAST "},
};

// The position is the kernel's port number from struct ifmap, so entries must not be reordered.
constexpr const char* iface_port_names[] = {"unknown",  "10base2",   "10baseT",  "AUI",
                                            "100baseT", "100baseTX", "100baseFX"};

const char* port_name(unsigned port)
{
    // A driver may report a port number past the names known.
    return port < std::size(iface_port_names) ? iface_port_names[port] : iface_port_names[0];
}

// inet_addr_text() answers null when the address cannot be turned into text, and printf's %s must
// not be given null.
const char* text_or_empty(const char* text) { return text ? text : ""; }

} // namespace

void print_byte_count(uint64_t value, const char* tail)
{
    static constexpr const char* units[] = {"Ki", "Mi", "Gi", "Ti"};
    unsigned long long int_part = value;
    unsigned tenths = 0;
    const char* unit = "";
    for (const char* next : units) {
        // Each pass divides by 1024 while the value is still large enough, and the remainder gives
        // one decimal, cut rather than rounded. 1536 becomes 1 with 512 * 10 / 1024 = 5, shown as
        // "1.5 KiB"; 2047 shows as "1.9 KiB". Below 1024 the unit stays empty, and past Ti the
        // number simply grows.
        if (int_part >= 1024) {
            // The remainder must be taken before the division on the next line changes int_part.
            tenths = static_cast<unsigned>((int_part % 1024) * 10 / 1024);
            int_part /= 1024;
            unit = next;
        }
    }
    std::printf("X bytes:%llu (%llu.%u %sB)%s", static_cast<unsigned long long>(value), int_part, tenths, unit, tail);
}

// The record must have been through iface_fetch_info(); nothing is requested from the kernel here.
void iface_print(const iface_record* ife)
{
    const addr_family_descriptor* ap = addr_family_by_id(ife->addr.sa_family);
    // Both fallbacks are rows of the descriptor tables, family 0 and type -1, so ap and hw are not
    // null from here on.
    if (!ap)
        ap = addr_family_by_id(0);
    const hw_type_descriptor* hw = hw_type_by_id(ife->type);
    if (!hw)
        hw = hw_type_by_id(-1);
    bool compressed = ife->type == ARPHRD_CSLIP || ife->type == ARPHRD_CSLIP6;

    std::printf("%-9.9s Link encap:%s  ", ife->name, hw->title);
    // Loopback and PPP have no formatter in the table, so they show no hardware address.
    if (hw->print)
        std::printf("HWaddr %s  ", hw->print(ife->hwaddr));
    if (ife->flags & IFF_PORTSEL) {
        std::printf("Media:%s", port_name(ife->map.port));
        if (ife->flags & IFF_AUTOMEDIA)
            std::printf("(auto)");
    }
    std::printf("\n");

    if (ife->has_address) {
        // Each address gets its own printf because the formatter reuses one static buffer: two
        // calls in the same printf would show one address twice.
        std::printf("          %s addr:%s ", ap->name, text_or_empty(ap->sprint(&ife->addr, 1)));
        if (ife->flags & IFF_POINTOPOINT)
            std::printf(" P-t-P:%s ", text_or_empty(ap->sprint(&ife->dstaddr, 1)));
        if (ife->flags & IFF_BROADCAST)
            std::printf(" Bcast:%s ", text_or_empty(ap->sprint(&ife->broadaddr, 1)));
        std::printf(" Mask:%s\n", text_or_empty(ap->sprint(&ife->netmask, 1)));
    }

    std::printf("          ");
    if (!ife->flags)
        std::printf("[NO FLAGS] ");
    for (const flag_name& f : iface_flag_names)
        if (ife->flags & f.mask)
            std::printf("%s", f.text);
    // A metric of 0, which is also what a failed metric request leaves, is shown as 1.
    std::printf(" MTU:%d  Metric:%d", ife->mtu, ife->metric ? ife->metric : 1);
    std::printf("\n");

    // Set when a counters line was read for this name. An interface known just from the kernel's
    // list has no such line and skips this block.
    if (ife->statistics_valid) {
        const iface_counters& s = ife->stats;
        std::printf("          ");
        std::printf("RX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n", s.rx_packets,
                    static_cast<unsigned long>(s.rx_errors), static_cast<unsigned long>(s.rx_dropped),
                    static_cast<unsigned long>(s.rx_fifo_errors), static_cast<unsigned long>(s.rx_frame_errors));
        if (compressed)
            std::printf("             compressed:%lu\n", static_cast<unsigned long>(s.rx_compressed));
        std::printf("          ");
        std::printf("TX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n", s.tx_packets,
                    static_cast<unsigned long>(s.tx_errors), static_cast<unsigned long>(s.tx_dropped),
                    static_cast<unsigned long>(s.tx_fifo_errors), static_cast<unsigned long>(s.tx_carrier_errors));
        std::printf("          collisions:%lu ", static_cast<unsigned long>(s.collisions));
        if (compressed)
            std::printf("compressed:%lu ", static_cast<unsigned long>(s.tx_compressed));
        if (ife->tx_queue_len != -1)
            std::printf("txqueuelen:%d ", ife->tx_queue_len);
        // The leading letters are split off: this "R" and the first call's tail "  T" each
        // complete the "X bytes:" that print_byte_count() starts with, giving "RX bytes:" and "TX
        // bytes:" on one line.
        std::printf("\n          R");
        print_byte_count(s.rx_bytes, "  T");
        print_byte_count(s.tx_bytes, "\n");
    }

    const struct ifmap& map = ife->map;
    if (map.irq || map.mem_start || map.base_addr || map.dma) {
        std::printf("          ");
        if (map.irq)
            std::printf("Interrupt:%d ", map.irq);
        if (map.base_addr >= 0x100)
            std::printf("Base address:0x%lx ", static_cast<unsigned long>(map.base_addr));
        if (map.mem_start)
            std::printf("Memory:%lx-%lx ", map.mem_start, map.mem_end);
        if (map.dma)
            std::printf("DMA chan:%x ", map.dma);
        std::printf("\n");
    }
    std::printf("\n");
}

// A down interface without -a prints nothing yet still answers 0, so the caller stops just for a
// failed fetch.
int iface_print_if_shown(iface_record* ife, const int* show_all)
{
    int result = iface_fetch_info(ife);
    if (result >= 0 && ((ife->flags & IFF_UP) || *show_all))
        iface_print(ife);
    return result;
}

void display_interfaces(const char* name)
{
    // This comes first because iface_fetch_info() issues its requests on iface_socket, and the
    // interface list uses the inet socket opened by the same call.
    iface_socket = addr_family_sockets_open(0);
    if (iface_socket < 0)
        kx_perror_msg_and_die("socket");
    if (name) {
        if (iface_list_from_proc(name) < 0)
            kx_fflush_stdout_and_exit(1);
        // Finds the record the table reader just filled, or makes an empty one when the table has
        // no such name. In that case the fetch below decides whether the interface exists.
        iface_record* ife = iface_list_add(name);
        if (iface_fetch_info(ife) < 0)
            kx_fflush_stdout_and_exit(1);
        iface_print(ife);
        kx_fflush_stdout_and_exit(0);
    }
    int result = iface_list_from_proc(nullptr);
    // The second source adds names the counters table lacks, such as aliases. Names already
    // present keep their record and counters, because iface_list_add() returns the existing one.
    if (result == 0)
        result = iface_list_from_ioctl();
    if (result < 0)
        kx_fflush_stdout_and_exit(1);
    for (iface_record* ife = iface_list_head; ife; ife = ife->next)
        if (iface_print_if_shown(ife, &interface_opt_a) < 0)
            kx_fflush_stdout_and_exit(1);
    kx_fflush_stdout_and_exit(0);
}
