// The server's lease table (fixed slots, searched in order), the static
// leases, and the export of acknowledged leases into the control daemon's
// shared segment.
#include "server.h"

#include "kx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

// Keeps the server's leases in an array of server_config.max_leases slots and picks addresses for
// clients. A slot counts as free once its expiry lies before now, so zeroing a slot frees it and
// no free list is needed. add_lease first clears the slots of the same client or address, then
// takes the one that expired longest ago. find_address walks the pool past leased, static and
// probed addresses, and write_leases copies acknowledged leases to leases_shm, which
// dhcps_shm_init has to set beforehand.
lease_record* leases;
lease_record* leases_shm;
const char blank_host_name[32] = {};
const uint8_t blank_chaddr[16] = {};

long (*server_clock)() = uptime;
int (*server_arpping)(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const char*) = arpping;
const server_sender server_real_sends = {raw_packet, kernel_packet, arp_request};
server_sender server_sends = server_real_sends;

namespace {

uint32_t now() { return static_cast<uint32_t>(server_clock()); }

bool is_zero(const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (bytes[i])
            return false;
    return true;
}

// A slot that add_lease would free first for this client or address.
bool holds(const lease_record& slot, const uint8_t* chaddr, uint32_t yiaddr)
{
    // A blank chaddr or a zero yiaddr matches nothing on its side; otherwise clearing by address
    // alone would also wipe each slot with a blank chaddr.
    return (!is_zero(chaddr, 16) && std::memcmp(slot.chaddr, chaddr, 16) == 0) || (yiaddr && slot.yiaddr == yiaddr);
}

} // namespace

int dhcps_shm_init()
{
    // With flags 0 the segment must already exist; it is not created here.
    int id = shmget(IPC_SHM_KEY, IPC_SHM_SIZE, 0);
    if (id < 0) {
        std::perror("shmget");
        return -1;
    }
    void* segment = shmat(id, nullptr, 0);
    if (segment == reinterpret_cast<void*>(-1)) {
        std::perror("shmat");
        return -1;
    }
    // The table and the all-zero record that ends every export.
    if ((static_cast<uint64_t>(server_config.max_leases) + 1) * sizeof(lease_record) >
        static_cast<uint64_t>(IPC_SHM_SIZE)) {
        std::puts("two many clients");
        shmdt(segment);
        return -1;
    }
    // Set only after the size check, so a failed call leaves the pointer as it was.
    leases_shm = static_cast<lease_record*>(segment);
    return 0;
}

lease_record* add_lease(uint32_t state, const char* hostname, const uint8_t* chaddr, uint32_t yiaddr, uint32_t seconds)
{
    // This zeroes matching slots before the arguments are copied, so hostname and chaddr must not
    // point into the table. hostname must also have as many readable bytes as the slot's field,
    // since the copy does not stop at a terminator.
    clear_lease(chaddr, yiaddr);
    lease_record* slot = oldest_expired_lease();
    if (!slot)
        return nullptr;
    slot->state = state;
    std::memcpy(slot->hostname, hostname, sizeof(slot->hostname));
    std::memcpy(slot->chaddr, chaddr, sizeof(slot->chaddr));
    slot->yiaddr = yiaddr;
    uint64_t expires = static_cast<uint64_t>(now()) + seconds;
    // The sum is made in 64 bits and capped. In 32 bits, a clock of 1000 plus 0xffffffff seconds
    // would wrap to 999 and the lease would be expired at once.
    slot->expires = expires > LEASE_NEVER ? LEASE_NEVER : static_cast<uint32_t>(expires);
    return slot;
}

void clear_lease(const uint8_t* chaddr, uint32_t yiaddr)
{
    for (uint32_t i = 0; i < server_config.max_leases; ++i)
        if (holds(leases[i], chaddr, yiaddr))
            std::memset(&leases[i], 0, sizeof(lease_record));
}

lease_record* oldest_expired_lease()
{
    lease_record* oldest = nullptr;
    // The limit starts at now and drops with each hit. At time 100, expiries 90, 40 and 60 give
    // the slot with 40; a slot expiring at exactly 100 is still in force. The result is null when
    // no slot has expired.
    uint32_t limit = now();
    for (uint32_t i = 0; i < server_config.max_leases; ++i) {
        if (leases[i].expires < limit) {
            limit = leases[i].expires;
            oldest = &leases[i];
        }
    }
    return oldest;
}

int lease_expired(const lease_record* lease) { return lease->expires < now(); }

// Only slots that hold an address count: a free or zeroed slot must never
// match a message whose chaddr happens to be blank.
lease_record* find_lease_by_chaddr(const uint8_t* chaddr)
{
    if (is_zero(chaddr, 16))
        return nullptr;
    for (uint32_t i = 0; i < server_config.max_leases; ++i)
        if (leases[i].yiaddr && std::memcmp(leases[i].chaddr, chaddr, 16) == 0)
            return &leases[i];
    return nullptr;
}

