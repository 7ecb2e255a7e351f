// Interface records for the listing: one per name, kept in name order,
// filled from the counters table and the kernel's interface list, completed
// with the per-interface requests; and the address and hardware-type
// descriptors that title and format addresses.
#include "kx.h"
#include "net.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The scanf formats below use %llu and %u, so these widths must hold for the counters to be stored
// correctly.
static_assert(sizeof(iface_counters::rx_bytes) == 8 && sizeof(iface_counters::rx_errors) == 4);

int iface_socket = -1;
// Both ends are null while the list is empty, and iface_list_add() keeps them in step.
iface_record* iface_list_head;
iface_record* iface_list_tail;

namespace {

// -1 means not decided yet; addr_family_sockets_open() settles it to 0 or 1 once per process.
int addr_family_probe_all = -1;
bool proc_read_whole;

// Not const, because the opened socket is kept in each row's fd for later calls.
addr_family_descriptor addr_family_list[] = {
    {"inet", AF_INET, inet_addr_text, -1, nullptr},
    {"unspec", AF_UNSPEC, unspec_addr_text, -1, nullptr},
};

// The -1 row is the one the report falls back to, and iface_fetch_info() stores that same number
// when the hardware type cannot be read.
constexpr hw_type_descriptor hw_type_list[] = {
    {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, nullptr},
    {"ether", "Ethernet", ARPHRD_ETHER, 6, ether_addr_text},
    {"ppp", "Point-Point Protocol", ARPHRD_PPP, 0, nullptr},
    {"unspec", "UNSPEC", -1, 0, raw_addr_hex_text},
};

// The cast matters: isdigit() and isspace() are undefined for negative values other than EOF,
// which a plain char can hold.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whether the existing name sorts after the new one: digit runs compare by
// value, so eth2 comes before eth10.
int name_order(const char* existing, const char* added)
{
    const char* e_run = existing;
    const char* a_run = added;
    const char* e = existing;
    const char* a = added;
    while (*e == *a) {
        if (!*e)
            return 0;
        // Remembers where the latest digit run began in both names, so the whole number can be
        // compared even when the first difference is inside it. For eth12 and eth13 the names part
        // at '2' and '3', but the runs read as 12 and 13.
        if (!is_digit(*e) && is_digit(e[1])) {
            e_run = e + 1;
            a_run = a + 1;
        }
        ++e;
        ++a;
    }
    // Two spellings of one number, such as eth01 and eth1, give -1 and not 0, so they remain
    // separate records.
    if (is_digit(*e) && is_digit(*a))
        return std::atoi(e_run) > std::atoi(a_run) ? 1 : -1;
    // When one run ends first, the end of text or another character decides: eth1 against eth10
    // compares 0 with '0' and sorts first.
    return static_cast<signed char>(*e) - static_cast<signed char>(*a);
}

void clear(struct sockaddr* sa) { std::memset(sa, 0, sizeof *sa); }

} // namespace

// ---- interface requests -----------------------------------------------------

int iface_request(int fd, unsigned long request, const char* name, struct ifreq* ifr)
{
    // Just the name is replaced. The union is left as the caller set it, which iface_fetch_info()
    // relies on when it presets an address family.
    std::memset(ifr->ifr_name, 0, sizeof ifr->ifr_name);
    safe_strncpy(ifr->ifr_name, name, sizeof ifr->ifr_name);
    return ioctl(fd, request, ifr);
}

int iface_get_flags(int fd, const char* name)
{
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (iface_request(fd, SIOCGIFFLAGS, name, &ifr) < 0)
        return -1;
    // Widening through uint16_t keeps a set top bit from turning the flags into a negative number
    // that callers would take for failure.
    return static_cast<uint16_t>(ifr.ifr_flags);
}

int iface_get_index(int fd, const char* name)
{
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (iface_request(fd, SIOCGIFINDEX, name, &ifr) < 0)
        return -1;
    return ifr.ifr_ifindex;
}

// ---- descriptors --------------------------------------------------------------

addr_family_descriptor* addr_family_by_id(int family)
{
    for (addr_family_descriptor& afp : addr_family_list)
        if (afp.family == family)
            return &afp;
    return nullptr;
}

int addr_family_socket(int family)
{
    addr_family_descriptor* afp = addr_family_by_id(family);
    // -1 covers both a family missing from the table and one whose socket is not open.
    return afp ? afp->fd : -1;
}

