/*
 * Turns the text printed by iproute2 into values that tests can compare with other commands, and
 * sets up the namespaces those tests run in. The parsers keep no state and show missing input in
 * what they return, such as an empty string, instead of failing. The fixtures first ask whether
 * namespaces can be made and skip the test before touching the topology. The bridge probe needs a
 * namespace that already exists.
 */
#include "iproute.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace nett {

std::string field(const std::string& text, const std::string& key)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t end = at + key.size();
        bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        // The key has to be a whole word: "mtu" is found in "vb mtu 1500" but not inside a longer
        // word. A key at the very end of the text or of a line has no value beside it and is
        // passed over.
        if (!starts || end >= text.size() || text[end] != ' ')
            continue;
        size_t from = text.find_first_not_of(' ', end);
        if (from == std::string::npos)
            return "";
        // A backslash also ends the value, since `ip -o` prints one where a line break was. If no
        // end is found, the count becomes huge and substr stops at the end of the text.
        return text.substr(from, text.find_first_of(" \n\\", from) - from);
    }
    return "";
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Pads each one-digit byte after the dot: "8000.a:b:4e:9c:31:b7" becomes "8000.0a:0b:4e:9c:31:b7".
// Text without a dot comes back behind a question mark, which no well-formed id starts with.
std::string bridge_id(const std::string& ip_id)
{
    size_t dot = ip_id.find('.');
    if (dot == std::string::npos)
        return "?" + ip_id;
    std::string out = ip_id.substr(0, dot + 1);
    size_t at = dot + 1;
    while (at <= ip_id.size()) {
        size_t colon = ip_id.find(':', at);
        if (colon == std::string::npos)
            colon = ip_id.size();
        std::string byte = ip_id.substr(at, colon - at);
        out += (byte.size() == 1 ? "0" : "") + byte;
        at = colon + 1;
    }
    return out;
}

// The whole part is padded to four places: 1500 gives "  15.00" and 5 gives "   0.05".
std::string timer(long hundredths)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%4li.%.2li", hundredths / 100, hundredths % 100);
    return buf;
}

// Reads the text in pairs, a heading line and the line of figures below it. "RX: bytes packets"
// over "100 2" gives "RX:bytes" = 100 and "RX:packets" = 2.
std::map<std::string, unsigned long long> link_counters(const std::string& ip_s_s)
{
    std::map<std::string, unsigned long long> out;
    std::istringstream in(ip_s_s);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        size_t start = line.find_first_not_of(' ');
        // Headings start with a capital letter and contain a colon, which leaves out the numbered
        // first line and "link/ether".
        if (colon == std::string::npos || start == std::string::npos || line[start] == 'l' ||
            !std::isupper(line[start]))
            continue;
        std::string section = line.substr(start, colon + 1 - start);
        std::istringstream heads(line.substr(colon + 1));
        std::string values;
        if (!std::getline(in, values))
            break;
        std::istringstream nums(values);
        std::string head;
        unsigned long long v;
        // Names and figures are matched by position, and the shorter line ends the pairing.
        while (heads >> head && nums >> v)
            out[section + head] = v;
    }
    return out;
}

std::vector<std::string> link_flags(const std::string& ip_link)
{
    std::vector<std::string> out;
    size_t open = ip_link.find('<'), close = ip_link.find('>');
    if (open == std::string::npos || close == std::string::npos)
        return out;
    std::istringstream in(ip_link.substr(open + 1, close - open - 1));
    std::string flag;
    while (std::getline(in, flag, ','))
        out.push_back(flag);
    return out;
}

// Compares whole words, so "UP" is not found in a link that shows only "LOWER_UP".
bool has_flag(const std::string& ip_link, const std::string& flag)
{
    auto flags = link_flags(ip_link);
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

void NsTest::SetUp()
{
    // GTEST_SKIP returns from SetUp, so ns stays empty, and the test body does not run.
    if (std::string why = kxt::netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    ns = t.ns(tag_);
}

void PairTest::SetUp()
{
    if (std::string why = kxt::netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    a = t.ns("a");
    b = t.ns("b");
    // The link has to exist before its ends can be given hardware and IP addresses.
    t.veth(a, "va", b, "vb");
    t.mac(a, "va", "02:00:00:00:00:01");
    t.mac(b, "vb", "02:00:00:00:00:02");
    t.addr(a, "va", "192.0.2.1/24");
    t.addr(b, "vb", "192.0.2.2/24");
}

std::string NsTest::ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return t.out(ns, argv);
}

std::string bridge_skip(kxt::Topology& t, const std::string& ns)
{
    kxt::Result r = t.run(ns, "brctl", {"addbr", "kxprobe"});
    // This is the C library's text for ENOSYS. Any other failure of the probe returns "", so the
    // tests run and show it themselves.
    if (r.err.find("Function not implemented") != std::string::npos)
        return "the emulator does not pass the kernel's bridge requests on: " + r.err;
    t.exec(ns, {"ip", "link", "del", "kxprobe"});
    return "";
}

} // namespace nett
