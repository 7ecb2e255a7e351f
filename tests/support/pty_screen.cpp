/*
 * Drives interactive programs in two ways. PtySession talks to a pseudo-terminal directly: fill()
 * and send() collect output in pending_, and until(), take() and rest() hand it out in order, so
 * bytes read too early wait for the next call. TmuxScreen runs a tmux command for each action
 * against a private server and reads back the drawn screen instead of the byte stream. Both
 * measure their time-outs with clock_ms().
 */
#include "pty_screen.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kxt {
namespace {

// A steady clock, so setting the system time during a test cannot stretch or cut a deadline.
long clock_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

PtySession::~PtySession()
{
    if (attached_ >= 0)
        close(attached_);
}

void PtySession::start(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    // at(0) throws on an empty argv before anything is started.
    pty_.spawn(argv.at(0), argv, env);
    // send() relies on this: with the terminal's input full, write() must return EAGAIN so the
    // loop can turn to reading.
    fcntl(pty_.master(), F_SETFL, fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
}

// On success fd() switches from the pty's master to this terminal; on failure it falls back to the
// master. O_NOCTTY keeps the terminal from becoming the test process's controlling one.
bool PtySession::attach(const std::string& path)
{
    if (attached_ >= 0)
        close(attached_);
    attached_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return attached_ >= 0;
}

void PtySession::hang_up() { pty_.close_master(); }

// Gives up silently at the deadline or on a write error, so part of the keys may remain unsent.
void PtySession::send(const std::string& keys, int timeout_ms)
{
    long deadline = clock_ms() + timeout_ms;
    size_t done = 0;
    while (done < keys.size() && clock_ms() < deadline) {
        ssize_t n = write(fd(), keys.data() + done, keys.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        // Wakes for room to write or for output to read. Draining the output lets a child stuck in
        // its own write go on and read its input; the bytes are kept for until() and the others.
        // The 100 ms limit brings the loop back to its deadline check.
        pollfd p{fd(), POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t got = read(fd(), buf, sizeof buf);
            if (got > 0)
                pending_.append(buf, static_cast<size_t>(got));
        }
    }
}

// True means "look again", not that bytes came; false means the deadline passed or the terminal is
// finished. Callers therefore loop on their own condition.
bool PtySession::fill(long deadline_ms)
{
    long left = deadline_ms - clock_ms();
    if (left <= 0)
        return false;
    pollfd p{fd(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
        return true;
    if (r <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(fd(), buf, sizeof buf);
    if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    // The master reads as hung up while no slave is open: before the child
    // has opened it, too. Only a child that has ended closed it for good.
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped, so wait() can still get its status. si_pid stays
    // 0 while the child runs, which is why info starts zeroed.
    if (attached_ < 0 && waitid(P_PID, static_cast<id_t>(pty_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0) {
        // poll() returns at once on a hung-up terminal, so without this pause the caller's loop
        // would spin.
        usleep(1000);
        return true;
    }
    return false;
}

// With "ab$ cd" pending and "$ " as text, this returns "ab$ " and keeps "cd". The search covers
// the whole of pending_, so a marker split between two reads is found.
std::string PtySession::until(const std::string& text, int timeout_ms)
{
    long deadline = clock_ms() + timeout_ms;
    timed_out_ = false;
    size_t at;
    while ((at = pending_.find(text)) == std::string::npos)
        if (!fill(deadline)) {
            // Also set when the terminal closed before the text came, not just when time ran out.
            timed_out_ = true;
            return std::move(pending_);
        }
    std::string got = pending_.substr(0, at + text.size());
    pending_.erase(0, at + text.size());
    return got;
}

std::string PtySession::take(size_t count, int timeout_ms)
{
    long deadline = clock_ms() + timeout_ms;
    timed_out_ = false;
    while (pending_.size() < count)
        if (!fill(deadline)) {
            timed_out_ = true;
            return std::move(pending_);
        }
    std::string got = pending_.substr(0, count);
    pending_.erase(0, count);
    return got;
}

std::string PtySession::rest(int timeout_ms)
{
    long deadline = clock_ms() + timeout_ms;
    while (fill(deadline)) { }
    // fill() gives false for a closed terminal and for a passed deadline alike; the clock tells
    // which it was.
    timed_out_ = clock_ms() >= deadline;
    return std::move(pending_);
}

// Asks about the slave of pty_, even when another terminal is attached.
std::string PtySession::settings() const { return run_host({"stty", "-a", "-F", pty_.slave_name()}).out; }

// Turns "speed 38400 baud; rows 24; columns 80; line = 0;" into "speed 38400 baud; line = 0;".
std::string without_window_size(const std::string& settings)
{
    // Every "speed ...; rows R; columns C; line = 0;" line loses its size.
    std::string s = settings;
    for (size_t at = 0; (at = s.find(" rows ", at)) != std::string::npos;) {
        size_t columns = s.find(" columns ", at);
        size_t end = columns == std::string::npos ? columns : s.find(';', columns);
        // Without a columns field or its closing semicolon the rest is left as it is.
        if (end == std::string::npos)
            break;
        s.erase(at, end + 1 - at);
    }
    return s;
}

// socket_ is built from dir_, so dir_ must stay declared before it.
TmuxScreen::TmuxScreen(int columns, int rows)
    : socket_(dir_.path() + "/tmux.sock")
    , columns_(columns)
    , rows_(rows)
{
    // The pane alone fills the window.
    dir_.file("tmux.conf", "set -g status off\n");
}

// Runs before the members go, so the socket's folder still exists when tmux is asked to stop.
TmuxScreen::~TmuxScreen() { tmux({"kill-server"}); }

// The socket option keeps these commands away from a tmux server the user may have running. The
// server reads the configuration when it starts; later commands just carry the option along.
Result TmuxScreen::tmux(std::vector<std::string> args)
{
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", dir_.path() + "/tmux.conf"});
    RunOptions o;
    o.timeout_ms = 10000;
    return run_host(args, o);
}

// Detached, so no real terminal is needed and the size comes from -x and -y. True says the session
// was created, not that the program in it goes on running.
bool TmuxScreen::start(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    std::vector<std::string> args{"new-session",        "-d", "-s", "t", "-x", std::to_string(columns_), "-y",
                                  std::to_string(rows_)};
    for (const auto& e : env) {
        args.push_back("-e");
        args.push_back(e);
    }
    args.insert(args.end(), argv.begin(), argv.end());
    return tmux(args).status == 0;
}

void TmuxScreen::keys(const std::vector<std::string>& names)
{
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
}

// Without -l a text such as "Enter" would press that key instead of typing five letters.
void TmuxScreen::type(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }

void TmuxScreen::bytes(const std::string& raw)
{
    std::vector<std::string> args{"send-keys", "-t", "t", "-H"};
    char hex[3];
    // Unsigned matters: a signed 0xe9 would widen to ffffffe9, and the three-byte buffer would
    // keep "ff".
    for (unsigned char c : raw) {
        snprintf(hex, sizeof hex, "%02x", c);
        args.emplace_back(hex);
    }
    tmux(args);
}

void TmuxScreen::resize(int columns, int rows)
{
    tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

// A capture of "a\n\n\n" comes back as "a\n"; empty rows above or between text stay.
std::string TmuxScreen::screen()
{
    std::string s = tmux({"capture-pane", "-p", "-t", "t"}).out;
    // capture-pane keeps the empty rows below the text; they say nothing.
    while (s.size() >= 2 && s.compare(s.size() - 2, 2, "\n\n") == 0)
        s.pop_back();
    return s;
}

// Looks at least once, even with a time-out of 0. The deadline is checked between looks, so a slow
// tmux call can overrun it.
bool TmuxScreen::wait_for(const std::string& text, int timeout_ms)
{
    long deadline = clock_ms() + timeout_ms;
    for (;;) {
        if (screen().find(text) != std::string::npos)
            return true;
        if (clock_ms() > deadline)
            return false;
        // capture-pane is the only way to look; ask again shortly.
        usleep(20000);
    }
}

std::pair<int, int> TmuxScreen::cursor()
{
    std::string s = tmux({"display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y}"}).out;
    // These stay -1 when tmux fails or prints no numbers; a real position counts from 0, 0 at the
    // top left.
    int x = -1, y = -1;
    sscanf(s.c_str(), "%d %d", &x, &y);
    return {x, y};
}

} // namespace kxt
