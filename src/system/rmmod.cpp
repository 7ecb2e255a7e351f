// rmmod: unload modules by name, or every unused one with -a.
#include "applets.h"
#include "kernel_calls.h"
#include "kx.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>

namespace {

constexpr unsigned int removal_flags = O_NONBLOCK | O_EXCL;

// The module's name from a path or file name: the last component, cut at
// its first '.', with '-' read as '_'.
void module_name(const char* operand, char* name)
{
    const char* slash = std::strrchr(operand, '/');
    const char* base = slash ? slash + 1 : operand;
    size_t n = 0;
    for (; base[n] && base[n] != '.'; ++n)
        name[n] = base[n] == '-' ? '_' : base[n];
    name[n] = '\0';
}

} // namespace

int rmmod_main(int argc, char** argv)
{
    if (kx_getopt_ulflags(argc, argv, "a") & 1) {
        // A kernel that takes no null name answers EFAULT: nothing to do.
        if (kx_kernel.delete_module(nullptr, removal_flags) >= 0 || errno == EFAULT)
            return 0;
        kx_perror_msg_and_die("rmmod");
    }
    if (optind == argc)
        kx_show_usage();

    int status = 0;
    for (int i = optind; i < argc; ++i) {
        const char* operand = argv[i];
        std::unique_ptr<char[]> name(new char[std::strlen(operand) + 1]);
        module_name(operand, name.get());
        if (kx_kernel.delete_module(name.get(), removal_flags) != 0) {
            kx_perror_msg("%s", operand);
            status = 1;
        }
    }
    return status;
}
