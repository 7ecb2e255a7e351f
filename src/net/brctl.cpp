// brctl: creates and deletes bridges, attaches interfaces, sets spanning
// tree parameters and prints bridges, their spanning tree and forwarding
// database. Its messages go to standard error without the command's name;
// once a command word reached its handler, the status is 0.
#include "applets.h"
#include "kx.h"
#include "net.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using brctl_handler = void (*)(bridge_record* br, const char* arg0, const char* arg1);

// One row of the dispatch table: how many words a command takes and which handler gets them.
// brctl_main checks both numbers before the call, so handlers don't test their arguments for null.
struct brctl_command {
    // Nonzero when the first word after the command names a bridge. It is then looked up and
    // passed as br; with zero the handler gets a null br.
    int needs_bridge;
    // Exact number of words after the command, not counting the bridge name: 1 for "addif br0
    // eth0". It can't exceed 2, since a handler receives only two words.
    int nargs;
    const char* name;
    brctl_handler func;
};

// The forwarding database is read and sorted this many entries at a time.
constexpr int FDB_CHUNK = 1024;

// The library returns error codes as values, while perror reads errno, so the code is put back
// there first.
void report(int err, const char* what)
{
    errno = err;
    std::perror(what);
}

// Numbers must be whole words: a time in seconds, not negative, that fits
// the time value; priorities and costs as C integers (decimal, 0 octal, 0x).
bool read_time(const char* word, struct timeval* tv)
{
    char* end;
    double d = std::strtod(word, &end);
    // Refuses an empty word (nothing consumed), trailing text such as "5s", and NaN, which fails
    // both comparisons and so needs the negated form. The upper bound is 2 to the power 31, so the
    // seconds also fit a 32-bit time_t; an overflowing word becomes infinity and fails here too.
    if (end == word || *end || !(d >= 0 && d < 2147483648.0)) {
        std::fprintf(stderr, "invalid time %s\n", word);
        return false;
    }
    tv->tv_sec = static_cast<time_t>(d);
    // The whole seconds are taken off and the rest is scaled: "2.5" gives 2 seconds and 500000
    // microseconds.
    tv->tv_usec = static_cast<suseconds_t>((d - static_cast<double>(tv->tv_sec)) * 1000000.0);
    return true;
}

