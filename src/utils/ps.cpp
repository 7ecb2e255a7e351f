// ps: one line per process, cut to the terminal's width.
#include "applets.h"
#include "kx.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Prints a row per scanned process until the scan returns null, giving the command what is left of
// the line.
int ps_main(int, char**)
{
    int width;
    get_terminal_width_height(STDIN_FILENO, &width, nullptr);
    width -= 1;

    std::puts("  PID  Uid     VmSize Stat Command");
    while (proc_status* p = procps_scan(1)) {
        int len;
        // Eight blanks replace the size column and its two separators, keeping later columns
        // aligned.
        if (p->rss == 0)
            len = std::printf("%5d %-8s        %s ", p->pid, p->user, p->state);
        else
            len = std::printf("%5d %-8s %6ld %s ", p->pid, p->user, static_cast<long>(p->rss), p->state);
        int room = width - len;
        if (p->cmd) {
            std::printf("%.*s\n", room < 0 ? 0 : room, p->cmd);
            std::free(p->cmd);
            p->cmd = nullptr;
        } else {
            // Keeps the precision from going negative, which printf would treat as no limit.
            if (room < 2)
                room = 2;
            std::printf("[%.*s]\n", room - 2, p->short_cmd);
        }
    }
    return utils_stdout_status(0);
}
