// ifconfig: the interface report, or one interface's settings applied word
// by word; the status counts the words that failed.
#include "applets.h"
#include "kx.h"
#include "net.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Form flags: what a plain word and a '-' word do with the selector.
constexpr uint8_t N_CLR = 0x01, M_CLR = 0x02, N_SET = 0x04, M_SET = 0x08, N_ARG = 0x10, M_ARG = 0x20;
// A plain word is tested against N_MASK and a '-' word against M_MASK, so one flags byte holds
// both forms. M_MASK is 0x02 | 0x08 | 0x20 = 0x2A and N_MASK is 0x15, with no shared bit.
constexpr uint8_t M_MASK = M_CLR | M_SET | M_ARG;
constexpr uint8_t N_MASK = N_CLR | N_SET | N_ARG;
constexpr uint8_t SET_MASK = N_SET | M_SET;
constexpr uint8_t ARG_MASK = M_ARG | N_ARG;

// Argument flags: the value's kind in the low bits, then how it is handled.
constexpr uint8_t A_CAST_TYPE = 0x03, A_CAST_HOST_COPY_RESOLVE = 0x03, A_CAST_HW = 0x02;
constexpr uint8_t A_ARG_REQ = 0x10, A_NETMASK = 0x20, A_SET_AFTER = 0x40, A_COLON_CHK = 0x80;

// For a flag word the selector holds the IFF_ bits to set or clear. For a word with a value,
// request is the ioctl that takes it, and request_name is the text perror prints when that ioctl
// fails.
struct ifconfig_option {
    const char* name; // null: any other word, taken as the address
    uint8_t flags;
    uint8_t arg_flags;
    uint16_t selector;
    const char* request_name;
    unsigned long request;
};

// The row with the null name must stay last, because lookup() stops there and hands it out as the
// fallback. "arp" is inverted on purpose: the kernel's bit is IFF_NOARP, so the plain word clears
// it and "-arp" sets it.
constexpr ifconfig_option ifconfig_options[] = {
    {"metric", N_ARG, A_ARG_REQ, 0, "SIOCSIFMETRIC", SIOCSIFMETRIC},
    {"mtu", N_ARG, A_ARG_REQ, 0, "SIOCSIFMTU", SIOCSIFMTU},
    {"txqueuelen", N_ARG, A_ARG_REQ, 0, "SIOCSIFTXQLEN", SIOCSIFTXQLEN},
    {"dstaddr", N_ARG, A_ARG_REQ | A_CAST_HOST_COPY_RESOLVE, 0, "SIOCSIFDSTADDR", SIOCSIFDSTADDR},
    {"netmask", N_ARG, A_ARG_REQ | A_NETMASK | A_CAST_HOST_COPY_RESOLVE, 0, "SIOCSIFNETMASK", SIOCSIFNETMASK},
    {"broadcast", N_ARG | M_CLR, A_ARG_REQ | A_SET_AFTER | A_CAST_HOST_COPY_RESOLVE, IFF_BROADCAST, "SIOCSIFBRDADDR",
     SIOCSIFBRDADDR},
    {"hw", N_ARG, A_ARG_REQ | A_CAST_HW, 0, "SIOCSIFHWADDR", SIOCSIFHWADDR},
    {"pointopoint", N_ARG | M_CLR, A_ARG_REQ | A_SET_AFTER | A_CAST_HOST_COPY_RESOLVE, IFF_POINTOPOINT,
     "SIOCSIFDSTADDR", SIOCSIFDSTADDR},
    {"arp", N_CLR | M_SET, 0, IFF_NOARP, nullptr, 0},
    {"trailers", N_CLR | M_SET, 0, IFF_NOTRAILERS, nullptr, 0},
    {"promisc", N_SET | M_CLR, 0, IFF_PROMISC, nullptr, 0},
    {"multicast", N_SET | M_CLR, 0, IFF_MULTICAST, nullptr, 0},
    {"allmulti", N_SET | M_CLR, 0, IFF_ALLMULTI, nullptr, 0},
    {"dynamic", N_SET | M_CLR, 0, IFF_DYNAMIC, nullptr, 0},
    {"up", N_SET, 0, IFF_UP | IFF_RUNNING, nullptr, 0},
    {"down", N_CLR, 0, IFF_UP, nullptr, 0},
    {nullptr, 0, A_ARG_REQ | A_SET_AFTER | A_COLON_CHK | A_CAST_HOST_COPY_RESOLVE, IFF_UP | IFF_RUNNING, "SIOCSIFADDR",
     SIOCSIFADDR},
};