// Writes value only on success; on failure the message is already out and the caller just returns.
// The word "010" reads as 8 and "0x10" as 16.
bool read_number(const char* word, const char* what, int* value)
{
    char* end;
    // strtol reports overflow only by setting errno and never clears it, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    long v = std::strtol(word, &end, 0);
    // The explicit range matters where long has 64 bits: 3000000000 parses there without an error
    // but doesn't fit an int.
    if (end == word || *end || errno || v < INT32_MIN || v > INT32_MAX) {
        std::fprintf(stderr, "invalid %s %s\n", what, word);
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// The buffer must hold IFNAMSIZ bytes. The result is that same buffer, so the next call with it
// overwrites the name.
const char* port_name(int ifindex, char* buffer)
{
    // A port removed since the list was read has no name any more.
    if (!if_indextoname(static_cast<unsigned>(ifindex), buffer))
        buffer[0] = '\0';
    return buffer;
}

// ---- printing ---------------------------------------------------------------

void br_dump_bridge_id(const bridge_id_record* id)
{
    // Two priority bytes, a dot, then six address bytes, all as two hex digits: priority 0x8000
    // starts the id with "8000.".
    std::printf("%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x", id->prio[0], id->prio[1], id->addr[0], id->addr[1], id->addr[2],
                id->addr[3], id->addr[4], id->addr[5]);
}

void br_show_timer(const struct timeval* tv)
{
    // Shows hundredths, cut and not rounded: 3 seconds and 250000 microseconds print as "   3.25".
    // Cutting keeps 999999 microseconds at 99, where rounding would give 100 and need a third
    // digit.
    std::printf("%4i.%.2i", static_cast<int>(tv->tv_sec), static_cast<int>(tv->tv_usec / 10000));
}

// Finishes the row that br_cmd_show began: the first port goes on the same line, the others on
// lines of their own, indented to the interfaces column. A bridge without ports still gets its
// line end.
void br_dump_interface_list(const bridge_record* br)
{
    char name[IFNAMSIZ];
    const bridge_port_record* p = br->firstport;
    if (p) {
        std::printf("%s", port_name(p->ifindex, name));
        p = p->next;
    }
    std::printf("\n");
    for (; p; p = p->next)
        std::printf("\t\t\t\t\t\t\t%s\n", port_name(p->ifindex, name));
}

// Prints the bridge's half of showstp from the values stored in the record; no request is sent.
// With spanning tree off it stops after one line, and br_cmd_showstp tests the same flag to leave
// out the ports.
void br_dump_info(const bridge_record* br)
{
    const bridge_info_record& b = br->info;
    std::printf("%s\n", br->ifname);
    if (!b.stp_enabled) {
        std::printf(" STP is disabled for this interface\n");
        return;
    }
    std::printf(" bridge id\t\t");
    br_dump_bridge_id(&b.bridge_id);
    std::printf("\n designated root\t");
    br_dump_bridge_id(&b.designated_root);
    std::printf("\n root port\t\t%4i\t\t\t", b.root_port);
    std::printf("path cost\t\t%4i\n", b.root_path_cost);

    // Two labelled times that share one output line. The pointers refer into br->info, so the
    // table is good only while the record lives.
    struct pair {
        const char* left;
        const struct timeval* left_value;
        const char* right;
        const struct timeval* right_value;
    };
    // Each left label but the first begins with the newline that ends the row before it, so a row
    // put in front of the first must take over that role. The last row is ended by the flags label
    // below.
    const pair rows[] = {
        {" max age\t\t", &b.max_age, "\t\t\tbridge max age\t\t", &b.bridge_max_age},
        {"\n hello time\t\t", &b.hello_time, "\t\t\tbridge hello time\t", &b.bridge_hello_time},
        {"\n forward delay\t\t", &b.forward_delay, "\t\t\tbridge forward delay\t", &b.bridge_forward_delay},
        {"\n ageing time\t\t", &b.ageing_time, "\t\t\tgc interval\t\t", &b.gc_interval},
        {"\n hello timer\t\t", &b.hello_timer_value, "\t\t\ttcn timer\t\t", &b.tcn_timer_value},
        {"\n topology change timer\t", &b.topology_change_timer_value, "\t\t\tgc timer\t\t", &b.gc_timer_value},
    };
    for (const pair& r : rows) {
        std::printf("%s", r.left);
        br_show_timer(r.left_value);
        std::printf("%s", r.right);
        br_show_timer(r.right_value);
    }
    std::printf("\n flags\t\t\t");
    if (b.topology_change)
        std::printf("TOPOLOGY_CHANGE ");
    if (b.topology_change_detected)
        std::printf("TOPOLOGY_CHANGE_DETECTED ");
    std::printf("\n\n\n");
}

// Prints one port's block for showstp. Port ids show as four hex digits, so 0x8001 appears as
// 8001, while costs and the port number are decimal. The name is looked up afresh and may be
// empty.
void br_dump_port_info(const bridge_port_record* p)
{
    char name[IFNAMSIZ];
    const port_info_record& pi = p->info;
    std::printf("%s (%i)\n", port_name(p->ifindex, name), p->port_no);
    std::printf(" port id\t\t%.4x\t\t\t", pi.port_id);
    std::printf("state\t\t\t%s\n", br_get_state_name(pi.state));
    std::printf(" designated root\t");
    br_dump_bridge_id(&pi.designated_root);
    std::printf("\tpath cost\t\t%4i\n", pi.path_cost);
    std::printf(" designated bridge\t");
    br_dump_bridge_id(&pi.designated_bridge);
    std::printf("\tmessage age timer\t");
    br_show_timer(&pi.message_age_timer_value);
    std::printf("\n designated port\t%.4x", pi.designated_port);
    std::printf("\t\t\tforward delay timer\t");
    br_show_timer(&pi.forward_delay_timer_value);
    std::printf("\n designated cost\t%4i", pi.designated_cost);
    std::printf("\t\t\thold timer\t\t");
    br_show_timer(&pi.hold_timer_value);
    std::printf("\n flags\t\t\t");
    if (pi.config_pending)
        std::printf("CONFIG_PENDING ");
    if (pi.top_change_ack)
        std::printf("TOPOLOGY_CHANGE_ACK ");
    std::printf("\n\n");
}

// Orders entries by address bytes from the first to the last, as unsigned values. Equal addresses
// compare false both ways, as std::sort requires; their order among themselves is not fixed.
bool fdb_entry_compare(const fdb_record& a, const fdb_record& b)
{
    return std::memcmp(a.mac_addr, b.mac_addr, sizeof a.mac_addr) < 0;
}

void dump_fdb_entry(const fdb_record* f)
{
    std::printf("%3i\t", f->port_no);
    std::printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\t", f->mac_addr[0], f->mac_addr[1], f->mac_addr[2], f->mac_addr[3],
                f->mac_addr[4], f->mac_addr[5]);
    std::printf("%s\t\t", f->is_local ? "yes" : "no");
    br_show_timer(&f->ageing_timer_value);
    std::printf("\n");
}

// ---- handlers ----------------------------------------------------------------

int device_index(const char* device)
{
    int ifindex = static_cast<int>(if_nametoindex(device));
    if (!ifindex)
        std::fprintf(stderr, "interface %s does not exist!\n", device);
    return ifindex;
}

// Works by name alone, as the bridge has no record yet. Codes with a likely cause get a sentence
// of their own, and the rest go through report.
void br_cmd_addbr(bridge_record*, const char* name, const char*)
{
    int err = br_add_bridge(name);
    if (err == EEXIST)
        std::fprintf(stderr, "device %s already exists; can't create bridge with the same name\n", name);
    else if (err)
        report(err, "br_add_bridge");
}

// Takes the name unchecked by the list: a missing bridge shows up as ENXIO from the request
// itself.
void br_cmd_delbr(bridge_record*, const char* name, const char*)
{
    int err = br_del_bridge(name);
    if (err == ENXIO)
        std::fprintf(stderr, "bridge %s doesn't exist; can't delete it\n", name);
    else if (err == EBUSY)
        std::fprintf(stderr, "bridge %s is still up; can't delete it\n", name);
    else if (err)
        report(err, "br_del_bridge");
}

// The device is turned into an index before the request, so an unknown name ends here and the
// errors below concern only the joining.
void br_cmd_addif(bridge_record* br, const char* device, const char*)
{
    int ifindex = device_index(device);
    if (!ifindex)
        return;
    int err = br_add_interface(br, ifindex);
    if (err == EBUSY)
        std::fprintf(stderr, "device %s is already a member of a bridge; can't enslave it to bridge %s.\n", device,
                     br->ifname);
    else if (err == ELOOP)
        std::fprintf(stderr, "device %s is a bridge device itself; can't enslave a bridge device to a bridge device.\n",
                     device);
    else if (err)
        report(err, "br_add_interface");
}

void br_cmd_delif(bridge_record* br, const char* device, const char*)
{
    int ifindex = device_index(device);
    if (!ifindex)
        return;
    int err = br_del_interface(br, ifindex);
    if (err == EINVAL)
        std::fprintf(stderr, "device %s is not a slave of %s\n", device, br->ifname);
    else if (err)
        report(err, "br_del_interface");
}

// Shared body of the time commands. The library call is a template argument, so each handler only
// names its setter; what is the text put before the system's error message.
template <int (*Set)(bridge_record*, const struct timeval*)>
void set_time(bridge_record* br, const char* word, const char* what)
{
    struct timeval tv;
    if (!read_time(word, &tv))
        return;
    if (int err = Set(br, &tv))
        report(err, what);
}

void br_cmd_setageing(bridge_record* br, const char* time, const char*)
{
    set_time<br_set_ageing_time>(br, time, "br_set_ageing_time");
}

void br_cmd_setfd(bridge_record* br, const char* time, const char*)
{
    set_time<br_set_bridge_forward_delay>(br, time, "br_set_bridge_forward_delay");
}

void br_cmd_setgcint(bridge_record* br, const char* time, const char*)
{
    set_time<br_set_gc_interval>(br, time, "br_set_gc_interval");
}

void br_cmd_sethello(bridge_record* br, const char* time, const char*)
{
    set_time<br_set_bridge_hello_time>(br, time, "br_set_bridge_hello_time");
}

void br_cmd_setmaxage(bridge_record* br, const char* time, const char*)
{
    set_time<br_set_bridge_max_age>(br, time, "br_set_bridge_max_age");
}

// The number is passed on as read; only its form and the int range are checked on this side.
void br_cmd_setbridgeprio(bridge_record* br, const char* word, const char*)
{
    int prio;
    if (!read_number(word, "priority", &prio))
        return;
    if (int err = br_set_bridge_priority(br, prio))
        report(err, "br_set_bridge_priority");
}

// Shared body of the two port commands. The port is looked up before the number is parsed, so when
// both are bad only the port is reported. Here what names the value in the parse message, and
// request names the library call in the system error.
template <int (*Set)(bridge_port_record*, int)>
void set_port_value(bridge_record* br, const char* port, const char* word, const char* what, const char* request)
{
    bridge_port_record* p = br_find_port(br, port);
    if (!p) {
        std::fprintf(stderr, "can't find port %s in bridge %s\n", port, br->ifname);
        return;
    }
    int value;
    if (!read_number(word, what, &value))
        return;
    if (int err = Set(p, value))
        report(err, request);
}

void br_cmd_setpathcost(bridge_record* br, const char* port, const char* cost)
{
    set_port_value<br_set_path_cost>(br, port, cost, "path cost", "br_set_path_cost");
}

void br_cmd_setportprio(bridge_record* br, const char* port, const char* prio)
{
    set_port_value<br_set_port_priority>(br, port, prio, "priority", "br_set_port_priority");
}

void br_cmd_stp(bridge_record* br, const char* state, const char*)
{
    // Exactly these three lower-case words turn spanning tree on; every other word, such as "off"
    // or "0", turns it off.
    int on = !std::strcmp(state, "on") || !std::strcmp(state, "yes") || !std::strcmp(state, "1");
    if (int err = br_set_stp_state(br, on))
        report(err, "br_set_stp_state");
}

// Prints what br_init read at the start. If the list is empty, only the heading appears.
void br_cmd_show(bridge_record*, const char*, const char*)
{
    std::printf("bridge name\tbridge id\t\tSTP enabled\tinterfaces\n");
    for (const bridge_record* br = bridge_list; br; br = br->next) {
        std::printf("%s\t\t", br->ifname);
        br_dump_bridge_id(&br->info.bridge_id);
        std::printf("\t%s\t\t", br->info.stp_enabled ? "yes" : "no");
        br_dump_interface_list(br);
    }
}

// Reads the database chunk by chunk, reusing one buffer. Sorting happens inside a chunk, so
// addresses are in order only within each run of up to FDB_CHUNK entries.
void br_cmd_showmacs(bridge_record* br, const char*, const char*)
{
    std::printf("port\tmac addr\t\tlocal\tageing timer\n");
    std::unique_ptr<fdb_record[]> fdb(new fdb_record[FDB_CHUNK]);
    for (int offset = 0;;) {
        int n = br_read_fdb(br, fdb.get(), offset, FDB_CHUNK);
        // Zero marks the end, and a negative value is an error code from br_read_fdb; either ends
        // the listing.
        if (n <= 0)
            break;
        std::sort(fdb.get(), fdb.get() + n, fdb_entry_compare);
        for (int i = 0; i < n; ++i)
            dump_fdb_entry(&fdb[i]);
        // Moves on by what was received, not by the chunk size. With 1500 entries delivered as
        // 1024 and 476, the offsets are 0, 1024 and 1500, and the last read finds nothing.
        offset += n;
    }
}

// The ports are printed only with spanning tree on, in the order of the record's port list, which
// is by ascending port number.
void br_cmd_showstp(bridge_record* br, const char*, const char*)
{
    br_dump_info(br);
    if (!br->info.stp_enabled)
        return;
    for (const bridge_port_record* p = br->firstport; p; p = p->next)
        br_dump_port_info(p);
}

// The rows are searched one by one, so their order carries no meaning. A handler that uses br
// needs 1 in the first column, or it would receive null.
constexpr brctl_command brctl_commands[] = {
    {0, 1, "addbr", br_cmd_addbr},
    {1, 1, "addif", br_cmd_addif},
    {0, 1, "delbr", br_cmd_delbr},
    {1, 1, "delif", br_cmd_delif},
    {1, 1, "setageing", br_cmd_setageing},
    {1, 1, "setbridgeprio", br_cmd_setbridgeprio},
    {1, 1, "setfd", br_cmd_setfd},
    {1, 1, "setgcint", br_cmd_setgcint},
    {1, 1, "sethello", br_cmd_sethello},
    {1, 1, "setmaxage", br_cmd_setmaxage},
    {1, 2, "setpathcost", br_cmd_setpathcost},
    {1, 2, "setportprio", br_cmd_setportprio},
    {0, 0, "show", br_cmd_show},
    {1, 0, "showmacs", br_cmd_showmacs},
    {1, 0, "showstp", br_cmd_showstp},
    {1, 1, "stp", br_cmd_stp},
};

// Only the full command word matches; abbreviations give null.
const brctl_command* br_command_lookup(const char* word)
{
    for (const brctl_command& c : brctl_commands)
        if (std::strcmp(c.name, word) == 0)
            return &c;
    return nullptr;
}

} // namespace

