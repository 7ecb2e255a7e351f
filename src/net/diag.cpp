// What arping, ping and tftp share: the clock and the interrupt.
#include "diag.h"

#include <ctime>

// Supplies a microsecond clock for measuring intervals and turns SIGINT into a flag, which the
// signal sets while the caller waits with the mask from diag_catch_interrupt.
volatile sig_atomic_t diag_interrupted;

namespace {

void on_interrupt(int) { diag_interrupted = 1; }

} // namespace

int64_t diag_monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void diag_catch_interrupt(sigset_t* waiting)
{
    struct sigaction sa { };
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, waiting);
    // The earlier mask may already block SIGINT, which would keep it from ending the wait.
    sigdelset(waiting, SIGINT);
}
