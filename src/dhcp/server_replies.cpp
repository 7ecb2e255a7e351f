// The server's replies: OFFER with its choice of address, ACK, NAK and the
// answer to INFORM, and where each one is sent.
#include "server.h"
#include "zembra.h"

#include "kx.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// Builds the server's four kinds of reply and sends them. Each starts from server_init_packet,
// gains its address and options, and leaves through send_to_client, which chooses the route from
// fields copied out of the request. sendOffer and sendACK also record a lease, while sendNAK and
// send_inform leave the table alone. sendOffer may return REPLY_WAITING while an address is being
// probed; no offer has then been sent or recorded, and the function runs again from its start when
// the probe ends.
constexpr uint8_t broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void add_configured_options(dhcp_message* reply)
{
    // The first data byte is the option code. A configured lease time is left out because
    // finish_reply writes its own, and an INFORM answer must carry none.
    for (option_list_node* node = server_config.options; node; node = node->next)
        if (node->data[0] != DHCP_LEASE_TIME)
            add_option_string(reply->options, node->data);
}

// A reply's lease time, option 51 and everything configured.
void finish_reply(dhcp_message* reply, uint32_t lease)
{
    add_simple_option(reply->options, DHCP_LEASE_TIME, lease);
    add_configured_options(reply);
    add_bootp_fields(reply);
}

const char* dotted(uint32_t addr, char* buffer) { return inet_ntop(AF_INET, &addr, buffer, INET_ADDRSTRLEN); }

uint32_t seconds_now() { return static_cast<uint32_t>(server_clock()); }

} // namespace

bool option_u32(dhcp_message* request, int code, uint32_t* value)
{
    // get_option gives options 50, 51 and 54 only when 4 bytes long or more.
    const uint8_t* data = get_option(request, code);
    if (!data)
        return false;
    // The value stays in network order: callers compare addresses as they are and apply ntohl to
    // lease times.
    std::memcpy(value, data, 4);
    return true;
}

bool request_host_name(dhcp_message* request, char name[32])
{
    std::memset(name, 0, 32);
    const uint8_t* data = get_option(request, DHCP_HOST_NAME);
    if (!data)
        return false;
    // The byte before an option's data is its length. At most 31 bytes are copied, so the cleared
    // buffer keeps a terminating zero: a 40-byte name is cut to 31.
    int length = data[-1];
    std::memcpy(name, data, length < 31 ? length : 31);
    return true;
}

void server_init_packet(dhcp_message* reply, const dhcp_message* request, uint8_t type)
{
    init_header(reply, type);
    reply->xid = request->xid;
    // flags, ciaddr and giaddr are not only echoed: send_to_client reads them from the reply to
    // find its destination.
    reply->flags = request->flags;
    reply->ciaddr = request->ciaddr;
    reply->giaddr = request->giaddr;
    std::memcpy(reply->chaddr, request->chaddr, sizeof(reply->chaddr));
    add_simple_option(reply->options, DHCP_SERVER_ID, server_config.server);
}

void add_bootp_fields(dhcp_message* reply)
{
    reply->siaddr = server_config.siaddr;
    if (server_config.sname)
        std::strncpy(reinterpret_cast<char*>(reply->sname), server_config.sname, SERVER_SNAME_MAX);
    if (server_config.boot_file)
        std::strncpy(reinterpret_cast<char*>(reply->file), server_config.boot_file, SERVER_FILE_MAX);
}

int send_to_client(dhcp_message* reply, int force_broadcast)
{
    // A relay agent comes before everything else, even force_broadcast, and is reached by ordinary
    // routing on the server port.
    if (reply->giaddr)
        return server_sends.kernel(reply, server_config.server, SERVER_PORT, reply->giaddr, SERVER_PORT);
    uint32_t dest;
    const uint8_t* mac;
    // A client that filled in ciaddr is answered there even with the broadcast flag set. The raw
    // sender takes the hardware address directly, since a client that does not yet own yiaddr
    // cannot answer ARP for it.
    if (force_broadcast || (!reply->ciaddr && (ntohs(reply->flags) & BROADCAST_FLAG))) {
        dest = INADDR_BROADCAST;
        mac = broadcast_mac;
    } else {
        dest = reply->ciaddr ? reply->ciaddr : reply->yiaddr;
        mac = reply->chaddr;
    }
    return server_sends.raw(reply, server_config.server, SERVER_PORT, dest, CLIENT_PORT, mac, server_config.ifindex);
}