int brctl_main(int argc, char** argv)
{
    // Without the kernel's bridges the list stays empty; lookups then fail.
    br_init();
    // The code relies on kx_show_usage not returning: the lookup below needs a real argv[1], and
    // later cmd is dereferenced.
    if (argc < 2)
        kx_show_usage();
    const brctl_command* cmd = br_command_lookup(argv[1]);
    if (!cmd) {
        std::fprintf(stderr, "never heard of command [%s]\n", argv[1]);
        kx_show_usage();
    }

    char** args = argv + 2;
    bridge_record* br = nullptr;
    if (cmd->needs_bridge) {
        // With no words left, args points at the null that ends argv.
        if (!*args) {
            std::fprintf(stderr, "this option requires a bridge name as argument\n");
            return 1;
        }
        br = br_find_bridge(*args);
        if (!br) {
            std::fprintf(stderr, "bridge %s doesn't exist!\n", *args);
            return 1;
        }
        ++args;
    }
    // Counts the words still unread. For "brctl addif br0 eth0" argc is 4 and args has moved to
    // argv + 3, leaving 1, which equals the command's nargs.
    if (argv + argc - args != cmd->nargs) {
        std::fprintf(stderr, "incorrect number of arguments for command\n");
        return 1;
    }
    // Without arguments args[0] is already the ending null, and args[1] would lie past the end of
    // argv, so it is read only after a real first word.
    cmd->func(br, args[0], args[0] ? args[1] : nullptr);
    return 0;
}
