// The DHCP server's records: its settings, the lease table with the static
// leases, and the export into the control daemon's segment.
//
// Addresses stay in network order as stored; pool arithmetic converts with
// ntohl first. Lease states and expiry times are in machine order.
#pragma once

#include "dhcp.h"

#include <cstddef>
#include <cstdint>

// ---- settings -----------------------------------------------------------------

struct static_lease_node {
    uint8_t* mac; // 6 bytes
    uint32_t* ip; // network order
    static_lease_node* next;
    int line; // of the configuration file, for its failure message
};

struct server_config_t {
    uint32_t server; // own address, from the interface
    uint32_t start;  // pool, network order
    uint32_t end;
    option_list_node* options; // sent to clients, sorted by code
    char* interface;
    int ifindex;
    uint8_t arp[6]; // own hardware address
    uint32_t lease; // seconds
    uint32_t max_leases;
    uint8_t remaining;  // export to the control daemon
    uint32_t auto_time; // export interval
    uint32_t decline_time;
    uint32_t conflict_time;
    uint32_t offer_time;
    uint32_t min_lease;
    char* lease_file; // stored only
    char* pidfile;
    char* notify_file; // stored only
    uint32_t siaddr;
    char* sname;
    char* boot_file;
    static_lease_node* static_leases;
};

extern server_config_t server_config;

// The room of the fixed fields that string settings end up in.
constexpr size_t SERVER_IFNAME_MAX = 15;
constexpr size_t SERVER_SNAME_MAX = 63;
constexpr size_t SERVER_FILE_MAX = 127;

constexpr char OVRIND_DEFAULT_CONFIG[] = "/etc/ovrind.conf";
constexpr uint32_t OVRIND_DEFAULT_LEASE = 864000;

// 1 when the file was read, 0 when it could not be opened (the defaults in
// force either way), -1 when a value that decides where the server listens
// was refused.
int read_config(const char* path);
// Drops each static lease that names the server's own address, reporting
// its line; runs once the own address is known.
void refuse_own_static_leases(const char* path);
int cfg_read_ip(const char* text, void* target);
int cfg_read_string(const char* text, void* target);
int cfg_read_u32(const char* text, void* target);
int cfg_read_yes_no(const char* text, void* target);
int cfg_read_option(const char* text, void* target);
int cfg_read_static_lease(const char* text, void* target);
// Releases every setting read so far and zeroes the record.
void free_server_config();

// ---- lease table ----------------------------------------------------------------

enum lease_state : uint32_t {
    LEASE_FREE = 0,
    LEASE_OFFERED = 2,
    LEASE_ACKED = 5,
    LEASE_IN_USE = 9,
};

constexpr uint32_t LEASE_NEVER = 4294967295u;

// One slot of the table, and one record of the export: the device's layout.
struct lease_record {
    uint32_t state;
    char hostname[32];
    uint8_t chaddr[16];
    uint32_t yiaddr;  // network order
    uint32_t expires; // table: uptime second; export: seconds left
};
static_assert(sizeof(lease_record) == 60);
static_assert(offsetof(lease_record, hostname) == 4);
static_assert(offsetof(lease_record, chaddr) == 36);
static_assert(offsetof(lease_record, yiaddr) == 52);
static_assert(offsetof(lease_record, expires) == 56);

extern lease_record* leases;     // max_leases slots
extern lease_record* leases_shm; // the attached export segment
extern const char blank_host_name[32];
extern const uint8_t blank_chaddr[16];

// Seams for the unit tests: the clocks, the probe that waits in place, and
// every send.
extern long (*server_clock)();    // uptime seconds: leases, the export
extern long (*server_clock_ms)(); // milliseconds: probes that wait in the loop
extern int (*server_arpping)(uint32_t yiaddr, const uint8_t* ignore_mac, uint32_t ip, const uint8_t* mac,
                             const char* interface);
struct server_sender {
    int (*raw)(dhcp_message* message, uint32_t source_ip, int source_port, uint32_t dest_ip, int dest_port,
               const uint8_t* dest_mac, int ifindex);
    int (*kernel)(dhcp_message* message, uint32_t source_ip, int source_port, uint32_t dest_ip, int dest_port);
    int (*arp_request)(int fd, uint32_t yiaddr, uint32_t ip, const uint8_t* mac, const char* interface);
};
extern server_sender server_sends;
extern const server_sender server_real_sends;