int addr_family_sockets_open(int family)
{
    if (addr_family_probe_all < 0) {
        addr_family_probe_all = 0;
        if (get_kernel_revision() <= 0x200ff)
            addr_family_probe_all = 1;
        // A row's flag file is no guide when /proc/net itself cannot be read, so in that case the
        // sockets are tried without consulting it.
        if (access("/proc/net", R_OK) != 0)
            addr_family_probe_all = 1;
    }
    int sfd = -1;
    for (addr_family_descriptor& afp : addr_family_list) {
        // The unspec row has family 0 and serves for formatting alone, so no socket is opened for
        // it.
        if (!afp.family || (family && afp.family != family))
            continue;
        // Sockets already open are reused, which makes repeated calls cheap;
        // iface_list_from_ioctl() may call again after the report has done so.
        if (afp.fd != -1) {
            sfd = afp.fd;
            continue;
        }
        if (!family && !addr_family_probe_all && afp.flag_file && access(afp.flag_file, R_OK) != 0)
            continue;
        // A failed open leaves -1 in the row, so a later call tries that family again. The answer
        // is the last usable socket met in table order.
        afp.fd = socket(afp.family, SOCK_DGRAM, 0);
        if (afp.fd >= 0)
            sfd = afp.fd;
    }
    if (sfd < 0)
        kx_error_msg("No usable address families found.");
    return sfd;
}

const hw_type_descriptor* hw_type_by_id(int type)
{
    for (const hw_type_descriptor& hw : hw_type_list)
        if (hw.type == type)
            return &hw;
    return nullptr;
}

// ---- the list ------------------------------------------------------------------

iface_record* iface_list_add(const char* name)
{
    // The search runs from the tail, so names arriving in order are placed after one comparison.
    // It stops at the last record that sorts before the new name, or at null when the new one
    // becomes the head.
    iface_record* after = iface_list_tail;
    for (; after; after = after->prev) {
        int order = name_order(after->name, name);
        if (order == 0)
            return after;
        if (order < 0)
            break;
    }
    // The zeroed record matters: has_address and statistics_valid start at 0 and are set later
    // only when the data was obtained.
    auto ife = static_cast<iface_record*>(xcalloc(1, sizeof(iface_record)));
    safe_strncpy(ife->name, name, sizeof ife->name);
    ife->prev = after;
    // With eth0 and eth10 in the list, adding eth2 stops at eth0, so prev is eth0 and next is
    // eth10. Both neighbours are then pointed at the new record, or the head or tail is moved when
    // there is no neighbour on that side.
    ife->next = after ? after->next : iface_list_head;
    if (ife->next)
        ife->next->prev = ife;
    else
        iface_list_tail = ife;
    if (after)
        after->next = ife;
    else
        iface_list_head = ife;
    return ife;
}

char* iface_cut_name(char* name, char* line)
{
    char* p = line;
    while (is_space(*p))
        ++p;
    char* start = p;
    while (*p && *p != ':' && !is_space(*p))
        ++p;
    if (*p == ':') {
        // An alias such as eth0:1 carries its number after a colon.
        char* q = p + 1;
        while (is_digit(*q))
            ++q;
        // The digits after a colon belong to the name only if a second colon follows. "eth0:1:500"
        // gives "eth0:1" with counters from "500", while "eth0:500 7" gives "eth0", since a
        // counter may directly follow the colon.
        if (*q == ':')
            p = q;
    }
    size_t length = static_cast<size_t>(p - start);
    // A line without the colon, or a name that leaves no room for its terminator, yields an empty
    // name.
    if (*p != ':' || length >= IFNAMSIZ) {
        name[0] = '\0';
        return line + 1;
    }
    std::memcpy(name, start, length);
    name[length] = '\0';
    return p + 1;
}

