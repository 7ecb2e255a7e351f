// The bridge control library: the kernel's bridge requests over one control
// socket, and the list of bridges with their ports read once per process.
// It prints nothing; callers choose the messages.
#include "net.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Turns operations on bridges and ports into ioctl requests on one shared socket, and keeps linked
// records of what the kernel reported. br_init must come first: it opens the socket, compares the
// interface version and builds the list that the lookups walk. For each bridge the name is found
// first, because later requests address the device by it, then its values, its ports and each
// port's values. The requests that change something answer 0 or an errno value and leave the
// records as they were read.
int br_socket_fd = -1;
// Head of the list, which owns its bridges and, through them, their ports. Rebuilding the list
// frees them all, so pointers from br_find_bridge or br_find_port don't outlive it.
bridge_record* bridge_list;

namespace {

// The kernel reads its argument words as unsigned long, whatever the
// pointer and word size of the machine.
int br_ioctl(unsigned long command, unsigned long arg1, unsigned long arg2)
{
    unsigned long args[3] = {command, arg1, arg2};
    return ioctl(br_socket_fd, SIOCGIFBR, args);
}

// Sends a request to one bridge, chosen by br->ifname, so the name must be filled in before the
// first call. The argument words live on this stack frame, which suffices because ioctl finishes
// with them before it returns.
int br_device_ioctl(const bridge_record* br, unsigned long command, unsigned long arg1, unsigned long arg2,
                    unsigned long arg3)
{
    unsigned long args[4] = {command, arg1, arg2, arg3};
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, br->ifname, IFNAMSIZ);
    ifr.ifr_data = reinterpret_cast<char*>(args);
    return ioctl(br_socket_fd, SIOCDEVPRIVATE, &ifr);
}

unsigned long pointer_word(const void* p) { return reinterpret_cast<unsigned long>(p); }

// Must take the ioctl result directly, as here in one expression: another library call in between
// could change errno.
int errno_of(int result) { return result < 0 ? errno : 0; }

// Copies as many bytes as the record has, so bridge_id_record must match the kernel's layout: two
// priority bytes, then six address bytes.
void copy_id(bridge_id_record* out, const void* kernel_id) { std::memcpy(out, kernel_id, sizeof *out); }

void release_list()
{
    // The head moves on before the bridge is freed, since br->next can't be read afterwards. At
    // the end the list is null and can be released again without harm.
    while (bridge_record* br = bridge_list) {
        bridge_list = br->next;
        br_nuke_bridge(br);
    }
}

// The time travels as one word of ticks, and the remaining argument words are zero.
int bridge_time_request(bridge_record* br, unsigned long command, const struct timeval* tv)
{
    return errno_of(br_device_ioctl(br, command, br_tv_to_ticks(tv), 0, 0));
}

int global_name_request(unsigned long command, const char* name)
{
    char field[IFNAMSIZ] = {};
    // The copy stops at the field's size, and the zeros already there end a shorter name. The
    // kernel may thus read the whole field without going past the caller's string.
    std::memcpy(field, name, strnlen(name, IFNAMSIZ));
    return errno_of(br_ioctl(command, pointer_word(field), 0));
}

// Zeroed memory gives new records null links and port slots, which the list building and the
// freeing depend on.
void* zeroed(size_t size)
{
    void* p = std::calloc(1, size);
    if (!p)
        errno = ENOMEM;
    return p;
}

} // namespace

// ---- time conversion --------------------------------------------------------

unsigned long br_tv_to_ticks(const struct timeval* tv)
{
    // 64-bit arithmetic keeps the product from overflowing where time_t or long has 32 bits: 5000
    // seconds are already 5000000000 microseconds.
    int64_t usec = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
    // Multiplies before dividing so that parts of a second count; what is left below one tick is
    // dropped.
    uint64_t ticks = BR_USER_TICKS * static_cast<uint64_t>(usec) / 1000000;
    return static_cast<uint32_t>(ticks);
}

