// The server's configuration file: built-in defaults, then one keyword per
// line, each row of the keyword table naming its parser and its setting.
#include "server.h"

#include "kx.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <strings.h>

// Fills the single server_config object, first from the keyword table's default texts and then
// from the file. Both passes run the same row parsers, which convert the text and write through
// the row's untyped target. A parser returns 1 when it accepts the text and 0 when it refuses it;
// a refusal brings the row's default back, or makes read_config return -1 where the row decides
// where the server listens. Static leases keep their line number, because refuse_own_static_leases
// can judge them only after server_config.server has been filled in, which read_config does not
// do.
server_config_t server_config;

namespace {

using cfg_parser = int (*)(const char* text, void* target);

// The target is untyped, so the compiler cannot check a row. The parser must match the field:
// cfg_read_u32 copies four bytes, cfg_read_yes_no writes one, and cfg_read_string frees the
// pointer it finds there.
struct server_keyword_row {
    const char* keyword;
    cfg_parser parser;
    void* target;
    const char* default_text; // "" for none
    // A refused value ends start-up rather than falling back to the
    // default: it decides where the server listens.
    bool decides_where = false;
};

// The interface name must fit the interface request's name field.
int cfg_read_interface(const char* text, void* target)
{
    if (std::strlen(text) > SERVER_IFNAME_MAX)
        return 0;
    return cfg_read_string(text, target);
}

// An empty default is never parsed, so such a field keeps the value it had before read_config.
// "option" and "opt" are two spellings that add to the same list.
constexpr server_keyword_row server_keyword_table[] = {
    {"start", cfg_read_ip, &server_config.start, "192.168.1.100"},
    {"end", cfg_read_ip, &server_config.end, "192.168.1.199"},
    {"interface", cfg_read_interface, &server_config.interface, "eth0", true},
    {"option", cfg_read_option, &server_config.options, ""},
    {"opt", cfg_read_option, &server_config.options, ""},
    {"max_leases", cfg_read_u32, &server_config.max_leases, "254"},
    {"remaining", cfg_read_yes_no, &server_config.remaining, "yes"},
    {"auto_time", cfg_read_u32, &server_config.auto_time, "7200"},
    {"decline_time", cfg_read_u32, &server_config.decline_time, "3600"},
    {"conflict_time", cfg_read_u32, &server_config.conflict_time, "3600"},
    {"offer_time", cfg_read_u32, &server_config.offer_time, "60"},
    {"min_lease", cfg_read_u32, &server_config.min_lease, "60"},
    {"lease_file", cfg_read_string, &server_config.lease_file, "/var/lib/misc/ovrind.leases"},
    {"pidfile", cfg_read_string, &server_config.pidfile, "/var/run/ovrind.pid"},
    {"notify_file", cfg_read_string, &server_config.notify_file, ""},
    {"siaddr", cfg_read_ip, &server_config.siaddr, "0.0.0.0"},
    {"sname", cfg_read_string, &server_config.sname, ""},
    {"boot_file", cfg_read_string, &server_config.boot_file, ""},
    {"static_lease", cfg_read_static_lease, &server_config.static_leases, ""},
};

// The line being read, for the static leases it makes.
int reading_line;

void failure_message(int line, const char* path) { ovrin_logging(4, "Failure parsing line %d of %s", line, path); }

// strtoul and strtol as on the device, whose long is 32 bits: out-of-range
// values saturate, and a negative unsigned value wraps at 32 bits.
bool parse_u32(const char* text, uint32_t* value)
{
    char* end;
    errno = 0;
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The test on *end
    // refuses trailing text such as "60s".
    unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text || *end)
        return false;
    bool overflow = errno == ERANGE;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    // strtoull negates in 64 bits, so "-1" arrives as the largest 64-bit number. Subtracting that
    // from 0 gives back magnitude 1, which the 32-bit negation below turns into 4294967295.
    unsigned long long magnitude = negative ? 0 - v : v;
    if (overflow || magnitude > UINT32_MAX)
        *value = UINT32_MAX;
    else
        *value =
            negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(magnitude);
    return true;
}

bool parse_s32(const char* text, int32_t* value)
{
    char* end;
    // strtoll already saturates at 64 bits, so the two clamps below cover every overflow without
    // errno: "3000000000" becomes 2147483647.
    long long v = std::strtoll(text, &end, 0);
    if (end == text || *end)
        return false;
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    *value = static_cast<int32_t>(v);
    return true;
}

