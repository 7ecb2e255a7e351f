// Records and routines shared by the DHCP client and server: the message
// codec, transport, ARP probe, daemon support and the control-daemon queue.
//
// Byte order: every address (yiaddr, masks, gateways, server ids) stays in
// network order exactly as stored in the message; copy it, never shift it.
// Numbers on the wire go through htonl/htons. Ports are passed as plain
// numbers (68, 67).
#pragma once

#include "packets.h"

#include <cstddef>
#include <cstdint>
#include <sys/select.h>
#include <sys/types.h>

// ---- message and option codec ---------------------------------------------

constexpr uint32_t DHCP_MAGIC = 0x63825363;
constexpr int CLIENT_PORT = 68;
constexpr int SERVER_PORT = 67;

// The option area that this system fills: the wire message is 236 + 4 + 308.
constexpr int DHCP_OPTIONS_SENT = 308;
constexpr int DHCP_MESSAGE_SENT = 548;

enum dhcp_message_type : uint8_t {
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPDECLINE = 4,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
    DHCPINFORM = 8,
};

enum dhcp_option_code : uint8_t {
    DHCP_PADDING = 0x00,
    DHCP_SUBNET = 0x01,
    DHCP_ROUTER = 0x03,
    DHCP_DNS_SERVER = 0x06,
    DHCP_HOST_NAME = 0x0c,
    DHCP_STATIC_ROUTE = 0x21,
    DHCP_REQUESTED_IP = 0x32,
    DHCP_LEASE_TIME = 0x33,
    DHCP_OPTION_OVER = 0x34,
    DHCP_MESSAGE_TYPE = 0x35,
    DHCP_SERVER_ID = 0x36,
    DHCP_PARAM_REQ = 0x37,
    DHCP_MESSAGE = 0x38,
    DHCP_MAX_SIZE = 0x39,
    DHCP_VENDOR = 0x3c,
    DHCP_CLIENT_ID = 0x3d,
    DHCP_CLASSLESS_ROUTE = 0x79,
    DHCP_END = 0xff,
};

// One DHCP message, laid out as on the wire (multi-byte fields in network
// order). A received message may fill all 756 option bytes.
struct dhcp_message {
    uint8_t op;
    uint8_t htype;
    uint8_t hlen;
    uint8_t hops;
    uint32_t xid;
    uint16_t secs;
    uint16_t flags;
    uint32_t ciaddr;
    uint32_t yiaddr;
    uint32_t siaddr;
    uint32_t giaddr;
    uint8_t chaddr[16];
    uint8_t sname[64];
    uint8_t file[128];
    uint32_t cookie;
    uint8_t options[756];
};
static_assert(sizeof(dhcp_message) == 996);
static_assert(offsetof(dhcp_message, xid) == 4);
static_assert(offsetof(dhcp_message, flags) == 10);
static_assert(offsetof(dhcp_message, ciaddr) == 12);
static_assert(offsetof(dhcp_message, yiaddr) == 16);
static_assert(offsetof(dhcp_message, giaddr) == 24);
static_assert(offsetof(dhcp_message, chaddr) == 28);
static_assert(offsetof(dhcp_message, sname) == 44);
static_assert(offsetof(dhcp_message, file) == 108);
static_assert(offsetof(dhcp_message, cookie) == 236);
static_assert(offsetof(dhcp_message, options) == 240);

constexpr uint16_t BROADCAST_FLAG = 0x8000; // host order; store with htons

// Low nibble of dhcp_option_row::flags.
enum dhcp_option_type : uint8_t {
    OPTION_IP = 1,
    OPTION_IP_PAIR = 2,
    OPTION_STRING = 3,
    OPTION_BOOLEAN = 4,
    OPTION_U8 = 5,
    OPTION_U16 = 6,
    OPTION_S16 = 7,
    OPTION_U32 = 8,
    OPTION_S32 = 9,
};
constexpr uint8_t TYPE_MASK = 0x0f;
constexpr uint8_t OPTION_REQ = 0x10;  // asked for in option 55
constexpr uint8_t OPTION_LIST = 0x20; // several values in a row

struct dhcp_option_row {
    char name[11];
    uint8_t flags;
    uint8_t code;
};
extern const dhcp_option_row dhcp_options[]; // ends with code 0
extern const int32_t option_lengths[10];

