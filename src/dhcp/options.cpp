// The option area: finding, appending and the server's configured list.
#include "dhcp.h"
#include "kx.h"

#include <arpa/inet.h>
#include <cstring>

// Reads and builds the code, length, data entries of a DHCP option area. get_option searches a
// message and follows option overload into the file and sname fields. The add routines append to
// an area that must already hold an end byte, which init_header places. This table gives each
// known code its value type, from which add_simple_option derives the encoding. Configured options
// live apart, in a list that attach_option keeps sorted and find_option relies on being sorted.
const dhcp_option_row dhcp_options[] = {
    {"subnet", 0x11, 0x01},    {"timezone", 0x09, 0x02}, {"router", 0x31, 0x03},   {"timesvr", 0x21, 0x04},
    {"namesvr", 0x21, 0x05},   {"dns", 0x31, 0x06},      {"logsvr", 0x21, 0x07},   {"cookiesvr", 0x21, 0x08},
    {"lprsvr", 0x21, 0x09},    {"hostname", 0x03, 0x0c}, {"bootsize", 0x06, 0x0d}, {"domain", 0x13, 0x0f},
    {"swapsvr", 0x01, 0x10},   {"rootpath", 0x03, 0x11}, {"ipttl", 0x05, 0x17},    {"mtu", 0x06, 0x1a},
    {"broadcast", 0x01, 0x1c}, {"srouter", 0x35, 0x21},  {"ntpsrv", 0x21, 0x2a},   {"vsinfo", 0x35, 0x2b},
    {"wins", 0x31, 0x2c},      {"nbnt", 0x15, 0x2e},     {"nbs", 0x35, 0x2f},      {"requestip", 0x01, 0x32},
    {"lease", 0x08, 0x33},     {"dhcptype", 0x05, 0x35}, {"serverid", 0x01, 0x36}, {"message", 0x03, 0x38},
    {"maxsize", 0x06, 0x39},   {"tftp", 0x03, 0x42},     {"bootfile", 0x03, 0x43}, {"csrouter", 0x35, 0x79},
    {"", 0x00, 0x00},
};

// Indexed by dhcp_option_type, whose values start at 1; entry 0 is a filler.
const int32_t option_lengths[10] = {0, 4, 8, 1, 1, 1, 2, 2, 4, 4};

namespace {

// Options read at a fixed size: shorter ones count as absent.
int minimum_length(int code)
{
    switch (code) {
    case DHCP_SUBNET:
    case DHCP_ROUTER:
    case DHCP_REQUESTED_IP:
    case DHCP_LEASE_TIME:
    case DHCP_SERVER_ID:
        return 4;
    case DHCP_MESSAGE_TYPE:
        return 1;
    default:
        return 0;
    }
}

enum class area_id { options, file, sname };

} // namespace

const dhcp_option_row* find_option_row(uint8_t code)
{
    for (const dhcp_option_row* row = dhcp_options; row->code; ++row)
        if (row->code == code)
            return row;
    return nullptr;
}

// The result points into the message itself, so it lives only as long as the message does. Codes 0
// and 255 are consumed as padding and end before the comparison and cannot be looked up.
uint8_t* get_option(dhcp_message* message, int code)
{
    uint8_t* area = message->options;
    int length = sizeof(message->options);
    area_id current = area_id::options;
    int overload = 0;
    int i = 0;

    while (i < length) {
        int byte = area[i];
        if (byte == DHCP_PADDING) {
            ++i;
            continue;
        }
        if (byte == DHCP_END) {
            // Bit 1 of overload opens file and bit 2 opens sname. A value of 3 goes options, file,
            // sname; a value of 2 goes straight to sname. Areas are never revisited, so the loop
            // ends.
            if (current == area_id::options && (overload & 1)) {
                area = message->file;
                length = sizeof(message->file);
                current = area_id::file;
            } else if (current != area_id::sname && (overload & 2)) {
                area = message->sname;
                length = sizeof(message->sname);
                current = area_id::sname;
            } else {
                return nullptr;
            }
            i = 0;
            continue;
        }
        // The length byte itself must lie inside the area.
        if (i + 1 >= length)
            break;
        int len = area[i + 1];
        if (byte == code) {
            // The last data byte is at i + 1 + len. In the 128-byte file field, an option at 120
            // may carry 6 bytes, ending at 127, but not 7.
            if (i + 1 + len >= length)
                break;
            // A first match that is too short ends the search; later copies are not tried.
            if (len < minimum_length(code))
                return nullptr;
            return area + i + 2;
        }
        if (byte == DHCP_OPTION_OVER) {
            if (i + 1 + len >= length || len < 1)
                break;
            overload = area[i + 2];
        }
        i += len + 2;
    }
    // Also reached when an area runs out without an end byte, even if its options were well
    // formed.
    ovrin_logging(3, "bogus packet, option fields too long.");
    return nullptr;
}

