// The server's ARP probes: in place (arpping) outside the main loop, and in
// the loop as pending records that let other clients be served meanwhile.
#include "server.h"

#include "kx.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>

server_state_t server_state;

namespace {

long monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The record being answered now, whose probes go through the loop.
pending_reply* current;

// What check_ip does once an address has answered: hold it back.
void hold_back(uint32_t addr)
{
    in_addr a{addr};
    ovrin_logging(5, "%s belongs to someone, reserving it for %ld seconds", inet_ntoa(a),
                  static_cast<long>(server_config.conflict_time));
    add_lease(LEASE_IN_USE, blank_host_name, blank_chaddr, addr, server_config.conflict_time);
}

void remember(pending_reply& reply, uint32_t addr, bool answered)
{
    reply.probed[reply.probes++] = {addr, answered, false};
}

bool same_client(const pending_reply& reply, const uint8_t* chaddr)
{
    return std::memcmp(reply.request.chaddr, chaddr, sizeof(reply.request.chaddr)) == 0;
}

// The first message of this client still to be answered, or null.
pending_reply* first_waiting(const uint8_t* chaddr)
{
    pending_reply* first = nullptr;
    for (pending_reply& r : server_state.pending)
        if (r.state == reply_state::waiting && same_client(r, chaddr) && (!first || r.order < first->order))
            first = &r;
    return first;
}

// Answers the record (from its "Recv" text, unless `resumed` after a
// probe), then each message of the same client behind it, until one waits.
void drive(pending_reply* reply, bool resumed)
{
    while (reply) {
        pending_enter(*reply, reply_state::running);
        current = reply;
        if (resumed)
            answer_message(&reply->request);
        else
            receive_message(&reply->request);
        current = nullptr;
        if (reply->probing) {
            pending_enter(*reply, reply_state::probing);
            return;
        }
        uint8_t chaddr[16];
        std::memcpy(chaddr, reply->request.chaddr, sizeof(chaddr));
        pending_enter(*reply, reply_state::free);
        reply = first_waiting(chaddr);
        resumed = false;
    }
}

// The answer runs again from its start; check_ip gives the outcome (and
// holds the address back) where the first run asked for it.
void finish_probe(pending_reply& reply, bool answered)
{
    remember(reply, reply.probing, answered);
    drive(&reply, true);
}

pending_reply* free_record()
{
    for (pending_reply& r : server_state.pending)
        if (r.state == reply_state::free)
            return &r;
    return nullptr;
}

} // namespace

long (*server_clock_ms)() = monotonic_ms;

void pending_enter(pending_reply& reply, reply_state next)
{
    reply.state = next;
    switch (next) {
    case reply_state::free:
        reply.probes = 0;
        reply.probing = 0;
        break;
    case reply_state::running:
        reply.probing = 0;
        break;
    case reply_state::probing:
        reply.deadline_ms = server_clock_ms() + PROBE_WAIT_MS;
        break;
    case reply_state::waiting:
        break;
    }
}

int check_ip(dhcp_message* request, uint32_t addr)
{
    if (current) {
        for (int i = 0; i < current->probes; ++i) {
            auto& p = current->probed[i];
            if (p.addr != addr)
                continue;
            if (p.answered && !p.held) {
                hold_back(addr);
                p.held = true;
            }
            return p.answered ? 1 : 0;
        }
        // Past what a record keeps, the probe waits in place.
        if (current->probes < PROBES_KEPT && server_state.arp_socket >= 0) {
            if (server_sends.arp_request(server_state.arp_socket, addr, server_config.server, server_config.arp,
                                         server_config.interface) == 0) {
                current->probing = addr;
                return PROBE_WAITING;
            }
            // A probe that could not be sent counts as free.
            remember(*current, addr, false);
            return 0;
        }
    }
    if (server_arpping(addr, request->chaddr, server_config.server, server_config.arp, server_config.interface) != 0)
        return 0;
    hold_back(addr);
    return 1;
}

void take_message(dhcp_message* request)
{
    pending_reply* last = nullptr;
    for (pending_reply& r : server_state.pending)
        if ((r.state == reply_state::probing || r.state == reply_state::waiting) && same_client(r, request->chaddr) &&
            (!last || r.order > last->order))
            last = &r;
    const uint8_t* type = get_option(request, DHCP_MESSAGE_TYPE);
    if (last) {
        // A client asking again while its answer waits is answered once,
        // for the transaction it asked in last.
        const uint8_t* last_type = get_option(&last->request, DHCP_MESSAGE_TYPE);
        if (last->request.xid == request->xid && last_type && type && *last_type == *type) {
            std::memcpy(&last->request, request, sizeof(*request));
            return;
        }
    }
    pending_reply* reply = free_record();
    if (!reply) { // the loop takes no message without room: only a direct call gets here
        receive_message(request);
        return;
    }
    std::memcpy(&reply->request, request, sizeof(*request));
    reply->order = ++server_state.arrivals;
    if (last) {
        pending_enter(*reply, reply_state::waiting);
        return;
    }
    drive(reply, false);
}

bool pending_room() { return free_record() != nullptr; }

const uint8_t* probe_reserved(uint32_t addr, const uint8_t* chaddr)
{
    for (const pending_reply& r : server_state.pending)
        if (r.state == reply_state::probing && r.probing == addr && !same_client(r, chaddr))
            return r.request.chaddr;
    return nullptr;
}

long probes_next_deadline()
{
    long next = -1;
    for (const pending_reply& r : server_state.pending)
        if (r.state == reply_state::probing && (next < 0 || r.deadline_ms < next))
            next = r.deadline_ms;
    return next;
}

void probes_expire(long now_ms)
{
    // Oldest first, as they would have ended one after the other.
    for (;;) {
        pending_reply* due = nullptr;
        for (pending_reply& r : server_state.pending)
            if (r.state == reply_state::probing && r.deadline_ms <= now_ms &&
                (!due || r.deadline_ms < due->deadline_ms))
                due = &r;
        if (!due)
            return;
        finish_probe(*due, false);
    }
}

void probe_frame(const arp_frame& frame, ssize_t length)
{
    for (pending_reply& r : server_state.pending) {
        if (r.state == reply_state::probing && arp_answers(frame, length, r.probing, r.request.chaddr)) {
            finish_probe(r, true);
            return;
        }
    }
}
