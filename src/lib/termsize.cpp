// The terminal's size, with the classic 80 by 24 when it cannot be asked.
#include "kx.h"

#include <sys/ioctl.h>

void get_terminal_width_height(int fd, int* columns, int* rows)
{
    struct winsize size { };
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) {
        size.ws_col = 80;
        size.ws_row = 24;
    }
    if (size.ws_col < 2)
        size.ws_col = 80;
    if (size.ws_row < 2)
        size.ws_row = 24;
    if (columns)
        *columns = size.ws_col;
    if (rows)
        *rows = size.ws_row;
}
