// Interactive programs seen from their terminal: a pty session read with a
// bound and without losing what follows a marker, the terminal settings as
// `stty -a` prints them, and a private tmux server for the screen a person
// would see.
#pragma once

#include "harness.h"

#include <string>
#include <vector>

namespace kxt {

class PtySession {
public:
    explicit PtySession(int columns = 80, int rows = 24)
        : pty_(columns, rows)
    {
    }
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;
    // argv[0] is the path to run; env entries are added to the environment.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    // Reads and writes a terminal that something else serves (the slave of
    // another program's pty) instead of starting a child; false when it
    // cannot be opened.
    bool attach(const std::string& path);
    // Closes the terminal as a user closing the window would: the child's
    // session gets SIGHUP.
    void hang_up();
    // Writes the keys while reading what the child prints, so that a long
    // input cannot block both sides.
    void send(const std::string& keys, int timeout_ms = 10000);
    // Sets the window size; the kernel signals the foreground group.
    void resize(int columns, int rows) { pty_.resize(columns, rows); }
    // The bytes up to and including `text`; what follows stays for the next
    // read. After the time-out: all read so far, and timed_out() is true.
    std::string until(const std::string& text, int timeout_ms = 5000);
    // The next `count` bytes (fewer after the time-out).
    std::string take(size_t count, int timeout_ms = 5000);
    // Everything until the child side closes, or the time-out.
    std::string rest(int timeout_ms = 5000);
    // `stty -a` of the terminal, asked from outside the child.
    std::string settings() const;
    int wait(int timeout_ms = 5000) { return pty_.wait(timeout_ms); }
    int pid() const { return pty_.pid(); }
    bool timed_out() const { return timed_out_; }

private:
    bool fill(long deadline_ms);
    int fd() const { return attached_ >= 0 ? attached_ : pty_.master(); }

    Pty pty_;
    int attached_ = -1;
    std::string pending_;
    bool timed_out_ = false;
};

// `stty -a` output with its size fields taken out, for comparing settings
// across a resize.
std::string without_window_size(const std::string& settings);

// A tmux server on a socket of its own; killed with the object.
class TmuxScreen {
public:
    TmuxScreen(int columns, int rows);
    ~TmuxScreen();
    TmuxScreen(const TmuxScreen&) = delete;
    TmuxScreen& operator=(const TmuxScreen&) = delete;
    // Starts argv in the session's one pane with env added; false when tmux
    // cannot start.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    // send-keys: key names (C-a, Enter, Tab, Up, ...).
    void keys(const std::vector<std::string>& names);
    // send-keys -l: text typed as it stands.
    void type(const std::string& text);
    // send-keys -H: raw bytes.
    void bytes(const std::string& raw);
    void resize(int columns, int rows);
    // The visible pane, one line per row, trailing blanks dropped.
    std::string screen();
    // Polls the pane until `text` shows (true) or the time-out passes.
    bool wait_for(const std::string& text, int timeout_ms = 5000);
    // Cursor column and row in the pane.
    std::pair<int, int> cursor();

private:
    Result tmux(std::vector<std::string> args);

    TempDir dir_;
    std::string socket_;
    int columns_, rows_;
};

} // namespace kxt
