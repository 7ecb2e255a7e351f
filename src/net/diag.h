// The network diagnostics: arping, ping and tftp. Each command keeps its
// state in one record; the clock, the sends and the reply wait are seams
// that tests replace, so schedules are checked without waiting real seconds.
//
// Addresses stay in network order as the kernel gives them; numbers on the
// wire go through htons/htonl.
#pragma once

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

// ---- arping ----------------------------------------------------------------

struct arping_state {
    int fd = -1;       // link socket
    sockaddr_ll me{};  // own link address
    sockaddr_ll he{};  // where probes go: broadcast until a reply is learned
    uint32_t src = 0;  // sender protocol address of the probes
    uint32_t dst = 0;  // the address asked for
    int64_t start = 0; // microseconds of the first timer call, 0 before
    int64_t last = 0;  // microseconds before the last whole send, 0 before
    int count = -1;    // remaining timer calls; negative: no limit
    int timeout = 0;   // seconds, 0: none
    bool dad = false, unsolicited = false, advert = false, quiet = false;
    bool quit_on_reply = false, broadcast_only = false, unicasting = false;
    int sent = 0, brd_sent = 0, received = 0, brd_recv = 0, req_recv = 0;
    bool done = false; // set where the command must stop
};

// Microseconds of a monotonic clock.
extern int64_t (*arping_clock)();
// Sends one probe; the byte count or -1.
extern ssize_t (*arping_send)(int fd, const void* packet, size_t length, const sockaddr_ll* to);

// The once-a-second timer: decides whether to stop (sets done), sends a
// probe when none went out in the last 500 ms.
void arping_timer(arping_state& st);
// Judges one received packet by the bytes that arrived: 1 when accepted
// (printed and counted, done set when stopping at the first reply), else 0.
int arping_receive(arping_state& st, const uint8_t* packet, size_t length, const sockaddr_ll& from);
// Prints the statistics (unless quiet) and answers the exit status.
int arping_finish(const arping_state& st);

// ---- ping ------------------------------------------------------------------

constexpr int PING_DEFAULT_DATALEN = 56;
// The largest echo whose reply still fits an IPv4 datagram.
constexpr int PING_MAX_DATALEN = 65507;
constexpr int PING_DUP_TABLE_BITS = 1024;

struct ping_state {
    int fd = -1;
    sockaddr_in dest{};
    const char* hostname = "";
    int datalen = PING_DEFAULT_DATALEN;
    int count = 0; // echoes to send, 0: no limit
    bool quiet = false;
    uint16_t ident = 0;
    int32_t ntransmitted = 0, nreceived = 0, nrepeats = 0;
    // Reply times in units of 100 microseconds.
    uint32_t tmin = 0xffffffffu, tmax = 0, tsum = 0;
    uint8_t rcvd_tbl[PING_DUP_TABLE_BITS / 8] = {};
    bool last_sent = false; // the final echo is out: only its grace time is left
};

// The sending moment and now, as the echo carries them.
extern void (*ping_clock)(timeval* now);
// Sends one echo; the byte count or -1.
extern ssize_t (*ping_send)(int fd, const void* packet, size_t length, const sockaddr_in* to);

// Sends the next echo (the process ends when the send fails) and answers
// the milliseconds until the timer's next call: 1000, or 10000 after the
// last echo of a count.
int ping_send_echo(ping_state& st);
// Handles one received IPv4 datagram (IP header included).
void ping_receive(ping_state& st, const uint8_t* datagram, size_t length, const sockaddr_in& from);
// Prints the statistics and answers the exit status.
int ping_report(const ping_state& st);

// ---- tftp ------------------------------------------------------------------

constexpr int TFTP_BLOCK = 512;
constexpr int TFTP_MAX_NAME = 506;
constexpr int TFTP_RETRIES = 5;

constexpr int TFTP_HEADER = 4;
constexpr int TFTP_PACKET = TFTP_HEADER + TFTP_BLOCK;

struct tftp_state {
    bool put = false;
    const char* local = nullptr;
    const char* remote = nullptr;
    int local_fd = -1; // a get opens it at its first block
    int sock = -1;
    sockaddr_in server{}; // the port becomes the one of the server's first reply
    bool port_known = false;
    uint16_t block = 1; // get: the block awaited; put: the next block to send
    bool received = false;
    bool last_block = false; // put: the short block went out
    bool finished = false;
    uint8_t out[TFTP_PACKET]; // the packet to send next
    size_t out_len = 0;
};

// What a packet from the server calls for: keep waiting, send t.out, or end.
enum class tftp_verdict { wait, send, done, fail };

// How long one wait for a reply lasts.
extern int tftp_timeout_ms;

// Judges one packet from the server's address and port, of at least
// TFTP_HEADER bytes (nothing past length is read); writes or reads the
// local file as the transfer goes on.
tftp_verdict tftp_on_reply(tftp_state& t, const uint8_t* in, size_t length);

// ---- shared by the three -----------------------------------------------------

// Microseconds of the monotonic clock.
int64_t diag_monotonic_us();
// Set by SIGINT once diag_catch_interrupt has run.
extern volatile sig_atomic_t diag_interrupted;
// Catches SIGINT and blocks it outside the wait, so a packet in hand is
// never cut short: waiting receives the mask to wait with (ppoll).
void diag_catch_interrupt(sigset_t* waiting);