int dhcps_shm_init();
lease_record* add_lease(uint32_t state, const char* hostname, const uint8_t* chaddr, uint32_t yiaddr, uint32_t seconds);
void clear_lease(const uint8_t* chaddr, uint32_t yiaddr);
lease_record* oldest_expired_lease();
int lease_expired(const lease_record* lease);
lease_record* find_lease_by_chaddr(const uint8_t* chaddr);
lease_record* find_lease_by_yiaddr(uint32_t yiaddr);
// Whether add_lease for this client and address would find a slot.
bool lease_slot_available(const uint8_t* chaddr, uint32_t yiaddr);
// 1 in use (then held back), 0 free, or PROBE_WAITING: the answer to this
// request waits in the loop for the probe's outcome.
int check_ip(dhcp_message* request, uint32_t addr);
// A free pool address, 0, or ADDRESS_WAITING (a probe is under way).
uint32_t find_address(dhcp_message* request, int take_expired);
// Whether an address (network order) lies in the pool.
bool in_pool(uint32_t addr);
int addStaticLease(static_lease_node** head, const uint8_t* mac, uint32_t ip);
uint32_t getIpByMac(static_lease_node* list, const uint8_t* mac);
// The client's static address, or 0; never the server's own address.
uint32_t static_address(const uint8_t* chaddr);
int reservedIp(static_lease_node* list, uint32_t ip);
void write_leases();

// ---- answers that wait for a probe -------------------------------------------------
//
// In the main loop a probe does not hold up the server: the answer to the
// message that needs it waits in a pending record while other clients are
// served, and runs again from its start once the probe has its outcome
// (probes already made answer from the record). An address under probe is
// taken for every other client. Messages of a client whose answer waits
// queue behind it, in order. Elsewhere (the unit tests) probes wait in
// place through server_arpping.

constexpr int PROBE_WAITING = 2;
constexpr uint32_t ADDRESS_WAITING = 0xffffffffu; // never a pool address: its last byte is 255
constexpr int REPLY_WAITING = -2;
constexpr int PENDING_MAX = 64;
constexpr int PROBES_KEPT = 8;
constexpr long PROBE_WAIT_MS = 1000;

enum class reply_state : uint8_t {
    free,
    running, // being answered now
    probing, // waits for the outcome of `probing`
    waiting, // behind an earlier message of the same client
};

struct pending_reply {
    reply_state state;
    uint32_t order;   // arrival, among the messages of one client
    uint32_t probing; // network order
    long deadline_ms; // no answer by then: free
    int probes;       // outcomes so far, oldest first
    struct {
        uint32_t addr;
        bool answered;
        bool held; // held back already, as check_ip does when it learns it
    } probed[PROBES_KEPT];
    dhcp_message request;
};

// The main loop's own state.
struct server_state_t {
    int socket = -1;          // UDP port 67
    int arp_socket = -1;      // the probes' frames
    long export_deadline = 0; // clock second of the next timed export
    bool probes_in_loop = false;
    uint32_t arrivals = 0;
    pending_reply pending[PENDING_MAX];
};
extern server_state_t server_state;

// The transition of a pending record: sets what the state entered needs.
void pending_enter(pending_reply& reply, reply_state next);
// Whether another message can be taken in (a record is free).
bool pending_room();
// The client whose answer waits for a probe of addr, when another than
// chaddr; else null.
const uint8_t* probe_reserved(uint32_t addr, const uint8_t* chaddr);
// A message read in the loop: answered now, or queued behind its client's.
void take_message(dhcp_message* request);
// The earliest probe deadline, or -1 when no probe is under way.
long probes_next_deadline();
// Probes whose time is up at now_ms: the address is free.
void probes_expire(long now_ms);
// A frame read from the ARP socket: the probe it answers finds its address in use.
void probe_frame(const arp_frame& frame, ssize_t length);

// ---- replies ---------------------------------------------------------------------

void server_init_packet(dhcp_message* reply, const dhcp_message* request, uint8_t type);
void add_bootp_fields(dhcp_message* reply);
int send_to_client(dhcp_message* reply, int force_broadcast);
// -1 when no offer was made; REPLY_WAITING when it waits for a probe.
int sendOffer(dhcp_message* request);
int sendACK(dhcp_message* request, uint32_t addr);
int sendNAK(dhcp_message* request);
int send_inform(dhcp_message* request);
// The 4 data bytes of option 50, 51 or 54 as stored; false when absent.
bool option_u32(dhcp_message* request, int code, uint32_t* value);
// The host name of a request as a table slot holds it; false without option 12.
bool request_host_name(dhcp_message* request, char name[32]);

// ---- main loop -------------------------------------------------------------------

void check_and_ack(dhcp_message* request, uint32_t addr);
// Handles one received message (the part of the loop after reading it).
void handle_server_message(dhcp_message* request);
// A message's "Recv" text, then its answer; the answer alone, which may
// wait for a probe.
void receive_message(dhcp_message* request);
void answer_message(dhcp_message* request);
