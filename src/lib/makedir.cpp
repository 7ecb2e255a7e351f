// Directory creation, with parents on request.
#include "kx.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// mkdir that counts an existing directory as success.
bool make_or_find(const char* path, bool accept_existing, bool* existed)
{
    *existed = false;
    if (mkdir(path, 0777) == 0)
        return true;
    int saved = errno;
    if (saved == EEXIST && accept_existing && is_directory(path, 1, nullptr)) {
        *existed = true;
        return true;
    }
    errno = saved;
    return false;
}

} // namespace

int kx_make_directory(const char* path_text, long mode, int flags)
{
    mode_t mask = umask(0);
    umask(mask);
    if (mode == -1)
        mode = 0777 & ~mask;
    else
        umask(mask & ~0300); // created directories stay usable by their owner

    bool recursive = flags & FILEOP_RECURSIVE;
    char* path = kx_xstrdup(path_text);
    const char* failed = nullptr;
    bool existed = false;

    if (recursive) {
        // Each prefix up to the end of a run of '/' in turn, the whole path last.
        for (char* s = path; *s;) {
            if (*s != '/') {
                ++s;
                continue;
            }
            while (*s == '/')
                ++s;
            if (!*s)
                break;
            char saved = *s;
            *s = '\0';
            bool ok = make_or_find(path, true, &existed);
            if (!ok) {
                failed = path;
                break;
            }
            *s = saved;
        }
    }
    if (!failed && !make_or_find(path, recursive, &existed))
        failed = path;

    int result = 0;
    int saved_errno = errno;
    umask(mask);
    errno = saved_errno;
    if (failed) {
        kx_perror_msg("Cannot %s directory `%s'", "create", failed);
        result = -1;
    } else if (!existed && chmod(path, static_cast<mode_t>(mode)) < 0) {
        kx_perror_msg("Cannot %s directory `%s'", "set permissions of", path);
        result = -1;
    }
    std::free(path);
    return result;
}
