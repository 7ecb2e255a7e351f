// insmod: load one module file into the kernel with a parameter text.
#include "applets.h"
#include "kernel_calls.h"
#include "kx.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

// The kernel's own words for the refusals a module file can meet.
struct insert_error_text {
    int error;
    const char* text;
};

constexpr insert_error_text insert_error_texts[] = {
    {ENOEXEC, "Invalid module format"},
    {ENOENT, "Unknown symbol in module"},
    {ESRCH, "Module has wrong symbol version"},
    {EINVAL, "Invalid parameters"},
};

const char* insert_error(int error)
{
    for (const auto& row : insert_error_texts)
        if (row.error == error)
            return row.text;
    return std::strerror(error);
}

} // namespace

int insmod_main(int argc, char** argv)
{
    char* parameters = kx_xstrdup("");
    if (argc < 2)
        kx_show_usage();
    const char* file = argv[1];

    // Every parameter is followed by a blank; one holding a blank is quoted.
    size_t length = 0;
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        parameters = static_cast<char*>(xrealloc(parameters, length + kx_strlen(arg) + 4));
        if (std::strchr(arg, ' '))
            length += std::sprintf(parameters + length, "\"%s\" ", arg);
        else
            length += std::sprintf(parameters + length, "%s ", arg);
    }

    kx_fd fd(open(file, O_RDONLY | O_CLOEXEC));
    if (!fd)
        kx_perror_msg_and_die("cannot open module `%s'", file);
    struct stat st;
    void* image = MAP_FAILED;
    if (fstat(fd.get(), &st) == 0)
        image = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (image == MAP_FAILED)
        kx_perror_msg_and_die("cannot mmap `%s'", file);

    long result = kx_kernel.init_module(image, st.st_size, parameters);
    if (result == 0)
        return 0;
    kx_perror_msg_and_die("cannot insert `%s': %s (%li)", file, insert_error(errno), result);
}
