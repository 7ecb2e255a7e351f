// Joining, cutting and normalising paths; the current directory and link
// targets as heap texts.
#include "kx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Joins, trims and normalises path texts, and fetches the current directory and link targets.
// concat_path_file adds a '/' only where path lacks one and drops those leading name, so "/dev/"
// and "/sda" give "/dev/sda". Most results are heap texts for the caller to free, but
// kx_get_last_path_component cuts the caller's own text and returns a pointer into it.
char* concat_path_file(const char* path, const char* name)
{
    if (!path)
        path = "";
    const char* slash = last_char_is(path, '/') ? "" : "/";
    while (*name == '/')
        ++name;
    char* result;
    kx_xasprintf(&result, "%s%s%s", path, slash, name);
    return result;
}

// Null for "." and "..", which lets a recursive directory walk pass over them.
char* concat_subpath_file(const char* path, const char* name)
{
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        return nullptr;
    return concat_path_file(path, name);
}

char* kx_get_last_path_component(char* path)
{
    char* end = path + std::strlen(path);
    // Stopping at the second character keeps a lone '/'. "/usr/lib//" is cut to "/usr/lib" and
    // yields "lib".
    while (end > path + 1 && end[-1] == '/')
        --end;
    // Only slashes: the root itself.
    if (end == path + 1 && path[0] == '/') {
        path[1] = '\0';
        return path;
    }
    *end = '\0';
    char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Without follow_links, a symbolic link to a directory does not count as one. A caller that passes
// st also gets the file's details.
int is_directory(const char* path, int follow_links, struct stat* st)
{
    struct stat own;
    if (!st)
        st = &own;
    int rc = follow_links ? stat(path, st) : lstat(path, st);
    return rc == 0 && S_ISDIR(st->st_mode);
}

// Works on the text alone: the path need not exist and links are not resolved. "/a/./b/../c/"
// becomes "/a/c".
char* kx_simplify_path(const char* path)
{
    char* copy;
    if (path[0] == '/') {
        copy = kx_xstrdup(path);
    } else {
        char* cwd = xgetcwd(nullptr);
        copy = concat_path_file(cwd, path);
        std::free(cwd);
    }

    // Rewrite in place; out points at the last character written, which
    // starts as the leading '/'.
    char* out = copy;
    const char* in = copy + 1;
    while (*in) {
        // Dots are special only at the start of a component, so "a..b" is copied as it is.
        if (*out == '/') {
            if (*in == '/') {
                ++in;
                continue;
            }
            if (in[0] == '.' && (in[1] == '/' || in[1] == '\0')) {
                in += 1;
                if (*in)
                    ++in;
                continue;
            }
            if (in[0] == '.' && in[1] == '.' && (in[2] == '/' || in[2] == '\0')) {
                in += 2;
                if (*in)
                    ++in;
                // At the root ".." has nothing to remove, and stepping back would leave the
                // buffer.
                if (out > copy) {
                    // Back over the last component to the '/' before it.
                    --out;
                    while (*out != '/')
                        --out;
                }
                continue;
            }
        }
        *++out = *in++;
    }
    if (*out == '/' && out > copy)
        --out;
    out[1] = '\0';
    return copy;
}

// A buffer passed in must come from malloc, as it may be reallocated or, on failure, freed; go on
// with the returned pointer only.
char* xgetcwd(char* buffer)
{
    size_t size = 4098;
    if (!buffer)
        buffer = static_cast<char*>(xmalloc(size));
    // A caller's buffer is taken to be of the starting size.
    while (!getcwd(buffer, size)) {
        if (errno != ERANGE) {
            std::free(buffer);
            kx_perror_msg("getcwd()");
            return nullptr;
        }
        size += 32;
        buffer = static_cast<char*>(xrealloc(buffer, size));
    }
    return buffer;
}

char* xreadlink(const char* path)
{
    constexpr size_t step = 80;
    char* buffer = nullptr;
    size_t size = 0;
    ssize_t length;
    do {
        // readlink neither terminates the text nor reports truncation, so a full buffer means
        // reading again with more room: a target of 80 characters needs a second pass with 160. A
        // shorter answer leaves a byte for the terminator.
        size += step;
        buffer = static_cast<char*>(xrealloc(buffer, size));
        length = readlink(path, buffer, size);
        if (length < 0) {
            kx_perror_msg("%s", path);
            std::free(buffer);
            return nullptr;
        }
    } while (static_cast<size_t>(length) >= size);
    buffer[length] = '\0';
    return buffer;
}
