// A case of a command table: arguments in, the exact bytes and status out.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils_test {

struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

inline std::string show(const std::vector<std::string>& args)
{
    std::string s;
    for (const auto& a : args)
        s += " '" + a + "'";
    return s;
}

// Runs `name` with each case's arguments and compares all three results.
inline void run_cases(const std::string& name, const std::vector<Case>& cases,
                      const kxt::RunOptions& options = {})
{
    for (const auto& c : cases) {
        auto r = kxt::run(name, c.args, options);
        SCOPED_TRACE(name + show(c.args));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Runs a shell line under the host's dash and returns its result.
inline kxt::Result dash(const std::string& line, const std::vector<std::string>& args = {},
                        const kxt::RunOptions& options = {})
{
    std::vector<std::string> argv{"dash", "-c", line, "dash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kxt::run_host(argv, options);
}

} // namespace utils_test
