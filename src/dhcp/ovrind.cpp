// ovrind: the LAN's DHCP server. One select loop over the server socket and
// the signal pipe; the lease table is exported on a timer and on SIGUSR1.
#include "applets.h"
#include "server.h"
#include "zembra.h"

#include "kx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>
#include <algorithm>
#include <utility>

namespace {

void close_on_exec(int fd)
{
    // A negative descriptor is skipped, so callers can pass the result of a failed open. The
    // current flags are read first so that only FD_CLOEXEC is added.
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

bool all_zero(const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (bytes[i])
            return false;
    return true;
}

// The next deadline counts from the end of this export, so one asked for by SIGUSR1 also pushes
// the timed export back by a full interval.
void export_leases()
{
    write_leases();
    server_state.export_deadline = server_clock() + server_config.auto_time;
}

uint32_t later(uint32_t seconds)
{
    // The sum is made in 64 bits so that it cannot wrap: at clock 100, adding 4294967290 gives
    // 4294967390, which is cut to LEASE_NEVER, where 32 bits would give 94.
    uint64_t t = static_cast<uint64_t>(static_cast<uint32_t>(server_clock())) + seconds;
    return t > LEASE_NEVER ? LEASE_NEVER : static_cast<uint32_t>(t);
}

// Chooses the reply to a DHCPREQUEST. With a lease, from the table or built from a static entry,
// the address the client names must match it; without one, the address must be free of other
// holders before check_and_ack decides.
void request_rules(dhcp_message* request, lease_record* lease)
{
    uint32_t requested = 0;
    uint32_t server_id = 0;
    bool has_requested = option_u32(request, DHCP_REQUESTED_IP, &requested);
    bool has_server_id = option_u32(request, DHCP_SERVER_ID, &server_id);

    if (lease) {
        // A server identifier marks the answer to an offer. Both it and the requested address must
        // match.
        if (has_server_id) {
            if (server_id == server_config.server && requested == lease->yiaddr) {
                sendACK(request, requested);
            } else {
                zembrad(5, 2, "DHCPS:Wrong Server id or request an invalid ip");
                sendNAK(request);
            }
        } else if (has_requested) {
            // A requested address without a server identifier is how a restarting client asks to
            // confirm the address it remembers.
            if (requested == lease->yiaddr) {
                sendACK(request, requested);
            } else {
                zembrad(5, 2, "DHCPS:Server id not found and request an invalid ip");
                sendNAK(request);
            }
        } else if (request->ciaddr == lease->yiaddr) {
            // With neither option, the client is extending a lease it already uses, and ciaddr
            // carries the address.
            sendACK(request, lease->yiaddr);
        } else {
            zembrad(5, 2, "DHCPS:Server id and requested ip not found");
            zembrad(5, 2, "DHCPS:%x %x", lease->yiaddr, request->ciaddr);
            sendNAK(request);
        }
        return;
    }

    if (has_server_id)
        return; // the client is talking to another server
    // ciaddr is not consulted on this path, so a client without a lease that sends no requested
    // address gets a NAK.
    if (!has_requested) {
        sendNAK(request);
        return;
    }
    // The requesting client has no lease here, so an unexpired holder must be someone else.
    lease_record* holder = find_lease_by_yiaddr(requested);
    // An address under probe for another client is as good as offered to it.
    const uint8_t* m = holder && !lease_expired(holder) ? holder->chaddr : probe_reserved(requested, request->chaddr);
    if (m) {
        zembrad(5, 2, "DHCPS:REQUEST ip %x already reserved by %02X:%02X:%02X:%02X:%02X:%02X", requested, m[0], m[1],
                m[2], m[3], m[4], m[5]);
        sendNAK(request);
        return;
    }
    // The holder's lease has expired. Blanking its chaddr stops the former client from being
    // matched to this slot; the address and expiry stay.
    if (holder)
        std::memset(holder->chaddr, 0, sizeof(holder->chaddr));
    check_and_ack(request, requested);
}

// The "Recv" texts, by message type.
struct received_row {
    uint8_t type;
    const char* name;
};
// Also serves as the filter of receive_message: a type without a row is logged and not answered.
constexpr received_row received_types[] = {
    {DHCPDISCOVER, "DISCOVER"}, {DHCPREQUEST, "REQUEST"}, {DHCPDECLINE, "DECLINE"},
    {DHCPRELEASE, "RELEASE"},   {DHCPINFORM, "INFORM"},
};

} // namespace

void check_and_ack(dhcp_message* request, uint32_t addr)
{
    uint32_t static_ip = static_address(request->chaddr);
    // A client with a static address is acknowledged with that one, whatever addr says.
    if (static_ip) {
        zembrad(5, 2, "DHCPS:REQUEST ip %x, static ip %x", addr, static_ip);
        sendACK(request, static_ip);
        return;
    }
    // The requester has no static address at this point, so a reserved addr belongs to another
    // client.
    if (reservedIp(server_config.static_leases, addr)) {
        zembrad(5, 2, "DHCPS:REQUEST ip %x is reserved as a static ip", addr);
        sendNAK(request);
        return;
    }
    // Range first: an address the server never serves is not worth a probe
    // nor a slot held back for it.
    if (!in_pool(addr)) {
        zembrad(5, 2, "DHCPS:REQUEST ip %x is not in the address pool", addr);
        sendNAK(request);
        return;
    }
    // The server's own address counts as used without a probe. An address equal to ciaddr is not
    // probed either, since the client already uses it and would answer the probe itself.
    int used = addr == server_config.server ? 1 : addr != request->ciaddr ? check_ip(request, addr) : 0;
    // Must be tested before the next check: PROBE_WAITING is 2, so it would otherwise count as
    // used and draw a NAK. No reply goes out now; the answer runs again once the probe has its
    // outcome.
    if (used == PROBE_WAITING)
        return;
    if (used) {
        zembrad(5, 2, "DHCPS:REQUEST ip %x already reserved by someone", addr);
        sendNAK(request);
        return;
    }
    sendACK(request, addr);
}

void handle_server_message(dhcp_message* request)
{
    // A blank chaddr names no client; answering it would hand out 0.0.0.0
    // or eat a slot per message.
    if (all_zero(request->chaddr, sizeof(request->chaddr)))
        return;
    // receive_message and answer_message dereference this option without a test, so a message
    // lacking it has to stop here.
    if (!get_option(request, DHCP_MESSAGE_TYPE))
        return;
    if (server_state.probes_in_loop)
        take_message(request);
    else
        receive_message(request);
}

void receive_message(dhcp_message* request)
{
    uint8_t type = *get_option(request, DHCP_MESSAGE_TYPE);
    for (const received_row& r : received_types) {
        if (r.type == type) {
            const uint8_t* m = request->chaddr;
            zembrad(5, 2, "DHCPS:Recv %s from %02X:%02X:%02X:%02X:%02X:%02X", r.name, m[0], m[1], m[2], m[3], m[4],
                    m[5]);
            answer_message(request);
            return;
        }
    }
    ovrin_logging(3, "unsupported DHCP message (%02x) -- ignoring", type);
}

// Can run more than once for a message that waits for a probe, so the lease is looked up on each
// run instead of being carried over.
void answer_message(dhcp_message* request)
{
    lease_record static_lease{};
    lease_record* lease = find_lease_by_chaddr(request->chaddr);
    // Marks a lease that lives only in this call's local record, so that DECLINE and RELEASE
    // change nothing but real table slots.
    bool temporary = false;
    if (!lease) {
        uint32_t static_ip = static_address(request->chaddr);
        if (static_ip) {
            std::memcpy(static_lease.chaddr, request->chaddr, sizeof(static_lease.chaddr));
            static_lease.yiaddr = static_ip;
            lease = &static_lease;
            temporary = true;
        }
    }

    switch (*get_option(request, DHCP_MESSAGE_TYPE)) {
    case DHCPDISCOVER:
        // REPLY_WAITING is negative too but is no failure: the offer follows after the probe.
        if (int sent = sendOffer(request); sent < 0 && sent != REPLY_WAITING)
            ovrin_logging(4, "send OFFER failed");
        break;
    case DHCPREQUEST:
        request_rules(request, lease);
        break;
    case DHCPDECLINE:
        if (lease && !temporary) {
            // The slot loses its client but keeps its yiaddr, with the expiry moved decline_time
            // ahead, so the declined address is held back until then.
            std::memset(lease->chaddr, 0, sizeof(lease->chaddr));
            lease->expires = later(server_config.decline_time);
        }
        break;
    case DHCPRELEASE:
        // Unlike a decline, a release clears the whole slot, address included.
        if (lease && !temporary)
            std::memset(lease, 0, sizeof(*lease));
        break;
    case DHCPINFORM:
        send_inform(request);
        break;
    default:
        break;
    }
}

int ovrind_main(int argc, char** argv)
{
    server_config = server_config_t{};
    const char* path = argc > 1 ? argv[1] : OVRIND_DEFAULT_CONFIG;
    // Serving some other LAN than the one configured is worse than not
    // serving at all.
    if (read_config(path) < 0)
        return 1;
    start_log_and_pid("ovrind", server_config.pidfile);

    option_list_node* configured = find_option(server_config.options, DHCP_LEASE_TIME);
    server_config.lease = OVRIND_DEFAULT_LEASE;
    if (configured) {
        uint32_t value;
        // Skips the option's code and length bytes. The copy avoids an unaligned read, and the
        // value is in network order until ntohl.
        std::memcpy(&value, configured->data + 2, 4);
        server_config.lease = ntohl(value);
    }

    // Compared in machine order, because network-order values do not sort numerically on a
    // little-endian machine; the stored ends stay in network order.
    if (ntohl(server_config.end) < ntohl(server_config.start))
        std::swap(server_config.start, server_config.end);
    // Both ends belong to the pool: .100 to .254 gives 254 - 100 + 1 = 155 addresses.
    uint32_t pool_size = ntohl(server_config.end) - ntohl(server_config.start) + 1;
    if (server_config.max_leases > pool_size) {
        ovrin_logging(4, "max_leases value (%lu) not sane, setting to %lu instead",
                      static_cast<unsigned long>(server_config.max_leases), static_cast<unsigned long>(pool_size));
        server_config.max_leases = pool_size;
    }

    if (dhcps_shm_init() != 0)
        return -1;
    // Allocated only after max_leases has its final value, which is the table's length. Zeroed
    // slots read as LEASE_FREE.
    leases = static_cast<lease_record*>(xcalloc(server_config.max_leases, sizeof(lease_record)));

    if (read_interface(server_config.interface, &server_config.ifindex, &server_config.server, server_config.arp) < 0)
        return 1;
    // Needs server_config.server, which the interface read has just filled in.
    refuse_own_static_leases(path);

    background(server_config.pidfile);
    ovrin_sp_setup();
    // SIGUSR2 executes the program again: nothing opened here may leak into it.
    close_on_exec(ovrin_signal_pipe[0]);
    close_on_exec(ovrin_signal_pipe[1]);
    // The replies' socket is held from the start, as after a restart.
    raw_send_socket();

    server_state_t& st = server_state;
    st.export_deadline = server_clock() + server_config.auto_time;
    st.arp_socket = arp_socket();
    close_on_exec(st.arp_socket);
    // From here on, handle_server_message passes messages to take_message, which can queue them
    // behind a probe.
    st.probes_in_loop = true;
    for (;;) {
        // True on the first pass and again after a read error below has closed the socket.
        if (st.socket < 0) {
            st.socket = listen_socket(INADDR_ANY, SERVER_PORT, server_config.interface);
            if (st.socket < 0) {
                ovrin_logging(4, "FATAL: couldn't create server socket, %m");
                return 2;
            }
            close_on_exec(st.socket);
        }

        // A message is read only when its answer has room to wait for a
        // probe; meanwhile the kernel keeps it.
        fd_set set;
        int max_fd = ovrin_sp_fd_set(&set, pending_room() ? st.socket : -1);
        long probe_at = probes_next_deadline();
        // ARP frames are watched only while a probe is under way, so other ARP traffic does not
        // wake the loop.
        bool listening_arp = probe_at >= 0 && st.arp_socket >= 0;
        if (listening_arp) {
            FD_SET(st.arp_socket, &set);
            max_fd = std::max(max_fd, st.arp_socket);
        }
        long wait_ms = -1;
        // Records which deadline the select timeout stands for, so that a timeout meant for a
        // probe does not trigger an export.
        bool export_due = false;
        // An interval of 0 turns the timed export off; SIGUSR1 still works.
        if (server_config.auto_time) {
            long left = st.export_deadline - server_clock();
            if (left <= 0) {
                export_leases();
                continue;
            }
            wait_ms = left * 1000;
            export_due = true;
        }
        if (probe_at >= 0) {
            long ms = std::max(0L, probe_at - server_clock_ms());
            // The earlier deadline wins: with the export 30000 ms away and a probe due in 400 ms,
            // select waits 400 ms and export_due becomes false.
            if (wait_ms < 0 || ms < wait_ms) {
                wait_ms = ms;
                export_due = false;
            }
        }
        // 1500 ms becomes 1 second and 500000 microseconds. For -1 the value is ignored, since
        // select then gets a null pointer and waits without limit.
        timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
        int ready = select(max_fd + 1, &set, nullptr, nullptr, wait_ms < 0 ? nullptr : &wait);
        // Runs after every select, whatever ended it, so steady traffic cannot keep a probe from
        // reaching its deadline.
        probes_expire(server_clock_ms());
        if (ready == 0) {
            if (export_due)
                export_leases();
            continue;
        }
        if (ready < 0)
            continue; // a signal: its number waits in the pipe

        // Signals come before the sockets. The branches that continue leave any ready socket
        // unread, and the next select reports it again.
        int sig = ovrin_sp_read(&set);
        if (sig == SIGTERM) {
            ovrin_logging(5, "Received a SIGTERM");
            return 0;
        }
        if (sig == SIGUSR1) {
            ovrin_logging(5, "Received a SIGUSR1");
            export_leases();
            continue;
        }
        if (sig == SIGUSR2) {
            ovrin_logging(5, "Received a SIGUSR2, now DHCP SERVER restart");
            // A successful execv discards unwritten stdio buffers, so they are flushed first.
            std::fflush(nullptr);
            // argv[0] may be a bare name found through PATH, or the
            // multi-call name after "kestrix": the running image is certain.
            execv("/proc/self/exe", argv);
            // Reached only when execv failed; the server then carries on with its current state.
            std::printf("errno:%d\n", errno);
            continue;
        }
        if (sig != 0)
            continue;

        // listening_arp also guards FD_ISSET, which must not be given a descriptor of -1.
        if (listening_arp && FD_ISSET(st.arp_socket, &set)) {
            arp_frame frame;
            ssize_t got = recv(st.arp_socket, &frame, sizeof(frame), 0);
            if (got >= 0) {
                probe_frame(frame, got);
            } else if (errno != EINTR && errno != EAGAIN) {
                // Probes under way end on their deadlines; new ones wait in place.
                close(st.arp_socket);
                st.arp_socket = -1;
            }
        }
        if (st.socket >= 0 && FD_ISSET(st.socket, &set)) {
            dhcp_message packet;
            int length = get_packet(&packet, st.socket);
            // Only a real read error closes the socket, and the top of the loop opens a new one.
            // Other negative lengths just drop the message.
            if (length == -1 && errno != EINTR) {
                close(st.socket);
                st.socket = -1;
            }
            if (length >= 0)
                handle_server_message(&packet);
        }
    }
}
