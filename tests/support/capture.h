// Sockets opened inside a test's network namespace, and a capture of the
// frames one interface there receives (a packet socket of raw kind, so the
// link header is kept).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxt {

// A socket made inside the named namespace (it stays in that namespace for
// its life), or -1. The calling thread's namespace is restored.
int socket_in(const std::string& netns, int domain, int type, int protocol);

struct Frame {
    std::string bytes; // from the link header on
    int pkttype = 0;   // PACKET_HOST, PACKET_BROADCAST, ...
};

class Capture {
public:
    // Frames of Ethernet type ethertype that ifname in netns receives.
    Capture(const std::string& netns, const std::string& ifname, uint16_t ethertype);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Waits until count frames are in (or timeout_ms passes), then takes
    // whatever has arrived by then.
    std::vector<Frame> take(size_t count, int timeout_ms = 5000);

private:
    int fd_ = -1;
    std::vector<Frame> got_;
};

} // namespace kxt
