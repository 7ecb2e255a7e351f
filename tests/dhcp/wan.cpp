/*
 * Builds the bridged namespaces and runs the DHCP client, its control daemon and a server in them,
 * with a sandbox for each side. The constructor must succeed before anything can be started, and
 * ctld has to run before the client, because start_client waits for a record in ctld's log.
 * Processes report back through files in one temporary directory: the start functions poll those
 * files for readiness, and records() turns ctld's log into values to compare. The server is either
 * dnsmasq or a packet loop that answers through a callback.
 */
#include "wan.h"

#include <arpa/inet.h>
#include <fstream>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace dhcpt {

uint32_t peer_destination;

namespace {

kxt::SpawnOptions to_file(const std::string& path, std::vector<std::string> env = {})
{
    kxt::SpawnOptions o;
    o.stdout_path = path;
    o.stderr_path = path;
    o.env = std::move(env);
    return o;
}

} // namespace

// ROUTE and HEX lines attach to the latest REC line, so their order in the log matters; those
// before the first REC are dropped. A second HEX line for a record replaces the first.
std::vector<Record> records(const std::string& ctld_log)
{
    std::vector<Record> out;
    std::istringstream in(kxt::read_file(ctld_log));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("REC ", 0) == 0) {
            // Drop "seq=N " so cases compare the content.
            size_t sp = line.find(' ', 4);
            // "REC seq=3 bound" becomes "bound": the search starts at offset 4, past the prefix.
            // Without a second space, sp + 1 wraps to 0 and the whole line is kept.
            out.push_back({line.substr(sp + 1), {}, {}});
        } else if (line.rfind("ROUTE ", 0) == 0 && !out.empty()) {
            out.back().routes.push_back(line);
        } else if (line.rfind("HEX ", 0) == 0 && !out.empty()) {
            out.back().hex = line.substr(4);
        }
    }
    return out;
}

std::string hex_addr(const char* dotted)
{
    char b[16];
    std::snprintf(b, sizeof(b), "%x", inet_addr(dotted));
    return b;
}

int packet_socket(const char* ifname, int protocol, int type)
{
    int fd = socket(PF_PACKET, type, htons(static_cast<uint16_t>(protocol)));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(static_cast<uint16_t>(protocol));
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    // On success the caller owns the descriptor; if bind fails it is closed here.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

std::string hex_upper(const char* dotted)
{
    char b[16];
    std::snprintf(b, sizeof(b), "%X", inet_addr(dotted));
    return b;
}

// When namespaces are unavailable this returns early with topo and both sandboxes null, so
// skip_reason must be checked before any start function is called. Only isp0 gets an address; wan0
// is left without one.
Wan::Wan(bool tx_off)
{
    skip_reason = kxt::netns_unavailable();
    if (!skip_reason.empty())
        return;
    topo = std::make_unique<kxt::Topology>();
    sw = topo->ns("sw");
    wan = topo->ns("wan");
    isp = topo->ns("isp");
    topo->bridge(sw, "br0");
    topo->veth(wan, "wan0", sw, "p-wan", "br0");
    topo->veth(isp, "isp0", sw, "p-isp", "br0");
    topo->mac(wan, "wan0", "02:00:00:00:0a:01");
    topo->addr(isp, "isp0", "198.18.0.1/24");
    if (tx_off)
        topo->tx_off(isp, "isp0");
    client_box = std::make_unique<kxt::Sandbox>(wan);
    server_box = std::make_unique<kxt::Sandbox>(isp);
}

void Wan::start_ctld(bool apply)
{
    std::vector<std::string> argv = {KX_CTLD, "serve", "--log", ctld_log()};
    if (apply) {
        argv.push_back("--apply");
        argv.push_back("wan0");
    }
    client_box->spawn(argv, to_file(dir.path() + "/ctld.out"));
    ASSERT_TRUE(wait_for_text(ctld_log(), "READY", 5000)) << kxt::read_file(dir.path() + "/ctld.out");
}

int Wan::ctld_pid() const
{
    std::string log = kxt::read_file(ctld_log());
    size_t at = log.find("READY pid=");
    // "READY pid=" is 10 characters long, and stoi stops at the first non-digit after the number.
    // The result is -1 until that line is logged.
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + 10));
}

