/*
 * Opens sockets inside a named network namespace by moving the calling thread there and back, and
 * collects link-layer frames from one interface through such a socket. A socket belongs to the
 * namespace it was created in, so only its creation and the interface lookup happen inside;
 * binding and receiving work from the home namespace. Received frames gather in a member that
 * take() hands over and empties.
 */
#include "capture.h"
#include "toolkit.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kxt {

namespace {

// Runs fn with the calling thread inside netns: false when it could not go.
bool in_netns(const std::string& netns, const std::function<void()>& fn)
{
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    bool went = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (went) {
        fn();
        // A thread left in the wrong namespace would mislead every later test.
        if (setns(home, CLONE_NEWNET) != 0)
            std::abort();
    }
    if (home >= 0)
        close(home);
    if (there >= 0)
        close(there);
    return went;
}

} // namespace

int socket_in(const std::string& netns, int domain, int type, int protocol)
{
    int fd = -1;
    in_netns(netns, [&] { fd = socket(domain, type | SOCK_CLOEXEC, protocol); });
    return fd;
}

Capture::Capture(const std::string& netns, const std::string& ifname, uint16_t ethertype)
{
    unsigned index = 0;
    in_netns(netns, [&] {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
        index = if_nametoindex(ifname.c_str());
    });
    if (fd_ < 0)
        return;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ethertype);
    sll.sll_ifindex = static_cast<int>(index);
    // Index 0 means the interface was not found. Binding with it would capture from every
    // interface in the namespace, so it counts as a failure and ok() turns false.
    if (!index || bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

Capture::~Capture()
{
    if (fd_ >= 0)
        close(fd_);
}

std::vector<Frame> Capture::take(size_t count, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        // Once enough frames are held the wait drops to zero, but the loop goes on until poll
        // finds nothing, so queued frames beyond count are returned too.
        long left = got_.size() >= count ? 0 : end - now_ms();
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0)
            break;
        char buf[2048];
        sockaddr_ll from{};
        socklen_t flen = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0)
            break;
        got_.push_back({std::string(buf, static_cast<size_t>(n)), from.sll_pkttype});
    }
    std::vector<Frame> out;
    out.swap(got_);
    return out;
}

} // namespace kxt