int iface_list_read_counters(FILE* in, const char* target)
{
    char line[512];
    int result = 0;
    // Two heading lines come first, and the second stays in line because its column titles
    // identify the layout. A table that ends before them counts as empty, not as a failure.
    if (!std::fgets(line, sizeof line, in) || !std::fgets(line, sizeof line, in)) {
        if (std::ferror(in)) {
            std::perror("/proc/net/dev");
            return -1;
        }
        return 0;
    }
    enum class layout { full, middle, oldest };
    // "compressed" must be tested first, because the full layout's heading contains "bytes" as
    // well.
    layout form = std::strstr(line, "compressed") ? layout::full
        : std::strstr(line, "bytes")              ? layout::middle
                                                  : layout::oldest;
    while (std::fgets(line, sizeof line, in)) {
        char name[IFNAMSIZ];
        char* counters = iface_cut_name(name, line);
        iface_record* ife = iface_list_add(name);
        iface_counters& s = ife->stats;
        // Columns the layout lacks, or that a short line leaves out, then read as 0, and a second
        // reading does not mix with old counters.
        std::memset(&s, 0, sizeof s);
        // Takes the results of %n, which stores a character count without consuming input. It
        // stands in the argument list where this layout has no column, for example the compressed
        // and multicast counts of the middle one.
        int unused;
        switch (form) {
        case layout::full:
            std::sscanf(counters, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u", &s.rx_bytes, &s.rx_packets, &s.rx_errors,
                        &s.rx_dropped, &s.rx_fifo_errors, &s.rx_frame_errors, &s.rx_compressed, &s.rx_multicast,
                        &s.tx_bytes, &s.tx_packets, &s.tx_errors, &s.tx_dropped, &s.tx_fifo_errors, &s.collisions,
                        &s.tx_carrier_errors, &s.tx_compressed);
            break;
        case layout::middle:
            std::sscanf(counters, "%llu%llu%u%u%u%u%n%n%llu%llu%u%u%u%u%u", &s.rx_bytes, &s.rx_packets, &s.rx_errors,
                        &s.rx_dropped, &s.rx_fifo_errors, &s.rx_frame_errors, &unused, &unused, &s.tx_bytes,
                        &s.tx_packets, &s.tx_errors, &s.tx_dropped, &s.tx_fifo_errors, &s.collisions,
                        &s.tx_carrier_errors);
            break;
        case layout::oldest:
            std::sscanf(counters, "%n%llu%u%u%u%u%n%n%n%llu%u%u%u%u%u", &unused, &s.rx_packets, &s.rx_errors,
                        &s.rx_dropped, &s.rx_fifo_errors, &s.rx_frame_errors, &unused, &unused, &unused, &s.tx_packets,
                        &s.tx_errors, &s.tx_dropped, &s.tx_fifo_errors, &s.collisions, &s.tx_carrier_errors);
            break;
        }
        ife->statistics_valid = 1;
        if (target && std::strcmp(target, name) == 0)
            break;
    }
    // fgets() answers null both at the end and on an error, so the stream has to be asked which it
    // was.
    if (std::ferror(in)) {
        std::perror("/proc/net/dev");
        result = -1;
    }
    return result;
}

int iface_list_from_proc(const char* target)
{
    if (proc_read_whole)
        return 0;
    // Marked just for a full reading: one with a target may stop early, and the rest of the table
    // would still be needed later.
    if (!target)
        proc_read_whole = true;
    FILE* in = std::fopen("/proc/net/dev", "r");
    if (!in) {
        kx_perror_msg("Warning: cannot open %s. Limited output.", "/proc/net/dev");
        return iface_list_from_ioctl();
    }
    int result = iface_list_read_counters(in, target);
    // A failed reading takes the mark back, so that a later call reads the table again.
    if (result < 0)
        proc_read_whole = false;
    std::fclose(in);
    return result;
}

int iface_list_from_ioctl()
{
    int fd = addr_family_socket(AF_INET);
    if (fd < 0) {
        kx_perror_msg("warning: no inet socket available");
        fd = addr_family_sockets_open(0);
        if (fd < 0)
            return -1;
    }
    // The kernel fills at most the room it is given: grow until it has room
    // to spare.
    struct ifconf ifc;
    ifc.ifc_buf = nullptr;
    for (int records = 30;; records += 10) {
        // The length goes in as the room offered and comes back as the room used, so it has to be
        // set again on each pass.
        ifc.ifc_len = static_cast<int>(sizeof(struct ifreq)) * records;
        ifc.ifc_buf = static_cast<char*>(xrealloc(ifc.ifc_buf, static_cast<size_t>(ifc.ifc_len)));
        int room = ifc.ifc_len;
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            std::perror("SIOCGIFCONF");
            std::free(ifc.ifc_buf);
            return -1;
        }
        // A completely filled buffer may have been cut short. With exactly 30 interfaces the first
        // pass fills all 30 records, the second offers 40, gets 30 back and ends the loop.
        if (ifc.ifc_len != room)
            break;
    }
    const struct ifreq* ifr = ifc.ifc_req;
    // The list keeps its own copy of each name, so the buffer can be freed right after.
    for (size_t n = 0; n < static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq); ++n)
        iface_list_add(ifr[n].ifr_name);
    std::free(ifc.ifc_buf);
    return 0;
}

