// Reading iproute2's view of the kernel, the oracle of the network
// configuration tests, and the reasons those tests cannot run.
#pragma once

#include "netns.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nett {

// The word after "key" in iproute2's text (blanks skipped), or "".
std::string field(const std::string& text, const std::string& key);
// The lines of text that contain needle.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);
// iproute2's bridge id ("8000.a:b:4e:9c:31:b7") as brctl prints one.
std::string bridge_id(const std::string& ip_id);
// A count of hundredths as brctl prints a time value ("%4i.%.2i").
std::string timer(long hundredths);
// The counters of `ip -s -s link show DEV` by section and column name:
// "RX:bytes", "RX errors:crc", "TX:collsns", "TX errors:aborted" and so on.
std::map<std::string, unsigned long long> link_counters(const std::string& ip_s_s);
// The flag words of `ip link` ("<BROADCAST,MULTICAST,UP,LOWER_UP>").
std::vector<std::string> link_flags(const std::string& ip_link);
bool has_flag(const std::string& ip_link, const std::string& flag);
// Why brctl cannot reach the kernel's bridge requests in ns, or "": probed
// with a bridge that the probe adds and removes again.
std::string bridge_skip(kxt::Topology& t, const std::string& ns);

// A test with a namespace of its own (loopback up), skipped where none
// can be made.
class NsTest : public ::testing::Test {
protected:
    explicit NsTest(std::string tag)
        : tag_(std::move(tag))
    {
    }
    void SetUp() override;
    // The standard output of `ip ARGS` inside the namespace.
    std::string ip(const std::vector<std::string>& args);

    kxt::Topology t;
    std::string ns;

private:
    std::string tag_;
};

// Two namespaces joined by one link: a's "va" holds 192.0.2.1/24 and
// hardware address 02:00:00:00:00:01, b's "vb" 192.0.2.2/24 and ...:02.
class PairTest : public ::testing::Test {
protected:
    void SetUp() override;

    kxt::Topology t;
    std::string a, b;
};

} // namespace nett
