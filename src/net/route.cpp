// route: lists the kernel's IPv4 routing table, or adds or deletes one
// route through the routing requests.
#include "applets.h"
#include "kx.h"
#include "net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Without operands, route_main opens /proc/net/route and route_print_table turns each line that is
// up into a row. With operands, set_route reads them left to right: a verb, an optional target
// kind, the target, then options. It looks words up in keyword tables whose codes also say whether
// an argument follows. The words fill one rtentry, the mask is checked against the finished entry,
// and a single ioctl hands it to the kernel. Both paths end the process.
struct route_keyword {
    const char* name;
    int code;
};

// Codes with this bit take the next word as their argument.
constexpr int KW_TAKES_ARG = 0x10;

// No code here is 0, because route_lookup_keyword returns 0 for a word it doesn't find.
enum : int { VERB_ADD = 1, VERB_DEL = 2 };
enum : int { KIND_NET = 1, KIND_HOST = 2 };
// The high digit says whether an argument follows. For the four flag words the low two bits are
// the index into flag_of_keyword: 0x22 & 3 is 2, RTF_DYNAMIC. Renumbering them means reordering
// that array.
enum : int {
    OPT_METRIC = 0x10,
    OPT_NETMASK = 0x11,
    OPT_GATEWAY = 0x12,
    OPT_MSS = 0x13,
    OPT_WINDOW = 0x14,
    OPT_IRTT = 0x15,
    OPT_DEVICE = 0x16,
    OPT_REJECT = 0x20,
    OPT_MOD = 0x21,
    OPT_DYN = 0x22,
    OPT_REINSTATE = 0x23,
};

constexpr route_keyword verbs[] = {{"add", VERB_ADD}, {"del", VERB_DEL}, {"delete", VERB_DEL}, {nullptr, 0}};
// The words start with '#' because route_main has rewritten "-net" and "-host" by the time this
// table is searched.
constexpr route_keyword target_kinds[] = {{"#net", KIND_NET}, {"#host", KIND_HOST}, {nullptr, 0}};
constexpr route_keyword options[] = {
    {"metric", OPT_METRIC},
    {"netmask", OPT_NETMASK},
    {"gw", OPT_GATEWAY},
    {"gateway", OPT_GATEWAY},
    {"mss", OPT_MSS},
    {"window", OPT_WINDOW},
    {"irtt", OPT_IRTT},
    {"dev", OPT_DEVICE},
    {"device", OPT_DEVICE},
    {"reject", OPT_REJECT},
    {"mod", OPT_MOD},
    {"dyn", OPT_DYN},
    {"reinstate", OPT_REINSTATE},
    {nullptr, 0},
};

// Route flags of the flag keywords, by the code's low two bits.
constexpr unsigned short flag_of_keyword[] = {RTF_REJECT, RTF_MODIFIED, RTF_DYNAMIC, RTF_REINSTATE};

struct flag_letter {
    unsigned flag;
    char letter;
};
// Letters print in this order after the leading 'U' or '!'. Five letters, that first character and
// the closing null take 7 of the 8 bytes of flagstr in route_print_table.
constexpr flag_letter flag_letters[] = {
    {RTF_GATEWAY, 'G'}, {RTF_HOST, 'H'}, {RTF_REINSTATE, 'R'}, {RTF_DYNAMIC, 'D'}, {RTF_MODIFIED, 'M'},
};

// Each option's bit follows its position in the string "A:ne", so A has bit 0, n bit 1 and e bit
// 2.
constexpr unsigned long OPT_NUMERIC_FLAG = 1 << 1, OPT_EXTENDED_FLAG = 1 << 2;

// The code of the keyword the current word names (the pointer then stands
// on its argument, when it takes one), or 0 leaving the pointer.
int route_lookup_keyword(const route_keyword* table, char*** argvp)
{
    // The search ends at the null name, so each table must keep that last row.
    for (const route_keyword* kw = table; kw->name; ++kw) {
        if (std::strcmp(kw->name, **argvp) != 0)
            continue;
        if (kw->code & KW_TAKES_ARG) {
            ++*argvp;
            if (!**argvp)
                kx_show_usage();
        }
        return kw->code;
    }
    return 0;
}

struct sockaddr_in* inet_of(struct sockaddr* sa) { return reinterpret_cast<struct sockaddr_in*>(sa); }

// Mask arithmetic needs the address as a host-order number, where the host part is the low bits.
uint32_t host_order(const struct sockaddr* sa)
{
    return ntohl(reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr);
}

