// arping: sends ARP requests for one address out of one interface once a
// second and reports the replies; also duplicate-address detection (-D) and
// unsolicited announcements (-U, -A).
#include "applets.h"
#include "diag.h"
#include "kx.h"
#include "net.h"
#include "packets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/ether.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The default behind arping_send. On a SOCK_DGRAM packet socket the kernel builds the link header
// from the address in to, so packet starts at the ARP header.
ssize_t send_to_link(int fd, const void* packet, size_t length, const sockaddr_ll* to)
{
    return sendto(fd, packet, length, 0, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
}

// Status 2 keeps setup failures apart from the 0 and 1 that arping_finish returns as results.
[[noreturn]] void die_with_2(const char* format, const char* arg = nullptr)
{
    kx_error_msg(format, arg);
    std::exit(2);
}

// The text lives in ether_ntoa's static buffer and the next call overwrites it, so print one
// address per printf.
const char* ether_text(const uint8_t* hw) { return ether_ntoa(reinterpret_cast<const ether_addr*>(hw)); }

// Sends to st.he, which is the broadcast address until arping_receive stores a replier's address
// there. An advert goes out as an ARP reply that carries our own hardware address as target too.
void send_probe(arping_state& st, int64_t now)
{
    uint8_t packet[arp_packet_len(ARP_MAX_HLEN)];
    int hlen = st.me.sll_halen;
    size_t length = arp_write(packet, ARPHRD_ETHER, st.advert ? ARP_REPLY : ARP_REQUEST, hlen, st.me.sll_addr, st.src,
                              st.advert ? st.me.sll_addr : st.he.sll_addr, st.dst);
    // Only a complete send updates the time and the counters. After a failure st.last keeps its
    // old value, so the next timer run tries again.
    if (arping_send(st.fd, packet, length, &st.he) == static_cast<ssize_t>(length)) {
        st.last = now;
        ++st.sent;
        if (!st.unicasting)
            ++st.brd_sent;
    }
}

// The source address the kernel would use towards the target, or a check
// that the given one is ours.
void find_source(arping_state& st, const char* device)
{
    kx_fd probe(socket(AF_INET, SOCK_DGRAM, 0));
    if (!probe)
        die_with_2("socket");
    if (setsockopt(probe.get(), SOL_SOCKET, SO_BINDTODEVICE, device, std::strlen(device) + 1) == -1)
        kx_error_msg("WARNING: interface %s is ignored", device);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Binding to the given source is the ownership check: the kernel normally refuses an address
    // that is not local. Nothing is sent, and the socket closes on return.
    if (st.src) {
        sin.sin_addr.s_addr = st.src;
        if (bind(probe.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == -1)
            die_with_2("bind");
        return;
    }
    // Limits the route lookup to directly connected networks, the only ones ARP can reach.
    int on = 1;
    if (setsockopt(probe.get(), SOL_SOCKET, SO_DONTROUTE, &on, sizeof(on)) == -1)
        std::perror("WARNING: setsockopt(SO_DONTROUTE)");
    sin.sin_port = htons(1025);
    sin.sin_addr.s_addr = st.dst;
    // Connecting a UDP socket sends no packet; it only makes the kernel choose a route and a local
    // address, which getsockname then reads back. The port therefore never reaches the wire.
    if (connect(probe.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == -1)
        die_with_2("connect");
    socklen_t alen = sizeof(sin);
    if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&sin), &alen) == -1)
        die_with_2("getsockname");
    st.src = sin.sin_addr.s_addr;
}

} // namespace

// The timer, the receiver and the main loop take the time from this hook, in microseconds, and
// probes leave through the one below; replacing either changes them all.
int64_t (*arping_clock)() = diag_monotonic_us;
ssize_t (*arping_send)(int, const void*, size_t, const sockaddr_ll*) = send_to_link;

