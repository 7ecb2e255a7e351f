// The shared test toolkit: clocks, bounded waits, command case tables and
// the reference shell, written once for every folder.
#pragma once

#include "harness.h"

#include <functional>
#include <string>
#include <vector>

namespace kxt {

// Milliseconds of the monotonic clock.
long now_ms();

// Polls pred every few milliseconds until it holds (true) or timeout_ms
// passes (false).
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000);

// How many times needle stands in haystack (overlaps counted).
int count_of(const std::string& haystack, const std::string& needle);

// Until the file at path holds text count times; false after timeout_ms.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms = 5000, int count = 1);

// A helper process (a sniffer, a responder, a scripted peer) says that it
// listens: it calls ready() once its socket is bound, and the test waits()
// for that before it sends anything the helper must see.
struct Ready {
    std::string path;
    void ready() const;
    bool wait(int timeout_ms = 5000) const;
};

// One row of a command's table: arguments in, the exact bytes and status out.
struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// The arguments as the trace of a failing row shows them.
std::string show(const std::vector<std::string>& args);

// Runs the command `name` with each row's arguments and compares stdout,
// stderr and status.
void run_cases(const std::string& name, const std::vector<Case>& cases, const RunOptions& options = {});

// Runs `script` under the host's dash ("dash -c script dash args...").
Result dash(const std::string& script, const std::vector<std::string>& args = {}, const RunOptions& options = {});

} // namespace kxt
