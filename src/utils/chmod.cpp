// chmod: change file modes, with -R through whole trees.
#include "applets.h"
#include "kx.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

struct chmod_job {
    const char* mode;
    const char* operand;
};

// The new mode is computed from each file's own mode. A symbolic link named
// as an operand stands for its target, whose mode is the one to start from;
// links met inside a tree are left alone, so the walk never changes files
// outside it.
int chmod_apply_mode(const char* path, struct stat* st, void* data)
{
    const auto* job = static_cast<const chmod_job*>(data);
    struct stat target;
    if (S_ISLNK(st->st_mode)) {
        if (std::strcmp(path, job->operand) != 0)
            return 1;
        if (stat(path, &target) != 0) {
            kx_perror_msg("%s", path);
            return 0;
        }
        st = &target;
    }
    mode_t mode = st->st_mode;
    if (!kx_parse_mode(job->mode, &mode))
        kx_error_msg_and_die("invalid mode: %s", job->mode);
    if (chmod(path, mode) != 0) {
        kx_perror_msg("%s", path);
        return 0;
    }
    return 1;
}

} // namespace

int chmod_main(int argc, char** argv)
{
    // Options by hand: a '-' word that comes first may be the mode (-w, -x).
    bool recursive = false;
    bool options_done = false;
    auto** words = static_cast<char**>(xmalloc(sizeof(char*) * argc));
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        char* word = argv[i];
        if (!options_done && word[0] == '-') {
            if (std::strcmp(word, "--") == 0) {
                options_done = true;
                continue;
            }
            if (word[1] == 'R') {
                const char* p = word + 1;
                while (*p == 'R')
                    ++p;
                if (*p)
                    kx_show_usage();
                recursive = true;
                continue;
            }
            if (count != 0)
                kx_show_usage();
        }
        words[count++] = word;
    }
    if (count < 2)
        kx_show_usage();

    int status = 0;
    for (int i = 1; i < count; ++i) {
        chmod_job job{words[0], words[i]};
        if (!recursive_action(words[i], recursive, 0, 0, chmod_apply_mode, chmod_apply_mode, &job))
            status = 1;
    }
    std::free(words);
    return status;
}
