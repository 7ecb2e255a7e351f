// The client's state machine: what each timer expiry, message and command
// does in each state, every change of state made by client_enter.
#include "client.h"
#include "kx.h"
#include "zembra.h"

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

// Drives the lease from search to renewal and release, with all its state in this one record. The
// caller runs client_begin first, then hands expired timers to client_timer and received messages
// to client_receive; both give CLIENT_RUNNING or an exit status. The handlers send and report
// through client_sends and change state through client_enter, which resets the packet count, sets
// the next deadline and closes a socket the new state cannot use. A timeout of now or 0 makes the
// new state act at the next timer check.
client_record client;

long (*client_clock)() = uptime;

namespace {

int open_real_socket(listen_mode mode)
{
    // Any mode but kernel opens the raw socket, none included, so a state that does not listen
    // must not ask for one.
    if (mode == listen_mode::kernel)
        return listen_socket(INADDR_ANY, CLIENT_PORT, client_config.interface);
    return raw_socket(client_config.ifindex);
}

// The listen mode of each state, by state number.
constexpr listen_mode state_listen[] = {
    listen_mode::raw,    listen_mode::raw,  listen_mode::none,   listen_mode::kernel,
    listen_mode::kernel, listen_mode::none, listen_mode::kernel, listen_mode::none,
};
// The table is indexed by state number, so a state added at the end without its entry stops the
// build.
static_assert(sizeof(state_listen) / sizeof(state_listen[0]) == static_cast<int>(client_state::released) + 1);

const char* dotted(uint32_t address, char* buffer) { return inet_ntop(AF_INET, &address, buffer, INET_ADDRSTRLEN); }

// Addresses a server can never lease.
bool usable_address(uint32_t address)
{
    uint32_t a = ntohl(address);
    return a != 0 && a != 0xffffffffu && (a >> 28) != 0xe && (a >> 24) != 127;
}

bool renewing_or_rebinding()
{
    return client.state == client_state::renewing || client.state == client_state::rebinding;
}

void renewal_request()
{
    zembrad(5, 2, "DHCPC Send REQUEST to server %x with request ip %x", client.server, client.requested);
}

// One search sends five DISCOVERs, followed by waits of 2, 2, 4, 2 and 2 seconds. The next expiry
// finds packet_num at 5 and counts the search as failed after 12 seconds.
int selecting_timer(int64_t now)
{
    if (client.packet_num < 5) {
        // The id is drawn once per search, so an OFFER answering an earlier DISCOVER still matches
        // after a resend.
        if (client.packet_num == 0) {
            client.xid = random_xid();
            set_runtime_dhcp_flags(client.unicast_wish ? 1 : 0);
        }
        // The fourth and fifth DISCOVER ask for the other kind of reply, for servers or relays
        // whose first kind does not get through.
        if (client.packet_num == 3)
            invert_runtime_dhcp_flags();
        client_sends.discover(client.xid, client.requested);
        zembrad(5, 2, "DHCPC Send DISCOVER with request ip %X and unicast flag %d", client.requested,
                get_runtime_dhcp_flags());
        client.timeout = now + (client.packet_num == 2 ? 4 : 2);
        ++client.packet_num;
        return CLIENT_RUNNING;
    }
    client_sends.report(nullptr, client_event::leasefail);
    zembrad(5, 2, "DHCPC DHCP Service unavailable, recv no OFFER");
    // After detaching, the search goes on in the background process. client_go_background clears
    // this setting, so a later failure does not detach again.
    if (client_config.background_if_no_lease) {
        ovrin_logging(5, "No lease, forking to background.");
        client_sends.detach();
    } else if (client_config.abort_if_no_lease) {
        ovrin_logging(5, "No lease, failing.");
        return 1;
    }
    // The pause grows with each failure: 10 seconds, then 40, then 70, until an ACK sets the count
    // back to 0.
    client_enter(client_state::selecting, now + 10 + 30 * static_cast<int64_t>(client.failed_count));
    ++client.failed_count;
    return CLIENT_RUNNING;
}

// Three requests go out, followed by waits of 2, 2 and 10 seconds, before the client starts a new
// search. A renewal on command already holds an address, so giving up must also report it gone; a
// first request has nothing to withdraw.
void requesting_timer(int64_t now)
{
    bool renew = client.state == client_state::renew_requested;
    if (client.packet_num < 3) {
        if (renew)
            client_sends.renew(client.xid, client.server, client.requested);
        else
            client_sends.selecting(client.xid, client.server, client.requested);
        renewal_request();
        client.timeout = now + (client.packet_num == 2 ? 10 : 2);
        ++client.packet_num;
        return;
    }
    if (renew)
        client_sends.report(nullptr, client_event::deconfig);
    client_enter(client_state::selecting, now);
}

void renewing_timer(int64_t now)
{
    // Each try halves the time left to t2. A lease of 86400 seconds has t1 43200 and t2 75600, so
    // the next try comes at 59400. Once the gap is at most 86400 / 14400 + 1 = 7 seconds,
    // rebinding takes over when t2 is reached.
    if (client.t2 - client.t1 <= client.lease / 14400 + 1) {
        client_enter(client_state::rebinding, now + (client.t2 - client.t1));
        return;
    }
    client_sends.renew(client.xid, client.server, client.requested);
    renewal_request();
    client.t1 = client.t1 + (client.t2 - client.t1) / 2;
    client.timeout = client.start + client.t1;
}

void rebinding_timer(int64_t now)
{
    // The same halving, now between t2 and the end of the lease: 75600 moves to 81000 for a lease
    // of 86400. When at most 7 seconds are left the address is given up just before it expires.
    if (client.lease - client.t2 <= client.lease / 14400 + 1) {
        ovrin_logging(5, "Lease lost, entering init state");
        client_sends.report(nullptr, client_event::deconfig);
        client_enter(client_state::selecting, now);
        return;
    }
    // Server 0 makes send_renew broadcast, as the known server has not answered.
    client_sends.renew(client.xid, 0, client.requested);
    zembrad(5, 2, "DHCPC Broadcast REQUEST with request ip %x", client.requested);
    client.t2 = client.t2 + (client.lease - client.t2) / 2;
    client.timeout = client.start + client.t2;
}

int handle_ack(dhcp_message* packet, int64_t now)
{
    uint32_t lease;
    if (uint8_t* option = get_option(packet, DHCP_LEASE_TIME)) {
        std::memcpy(&lease, option, 4);
        lease = ntohl(lease);
    } else {
        ovrin_logging(4, "No lease time with ACK, using 1 hour lease");
        lease = 3600;
    }
    client.lease = lease;
    // An RFC 5227 probe (sender 0.0.0.0): a host holding the address answers.
    if (client_sends.arpping(packet->yiaddr, nullptr, INADDR_ANY, client_config.arp, client_config.interface) == 0) {
        zembrad(5, 2, "DHCPC: offered address is in use (got ARP reply), Send decline");
        client_sends.decline(client.xid, client.server, packet->yiaddr);
        // In the other states that accept an ACK an address is already in use and must be
        // withdrawn.
        if (client.state != client_state::requesting)
            client_sends.report(nullptr, client_event::deconfig);
        // Clearing the address keeps the next DISCOVER from asking for the refused one again.
        client.requested = 0;
        client_enter(client_state::selecting, now + 12);
        return CLIENT_RUNNING;
    }
    client.t1 = lease / 2;
    client.t2 = (lease * 8 - lease) / 8;
    char text[INET_ADDRSTRLEN];
    ovrin_logging(5, "Lease of %s obtained, lease time %ld", dotted(packet->yiaddr, text), static_cast<long>(lease));
    client.start = now;
    client.requested = packet->yiaddr;
    if (uint8_t* server = get_option(packet, DHCP_SERVER_ID))
        std::memcpy(&client.server, server, 4);
    zembrad(5, 2, "DHCPC Recv ACK from server %x with ip %x lease time %ld", client.server, packet->yiaddr,
            static_cast<long>(lease));
    // This must run before client_enter, as the choice between renew and bound reads the state in
    // which the ACK arrived.
    client_sends.report(packet, renewing_or_rebinding() ? client_event::renew : client_event::bound);
    client_enter(client_state::bound, now + client.t1);
    client.failed_count = 0;
    if (client_config.quit_after_lease)
        return 0;
    // client_go_background sets foreground, so later ACKs do not detach again.
    if (!client_config.foreground)
        client_sends.detach();
    return CLIENT_RUNNING;
}

void handle_nak(dhcp_message* packet, int64_t now)
{
    ovrin_logging(5, "Received DHCP NAK");
    if (uint8_t* server = get_option(packet, DHCP_SERVER_ID))
        std::memcpy(&client.server, server, 4);
    zembrad(5, 2, "DHCPC Recv NAK from server %x with ip %x", client.server, client.requested);
    client_sends.report(packet, client_event::nak);
    if (client.state != client_state::requesting)
        client_sends.report(nullptr, client_event::deconfig);
    // The next search must not ask for the address the server has just refused; it starts after 3
    // seconds.
    client.requested = 0;
    client_enter(client_state::selecting, now + 3);
}

} // namespace

