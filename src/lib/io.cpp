// Descriptor I/O that survives interruption and short transfers, and the
// stream routines that report and exit in one shape.
#include "kx.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

// Moves data between descriptors and streams and settles what happens on failure. The safe_ calls
// retry after a signal, the full_ calls loop over them until the length is met, and
// kx_copy_fd_data builds on those to serve the other copy routines. On the stream side,
// kx_vfprintf records failures in a small table that kx_ferror consults and kx_fclose_nonstdin
// clears. kx_fd::reset closes the held descriptor before taking the new one, so its default of -1
// just closes.
void kx_fd::reset(int fd) noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {
// Streams on which kx_vfprintf failed. A conversion can fail before any
// output (a wide character the locale cannot write, say): the C library then
// leaves the stream's error indicator clear and offers no way to set it, so
// the library keeps the mark itself.
FILE* format_failed[8];
// Counts marks ever made; modulo the table size it picks the slot. The ninth mark goes to slot 0
// (8 % 8), replacing what is there.
unsigned format_failed_next;

// Free slots hold null, so a null stream would match one of them.
FILE** format_mark_of(FILE* stream)
{
    for (FILE*& slot : format_failed)
        if (slot == stream)
            return &slot;
    return nullptr;
}
} // namespace

ssize_t safe_read(int fd, void* buffer, size_t count)
{
    ssize_t n;
    do
        n = ::read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t safe_write(int fd, const void* buffer, size_t count)
{
    ssize_t n;
    do
        n = ::write(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

// A result shorter than length means end of input. On an error the answer is -1, even if some
// bytes have already been placed in buffer.
ssize_t kx_full_read(int fd, void* buffer, size_t length)
{
    auto* p = static_cast<char*>(buffer);
    size_t total = 0;
    while (total < length) {
        ssize_t n = safe_read(fd, p + total, length - total);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

ssize_t kx_full_write(int fd, const void* buffer, size_t length)
{
    auto* p = static_cast<const char*>(buffer);
    size_t total = 0;
    while (total < length) {
        ssize_t n = safe_write(fd, p + total, length - total);
        if (n < 0)
            return -1;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(length);
}

// A failure after earlier passes is still a failure: the caller gets -1 and
// a read error is reported (the write error always was).
int64_t kx_copy_fd_data(int source, int destination, uint64_t size, const char* source_name)
{
    if (source < 0)
        return -1;
    // Size 0 means copy until end of input. Otherwise the last pass is cut to fit, so nothing past
    // size is consumed: 10000 bytes go as 4096, 4096 and 1808. Input that ends early is no error;
    // the count returned is simply smaller.
    bool to_end = size == 0;
    char buffer[4096];
    uint64_t copied = 0;
    while (to_end || copied < size) {
        size_t want = sizeof buffer;
        if (!to_end && size - copied < want)
            want = static_cast<size_t>(size - copied);
        ssize_t got = kx_full_read(source, buffer, want);
        if (got == 0)
            break;
        if (got < 0) {
            kx_perror_msg("%s", source_name ? source_name : "read error");
            return -1;
        }
        // A negative destination reads and discards, which skips ahead in the source.
        if (destination >= 0) {
            ssize_t put = kx_full_write(destination, buffer, static_cast<size_t>(got));
            if (put < got) {
                kx_perror_msg("%s", kx_msg_write_error);
                return -1;
            }
        }
        copied += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(copied);
}

int64_t kx_copy_fd_size(int source, int destination, off_t size)
{
    // Zero has to stop here, because kx_copy_fd_data would take it as a request to copy
    // everything.
    if (size == 0)
        return 0;
    return kx_copy_fd_data(source, destination, static_cast<uint64_t>(size));
}

int64_t kx_copyfd_eof(int source, int destination, const char* source_name)
{
    return kx_copy_fd_data(source, destination, 0, source_name);
}

int device_open(const char* path, int mode)
{
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt)
        fd = ::open(path, mode | O_NONBLOCK, 0600);
    // O_NONBLOCK was added so that the open itself does not wait for a device to become ready.
    // Setting the caller's own flags afterwards restores blocking reads and writes.
    if (fd >= 0 && !(mode & O_NONBLOCK))
        fcntl(fd, F_SETFL, mode);
    return fd;
}

FILE* kx_wfopen(const char* path, const char* mode)
{
    FILE* f = std::fopen(path, mode);
    if (!f) {
        kx_perror_msg("%s", path);
        // The cause has been printed by now; callers learn of the failure from the null result,
        // not from errno.
        errno = 0;
    }
    return f;
}

FILE* kx_wfopen_input(const char* name)
{
    // The first test compares pointers, not text: only the library's own message constant stands
    // for stdin, while a file with the same name is opened normally.
    if (name == kx_msg_standard_input || name[0] == '\0' || (name[0] == '-' && name[1] == '\0'))
        return stdin;
    return kx_wfopen(name, "r");
}

FILE* kx_xfopen(const char* path, const char* mode)
{
    FILE* f = std::fopen(path, mode);
    if (!f)
        kx_perror_msg_and_die("%s", path);
    return f;
}

int kx_fclose_nonstdin(FILE* stream)
{
    if (stream == stdin)
        return 0;
    if (FILE** mark = format_mark_of(stream))
        *mark = nullptr; // the next stream may get the same address
    return std::fclose(stream);
}

int kx_xprint_and_close_file(FILE* stream)
{
    // The copy writes straight to descriptor 1, so text still buffered in stdout must go out first
    // or it would appear after the file. Input is likewise read beneath the stream, so bytes
    // already buffered in it are not printed.
    kx_xfflush_stdout();
    if (kx_copyfd_eof(fileno(stream), 1) == -1)
        std::exit(kx_default_error_retval);
    return std::fclose(stream);
}

int kx_xprint_file_by_name(const char* name)
{
    FILE* f = kx_wfopen(name, "r");
    if (!f)
        return -1;
    kx_xprint_and_close_file(f);
    return 0;
}

void kx_fflush_stdout_and_exit(int status)
{
    // A failed flush overrides the requested status, so lost output cannot end as success.
    if (std::fflush(stdout) != 0)
        std::exit(kx_default_error_retval);
    std::exit(status);
}

void kx_xfflush_stdout()
{
    if (std::fflush(stdout) != 0)
        kx_perror_msg_and_die("%s", kx_msg_standard_output);
}

int kx_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = kx_vfprintf(stdout, format, args);
    va_end(args);
    return n;
}

int kx_vfprintf(FILE* stream, const char* format, va_list args)
{
    int n = std::vfprintf(stream, format, args);
    // A stream already marked is not added again, so repeated failures on it use one slot.
    if (n < 0 && !format_mark_of(stream))
        format_failed[format_failed_next++ % std::size(format_failed)] = stream;
    return n;
}

bool kx_ferror(FILE* stream) { return std::ferror(stream) || format_mark_of(stream); }

void kx_xferror(FILE* stream, const char* name)
{
    if (kx_ferror(stream))
        kx_error_msg_and_die("%s", name);
}

void kx_xferror_stdout() { kx_xferror(stdout, kx_msg_standard_output); }
