// Dispatch by the name the process was started under.
#include "applets.h"
#include "kx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Turns the name in argv[0] into a row of the command table and runs that row's main, ending the
// process with its result. kx_main strips the name to its last path part and run_applet_by_name
// looks it up, answers --help, applies the privilege rule and calls the main. An unknown first
// name falls back to kestrix_main, which drops argv[0] and sends the next argument through kx_main
// again. running_applet must point at the wanted row before the usage hook runs, as the hook takes
// name and text from it.
const applet_entry* running_applet;

namespace {
int dispatch_depth;
// Set once kestrix_main has shifted the arguments or its help is wanted. It allows one shift per
// process: "kestrix kestrix ls" prints the command list instead of running ls.
int been_there_done_that;

const char* usage_text_of(const applet_entry* row)
{
    const char* text = usage_messages;
    // The texts lie in row order, so row 2 is reached by stepping over two NUL-ended texts.
    for (long i = row - applets; i > 0; --i)
        text += std::strlen(text) + 1;
    return text;
}

// The library's kx_show_usage prints through this, then ends with status 1.
void print_running_usage()
{
    const char* text = usage_text_of(running_applet);
    if (text[0] == '\b' && text[1] == '\0')
        std::fprintf(stderr, "%s\n\nNo help available.\n\n", kx_msg_full_version);
    else
        std::fprintf(stderr, "%s\n\nUsage: %s %s\n\n", kx_msg_full_version, running_applet->name, text);
}

void apply_privilege_rule(const applet_entry* row)
{
    uid_t ruid = getuid();
    gid_t rgid = getgid();
    switch (static_cast<privilege_rule>(applet_privilege_rule(row->flags))) {
    case privilege_rule::need_root:
        if (geteuid() != 0)
            kx_error_msg_and_die("This applet requires root priviledges!");
        break;
    case privilege_rule::drop:
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group.
        if (setgid(rgid) != 0)
            kx_perror_msg_and_die("setgid");
        if (setuid(ruid) != 0)
            kx_perror_msg_and_die("setuid");
        break;
    default:
        break;
    }
}

// The command line as other processes see it must start with the command's
// name: move the strings down over argv[0], but only when they really lie
// one after another; otherwise shift the vector alone.
void shift_argument_area(int argc, char** argv)
{
    bool contiguous = true;
    for (int i = 0; i + 1 < argc; ++i)
        if (argv[i] + std::strlen(argv[i]) + 1 != argv[i + 1]) {
            contiguous = false;
            break;
        }
    if (contiguous) {
        char* start = argv[0];
        // For "kestrix", "ls", "-l" dropped is 8: the 6 bytes of "ls" and "-l" move to the front,
        // the last 8 bytes are zeroed and each later pointer goes back by 8. The caller must pass
        // argc of at least 2.
        size_t dropped = std::strlen(argv[0]) + 1;
        char* last = argv[argc - 1];
        char* end = last + std::strlen(last) + 1;
        std::memmove(start, argv[1], static_cast<size_t>(end - argv[1]));
        std::memset(end - dropped, 0, dropped);
        for (int i = 1; i < argc; ++i)
            argv[i] -= dropped;
    }
    // The last step copies the null at argv[argc], so the shorter vector stays null-terminated.
    for (int i = 0; i < argc; ++i)
        argv[i] = argv[i + 1];
}

void print_command_list()
{
    int columns = 0;
    get_terminal_width_height(0, &columns, nullptr);
    int budget = columns - 20;
    std::printf("%s\n\nUsage: kestrix [function] [arguments]...\n"
                "   or: [function] [arguments]...\n\n"
                "\tKestrix is a multi-call binary that combines many common Unix\n"
                "\tutilities into a single executable.  Most people will create a\n"
                "\tlink to kestrix for each function they wish to use and Kestrix\n"
                "\twill act like whatever it was invoked as!\n\n"
                "Currently defined functions:\n",
                kx_msg_full_version);
    int count = 0;
    for (const applet_entry* row = applets; row->name; ++row) {
        count += std::printf("%s%s", count == 0 ? "\t" : ", ", row->name);
        // With 80 columns a line breaks once it holds more than 60 characters. Peeking at the next
        // row keeps a comma from following the last name.
        if (count > budget && row[1].name) {
            std::puts(",");
            count = 0;
        }
    }
    std::puts("\n");
}
} // namespace

const applet_entry* find_applet_by_name(const char* name)
{
    return static_cast<const applet_entry*>(
        std::bsearch(name, applets, applet_count, sizeof(applet_entry), applet_key_compare));
}

int run_applet_by_name(const char* name, int argc, char** argv)
{
    ++dispatch_depth;
    kx_usage_hook = print_running_usage;
    running_applet = find_applet_by_name(name);
    if (running_applet) {
        const applet_entry* row = running_applet;
        kx_applet_name = row->name;
        if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
            const applet_entry* target = row;
            // "kestrix --help ls" shows the usage of ls; without a name, or with an unknown one,
            // the command list is printed. Help ends before any privilege change.
            if (row->main == kestrix_main)
                target = argc > 2 ? find_applet_by_name(argv[2]) : nullptr;
            running_applet = target;
            if (target)
                kx_show_usage();
            been_there_done_that = 1;
            kestrix_main(0, nullptr);
        }
        apply_privilege_rule(row);
        std::exit(row->main(argc, argv));
    }
    // Only the first lookup falls back to kestrix. A name that fails at a deeper level returns,
    // and kx_main reports it as not found.
    if (dispatch_depth == 1)
        run_applet_by_name("kestrix", argc, argv);
    --dispatch_depth;
    return 0;
}

int kx_main(int argc, char** argv)
{
    const char* name = argv[0];
    // Login shells are started with a leading dash, so "-sh" must find "sh".
    if (name[0] == '-')
        ++name;
    if (const char* slash = std::strrchr(name, '/'))
        name = slash + 1;
    kx_applet_name = name;
    run_applet_by_name(kx_applet_name, argc, argv);
    kx_error_msg_and_die("applet not found");
}

int kestrix_main(int argc, char** argv)
{
    if (!been_there_done_that && argc >= 2) {
        been_there_done_that = 1;
        shift_argument_area(argc, argv);
        return kx_main(argc - 1, argv);
    }
    print_command_list();
    std::exit(0);
}