// Adds or deletes one route and exits. argv must stand on the verb and end with a null pointer,
// which is how missing words are noticed.
[[noreturn]] void set_route(char** argv)
{
    int verb = route_lookup_keyword(verbs, &argv);
    if (!verb || !*++argv)
        kx_show_usage();
    // The kind is optional: if it is absent, argv hasn't moved and its word is the target itself.
    int kind = route_lookup_keyword(target_kinds, &argv);
    if (kind && !*++argv)
        kx_show_usage();

    struct rtentry rt;
    std::memset(&rt, 0, sizeof rt);
    const char* target = *argv;
    int resolved = INET_resolve(target, inet_of(&rt.rt_dst), kind == KIND_HOST);
    if (resolved < 0)
        kx_error_msg_and_die("resolving %s", target);
    // An explicit kind decides; without one, a target that resolved as a network (1) gets a
    // network route and any other gets RTF_HOST.
    rt.rt_flags = (kind == KIND_NET || (!kind && resolved == 1)) ? RTF_UP : (RTF_UP | RTF_HOST);
    rt.rt_genmask.sa_family = AF_INET;

    const char* netmask_text = nullptr;
    while (*++argv) {
        int code = route_lookup_keyword(options, &argv);
        const char* arg = *argv;
        switch (code) {
        case OPT_REJECT:
        case OPT_MOD:
        case OPT_DYN:
        case OPT_REINSTATE:
            rt.rt_flags |= flag_of_keyword[code & 3];
            break;
        case OPT_METRIC:
            // The kernel's field holds the metric plus one, so a given metric of 0 is stored as 1,
            // distinct from the 0 of an entry with none.
            rt.rt_metric = static_cast<short>(kx_xgetularg10(arg) + 1);
            break;
        case OPT_NETMASK:
            if (host_order(&rt.rt_genmask))
                kx_show_usage();
            netmask_text = arg;
            if (INET_resolve(arg, inet_of(&rt.rt_genmask), 0) < 0)
                kx_error_msg_and_die("resolving %s", arg);
            break;
        case OPT_GATEWAY: {
            if (rt.rt_flags & RTF_GATEWAY)
                kx_show_usage();
            int r = INET_resolve(arg, inet_of(&rt.rt_gateway), 1);
            if (r < 0)
                kx_error_msg_and_die("resolving %s", arg);
            // INET_resolve's positive result marks a network, and a gateway has to be a single
            // host.
            if (r > 0)
                kx_error_msg_and_die("gateway %s is a NETWORK", arg);
            rt.rt_flags |= RTF_GATEWAY;
            break;
        }
        case OPT_MSS:
            rt.rt_flags |= RTF_MSS;
            rt.rt_mtu = kx_xgetularg10_bnd(arg, 64, 32768);
            break;
        case OPT_WINDOW:
            rt.rt_flags |= RTF_WINDOW;
            rt.rt_window = kx_xgetularg10_bnd(arg, 128, 2147483647);
            break;
        case OPT_IRTT: {
            rt.rt_flags |= RTF_IRTT;
            auto rtt = static_cast<unsigned short>(kx_xgetularg10(arg));
            // The factor is a whole-number division: 100 clock ticks a second leave the value as
            // it is, and 1000 multiply it by 10.
            rt.rt_irtt = static_cast<unsigned short>(rtt * (sysconf(_SC_CLK_TCK) / 100));
            break;
        }
        case OPT_DEVICE:
            if (rt.rt_dev)
                kx_show_usage();
            rt.rt_dev = *argv;
            break;
        default:
            // A last word that is no keyword names the device.
            if (rt.rt_dev || argv[1])
                kx_show_usage();
            rt.rt_dev = *argv;
            break;
        }
    }

    static char loopback[] = "lo";
    // A reject route needs no real interface, so loopback stands in. The array is static and
    // writable because rt_dev is a plain char pointer.
    if ((rt.rt_flags & RTF_REJECT) && !rt.rt_dev)
        rt.rt_dev = loopback;

    if (uint32_t mask = host_order(&rt.rt_genmask)) {
        if (rt.rt_flags & RTF_HOST)
            kx_error_msg_and_die("netmask %.8x and host route conflict", static_cast<unsigned>(~mask));
        uint32_t hostbits = ~mask;
        if (hostbits & (hostbits + 1))
            kx_error_msg_and_die("bogus netmask %s", netmask_text);
        if (host_order(&rt.rt_dst) & hostbits)
            kx_error_msg_and_die("netmask and route address conflict");
    }
    // A host route gets the all-ones mask only after the checks above, which would otherwise take
    // it for a conflicting netmask.
    if (verb == VERB_ADD && (rt.rt_flags & RTF_HOST))
        inet_of(&rt.rt_genmask)->sin_addr.s_addr = INADDR_BROADCAST;

    // Nothing is sent on this socket; it only gives the routing ioctl a descriptor to work on.
    kx_fd sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock)
        kx_perror_msg_and_die("socket");
    if (ioctl(sock.get(), verb == VERB_ADD ? SIOCADDRT : SIOCDELRT, &rt) < 0)
        kx_perror_msg_and_die("SIOC[ADD|DEL]RT");
    kx_fflush_stdout_and_exit(0);
}

