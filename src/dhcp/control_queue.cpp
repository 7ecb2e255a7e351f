// The control daemon's queue: result records out, command bytes in, and the
// polling child that turns commands into values on the signal pipe.
#include "dhcp.h"
#include "zembra.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

int queue_id = -1;

// A full queue is retried this often, for this long, before the record is
// given up: the client must keep serving its lease.
constexpr int FULL_PAUSE_US = 20000;
constexpr int FULL_WAIT_US = 2000000;

// The queue's id, looked up while none is kept (0 is a valid id but is
// looked up again, which is harmless).
int find_queue()
{
    if (queue_id <= 0) {
        queue_id = msgget(IPC_QUEUE_KEY, 0);
        if (queue_id < 0)
            std::perror("msgget");
    }
    return queue_id;
}

bool queue_gone(int err) { return err == EINVAL || err == EIDRM; }

ipc_message send_buffer;
ipc_message receive_buffer;
dhcp_result_record record_buffer;

uint32_t prefix_mask(int width) { return width == 0 ? 0 : htonl(0xffffffffu << (32 - width)); }

// Classless static routes (option 121): entries from `first`; gives the
// number parsed, or -1 when the option is malformed or no entry is free.
int parse_classless(const uint8_t* data, int length, route_entry* routes, int free_entries)
{
    if (length == 0 || free_entries <= 0)
        return -1;
    int n = 0;
    int i = 0;
    while (i < length && n < free_entries) {
        int width = data[i];
        if (width > 32)
            return -1;
        int octets = width == 0 ? 0 : (width - 1) / 8 + 1;
        if (length - i < 1 + octets + 4)
            return -1;
        route_entry& r = routes[n];
        std::memset(&r, 0, sizeof(r));
        std::memcpy(&r.dest, data + i + 1, octets);
        r.netmask = prefix_mask(width);
        std::memcpy(&r.gateway, data + i + 1 + octets, 4);
        r.valid = 1;
        ++n;
        i += 1 + octets + 4;
    }
    return n;
}

// Static routes (option 33): pairs of destination and gateway, the mask
// covering the destination up to its last non-zero octet.
int parse_static(const uint8_t* data, int length, route_entry* routes, int free_entries)
{
    if (length == 0 || length % 8 != 0 || free_entries <= 0)
        return -1;
    int n = 0;
    for (int i = 0; i < length && n < free_entries; i += 8) {
        route_entry& r = routes[n];
        std::memset(&r, 0, sizeof(r));
        std::memcpy(&r.dest, data + i, 4);
        std::memcpy(&r.gateway, data + i + 4, 4);
        uint8_t mask[4] = {};
        int last = -1;
        for (int k = 0; k < 4; ++k)
            if (data[i + k])
                last = k;
        for (int k = 0; k <= last; ++k)
            mask[k] = 255;
        std::memcpy(&r.netmask, mask, 4);
        r.valid = 1;
        ++n;
    }
    return n;
}

// Classless routes first, then the static ones, into the same 32 entries.
struct route_option {
    uint8_t code;
    int (*parse)(const uint8_t* data, int length, route_entry* routes, int free_entries);
    const char* got_text;
    const char* error_text;
};
constexpr route_option route_options[] = {
    {DHCP_CLASSLESS_ROUTE, parse_classless, "DHCPC: get %d static route from classless static route option(121)",
     "DHCPC: parse classless static route option error"},
    {DHCP_STATIC_ROUTE, parse_static, "DHCPC: get %d static route from static route option(33)",
     "DHCPC: parse static route option error"},
};

// The record's event code for each client event, in client_event order.
constexpr result_event event_codes[] = {
    result_event::lost,  // deconfig
    result_event::other, // leasefail
    result_event::bound, // bound
    result_event::bound, // renew
    result_event::lost,  // nak
    result_event::other, // release
};
static_assert(sizeof(event_codes) / sizeof(event_codes[0]) == static_cast<int>(client_event::release) + 1);

} // namespace

