// The five messages the client sends, on their common skeleton.
#include "dhcp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Builds the client's DHCP messages and sends them, by raw broadcast or through the kernel's own
// sockets. Each sender starts from client_init_packet, which fills the header, hardware address
// and common options, then sets the transaction id and addresses and appends its own options. The
// configuration and the broadcast choice are shared by all of them, so both must be set before a
// message is built.
client_config_t client_config = {
    0, 0, 0, 0, "eth0", nullptr, "/usr/share/ovrinc/default.script", nullptr, nullptr, 0, {},
};

namespace {

// At 1 the messages leave the broadcast flag clear; at any other value they ask the server to
// broadcast its replies.
int runtime_dhcp_flags;

constexpr uint8_t broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Laid out as code, length, data: the 8 must equal the number of characters that follow.
constexpr uint8_t vendor_class[] = {DHCP_VENDOR, 8, 'M', 'S', 'F', 'T', ' ', '5', '.', '0'};

int raw_broadcast(dhcp_message* m)
{
    return raw_packet(m, INADDR_ANY, CLIENT_PORT, INADDR_BROADCAST, SERVER_PORT, broadcast_mac, client_config.ifindex);
}

const char* dotted(uint32_t address, char* buffer) { return inet_ntop(AF_INET, &address, buffer, INET_ADDRSTRLEN); }

} // namespace

// A message naming the address it is about and the server it is for.
static void addressed_message(dhcp_message* m, uint8_t type, uint32_t xid, uint32_t requested, uint32_t server)
{
    client_init_packet(m, type);
    m->xid = xid;
    add_simple_option(m->options, DHCP_REQUESTED_IP, requested);
    add_simple_option(m->options, DHCP_SERVER_ID, server);
}

uint32_t random_xid()
{
    static bool seeded;
    if (!seeded) {
        unsigned seed = 0;
        int fd = open("/dev/urandom", O_RDONLY);
        // A failed or short read falls back to the clock as seed. Seeding happens once per
        // process; seeding by the clock on each call would repeat ids within a second.
        if (fd < 0 || read(fd, &seed, sizeof(seed)) != static_cast<ssize_t>(sizeof(seed))) {
            ovrin_logging(3, "Could not load seed from /dev/urandom: %m");
            seed = static_cast<unsigned>(time(nullptr));
        }
        if (fd >= 0)
            close(fd);
        srand(seed);
        seeded = true;
    }
    return static_cast<uint32_t>(rand());
}

void set_runtime_dhcp_flags(int value) { runtime_dhcp_flags = value; }
int get_runtime_dhcp_flags() { return runtime_dhcp_flags; }
void invert_runtime_dhcp_flags() { runtime_dhcp_flags = runtime_dhcp_flags == 1 ? 0 : 1; }

void client_init_packet(dhcp_message* m, uint8_t type)
{
    init_header(m, type);
    std::memcpy(m->chaddr, client_config.arp, 6);
    m->flags = runtime_dhcp_flags == 1 ? 0 : htons(BROADCAST_FLAG);
    add_simple_option(m->options, DHCP_MAX_SIZE, 1024);
    // clientid and hostname must already be complete options, code and length bytes included, as
    // they are appended unchanged.
    if (client_config.clientid)
        add_option_string(m->options, client_config.clientid);
    if (client_config.hostname)
        add_option_string(m->options, client_config.hostname);
    add_option_string(m->options, vendor_class);
}

void add_param_request_list(dhcp_message* m)
{
    // Byte 0 is the code, byte 1 the count, and the codes start at byte 2. Three marked rows give
    // a length of 3. No more than 32 rows may carry OPTION_REQ.
    uint8_t option[2 + 32] = {DHCP_PARAM_REQ, 0};
    int n = 0;
    for (const dhcp_option_row* row = dhcp_options; row->code; ++row)
        if (row->flags & OPTION_REQ)
            option[2 + n++] = row->code;
    option[1] = static_cast<uint8_t>(n);
    // Same space check as every other option: the message stays well formed.
    add_option_string(m->options, option);
}

int send_discover(uint32_t xid, uint32_t requested)
{
    dhcp_message m;
    client_init_packet(&m, DHCPDISCOVER);
    m.xid = xid;
    // Zero means no particular address is wanted, and the option is left out.
    if (requested)
        add_simple_option(m.options, DHCP_REQUESTED_IP, requested);
    add_param_request_list(&m);
    ovrin_logging(6, "Sending discover...");
    return raw_broadcast(&m);
}

int send_selecting(uint32_t xid, uint32_t server, uint32_t requested)
{
    dhcp_message m;
    addressed_message(&m, DHCPREQUEST, xid, requested, server);
    add_param_request_list(&m);
    char text[INET_ADDRSTRLEN];
    ovrin_logging(6, "Sending select for %s...", dotted(requested, text));
    return raw_broadcast(&m);
}

// The address to extend travels in ciaddr, not in an option. A known server is asked directly from
// that address; server 0, as rebinding passes, broadcasts so that any server can answer.
int send_renew(uint32_t xid, uint32_t server, uint32_t ciaddr)
{
    dhcp_message m;
    client_init_packet(&m, DHCPREQUEST);
    m.xid = xid;
    m.ciaddr = ciaddr;
    add_param_request_list(&m);
    ovrin_logging(6, "Sending renew...");
    if (server)
        return kernel_packet(&m, ciaddr, CLIENT_PORT, server, SERVER_PORT);
    return raw_broadcast(&m);
}

int send_release(uint32_t server, uint32_t ciaddr)
{
    dhcp_message m;
    client_init_packet(&m, DHCPRELEASE);
    // A release belongs to no running exchange, so it gets an id of its own.
    m.xid = random_xid();
    m.ciaddr = ciaddr;
    // No option 50: RFC 2131 forbids it here and servers drop such releases.
    add_simple_option(m.options, DHCP_SERVER_ID, server);
    ovrin_logging(6, "Sending release...");
    return kernel_packet(&m, ciaddr, CLIENT_PORT, server, SERVER_PORT);
}

int send_decline(uint32_t xid, uint32_t server, uint32_t requested)
{
    dhcp_message m;
    addressed_message(&m, DHCPDECLINE, xid, requested, server);
    return raw_broadcast(&m);
}
