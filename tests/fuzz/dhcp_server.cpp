// DHCP messages as the server receives them on its UDP socket, handled as
// its main loop handles them: up to four in a row against one lease table,
// the clock moving between them. Replies go nowhere: packet sockets are
// refused and the private network has no address to send from.
//
// Input: a byte giving the number of messages and the probe's answers
// (bit 0-1: count - 1; the other bits: which ARP probes find a host), then
// the messages, cut into equal parts.
#include "dhcp_harness.h"
#include "server.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

long now;
long fake_clock() { return now; }
unsigned probe_answers;
int fake_arpping(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const char*)
{
    probe_answers = probe_answers >> 1 | (probe_answers & 1) << 5;
    return probe_answers & 1 ? 0 : 1;
}

std::vector<lease_record> table;

// The table after any message: names ended, addresses from the pool and
// never the server's own, known states.
void check_table()
{
    uint32_t first = ntohl(server_config.start), last = ntohl(server_config.end);
    for (const lease_record& l : table) {
        if (l.hostname[31] != '\0')
            abort();
        if (l.yiaddr && (ntohl(l.yiaddr) < first || ntohl(l.yiaddr) > last || l.yiaddr == server_config.server))
            abort();
        if (l.state != LEASE_FREE && l.state != LEASE_OFFERED && l.state != LEASE_ACKED && l.state != LEASE_IN_USE)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::quiet_dhcp();
    server_config = server_config_t{};
    // The server's own address inside the pool: it must never be handed out.
    server_config.start = inet_addr("192.168.1.10");
    server_config.end = inet_addr("192.168.1.20");
    server_config.server = inet_addr("192.168.1.14");
    server_config.max_leases = 8;
    server_config.lease = 600;
    server_config.min_lease = 60;
    server_config.offer_time = 60;
    server_config.decline_time = 60;
    server_config.conflict_time = 60;
    server_config.ifindex = 1;
    static char lo[] = "lo";
    server_config.interface = lo;
    static const uint8_t fixed_mac[6] = {2, 0, 0, 0, 0, 7};
    addStaticLease(&server_config.static_leases, fixed_mac, inet_addr("192.168.1.15"));
    table.resize(server_config.max_leases);
    leases = table.data();
    server_clock = fake_clock;
    server_arpping = fake_arpping;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4 * 1100)
        return 0;
    size_t count = (data[0] & 3) + 1;
    probe_answers = data[0] >> 2;
    std::fill(table.begin(), table.end(), lease_record{});
    now = 1000;
    size_t part = (size - 1) / count;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* bytes = data + 1 + i * part;
        dhcp_message m;
        if (get_packet(&m, kxfuzz::datagram(bytes, part)) < 0)
            continue;
        handle_server_message(&m);
        check_table();
        now += bytes[0] % 128;
    }
    return 0;
}
