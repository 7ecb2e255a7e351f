// The option codec: lookups across overloaded fields and their bounds,
// appending with the 308-byte limit, the configured list, fresh headers.
#include "dhcp.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace dhcpt;

namespace {

// The zero fill turns the whole options area into padding, so a test writes just the bytes it
// needs. There is no end byte until the test places one.
dhcp_message blank()
{
    dhcp_message m;
    std::memset(&m, 0, sizeof(m));
    return m;
}

// A failed EXPECT inside body is still recorded, but its printed text lands in the captured
// string, so a comparison made afterwards can fail as well. Captures cannot nest, so body must not
// capture stdout itself.
std::string logged(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(GetOption, OverloadSearchesFileAndSnameInOrder)
{
    // Overload value 1 opens file to the search, 2 opens sname and 3 opens both. Each row sets
    // exactly one of in_file and in_sname, and the choice of area below relies on that.
    struct Case {
        int overload; // -1: no option 52
        bool in_file; // where option 54 sits
        bool in_sname;
        bool found;
    };
    const Case cases[] = {
        {-1, true, false, false}, {0, true, false, false}, {1, true, false, true}, {1, false, true, false},
        {2, false, true, true},   {2, true, false, false}, {3, true, false, true}, {3, false, true, true},
    };
    for (const Case& c : cases) {
        dhcp_message m = blank();
        int i = 0;
        // Without option 52, i stays 0 and the end byte lands on options[0]. With it, code, length
        // and value take bytes 0 to 2 and the end byte lands on options[3].
        if (c.overload >= 0) {
            m.options[i++] = DHCP_OPTION_OVER;
            m.options[i++] = 1;
            m.options[i++] = static_cast<uint8_t>(c.overload);
        }
        m.options[i] = DHCP_END;
        uint8_t* area = c.in_file ? m.file : m.sname;
        const uint8_t opt[] = {DHCP_SERVER_ID, 4, 10, 0, 0, 1, DHCP_END};
        std::memcpy(area, opt, sizeof(opt));
        // The field without the option still needs an end byte, so that a search entering it
        // finishes cleanly. In the row {3, false, true} the lookup has to get through file before
        // it reaches sname.
        if (!c.in_file)
            m.file[0] = DHCP_END;
        if (!c.in_sname)
            m.sname[0] = DHCP_END;
        uint8_t* got = get_option(&m, DHCP_SERVER_ID);
        EXPECT_EQ(got != nullptr, c.found) << "overload " << c.overload << " file " << c.in_file;
        if (got && c.found) {
            // The result points at the option's data, past code and length. Comparing addresses
            // also proves which field the match came from.
            EXPECT_EQ(got, area + 2);
        }
    }
    // Asking for 52 finds the overload option itself.
    dhcp_message m = blank();
    const uint8_t o[] = {DHCP_OPTION_OVER, 1, 3, DHCP_END};
    std::memcpy(m.options, o, sizeof(o));
    EXPECT_EQ(get_option(&m, DHCP_OPTION_OVER), m.options + 2);
}

TEST(GetOption, DataMustEndInsideTheArea)
{
    // Data ending on the last byte is found; one byte further is malformed.
    dhcp_message m = blank();
    std::memset(m.options, DHCP_PADDING, sizeof(m.options));
    // Code at 750 and length at 751 put the four data bytes at 752 to 755, and 755 is the last
    // index of the area.
    m.options[756 - 6] = 12;
    m.options[756 - 5] = 4;
    EXPECT_EQ(get_option(&m, 12), m.options + 752);

    // The same option moves up by one: its old code becomes padding, its old length byte becomes
    // the code, and its data would now need bytes 753 to 756.
    m.options[756 - 6] = DHCP_PADDING;
    m.options[756 - 5] = 12;
    m.options[756 - 4] = 4;
    std::string out;
    out = logged([&] { EXPECT_EQ(get_option(&m, 12), nullptr); });
    EXPECT_EQ(out, "warning, bogus packet, option fields too long.\n");

    // No end byte and no match.
    std::memset(m.options, DHCP_PADDING, sizeof(m.options));
    out = logged([&] { EXPECT_EQ(get_option(&m, 12), nullptr); });
    EXPECT_EQ(out, "warning, bogus packet, option fields too long.\n");

    // An absent option in a well-formed area says nothing.
    m.options[0] = DHCP_END;
    out = logged([&] { EXPECT_EQ(get_option(&m, 12), nullptr); });
    EXPECT_EQ(out, "");
}

TEST(GetOption, LengthByteOutsideTheAreaIsMalformed)
{
    // A code on the area's last byte: its length byte would be byte 996.
    for (int code : {12, 54, 52}) {
        dhcp_message m = blank();
        std::memset(m.options, DHCP_PADDING, sizeof(m.options));
        // The lookup is for 54 in each round, so the three codes stand for an option to skip, the
        // one sought, and the overload option. All of them must be bounds-checked before the
        // length is read.
        m.options[755] = static_cast<uint8_t>(code);
        std::string out = logged([&] { EXPECT_EQ(get_option(&m, 54), nullptr); });
        EXPECT_EQ(out, "warning, bogus packet, option fields too long.\n") << code;
    }
}

TEST(GetOption, FixedSizeOptionsShorterThanTheirValueAreAbsent)
{
    struct Case {
        int code;
        int length;
        bool found;
    };
    // An address or a lease time needs 4 bytes and a message type needs 1. Longer is fine, as a
    // router option may list several addresses. A host name has no fixed size, so even length 0
    // counts as found.
    const Case cases[] = {
        {DHCP_SUBNET, 3, false},      {DHCP_SUBNET, 4, true},        {DHCP_ROUTER, 0, false},
        {DHCP_ROUTER, 8, true},       {DHCP_REQUESTED_IP, 2, false}, {DHCP_LEASE_TIME, 3, false},
        {DHCP_SERVER_ID, 0, false},   {DHCP_SERVER_ID, 4, true},     {DHCP_MESSAGE_TYPE, 0, false},
        {DHCP_MESSAGE_TYPE, 1, true}, {DHCP_HOST_NAME, 0, true},
    };
    for (const Case& c : cases) {
        dhcp_message m = blank();
        m.options[0] = static_cast<uint8_t>(c.code);
        m.options[1] = static_cast<uint8_t>(c.length);
        m.options[2 + c.length] = DHCP_END;
        EXPECT_EQ(get_option(&m, c.code) != nullptr, c.found) << c.code << "/" << c.length;
    }
    // Option 54 of length 0 on the area's last usable bytes reads nothing
    // past the record.
    dhcp_message m = blank();
    std::memset(m.options, DHCP_PADDING, sizeof(m.options));
    // Code and length fill the last two bytes, so the data pointer would be index 756, just past
    // the area. A caller reading four bytes from it would leave the record.
    m.options[754] = DHCP_SERVER_ID;
    m.options[755] = 0;
    EXPECT_EQ(get_option(&m, DHCP_SERVER_ID), nullptr);
}

TEST(AddOption, EndByteLandsAt306AtTheLatest)
{
    dhcp_message m = blank();
    m.options[0] = DHCP_END;
    // Fill with a padding option so the end byte sits at index e.
    auto fill_to = [&](int e) {
        // Wiping the area first keeps the option appended by one case out of the next.
        std::memset(m.options, 0, sizeof(m.options));
        m.options[e] = DHCP_END;
    };
    uint8_t opt[2 + 10] = {12, 10};
    std::memset(opt + 2, 'x', 10);

    // The end byte starts at 294 and the option takes 2 + 10 = 12 bytes, which moves it to 306.
    // The return value counts code and length too.
    fill_to(306 - 12); // end byte ends up at 306
    EXPECT_EQ(add_option_string(m.options, opt), 12);
    EXPECT_EQ(m.options[306], DHCP_END);

    // Starting at 295, the end byte would move to 307. The option is then refused as a whole: the
    // result is 0, and the snapshot proves that no byte was written and the old end byte stayed.
    fill_to(306 - 11); // would need index 307
    uint8_t before[756];
    std::memcpy(before, m.options, sizeof(before));
    std::string out = logged([&] { EXPECT_EQ(add_option_string(m.options, opt), 0); });
    EXPECT_EQ(out, "error, Option 0x0c did not fit into the packet!\n");
    EXPECT_EQ(std::memcmp(before, m.options, sizeof(before)), 0);
}

TEST(AddOption, SimpleOptionsCopyAddressesAndWriteNumbersBigEndian)
{
    struct Case {
        uint8_t code;
        uint32_t value;
        std::vector<uint8_t> bytes;
    };
    // An address from ip() is already in network order, so its bytes are copied as they lie in
    // memory. Numbers are converted: 3600 is 0x0e10 and becomes 0, 0, 0x0e, 0x10, while 1024 fills
    // two bytes as 4, 0.
    const Case cases[] = {
        {DHCP_SERVER_ID, ip("10.1.2.3"), {54, 4, 10, 1, 2, 3}},
        {DHCP_LEASE_TIME, 3600, {51, 4, 0, 0, 0x0e, 0x10}},
        {DHCP_MAX_SIZE, 1024, {57, 2, 4, 0}},
        {DHCP_MESSAGE_TYPE, DHCPREQUEST, {53, 1, 3}},
        {2, 0xfffffff0u, {2, 4, 0xff, 0xff, 0xff, 0xf0}},
    };
    for (const Case& c : cases) {
        uint8_t area[756] = {DHCP_END};
        EXPECT_EQ(add_simple_option(area, c.code, c.value), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(area, area + c.bytes.size()), c.bytes) << int(c.code);
        EXPECT_EQ(area[c.bytes.size()], DHCP_END);
    }
    uint8_t area[756] = {DHCP_END};
    // Code 250 is turned down silently, unlike an option that does not fit, which logs an error.
    // The end byte stays where it was.
    std::string out = logged([&] { EXPECT_EQ(add_simple_option(area, 250, 1), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(area[0], DHCP_END);
}

TEST(ConfiguredOptions, ListsMergeSinglesKeepTheFirstOrderByCode)
{
    option_list_node* list = nullptr;
    const dhcp_option_row* router = find_option_row(DHCP_ROUTER);
    const dhcp_option_row* subnet = find_option_row(DHCP_SUBNET);
    const dhcp_option_row* dns = find_option_row(DHCP_DNS_SERVER);
    const dhcp_option_row* lease = find_option_row(DHCP_LEASE_TIME);
    const uint8_t a[] = {10, 0, 0, 1}, b[] = {10, 0, 0, 2};
    // Options are attached out of code order on purpose. The list head is passed by address
    // because a lower code, such as subnet after router, has to go in front.
    attach_option(&list, dns, a, 4);
    attach_option(&list, router, a, 4);
    attach_option(&list, router, b, 4);
    attach_option(&list, subnet, a, 4);
    attach_option(&list, subnet, b, 4);
    attach_option(&list, lease, a, 4);

    std::vector<int> codes;
    for (option_list_node* n = list; n; n = n->next)
        codes.push_back(n->data[0]);
    EXPECT_EQ(codes, (std::vector<int>{1, 3, 6, 51}));
    option_list_node* r = find_option(list, DHCP_ROUTER);
    ASSERT_NE(r, nullptr);
    // The second router address joins the first node, so the length byte grows from 4 to 8. The
    // second subnet is dropped and the first value stays.
    EXPECT_EQ(std::vector<uint8_t>(r->data, r->data + 10), (std::vector<uint8_t>{3, 8, 10, 0, 0, 1, 10, 0, 0, 2}));
    option_list_node* s = find_option(list, DHCP_SUBNET);
    EXPECT_EQ(std::vector<uint8_t>(s->data, s->data + 6), (std::vector<uint8_t>{1, 4, 10, 0, 0, 1}));
    // Code 4 falls in a gap between 3 and 6, and 200 lies beyond the last node, so both ways of
    // missing are covered.
    EXPECT_EQ(find_option(list, 4), nullptr);
    EXPECT_EQ(find_option(list, 200), nullptr);

    // A list option stops growing at 255 bytes.
    for (int i = 0; i < 70; ++i)
        attach_option(&list, dns, a, 4);
    // The length is a single byte. One address is already there, so 62 more reach 63 * 4 = 252;
    // the next would make 256, and the remaining calls leave the node unchanged.
    EXPECT_EQ(find_option(list, DHCP_DNS_SERVER)->data[1], 252);
}

TEST(InitHeader, OpByTypeAndOption53First)
{
    const std::pair<int, int> ops[] = {{DHCPDISCOVER, 1}, {DHCPOFFER, 2},  {DHCPREQUEST, 1},
                                       {DHCPDECLINE, 1},  {DHCPACK, 2},    {DHCPNAK, 2},
                                       {DHCPRELEASE, 1},  {DHCPINFORM, 1}, {9, 0}};
    // Messages sent by a client get op 1 and those sent by a server get 2. Type 9 is none of the
    // listed ones and gets 0.
    for (auto [type, op] : ops) {
        dhcp_message m;
        // Filling with 0xaa shows that init_header clears the record itself. On zeroed memory the
        // xid and chaddr checks would pass even if it did not.
        std::memset(&m, 0xaa, sizeof(m));
        init_header(&m, static_cast<uint8_t>(type));
        EXPECT_EQ(m.op, op) << type;
        EXPECT_EQ(m.htype, 1);
        EXPECT_EQ(m.hlen, 6);
        EXPECT_EQ(std::vector<uint8_t>(m.options, m.options + 4),
                  (std::vector<uint8_t>{53, 1, static_cast<uint8_t>(type), 255}));
        // The cookie is compared as bytes, so the check holds on either host byte order.
        const uint8_t cookie[] = {0x63, 0x82, 0x53, 0x63};
        EXPECT_EQ(std::memcmp(&m.cookie, cookie, 4), 0);
        EXPECT_EQ(m.xid, 0u);
        EXPECT_EQ(m.chaddr[0], 0);
    }
}

TEST(OptionTable, RequestedCodesInTableOrder)
{
    std::vector<int> requested;
    int rows = 0;
    // A row with code 0 ends the table. The flagged codes are collected in row order, so moving a
    // row can fail this test just as adding one does.
    for (const dhcp_option_row* r = dhcp_options; r->code; ++r, ++rows)
        if (r->flags & OPTION_REQ)
            requested.push_back(r->code);
    EXPECT_EQ(rows, 32);
    EXPECT_EQ(requested, (std::vector<int>{1, 3, 6, 15, 33, 43, 44, 46, 47, 121}));
}