int rv_ipc_send(int dst, int type, const void* payload, int length)
{
    int id = find_queue();
    if (id < 0)
        return id;
    ipc_message& m = send_buffer;
    m.mtype = dst;
    m.header = {IPC_MAGIC, IPC_VERSION, static_cast<uint32_t>(dst), MODULE_DHCPC, static_cast<uint32_t>(type), 0};
    if (length > IPC_PAYLOAD_MAX) {
        std::puts("httpd_ipc_send:msg too log");
        return -1;
    }
    std::memcpy(m.payload, payload, length);
    size_t size = length + sizeof(ipc_message_header);

    bool reported = false;
    bool looked_again = false;
    for (int waited = 0;;) {
        if (msgsnd(id, &m, size, IPC_NOWAIT) == 0)
            return 0;
        int err = errno;
        if (err == EAGAIN && waited < FULL_WAIT_US) {
            if (!reported)
                std::printf("msqid:%d mtype:%d\n", id, dst);
            reported = true;
            usleep(FULL_PAUSE_US);
            waited += FULL_PAUSE_US;
            continue;
        }
        if (queue_gone(err) && !looked_again) {
            // The control daemon made its queue anew.
            looked_again = true;
            queue_id = -1;
            id = find_queue();
            if (id < 0)
                return id;
            continue;
        }
        if (!reported)
            std::printf("msqid:%d mtype:%d\n", id, dst);
        errno = err;
        std::perror("kestrix:msgsnd");
        return -2;
    }
}

int dhcp_ipc_rcv(int module)
{
    int id = find_queue();
    if (id < 0)
        return -1;
    ipc_message& m = receive_buffer;
    ssize_t got = msgrcv(id, &m, sizeof(m) - sizeof(m.mtype), module, IPC_NOWAIT | MSG_NOERROR);
    if (got < 0) {
        if (queue_gone(errno))
            queue_id = -1;
        return -1;
    }
    // Too short to hold a header and a command byte.
    if (got < static_cast<ssize_t>(sizeof(ipc_message_header) + 1))
        return -1;
    if (m.header.dst != MODULE_DHCPC) {
        std::puts("IPC:this msg is not for dhcpc");
        return -2;
    }
    if (m.header.magic != IPC_MAGIC) {
        std::puts("IPC:incorrect magic");
        return -3;
    }
    if (m.header.version != IPC_VERSION) {
        std::puts("IPC:unsupported version");
        return -4;
    }
    return m.payload[0];
}

pid_t dhcp_ipc_fork(int module)
{
    pid_t parent = getpid();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;

    // The child never outlives the client: it ends with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGUSR1, SIG_DFL);
    std::signal(SIGUSR2, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (getppid() != parent)
        _exit(0);
    close(ovrin_signal_pipe[0]);
    for (;;) {
        int c = dhcp_ipc_rcv(module);
        if (c >= 0)
            ovrin_sp_ipc_inform(c);
        sleep(1);
        if (getppid() != parent)
            _exit(0);
    }
}

int build_result_record(dhcp_message* m, client_event event, dhcp_result_record* r)
{
    std::memset(r, 0, sizeof(*r));
    result_event code = event_codes[static_cast<int>(event)];
    r->event = static_cast<uint8_t>(code);
    if (code != result_event::bound || !m)
        return 28;

    r->ip = m->yiaddr;
    if (uint8_t* mask = get_option(m, DHCP_SUBNET))
        std::memcpy(&r->mask, mask, 4);
    if (uint8_t* router = get_option(m, DHCP_ROUTER))
        std::memcpy(&r->router, router, 4);
    if (uint8_t* dns = get_option(m, DHCP_DNS_SERVER)) {
        int k = dns[-1] / 4;
        if (k > 0)
            std::memcpy(&r->dns1, dns, 4);
        if (k > 1)
            std::memcpy(&r->dns2, dns + 4, 4);
    }

    int n = 0;
    for (const route_option& o : route_options) {
        uint8_t* data = get_option(m, o.code);
        if (!data)
            continue;
        int got = o.parse(data, data[-1], r->route + n, MAX_ROUTES - n);
        if (got >= 0) {
            zembrad(5, 2, o.got_text, got);
            n += got;
        } else {
            std::memset(r->route + n, 0, sizeof(route_entry) * (MAX_ROUTES - n));
            zembrad(5, 2, "%s", o.error_text);
        }
    }
    zembrad(5, 2, "DHCPC:GET ip:%x mask:%x gateway:%x dns1:%x dns2:%x static route:%x", r->ip, r->mask, r->router,
            r->dns1, r->dns2, static_cast<unsigned>(n));
    r->routes = static_cast<uint32_t>(n);
    return 28 + 32 * n;
}

int update_info(dhcp_message* message, client_event event)
{
    int length = build_result_record(message, event, &record_buffer);
    rv_ipc_send(MODULE_CTLD, IPC_RESULT_TYPE, &record_buffer, length);
    return 0;
}

int run_script(dhcp_message* message, client_event event) { return update_info(message, event); }
