// Sockets under both daemons: interface queries, listening sockets, the
// raw receive with the client's own IP/UDP checks, and the two senders.
#include "dhcp.h"
#include "kx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Gives both daemons their interface data, sockets, receivers and senders. With listen_socket and
// get_packet the kernel handles the IP and UDP headers; with raw_socket and get_raw_packet the
// whole datagram arrives and is checked here. Likewise raw_packet writes its own headers and
// addresses a frame by hardware address, while kernel_packet leaves that to the kernel. The
// receivers return the message length, -1 for a failed read and -2 for a datagram to ignore.
// Addresses are passed in network order, ports in host order.
constexpr int IFNAME_MAX = 15;

bool name_fits(const char* interface) { return std::strlen(interface) <= IFNAME_MAX; }

void set_ifr_name(ifreq& ifr, const char* interface)
{
    // The copy has no bound of its own, so callers check name_fits first. At 15 characters or
    // fewer, the cleared structure still supplies the terminating zero.
    std::memset(&ifr, 0, sizeof(ifr));
    std::memcpy(ifr.ifr_name, interface, std::strlen(interface));
}

// Vendor classes whose requests get broadcast replies.
constexpr std::string_view broken_vendors[] = {"MSFT 98"};

sockaddr_in inet_address(uint32_t ip, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = ip;
    return sa;
}

// A packet socket for the IPv4 datagrams of one interface.
int bound_packet_socket(int ifindex, sockaddr_ll* sll)
{
    // SOCK_DGRAM on a packet socket strips the link header, so what is read begins at the IP
    // header.
    kx_fd fd(socket(PF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)));
    if (!fd)
        return -1;
    std::memset(sll, 0, sizeof(*sll));
    sll->sll_family = AF_PACKET;
    sll->sll_protocol = htons(ETH_P_IP);
    sll->sll_ifindex = ifindex;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(sll), sizeof(*sll)) != 0)
        return -1;
    return fd.release();
}

} // namespace