int end_option(const uint8_t* area)
{
    int i = 0;
    // Only used on areas this system built; the bound keeps a slip inside
    // the record.
    while (i < 756 && area[i] != DHCP_END) {
        if (area[i] == DHCP_PADDING)
            ++i;
        else if (i + 1 < 756)
            i += area[i + 1] + 2;
        else
            break;
    }
    // When no end byte is found this is 756 or more, which add_option_string then rejects as not
    // fitting.
    return i;
}

int add_option_string(uint8_t* area, const uint8_t* option)
{
    int end = end_option(area);
    int len = option[1];
    // Counts code, length, data and the new end byte. With the end at 3, a 4-byte option fills 3
    // to 8 and the end byte moves to 9. A refused option leaves the area unchanged.
    if (end + len + 3 > DHCP_OPTIONS_SENT - 1) {
        ovrin_logging(4, "Option 0x%02x did not fit into the packet!", option[0]);
        return 0;
    }
    std::memcpy(area + end, option, len + 2);
    area[end + len + 2] = DHCP_END;
    return len + 2;
}

int add_simple_option(uint8_t* area, uint8_t code, uint32_t value)
{
    const dhcp_option_row* row = find_option_row(code);
    if (!row)
        return 0;
    // For router, flags 0x31 masked with 0x0f gives 1, OPTION_IP, and so a length of 4.
    int type = row->flags & TYPE_MASK;
    int len = option_lengths[type];
    uint8_t option[2 + 4] = {code, static_cast<uint8_t>(len)};
    if (type == OPTION_IP) {
        std::memcpy(option + 2, &value, 4);
    } else if (len == 1) {
        option[2] = static_cast<uint8_t>(value);
    } else if (len == 2) {
        // An mtu of 1500 goes out as the bytes 05 dc.
        uint16_t be = htons(static_cast<uint16_t>(value));
        std::memcpy(option + 2, &be, 2);
    } else {
        uint32_t be = htonl(value);
        std::memcpy(option + 2, &be, 4);
    }
    return add_option_string(area, option);
}

option_list_node* find_option(option_list_node* list, uint8_t code)
{
    // Stops at the first code not below the wanted one, which is right only for a sorted list.
    while (list && list->data[0] < code)
        list = list->next;
    return list && list->data[0] == code ? list : nullptr;
}

void attach_option(option_list_node** head, const dhcp_option_row* row, const uint8_t* data, int length)
{
    option_list_node* existing = find_option(*head, row->code);
    if (existing) {
        int old = existing->data[1];
        // A repeated list option is joined to the first: a second 4-byte dns address makes the
        // length 8 in a 10-byte block. Data that would pass 255 bytes is dropped whole, and for
        // other options the first value stays.
        if ((row->flags & OPTION_LIST) && old + length <= 255) {
            existing->data = static_cast<uint8_t*>(xrealloc(existing->data, old + length + 2));
            std::memcpy(existing->data + 2 + old, data, length);
            existing->data[1] = static_cast<uint8_t>(old + length);
        }
        return;
    }
    auto* node = static_cast<option_list_node*>(xmalloc(sizeof(option_list_node)));
    node->data = static_cast<uint8_t*>(xmalloc(length + 2));
    node->data[0] = row->code;
    // The length is stored in one byte, so callers must pass at most 255.
    node->data[1] = static_cast<uint8_t>(length);
    std::memcpy(node->data + 2, data, length);

    // Walking the links rather than the nodes lets an empty list, the head and the tail share one
    // insertion.
    option_list_node** link = head;
    while (*link && (*link)->data[0] < row->code)
        link = &(*link)->next;
    node->next = *link;
    *link = node;
}

void init_header(dhcp_message* message, uint8_t type)
{
    std::memset(message, 0, sizeof(*message));
    switch (type) {
    case DHCPDISCOVER:
    case DHCPREQUEST:
    case DHCPDECLINE:
    case DHCPRELEASE:
    case DHCPINFORM:
        message->op = 1;
        break;
    case DHCPOFFER:
    case DHCPACK:
    case DHCPNAK:
        message->op = 2;
        break;
    default:
        break;
    }
    message->htype = 1;
    message->hlen = 6;
    message->cookie = htonl(DHCP_MAGIC);
    // Must precede the append: in a zeroed area end_option would run through the padding to 756
    // and the message type would be refused.
    message->options[0] = DHCP_END;
    add_simple_option(message->options, DHCP_MESSAGE_TYPE, type);
}
