// ping: sends ICMP echo requests to one IPv4 host once a second, prints the
// replies and ends with statistics.
#include "applets.h"
#include "diag.h"
#include "kx.h"
#include "packets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each echo goes out through ping_send_echo, which also tells the main loop how many milliseconds
// to wait before its next step. Between sends, ping_main waits on the socket and hands each
// datagram that arrives to ping_receive, which filters it, updates the counters in the shared
// ping_state and prints a line. The loop ends on an interrupt, when enough distinct replies are
// in, or when the wait after the last echo runs out. ping_report then turns the counters into the
// statistics and the exit status.
constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr size_t ICMP_HEADER_LEN = 8;
constexpr size_t STAMP_LEN = 8;

// Indexed by the ICMP type number, so the gaps must stay: type 11 has to land on "Time Exceeded".
constexpr const char* icmp_type_names[] = {
    "Echo Reply",
    nullptr,
    nullptr,
    "Destination Unreachable",
    "Source Quench",
    "Redirect (change route)",
    nullptr,
    nullptr,
    "Echo Request",
    nullptr,
    nullptr,
    "Time Exceeded",
    "Parameter Problem",
    "Timestamp Request",
    "Timestamp Reply",
    "Information Request",
    "Information Reply",
    "Address Mask Request",
    "Address Mask Reply",
};

// Null rows and types past the table's end both give the fallback text. Only the upper bound is
// tested, so the type must not be negative; ping_receive passes an unsigned byte.
const char* icmp_type_name(int type)
{
    constexpr int rows = sizeof(icmp_type_names) / sizeof(icmp_type_names[0]);
    const char* name = type < rows ? icmp_type_names[type] : nullptr;
    return name ? name : "unknown ICMP type";
}

