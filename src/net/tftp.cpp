// tftp: gets one file from a TFTP server or puts one to it (octet mode, no
// options), one block in flight at a time.
#include "applets.h"
#include "diag.h"
#include "kx.h"
#include "packets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The transfer runs in lockstep around t.out, which holds the one packet awaiting an answer.
// tftp_main puts the request there and calls exchange until it reports done or fail. exchange
// sends the packet, repeats it on time-outs and passes accepted replies to tftp_on_reply, which
// picks on_data for a get and on_ack for a put. These move the file data, build the next packet in
// t.out and advance t.block, and their verdict tells exchange whether to go on waiting.
int tftp_timeout_ms = 5000;

namespace {

enum : uint16_t { OP_RRQ = 1, OP_WRQ = 2, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5 };

constexpr uint16_t ERR_UNKNOWN_TID = 5;

// Indexed by the error code of the packet, for servers that send a code without a text.
constexpr const char* tftp_error_texts[] = {
    "Undefined error",        "File not found",      "Access violation",    "Disk full or allocation error",
    "Illegal TFTP operation", "Unknown transfer ID", "File already exists", "No such user",
};

int64_t now_ms() { return diag_monotonic_us() / 1000; }

bool build_request(tftp_state& t)
{
    size_t name = std::strlen(t.remote);
    if (name > TFTP_MAX_NAME)
        return false;
    put_be16(t.out, t.put ? OP_WRQ : OP_RRQ);
    std::memcpy(t.out + 2, t.remote, name + 1);
    std::memcpy(t.out + 3 + name, "octet", 6);
    t.out_len = 2 + name + 1 + 6;
    return true;
}

void build_ack(tftp_state& t, uint16_t block)
{
    put_be16(t.out, OP_ACK);
    put_be16(t.out + 2, block);
    t.out_len = TFTP_HEADER;
}

bool send_to(int sock, const void* packet, size_t length, const sockaddr_in& to)
{
    return sendto(sock, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0;
}

// A packet from anyone but the server's address and port is not part of
// this transfer: it is told so and changes nothing.
bool from_server(const tftp_state& t, const sockaddr_in& from)
{
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != t.server.sin_addr.s_addr)
        return false;
    // A server answers the request from a port of its own choosing, so any port on its address is
    // accepted until the first usable reply fixes it.
    return !t.port_known || from.sin_port == t.server.sin_port;
}

// Uses a packet of its own: t.out must stay intact for the next repeat to the real server.
void refuse_stranger(const tftp_state& t, const sockaddr_in& from)
{
    static const char text[] = "Unknown transfer ID";
    uint8_t packet[TFTP_HEADER + sizeof(text)];
    put_be16(packet, OP_ERROR);
    put_be16(packet + 2, ERR_UNKNOWN_TID);
    std::memcpy(packet + TFTP_HEADER, text, sizeof(text));
    send_to(t.sock, packet, sizeof(packet), from);
}

// t.block is the block expected next. That block is written and acknowledged, the one before it is
// only acknowledged again, and any other is ignored.
tftp_verdict on_data(tftp_state& t, uint16_t block, const uint8_t* data, size_t length)
{
    if (block == t.block) {
        // Only now does an existing local file give way.
        if (t.local_fd < 0) {
            t.local_fd = open(t.local, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (t.local_fd < 0)
                kx_perror_msg_and_die("local file");
        }
        // The write comes before the acknowledgement, so the server isn't told of data that failed
        // to reach the file.
        if (kx_full_write(t.local_fd, data, length) < 0) {
            kx_perror_msg("write");
            return tftp_verdict::fail;
        }
        build_ack(t, block);
        t.received = true;
        // A short block ends the file, and a file that is an exact multiple of TFTP_BLOCK ends
        // with an empty one. The verdict is still send, because the last acknowledgement has yet
        // to go out.
        t.finished = length < TFTP_BLOCK;
        ++t.block;
        return tftp_verdict::send;
    }
    // Our acknowledgement was lost: say it again, write nothing.
    if (t.received && block == static_cast<uint16_t>(t.block - 1)) {
        build_ack(t, block);
        return tftp_verdict::send;
    }
    return tftp_verdict::wait;
}

// t.block is the block to send next, so the acknowledgement awaited is for one less. The server's
// answer to the write request carries 0 and releases the first block.
tftp_verdict on_ack(tftp_state& t, uint16_t block)
{
    // A repeated acknowledgement is ignored rather than answered; otherwise each one would send
    // another copy of the data and draw yet more acknowledgements.
    if (block != static_cast<uint16_t>(t.block - 1))
        return tftp_verdict::wait;
    if (t.last_block) {
        t.finished = true;
        return tftp_verdict::done;
    }
    // Reads straight over the previous block, which is no longer needed now that it has been
    // acknowledged.
    ssize_t got = kx_full_read(t.local_fd, t.out + TFTP_HEADER, TFTP_BLOCK);
    if (got < 0) {
        kx_perror_msg("read");
        return tftp_verdict::fail;
    }
    put_be16(t.out, OP_DATA);
    put_be16(t.out + 2, t.block);
    t.out_len = TFTP_HEADER + static_cast<size_t>(got);
    // A short read marks the final block. If the file ends on a block boundary, the next read
    // gives 0 bytes and a bare header goes out, so the server sees the end.
    t.last_block = got < TFTP_BLOCK;
    ++t.block;
    return tftp_verdict::send;
}

// Sends the packet in t.out and waits for the server's answer to it,
// sending again on each time-out: what the answer calls for next.
tftp_verdict exchange(tftp_state& t)
{
    if (!send_to(t.sock, t.out, t.out_len, t.server)) {
        kx_perror_msg("send");
        return tftp_verdict::fail;
    }
    // The last acknowledgement of a get is answered by nothing.
    if (t.finished)
        return tftp_verdict::done;
    // Counts time-outs, not sends: the last one fails without a repeat, so a packet goes out at
    // most TFTP_RETRIES times.
    int retries = TFTP_RETRIES;
    // The deadline is set once per send, so strangers' packets and stale blocks can't stretch the
    // wait.
    int64_t deadline = now_ms() + tftp_timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        pollfd p{t.sock, POLLIN, 0};
        // With no time left, the poll is skipped and the case is handled as a time-out.
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            kx_perror_msg("select");
            return tftp_verdict::fail;
        }
        if (ready == 0) {
            kx_error_msg("timeout");
            if (--retries == 0) {
                kx_error_msg("last timeout");
                return tftp_verdict::fail;
            }
            if (!send_to(t.sock, t.out, t.out_len, t.server)) {
                kx_perror_msg("send");
                return tftp_verdict::fail;
            }
            deadline = now_ms() + tftp_timeout_ms;
            continue;
        }
        uint8_t in[TFTP_PACKET];
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        ssize_t got = recvfrom(t.sock, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (got < 0) {
            kx_perror_msg("recvfrom");
            return tftp_verdict::fail;
        }
        if (!from_server(t, from)) {
            refuse_stranger(t, from);
            continue;
        }
        // tftp_on_reply reads a full header and subtracts its length, so shorter packets must stop
        // here.
        if (got < TFTP_HEADER)
            continue;
        // From here on the server's sending port is both the address for later packets and part of
        // the test in from_server.
        if (!t.port_known) {
            t.server.sin_port = from.sin_port;
            t.port_known = true;
        }
        tftp_verdict v = tftp_on_reply(t, in, static_cast<size_t>(got));
        if (v != tftp_verdict::wait)
            return v;
    }
}

} // namespace