// One tick: checks the limits, then probes. It ends the run only by setting st.done, which the
// main loop tests before it waits again.
void arping_timer(arping_state& st)
{
    int64_t now = arping_clock();
    if (!st.start)
        st.start = now;
    // A negative count means no limit. With a count of 2, the first two ticks lower it to 1 and 0
    // and go on to probe; the third reaches -1 and stops, which leaves the last probe a full
    // second for its reply.
    if (st.count >= 0 && --st.count == -1) {
        st.done = true;
        return;
    }
    // The half second of slack keeps a tick that runs slightly late from ending the run early:
    // with a timeout of 3, the tick near 3000 ms still probes and the one near 4000 ms stops.
    if (st.timeout && (now - st.start) / 1000 > st.timeout * 1000LL + 500) {
        st.done = true;
        return;
    }
    if (!st.last || now - st.last > 500000)
        send_probe(st, now);
    // Announcements expect no answer, so the run ends with the last probe instead of waiting one
    // more tick.
    if (st.count == 0 && st.unsolicited)
        st.done = true;
}

// Returns 1 for a packet that counts as an answer and 0 for one that is ignored. An ignored packet
// changes nothing in st, so the filters must stay ahead of the printing and counting.
int arping_receive(arping_state& st, const uint8_t* packet, size_t length, const sockaddr_ll& from)
{
    // Drops our own outgoing frames and those meant for other hosts, which a packet socket can
    // also deliver.
    if (from.sll_pkttype != PACKET_HOST && from.sll_pkttype != PACKET_BROADCAST && from.sll_pkttype != PACKET_MULTICAST)
        return 0;
    arp_view v;
    if (!arp_read(packet, length, &v))
        return 0;
    if (v.operation != ARP_REQUEST && v.operation != ARP_REPLY)
        return 0;
    // ARP over FDDI carries the Ethernet hardware type, so that one mismatch is accepted.
    if (v.htype != from.sll_hatype && !(from.sll_hatype == ARPHRD_FDDI && v.htype == ARPHRD_ETHER))
        return 0;
    int hlen = st.me.sll_halen;
    // The comparisons and copies below use hlen bytes, so both sides must agree on the length
    // first.
    if (v.hlen != hlen)
        return 0;
    if (v.sender_ip != st.dst)
        return 0;
    // Normally an answer must be addressed to both our IP and our hardware address. In duplicate
    // detection, whatever another station sends from the tested address counts, requests included;
    // only our own frames are excluded, and if a source was given the target must match it.
    if (!st.dad) {
        if (v.target_ip != st.src || std::memcmp(v.target_hw, st.me.sll_addr, hlen) != 0)
            return 0;
    } else {
        if (std::memcmp(v.sender_hw, st.me.sll_addr, hlen) == 0 || (st.src && v.target_ip != st.src))
            return 0;
    }

    if (!st.quiet) {
        in_addr a{v.sender_ip};
        std::printf("%s ", from.sll_pkttype == PACKET_HOST ? "Unicast" : "Broadcast");
        std::printf("%s from ", v.operation == ARP_REPLY ? "reply" : "request");
        std::printf("%s ", inet_ntoa(a));
        std::printf("[%s]", ether_text(v.sender_hw));
        bool for_printed = false;
        // Outside duplicate detection the filter above has already matched both target fields, so
        // the "for" part appears only in that mode.
        if (v.target_ip != st.src) {
            a.s_addr = v.target_ip;
            std::printf("for %s ", inet_ntoa(a));
            for_printed = true;
        }
        if (std::memcmp(v.target_hw, st.me.sll_addr, hlen) != 0) {
            if (!for_printed)
                std::printf("for ");
            std::printf("[%s]", ether_text(v.target_hw));
        }
        // st.last is zero until a probe has been sent successfully, and then there is no time to
        // measure from.
        if (st.last) {
            long usecs = static_cast<long>(arping_clock() - st.last);
            long msecs = (usecs + 500) / 1000;
            usecs -= msecs * 1000 - 500;
            std::printf(" %ld.%03ldms\n", msecs, usecs);
        } else {
            std::printf(" UNSOLICITED?\n");
        }
        std::fflush(stdout);
    }
    ++st.received;
    if (from.sll_pkttype != PACKET_HOST)
        ++st.brd_recv;
    if (v.operation == ARP_REQUEST)
        ++st.req_recv;
    if (st.quit_on_reply)
        st.done = true;
    // Later probes go straight to this replier, and send_probe stops counting them as broadcasts.
    if (!st.broadcast_only) {
        std::memcpy(st.he.sll_addr, v.sender_hw, hlen);
        st.unicasting = true;
    }
    return 1;
}

