// Reading what the daemons logged through zembrad (ZEMBRA_LOG).
#pragma once

#include "harness.h"

#include <sstream>
#include <string>
#include <vector>

namespace dhcpt {

struct ZembraLine {
    double seconds;
    int pid;
    int level;
    int kind;
    std::string text;
};

// Splits each line at its first four tabs; the text is whatever remains, so it may contain tabs
// itself. "1.5\t42\t6\t3\tup" gives seconds 1.5, pid 42, level 6, kind 3 and text "up". The
// numeric fields must parse: std::stod throws on a blank line.
inline std::vector<ZembraLine> zembra_lines(const std::string& path)
{
    std::vector<ZembraLine> out;
    std::istringstream in(kxt::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        ZembraLine z{};
        std::istringstream f(line);
        std::string field;
        std::getline(f, field, '\t');
        z.seconds = std::stod(field);
        std::getline(f, field, '\t');
        z.pid = std::stoi(field);
        std::getline(f, field, '\t');
        z.level = std::stoi(field);
        std::getline(f, field, '\t');
        z.kind = std::stoi(field);
        std::getline(f, z.text);
        out.push_back(z);
    }
    return out;
}

// Keeps the log's order and repeated messages, so callers can check both sequence and count.
inline std::vector<std::string> zembra_texts(const std::string& path)
{
    std::vector<std::string> out;
    for (const auto& z : zembra_lines(path))
        out.push_back(z.text);
    return out;
}

} // namespace dhcpt
