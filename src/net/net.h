// Records and routines of the network configuration commands: interface
// requests, the interface records behind ifconfig's report, and the bridge
// control library behind brctl.
//
// Kernel words and records come from the system headers: request numbers,
// struct ifreq (whose size strides SIOCGIFCONF), struct ifmap, the bridge
// records of <linux/if_bridge.h> and the bridge requests' unsigned long
// argument words. Addresses stay in network order as the kernel gives them.
// Routines returning int answer 0 on success unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

// ---- interface requests (shared by every command that names an interface) --

// Copies name into the request (at most IFNAMSIZ - 1 characters, cut) and
// issues the request on fd: the ioctl's result, errno on failure.
int iface_request(int fd, unsigned long request, const char* name, struct ifreq* ifr);
// The interface's flags word, or -1 with errno when the request fails.
int iface_get_flags(int fd, const char* name);
// The interface's index, or -1 with errno when the request fails.
int iface_get_index(int fd, const char* name);

// ---- interface records (ifconfig's listing) -------------------------------

// Four 64-bit counters, then twelve 32-bit ones (as scanf fills them).
struct iface_counters {
    unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
    unsigned rx_errors, tx_errors, rx_dropped, tx_dropped;
    unsigned rx_multicast, rx_compressed, tx_compressed, collisions;
    unsigned rx_frame_errors, rx_fifo_errors, tx_carrier_errors, tx_fifo_errors;
};

struct iface_record {
    iface_record* next;
    iface_record* prev;
    char name[IFNAMSIZ];
    short type;     // ARPHRD number
    uint16_t flags; // IFF_*
    int metric;
    int mtu;
    int tx_queue_len; // -1 when unknown
    struct ifmap map;
    struct sockaddr addr, dstaddr, broadaddr, netmask;
    int has_address;
    uint8_t hwaddr[32];
    int statistics_valid;
    iface_counters stats;
};

struct addr_family_descriptor {
    const char* name;
    int family;
    const char* (*sprint)(const struct sockaddr* sa, int numeric); // null: no text
    int fd;                                                        // -1 until opened
    const char* flag_file;                                         // readable: may open; null for none
};

struct hw_type_descriptor {
    const char* name;
    const char* title;
    int type;
    int alen;
    const char* (*print)(const uint8_t* bytes); // null for none
};

extern int iface_socket;
extern int interface_opt_a;
extern iface_record* iface_list_head;
extern iface_record* iface_list_tail;

addr_family_descriptor* addr_family_by_id(int family);
int addr_family_socket(int family);
// Opens the sockets of one family (0: of every family): a socket or -1.
int addr_family_sockets_open(int family);
const hw_type_descriptor* hw_type_by_id(int type);

// The record of that name, made and linked in name order when new.
iface_record* iface_list_add(const char* name);
// Cuts an interface name out of a counters line into name (IFNAMSIZ bytes);
// answers where the counters begin.
char* iface_cut_name(char* name, char* line);
// Reads a counters table ("/proc/net/dev" format) into the list; target
// null: every line, else reading stops after that name's line. 0 or -1.
int iface_list_read_counters(FILE* in, const char* target);
// The same from "/proc/net/dev", falling back to the kernel's list.
int iface_list_from_proc(const char* target);
int iface_list_from_ioctl();
// Fills flags, hardware data, metric, MTU, map, queue length and addresses.
int iface_fetch_info(iface_record* ife);

// Formatters; each answers its own static text, overwritten by its next call.
const char* inet_addr_text(const struct sockaddr* sa, int numeric);
const char* unspec_addr_text(const struct sockaddr* sa, int numeric);
const char* raw_addr_hex_text(const uint8_t* bytes);
const char* ether_addr_text(const uint8_t* bytes);

// ---- interface report ------------------------------------------------------

// Prints one interface (name) or every one shown (null) and ends the process.
[[noreturn]] void display_interfaces(const char* name);
int iface_print_if_shown(iface_record* ife, const int* show_all);
void iface_print(const iface_record* ife);
void print_byte_count(uint64_t value, const char* tail);

// ---- bridge control library ------------------------------------------------