// Returns the exit status. The meaning of a reply flips with the mode: in duplicate detection one
// means the address is taken and gives 1, while in a normal run it gives 0. Announcements give 0
// either way.
int arping_finish(const arping_state& st)
{
    if (!st.quiet) {
        std::printf("Sent %d probes (%d broadcast(s))\n", st.sent, st.brd_sent);
        std::printf("Received %d repl%s", st.received, st.received > 1 ? "ies" : "y");
        if (st.brd_recv || st.req_recv) {
            std::printf(" (");
            if (st.req_recv)
                std::printf("%d request(s)", st.req_recv);
            if (st.brd_recv)
                std::printf("%s%d broadcast(s)", st.req_recv ? ", " : "", st.brd_recv);
            std::printf(")");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    if (st.dad)
        return st.received ? 1 : 0;
    if (st.unsolicited)
        return 0;
    return st.received ? 0 : 1;
}

int arping_main(int argc, char** argv)
{
    static arping_state st;
    // Opening a packet socket needs privilege, so it comes first and the user identity is dropped
    // before any argument is parsed. The errno is saved because later calls may overwrite it; a
    // failure is reported only after the options have been checked.
    st.fd = socket(AF_PACKET, SOCK_DGRAM, 0);
    int socket_errno = errno;
    if (setuid(getuid()) != 0)
        kx_perror_msg_and_die("setuid");

    const char* device = "eth0";
    const char* source = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "h?bfDUAqc:w:s:I:")) != -1) {
        switch (opt) {
        case 'b':
            st.broadcast_only = true;
            break;
        case 'f':
            st.quit_on_reply = true;
            break;
        case 'D':
            st.dad = true;
            st.quit_on_reply = true;
            break;
        case 'U':
            st.unsolicited = true;
            break;
        case 'A':
            st.advert = true;
            st.unsolicited = true;
            break;
        case 'q':
            st.quiet = true;
            break;
        case 'c':
            st.count = std::atoi(optarg);
            break;
        case 'w':
            st.timeout = std::atoi(optarg);
            break;
        case 's':
            source = optarg;
            break;
        case 'I':
            // IFNAMSIZ counts the terminating NUL, so a name of exactly that length is already too
            // long.
            if (std::strlen(optarg) >= IFNAMSIZ) {
                kx_error_msg("Interface name `%s' must be less than %d", optarg, IFNAMSIZ);
                std::exit(2);
            }
            device = optarg;
            break;
        default:
            kx_show_usage();
        }
    }
    if (argc - optind != 1)
        kx_show_usage();
    const char* target = argv[optind];

    if (st.fd < 0) {
        kx_error_msg("socket");
        std::exit(socket_errno);
    }

    st.me.sll_ifindex = iface_get_index(st.fd, device);
    if (st.me.sll_ifindex < 0)
        die_with_2("Interface %s not found", device);
    int flags = iface_get_flags(st.fd, device);
    if (flags < 0)
        die_with_2("SIOCGIFFLAGS");
    if (!(flags & IFF_UP))
        die_with_2("Interface %s is down", device);
    // In duplicate detection an interface without ARP ends with 0, the same status as when no
    // duplicate is found.
    if (flags & (IFF_NOARP | IFF_LOOPBACK)) {
        kx_error_msg("Interface %s is not ARPable", device);
        std::exit(st.dad ? 0 : 2);
    }

    in_addr addr;
    if (inet_aton(target, &addr)) {
        st.dst = addr.s_addr;
    } else {
        hostent* hp = gethostbyname(target);
        if (!hp || hp->h_addrtype != AF_INET || !hp->h_addr_list[0])
            die_with_2("invalid or unknown target %s", target);
        std::memcpy(&st.dst, hp->h_addr_list[0], 4);
    }
    if (source) {
        if (!inet_aton(source, &addr))
            die_with_2("invalid source address %s", source);
        st.src = addr.s_addr;
    }
    // An announcement is about our own address, so source and target are the same; find_source
    // then checks that we hold it.
    if (!st.dad && st.unsolicited && !source)
        st.src = st.dst;
    // Duplicate detection without -s skips this and leaves the source at zero, so the probes do
    // not claim the address under test.
    if (!st.dad || st.src)
        find_source(st, device);

    st.me.sll_family = AF_PACKET;
    st.me.sll_protocol = htons(ETH_P_ARP);
    // Binding limits the socket to ARP on this interface. getsockname then fills in the
    // interface's hardware address and its length, which the probes and the filters depend on.
    if (bind(st.fd, reinterpret_cast<sockaddr*>(&st.me), sizeof(st.me)) == -1)
        die_with_2("bind");
    socklen_t alen = sizeof(st.me);
    if (getsockname(st.fd, reinterpret_cast<sockaddr*>(&st.me), &alen) == -1)
        die_with_2("getsockname");
    // The upper bound also protects the packet buffer in send_probe, which is sized for
    // ARP_MAX_HLEN.
    if (st.me.sll_halen == 0 || st.me.sll_halen > ARP_MAX_HLEN) {
        kx_error_msg("Interface \"%s\" is not ARPable (no ll address)", device);
        std::exit(st.dad ? 0 : 2);
    }
    st.he = st.me;
    std::memset(st.he.sll_addr, 0xff, st.he.sll_halen);

    // inet_ntoa reuses one static buffer, so the two addresses need separate printf calls.
    if (!st.quiet) {
        std::printf("ARPING to %s", inet_ntoa(in_addr{st.dst}));
        std::printf(" from %s via %s\n", inet_ntoa(in_addr{st.src}), device);
    }
    if (!st.src && !st.dad)
        die_with_2("no src address in the non-DAD mode");

    // The mask filled in here is in force only inside ppoll, so the loop can test diag_interrupted
    // and then wait without losing a signal in between.
    sigset_t waiting;
    diag_catch_interrupt(&waiting);

    // The timer runs once now and then a second after each run.
    arping_timer(st);
    int64_t next = arping_clock() + 1000000;
    while (!st.done && !diag_interrupted) {
        int64_t now = arping_clock();
        if (now >= next) {
            arping_timer(st);
            // Counted from this run rather than from the missed deadline, so a delay does not
            // cause a burst of probes.
            next = now + 1000000;
            continue;
        }
        pollfd p{st.fd, POLLIN, 0};
        // Microseconds are split into seconds and nanoseconds: 250000 becomes 0 s and 250000000
        // ns.
        int64_t wait = next - now;
        timespec ts{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
        // A timeout, a signal and an error all go back to the loop head, which checks the end
        // conditions and the clock again.
        if (ppoll(&p, 1, &ts, &waiting) <= 0)
            continue;
        uint8_t packet[4096];
        sockaddr_ll from{};
        socklen_t flen = sizeof(from);
        ssize_t got = recvfrom(st.fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (got < 0) {
            std::perror("recvfrom");
            continue;
        }
        arping_receive(st, packet, static_cast<size_t>(got), from);
    }
    std::exit(arping_finish(st));
}