// One configured server option as it goes on the wire (code, length, data),
// in a list sorted by code.
struct option_list_node {
    uint8_t* data;
    option_list_node* next;
};

// Data of the first option `code`, or NULL; the length is the byte before.
// Options 1, 3, 50, 51, 54 shorter than 4 bytes and 53 shorter than 1 byte
// count as absent, so callers may read their fixed size.
uint8_t* get_option(dhcp_message* message, int code);
int end_option(const uint8_t* area);
int add_option_string(uint8_t* area, const uint8_t* option);
// Address-typed codes take the value as stored (network order) and copy it;
// numeric codes take a plain number and write it big-endian.
int add_simple_option(uint8_t* area, uint8_t code, uint32_t value);
option_list_node* find_option(option_list_node* list, uint8_t code);
void attach_option(option_list_node** head, const dhcp_option_row* row, const uint8_t* data, int length);
void init_header(dhcp_message* message, uint8_t type);
// The table row of a code, or NULL.
const dhcp_option_row* find_option_row(uint8_t code);

// ---- transport and ARP probe ------------------------------------------------

int read_interface(const char* interface, int* ifindex, uint32_t* addr, uint8_t* mac);
int listen_socket(uint32_t ip, int port, const char* interface);
int raw_socket(int ifindex);
// 0 read error is -1; a message or frame that is not accepted is -2.
int get_packet(dhcp_message* message, int fd);
int get_raw_packet(dhcp_message* message, int fd);
// The socket every raw_packet goes out on, opened at the first call.
int raw_send_socket();
int raw_packet(dhcp_message* message, uint32_t source_ip, int source_port, uint32_t dest_ip, int dest_port,
               const uint8_t* dest_mac, int ifindex);
int kernel_packet(dhcp_message* message, uint32_t source_ip, int source_port, uint32_t dest_ip, int dest_port);
// 0 in use, 1 no answer, -1 could not probe (callers treat it as free).
int arpping(uint32_t yiaddr, const uint8_t* ignore_mac, uint32_t ip, const uint8_t* mac, const char* interface);

// An ARP request or reply as it goes on the wire, Ethernet header first.
struct arp_frame {
    uint8_t dest[6];
    uint8_t source[6];
    uint16_t type;
    uint8_t arp[arp_packet_len(6)];
    uint8_t pad[18];
};
static_assert(sizeof(arp_frame) == 60);
static_assert(offsetof(arp_frame, arp) == 14);

// The pieces of a probe: the socket that takes whole frames (or -1, logged),
// the request for yiaddr from ip (0 sent, -1 not), and whether a frame read
// from the socket answers it.
int arp_socket();
int arp_request(int fd, uint32_t yiaddr, uint32_t ip, const uint8_t* mac, const char* interface);
bool arp_answers(const arp_frame& reply, ssize_t length, uint32_t yiaddr, const uint8_t* ignore_mac);

// Raw IPv4/UDP datagram as sent by raw_packet and read by get_raw_packet.
struct udp_dhcp_packet {
    uint8_t ip_vhl;
    uint8_t ip_tos;
    uint16_t ip_len;
    uint16_t ip_id;
    uint16_t ip_off;
    uint8_t ip_ttl;
    uint8_t ip_p;
    uint16_t ip_sum;
    uint32_t ip_src;
    uint32_t ip_dst;
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_ulen;
    uint16_t uh_sum;
    dhcp_message data;
};
static_assert(sizeof(udp_dhcp_packet) == 1024);
static_assert(offsetof(udp_dhcp_packet, data) == 28);

// ---- daemon support, signal pipe --------------------------------------------

constexpr char OVRIN_VERSION[] = "0.9.9-pre";