// The reverse conversion, for a given tick rate, which must not be zero. With 375 ticks at 250 per
// second the total is 1500000 microseconds, stored as 1 second and 500000 microseconds.
void br_ticks_to_tv(struct timeval* tv, unsigned long ticks, unsigned long per_second)
{
    uint64_t total = static_cast<uint64_t>(ticks) * 1000000 / per_second;
    tv->tv_sec = static_cast<uint32_t>(total / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(total - static_cast<uint64_t>(tv->tv_sec) * 1000000);
}

unsigned long br_kernel_tick_rate()
{
    // The coarse clocks advance once per kernel tick.
    static unsigned long rate = [] {
        struct timespec res;
        // Falls back to the user tick rate when the clock is missing or its resolution can't be a
        // tick: a second or longer, or zero, which would divide by zero below.
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0 || res.tv_sec != 0 || res.tv_nsec <= 0)
            return BR_USER_TICKS;
        // Adding half the divisor rounds to the nearest rate: a resolution of 4000000 ns gives
        // 250, and 3333334 ns gives 300 where plain division would give 299.
        return static_cast<unsigned long>((1000000000L + res.tv_nsec / 2) / res.tv_nsec);
    }();
    return rate;
}

// ---- start and list -----------------------------------------------------------

int br_init()
{
    br_socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (br_socket_fd < 0)
        return errno;
    // The version comes back as the call's result, so a failed call, giving -1, ends here as well.
    if (br_ioctl(BRCTL_GET_VERSION, 0, 0) != BRCTL_VERSION)
        return BR_BAD_VERSION;
    return br_make_bridge_list();
}

// Replaces the list with a fresh reading. If the first request fails the old list stays; if a
// later step fails nothing is kept, so callers never see half a list.
int br_make_bridge_list()
{
    int indices[BR_MAX_BRIDGES];
    int num = br_ioctl(BRCTL_GET_BRIDGES, pointer_word(indices), BR_MAX_BRIDGES);
    if (num < 0)
        return errno;
    // Keeps the loop within the array whatever count comes back.
    if (num > BR_MAX_BRIDGES)
        num = BR_MAX_BRIDGES;
    release_list();
    for (int i = 0; i < num; ++i) {
        auto br = static_cast<bridge_record*>(zeroed(sizeof(bridge_record)));
        if (!br) {
            release_list();
            return ENOMEM;
        }
        br->ifindex = indices[i];
        br->next = bridge_list;
        // Linked in before it is filled, so release_list also frees a bridge whose reading fails.
        // Adding at the head reverses the kernel's order.
        bridge_list = br;
        int err = br_read_info(br);
        if (!err)
            err = br_make_port_list(br);
        if (err) {
            release_list();
            return err;
        }
    }
    return 0;
}

// The kernel fills an array indexed by port number, with 0 for an unused slot. On failure the
// ports made so far stay attached to the bridge, and the caller frees them with it.
int br_make_port_list(bridge_record* br)
{
    int ifindices[BR_MAX_PORTS] = {};
    if (br_device_ioctl(br, BRCTL_GET_PORT_LIST, pointer_word(ifindices), 0, 0) < 0)
        return errno;
    // Runs downwards while adding at the head, so the list ends up ascending: slots 3, 2 and 1
    // become 1, 2, 3.
    for (int i = BR_MAX_PORTS - 1; i >= 0; --i) {
        if (!ifindices[i])
            continue;
        auto p = static_cast<bridge_port_record*>(zeroed(sizeof(bridge_port_record)));
        if (!p)
            return ENOMEM;
        p->port_no = i;
        p->ifindex = ifindices[i];
        // The parent and port number must be set before br_read_port_info, which addresses its
        // request by both.
        p->parent = br;
        br->ports[i] = p;
        p->next = br->firstport;
        br->firstport = p;
        if (int err = br_read_port_info(p))
            return err;
    }
    return 0;
}