// The result is not null: an unknown word yields the closing row, which callers recognise by its
// null name.
const ifconfig_option* lookup(const char* word)
{
    const ifconfig_option* op = ifconfig_options;
    for (; op->name; ++op)
        if (std::strcmp(op->name, word) == 0)
            break;
    return op;
}

// The caller must have checked the character with is_hex() first. 'B' is lowered to 'b' and gives
// 'b' - 'a' + 10 = 11.
int hex_value(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                       : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Six bytes of one or two hex digits, colons between them optional; a
// single digit must end at a colon or the text's end.
bool parse_hw_address(const char* text, uint8_t* out)
{
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        // The i test keeps a leading colon from being accepted. Both "001122334455" and
        // "0:11:22:33:44:55" parse, the latter with a first byte of 0.
        if (i && *p == ':')
            ++p;
        if (!is_hex(*p))
            return false;
        int value = hex_value(*p++);
        if (is_hex(*p))
            value = value * 16 + hex_value(*p++);
        else if (*p != ':' && *p != '\0')
            return false;
        out[i] = static_cast<uint8_t>(value);
    }
    // Anything left after the sixth byte, even a lone colon, rejects the text. By then out is
    // already written, so callers must look at the answer before using the bytes.
    return *p == '\0';
}

// The longest host name or address text that is looked up.
constexpr size_t HOST_TEXT_MAX = 127;

bool resolve(const char* text, struct sockaddr_in* sin)
{
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    if (std::strlen(text) > HOST_TEXT_MAX)
        return false;
    // The default keyword keeps the all-zero address left by the memset. The numeric form is tried
    // next, so a name lookup, which may wait on the network, happens just for text that is
    // neither.
    if (std::strcmp(text, kx_INET_default) == 0)
        return true;
    if (inet_aton(text, &sin->sin_addr))
        return true;
    struct hostent* hp = gethostbyname(text);
    if (!hp || hp->h_addrtype != AF_INET || !hp->h_addr_list[0])
        return false;
    std::memcpy(&sin->sin_addr, hp->h_addr_list[0], sizeof sin->sin_addr);
    return true;
}

// Puts the word's value into the request: false when it cannot (an
// address that does not resolve, a bad hardware address).
bool build_value(const ifconfig_option* op, const char* arg, char*** argv, struct ifreq* ifr)
{
    switch (op->arg_flags & A_CAST_TYPE) {
    case A_CAST_HOST_COPY_RESOLVE: {
        struct sockaddr_in sin;
        if (!resolve(arg, &sin))
            return false;
        // The request's address members share one union, so filling ifr_addr also serves the
        // destination, broadcast and netmask requests. The request number alone tells the kernel
        // which is meant.
        std::memcpy(&ifr->ifr_addr, &sin, sizeof sin);
        return true;
    }
    case A_CAST_HW: {
        if (std::strcmp(arg, "ether") != 0)
            kx_show_usage();
        // "hw" takes two words, "ether" and the address. Stepping the caller's pointer through
        // argv keeps the main loop from reading the address as another option.
        const char* hw = *++*argv;
        if (!hw)
            kx_show_usage();
        uint8_t bytes[6];
        if (!parse_hw_address(hw, bytes)) {
            kx_error_msg("invalid hw-addr %s", hw);
            return false;
        }
        std::memset(&ifr->ifr_hwaddr, 0, sizeof ifr->ifr_hwaddr);
        ifr->ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::memcpy(ifr->ifr_hwaddr.sa_data, bytes, sizeof bytes);
        return true;
    }
    default:
        // Base 0 lets the text choose its radix: "1500" and "0x5dc" give the same MTU, while a
        // leading 0 means octal. Metric, MTU and queue length share this integer's place in the
        // union.
        ifr->ifr_ifru.ifru_ivalue = static_cast<int>(std::strtoul(arg, nullptr, 0));
        return true;
    }
}

