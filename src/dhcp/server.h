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

// Seams for the unit tests: the clock and the ARP probe.
extern long (*server_clock)();
extern int (*server_arpping)(uint32_t yiaddr, const uint8_t* ignore_mac, uint32_t ip, const uint8_t* mac,
                             const char* interface);

int dhcps_shm_init();
lease_record* add_lease(uint32_t state, const char* hostname, const uint8_t* chaddr, uint32_t yiaddr, uint32_t seconds);
void clear_lease(const uint8_t* chaddr, uint32_t yiaddr);
lease_record* oldest_expired_lease();
int lease_expired(const lease_record* lease);
lease_record* find_lease_by_chaddr(const uint8_t* chaddr);
lease_record* find_lease_by_yiaddr(uint32_t yiaddr);
// Whether add_lease for this client and address would find a slot.
bool lease_slot_available(const uint8_t* chaddr, uint32_t yiaddr);
int check_ip(dhcp_message* request, uint32_t addr);
uint32_t find_address(dhcp_message* request, int take_expired);
// Whether an address (network order) lies in the pool.
bool in_pool(uint32_t addr);
int addStaticLease(static_lease_node** head, const uint8_t* mac, uint32_t ip);
uint32_t getIpByMac(static_lease_node* list, const uint8_t* mac);
// The client's static address, or 0; never the server's own address.
uint32_t static_address(const uint8_t* chaddr);
int reservedIp(static_lease_node* list, uint32_t ip);
void write_leases();

// ---- replies ---------------------------------------------------------------------

void server_init_packet(dhcp_message* reply, const dhcp_message* request, uint8_t type);
void add_bootp_fields(dhcp_message* reply);
int send_to_client(dhcp_message* reply, int force_broadcast);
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
