// The ARP probe: is an address already answered for on the link?
#include "dhcp.h"
#include "kx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// Broadcasts one ARP request for an address and waits about a second for somebody to claim it.
// arpping opens the socket here, sends through arp_request and passes each received frame to
// arp_answers. It gives 0 when the address is answered for, 1 when no answer came and -1 when the
// probe itself failed, so callers must not read nonzero as proof that the address is free. The
// kx_fd holder owns the descriptor until release hands it to the caller.
int arp_socket()
{
    kx_fd fd(socket(PF_PACKET, SOCK_PACKET, htons(ETH_P_ARP)));
    if (!fd) {
        ovrin_logging(4, "%s", kx_msg_can_not_create_raw_socket);
        return -1;
    }
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        ovrin_logging(4, "Could not setsocketopt on raw socket");
        return -1;
    }
    return fd.release();
}

int arp_request(int fd, uint32_t yiaddr, uint32_t ip, const uint8_t* mac, const char* interface)
{
    arp_frame frame{};
    std::memset(frame.dest, 0xff, 6);
    std::memcpy(frame.source, mac, 6);
    frame.type = htons(ETH_P_ARP);
    const uint8_t unknown[6] = {};
    arp_write(frame.arp, ARPHRD_ETHER, ARP_REQUEST, 6, mac, ip, unknown, yiaddr);

    sockaddr addr{};
    std::strncpy(addr.sa_data, interface, sizeof(addr.sa_data) - 1);
    return sendto(fd, &frame, sizeof(frame), 0, &addr, sizeof(addr)) < 0 ? -1 : 0;
}

// The length test comes before the subtraction, which would wrap to a huge size for a frame
// shorter than its link header. With a null ignore_mac a reply from any sender counts.
bool arp_answers(const arp_frame& reply, ssize_t length, uint32_t yiaddr, const uint8_t* ignore_mac)
{
    // A frame is judged only on the bytes that arrived.
    arp_view v;
    return length >= static_cast<ssize_t>(offsetof(arp_frame, arp)) &&
        arp_read(reply.arp, static_cast<size_t>(length) - offsetof(arp_frame, arp), &v) && v.operation == ARP_REPLY &&
        v.hlen == 6 && v.sender_ip == yiaddr && !(ignore_mac && std::memcmp(v.sender_hw, ignore_mac, 6) == 0);
}

int arpping(uint32_t yiaddr, const uint8_t* ignore_mac, uint32_t ip, const uint8_t* mac, const char* interface)
{
    if (std::strlen(interface) > 15)
        return -1;
    kx_fd fd(arp_socket());
    // A probe that never left, or whose wait broke, proves nothing.
    if (!fd || arp_request(fd.get(), yiaddr, ip, mac, interface) < 0)
        return -1;

    int result = 1;
    long remaining = 1;
    long t0 = uptime();
    while (remaining > 0) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd.get(), &set);
        timeval tv{remaining, 0};
        // Unrelated frames and interrupted waits come back here with only the time still left, so
        // steady ARP traffic cannot stretch the probe. The clock has whole seconds: the loop goes
        // on until it has ticked.
        int ready = select(fd.get() + 1, &set, nullptr, nullptr, &tv);
        if (ready < 0) {
            if (errno != EINTR)
                return -1;
        } else if (ready > 0) {
            arp_frame reply;
            ssize_t got = recv(fd.get(), &reply, sizeof(reply), 0);
            if (got < 0)
                return -1;
            if (arp_answers(reply, got, yiaddr, ignore_mac)) {
                result = 0;
                break;
            }
        }
        long now = uptime();
        remaining -= now - t0;
        t0 = now;
    }
    return result;
}
