// The editor driver on a pty, as the editor tests use it.
#pragma once

#include "editor_driver.h"
#include "pty_screen.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace kxt {

inline std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Text as a program's output reaches the terminal's reader: "\n" as "\r\n".
inline std::string replace_newlines(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The driver prints each line it gets back as "=<length>:<line>".
inline std::string report(const std::string& line)
{
    return "=" + std::to_string(line.size() + 1) + ":" + line + "\r\n> ";
}

class EditorTerminal : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<PtySession> pty;
    std::string before; // settings before the editor ever ran
    std::string log;    // settings after each line, written by the driver

    void start(int columns = 80, std::vector<std::string> env = {})
    {
        pty = std::make_unique<PtySession>(columns, 24);
        before = pty->settings();
        ASSERT_NE(before.find("icanon"), std::string::npos) << before;
        log = dir.path() + "/stty.log";
        env.push_back(std::string(editor_driver_variable) + "=1");
        env.push_back("KXT_STTY_LOG=" + log);
        pty->start({self_path()}, env);
        ASSERT_EQ(pty->until("> "), "> ");
    }

    // Sends the keys of one line (Enter included) and returns the screen
    // bytes up to the next prompt.
    std::string line(const std::string& keys)
    {
        pty->send(keys);
        return pty->until("\r\n> ");
    }

    // After each of `lines` lines the terminal was as found, and the
    // window-size signal back at its default.
    void expect_settings_restored(int lines, bool ignore_size = false)
    {
        std::string one = before + "winch default\n";
        std::string want;
        for (int i = 0; i < lines; ++i)
            want += one;
        std::string got = read_file(log);
        if (ignore_size) {
            want = without_window_size(want);
            got = without_window_size(got);
        }
        EXPECT_EQ(got, want);
    }
};

} // namespace kxt