// Writes the low byte last, whatever the host's byte order: 300 in two bytes is 01 2C. Higher
// bytes that do not fit are dropped.
void put_be(uint8_t* out, uint32_t value, int length)
{
    for (int i = length - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

const dhcp_option_row* option_row_by_name(const char* name)
{
    // A row with code 0 ends the table.
    for (const dhcp_option_row* row = dhcp_options; row->code; ++row)
        if (strcasecmp(row->name, name) == 0)
            return row;
    return nullptr;
}

// One value of an option's type into `out` (at most 254 bytes); its length,
// or -1 when the token does not convert.
int convert_option_value(const dhcp_option_row* row, char* token, char** save, uint8_t* out)
{
    uint32_t u;
    int32_t s;
    // The flags also carry bits such as OPTION_LIST, so the type must be masked out before the
    // switch.
    int type = row->flags & TYPE_MASK;
    switch (type) {
    case OPTION_IP:
        return cfg_read_ip(token, out) ? 4 : -1;
    case OPTION_IP_PAIR: {
        if (!cfg_read_ip(token, out))
            return -1;
        char* second = strtok_r(nullptr, ", \t/-", save);
        if (second && !cfg_read_ip(second, out + 4))
            return -1;
        if (!second)
            std::memset(out + 4, 0, 4);
        return 8;
    }
    case OPTION_STRING: {
        size_t length = std::strlen(token);
        if (length >= 255)
            length = 254;
        std::memcpy(out, token, length);
        return static_cast<int>(length);
    }
    case OPTION_BOOLEAN:
        return cfg_read_yes_no(token, out) ? 1 : -1;
    case OPTION_U8:
    case OPTION_U16:
    case OPTION_U32:
        if (!parse_u32(token, &u))
            return -1;
        // The type indexes the width table, and the same width is both written and returned, so
        // the stored length always matches the bytes.
        put_be(out, u, option_lengths[type]);
        return option_lengths[type];
    case OPTION_S16:
    case OPTION_S32:
        if (!parse_s32(token, &s))
            return -1;
        put_be(out, static_cast<uint32_t>(s), option_lengths[type]);
        return option_lengths[type];
    default:
        return -1;
    }
}

char* trim_trailing_space(char* text)
{
    size_t n = std::strlen(text);
    while (n && std::isspace(static_cast<unsigned char>(text[n - 1])))
        text[--n] = '\0';
    return text;
}

void free_string(char** text)
{
    std::free(*text);
    *text = nullptr;
}

} // namespace

// Tries a numeric address first and a host name second; the lookup can block on the resolver. The
// four bytes are stored in network order, copied with memcpy because the target may be an
// unaligned spot in an option buffer.
int cfg_read_ip(const char* text, void* target)
{
    in_addr addr{};
    if (inet_aton(text, &addr)) {
        std::memcpy(target, &addr.s_addr, 4);
        return 1;
    }
    hostent* host = gethostbyname(text);
    if (host && host->h_addrtype == AF_INET && host->h_length == 4 && host->h_addr_list[0]) {
        std::memcpy(target, host->h_addr_list[0], 4);
        return 1;
    }
    return 0;
}

int cfg_read_string(const char* text, void* target)
{
    auto* slot = static_cast<char**>(target);
    // A line in the file replaces the string made from the default, so the old one is freed first.
    // The slot must hold null or a heap string, and text must not point into it.
    std::free(*slot);
    *slot = kx_xstrdup(text);
    return 1;
}

int cfg_read_u32(const char* text, void* target)
{
    uint32_t value;
    // On refusal the target keeps its old value.
    if (!parse_u32(text, &value))
        return 0;
    std::memcpy(target, &value, sizeof(value));
    return 1;
}

int cfg_read_yes_no(const char* text, void* target)
{
    // Writes exactly one byte, which lets convert_option_value use it for an option's payload as
    // well as for a setting.
    auto* flag = static_cast<uint8_t*>(target);
    if (strcasecmp(text, "yes") == 0)
        *flag = 1;
    else if (strcasecmp(text, "no") == 0)
        *flag = 0;
    else
        return 0;
    return 1;
}

int cfg_read_option(const char* text, void* target)
{
    auto** head = static_cast<option_list_node**>(target);
    char buffer[256];
    // strtok_r writes into what it splits, so it works on a copy.
    safe_strncpy(buffer, text, sizeof(buffer));
    char* save = nullptr;
    char* name = strtok_r(buffer, " \t=", &save);
    if (!name)
        return 0;
    const dhcp_option_row* row = option_row_by_name(name);
    if (!row)
        return 0;

    // Becomes 1 once a value is attached, so an option name with no value after it is refused.
    // When a later value of a list does not convert, the result is 0 but the values before it stay
    // attached.
    int result = 0;
    for (;;) {
        char* token = strtok_r(nullptr, ", \t", &save);
        if (!token)
            return result;
        uint8_t value[256];
        int length = convert_option_value(row, token, &save, value);
        if (length < 0)
            return 0;
        if (length == 0) // an empty string
            return result;
        attach_option(head, row, value, length);
        result = 1;
        if (!(row->flags & OPTION_LIST))
            return 1;
    }
}

int cfg_read_static_lease(const char* text, void* target)
{
    auto** head = static_cast<static_lease_node**>(target);
    char buffer[256];
    safe_strncpy(buffer, text, sizeof(buffer));
    char* save = nullptr;
    char* mac_text = strtok_r(buffer, " \t", &save);
    char* ip_text = mac_text ? strtok_r(nullptr, " \t", &save) : nullptr;
    // A line lacking either field, or holding one that does not convert, adds nothing and still
    // returns 1, so read_config logs no failure for it.
    if (!ip_text)
        return 1;
    ether_addr* mac = ether_aton(mac_text);
    if (!mac)
        return 1;
    // ether_aton returns a static buffer, so the address is copied out before anything else runs.
    uint8_t mac_bytes[6];
    std::memcpy(mac_bytes, mac->ether_addr_octet, 6);
    uint32_t ip;
    if (!cfg_read_ip(ip_text, &ip))
        return 1;
    addStaticLease(head, mac_bytes, ip);
    // The last node is taken to be the new one, which relies on addStaticLease appending at the
    // tail.
    static_lease_node* added = *head;
    while (added->next)
        added = added->next;
    added->line = reading_line;
    return 1;
}

// Returns 1 when the file was read, 0 when it could not be opened and only the defaults apply, and
// -1 when a value that decides where the server listens was refused. Reading goes on after such a
// refusal, so later bad lines are logged too.
int read_config(const char* path)
{
    for (const server_keyword_row& row : server_keyword_table)
        if (*row.default_text)
            row.parser(row.default_text, row.target);

    FILE* in = std::fopen(path, "re");
    if (!in) {
        ovrin_logging(4, "unable to open config file: %s", path);
        return 0;
    }

    int result = 1;
    char piece[80];
    int line = 0;
    while (std::fgets(piece, sizeof(piece), in)) {
        reading_line = ++line;
        piece[std::strcspn(piece, "\n")] = '\0';
        piece[std::strcspn(piece, "#")] = '\0';

        char* keyword = piece + std::strspn(piece, " \t=");
        if (!*keyword)
            continue;
        char* rest = keyword + std::strcspn(keyword, " \t=");
        if (!*rest)
            continue;
        *rest++ = '\0';
        char* value = trim_trailing_space(rest + std::strspn(rest, " \t="));
        if (!*value)
            continue;

        for (const server_keyword_row& row : server_keyword_table) {
            if (strcasecmp(keyword, row.keyword) != 0)
                continue;
            // After "max_leases abc" the setting is 254 again, even if an earlier line had set
            // another number. A row with an empty default is left as the parser left it.
            if (!row.parser(value, row.target)) {
                failure_message(line, path);
                if (row.decides_where)
                    result = -1;
                else if (*row.default_text)
                    row.parser(row.default_text, row.target);
            }
        }
    }
    std::fclose(in);
    return result;
}

void refuse_own_static_leases(const char* path)
{
    // Walks by the link that points at each node, so the head and a middle node are unlinked the
    // same way. After a removal the link already leads to the next node and must not be advanced.
    for (static_lease_node** at = &server_config.static_leases; *at;) {
        static_lease_node* node = *at;
        if (*node->ip != server_config.server) {
            at = &node->next;
            continue;
        }
        failure_message(node->line, path);
        *at = node->next;
        std::free(node->mac);
        std::free(node->ip);
        std::free(node);
    }
}

void free_server_config()
{
    for (option_list_node* node = server_config.options; node;) {
        option_list_node* next = node->next;
        std::free(node->data);
        std::free(node);
        node = next;
    }
    for (static_lease_node* node = server_config.static_leases; node;) {
        static_lease_node* next = node->next;
        std::free(node->mac);
        std::free(node->ip);
        std::free(node);
        node = next;
    }
    free_string(&server_config.interface);
    free_string(&server_config.lease_file);
    free_string(&server_config.pidfile);
    free_string(&server_config.notify_file);
    free_string(&server_config.sname);
    free_string(&server_config.boot_file);
    // Comes last, since the frees above read these fields; it also drops the list heads, which by
    // now point at freed nodes.
    server_config = server_config_t{};
}