int br_read_info(bridge_record* br)
{
    // Fills ifname, without which the request below would have no device to go to.
    if (!if_indextoname(static_cast<unsigned>(br->ifindex), br->ifname))
        return 1;
    struct __bridge_info k;
    std::memset(&k, 0, sizeof k);
    if (br_device_ioctl(br, BRCTL_GET_BRIDGE_INFO, pointer_word(&k), 0, 0) < 0)
        return 1;
    bridge_info_record& info = br->info;
    copy_id(&info.designated_root, &k.designated_root);
    copy_id(&info.bridge_id, &k.bridge_id);
    info.root_path_cost = static_cast<int32_t>(k.root_path_cost);
    info.topology_change = k.topology_change & 1;
    info.topology_change_detected = k.topology_change_detected & 1;
    info.root_port = k.root_port;
    info.stp_enabled = k.stp_enabled & 1;
    br_ticks_to_tv(&info.max_age, k.max_age);
    br_ticks_to_tv(&info.hello_time, k.hello_time);
    br_ticks_to_tv(&info.bridge_forward_delay, k.bridge_forward_delay);
    // These three the kernel hands over in its own ticks, unconverted.
    br_ticks_to_tv(&info.forward_delay, k.forward_delay, br_kernel_tick_rate());
    br_ticks_to_tv(&info.bridge_max_age, k.bridge_max_age, br_kernel_tick_rate());
    br_ticks_to_tv(&info.bridge_hello_time, k.bridge_hello_time, br_kernel_tick_rate());
    br_ticks_to_tv(&info.ageing_time, k.ageing_time);
    br_ticks_to_tv(&info.gc_interval, k.gc_interval);
    br_ticks_to_tv(&info.hello_timer_value, k.hello_timer_value);
    br_ticks_to_tv(&info.tcn_timer_value, k.tcn_timer_value);
    br_ticks_to_tv(&info.topology_change_timer_value, k.topology_change_timer_value);
    br_ticks_to_tv(&info.gc_timer_value, k.gc_timer_value);
    return 0;
}

int br_read_port_info(bridge_port_record* p)
{
    struct __port_info k;
    std::memset(&k, 0, sizeof k);
    if (br_device_ioctl(p->parent, BRCTL_GET_PORT_INFO, pointer_word(&k), static_cast<unsigned long>(p->port_no), 0) <
        0)
        return errno;
    port_info_record& info = p->info;
    copy_id(&info.designated_root, &k.designated_root);
    copy_id(&info.designated_bridge, &k.designated_bridge);
    info.port_id = k.port_id;
    info.designated_port = k.designated_port;
    info.path_cost = static_cast<int32_t>(k.path_cost);
    info.designated_cost = static_cast<int32_t>(k.designated_cost);
    info.state = k.state;
    info.top_change_ack = k.top_change_ack & 1;
    info.config_pending = k.config_pending & 1;
    br_ticks_to_tv(&info.message_age_timer_value, k.message_age_timer_value);
    br_ticks_to_tv(&info.forward_delay_timer_value, k.forward_delay_timer_value);
    br_ticks_to_tv(&info.hold_timer_value, k.hold_timer_value);
    return 0;
}

// Frees the ports and then the bridge, but doesn't unlink it; whoever calls this must first take
// it off bridge_list.
void br_nuke_bridge(bridge_record* br)
{
    bridge_port_record* p = br->firstport;
    while (p) {
        bridge_port_record* next = p->next;
        std::free(p);
        p = next;
    }
    std::free(br);
}

// Unlike br_make_bridge_list alone, this drops the old records before asking, so a failed request
// leaves an empty list and not a stale one.
int br_refresh_list()
{
    release_list();
    return br_make_bridge_list();
}

// ---- lookups -------------------------------------------------------------------

bridge_record* br_find_bridge(const char* name)
{
    for (bridge_record* br = bridge_list; br; br = br->next)
        if (std::strcmp(br->ifname, name) == 0)
            return br;
    return nullptr;
}

// Compares interface indices, not names, as port records store no name. Null means either that no
// such interface exists or that it isn't a port of this bridge.
bridge_port_record* br_find_port(bridge_record* br, const char* name)
{
    unsigned ifindex = if_nametoindex(name);
    if (!ifindex)
        return nullptr;
    for (bridge_port_record* p = br->firstport; p; p = p->next)
        if (static_cast<unsigned>(p->ifindex) == ifindex)
            return p;
    return nullptr;
}

const char* br_get_state_name(int state)
{
    // The position is the kernel's state number, so the order must not change: 3 is forwarding.
    static constexpr const char* names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};
    // The cast turns a negative state into a very large number, so one comparison covers both
    // ends.
    if (static_cast<unsigned>(state) < std::size(names))
        return names[state];
    return "<INVALID STATE>";
}

