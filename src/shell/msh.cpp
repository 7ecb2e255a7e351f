// msh/sh: start-up and the read-parse-execute loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "applets.h"
#include "arena.h"
#include "exec.h"
#include "heredoc.h"
#include "input.h"
#include "kx.h"
#include "lexer.h"
#include "traps.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"

// Starts the shell and then reads and runs commands in an endless loop. msh_main imports the
// environment, fills in default variables, reads the options and chooses the input: a script, a
// command string or standard input. Profiles are pushed on top of that, so they run first through
// the same loop. run_one_command parses and executes one command per pass and catches the
// exceptions that abandon it, so the loop itself has no exit and the shell ends inside the calls
// it makes.
extern char** environ;

namespace {

// With only_when_unset false an inherited value is overwritten, as for $, PS1 and PS2. The
// variable is returned so that callers can keep the pointer.
msh_var* set_default(const char* name, const char* value, bool only_when_unset)
{
    msh_var* v = msh_lookup_var(name);
    if (!only_when_unset || !msh_var_is_set(v))
        msh_set_var_value(v, value);
    return v;
}

// An inherited prompt was marked exported with the rest of the environment, so the mark has to go
// along with the value.
void unexport_and_clear(msh_var* v)
{
    v->status &= static_cast<uint8_t>(~VAR_EXPORT);
    msh_set_var_value(v, "");
}

// A profile that cannot be opened is skipped silently.
void push_profile(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    fd = msh_move_fd_high(fd);
    if (fd >= 0)
        msh_push_file_input(fd);
}

// Errors raised while parsing or executing end here and cost only the current command. An
// interrupt makes a non-interactive shell exit, while an interactive one goes back for the next
// command.
void run_one_command()
{
    msh_start_step();
    msh_exec_mode = 0;

    bool failed;
    try {
        failed = msh_parse_input() != 0 || msh_interrupted;
    } catch (msh_fail_abort&) {
        failed = true;
    } catch (msh_error_unwind&) {
        failed = true;
    }
    if (failed) {
        // Here-documents announced by the abandoned command must not be read from the lines that
        // follow it.
        msh_discard_pending_heredocs();
        if (!msh_interactive && msh_interrupted)
            msh_exit_shell();
        msh_in_parse = 0;
        msh_interrupted = 0;
        return;
    }
    msh_interrupted = 0;
    msh_in_parse = 0;
    msh_exec_mode = 0;
    msh_loop_jumps = nullptr;
    // With -n commands are parsed but not executed.
    if (!msh_option('n')) {
        try {
            msh_execute_tree(msh_parsed_tree, nullptr, nullptr, 0);
        } catch (msh_fail_abort&) {
        } catch (msh_error_unwind&) {
        } catch (msh_loop_jump&) {
        }
    }
    if (!msh_interactive && msh_interrupted) {
        msh_exec_mode = 0;
        msh_exit_shell();
    }
    // Traps wait until the command has finished, so a handler does not run in the middle of this
    // function's work.
    msh_run_pending_trap();
}

} // namespace

