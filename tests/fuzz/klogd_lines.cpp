// What klogd reads from the kernel's log buffer: one read's bytes cut into
// lines, each with its "<digits>" prefix taken as the priority.
#include "logging.h"

#include <cstdlib>
#include <cstring>

namespace {

char buf[4096];
int read_length;

void check_line(int priority, const char* text)
{
    // Every line handed on ends inside the bytes read, at a newline made NUL.
    if (text < buf || text > buf + read_length || priority < 0)
        abort();
    const char* end = static_cast<const char*>(memchr(text, '\0', static_cast<size_t>(buf + read_length - text)));
    if (!end)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // klogd reads at most its buffer's 4096 bytes at a time, into zeros.
    read_length = static_cast<int>(size < sizeof buf ? size : sizeof buf);
    memset(buf, 0, sizeof buf);
    memcpy(buf, data, static_cast<size_t>(read_length));
    klogd_split_lines(buf, read_length, check_line);
    return 0;
}
