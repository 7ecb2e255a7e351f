/*
 * Gives tests a monotonic clock, waits that poll until a deadline, and runners that execute
 * commands and compare or return their results. The file waits all rest on wait_until, which
 * rereads the file on each try, and Ready uses them to signal between processes through a file.
 */
#include "toolkit.h"

#include <gtest/gtest.h>

#include <ctime>
#include <unistd.h>

namespace kxt {

long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    // pred is tried before the clock is checked, so it runs at least once even with a timeout of
    // 0.
    long end = now_ms() + timeout_ms;
    for (;;) {
        if (pred())
            return true;
        if (now_ms() > end)
            return false;
        usleep(3000);
    }
}

int count_of(const std::string& haystack, const std::string& needle)
{
    int n = 0;
    // Advancing by one character counts overlaps: "aa" stands twice in "aaa".
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms, int count)
{
    return wait_until([&] { return count_of(read_file(path), text) >= count; }, timeout_ms);
}

void Ready::ready() const { write_file(path, "ready\n"); }

bool Ready::wait(int timeout_ms) const { return wait_for_text(path, "ready\n", timeout_ms); }

std::string show(const std::vector<std::string>& args)
{
    std::string s;
    for (const auto& a : args)
        s += " '" + a + "'";
    return s;
}

void run_cases(const std::string& name, const std::vector<Case>& cases, const RunOptions& options)
{
    for (const auto& c : cases) {
        auto r = run(name, c.args, options);
        SCOPED_TRACE(name + show(c.args));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

Result dash(const std::string& script, const std::vector<std::string>& args, const RunOptions& options)
{
    // The second "dash" becomes $0, so args start at $1.
    std::vector<std::string> argv{"dash", "-c", script, "dash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_host(argv, options);
}

} // namespace kxt
