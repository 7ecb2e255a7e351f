// Walking and removing file trees. Each level is opened relative to its
// parent's descriptor and never through a symbolic link that was not asked
// for, so a directory swapped for a link mid-walk cannot lead outside the
// tree.
#include "kx.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Walks a file tree and hands its entries to callbacks, or deletes a tree with prompts on request.
// recursive_action packs its arguments into a walk_params that walk_at passes unchanged down its
// recursion, while remove_file starts remove_at, which carries the FILEOP flags instead. Both
// recursions take two names for an entry: one relative to the parent's descriptor, for the system
// calls, and the full path, for messages and callbacks. A failure below a directory is remembered
// while its other entries are still visited.
struct walk_params {
    int recurse;
    int follow_links;
    int depth_first;
    file_action_fn file_action;
    file_action_fn dir_action;
    void* user_data;
};

DIR* open_dir_at(int dirfd, const char* name, bool follow_links)
{
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return nullptr;
    // On success the DIR owns fd and closedir closes it. Only on failure must fd be closed here,
    // with errno kept so that the caller's message gives the real cause.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return dir;
}

int walk_at(int dirfd, const char* name, const char* path, const walk_params& p)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, p.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) < 0) {
        kx_perror_msg("%s", path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) // a link that is not followed ends here too
        return p.file_action ? p.file_action(path, &st, p.user_data) : 1;
    // Without recursion a directory gets one callback whatever depth_first says, and a missing
    // callback counts as success.
    if (!p.recurse)
        return p.dir_action ? p.dir_action(path, &st, p.user_data) : 1;

    if (!p.depth_first && p.dir_action) {
        int status = p.dir_action(path, &st, p.user_data);
        if (!status) {
            kx_perror_msg("%s", path);
            return 0;
        }
        if (status == 2)
            return 1;
    }

    DIR* dir = open_dir_at(dirfd, name, p.follow_links);
    if (!dir) {
        kx_perror_msg("%s", path);
        return 0;
    }
    int status = 1;
    while (dirent* entry = readdir(dir)) {
        char* sub = concat_subpath_file(path, entry->d_name);
        // A null path leaves the entry out without counting as a failure.
        if (!sub)
            continue;
        if (!walk_at(::dirfd(dir), entry->d_name, sub, p))
            status = 0;
        std::free(sub);
    }
    closedir(dir);

    // Runs even if something below failed, and its success does not clear a 0 already in status. A
    // 2 is plain success here, since the contents have been visited.
    if (p.depth_first && p.dir_action && !p.dir_action(path, &st, p.user_data)) {
        kx_perror_msg("%s", path);
        return 0;
    }
    return status;
}

bool ask(const char* format, const char* path)
{
    std::fprintf(stderr, format, kx_applet_name, path);
    return kx_ask_confirmation();
}

// Answers 0 when the entry is gone and also when the user declines, so a refusal is not an error;
// -1 means a failure that has been reported.
int remove_at(int dirfd, const char* name, const char* path, int flags)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno != ENOENT) {
            kx_perror_msg("unable to stat `%s'", path);
            return -1;
        }
        if (flags & FILEOP_FORCE)
            return 0;
        kx_perror_msg("cannot remove `%s'", path);
        return -1;
    }

    bool interactive = flags & FILEOP_INTERACTIVE;
    // FORCE drops only the question about unwritable entries. With INTERACTIVE set as well, the
    // questions are still asked.
    bool careful = !(flags & FILEOP_FORCE);

    if (S_ISDIR(st.st_mode)) {
        if (!(flags & FILEOP_RECURSIVE)) {
            kx_error_msg("%s: is a directory", path);
            return -1;
        }
        if ((interactive || (careful && faccessat(dirfd, name, W_OK, 0) < 0 && isatty(0))) &&
            !ask("%s: descend into directory `%s'? ", path))
            return 0;

        DIR* dir = open_dir_at(dirfd, name, false);
        if (!dir) {
            kx_perror_msg("unable to open `%s'", path);
            return -1;
        }
        int status = 0;
        while (dirent* entry = readdir(dir)) {
            char* sub = concat_subpath_file(path, entry->d_name);
            if (!sub)
                continue;
            if (remove_at(::dirfd(dir), entry->d_name, sub, flags) < 0)
                status = -1;
            std::free(sub);
        }
        if (closedir(dir) < 0) {
            kx_perror_msg("unable to close `%s'", path);
            return -1;
        }
        if (interactive && !ask("%s: remove directory `%s'? ", path))
            return status;
        if (unlinkat(dirfd, name, AT_REMOVEDIR) < 0) {
            kx_perror_msg("unable to remove `%s'", path);
            return -1;
        }
        return status;
    }

    // Links are exempt from the write check because faccessat follows them and would test the
    // target, which unlinking leaves alone.
    if ((interactive || (careful && faccessat(dirfd, name, W_OK, 0) < 0 && !S_ISLNK(st.st_mode) && isatty(0))) &&
        !ask("%s: remove `%s'? ", path))
        return 0;
    if (unlinkat(dirfd, name, 0) < 0) {
        kx_perror_msg("unable to remove `%s'", path);
        return -1;
    }
    return 0;
}

} // namespace

int recursive_action(const char* path, int recurse, int follow_links, int depth_first, file_action_fn file_action,
                     file_action_fn dir_action, void* user_data)
{
    walk_params p{recurse, follow_links, depth_first, file_action, dir_action, user_data};
    return walk_at(AT_FDCWD, path, path, p);
}

int remove_file(const char* path, int flags) { return remove_at(AT_FDCWD, path, path, flags); }

int kx_ask_confirmation()
{
    int answer = 0;
    bool seen = false;
    int c;
    // Reads the whole line so that leftover characters cannot answer the next question. Only the
    // first non-blank character decides: " yes" gives 1, "no y" gives 0, and a blank line or end
    // of input gives 0.
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (!seen && !std::isspace(c)) {
            seen = true;
            answer = c == 'y' || c == 'Y';
        }
    }
    return answer;
}
