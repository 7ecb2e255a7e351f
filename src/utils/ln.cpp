// ln: make hard or symbolic links to the targets.
#include "applets.h"
#include "kx.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned long LN_SYMLINK = 1;
constexpr unsigned long LN_FORCE = 2;
constexpr unsigned long LN_NODEREFERENCE = 4;

// Whether making link_path would first remove the file it is to link to:
// the same path, or the same device and inode as the target (a symbolic
// link's target being read from the link's own folder).
bool same_file(const char* target, const char* link_path, bool symbolic)
{
    if (std::strcmp(target, link_path) == 0)
        return true;
    struct stat link_st, target_st;
    if (lstat(link_path, &link_st) != 0)
        return false;
    char* resolved = nullptr;
    if (symbolic && target[0] != '/') {
        const char* slash = std::strrchr(link_path, '/');
        if (slash) {
            char* dir = kx_xstrndup(link_path, static_cast<int>(slash - link_path + 1));
            resolved = concat_path_file(dir, target);
            std::free(dir);
        }
    }
    bool same = stat(resolved ? resolved : target, &target_st) == 0 && target_st.st_dev == link_st.st_dev &&
        target_st.st_ino == link_st.st_ino;
    std::free(resolved);
    return same;
}

// One link; false after reporting why it was not made.
bool make_link(const char* target, const char* link_path, unsigned long flag)
{
    if (!(flag & LN_SYMLINK)) {
        struct stat st;
        if (stat(target, &st) != 0) {
            kx_perror_msg("%s", target);
            return false;
        }
    }
    if (flag & LN_FORCE) {
        if (same_file(target, link_path, flag & LN_SYMLINK)) {
            kx_error_msg("'%s' and '%s' are the same file", target, link_path);
            return false;
        }
        unlink(link_path);
    }
    if (((flag & LN_SYMLINK) ? symlink(target, link_path) : link(target, link_path)) != 0) {
        kx_perror_msg("%s", link_path);
        return false;
    }
    return true;
}

} // namespace

int ln_main(int argc, char** argv)
{
    unsigned long flag = kx_getopt_ulflags(argc, argv, "sfn");
    if (optind == argc)
        kx_show_usage();

    char** targets = argv + optind;
    int count = argc - optind - 1;
    char* dest = argv[argc - 1];
    if (count == 0) {
        // One operand: the link goes into the current folder under its own name.
        count = 1;
        // A copy: the target itself stays as typed.
        dest = kx_get_last_path_component(kx_xstrdup(dest));
    }

    int status = 0;
    for (int i = 0; i < count; ++i) {
        const char* target = targets[i];
        char* link_path = dest;
        if (is_directory(dest, !(flag & LN_NODEREFERENCE), nullptr)) {
            char* copy = kx_xstrdup(target);
            link_path = concat_path_file(dest, kx_get_last_path_component(copy));
            std::free(copy);
        }
        if (!make_link(target, link_path, flag))
            status = 1;
        if (link_path != dest)
            std::free(link_path);
    }
    return status;
}
