// The WAN test bench: the client (ovrinc with ctld, own PID and IPC
// namespace) and the server side (dnsmasq or a scripted peer) on one bridge.
//
//   sw: br0 ── wan: wan0 (ovrinc + ctld --apply wan0)
//          └── isp: isp0 198.18.0.1/24 (TX checksum offload off)
#pragma once

#include "dhcp.h"
#include "frames.h"
#include "netns.h"
#include "toolkit.h"
#include "zembra_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dhcpt {

using kxt::count_of;
using kxt::wait_for_text;
using kxt::wait_until;

// The "REC ..." lines that ctld logged, and the ROUTE lines after each.
struct Record {
    std::string line;
    std::vector<std::string> routes;
    std::string hex;
};
std::vector<Record> records(const std::string& ctld_log);

// A packet socket of `type` bound to ifname for `protocol` (host order), or -1.
int packet_socket(const char* ifname, int protocol, int type);

// 32-bit network-order address as %x prints it on this machine.
std::string hex_addr(const char* dotted);
std::string hex_upper(const char* dotted);

// In the scripted peer: the IP destination of the message being answered.
extern uint32_t peer_destination;

class Wan {
public:
    // tx_off false keeps the server's checksum offload: its UDP replies then
    // reach the client's packet socket with the checksum still to be filled.
    explicit Wan(bool tx_off = true);
    std::string skip_reason; // set when the bench cannot be built here

    kxt::TempDir dir;
    std::unique_ptr<kxt::Topology> topo;
    std::string sw, wan, isp;
    std::unique_ptr<kxt::Sandbox> client_box, server_box;

    std::string ctld_log() const { return dir.path() + "/ctld.log"; }
    std::string zembra_log() const { return dir.path() + "/zembra.log"; }
    std::string client_out() const { return dir.path() + "/ovrinc.out"; }
    std::string dnsmasq_log() const { return dir.path() + "/dnsmasq.log"; }
    std::string dnsmasq_leases_path() const { return dir.path() + "/dnsmasq.leases"; }

    // ctld serve in the client's sandbox (waits until its queue exists).
    void start_ctld(bool apply = true);
    // ovrinc -i wan0 plus args; waits for the "deconfig" record.
    pid_t start_client(const std::vector<std::string>& args = {});
    // dnsmasq on isp0 with a range, the routes of options 121 and 33.
    pid_t start_dnsmasq(const std::string& first = "198.18.0.100", const std::string& last = "198.18.0.100",
                        const std::vector<std::string>& extra = {});
    void stop_server(pid_t pid);
    // ctld send in the client's sandbox, waiting until the poller took it.
    kxt::Result command(const std::vector<std::string>& args);
    std::vector<std::string> zembra() const { return zembra_texts(zembra_log()); }
    int ctld_pid() const;

    // Scripted peer on isp0: gets each client message, gives frames to send;
    // peer_destination holds the message's IP destination meanwhile.
    using Script = std::function<std::vector<std::string>(const dhcp_message&)>;
    pid_t start_peer(const Script& script);

    pid_t dnsmasq_pid = -1;
};

} // namespace dhcpt
