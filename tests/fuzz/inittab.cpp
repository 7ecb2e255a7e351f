// "/etc/inittab" as init reads it: lines of at most 255 characters, each an
// entry of the action list or a "Bad inittab entry" report, entries of one
// command and terminal merged; then the same file again, as a reload merges
// it, and the command line each entry would run with. Init's reports go to
// the console and the system log: both are /dev/null here.
//
// Input: the file. Terminals that exist here: the console (/dev/zero),
// /dev/null, /dev/zero and /dev/full.
#include "fuzz_support.h"
#include "system.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct seen_entry {
    std::string command, terminal;
    int32_t kind;
};

bool one_kind(int32_t kind)
{
    for (const init_action_keyword* k = init_action_keywords; k->name; ++k)
        if (k->kind == kind)
            return true;
    return false;
}

// The list as it stands, checked: texts ended inside their fields, known
// kinds, no two entries of one command and terminal.
std::vector<seen_entry> checked_list()
{
    std::vector<seen_entry> list;
    for (const init_action_entry* e = init_action_list; e; e = e->next) {
        if (!memchr(e->command, '\0', sizeof e->command) || !memchr(e->terminal, '\0', sizeof e->terminal))
            abort();
        if (!one_kind(e->kind) || e->pid != 0 || !e->terminal[0])
            abort();
        if (e->kind == INIT_ASKFIRST && strcmp(e->terminal, "/dev/null") == 0)
            abort();
        for (const seen_entry& s : list)
            if (s.command == e->command && s.terminal == e->terminal)
                abort();
        list.push_back({e->command, e->terminal, e->kind});
    }
    return list;
}

// The program and arguments an entry runs with: words of the command, or
// the shell for a command with shell characters.
void check_command_line(const char* command)
{
    init_command_line line;
    if (!init_build_command(command, &line)) {
        if (command[strspn(command, " \t")] != '\0')
            abort();
        return;
    }
    if (!line.program || !line.argv[0])
        abort();
    for (char** a = line.argv; *a; ++a)
        if (strlen(*a) >= sizeof line.storage)
            abort();
    // A login shell's first argument is the one text on the heap.
    const char* first = line.argv[0];
    bool in_storage = first >= line.storage && first < line.storage + sizeof line.storage;
    if (!in_storage && first != line.program)
        free(line.argv[0]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::isolate();
    strcpy(init_console_name, "/dev/zero");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        kxfuzz::private_mounts();
        kxfuzz::cover("/dev/console", "/dev/null");
        struct stat st;
        if (lstat("/dev/log", &st) == 0)
            kxfuzz::cover("/dev/log", "/dev/null");
        return true;
    }();
    (void)quiet;

    int fd = kxfuzz::file_with(data, size);
    std::string path = kxfuzz::file_path(fd);
    init_inittab_path = path.c_str();
    init_load_inittab();
    std::vector<seen_entry> first = checked_list();

    // Read again, every line matches the entry it made: nothing is added and
    // each entry keeps the kind its last line gave.
    init_load_inittab();
    std::vector<seen_entry> again = checked_list();
    if (again.size() != first.size())
        abort();
    for (size_t i = 0; i < first.size(); ++i)
        if (again[i].kind != first[i].kind || again[i].command != first[i].command)
            abort();

    for (const init_action_entry* e = init_action_list; e; e = e->next)
        check_command_line(e->command);
    while (init_action_list)
        init_remove_action(init_action_list);
    close(fd);
    return 0;
}