extern int ovrin_detached;
void ovrin_logging(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void start_log_and_pid(const char* name, const char* pidfile);
void background(const char* pidfile);
int pidfile_acquire(const char* pidfile);
void pidfile_write_release(int fd);
void pidfile_delete_at_exit();

// [0] read by the main loop, [1] written by handlers and the polling child.
extern int ovrin_signal_pipe[2];
void ovrin_sp_setup();
void signal_to_pipe(int sig);
int ovrin_sp_fd_set(fd_set* set, int extra_fd);
int ovrin_sp_read(fd_set* set);
void ovrin_sp_ipc_inform(int command);
void hex_dump_debug(const uint8_t* buffer, int length);

// ---- control-daemon queue and result records --------------------------------

constexpr int IPC_QUEUE_KEY = 63;
constexpr int IPC_SHM_KEY = 47;
constexpr int IPC_SHM_SIZE = 16384;
constexpr uint32_t IPC_MAGIC = 0xbabeface;
constexpr uint32_t IPC_VERSION = 0x10;
constexpr int MODULE_CTLD = 1;
constexpr int MODULE_DHCPC = 6;
constexpr int IPC_RESULT_TYPE = 3;
constexpr int IPC_PAYLOAD_MAX = 2024;
constexpr int MAX_ROUTES = 32;

// Machine byte order; the device's layout is big-endian 32-bit.
struct ipc_message_header {
    uint32_t magic;
    uint32_t version;
    uint32_t dst;
    uint32_t src;
    uint32_t type;
    uint32_t reserved;
};
static_assert(sizeof(ipc_message_header) == 24);

// What msgsnd and msgrcv take: the System V type word, then the text.
struct ipc_message {
    long mtype;
    ipc_message_header header;
    uint8_t payload[IPC_PAYLOAD_MAX];
};
static_assert(offsetof(ipc_message, header) == sizeof(long));
static_assert(sizeof(ipc_message) - sizeof(long) == 2048);

struct route_entry {
    uint32_t dest;    // network order
    uint32_t netmask; // network order
    uint32_t gateway; // network order
    uint32_t valid;   // machine order, 1
    uint8_t zero[16];
};
static_assert(sizeof(route_entry) == 32);

struct dhcp_result_record {
    uint8_t event;
    uint8_t zero[3];
    uint32_t ip; // network order, as the five below
    uint32_t mask;
    uint32_t router;
    uint32_t dns1;
    uint32_t dns2;
    uint32_t routes; // machine order, 0 to 32
    route_entry route[MAX_ROUTES];
};
static_assert(offsetof(dhcp_result_record, ip) == 4);
static_assert(offsetof(dhcp_result_record, routes) == 24);
static_assert(offsetof(dhcp_result_record, route) == 28);
static_assert(sizeof(dhcp_result_record) == 28 + 32 * MAX_ROUTES);

enum class result_event : uint8_t { bound = 0, lost = 1, other = 2 };

// The client's lease events, each reported as one result record.
enum class client_event : uint8_t { deconfig, leasefail, bound, renew, nak, release };

int rv_ipc_send(int dst, int type, const void* payload, int length);
int dhcp_ipc_rcv(int module);
pid_t dhcp_ipc_fork(int module);
// Fills the record for an event and gives its length (28 + 32 n).
int build_result_record(dhcp_message* message, client_event event, dhcp_result_record* record);
// Builds and sends the record; gives 0 whatever the send gave.
int update_info(dhcp_message* message, client_event event);
int run_script(dhcp_message* message, client_event event);

// ---- client settings and packet builders ------------------------------------

struct client_config_t {
    uint8_t foreground;
    uint8_t quit_after_lease;
    uint8_t abort_if_no_lease;
    uint8_t background_if_no_lease;
    const char* interface;
    const char* pidfile;
    const char* script;
    uint8_t* clientid; // option block: code 61, length, data
    uint8_t* hostname; // option block: code 12, length, data
    int32_t ifindex;
    uint8_t arp[6];
};
extern client_config_t client_config;

uint32_t random_xid();
void set_runtime_dhcp_flags(int value);
int get_runtime_dhcp_flags();
void invert_runtime_dhcp_flags();
void client_init_packet(dhcp_message* message, uint8_t type);
void add_param_request_list(dhcp_message* message);
int send_discover(uint32_t xid, uint32_t requested);
int send_selecting(uint32_t xid, uint32_t server, uint32_t requested);
int send_renew(uint32_t xid, uint32_t server, uint32_t ciaddr);
int send_release(uint32_t server, uint32_t ciaddr);
int send_decline(uint32_t xid, uint32_t server, uint32_t requested);