lease_record* find_lease_by_yiaddr(uint32_t yiaddr)
{
    // Free slots hold address 0, so a search for 0 would return one of them as a lease.
    if (!yiaddr)
        return nullptr;
    for (uint32_t i = 0; i < server_config.max_leases; ++i)
        if (leases[i].yiaddr == yiaddr)
            return &leases[i];
    return nullptr;
}

// Tells whether add_lease would find a slot, without changing the table: a slot held by this
// client or address counts because add_lease clears it first.
bool lease_slot_available(const uint8_t* chaddr, uint32_t yiaddr)
{
    uint32_t limit = now();
    for (uint32_t i = 0; i < server_config.max_leases; ++i)
        if (holds(leases[i], chaddr, yiaddr) || leases[i].expires < limit)
            return true;
    return false;
}

bool in_pool(uint32_t addr)
{
    // Compared in host order, as network-order values do not sort by address on a little-endian
    // machine. Both ends belong to the pool.
    uint32_t a = ntohl(addr);
    return a >= ntohl(server_config.start) && a <= ntohl(server_config.end);
}

// Returns an address in network order, 0 when the pool has none to give, or ADDRESS_WAITING while
// a probe is undecided. With take_expired set, addresses of expired leases are considered too.
uint32_t find_address(dhcp_message* request, int take_expired)
{
    // Counted in 64 bits so that a pool ending at 255.255.255.255 ends.
    uint64_t last = ntohl(server_config.end);
    for (uint64_t a = ntohl(server_config.start); a <= last; ++a) {
        uint32_t addr = htonl(static_cast<uint32_t>(a));
        uint8_t low = static_cast<uint8_t>(a);
        // Goes by the last octet alone, whatever the subnet mask, so in a pool wider than 256
        // addresses the inner .0 and .255 are skipped as well.
        if (low == 0 || low == 255)
            continue;
        if (reservedIp(server_config.static_leases, addr))
            continue;
        // The interface's own address is never handed out: it would not
        // answer its own probe.
        if (addr == server_config.server)
            continue;
        lease_record* lease = find_lease_by_yiaddr(addr);
        if (lease && !(take_expired && lease_expired(lease)))
            continue;
        // Being probed for another client is being taken.
        if (probe_reserved(addr, request->chaddr))
            continue;
        int used = check_ip(request, addr);
        // The scan stops here instead of trying the next address; another call starts again from
        // the beginning of the pool.
        if (used == PROBE_WAITING)
            return ADDRESS_WAITING;
        if (used)
            continue;
        return addr;
    }
    return 0;
}

int addStaticLease(static_lease_node** head, const uint8_t* mac, uint32_t ip)
{
    auto* node = static_cast<static_lease_node*>(xmalloc(sizeof(static_lease_node)));
    node->mac = static_cast<uint8_t*>(xmalloc(6));
    std::memcpy(node->mac, mac, 6);
    node->ip = static_cast<uint32_t*>(xmalloc(sizeof(uint32_t)));
    *node->ip = ip;
    node->next = nullptr;
    node->line = 0;
    // Appends at the tail, so when a MAC is listed twice getIpByMac returns the entry added first.
    while (*head)
        head = &(*head)->next;
    *head = node;
    return 1;
}

uint32_t getIpByMac(static_lease_node* list, const uint8_t* mac)
{
    for (; list; list = list->next)
        if (std::memcmp(list->mac, mac, 6) == 0)
            return *list->ip;
    return 0;
}

uint32_t static_address(const uint8_t* chaddr)
{
    uint32_t ip = getIpByMac(server_config.static_leases, chaddr);
    // A static entry naming the server's own address is treated as no entry.
    return ip == server_config.server ? 0 : ip;
}

int reservedIp(static_lease_node* list, uint32_t ip)
{
    for (; list; list = list->next)
        if (*list->ip == ip)
            return 1;
    return 0;
}

void write_leases()
{
    uint32_t n = 0;
    uint32_t t = now();
    // With remaining at zero the loop is skipped and only the zero record below is written, so a
    // reader sees an empty table.
    for (uint32_t i = 0; server_config.remaining && i < server_config.max_leases; ++i) {
        lease_record& slot = leases[i];
        if (!slot.yiaddr)
            continue;
        // Expired slots are wiped in the table itself, not just left out of the export.
        if (lease_expired(&slot)) {
            std::memset(&slot, 0, sizeof(slot));
            continue;
        }
        if (!slot.hostname[0] || is_zero(slot.chaddr, 6) || slot.state != LEASE_ACKED)
            continue;
        // The reader takes no lock: put each record in place whole.
        lease_record out = slot;
        // Readers get seconds left, not a clock value: expiry 5000 at time 4400 becomes 600. t was
        // read before lease_expired read the clock, so the difference stays at or above zero as
        // long as the clock does not run back.
        if (slot.expires != LEASE_NEVER)
            out.expires = slot.expires - t;
        leases_shm[n++] = out;
    }
    // n is at most max_leases, and dhcps_shm_init checked that one more record fits.
    std::memset(&leases_shm[n], 0, sizeof(lease_record));
}
