// A UDP socket a test scripts by hand: it plays a server (or a stranger)
// towards a command, one datagram at a time.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace kxt {

struct Datagram {
    std::string bytes;
    sockaddr_in from{};
};

class UdpPeer {
public:
    // Bound to address and port (0: any free one); in netns when given.
    explicit UdpPeer(const std::string& address = "127.0.0.1", uint16_t port = 0, const std::string& netns = "");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // The next datagram within timeout_ms; false when none came.
    bool recv(Datagram& d, int timeout_ms = 5000);
    void send(const std::string& bytes, const sockaddr_in& to);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace kxt
