// init's action list: the entries, the inittab that fills it, the built-in
// entries used without one, and the reload on SIGHUP.
#include "kx.h"
#include "system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

// Holds init's action list as a linked chain that init_load_inittab fills from the inittab, or
// from a built-in table when that file can't be opened. init_parse_line cuts a line into fields,
// and init_add_action appends the result or updates the entry with the same command and terminal.
// A signal handled while init_run_kind waits can reload the list in mid-walk, so removed entries
// stay allocated until no init_list_walk is open. The console must be chosen before loading, since
// entries without a terminal copy its name.
const init_action_keyword init_action_keywords[] = {
    {"sysinit", INIT_SYSINIT},   {"respawn", INIT_RESPAWN}, {"askfirst", INIT_ASKFIRST},
    {"wait", INIT_WAIT},         {"once", INIT_ONCE},       {"ctrlaltdel", INIT_CTRLALTDEL},
    {"shutdown", INIT_SHUTDOWN}, {"restart", INIT_RESTART}, {nullptr, 0},
};

init_action_entry* init_action_list;
char init_console_name[INIT_TERMINAL_SIZE] = "/dev/console";
const char* init_inittab_path = "/etc/inittab";

namespace {

struct builtin_entry {
    int32_t kind;
    const char* command;
    const char* terminal;
};

constexpr builtin_entry builtin_entries[] = {
    {INIT_CTRLALTDEL, "/sbin/reboot", ""},       {INIT_SHUTDOWN, "/bin/umount -a -r", ""},
    {INIT_SHUTDOWN, "/sbin/swapoff -a", ""},     {INIT_RESTART, "/sbin/init", ""},
    {INIT_ASKFIRST, kx_default_login_shell, ""}, {INIT_ASKFIRST, "-/bin/sh", "/dev/tty2"},
    {INIT_ASKFIRST, "-/bin/sh", "/dev/tty3"},    {INIT_ASKFIRST, "-/bin/sh", "/dev/tty4"},
    {INIT_SYSINIT, "/etc/init.d/rcS", ""},
};

// Open walks, and the entries removed while one was open.
int open_walks;
std::vector<init_action_entry*> removed_during_walks;

// Returns 0 for an unknown word, so no kind in the table may be 0.
int32_t kind_of_word(const char* word)
{
    for (const init_action_keyword* k = init_action_keywords; k->name; ++k)
        if (std::strcmp(k->name, word) == 0)
            return k->kind;
    return 0;
}

// The text after the next ':', which must be followed by a character; null
// when there is none.
char* after_colon(char* text)
{
    char* colon = std::strchr(text, ':');
    if (!colon || colon[1] == '\0')
        return nullptr;
    *colon = '\0';
    return colon + 1;
}

} // namespace

init_list_walk::init_list_walk() { ++open_walks; }

init_list_walk::~init_list_walk()
{
    // Walks nest, as a reload inside one runs another; just the outermost frees.
    if (--open_walks > 0)
        return;
    for (init_action_entry* e : removed_during_walks)
        std::free(e);
    removed_during_walks.clear();
}

void init_add_action(int kind, const char* command, const char* terminal)
{
    if (!*terminal)
        terminal = init_console_name;
    if (access(terminal, R_OK | W_OK) != 0)
        return;
    // Reading /dev/null gives end of file at once, so the wait for Enter would not hold the
    // command back.
    if (kind == INIT_ASKFIRST && std::strcmp(terminal, "/dev/null") == 0)
        return;

    auto* fresh = static_cast<init_action_entry*>(std::calloc(1, sizeof(init_action_entry)));
    if (!fresh) {
        init_log(INIT_LOG_BOTH, "Memory allocation failure");
        // Process 1 must not exit, as the kernel panics when it does.
        init_idle_forever();
    }
    init_action_entry** tail = &init_action_list;
    for (init_action_entry* e = init_action_list; e; e = e->next) {
        if (std::strcmp(e->command, command) == 0 && std::strcmp(e->terminal, terminal) == 0) {
            // The pid stays as it is, so a process already running is not started twice.
            e->kind = kind;
            std::free(fresh);
            return;
        }
        tail = &e->next;
    }
    safe_strncpy(fresh->command, command, sizeof fresh->command);
    safe_strncpy(fresh->terminal, terminal, sizeof fresh->terminal);
    fresh->kind = kind;
    *tail = fresh;
}