// The entries are matched by position, and the selecting, renew and decline members share one
// type, so swapping those would still compile.
const client_sender client_real_sends = {
    send_discover, send_selecting, send_renew,       send_release,         send_decline,
    arpping,       run_script,     open_real_socket, client_go_background,
};
client_sender client_sends = client_real_sends;

void client_set_listen(listen_mode mode)
{
    if (client.fd >= 0)
        close(client.fd);
    client.fd = -1;
    client.listen = mode;
}

bool client_open_socket()
{
    client.fd = client_sends.open_socket(client.listen);
    return client.fd >= 0;
}

void client_enter(client_state next, int64_t timeout)
{
    // A new search listens afresh; otherwise a socket of the right kind stays.
    bool new_search = next == client_state::selecting && client.state != client_state::selecting;
    // Whether this is a new search is settled above, before the old state is overwritten.
    // Selecting to requesting keeps the raw socket; requesting back to selecting closes it
    // although both use raw, which drops packets still queued there.
    listen_mode mode = state_listen[static_cast<int>(next)];
    client.state = next;
    client.timeout = timeout;
    client.packet_num = 0;
    if (mode != client.listen || new_search)
        client_set_listen(mode);
}

void client_go_background()
{
    background(client_config.pidfile);
    client_config.foreground = 1;
    client_config.background_if_no_lease = 0;
}

