// A command's main called in a forked child of the test, with the kernel
// table of kernel_calls.h changed there first: how the tests answer for a
// kernel that lacks modules or an NFS client, and control the clock.
#pragma once

#include "harness.h"
#include "kernel_calls.h"

#include <functional>
#include <string>
#include <vector>

namespace syst {

using main_fn = int (*)(int, char**);

struct Call {
    std::string out;
    std::string err;
    int status = -1;   // exit status, or 128 + signal
    std::string trace; // what the stand-ins noted with note()
    bool timed_out = false;
};

// Runs main with argv (argv[0] is the command's name) in a child: prepare
// runs there first (join namespaces, replace rows of kx_kernel).
Call call_main(main_fn main, const std::vector<std::string>& argv, const std::function<void()>& prepare = {},
               int timeout_ms = 20000);

// In the child: appends a line to the call's trace.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether this build runs under the sanitizers, whose run-time cannot do
// without /proc: tests of a world without it skip there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#define SKIP_WHERE_PROC_IS_NEEDED()                                                                                    \
    do {                                                                                                               \
        if (syst::sanitized)                                                                                           \
            GTEST_SKIP() << "the sanitizers' run-time in the executable cannot do without /proc";                      \
    } while (0)

// The bytes as two-digit hexadecimal numbers, 16 to a line.
std::string hex(const void* data, size_t length);

} // namespace syst
