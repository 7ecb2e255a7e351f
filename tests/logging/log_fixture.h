// A test with its own logging sandbox and a syslogd started in it.
#pragma once

// GCC 12 misreads std::string concatenation with a literal in front as an
// overlapping copy (its bug 105329); the tests build many such texts.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "harness.h"
#include "log_sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <vector>

namespace logt {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        box = std::make_unique<Sandbox>();
        if (!box->ok())
            GTEST_SKIP() << box->why();
    }
    void TearDown() override { box.reset(); }

    // syslogd -n with args; returns once the log socket (and with -C the
    // ring) is there.
    pid_t start_syslogd(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"-n"};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = box->spawn("syslogd", all, out_path(), err_path(), {"TZ=UTC0"});
        EXPECT_GT(pid, 0);
        bool ring = false;
        for (const auto& a : args)
            ring = ring || a == "-C";
        bool ready = wait_until([&] {
            struct stat st { };
            if (stat(at("/var/log").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
                return false;
            return !ring || semget(0x414E4547, 0, 0) >= 0;
        });
        EXPECT_TRUE(ready) << "syslogd did not come up: " << kxt::read_file(err_path());
        daemon_pid = pid;
        return pid;
    }
    // SIGTERM; the exit status.
    int stop_syslogd(int sig = SIGTERM)
    {
        int status = box->stop(daemon_pid, sig);
        daemon_pid = -1;
        return status;
    }
    // A path of the sandbox as this process reaches it.
    std::string at(const std::string& inside) const { return box->path(inside); }
    // One datagram to the log socket.
    void dgram(const std::string& bytes) const { send_datagram(bytes, at("/var/log")); }

    std::string out_path() const { return dir.path() + "/out"; }
    std::string err_path() const { return dir.path() + "/err"; }
    std::string out() const { return kxt::read_file(out_path()); }
    std::string err() const { return kxt::read_file(err_path()); }

    kxt::TempDir dir;
    std::unique_ptr<Sandbox> box;
    pid_t daemon_pid = -1;
};

// The local line as syslogd writes it on host "router", without its newline.
inline std::string local_line(const std::string& stamp, const std::string& level, const std::string& text)
{
    char number[16];
    snprintf(number, sizeof number, "%3i", static_cast<int>(stamp.size() + 6 + level.size() + text.size() + 9));
    return stamp + " router " + level + " " + text + " " + number;
}

inline long seconds_since_boot()
{
    struct sysinfo info { };
    sysinfo(&info);
    return info.uptime;
}

// The stamp syslogd makes from t seconds since boot (in UTC).
inline std::string uptime_stamp(long t)
{
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t when = t;
    struct tm tm { };
    gmtime_r(&when, &tm);
    char text[32];
    snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return text;
}

// True when stamp is one syslogd could have made between the two moments.
inline bool stamp_within(const std::string& stamp, long from, long to)
{
    for (long t = from; t <= to + 1; ++t)
        if (stamp == uptime_stamp(t))
            return true;
    return false;
}

} // namespace logt
