// Running scripts on our shell and on dash, side by side.
#pragma once

#include <string>
#include <vector>

#include "harness.h"
#include "toolkit.h"

namespace msht {

// A small, fixed environment: every variable costs arena space, and the
// host's own must not leak into the expectations.
inline kxt::RunOptions options(const std::string& input = "", const std::string& cwd = "")
{
    kxt::RunOptions o;
    o.clear_env = true;
    o.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home", "LC_ALL=C"};
    o.input = input;
    o.cwd = cwd;
    o.timeout_ms = 20000;
    return o;
}

inline kxt::Result sh(const std::string& script, const kxt::RunOptions& o = options())
{
    return kxt::run("sh", {"-c", script}, o);
}

inline kxt::Result dash(const std::string& script, const kxt::RunOptions& o = options())
{
    return kxt::dash(script, {}, o);
}

struct Case {
    const char* name;
    const char* script;
};

// A script whose output the shell states byte for byte.
struct Expect {
    const char* name;
    const char* script;
    const char* out;
    const char* err;
    int status;
};

} // namespace msht
