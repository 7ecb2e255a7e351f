/*
 * Opens and binds one IPv4 UDP socket in the constructor, inside another network namespace when
 * one is named, then receives or sends single datagrams on it.
 */
#include "udp_peer.h"
#include "capture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kxt {

UdpPeer::UdpPeer(const std::string& address, uint16_t port, const std::string& netns)
{
    fd_ = netns.empty() ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : socket_in(netns, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    socklen_t len = sizeof(sin);
    // The checks stop at the first failure; getsockname comes last and overwrites sin, so a
    // requested port 0 becomes the number the kernel picked.
    if (fd_ < 0 || inet_aton(address.c_str(), &sin.sin_addr) == 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(sin.sin_port);
}

UdpPeer::~UdpPeer()
{
    if (fd_ >= 0)
        close(fd_);
}

bool UdpPeer::recv(Datagram& d, int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return false;
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut short.
    char buf[65536];
    socklen_t len = sizeof(d.from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0)
        return false;
    d.bytes.assign(buf, static_cast<size_t>(n));
    return true;
}

void UdpPeer::send(const std::string& bytes, const sockaddr_in& to)
{
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) { }
}

} // namespace kxt