// An alias named with a trailing '-' gets its address but no flag change.
bool is_dashed_alias(const char* ifname)
{
    // "eth0:1-" qualifies; "eth0-" does not, having no colon.
    size_t length = std::strlen(ifname);
    return std::strchr(ifname, ':') && length && ifname[length - 1] == '-';
}

} // namespace

int ifconfig_main(int argc, char** argv)
{
    --argc;
    ++argv;
    if (argc > 0 && std::strcmp(argv[0], "-a") == 0) {
        interface_opt_a = 1;
        --argc;
        ++argv;
    }
    // display_interfaces() ends the process, so past this point there is an interface name and at
    // least one word after it.
    if (argc <= 1)
        display_interfaces(argc ? argv[0] : nullptr);

    kx_fd sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock)
        kx_perror_msg_and_die("socket");
    const char* ifname = *argv;
    struct ifreq ifr;
    // One request record serves all the words. Its name stays put, while the union behind it is
    // overwritten by values and flags in turn.
    std::memset(&ifr, 0, sizeof ifr);
    safe_strncpy(ifr.ifr_name, ifname, IFNAMSIZ);

    int errors = 0;
    bool did_netmask = false;
    while (*++argv) {
        const char* word = *argv;
        uint8_t mask = N_MASK;
        const char* key = word;
        if (*key == '-') {
            ++key;
            mask = M_MASK;
        }
        const ifconfig_option* op = lookup(key);
        // For an unknown word the whole text, any '-' included, becomes the address.
        const char* arg = word;
        if (op->name) {
            // What survives is the action for this form. "-broadcast" leaves 0x2A & 0x12 = M_CLR
            // and takes no value, "broadcast" leaves N_ARG and takes one, and "-up" leaves 0 and
            // counts as an error.
            mask &= op->flags;
            if (!mask) {
                ++errors;
                continue;
            }
        }
        if (!op->name || (mask & ARG_MASK)) {
            if (op->name) {
                if ((op->arg_flags & A_NETMASK) && did_netmask)
                    kx_show_usage();
                arg = *++argv;
                if (!arg)
                    kx_show_usage();
            }
            // Noted before the value is tried, so a netmask that fails to apply still makes a
            // second one a usage error.
            if (op->arg_flags & A_NETMASK)
                did_netmask = true;
            if (!build_value(op, arg, &argv, &ifr)) {
                ++errors;
                continue;
            }
            if (ioctl(sock.get(), op->request, &ifr) < 0) {
                std::perror(op->request_name);
                ++errors;
                continue;
            }
            if ((op->arg_flags & A_COLON_CHK) && is_dashed_alias(ifname))
                continue;
            if (!(op->arg_flags & A_SET_AFTER))
                continue;
            // Needed for "broadcast" and "pointopoint", whose mask is N_ARG here: without this the
            // code below would take the clearing branch and drop the flag that goes with the new
            // address.
            mask = N_SET;
        }

        // The flags must be read afresh, since the union may still hold an address from the step
        // above, and writing back a fresh word leaves the other flags as they are.
        if (ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) {
            std::perror("SIOCGIFFLAGS");
            ++errors;
            continue;
        }
        // ifr_flags is a signed short and IFF_DYNAMIC is its top bit, so the arithmetic goes
        // through uint16_t to avoid sign extension.
        if (mask & SET_MASK)
            ifr.ifr_flags = static_cast<short>(static_cast<uint16_t>(ifr.ifr_flags) | op->selector);
        else
            ifr.ifr_flags = static_cast<short>(static_cast<uint16_t>(ifr.ifr_flags) & ~op->selector);
        if (ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) {
            std::perror("SIOCSIFFLAGS");
            ++errors;
        }
    }
    return errors;
}