// A removed entry keeps its next pointer, so a walk standing on it can go on. An entry already
// unlinked is not found and nothing happens, which keeps a second removal from freeing it twice.
void init_remove_action(init_action_entry* entry)
{
    for (init_action_entry** link = &init_action_list; *link; link = &(*link)->next) {
        if (*link != entry)
            continue;
        *link = entry->next;
        if (open_walks > 0)
            removed_during_walks.push_back(entry);
        else
            std::free(entry);
        return;
    }
}

init_line init_parse_line(char* line, init_parsed_line* out)
{
    char* id = line + std::strspn(line, " \t");
    if (*id == '#' || *id == '\n')
        return init_line::skip;
    if (char* newline = std::strrchr(line, '\n'))
        *newline = '\0';

    // "tty1::respawn:/bin/sh" gives id "tty1", empty runlevels, action "respawn" and command
    // "/bin/sh". The runlevels are not used, and later colons stay in the command.
    char* runlevels = after_colon(id);
    char* action = runlevels ? after_colon(runlevels) : nullptr;
    char* command = action ? after_colon(action) : nullptr;
    if (!command)
        return init_line::bad;
    out->kind = kind_of_word(action);
    if (!out->kind)
        return init_line::bad;
    // Points into the caller's line, so it holds only until the next line is read.
    out->command = command;
    out->terminal[0] = '\0';
    if (*id) {
        if (std::strncmp(id, "/dev/", 5) == 0)
            id += 5;
        std::snprintf(out->terminal, sizeof out->terminal, "/dev/%.26s", id);
    }
    return init_line::entry;
}

void init_load_inittab()
{
    FILE* file = std::fopen(init_inittab_path, "r");
    if (!file) {
        for (const builtin_entry& b : builtin_entries)
            init_add_action(b.kind, b.command, b.terminal);
        return;
    }
    char line[INIT_COMMAND_SIZE];
    while (std::fgets(line, sizeof line, file)) {
        // The message shows the line as read, less its newline.
        char as_read[INIT_COMMAND_SIZE];
        // Copied first because parsing overwrites the colons with terminators.
        std::memcpy(as_read, line, sizeof line);
        as_read[std::strcspn(as_read, "\n")] = '\0';

        init_parsed_line parsed;
        switch (init_parse_line(line, &parsed)) {
        case init_line::skip:
            break;
        case init_line::bad:
            init_log(INIT_LOG_BOTH, "Bad inittab entry: %s", as_read);
            break;
        case init_line::entry:
            init_add_action(parsed.kind, parsed.command, parsed.terminal);
            break;
        }
    }
    std::fclose(file);
}

void init_reload()
{
    init_log(INIT_LOG_SYSLOG, "Reloading /etc/inittab");
    // Entries the new table names again get their kind back; the rest stay INIT_ONCE, so a process
    // still running is left alone but not restarted when it ends.
    for (init_action_entry* e = init_action_list; e; e = e->next)
        e->kind = INIT_ONCE;
    init_load_inittab();
    for (init_action_entry *e = init_action_list, *next; e; e = next) {
        next = e->next;
        if ((e->kind & INIT_RELOAD_DROPPED) && e->pid == 0)
            init_remove_action(e);
    }
    // The main loop may be waiting for a child to end, and new respawn entries would otherwise not
    // start until one did.
    init_run_kind(INIT_RESPAWN);
}