int iface_fetch_info(iface_record* ife)
{
    const char* name = ife->name;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // Only this request decides failure: it shows whether the interface exists. The later ones
    // fall back to default values and the answer stays 0.
    if (iface_request(iface_socket, SIOCGIFFLAGS, name, &ifr) < 0) {
        kx_error_msg("%s: error fetching interface information: %s\n", name,
                     errno == ENODEV ? "Device not found" : std::strerror(errno));
        return -1;
    }
    ife->flags = static_cast<uint16_t>(ifr.ifr_flags);

    if (iface_request(iface_socket, SIOCGIFHWADDR, name, &ifr) >= 0) {
        // The kernel's data fills 8 of the 32 bytes, and raw_addr_hex_text() reads 16, so the
        // others must be zero.
        std::memset(ife->hwaddr, 0, sizeof ife->hwaddr);
        std::memcpy(ife->hwaddr, ifr.ifr_hwaddr.sa_data, 8);
        ife->type = static_cast<short>(ifr.ifr_hwaddr.sa_family);
    } else {
        std::memset(ife->hwaddr, 0, sizeof ife->hwaddr);
        ife->type = -1;
    }
    ife->metric = iface_request(iface_socket, SIOCGIFMETRIC, name, &ifr) < 0 ? 0 : ifr.ifr_metric;
    ife->mtu = iface_request(iface_socket, SIOCGIFMTU, name, &ifr) < 0 ? 0 : ifr.ifr_mtu;
    if (iface_request(iface_socket, SIOCGIFMAP, name, &ifr) == 0)
        ife->map = ifr.ifr_map;
    else
        std::memset(&ife->map, 0, sizeof ife->map);
    // -1 and not 0 marks an unknown length, since 0 is a real queue length that the report prints.
    ife->tx_queue_len = iface_request(iface_socket, SIOCGIFTXQLEN, name, &ifr) < 0 ? -1 : ifr.ifr_qlen;

    int fd = addr_family_socket(AF_INET);
    if (fd < 0)
        return 0;
    // The requests above left their results in the same union, so the address part is cleared and
    // given its family before the kernel is asked for an inet address.
    std::memset(&ifr.ifr_addr, 0, sizeof ifr.ifr_addr);
    ifr.ifr_addr.sa_family = AF_INET;
    // Having no address is normal for an interface, so this answers 0. The cleared family makes
    // the report pick the unspec descriptor, and has_address stays as it was.
    if (iface_request(fd, SIOCGIFADDR, name, &ifr) != 0) {
        clear(&ife->addr);
        return 0;
    }
    ife->has_address = 1;
    ife->addr = ifr.ifr_addr;
    struct query {
        unsigned long request;
        struct sockaddr* into;
    };
    for (const query& q : {query{SIOCGIFDSTADDR, &ife->dstaddr}, query{SIOCGIFBRDADDR, &ife->broadaddr},
                           query{SIOCGIFNETMASK, &ife->netmask}}) {
        // Whichever address was asked for is read through ifr_addr, as the members overlap, and it
        // must be copied out before the next round overwrites it. A failed request leaves a zero
        // family, which the formatter shows as "[NONE SET]".
        if (iface_request(fd, q.request, name, &ifr) < 0)
            clear(q.into);
        else
            *q.into = ifr.ifr_addr;
    }
    return 0;
}

// ---- formatters ------------------------------------------------------------------

namespace {

bool no_address(const struct sockaddr* sa) { return sa->sa_family == 0xffff || sa->sa_family == 0; }

} // namespace

const char* inet_addr_text(const struct sockaddr* sa, int numeric)
{
    static char buff[128];
    if (no_address(sa)) {
        safe_strncpy(buff, "[NONE SET]", sizeof buff);
        return buff;
    }
    struct sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    // Null reports that no text could be made; the report prints that as empty text.
    if (INET_rresolve(buff, sizeof buff, &sin, numeric, htonl(0xffffff00)) != 0)
        return nullptr;
    return buff;
}

const char* raw_addr_hex_text(const uint8_t* bytes)
{
    static char buff[16 * 3 + 1];
    char* p = buff;
    // Each byte writes two digits, a dash and a terminator, and the next write starts on that
    // terminator. Sixteen rounds fill 48 characters plus the final zero, exactly the buffer, and
    // the dash at index 47 is then cut off. The caller must supply 16 readable bytes.
    for (int i = 0; i < 16; ++i)
        p += std::snprintf(p, 4, "%02X-", bytes[i]);
    buff[16 * 3 - 1] = '\0';
    return buff;
}

const char* unspec_addr_text(const struct sockaddr* sa, int)
{
    static char buff[64];
    if (no_address(sa)) {
        safe_strncpy(buff, "[NONE SET]", sizeof buff);
        return buff;
    }
    // The address carries 14 bytes; the two more of the 16 shown are zero.
    uint8_t bytes[16] = {};
    std::memcpy(bytes, sa->sa_data, sizeof sa->sa_data);
    // This text lives in raw_addr_hex_text()'s buffer, not the one above, so a later hardware
    // address print overwrites it.
    return raw_addr_hex_text(bytes);
}

const char* ether_addr_text(const uint8_t* bytes)
{
    static char buff[64];
    // Reads six bytes and writes 17 characters plus the terminator.
    std::snprintf(buff, sizeof buff, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return buff;
}
