// ovrinc: the WAN-side DHCP client. One select loop over the listening
// socket and the signal pipe; each lease event goes to the control daemon as
// a result record; the control daemon's command bytes arrive on the pipe.
#include "applets.h"
#include "dhcp.h"
#include "kx.h"
#include "zembra.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

enum client_state : int32_t {
    INIT_SELECTING = 0,
    REQUESTING = 1,
    BOUND = 2,
    RENEWING = 3,
    REBINDING = 4,
    INIT_REBOOT = 5,
    RENEW_REQUESTED = 6,
    RELEASED = 7,
};

enum listen_mode_t : int32_t { LISTEN_NONE = 0, LISTEN_KERNEL = 1, LISTEN_RAW = 2 };

constexpr int KEEP_RUNNING = -1;
constexpr int STOP_COMMAND = 15;
static_assert(SIGTERM == STOP_COMMAND, "the stop command shares the SIGTERM value");
constexpr int64_t NEVER = 2147483647;

int32_t state;
uint32_t requested_ip;
uint32_t server_addr;
int64_t timeout; // wide: start + t1 of a long lease passes 2^31
int32_t packet_num;
int32_t listen_mode;
int ovrinc_socket_fd = -1;
uint32_t xid;
uint32_t lease, t1, t2;
int64_t start;
int32_t failed_count;
int32_t unicast_wish;
bool default_clientid = true;