int sendOffer(dhcp_message* request)
{
    dhcp_message reply;
    server_init_packet(&reply, request, DHCPOFFER);
    uint32_t lease_time = server_config.lease;
    uint32_t addr = 0;
    bool fixed_lease = false; // a static lease, or its fall-back: no option-51 bargaining

    uint32_t static_ip = static_address(request->chaddr);
    lease_record* lease;
    uint32_t requested;
    if (static_ip) {
        // If the static address is free it is offered with LEASE_NEVER and no table entry. If
        // another host uses it, the client gets a pool address for the configured time, whatever
        // time it asked for.
        fixed_lease = true;
        int used = check_ip(request, static_ip);
        if (used == PROBE_WAITING)
            return REPLY_WAITING;
        if (!used) {
            reply.yiaddr = static_ip;
            finish_reply(&reply, LEASE_NEVER);
            char text[INET_ADDRSTRLEN];
            zembrad(5, 2, "DHCPS:Send OFFER with ip %s", dotted(static_ip, text));
            return send_to_client(&reply, 0);
        }
        addr = find_address(request, 0);
        if (!addr)
            addr = find_address(request, 1);
    } else if ((lease = find_lease_by_chaddr(request->chaddr))) {
        addr = lease->yiaddr;
        // A lease still running is offered for what is left of it: one that expires in 500 seconds
        // gives 500.
        if (!lease_expired(lease))
            lease_time = lease->expires - seconds_now();
    } else if (option_u32(request, DHCP_REQUESTED_IP, &requested) && in_pool(requested) &&
               requested != server_config.server && !reservedIp(server_config.static_leases, requested) &&
               (!(lease = find_lease_by_yiaddr(requested)) || lease_expired(lease)) &&
               !probe_reserved(requested, request->chaddr)) {
        // The probe follows the table checks because it puts a frame on the wire and may suspend
        // the answer. An address found in use is replaced by one from find_address.
        int used = check_ip(request, requested);
        if (used == PROBE_WAITING)
            return REPLY_WAITING;
        addr = used ? find_address(request, 0) : requested;
    } else {
        addr = find_address(request, 0);
    }
    // The static branch has already tried both kinds of search, so it is left out here.
    if (!addr && !fixed_lease)
        addr = find_address(request, 1);
    // find_address may have started a probe of its own. This must be tested before addr is used as
    // an address.
    if (addr == ADDRESS_WAITING)
        return REPLY_WAITING;

    if (!addr) {
        zembrad(3, 2, "DHCPS:no ip addresses to give, OFFER abandoned");
        return -1;
    }

    char name[32];
    if (!request_host_name(request, name)) {
        zembrad(3, 2, "DHCPS:lease host name not found");
        std::strcpy(name, "Unknown");
    }
    // Recorded for offer_time, not for the lease time offered; sendACK records the real duration.
    // Without a slot no offer goes out.
    if (!add_lease(LEASE_OFFERED, name, request->chaddr, addr, server_config.offer_time)) {
        zembrad(3, 2, "DHCPS:lease pool is full, OFFER abandoned");
        return -1;
    }

    uint32_t asked;
    if (!fixed_lease) {
        // The client can only shorten the time: with 3600 at hand, asking for 600 gives 600 and
        // asking for 86400 changes nothing. A result below min_lease becomes the full configured
        // lease.
        if (option_u32(request, DHCP_LEASE_TIME, &asked) && ntohl(asked) < lease_time)
            lease_time = ntohl(asked);
        if (lease_time < server_config.min_lease)
            lease_time = server_config.lease;
    }

    reply.yiaddr = addr;
    finish_reply(&reply, lease_time);
    char text[INET_ADDRSTRLEN];
    zembrad(5, 2, "DHCPS:Send OFFER with ip %s", dotted(addr, text));
    return send_to_client(&reply, 0);
}

int sendACK(dhcp_message* request, uint32_t addr)
{
    dhcp_message reply;
    server_init_packet(&reply, request, DHCPACK);
    reply.yiaddr = addr;
    uint32_t lease_time = server_config.lease;
    uint32_t asked;
    if (reservedIp(server_config.static_leases, addr)) {
        lease_time = LEASE_NEVER;
    } else if (option_u32(request, DHCP_LEASE_TIME, &asked)) {
        asked = ntohl(asked);
        // Unlike in sendOffer, a request outside min_lease to lease is ignored, not cut down:
        // asking for 30 with a minimum of 60 gives the configured lease.
        if (asked >= server_config.min_lease && asked <= server_config.lease)
            lease_time = asked;
    }
    finish_reply(&reply, lease_time);

    char name[32];
    if (!request_host_name(request, name)) {
        ovrin_logging(3, "lease host name not found");
        std::strcpy(name, "Unknown");
    }
    // The lease is recorded before the client hears of it: with a full table
    // no ACK goes out, so no client holds an address the server forgot.
    if (!lease_slot_available(request->chaddr, addr)) {
        zembrad(3, 2, "DHCPS:lease pool is full, ACK abandoned");
        return -1;
    }
    char text[INET_ADDRSTRLEN];
    zembrad(5, 2, "DHCPS:Send ACK to %s", dotted(addr, text));
    // A failed send leaves the table as it was.
    if (send_to_client(&reply, 0) < 0)
        return -1;
    add_lease(LEASE_ACKED, name, request->chaddr, addr, lease_time);
    return 0;
}

int sendNAK(dhcp_message* request)
{
    dhcp_message reply;
    server_init_packet(&reply, request, DHCPNAK);
    zembrad(5, 2, "DHCPS:Send NAK");
    // Forced to broadcast, because the address the client believes it has may be the one being
    // refused.
    return send_to_client(&reply, 1);
}

int send_inform(dhcp_message* request)
{
    dhcp_message reply;
    server_init_packet(&reply, request, DHCPACK);
    // yiaddr stays unset and no lease time is added: the client already has its address and wants
    // only the settings.
    add_configured_options(&reply);
    add_bootp_fields(&reply);
    return send_to_client(&reply, 0);
}