// The address and the mask are passed on in network byte order, as the table reader stores them.
void route_address_text(char* buffer, size_t size, uint32_t address, int flags, uint32_t netmask)
{
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    INET_rresolve(buffer, size, &sin, flags, netmask);
}

} // namespace

void route_print_table(FILE* fp, int noresolve, int extended)
{
    kx_printf("Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s Iface\n",
              extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    // Skips the heading line of the table. An input with no line at all is an error, not an empty
    // table.
    if (std::fscanf(fp, "%*[^\n]\n") < 0)
        kx_error_msg_and_die("fscanf");
    for (;;) {
        char devname[64];
        unsigned long d, g, m;
        unsigned flags;
        int ref, use, metric, mtu, win, ir;
        int r = std::fscanf(fp, "%63s%lx%lx%X%d%d%d%lx%d%d%d\n", devname, &d, &g, &flags, &ref, &use, &metric, &m, &mtu,
                            &win, &ir);
        // All 11 fields must convert. Only the end of the file before a first field ends the loop
        // normally; a cut or malformed line is fatal.
        if (r != 11) {
            if (r < 0 && std::feof(fp))
                break;
            kx_error_msg_and_die("fscanf");
        }
        if (!(flags & RTF_UP))
            continue;

        char flagstr[8];
        char* f = flagstr;
        *f++ = (flags & RTF_REJECT) ? '!' : 'U';
        for (const flag_letter& fl : flag_letters)
            if (flags & fl.flag)
                *f++ = fl.letter;
        *f = '\0';

        // The kernel prints each address as the word it stores.
        uint32_t dest = static_cast<uint32_t>(d), gateway = static_cast<uint32_t>(g), mask = static_cast<uint32_t>(m);
        char sdest[16], sgw[16];
        route_address_text(sdest, sizeof sdest, dest, noresolve | RRESOLVE_DEFAULT, mask);
        route_address_text(sgw, sizeof sgw, gateway, noresolve | RRESOLVE_HOST, mask);
        struct in_addr mask_addr;
        mask_addr.s_addr = mask;
        // inet_ntoa reuses one static buffer, so only one address in this call may come from it;
        // the other two have their own.
        kx_printf("%-16s%-16s%-16s%-6s", sdest, sgw, inet_ntoa(mask_addr), flagstr);
        if (extended)
            kx_printf("%5d %-5d %6d %s\n", mtu, win, ir, devname);
        else
            kx_printf("%-6d %-2d %7d %s\n", metric, ref, use, devname);
    }
}

int route_main(int argc, char** argv)
{
    // Done before option parsing, which would read "-net" as a bundle of the letters n, e and t.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-net") == 0 || std::strcmp(argv[i], "-host") == 0)
            argv[i][0] = '#';

    const char* family = nullptr;
    unsigned long opt = kx_getopt_ulflags(argc, argv, "A:ne", &family);
    // The bit is tested first because family stays null when -A isn't given.
    if ((opt & 1) && std::strcmp(family, "inet") != 0)
        kx_show_usage();
    argv += optind;
    // set_route doesn't return, so the listing below runs only when no operands are left.
    if (*argv)
        set_route(argv);

    FILE* fp = kx_xfopen("/proc/net/route", "r");
    route_print_table(fp, (opt & OPT_NUMERIC_FLAG) ? RRESOLVE_NUMERIC : 0, (opt & OPT_EXTENDED_FLAG) ? 1 : 0);
    std::fclose(fp);
    kx_xferror_stdout();
    kx_fflush_stdout_and_exit(0);
}