const struct option long_options[] = {
    {"clientid", required_argument, nullptr, 'c'},
    {"clientid-none", no_argument, nullptr, 'C'},
    {"foreground", no_argument, nullptr, 'f'},
    {"background", no_argument, nullptr, 'b'},
    {"hostname", required_argument, nullptr, 'H'},
    {"interface", required_argument, nullptr, 'i'},
    {"now", no_argument, nullptr, 'n'},
    {"pidfile", required_argument, nullptr, 'p'},
    {"quit", no_argument, nullptr, 'q'},
    {"request", required_argument, nullptr, 'r'},
    {"script", required_argument, nullptr, 's'},
    {"unicast", no_argument, nullptr, 'u'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// An option block: code, length (the text cut to 255), text.
uint8_t* option_block(uint8_t code, const char* text)
{
    size_t len = std::strlen(text);
    if (len > 255)
        len = 255;
    auto* block = static_cast<uint8_t*>(xmalloc(len + 2));
    block[0] = code;
    block[1] = static_cast<uint8_t>(len);
    std::memcpy(block + 2, text, len);
    return block;
}

void build_default_clientid()
{
    static uint8_t block[9];
    block[0] = DHCP_CLIENT_ID;
    block[1] = 7;
    block[2] = 1;
    std::memcpy(block + 3, client_config.arp, 6);
    client_config.clientid = block;
}

const char* dotted(uint32_t address, char* buffer) { return inet_ntop(AF_INET, &address, buffer, INET_ADDRSTRLEN); }

void set_listen_mode(int32_t mode)
{
    if (ovrinc_socket_fd >= 0)
        close(ovrinc_socket_fd);
    ovrinc_socket_fd = -1;
    listen_mode = mode;
}

void client_go_background()
{
    background(client_config.pidfile);
    client_config.foreground = 1;
    client_config.background_if_no_lease = 0;
}

void enter_selecting(int64_t when)
{
    state = INIT_SELECTING;
    timeout = when;
    packet_num = 0;
    set_listen_mode(LISTEN_RAW);
}

// Addresses a server can never lease.
bool usable_address(uint32_t address)
{
    uint32_t a = ntohl(address);
    return a != 0 && a != 0xffffffffu && (a >> 28) != 0xe && (a >> 24) != 127;
}

int open_listen_socket()
{
    if (listen_mode == LISTEN_KERNEL)
        return listen_socket(INADDR_ANY, CLIENT_PORT, client_config.interface);
    return raw_socket(client_config.ifindex);
}

int timer_expired(int64_t now)
{
    switch (state) {
    case INIT_SELECTING:
        if (packet_num < 5) {
            if (packet_num == 0) {
                xid = random_xid();
                set_runtime_dhcp_flags(unicast_wish ? 1 : 0);
            }
            if (packet_num == 3)
                invert_runtime_dhcp_flags();
            send_discover(xid, requested_ip);
            zembrad(5, 2, "DHCPC Send DISCOVER with request ip %X and unicast flag %d", requested_ip,
                    get_runtime_dhcp_flags());
            timeout = now + (packet_num == 2 ? 4 : 2);
            ++packet_num;
            break;
        }
        run_script(nullptr, "leasefail");
        zembrad(5, 2, "DHCPC DHCP Service unavailable, recv no OFFER");
        if (client_config.background_if_no_lease) {
            ovrin_logging(5, "No lease, forking to background.");
            client_go_background();
        } else if (client_config.abort_if_no_lease) {
            ovrin_logging(5, "No lease, failing.");
            return 1;
        }
        packet_num = 0;
        timeout = now + 10 + 30 * static_cast<int64_t>(failed_count);
        ++failed_count;
        break;
    case REQUESTING:
    case RENEW_REQUESTED:
        if (packet_num < 3) {
            if (state == RENEW_REQUESTED)
                send_renew(xid, server_addr, requested_ip);
            else
                send_selecting(xid, server_addr, requested_ip);
            zembrad(5, 2, "DHCPC Send REQUEST to server %x with request ip %x", server_addr, requested_ip);
            timeout = now + (packet_num == 2 ? 10 : 2);
            ++packet_num;
            break;
        }
        if (state == RENEW_REQUESTED)
            run_script(nullptr, "deconfig");
        enter_selecting(now);
        break;
    case BOUND:
        set_listen_mode(LISTEN_KERNEL);
        // Listen before the first renewal leaves: the server's answer can
        // come back before the next pass would open the socket.
        ovrinc_socket_fd = open_listen_socket();
        state = RENEWING;
        [[fallthrough]];
    case RENEWING:
        if (t2 - t1 <= lease / 14400 + 1) {
            state = REBINDING;
            timeout = now + (t2 - t1);
            break;
        }
        send_renew(xid, server_addr, requested_ip);
        zembrad(5, 2, "DHCPC Send REQUEST to server %x with request ip %x", server_addr, requested_ip);
        t1 = t1 + (t2 - t1) / 2;
        timeout = start + t1;
        break;
    case REBINDING:
        if (lease - t2 <= lease / 14400 + 1) {
            ovrin_logging(5, "Lease lost, entering init state");
            run_script(nullptr, "deconfig");
            enter_selecting(now);
            break;
        }
        send_renew(xid, 0, requested_ip);
        zembrad(5, 2, "DHCPC Broadcast REQUEST with request ip %x", requested_ip);
        t2 = t2 + (lease - t2) / 2;
        timeout = start + t2;
        break;
    case RELEASED:
        timeout = NEVER;
        break;
    default:
        break;
    }
    return KEEP_RUNNING;
}

int handle_ack(dhcp_message* packet, int64_t now)
{
    uint8_t* lease_option = get_option(packet, DHCP_LEASE_TIME);
    if (lease_option) {
        std::memcpy(&lease, lease_option, 4);
        lease = ntohl(lease);
    } else {
        ovrin_logging(4, "No lease time with ACK, using 1 hour lease");
        lease = 3600;
    }
    // An RFC 5227 probe (sender 0.0.0.0): a host holding the address answers.
    if (arpping(packet->yiaddr, nullptr, INADDR_ANY, client_config.arp, client_config.interface) == 0) {
        zembrad(5, 2, "DHCPC: offered address is in use (got ARP reply), Send decline");
        send_decline(xid, server_addr, packet->yiaddr);
        if (state != REQUESTING)
            run_script(nullptr, "deconfig");
        set_listen_mode(LISTEN_RAW);
        timeout = now + 12;
        state = INIT_SELECTING;
        requested_ip = 0;
        packet_num = 0;
        return KEEP_RUNNING;
    }
    t1 = lease / 2;
    t2 = (lease * 8 - lease) / 8;
    char text[INET_ADDRSTRLEN];
    ovrin_logging(5, "Lease of %s obtained, lease time %ld", dotted(packet->yiaddr, text), static_cast<long>(lease));
    timeout = now + t1;
    start = now;
    requested_ip = packet->yiaddr;
    if (uint8_t* server = get_option(packet, DHCP_SERVER_ID))
        std::memcpy(&server_addr, server, 4);
    zembrad(5, 2, "DHCPC Recv ACK from server %x with ip %x lease time %ld", server_addr, packet->yiaddr,
            static_cast<long>(lease));
    run_script(packet, state == RENEWING || state == REBINDING ? "renew" : "bound");
    state = BOUND;
    set_listen_mode(LISTEN_NONE);
    failed_count = 0;
    if (client_config.quit_after_lease)
        return 0;
    if (!client_config.foreground)
        client_go_background();
    return KEEP_RUNNING;
}

int handle_message(int64_t now)
{
    dhcp_message packet;
    int len = listen_mode == LISTEN_KERNEL ? get_packet(&packet, ovrinc_socket_fd)
                                           : get_raw_packet(&packet, ovrinc_socket_fd);
    if (len == -1 && errno != EINTR)
        set_listen_mode(listen_mode); // reopened in the next pass
    if (len < 0)
        return KEEP_RUNNING;
    if (packet.xid != xid || std::memcmp(packet.chaddr, client_config.arp, 6) != 0)
        return KEEP_RUNNING;
    uint8_t* type = get_option(&packet, DHCP_MESSAGE_TYPE);
    if (!type)
        return KEEP_RUNNING;

    switch (state) {
    case INIT_SELECTING:
        if (*type == DHCPOFFER && usable_address(packet.yiaddr)) {
            uint8_t* server = get_option(&packet, DHCP_SERVER_ID);
            if (!server)
                break;
            std::memcpy(&server_addr, server, 4);
            requested_ip = packet.yiaddr;
            zembrad(5, 2, "DHCPC Recv OFFER from server %x with ip %x", server_addr, requested_ip);
            xid = packet.xid;
            state = REQUESTING;
            timeout = now;
            packet_num = 0;
        }
        break;
    case REQUESTING:
    case RENEWING:
    case REBINDING:
    case RENEW_REQUESTED:
        if (*type == DHCPACK && usable_address(packet.yiaddr))
            return handle_ack(&packet, now);
        if (*type == DHCPNAK) {
            ovrin_logging(5, "Received DHCP NAK");
            if (uint8_t* server = get_option(&packet, DHCP_SERVER_ID))
                std::memcpy(&server_addr, server, 4);
            zembrad(5, 2, "DHCPC Recv NAK from server %x with ip %x", server_addr, requested_ip);
            run_script(&packet, "nak");
            if (state != REQUESTING)
                run_script(nullptr, "deconfig");
            timeout = now + 3;
            state = INIT_SELECTING;
            requested_ip = 0;
            packet_num = 0;
            set_listen_mode(LISTEN_RAW);
        }
        break;
    default:
        break;
    }
    return KEEP_RUNNING;
}

void request_renew()
{
    zembrad(5, 2, "DHCPC perform a DHCP renew");
    switch (state) {
    case BOUND:
        set_listen_mode(LISTEN_KERNEL);
        state = RENEW_REQUESTED;
        break;
    case RENEWING:
    case REBINDING:
        state = RENEW_REQUESTED;
        break;
    case RENEW_REQUESTED:
        run_script(nullptr, "deconfig");
        set_listen_mode(LISTEN_RAW);
        state = INIT_SELECTING;
        break;
    case REQUESTING:
    case RELEASED:
        set_listen_mode(LISTEN_RAW);
        state = INIT_SELECTING;
        break;
    default:
        break;
    }
    packet_num = 0;
    timeout = 0;
}

void release_lease()
{
    if (state == BOUND || state == RENEWING || state == REBINDING) {
        char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
        zembrad(5, 2, "DHCPC Unicasting a release of %s to %s", dotted(requested_ip, a), dotted(server_addr, b));
        send_release(server_addr, requested_ip);
        run_script(nullptr, "release");
    }
    zembrad(5, 2, "DHCPC Entering released state");
    set_listen_mode(LISTEN_NONE);
    state = RELEASED;
    timeout = NEVER;
}

int read_signal_pipe(fd_set* set)
{
    int n = ovrin_sp_read(set);
    if (n == 0)
        return KEEP_RUNNING;
    std::printf("sig:%d\n", n);
    switch (n) {
    case 1:
        std::puts("renew");
        request_renew();
        break;
    case 2:
        std::puts("release");
        release_lease();
        break;
    case 3:
        std::puts("unicast renew");
        unicast_wish = 1;
        request_renew();
        break;
    case 4:
        std::puts("broadcast renew");
        unicast_wish = 0;
        request_renew();
        break;
    case 5:
        release_lease();
        if (read_interface(client_config.interface, &client_config.ifindex, nullptr, client_config.arp) == 0) {
            // The identifier follows the cloned address.
            if (default_clientid)
                build_default_clientid();
            zembrad(5, 2, "DHCPC: mac clone, re-read WAN interface information");
        } else {
            zembrad(5, 2, "DHCPC: Error after mac clone, can't read WAN interface information");
        }
        break;
    case SIGTERM: // also the control daemon's stop command
        ovrin_logging(5, "Received SIGTERM");
        return 0;
    default:
        break;
    }
    return KEEP_RUNNING;
}

} // namespace

int ovrinc_main(int argc, char** argv)
{
    bool no_clientid = false;
    int c;
    while ((c = getopt_long(argc, argv, "c:CfbH:h:i:np:qr:s:uv", long_options, nullptr)) != -1) {
        switch (c) {
        case 'c':
            if (no_clientid)
                kx_show_usage();
            client_config.clientid = option_block(DHCP_CLIENT_ID, optarg);
            default_clientid = false;
            break;
        case 'C':
            if (client_config.clientid)
                kx_show_usage();
            no_clientid = true;
            default_clientid = false;
            break;
        case 'f':
            client_config.foreground = 1;
            break;
        case 'b':
            client_config.background_if_no_lease = 1;
            break;
        case 'H':
        case 'h':
            client_config.hostname = option_block(DHCP_HOST_NAME, optarg);
            break;
        case 'i':
            client_config.interface = optarg;
            break;
        case 'n':
            client_config.abort_if_no_lease = 1;
            break;
        case 'p':
            client_config.pidfile = optarg;
            break;
        case 'q':
            client_config.quit_after_lease = 1;
            break;
        case 'r':
            requested_ip = inet_addr(optarg);
            break;
        case 's':
            client_config.script = optarg;
            break;
        case 'u':
            unicast_wish = 1;
            break;
        case 'v':
            std::printf("ovrincd, version %s\n\n", OVRIN_VERSION);
            return 0;
        default:
            kx_show_usage();
        }
    }

    start_log_and_pid("ovrinc", client_config.pidfile);
    if (read_interface(client_config.interface, &client_config.ifindex, nullptr, client_config.arp) < 0)
        return 1;
    if (default_clientid)
        build_default_clientid();
    client_go_background();
    ovrin_sp_setup();
    if (dhcp_ipc_fork(MODULE_DHCPC) < 0)
        std::perror("fork");

    state = INIT_SELECTING;
    run_script(nullptr, "deconfig");
    set_listen_mode(LISTEN_RAW);
    timeout = 0;

    for (;;) {
        int64_t remaining = timeout - uptime();
        if (listen_mode != LISTEN_NONE && ovrinc_socket_fd < 0) {
            ovrinc_socket_fd = open_listen_socket();
            if (ovrinc_socket_fd < 0) {
                ovrin_logging(4, "FATAL: couldn't listen on socket, %m");
                return 0;
            }
        }
        fd_set set;
        FD_ZERO(&set);
        int result = 0;
        if (remaining > 0) {
            do {
                int max = ovrin_sp_fd_set(&set, ovrinc_socket_fd);
                int64_t chunk = remaining < 1800 ? remaining : 1800;
                timeval tv{static_cast<time_t>(chunk), 0};
                result = select(max + 1, &set, nullptr, nullptr, &tv);
                remaining -= chunk;
            } while (remaining > 0 && result == 0);
        }
        int64_t now = uptime();
        int status = KEEP_RUNNING;
        if (result == 0)
            status = timer_expired(now);
        else if (result > 0 && listen_mode != LISTEN_NONE && FD_ISSET(ovrinc_socket_fd, &set))
            status = handle_message(now);
        else if (result > 0)
            status = read_signal_pipe(&set);
        if (status != KEEP_RUNNING)
            return status;
    }
}