pid_t Wan::start_client(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {kxt::link("ovrinc"), "-i", "wan0"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t p = client_box->spawn(argv, to_file(client_out(), {"ZEMBRA_LOG=" + zembra_log()}));
    // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
    // void. A timeout therefore fails the test but still returns the pid.
    EXPECT_TRUE(wait_for_text(ctld_log(), "REC ", 5000)) << kxt::read_file(client_out());
    return p;
}

pid_t Wan::start_dnsmasq(const std::string& first, const std::string& last, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {
        "dnsmasq",
        "--no-daemon",
        "--conf-file=/dev/null",
        "--port=0",
        "--user=root",
        "--interface=isp0",
        "--bind-interfaces",
        "--dhcp-range=" + first + "," + last + ",255.255.255.0,2m",
        "--dhcp-authoritative",
        "--no-ping",
        "--dhcp-option=option:router,198.18.0.1",
        "--dhcp-option=option:dns-server,198.18.0.1,198.18.0.2,198.18.0.3",
        "--dhcp-option=option:classless-static-route,198.19.5.0/24,198.18.0.1,0.0.0.0/0,198.18.0.1",
        "--dhcp-option=option:static-route,198.19.6.0,198.18.0.1",
        "--dhcp-leasefile=" + dir.path() + "/dnsmasq.leases",
        "--log-dhcp",
        "--log-facility=" + dnsmasq_log(),
        "--pid-file=" + dir.path() + "/dnsmasq.pid"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    dnsmasq_pid = server_box->spawn(argv, to_file(dir.path() + "/dnsmasq.out"));
    EXPECT_TRUE(wait_for_text(dnsmasq_log(), "DHCP, IP range", 5000)) << kxt::read_file(dir.path() + "/dnsmasq.out");
    return dnsmasq_pid;
}

void Wan::stop_server(pid_t pid)
{
    // SIGKILL gives the server no chance to act on its shutdown; the wait then collects it.
    server_box->kill(pid, SIGKILL);
    server_box->wait(pid, 5000);
}

kxt::Result Wan::command(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {KX_CTLD, "send"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--wait-taken");
    argv.push_back("3000");
    return client_box->run(argv);
}

pid_t Wan::start_peer(const Script& script)
{
    const kxt::Ready listening{dir.path() + "/peer.ready"};
    pid_t peer = server_box->start([script, listening] {
        int fd = packet_socket("isp0", ETH_P_IP, SOCK_DGRAM);
        if (fd < 0)
            return 1;
        // Signalled only once the socket is bound, so a client started after start_peer returns
        // cannot send before the peer listens.
        listening.ready();
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IP);
        to.sll_ifindex = static_cast<int>(if_nametoindex("isp0"));
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xff, 6);
        // The 500 ms poll lets the loop recheck its two-minute limit even when no traffic arrives.
        for (long end = kxt::now_ms() + 120000; kxt::now_ms() < end;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0)
                continue;
            uint8_t buf[2048];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // A SOCK_DGRAM packet socket strips the link header, so buf starts at the IP header:
            // byte 9 is the protocol (17 is UDP) and bytes 22-23 are the destination port, given a
            // 20-byte header. A failed recv returns -1 and is skipped here too.
            if (n < 28 + 240 || buf[9] != 17 || buf[22] != 0 || buf[23] != 67)
                continue;
            dhcp_message m;
            // Zeroed first, so a message shorter than the structure reaches the script with zeros
            // in the rest.
            std::memset(&m, 0, sizeof(m));
            std::memcpy(&m, buf + 28, std::min<size_t>(n - 28, sizeof(m)));
            std::memcpy(&peer_destination, buf + 16, 4);
            // Frames begin at the IP header as well; the kernel adds the Ethernet header from
            // `to`, so each reply is broadcast.
            for (const std::string& f : script(m))
                sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        return 0;
    });
    EXPECT_TRUE(listening.wait()) << "the scripted peer never listened";
    return peer;
}

} // namespace dhcpt