int read_interface(const char* interface, int* ifindex, uint32_t* addr, uint8_t* mac)
{
    if (!name_fits(interface)) {
        ovrin_logging(4, "interface name too long: %s", interface);
        return -1;
    }
    kx_fd fd(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    if (!fd) {
        ovrin_logging(4, "socket failed!: %m");
        return -1;
    }
    ifreq ifr;
    set_ifr_name(ifr, interface);
    // A null addr skips this query, which fails on an interface that has no address yet.
    if (addr) {
        ifr.ifr_addr.sa_family = AF_INET;
        if (ioctl(fd.get(), SIOCGIFADDR, &ifr) != 0) {
            ovrin_logging(4, "SIOCGIFADDR failed, is the interface up and configured?: %m");
            return -1;
        }
        // The ioctls share one union for their answers, so each result must be copied out before
        // the next request overwrites it. The name in ifr is kept.
        sockaddr_in sin;
        std::memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
        *addr = sin.sin_addr.s_addr;
    }
    if (ioctl(fd.get(), SIOCGIFINDEX, &ifr) != 0) {
        ovrin_logging(4, "SIOCGIFINDEX failed!: %m");
        return -1;
    }
    *ifindex = ifr.ifr_ifindex;
    if (ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) {
        ovrin_logging(4, "SIOCGIFHWADDR failed!: %m");
        return -1;
    }
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int listen_socket(uint32_t ip, int port, const char* interface)
{
    if (!name_fits(interface))
        return -1;
    kx_fd fd(socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!fd)
        return -1;
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
        return -1;
    ifreq ifr;
    set_ifr_name(ifr, interface);
    // Keeps out datagrams from other interfaces, which the bind below would let in when ip is the
    // any-address.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof(ifr)) != 0)
        return -1;
    sockaddr_in sa = inet_address(ip, port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return -1;
    return fd.release();
}

int raw_socket(int ifindex)
{
    sockaddr_ll sll;
    kx_fd fd(bound_packet_socket(ifindex, &sll));
    if (!fd)
        return -1;
    // Frames from local senders may carry a checksum still to be filled in.
    int on = 1;
    // The result is ignored on purpose: without the auxiliary data, get_raw_packet simply verifies
    // every checksum that is present.
    setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &on, sizeof(on));
    return fd.release();
}

int get_packet(dhcp_message* message, int fd)
{
    // Cleared first, so a datagram too short to hold the cookie is compared against zeros, not
    // leftovers.
    std::memset(message, 0, sizeof(*message));
    ssize_t bytes = read(fd, message, sizeof(*message));
    if (bytes < 0)
        return -1;
    if (ntohl(message->cookie) != DHCP_MAGIC) {
        ovrin_logging(4, "received bogus message, ignoring");
        return -2;
    }
    if (message->op == 1) {
        uint8_t* vendor = get_option(message, DHCP_VENDOR);
        if (vendor) {
            // The length byte before the data bounds the text, and the whole text must match, so
            // "MSFT 98 SE" does not. The flag set here is what later makes send_to_client
            // broadcast.
            std::string_view text(reinterpret_cast<char*>(vendor), vendor[-1]);
            for (std::string_view name : broken_vendors)
                if (text == name)
                    message->flags |= htons(BROADCAST_FLAG);
        }
    }
    return static_cast<int>(bytes);
}

int get_raw_packet(dhcp_message* message, int fd)
{
    udp_dhcp_packet packet;
    std::memset(&packet, 0, sizeof(packet));
    std::memset(message, 0, sizeof(*message));

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    iovec iov{&packet, sizeof(packet)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t bytes = recvmsg(fd, &msg, 0);
    if (bytes < 0) {
        // Slows down a caller that retries at once while the error lasts, for example with the
        // interface down.
        usleep(500000);
        return -1;
    }
    bool csum_not_ready = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            csum_not_ready = aux.tp_status & TP_STATUS_CSUMNOTREADY;
        }
    }

    int total = ntohs(packet.ip_len);
    // At least the headers, the fixed part and the cookie.
    constexpr int minimum = 28 + offsetof(dhcp_message, options);
    // With fewer than 28 bytes the length field itself may not have arrived. More bytes than the
    // IP length are fine, since Ethernet pads short frames.
    if (bytes < 28 || bytes < total || total < minimum)
        return -2;
    // 0x45 means IPv4 with a 20-byte header, so the UDP header sits where the structure expects
    // it; headers with IP options are dropped. The limit on total keeps the later sum and copy
    // inside packet.
    if (packet.ip_p != IPPROTO_UDP || packet.ip_vhl != 0x45 || packet.uh_dport != htons(CLIENT_PORT) ||
        total > static_cast<int>(sizeof(packet)) || ntohs(packet.uh_ulen) != total - 20)
        return -2;

    // The header checksum is computed with its own field as zero, so the received value is set
    // aside first.
    uint16_t sum = packet.ip_sum;
    packet.ip_sum = 0;
    if (sum != htons(checksum(&packet, 20)))
        return -2;

    // The pseudo header, built over the IP header in place.
    uint32_t source = packet.ip_src;
    uint32_t dest = packet.ip_dst;
    uint16_t udp_sum = packet.uh_sum;
    // The first 20 bytes now hold only protocol, addresses and UDP length. The zeros around them
    // add nothing, so one sum over total bytes covers the pseudo header and the UDP part. A
    // received checksum of 0 means the sender made none.
    std::memset(&packet, 0, 20);
    packet.ip_p = IPPROTO_UDP;
    packet.ip_src = source;
    packet.ip_dst = dest;
    packet.ip_len = packet.uh_ulen;
    // Summed over the received field, a good datagram checks out as 0
    // (or 0xFFFF, the other zero of one's complement).
    if (udp_sum && !csum_not_ready) {
        uint16_t check = checksum(&packet, total);
        if (check != 0 && check != 0xffff)
            return -2;
    }

    // 28 is 20 bytes of IP header plus 8 of UDP: a datagram of 328 bytes yields a message of 300.
    std::memcpy(message, &packet.data, total - 28);
    if (ntohl(message->cookie) != DHCP_MAGIC) {
        ovrin_logging(4, "received bogus message (bad magic) -- ignoring");
        return -2;
    }
    return total - 28;
}

int raw_send_socket()
{
    // One socket for every send: closing a packet socket waits for the
    // kernel's readers (tens of milliseconds), which a server answering a
    // burst of clients cannot afford. Protocol 0: it receives nothing.
    static int fd = -1;
    // A failed open leaves fd negative, so the next send tries again. The socket is shared, so
    // callers must not close it.
    if (fd < 0)
        fd = socket(PF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

int raw_packet(dhcp_message* message, uint32_t source_ip, int source_port, uint32_t dest_ip, int dest_port,
               const uint8_t* dest_mac, int ifindex)
{
    int fd = raw_send_socket();
    if (fd < 0)
        return -1;
    sockaddr_ll dest{};
    dest.sll_family = AF_PACKET;
    dest.sll_protocol = htons(ETH_P_IP);
    dest.sll_ifindex = ifindex;
    dest.sll_halen = 6;
    std::memcpy(dest.sll_addr, dest_mac, 6);

    udp_dhcp_packet packet;
    std::memset(&packet, 0, sizeof(packet));
    constexpr int size = 28 + DHCP_MESSAGE_SENT;
    packet.ip_p = IPPROTO_UDP;
    packet.ip_src = source_ip;
    packet.ip_dst = dest_ip;
    packet.uh_sport = htons(static_cast<uint16_t>(source_port));
    packet.uh_dport = htons(static_cast<uint16_t>(dest_port));
    packet.uh_ulen = htons(size - 20);
    // For the checksum below, the IP header stands in as the pseudo header, with the UDP length in
    // ip_len. Version and TTL must still be zero at that point, so the real values are written
    // only after it.
    packet.ip_len = packet.uh_ulen;
    std::memcpy(&packet.data, message, DHCP_MESSAGE_SENT);
    packet.uh_sum = htons(checksum(&packet, size));

    packet.ip_len = htons(size);
    packet.ip_vhl = 0x45;
    packet.ip_ttl = 64;
    std::srand(static_cast<unsigned>(uptime()));
    packet.ip_id = htons(static_cast<uint16_t>(std::rand()));
    // Must follow every other header field, with ip_sum itself still zero.
    packet.ip_sum = htons(checksum(&packet, 20));

    // A success counts the 28 header bytes, which kernel_packet's result does not, so only the
    // sign means the same for both senders.
    ssize_t sent = sendto(fd, &packet, size, 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
    return static_cast<int>(sent);
}

int kernel_packet(dhcp_message* message, uint32_t source_ip, int source_port, uint32_t dest_ip, int dest_port)
{
    kx_fd fd(socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!fd)
        return -1;
    int on = 1;
    // The listening socket may already hold this port; both set the option so that the bind below
    // can share it.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return -1;
    sockaddr_in source = inet_address(source_ip, source_port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0)
        return -1;
    sockaddr_in dest = inet_address(dest_ip, dest_port);
    // Connecting a UDP socket sends nothing; it fixes the destination so that a plain write will
    // do.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&dest), sizeof(dest)) != 0)
        return -1;
    return static_cast<int>(write(fd.get(), message, DHCP_MESSAGE_SENT));
}