// Needs at least TFTP_HEADER bytes, or the length subtractions would wrap. An ERROR packet ends
// the transfer whichever way it runs; a data or acknowledgement packet that doesn't fit the
// direction is ignored.
tftp_verdict tftp_on_reply(tftp_state& t, const uint8_t* in, size_t length)
{
    uint16_t opcode = get_be16(in), value = get_be16(in + 2);
    if (opcode == OP_ERROR) {
        const char* text = reinterpret_cast<const char*>(in + TFTP_HEADER);
        // The text may lack its closing null, so the search is bounded by the packet and the
        // length is passed to the print.
        int text_len = static_cast<int>(strnlen(text, length - TFTP_HEADER));
        if (text_len)
            kx_error_msg("server says: %.*s", text_len, text);
        else if (value < sizeof(tftp_error_texts) / sizeof(tftp_error_texts[0]))
            kx_error_msg("server says: %s", tftp_error_texts[value]);
        return tftp_verdict::fail;
    }
    if (!t.put && opcode == OP_DATA)
        return on_data(t, value, in + TFTP_HEADER, length - TFTP_HEADER);
    if (t.put && opcode == OP_ACK)
        return on_ack(t, value);
    return tftp_verdict::wait;
}

int tftp_main(int argc, char** argv)
{
    static tftp_state t;
    bool get = false, put = false;
    int opt;
    // The last of -g and -p wins, since each clears the other.
    while ((opt = getopt(argc, argv, "gpl:r:")) != -1) {
        switch (opt) {
        case 'g':
            get = true;
            put = false;
            break;
        case 'p':
            put = true;
            get = false;
            break;
        case 'l':
            t.local = optarg;
            break;
        case 'r':
            t.remote = optarg;
            break;
        default:
            break; // getopt has said what was wrong
        }
    }
    // One name serves for both sides if only one is given; with neither, t.local stays null and
    // the usage is shown below.
    if (!t.local)
        t.local = t.remote;
    if (!t.remote)
        t.remote = t.local;
    if ((!get && !put) || optind >= argc || !t.local)
        kx_show_usage();
    t.put = put;
    bool std_stream = std::strcmp(t.local, "-") == 0;
    // A put opens its file now, so a missing one fails before any packet is sent. A get to a named
    // file leaves the opening to on_data, so a refused request doesn't empty an existing file.
    if (put)
        t.local_fd = std_stream ? 0 : open(t.local, O_RDONLY);
    else if (std_stream)
        t.local_fd = 1;
    if (put && t.local_fd < 0)
        kx_perror_msg_and_die("local file");

    hostent* hp = xgethostbyname(argv[optind]);
    t.server.sin_family = AF_INET;
    std::memcpy(&t.server.sin_addr, hp->h_addr_list[0], sizeof(t.server.sin_addr));
    // The port word is optional; without it, the null pointer that ends argv is passed. 69 is the
    // standard TFTP port.
    t.server.sin_port = kx_lookup_port(argv[optind + 1], "udp", 69);

    t.sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (t.sock < 0) {
        kx_perror_msg("socket");
        return 1;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The port in this address is 0, so the kernel picks a free one.
    bind(t.sock, reinterpret_cast<sockaddr*>(&any), sizeof(any));

    if (!build_request(t)) {
        kx_error_msg("too long remote-filename");
        return 1;
    }
    // A send verdict means t.out already holds the next packet, so the loop just calls exchange
    // again.
    for (;;) {
        tftp_verdict v = exchange(t);
        if (v == tftp_verdict::done)
            return 0;
        if (v == tftp_verdict::fail)
            return 1;
    }
}
