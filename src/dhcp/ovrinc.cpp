// ovrinc: the WAN-side DHCP client. One select loop over the listening
// socket and the signal pipe; each lease event goes to the control daemon as
// a result record; the control daemon's command bytes arrive on the pipe.
#include "applets.h"
#include "client.h"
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

// read_signal_pipe tests for SIGTERM before it searches the command table, so a real signal and
// the daemon's stop byte must be the same number to share that one branch.
static_assert(SIGTERM == 15, "the control daemon's stop command shares the SIGTERM value");

// Stays true until -c or -C is given; mac_clone reads it to decide whether the identifier must
// follow a changed hardware address.
bool default_clientid = true;

// Each long name maps to its short letter, so one switch in ovrinc_main serves both forms. The
// all-zero row ends the table for getopt_long.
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
    // The length has to fit the single byte at block[1]: a text of 300 characters is stored as its
    // first 255.
    if (len > 255)
        len = 255;
    // "box" becomes 5 bytes: the code, 3, then the three letters. No terminating zero is stored,
    // so readers must go by the length byte.
    auto* block = static_cast<uint8_t*>(xmalloc(len + 2));
    block[0] = code;
    block[1] = static_cast<uint8_t>(len);
    std::memcpy(block + 2, text, len);
    return block;
}

void build_default_clientid()
{
    // Static because client_config.clientid keeps pointing here; a later call after a MAC clone
    // rewrites the same 9 bytes in place.
    static uint8_t block[9];
    block[0] = DHCP_CLIENT_ID;
    // Counts the hardware type byte and the 6 address bytes, not the code and length bytes before
    // them.
    block[1] = 7;
    // Hardware type 1 is Ethernet.
    block[2] = 1;
    std::memcpy(block + 3, client_config.arp, 6);
    client_config.clientid = block;
}

void mac_clone()
{
    // The release comes first, while client_config.arp still holds the address the lease was
    // obtained with; the read below overwrites it.
    client_release_lease();
    if (read_interface(client_config.interface, &client_config.ifindex, nullptr, client_config.arp) == 0) {
        // The identifier follows the cloned address.
        if (default_clientid)
            build_default_clientid();
        zembrad(5, 2, "DHCPC: mac clone, re-read WAN interface information");
    } else {
        zembrad(5, 2, "DHCPC: Error after mac clone, can't read WAN interface information");
    }
}

// The control daemon's commands as they arrive on the signal pipe.
struct command_row {
    int number;
    const char* word;     // printed on receipt, or null
    int32_t unicast_wish; // set before the action, or -1
    void (*action)();
};
// Rows 1, 3 and 4 run the same action and differ only in the wish set beforehand. A row numbered
// 15 would never run, because SIGTERM is handled before the table is searched.
constexpr command_row commands[] = {
    {1, "renew", -1, client_request_renew},
    {2, "release", -1, client_release_lease},
    {3, "unicast renew", 1, client_request_renew},
    {4, "broadcast renew", 0, client_request_renew},
    {5, nullptr, -1, mac_clone},
};

// Returns CLIENT_RUNNING to keep the main loop going; another value ends the loop and becomes the
// program's result.
int read_signal_pipe(fd_set* set)
{
    int n = ovrin_sp_read(set);
    if (n == 0)
        return CLIENT_RUNNING;
    std::printf("sig:%d\n", n);
    if (n == SIGTERM) { // also the control daemon's stop command
        ovrin_logging(5, "Received SIGTERM");
        return 0;
    }
    for (const command_row& c : commands) {
        if (c.number != n)
            continue;
        if (c.word)
            std::puts(c.word);
        // Row 1 carries -1 and so leaves client.unicast_wish as it was, while rows 3 and 4
        // overwrite it with 1 and 0.
        if (c.unicast_wish >= 0)
            client.unicast_wish = c.unicast_wish;
        c.action();
    }
    return CLIENT_RUNNING;
}

// One message from the socket of the current listen mode.
int read_message(int64_t now)
{
    dhcp_message packet;
    // The listen mode picks the reader for client.fd, so the mode and the open descriptor must
    // always belong together.
    int len =
        client.listen == listen_mode::kernel ? get_packet(&packet, client.fd) : get_raw_packet(&packet, client.fd);
    if (len == -1 && errno != EINTR)
        client_set_listen(client.listen); // reopened in the next pass
    // Other negative results drop just this message and leave the socket open.
    if (len < 0)
        return CLIENT_RUNNING;
    return client_receive(&packet, now);
}

} // namespace

// The order of the setup matters: options first, then the interface read that supplies the
// hardware address, then the identifier built from it, and client_begin last before the loop.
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
            // Only an earlier -c can have set the identifier at this point, since the default one
            // is built after parsing. Together with the test under 'c', this catches the two
            // options in either order.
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
            // Points into argv rather than to a copy, as do the pidfile and script settings.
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
            client.requested = inet_addr(optarg);
            break;
        case 's':
            client_config.script = optarg;
            break;
        case 'u':
            client.unicast_wish = 1;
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
    // Has to follow read_interface, which fills the address copied into the block.
    if (default_clientid)
        build_default_clientid();
    client_go_background();
    ovrin_sp_setup();
    // A failed fork is only reported; the client goes on.
    if (dhcp_ipc_fork(MODULE_DHCPC) < 0)
        std::perror("fork");
    client_begin();

    for (;;) {
        // client.timeout is a point on client_clock, not a duration: timeout 5000 at clock 4990
        // leaves 10 seconds.
        int64_t remaining = client.timeout - client_clock();
        // Sockets are opened here on demand, so code that changes the listen mode only has to
        // leave client.fd negative.
        if (client.listen != listen_mode::none && client.fd < 0 && !client_open_socket()) {
            ovrin_logging(4, "FATAL: couldn't listen on socket, %m");
            return 0;
        }
        fd_set set;
        FD_ZERO(&set);
        // Stays 0 when the deadline has already passed, which skips select and goes straight to
        // client_timer.
        int result = 0;
        if (remaining > 0) {
            do {
                // select clears the set when it times out, so the descriptors are added again for
                // each chunk.
                int max = ovrin_sp_fd_set(&set, client.fd);
                // Long waits are split: 4000 seconds are waited as 1800, 1800 and 400. The loop
                // ends early once a descriptor is ready or select fails.
                int64_t chunk = remaining < 1800 ? remaining : 1800;
                timeval tv{static_cast<time_t>(chunk), 0};
                result = select(max + 1, &set, nullptr, nullptr, &tv);
                remaining -= chunk;
            } while (remaining > 0 && result == 0);
        }
        int64_t now = client_clock();
        int status = CLIENT_RUNNING;
        // A negative result, such as an interrupted select, matches no branch; the next pass works
        // out the remaining time afresh. When socket and pipe are both ready, the socket goes
        // first and the pipe's byte stays for the next pass.
        if (result == 0)
            status = client_timer(now);
        else if (result > 0 && client.listen != listen_mode::none && FD_ISSET(client.fd, &set))
            status = read_message(now);
        else if (result > 0)
            status = read_signal_pipe(&set);
        if (status != CLIENT_RUNNING)
            return status;
    }
}