int msh_main(int argc, char** argv)
{
    (void)argc;
    msh_arena_init();
    msh_current_env = msh_env{msh_token_buffer, 0, -1, false, 10};

    for (char** e = environ; e && *e; e++)
        msh_assign(*e, 0);
    for (char** e = environ; e && *e; e++)
        msh_mark_exported(msh_lookup_var(*e));
    msh_close_private_fds();
    msh_current_area = 1;

    msh_shell_var = set_default("SHELL", kx_default_login_shell + 1, true);
    msh_mark_exported(msh_shell_var);
    msh_home_var = set_default("HOME", "/", true);
    msh_mark_exported(msh_home_var);
    set_default("$", msh_number_text(static_cast<uint32_t>(getpid())), false);
    // The effective user decides both the default PATH and the prompt, "# " for root and "$ "
    // otherwise.
    bool root = geteuid() == 0;
    msh_path_var = set_default("PATH", root ? "/sbin:/bin:/usr/sbin:/usr/bin" : "/bin:/usr/bin", true);
    msh_mark_exported(msh_path_var);
    msh_ifs_var = set_default("IFS", " \t\n", true);
    msh_ps1_var = set_default("PS1", "$ ", false);
    if (root) {
        msh_set_var_value(msh_ps1_var, "# ");
        msh_ps1_var->status &= static_cast<uint8_t>(~VAR_EXPORT);
    }
    msh_ps2_var = set_default("PS2", "> ", false);

    const char* name = argv[0];
    int ai = 1;
    const char* command_text = nullptr;
    bool c_given = false, t_given = false;
    // Only argv[1] is examined for options, though it may combine several letters. A lone "-" is
    // not an option; it is taken below as a script name that means standard input.
    if (argv[1] && argv[1][0] == '-' && argv[1][1]) {
        for (const char* p = argv[1] + 1; *p; p++) {
            switch (*p) {
            case 'c':
                unexport_and_clear(msh_ps1_var);
                unexport_and_clear(msh_ps2_var);
                c_given = true;
                if (argv[2])
                    command_text = argv[2];
                break;
            case 'i':
                msh_interactive++;
                msh_option_flags['i' - 'a']++;
                break;
            case 'q':
                msh_sigquit_action = SIG_DFL;
                break;
            case 's':
                break;
            case 't':
                unexport_and_clear(msh_ps1_var);
                t_given = true;
                break;
            default:
                if (*p >= 'a' && *p <= 'z')
                    msh_option_flags[*p - 'a']++;
                break;
            }
        }
        // With -c 'echo hi' x y the text is argv[2], so ai is 3 and x and y become $1 and $2.
        // Without a command string ai is 2.
        ai = command_text ? 3 : 2;
    }

    if (!command_text && !t_given && argv[ai]) {
        unexport_and_clear(msh_ps1_var);
        unexport_and_clear(msh_ps2_var);
        name = argv[ai++];
        int fd = 0;
        if (strcmp(name, "-") != 0) {
            fd = open(name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                msh_print_error_text(name);
                msh_print_error_text(": cannot open\n");
                exit(1);
            }
            fd = msh_move_fd_high(fd);
        }
        msh_push_file_input(fd);
    }
    msh_update_option_var();

    // Still negative when no script was pushed, so the input is the -c text or standard input; -t
    // stops after one line of the latter.
    if (msh_current_env.input_top < 0) {
        if (command_text) {
            msh_temp_arg = msh_blank_arg();
            msh_temp_arg.text = command_text;
            msh_push_input(&msh_temp_arg, msh_read_string_then_newline);
        } else {
            msh_temp_arg = msh_blank_arg();
            msh_temp_arg.fd = 0;
            msh_push_input(&msh_temp_arg, t_given ? msh_read_one_line : msh_read_file_char);
            // Both ends must be terminals, so a shell in a pipeline prints no banner and does not
            // become interactive here.
            if (isatty(0) && isatty(1) && !c_given) {
                msh_interactive++;
                printf("\n\n%s\nBuilt-in shell (msh): enter 'help' for a list of built-in commands.\n\n",
                       kx_msg_full_version);
                fflush(stdout);
            }
        }
    }
    signal(SIGQUIT, msh_sigquit_action);

    // A name starting with '-' marks a login shell. The stack is read from the top, so
    // /etc/profile, pushed last, runs before .profile, and the main input follows both.
    if (name[0] == '-') {
        msh_interactive++;
        push_profile(".profile");
        push_profile("/etc/profile");
    }
    if (msh_interactive)
        msh_set_signal_action(SIGTERM, msh_on_trapped_signal);
    msh_set_signal_action(SIGINT, msh_on_interrupt);

    // Positional parameters: the name, then the arguments that are not
    // assignments.
    int n = 1;
    // n counts the name and every argument, assignments included, so the array may have spare
    // slots but always has room for the closing null.
    for (int i = ai; argv[i]; i++)
        n++;
    char** v = static_cast<char**>(msh_alloc_or_error(static_cast<unsigned>(sizeof(char*) * (n + 1))));
    if (!v)
        return 1;
    msh_set_cell_area(v, 0);
    int count = 0;
    v[count++] = const_cast<char*>(name);
    // For the arguments a X=1 b, X is set as a variable, $1 is a, $2 is b, and $# becomes 2.
    for (int i = ai; argv[i]; i++)
        if (!msh_assign(argv[i], 0))
            v[count++] = argv[i];
    v[count] = nullptr;
    msh_positional = v;
    msh_positional_count = count - 1;
    msh_set_var_value(msh_lookup_var("#"), msh_number_text(static_cast<uint32_t>(msh_positional_count)));

    for (;;) {
        // Sources above the first level, such as profiles, are read without setting the prompt.
        if (msh_interactive && msh_current_env.input_top <= 0)
            msh_current_prompt = msh_ps1_var->value;
        run_one_command();
        // Copies the shell's PATH into the process environment, so that library calls which search
        // it follow a change made by the last command.
        setenv("PATH", msh_path_var->value, 1);
    }
}