void client_begin()
{
    client_sends.report(nullptr, client_event::deconfig);
    // The zero timeout sends the first DISCOVER at once. The mode becomes raw here, but the socket
    // is left for the caller to open.
    client_enter(client_state::selecting, 0);
}

int client_timer(int64_t now)
{
    switch (client.state) {
    case client_state::selecting:
        return selecting_timer(now);
    case client_state::requesting:
    case client_state::renew_requested:
        requesting_timer(now);
        break;
    case client_state::bound:
        client_enter(client_state::renewing, now);
        // Listen before the first renewal leaves: the server's answer can
        // come back before the next pass would open the socket.
        client_open_socket();
        // Called directly, so the first renewal leaves in this same pass; for a very short lease
        // it moves straight on to rebinding.
        renewing_timer(now);
        break;
    case client_state::renewing:
        renewing_timer(now);
        break;
    case client_state::rebinding:
        rebinding_timer(now);
        break;
    case client_state::released:
        client_enter(client_state::released, CLIENT_NEVER);
        break;
    case client_state::reboot:
        break;
    }
    return CLIENT_RUNNING;
}

int client_receive(dhcp_message* packet, int64_t now)
{
    // Both the id and the hardware address must match, since a broadcast reply may be meant for
    // another client.
    if (packet->xid != client.xid || std::memcmp(packet->chaddr, client_config.arp, 6) != 0)
        return CLIENT_RUNNING;
    uint8_t* type = get_option(packet, DHCP_MESSAGE_TYPE);
    if (!type)
        return CLIENT_RUNNING;

    switch (client.state) {
    case client_state::selecting:
        if (*type == DHCPOFFER && usable_address(packet->yiaddr)) {
            uint8_t* server = get_option(packet, DHCP_SERVER_ID);
            // The REQUEST has to name its server, so an OFFER without one is ignored and the
            // search goes on.
            if (!server)
                break;
            std::memcpy(&client.server, server, 4);
            client.requested = packet->yiaddr;
            zembrad(5, 2, "DHCPC Recv OFFER from server %x with ip %x", client.server, client.requested);
            client.xid = packet->xid;
            client_enter(client_state::requesting, now);
        }
        break;
    case client_state::requesting:
    case client_state::renewing:
    case client_state::rebinding:
    case client_state::renew_requested:
        // An ACK with an unusable address is ignored; the timer of the current state keeps running
        // and sends again.
        if (*type == DHCPACK && usable_address(packet->yiaddr))
            return handle_ack(packet, now);
        if (*type == DHCPNAK)
            handle_nak(packet, now);
        break;
    case client_state::bound:
    case client_state::reboot:
    case client_state::released:
        break;
    }
    return CLIENT_RUNNING;
}

void client_request_renew()
{
    zembrad(5, 2, "DHCPC perform a DHCP renew");
    switch (client.state) {
    case client_state::bound:
    case client_state::renewing:
    case client_state::rebinding:
        // The lease stays in use while the server is asked. A second renew command in this state
        // gives it up and searches anew.
        client_enter(client_state::renew_requested, 0);
        break;
    case client_state::renew_requested:
        client_sends.report(nullptr, client_event::deconfig);
        client_enter(client_state::selecting, 0);
        break;
    case client_state::requesting:
    case client_state::released:
        // The last address is still in client.requested unless it was refused, so the new search
        // asks for it again.
        client_enter(client_state::selecting, 0);
        break;
    case client_state::selecting:
    case client_state::reboot:
        // Entering the same state resets the packet count and timer, so a search in its long pause
        // starts again at once.
        client_enter(client.state, 0);
        break;
    }
}

void client_release_lease()
{
    // Only these states send a release; the others just stop. The message goes out before the
    // daemon is told, and the address is its source.
    if (client.state == client_state::bound || renewing_or_rebinding()) {
        char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
        zembrad(5, 2, "DHCPC Unicasting a release of %s to %s", dotted(client.requested, a), dotted(client.server, b));
        client_sends.release(client.server, client.requested);
        client_sends.report(nullptr, client_event::release);
    }
    zembrad(5, 2, "DHCPC Entering released state");
    // This state has no socket and no deadline, so the client rests until a renew command.
    client_enter(client_state::released, CLIENT_NEVER);
}
