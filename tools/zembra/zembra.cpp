// Message-log stand-in: each call appends one line, "SECONDS\tPID\tLEVEL\t
// KIND\tTEXT", to the file named by ZEMBRA_LOG (standard error when unset).
// Seconds are since boot, the daemons' own clock. One write per call keeps
// lines whole when several processes share the file.
#include "zembra.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int zembrad(int level, int kind, const char* format, ...)
{
    int saved = errno;
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    // One call is one line: escape what would break it.
    char line[4096 + 64];
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    int n = snprintf(line, sizeof(line), "%ld.%03ld\t%d\t%d\t%d\t", static_cast<long>(ts.tv_sec),
                     static_cast<long>(ts.tv_nsec / 1000000), static_cast<int>(getpid()), level, kind);
    for (const char* p = text; *p && n < static_cast<int>(sizeof(line)) - 6; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '\\')
            n += snprintf(line + n, sizeof(line) - n, "\\x%02x", c);
        else
            line[n++] = static_cast<char>(c);
    }
    line[n++] = '\n';

    const char* path = getenv("ZEMBRA_LOG");
    int fd = 2;
    if (path && *path)
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, n);
        (void)w;
        if (fd != 2)
            close(fd);
    }
    errno = saved;
    return 0;
}
