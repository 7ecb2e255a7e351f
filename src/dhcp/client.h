// The DHCP client's state machine: its state in one record, one routine that
// enters a state, and the clock and sends as seams that the tests replace.
// ovrinc.cpp reads the command line, runs the select loop and hands each
// timer expiry, message and command to the routines below.
//
// Times are whole seconds of the client's clock (uptime). Addresses stay in
// network order.
#pragma once

#include "dhcp.h"

#include <cstdint>

enum class client_state : int32_t {
    selecting = 0, // sending DISCOVER
    requesting = 1,
    bound = 2,
    renewing = 3,
    rebinding = 4,
    reboot = 5, // never entered
    renew_requested = 6,
    released = 7,
};

enum class listen_mode : int32_t { none = 0, kernel = 1, raw = 2 };

struct client_record {
    client_state state = client_state::selecting;
    uint32_t xid = 0;       // of the current exchange
    uint32_t lease = 0;     // seconds
    uint32_t t1 = 0;        // seconds after start
    uint32_t t2 = 0;        // seconds after start
    int64_t start = 0;      // clock second of the ACK
    uint32_t server = 0;    // option 54 of the last OFFER, ACK or NAK
    uint32_t requested = 0; // from -r, each OFFER and ACK; 0 after NAK and DECLINE
    int64_t timeout = 0;    // when the state's timer runs out (wide: start + t1 of a long lease passes 2^31)
    int32_t packet_num = 0; // messages sent in the current cycle
    listen_mode listen = listen_mode::none;
    int fd = -1;              // the socket of the listen mode, -1 while closed
    int32_t failed_count = 0; // searches that found no server since the last ACK
    int32_t unicast_wish = 0; // -u, commands 3 and 4
};

extern client_record client;

constexpr int64_t CLIENT_NEVER = 2147483647;
// What the routines below give while the client goes on; any other value
// is the command's exit status.
constexpr int CLIENT_RUNNING = -1;

// Seams: the clock, and everything the state machine sends or opens.
extern long (*client_clock)();
struct client_sender {
    int (*discover)(uint32_t xid, uint32_t requested);
    int (*selecting)(uint32_t xid, uint32_t server, uint32_t requested);
    int (*renew)(uint32_t xid, uint32_t server, uint32_t ciaddr);
    int (*release)(uint32_t server, uint32_t ciaddr);
    int (*decline)(uint32_t xid, uint32_t server, uint32_t requested);
    int (*arpping)(uint32_t yiaddr, const uint8_t* ignore_mac, uint32_t ip, const uint8_t* mac, const char* interface);
    int (*report)(dhcp_message* message, client_event event); // a result record to the control daemon
    int (*open_socket)(listen_mode mode);                     // a descriptor, or -1
    void (*detach)();                                         // into the background
};
extern client_sender client_sends;
extern const client_sender client_real_sends;

// The transition: state, timer, packet count and listen mode of the state
// entered. Entering selecting from another state opens a fresh socket.
void client_enter(client_state next, int64_t timeout);
// Closes the socket (the loop opens the mode's socket again) and keeps mode.
void client_set_listen(listen_mode mode);
// Opens the socket of the current listen mode; false when that fails.
bool client_open_socket();

// The first step after start-up: selecting at once, "deconfig" reported.
void client_begin();
// The current state's timer ran out at now.
int client_timer(int64_t now);
// A message read from the socket at now.
int client_receive(dhcp_message* message, int64_t now);
// The control daemon's renew and release commands.
void client_request_renew();
void client_release_lease();
void client_go_background();
