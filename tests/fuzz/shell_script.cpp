// A script file as the shell reads it: bytes through its file input, the
// lexer and the parser, command by command to the end, without running
// anything. Here-document bodies are read into files as the parser does,
// in a folder of the harness, and removed after each command. The parser
// expands a here-document's marker, backquotes included: the harness can
// start no process, so no command of the input ever runs.
#include "arena.h"
#include "fuzz_support.h"
#include "heredoc.h"
#include "input.h"
#include "lexer.h"
#include "traps.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <vector>

namespace {

// Every word and name the tree holds must be a readable string.
size_t touch(const msh_node* t, int depth)
{
    if (!t || depth > 100000)
        return 0;
    size_t n = static_cast<size_t>(t->type);
    if (t->words)
        for (char** w = t->words; *w; ++w)
            n += strlen(*w);
    if (t->redirects)
        for (msh_redirect** r = t->redirects; *r; ++r)
            n += (*r)->name ? strlen((*r)->name) : 0;
    return n + touch(t->left, depth + 1) + touch(t->right, depth + 1);
}

// The descriptors open now (but the one that reads the list).
std::vector<int> descriptors()
{
    std::vector<int> open;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(folder))
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(folder))
                open.push_back(atoi(e->d_name));
        closedir(folder);
    }
    return open;
}

// The parsing half of the shell's main-loop step; false where the shell
// would leave: at the end of the script, or on an error in it, as a shell
// that is not interactive does.
bool parse_one_command()
{
    msh_input_drop_to(msh_current_env.input_top);
    msh_current_area = 1;
    msh_remove_heredocs_from_area(1);
    msh_free_cells_from_area(1);
    msh_arena_compact();
    msh_current_env.token_pos = msh_token_buffer;
    msh_current_env.error_jump = false;
    msh_in_parse = 1;
    msh_pending_words = nullptr;
    msh_pending_redirects = nullptr;
    msh_parse_errors = 0;
    msh_multiline = 0;
    msh_interrupted = 0;
    // Where the shell would exit, it unwinds to this step instead.
    msh_exec_mode = 1;
    bool failed = false;
    try {
        failed = msh_parse_input() != 0;
    } catch (msh_fail_abort&) {
        msh_in_parse = 0;
        return false;
    } catch (msh_error_unwind&) {
        failed = true;
    }
    msh_in_parse = 0;
    if (failed)
        msh_discard_pending_heredocs();
    else
        touch(msh_parsed_tree, 0);
    return msh_current_env.input_top >= 0;
}

// The shell as it stands after set-up: every input starts from a fresh
// one, so what one script leaves in the arena (variables its expansions
// set, cells held by a parse that unwound) cannot change how the next one
// parses. Starting the arena again keeps its block and its own books.
void set_up()
{
    msh_arena_init();
    msh_variables = nullptr;
    msh_pending_heredocs = nullptr;
    msh_active_heredocs = nullptr;
    msh_current_env = msh_env{msh_token_buffer, 0, -1, false, 10};
    msh_current_area = 1;
    msh_ifs_var = msh_lookup_var("IFS");
    msh_set_var_value(msh_ifs_var, " \t\n");
    msh_ps1_var = msh_lookup_var("PS1");
    msh_ps2_var = msh_lookup_var("PS2");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    kxfuzz::isolate();
    kxfuzz::absolute_paths(argc, argv);
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Before the first input rather than at set-up: with -fork the set-up
    // also runs in the process that starts the workers.
    static bool sealed = (kxfuzz::enter_private_folder(), kxfuzz::forbid_new_processes(), true);
    (void)sealed;
    std::vector<int> before = descriptors();
    set_up();
    msh_push_file_input(msh_move_fd_high(kxfuzz::file_with(data, size)));
    // Each command reads at least a byte: the input ends within its length.
    for (size_t steps = 0; steps <= size + 1 && parse_one_command(); ++steps) { }

    // What leaving does: pending here-documents removed, descriptors closed.
    msh_discard_pending_heredocs();
    msh_input_drop_to(-1);
    msh_current_area = 1;
    msh_remove_heredocs_from_area(1);
    msh_free_cells_from_area(1);
    for (int fd : descriptors())
        if (std::find(before.begin(), before.end(), fd) == before.end())
            close(fd);
    // No here-document file outlives the script.
    if (DIR* folder = opendir(".")) {
        while (dirent* e = readdir(folder))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                abort();
        closedir(folder);
    }
    return 0;
}