// ---- requests ----------------------------------------------------------------

int br_add_bridge(const char* name) { return global_name_request(BRCTL_ADD_BRIDGE, name); }

int br_del_bridge(const char* name) { return global_name_request(BRCTL_DEL_BRIDGE, name); }

// A successful call doesn't add the port to br's list; br_refresh_list reads the change in.
int br_add_interface(bridge_record* br, int ifindex)
{
    return errno_of(br_device_ioctl(br, BRCTL_ADD_IF, static_cast<unsigned long>(ifindex), 0, 0));
}

int br_del_interface(bridge_record* br, int ifindex)
{
    return errno_of(br_device_ioctl(br, BRCTL_DEL_IF, static_cast<unsigned long>(ifindex), 0, 0));
}

int br_set_bridge_forward_delay(bridge_record* br, const struct timeval* tv)
{
    return bridge_time_request(br, BRCTL_SET_BRIDGE_FORWARD_DELAY, tv);
}

int br_set_bridge_hello_time(bridge_record* br, const struct timeval* tv)
{
    return bridge_time_request(br, BRCTL_SET_BRIDGE_HELLO_TIME, tv);
}

int br_set_bridge_max_age(bridge_record* br, const struct timeval* tv)
{
    return bridge_time_request(br, BRCTL_SET_BRIDGE_MAX_AGE, tv);
}

int br_set_ageing_time(bridge_record* br, const struct timeval* tv)
{
    return bridge_time_request(br, BRCTL_SET_AGEING_TIME, tv);
}

int br_set_gc_interval(bridge_record* br, const struct timeval* tv)
{
    return bridge_time_request(br, BRCTL_SET_GC_INTERVAL, tv);
}

int br_set_stp_state(bridge_record* br, int stp_state)
{
    return errno_of(br_device_ioctl(br, BRCTL_SET_BRIDGE_STP_STATE, static_cast<unsigned long>(stp_state), 0, 0));
}

int br_set_bridge_priority(bridge_record* br, int prio)
{
    return errno_of(br_device_ioctl(br, BRCTL_SET_BRIDGE_PRIORITY, static_cast<unsigned long>(prio), 0, 0));
}

// Port requests go to the parent bridge's device, with the port number as first argument and the
// new value as second.
int br_set_port_priority(bridge_port_record* p, int prio)
{
    return errno_of(br_device_ioctl(p->parent, BRCTL_SET_PORT_PRIORITY, static_cast<unsigned long>(p->port_no),
                                    static_cast<unsigned long>(prio), 0));
}

int br_set_path_cost(bridge_port_record* p, int path_cost)
{
    return errno_of(br_device_ioctl(p->parent, BRCTL_SET_PATH_COST, static_cast<unsigned long>(p->port_no),
                                    static_cast<unsigned long>(path_cost), 0));
}

// ---- forwarding database ------------------------------------------------------

namespace {

void br_copy_fdb(fdb_record* out, const struct __fdb_entry* in)
{
    std::memcpy(out->mac_addr, in->mac_addr, sizeof out->mac_addr);
    out->port_no = in->port_no;
    out->is_local = in->is_local & 1;
    br_ticks_to_tv(&out->ageing_timer_value, in->ageing_timer_value);
}

} // namespace

// Answers the number of entries from offset on, 0 at the end, or a negative errno value. fdbs must
// have room for count entries.
int br_read_fdb(bridge_record* br, fdb_record* fdbs, int offset, int count)
{
    auto entries = static_cast<struct __fdb_entry*>(std::calloc(static_cast<size_t>(count), sizeof(__fdb_entry)));
    if (!entries)
        return -ENOMEM;
    int n = br_device_ioctl(br, BRCTL_GET_FDB_ENTRIES, pointer_word(entries), static_cast<unsigned long>(count),
                            static_cast<unsigned long>(offset));
    // errno is saved before free, which may change it.
    int result = n < 0 ? -errno : n;
    // After a failure n is negative and nothing is copied; the second test keeps the copy inside
    // both arrays.
    for (int i = 0; i < n && i < count; ++i)
        br_copy_fdb(&fdbs[i], &entries[i]);
    std::free(entries);
    return result;
}