// Interface ticks of the bridge requests: the kernel converts most timers
// to and from 100 per second.
constexpr unsigned long BR_USER_TICKS = 100;
// br_init's answer when the kernel's bridge interface is not version 1.
constexpr int BR_BAD_VERSION = 12345;
constexpr int BR_MAX_PORTS = 256;
constexpr int BR_MAX_BRIDGES = 32;

struct bridge_id_record {
    uint8_t prio[2];
    uint8_t addr[6];
};
static_assert(sizeof(bridge_id_record) == 8);

struct bridge_info_record {
    bridge_id_record designated_root;
    bridge_id_record bridge_id;
    int32_t root_path_cost;
    struct timeval max_age, hello_time, forward_delay;
    struct timeval bridge_max_age, bridge_hello_time, bridge_forward_delay;
    unsigned topology_change : 1;
    unsigned topology_change_detected : 1;
    int32_t root_port;
    unsigned stp_enabled : 1;
    struct timeval ageing_time, gc_interval, hello_timer_value, tcn_timer_value;
    struct timeval topology_change_timer_value, gc_timer_value;
};

struct port_info_record {
    bridge_id_record designated_root;
    bridge_id_record designated_bridge;
    uint16_t port_id;
    uint16_t designated_port;
    int32_t path_cost;
    int32_t designated_cost;
    int32_t state;
    unsigned top_change_ack : 1;
    unsigned config_pending : 1;
    struct timeval message_age_timer_value, forward_delay_timer_value, hold_timer_value;
};

struct bridge_record;

struct bridge_port_record {
    bridge_port_record* next;
    int port_no;
    int ifindex;
    bridge_record* parent;
    port_info_record info;
};

struct bridge_record {
    bridge_record* next;
    int ifindex;
    char ifname[IFNAMSIZ];
    bridge_port_record* firstport;
    bridge_port_record* ports[BR_MAX_PORTS];
    bridge_info_record info;
};

struct fdb_record {
    uint8_t mac_addr[6];
    int32_t port_no;
    unsigned is_local : 1;
    struct timeval ageing_timer_value;
};

extern int br_socket_fd;
extern bridge_record* bridge_list;

int br_init();
int br_make_bridge_list();
int br_make_port_list(bridge_record* br);
// 0, or 1 when the name or the information cannot be read.
int br_read_info(bridge_record* br);
int br_read_port_info(bridge_port_record* p);
void br_nuke_bridge(bridge_record* br);
int br_refresh_list();

bridge_record* br_find_bridge(const char* name);
bridge_port_record* br_find_port(bridge_record* br, const char* name);
const char* br_get_state_name(int state);

// Requests: 0 or errno.
int br_add_bridge(const char* name);
int br_del_bridge(const char* name);
int br_add_interface(bridge_record* br, int ifindex);
int br_del_interface(bridge_record* br, int ifindex);
int br_set_bridge_forward_delay(bridge_record* br, const struct timeval* tv);
int br_set_bridge_hello_time(bridge_record* br, const struct timeval* tv);
int br_set_bridge_max_age(bridge_record* br, const struct timeval* tv);
int br_set_ageing_time(bridge_record* br, const struct timeval* tv);
int br_set_gc_interval(bridge_record* br, const struct timeval* tv);
int br_set_stp_state(bridge_record* br, int stp_state);
int br_set_bridge_priority(bridge_record* br, int prio);
int br_set_port_priority(bridge_port_record* p, int prio);
int br_set_path_cost(bridge_port_record* p, int path_cost);

// Entries stored from offset on (0 past the last), or -errno on failure.
int br_read_fdb(bridge_record* br, fdb_record* fdbs, int offset, int count);

// Ticks of the bridge interface (BR_USER_TICKS a second) and back.
unsigned long br_tv_to_ticks(const struct timeval* tv);
void br_ticks_to_tv(struct timeval* tv, unsigned long ticks, unsigned long per_second = BR_USER_TICKS);
// The kernel's own tick rate: the unit of the few timers it reports raw.
unsigned long br_kernel_tick_rate();

// ---- routing table ------------------------------------------------------------

// Prints a routing table read in "/proc/net/route" format; noresolve holds
// INET_rresolve's numeric bits or 0.
void route_print_table(FILE* in, int noresolve, int extended);
