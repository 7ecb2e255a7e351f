#include "iproute.h"

#include <cstdio>
#include <cstdlib>

namespace nett {

std::string field(const std::string& text, const std::string& key)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t end = at + key.size();
        bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        if (!starts || end >= text.size() || text[end] != ' ')
            continue;
        size_t from = text.find_first_not_of(' ', end);
        if (from == std::string::npos)
            return "";
        return text.substr(from, text.find_first_of(" \n", from) - from);
    }
    return "";
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
        start = end + 1;
    }
    return out;
}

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

std::string timer(long hundredths)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%4li.%.2li", hundredths / 100, hundredths % 100);
    return buf;
}

std::string netns_skip() { return kxt::netns_unavailable(); }

std::string bridge_skip(kxt::Topology& t, const std::string& ns)
{
    kxt::Result r = t.run(ns, "brctl", {"addbr", "kxprobe"});
    if (r.err.find("Function not implemented") != std::string::npos)
        return "the emulator does not pass the kernel's bridge requests on: " + r.err;
    t.exec(ns, {"ip", "link", "del", "kxprobe"});
    return "";
}

} // namespace nett