void monotonic_timeval(timeval* now)
{
    int64_t us = diag_monotonic_us();
    now->tv_sec = static_cast<time_t>(us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

ssize_t send_echo(int fd, const void* packet, size_t length, const sockaddr_in* to)
{
    return sendto(fd, packet, length, 0, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
}

// The table is a ring of bits, so sequence numbers that differ by a multiple of
// PING_DUP_TABLE_BITS share one. A set bit means a reply for that slot has been counted since its
// last send.
bool dup_bit(const ping_state& st, unsigned seq)
{
    unsigned bit = seq % PING_DUP_TABLE_BITS;
    return st.rcvd_tbl[bit / 8] & (1u << (bit % 8));
}
void set_dup_bit(ping_state& st, unsigned seq, bool on)
{
    unsigned bit = seq % PING_DUP_TABLE_BITS;
    if (on)
        st.rcvd_tbl[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    else
        st.rcvd_tbl[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
}

// The data size: a whole decimal number that leaves room for the IPv4 and
// ICMP headers, else the usage.
int parse_size(const char* text)
{
    char* end;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end || errno || v < 0 || v > PING_MAX_DATALEN)
        kx_show_usage();
    return static_cast<int>(v);
}

} // namespace

// ping_send_echo and ping_receive reach the clock and the socket through these two pointers, so
// both can be replaced without touching the packet code. The clock that stamps an echo must also
// be the one that times its reply.
void (*ping_clock)(timeval*) = monotonic_timeval;
ssize_t (*ping_send)(int, const void*, size_t, const sockaddr_in*) = send_echo;

// Builds and sends one echo, then returns the milliseconds to wait: 1000 while more are due, 10000
// for late replies after the last. With a count of 3, the first two calls return 1000 and the
// third sets last_sent and returns 10000. A count of 0 has no last echo.
int ping_send_echo(ping_state& st)
{
    size_t length = ICMP_HEADER_LEN + static_cast<size_t>(st.datalen);
    static uint8_t* packet;
    static size_t room;
    // The buffer is kept between calls and replaced only when a longer packet is needed; its old
    // contents need no copying because every byte is written again below.
    if (room < length) {
        std::free(packet);
        packet = static_cast<uint8_t*>(xmalloc(length));
        room = length;
    }
    // The sequence field has 16 bits, so the number after 65535 is 0 while ntransmitted counts on.
    uint16_t seq = static_cast<uint16_t>(st.ntransmitted++);
    // The slot may still be set from an earlier number that shares it; left set, the first reply
    // to this echo would be counted as a duplicate.
    set_dup_bit(st, seq, false);
    packet[0] = ICMP_ECHO_REQUEST;
    packet[1] = 0;
    put_be16(packet + 2, 0);
    put_be16(packet + 4, st.ident);
    put_be16(packet + 6, seq);
    uint8_t* data = packet + ICMP_HEADER_LEN;
    for (int i = 0; i < st.datalen; ++i)
        data[i] = static_cast<uint8_t>(i);
    // The send time travels in the first eight data bytes, over the pattern, and comes back in the
    // reply, so no table of send times is kept. Smaller echoes go without timing.
    if (st.datalen >= static_cast<int>(STAMP_LEN)) {
        timeval now;
        ping_clock(&now);
        put_be32(data, static_cast<uint32_t>(now.tv_sec));
        put_be32(data + 4, static_cast<uint32_t>(now.tv_usec));
    }
    // This comes last because the sum covers the whole packet, with its own field still zero from
    // above.
    put_be16(packet + 2, checksum(packet, static_cast<int>(length)));

    ssize_t wrote = ping_send(st.fd, packet, length, &st.dest);
    if (wrote < 0)
        kx_perror_msg_and_die("sendto");
    if (static_cast<size_t>(wrote) != length)
        kx_error_msg_and_die("ping wrote %d chars; %d expected", static_cast<int>(wrote), static_cast<int>(length));
    if (st.count == 0 || st.ntransmitted < st.count)
        return 1000;
    st.last_sent = true;
    return 10000;
}

// Expects a datagram that begins with its IPv4 header. Anything too short, or carrying another
// identifier, is dropped silently; other ICMP types that pass are reported but not counted.
void ping_receive(ping_state& st, const uint8_t* datagram, size_t length, const sockaddr_in& from)
{
    if (length < static_cast<size_t>(st.datalen) + ICMP_HEADER_LEN)
        return;
    // The low four bits give the IPv4 header length in 32-bit words: 0x45 means 5 words, or 20
    // bytes, and options make it longer.
    size_t hlen = static_cast<size_t>(datagram[0] & 0x0f) * 4;
    // Judged on the bytes that arrived: the ICMP header must be there whole.
    if (hlen < 20 || length < hlen + ICMP_HEADER_LEN)
        return;
    const uint8_t* icmp = datagram + hlen;
    if (get_be16(icmp + 4) != st.ident)
        return;
    uint8_t type = icmp[0];
    // A host that pings itself can also see its own requests arrive, with the same identifier.
    if (type == ICMP_ECHO_REQUEST)
        return;
    if (type != ICMP_ECHO_REPLY) {
        kx_error_msg("Warning: Got ICMP %d (%s)", type, icmp_type_name(type));
        return;
    }

    uint16_t seq = get_be16(icmp + 6);
    ++st.nreceived;
    bool timed = st.datalen >= static_cast<int>(STAMP_LEN) && length >= hlen + ICMP_HEADER_LEN + STAMP_LEN;
    uint32_t t = 0;
    if (timed) {
        timeval now;
        ping_clock(&now);
        const uint8_t* stamp = icmp + ICMP_HEADER_LEN;
        // The difference is taken field by field with a borrow. Sent at 5 s 900000 us and back at
        // 6 s 100000 us gives 1 s and -800000 us, then 0 s and 200000 us.
        long sec = static_cast<long>(now.tv_sec) - static_cast<long>(get_be32(stamp));
        long usec = static_cast<long>(now.tv_usec) - static_cast<long>(get_be32(stamp + 4));
        if (usec < 0) {
            --sec;
            usec += 1000000;
        }
        // Times are kept in tenths of a millisecond: 200000 us becomes 2000, printed as 200.0 ms.
        t = static_cast<uint32_t>(sec * 10000 + usec / 100);
        st.tsum += t;
        if (t < st.tmin)
            st.tmin = t;
        if (t > st.tmax)
            st.tmax = t;
    }
    // The reply was counted before this test, so a duplicate moves from nreceived to nrepeats.
    // That keeps nreceived a count of distinct replies, which both the loss figure and the stop at
    // the count rely on.
    bool dup = dup_bit(st, seq);
    if (dup) {
        ++st.nrepeats;
        --st.nreceived;
    } else {
        set_dup_bit(st, seq, true);
    }
    // Quiet mode leaves only here, after the counters are updated, so the final statistics stay
    // complete.
    if (st.quiet)
        return;
    std::printf("%d bytes from %s: icmp_seq=%u", static_cast<int>(length - hlen), inet_ntoa(from.sin_addr), seq);
    std::printf(" ttl=%d", datagram[8]);
    if (timed)
        std::printf(" time=%lu.%lu ms", static_cast<unsigned long>(t / 10), static_cast<unsigned long>(t % 10));
    if (dup)
        std::printf(" (DUP!)");
    std::printf("\n");
    std::fflush(stdout);
}

// Returns the exit status: 0 if at least one reply was counted, otherwise 1. SIGINT is ignored
// first so that another interrupt can't cut the report short.
int ping_report(const ping_state& st)
{
    signal(SIGINT, SIG_IGN);
    std::printf("\n--- %s ping statistics ---\n", st.hostname);
    std::printf("%ld packets transmitted, ", static_cast<long>(st.ntransmitted));
    std::printf("%ld packets received, ", static_cast<long>(st.nreceived));
    if (st.nrepeats)
        std::printf("%ld duplicates, ", static_cast<long>(st.nrepeats));
    if (st.ntransmitted)
        std::printf("%ld%% packet loss\n",
                    static_cast<long>(st.ntransmitted - st.nreceived) * 100 / static_cast<long>(st.ntransmitted));
    // Echoes too small for the send time carry no reply times.
    if (st.nreceived && st.tmin != 0xffffffffu) {
        // tsum includes the times of duplicates, so they must be in the divisor too.
        uint32_t avg = st.tsum / static_cast<uint32_t>(st.nreceived + st.nrepeats);
        std::printf("round-trip min/avg/max = %lu.%lu/%lu.%lu/%lu.%lu ms\n", static_cast<unsigned long>(st.tmin / 10),
                    static_cast<unsigned long>(st.tmin % 10), static_cast<unsigned long>(avg / 10),
                    static_cast<unsigned long>(avg % 10), static_cast<unsigned long>(st.tmax / 10),
                    static_cast<unsigned long>(st.tmax % 10));
    }
    std::fflush(stdout);
    return st.nreceived ? 0 : 1;
}

int ping_main(int argc, char** argv)
{
    static ping_state st;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        switch (argv[i][1]) {
        case 'q':
            st.quiet = true;
            break;
        case 'c':
            if (++i >= argc)
                kx_show_usage();
            // The value is the next word, which the increment above has already stepped to.
            st.count = std::atoi(argv[i]);
            break;
        case 's':
            if (++i >= argc)
                kx_show_usage();
            st.datalen = parse_size(argv[i]);
            break;
        default:
            kx_show_usage();
        }
    }
    if (i >= argc)
        kx_show_usage();
    // The low 16 bits of the process ID mark this process's echoes, so that replies meant for
    // another ping are told apart.
    st.ident = static_cast<uint16_t>(getpid() & 0xffff);

    st.fd = create_icmp_socket();
    hostent* hp = xgethostbyname(argv[i]);
    if (hp->h_addrtype != AF_INET)
        kx_error_msg_and_die("unknown address type; only AF_INET is currently supported.");
    st.dest.sin_family = AF_INET;
    std::memcpy(&st.dest.sin_addr, hp->h_addr_list[0], sizeof(st.dest.sin_addr));
    // This keeps a pointer, not a copy, so the resolver's result must stay untouched until
    // ping_report has printed it.
    st.hostname = hp->h_name;

    int on = 1, rcvbuf = 48 * 1024;
    setsockopt(st.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    setsockopt(st.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    std::printf("PING %s (%s): %d data bytes\n", st.hostname, inet_ntoa(st.dest.sin_addr), st.datalen);

    sigset_t waiting;
    diag_catch_interrupt(&waiting);

    // Leaves room beyond the data for the longest IPv4 header, 60 bytes, and the 8 bytes of the
    // ICMP header.
    size_t room = static_cast<size_t>(st.datalen) + 136;
    auto* packet = static_cast<uint8_t*>(xmalloc(room));
    auto ms_now = [] { return diag_monotonic_us() / 1000; };
    int64_t next = ms_now() + ping_send_echo(st);
    while (!diag_interrupted) {
        int64_t now = ms_now();
        // The deadline is checked before waiting, so a steady stream of replies can't hold up the
        // next echo. After the last echo, the same deadline ends the program.
        if (now >= next) {
            if (st.last_sent)
                break;
            // Counted from now rather than from the missed deadline, so a delay isn't followed by
            // a burst of echoes.
            next = now + ping_send_echo(st);
            continue;
        }
        pollfd p{st.fd, POLLIN, 0};
        timespec ts{static_cast<time_t>((next - now) / 1000), static_cast<long>((next - now) % 1000) * 1000000};
        // ppoll puts the waiting mask in place only for the wait and in one step with it, so an
        // interrupt it lets through ends the wait. That and a time-out both go back to the loop's
        // tests.
        if (ppoll(&p, 1, &ts, &waiting) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        ssize_t got = recvfrom(st.fd, packet, room, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (got < 0) {
            if (errno != EINTR)
                kx_perror_msg("recvfrom");
            continue;
        }
        ping_receive(st, packet, static_cast<size_t>(got), from);
        if (st.count > 0 && st.nreceived >= st.count)
            break;
    }
    std::exit(ping_report(st));
}
