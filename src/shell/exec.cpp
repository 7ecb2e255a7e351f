// Simple commands: assignments, built-ins, children, pipes, redirections,
// the PATH search and the wait for children.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arena.h"
#include "builtins.h"
#include "exec.h"
#include "expand.h"
#include "heredoc.h"
#include "kx.h"
#include "lexer.h"
#include "traps.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"

// Members of pipelines that nobody waits for yet: reaped when their
// pipeline is over, so that loops of "cmd | built-in" leave no zombies.
static pid_t msh_unreaped[64];

// The write end of the pipe a held parent waits on; closed by exec.
static int msh_note_fd = -1;
// While set, msh_run_simple_command prints no trace even with option x on.
bool msh_no_trace;

// Forks a child that runs body(data) and leaves with its result; the parent gets the pid, or -1.
// With hold, the parent also waits until the child has executed a program or ended. It learns this
// from a pipe: the child keeps the write end, which closes at exec or exit, and the parent's read
// then returns 0.
pid_t msh_spawn(bool hold, int (*body)(void*), void* data, bool retry)
{
    // Text still buffered at the fork would be copied into the child and could be written twice.
    fflush(stdout);
    fflush(stderr);
    int note[2] = {-1, -1};
    // Without a pipe the child is still started, just not waited on.
    if (hold && pipe2(note, O_CLOEXEC) < 0)
        hold = false;
    pid_t pid;
    int tries = 0;
    // With retry, a fork refused with EAGAIN is tried up to 100 times, one millisecond apart, so
    // the wait is about a tenth of a second at the least before giving up.
    while ((pid = fork()) < 0 && retry && errno == EAGAIN && ++tries < 100)
        usleep(1000);
    if (pid < 0) {
        if (hold) {
            close(note[0]);
            close(note[1]);
        }
        return -1;
    }
    if (pid == 0) {
        // A write end inherited from an outer msh_spawn must go, or this child would keep that
        // outer parent waiting after its own child has finished with the pipe.
        if (msh_note_fd >= 0)
            close(msh_note_fd);
        msh_note_fd = -1;
        if (hold) {
            close(note[0]);
            msh_note_fd = note[1];
        }
        msh_in_child = true;
        // The recorded pids are children of the parent process, and this process cannot wait for
        // them.
        for (pid_t& p : msh_unreaped)
            p = 0;
        msh_exec_mode = 0;
        msh_loop_jumps = nullptr;
        int status = 255;
        try {
            status = body(data);
        } catch (...) {
            status = 255;
        }
        msh_child_exit(status);
    }
    if (hold) {
        // The parent's own write end has to be closed first, otherwise the read below would never
        // see the end of the pipe.
        close(note[1]);
        char b;
        while (read(note[0], &b, 1) < 0 && errno == EINTR) { }
        close(note[0]);
    }
    return pid;
}

// ---- redirections ----------------------------------------------------------------

msh_saved_units::~msh_saved_units()
{
    while (count > 0) {
        count--;
        // A negative copy means there was nothing to put back when the unit was saved, so the unit
        // is closed again.
        if (saved[count] >= 0) {
            dup2(saved[count], unit[count]);
            close(saved[count]);
        } else {
            close(unit[count]);
        }
    }
}

static void save_unit(msh_saved_units* save, int u)
{
    if (!save || u < 0 || u > 9)
        return;
    // The first copy counts: a second redirection of the same unit would otherwise save the
    // redirected file in place of the shell's own. It also limits the list to ten entries, units 0
    // to 9.
    for (int i = 0; i < save->count; i++)
        if (save->unit[i] == u)
            return;
    save->unit[save->count] = u;
    // Copies go to 20 or above, clear of the one-digit units a command can name, and close on exec
    // so that programs do not inherit them. For a closed unit -1 is stored.
    save->saved[save->count] = fcntl(u, F_DUPFD_CLOEXEC, 20);
    save->count++;
}

static int report_redirect(const char* name, const char* verb)
{
    msh_print_error_text(name);
    msh_print_error_text(": cannot ");
    msh_warn(verb);
    return -1;
}

// Applies the redirections in order and stops at the first that fails, with a message and -1;
// those already made stay in force until save restores them. With a null save they last as long as
// the process.
int msh_setup_redirects(msh_redirect** rv, int* pin, int* pout, msh_saved_units* save)
{
    for (; rv && *rv; rv++) {
        msh_redirect* r = *rv;
        unsigned flags = r->flags;
        // The default is chosen and stored in the node while the read flag is still there, because
        // a >& argument clears that flag in the node further down.
        if (r->unit == -1)
            r->unit = (flags & (REDIR_READ | REDIR_HEREDOC)) ? 0 : 1;
        int unit = r->unit;
        // The pipe wins over a redirection of the same unit, which is skipped before its name is
        // expanded or its file opened.
        if ((pin && unit == 0) || (pout && unit == 1))
            continue;
        const char* verb = (flags & (REDIR_READ | REDIR_HEREDOC)) ? "open" : "create";
        const char* name = r->name;
        if (!(flags & REDIR_HEREDOC)) {
            name = msh_expand_single(r->name, MSH_EXPAND_SUBST | MSH_EXPAND_TRIM);
            if (!name)
                return -1;
        }
        if (flags & REDIR_DUP) {
            // Just one digit or "-" is accepted, so a unit above 9 cannot be named as a source.
            if (strlen(name) != 1 || !(isdigit(static_cast<unsigned char>(name[0])) || name[0] == '-')) {
                msh_print_error_text(name);
                msh_error(": illegal >& argument");
                return -1;
            }
            if (name[0] == '-')
                flags = REDIR_CLOSE;
            flags &= ~(REDIR_READ | REDIR_WRITE);
            r->flags = static_cast<uint16_t>(flags);
        }
        save_unit(save, unit);
        int u = -1;
        switch (flags) {
        case REDIR_READ:
            u = open(name, O_RDONLY);
            break;
        case REDIR_WRITE:
            u = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            break;
        case REDIR_WRITE | REDIR_APPEND:
            // O_APPEND: writers sharing a log never overwrite each other.
            u = open(name, O_WRONLY | O_APPEND);
            if (u < 0)
                u = open(name, O_WRONLY | O_CREAT | O_APPEND, 0666);
            break;
        case REDIR_HEREDOC:
        case REDIR_HEREDOC | REDIR_EXPAND:
            u = msh_open_heredoc(r->name, flags & REDIR_EXPAND);
            name = "here file";
            break;
        case REDIR_DUP:
            u = dup2(name[0] - '0', unit);
            break;
        case REDIR_CLOSE:
            close(unit);
            // Goes on with the next redirection, as there is no new descriptor to move into place.
            continue;
        default:
            break;
        }
        if (u < 0)
            return report_redirect(name, verb);
        // dup2 above returns unit itself, and open may too if that unit was closed. Closing u then
        // would undo the redirection.
        if (u != unit) {
            dup2(u, unit);
            close(u);
        }
    }
    return 0;
}

// ---- program search ------------------------------------------------------------------

// Builds the next candidate of a ":" list (an empty element is the name
// itself) into out; false when it does not fit. p moves on, NULL at the end.
bool msh_next_candidate(const char*& p, const char* name, char* out, size_t room)
{
    const char* colon = strchr(p, ':');
    size_t len = colon ? static_cast<size_t>(colon - p) : strlen(p);
    // Room for the directory, a slash if there is one, the name and the NUL: "/bin" and "ls" need
    // 4 + 1 + 2 + 1 = 8, an empty element just 3.
    size_t need = len + (len ? 1 : 0) + strlen(name) + 1;
    bool fits = need <= room;
    if (fits) {
        memcpy(out, p, len);
        size_t at = len;
        if (len)
            out[at++] = '/';
        strcpy(out + at, name);
    }
    p = colon ? colon + 1 : nullptr;
    return fits;
}

// Tries each candidate with execve and returns only on failure, with a text that says why.
// Candidates are built in the free part of the token buffer, behind the current token position.
const char* msh_exec_with_path(const char* name, char** argv, char** envp)
{
    // A name with a slash is not searched for: the empty list has one empty element, which yields
    // the name itself.
    const char* p = strchr(name, '/') ? "" : msh_path_var->value;
    char* cand = msh_current_env.token_pos;
    size_t room = static_cast<size_t>(msh_token_buffer + msh_token_size - cand);
    int last = ENOENT;
    while (p) {
        // A candidate that does not fit the buffer is skipped.
        if (!msh_next_candidate(p, name, cand, room))
            continue;
        execve(cand, argv, envp);
        switch (errno) {
        case ENOEXEC: {
            size_t argc = 0;
            while (argv[argc])
                argc++;
            // Room for "sh", the candidate, the arguments after argv[0] and the closing null. With
            // argv {"job", "a", null}, argc is 2 and the new list has 4 entries: "sh", the path,
            // "a" and null.
            char** shell_argv = static_cast<char**>(msh_get_cell(static_cast<unsigned>(sizeof(char*) * (argc + 2))));
            if (!shell_argv)
                return kx_msg_memory_exhausted;
            // "sh" as argv[0]: the multi-call dispatch must find the shell.
            shell_argv[0] = const_cast<char*>("sh");
            shell_argv[1] = cand;
            // Runs up to and including argc, so the closing null is copied too.
            for (size_t i = 1; i <= argc; i++)
                shell_argv[i + 1] = argv[i];
            execve(kx_default_login_shell + 1, shell_argv, envp);
            return "no Shell";
        }
        case E2BIG:
            return "argument list too long";
        case ENOMEM:
            return kx_msg_memory_exhausted;
        default:
            // Other errors do not stop the search; the latest one picks the message after the last
            // candidate.
            last = errno;
            break;
        }
    }
    return last == ENOENT ? "not found" : "cannot execute";
}

// ---- waiting -------------------------------------------------------------------

namespace {

// An empty text marks a signal whose death goes unreported, here SIGINT and SIGPIPE.
struct death_text {
    int signo;
    const char* text;
};

constexpr death_text death_texts[] = {
    {SIGHUP, "Hangup"},
    {SIGINT, ""},
    {SIGQUIT, "Quit"},
    {SIGILL, "Illegal instruction"},
    {SIGTRAP, "Trace/BPT trap"},
    {SIGABRT, "Abort"},
    {SIGBUS, "Bus error"},
    {SIGFPE, "Floating Point Exception"},
    {SIGKILL, "Killed"},
    {SIGUSR1, "SIGUSR1"},
    {SIGSEGV, "SIGSEGV"},
    {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, ""},
    {SIGALRM, "Alarm clock"},
    {SIGTERM, "Terminated"},
};

} // namespace

char* msh_death_text(int status, pid_t pid, pid_t awaited, char* out, size_t size)
{
    // The low seven bits of a wait status are the signal and bit 0x80 the core dump. Status 0x8b
    // for pid 412 with awaited 0 is signal 11, giving "412: SIGSEGV - core dumped".
    int sig = status & 0x7f;
    const char* text = nullptr;
    for (const death_text& d : death_texts)
        if (d.signo == sig)
            text = d.text;
    char other[32];
    if (!text) {
        snprintf(other, sizeof other, "Signal %u ", static_cast<unsigned>(sig));
        text = other;
    }
    out[0] = 0;
    if (!*text)
        return out;
    char prefix[32] = "";
    // The pid is shown when the dead child is not the one being waited for, since the user could
    // not tell which it was.
    if (pid != awaited)
        snprintf(prefix, sizeof prefix, "%u: ", static_cast<unsigned>(pid));
    snprintf(out, size, "%s%s%s\n", prefix, text, (status & 0x80) ? " - core dumped" : "");
    return out;
}

// Called once wait has collected a pid: the system may give that number to a new process, so it
// must leave the table.
static void forget_child(pid_t pid)
{
    for (pid_t& p : msh_unreaped)
        if (p == pid)
            p = 0;
}

// With all 64 slots taken the pid is not recorded; msh_wait_for_child can still collect it,
// because it takes any child.
void msh_note_unreaped(pid_t pid)
{
    if (pid <= 0)
        return;
    for (pid_t& p : msh_unreaped) {
        if (p == 0) {
            p = pid;
            return;
        }
    }
}

void msh_reap_finished()
{
    // Asks after each recorded pid without blocking. A running child keeps its slot; one that has
    // ended, or that can no longer be waited for, gives it up.
    for (pid_t& p : msh_unreaped) {
        if (p == 0)
            continue;
        int status;
        pid_t r = waitpid(p, &status, WNOHANG);
        if (r == 0)
            continue;
        if (r == p && (status & 0x7f) != 0) {
            char text[96];
            msh_print_error_text(msh_death_text(status, r, 0, text, sizeof text));
        }
        p = 0;
    }
}

// Waits with wait(), so other children that end meanwhile are collected too, and their deaths by
// signal reported. The result is the exit status, or -1 after a signal. With pid -1 no child
// matches, so the loop goes on until wait itself fails.
int msh_wait_for_child(pid_t pid, int interruptible)
{
    int heed = msh_heed_interrupt;
    msh_heed_interrupt = 0;
    int result = 0;
    for (;;) {
        int status;
        pid_t r = wait(&status);
        if (r == -1) {
            // A signal does not end the wait for a particular child unless the caller allows it.
            if (errno == EINTR && !interruptible && pid != -1)
                continue;
            break;
        }
        forget_child(r);
        if ((status & 0x7f) == 0) {
            // The exit status is in the second byte: 0x0300 gives 3.
            result = (status >> 8) & 0xff;
        } else {
            char text[96];
            msh_print_error_text(msh_death_text(status, r, pid, text, sizeof text));
            result = -1;
        }
        if (r == pid)
            break;
    }
    msh_heed_interrupt = heed;
    // A script takes on the child's result as its exit status if that was still 0, and leaves if
    // interrupts were being heeded before the wait. An interactive shell clears the interrupt only
    // for an interruptible wait; otherwise the flag stays set.
    if (msh_interrupted) {
        if (!msh_interactive) {
            if (msh_exit_status == 0)
                msh_exit_status = result;
            if (heed) {
                msh_exec_mode = 0;
                msh_exit_shell();
            }
        } else if (interruptible) {
            msh_interrupted = 0;
        }
    }
    return result;
}

// ---- the simple-command runner --------------------------------------------------------

namespace {

// Carries the arguments of run_in_place through the single pointer of msh_spawn. The struct lives
// in the caller's frame, and the forked child reads its own copy of it.
struct command_child {
    msh_node* t;
    int* pin;
    int* pout;
    msh_builtin_fn builtin;
    char** c;
};

// The rest of a command once it may replace the current process.
int run_in_place(msh_node* t, int* pin, int* pout, msh_builtin_fn builtin, char** c, bool reset_signals)
{
    // Pipes are connected first; msh_setup_redirects gets the same pointers and leaves the units
    // they occupy alone.
    msh_connect_pipes(pin, pout);
    if (t->redirects) {
        if (builtin && builtin != msh_builtin_exec) {
            msh_print_error_text(c[0]);
            msh_error(": cannot redirect shell command");
            return -1;
        }
        if (msh_setup_redirects(t->redirects, pin, pout, nullptr) < 0)
            return -1;
    }
    if (builtin)
        return msh_set_exit_status(builtin(t));
    if (reset_signals) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    }
    // A command made of redirections alone is done once its files have been opened or created.
    if (!c[0])
        return 0;
    // Comes back only if no candidate could be executed; the process then reports why and ends.
    const char* why = msh_exec_with_path(c[0], c, msh_build_environment(0, nullptr));
    msh_print_error_text(c[0]);
    msh_print_error_text(": ");
    msh_error(why);
    msh_exit_shell();
}

int command_child_body(void* data)
{
    command_child* k = static_cast<command_child*>(data);
    bool reset = false;
    // Read before the flag is cleared below. The child ignores both signals while it prepares, and
    // run_in_place restores the defaults just before a program starts; a built-in keeps ignoring
    // them.
    if (msh_interactive) {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        reset = true;
    }
    msh_interactive = 0;
    msh_interrupted = 0;
    return run_in_place(k->t, k->pin, k->pout, k->builtin, k->c, reset);
}

// A program without redirections is started with vfork: its child only
// puts the pipes in place and the signals back, and executes; on failure
// it writes what the forked child would and leaves with the same status,
// without touching the shell's memory. Signals wait while the child runs
// on the shell's memory. The sanitizer build forks: its run-time does not
// follow a child that shares the parent's stack.
pid_t spawn_program(char** c, int* pin, int* pout)
{
    // Built before the child exists, since after vfork it runs in the shell's memory. The parent
    // can free it below because vfork returns there only once the child has executed or left.
    char** envp = msh_build_environment(0, nullptr);
    bool interactive = msh_interactive;
    fflush(stdout);
    fflush(stderr);
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
#ifdef MSH_ASAN
    pid_t pid = fork();
#else
    pid_t pid = vfork();
#endif
    if (pid == 0) {
        // The child's signal defaults are set while everything is still blocked, and the old mask
        // comes back last, so SIGINT and SIGQUIT cannot run a shell handler here.
        msh_connect_pipes(pin, pout);
        if (interactive) {
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        const char* why = msh_exec_with_path(c[0], c, envp);
        msh_print_error_text(c[0]);
        msh_print_error_text(": ");
        msh_print_error_text(why);
        msh_print_error_text("\n");
        // exit would run the shell's exit handlers and flush its stdio buffers from within the
        // shared memory; _exit does neither.
        _exit(255);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    msh_free_cell(envp);
    return pid;
}

void trace(char** words)
{
    char line[msh_token_size];
    size_t n = 0;
    line[n++] = '+';
    for (char** w = words; *w; w++) {
        // One byte is kept back throughout for the newline, so a long command is cut short but
        // still ends its line. The line then goes out in a single write.
        if (w != words && n < sizeof line - 1)
            line[n++] = ' ';
        for (const char* p = *w; *p && n < sizeof line - 1; p++)
            line[n++] = *p;
    }
    line[n++] = '\n';
    ssize_t r = write(2, line, n);
    (void)r;
}

// Assignments made by the shell before it starts a child: a read-only
// name stops the command without leaving the shell.
bool assign_before_fork(char** a, bool exported)
{
    for (char** w = a; *w && msh_is_assignment(*w); w++) {
        msh_var* v = msh_lookup_var(*w);
        // Checked before assigning. Assignments to the left of the read-only one have already been
        // made and stay.
        if (v->status & VAR_READONLY) {
            const char* name = v->text;
            fwrite(name, 1, static_cast<size_t>(msh_find_equals(name) - name), stderr);
            fflush(stderr);
            msh_print_error_text(" is read-only\n");
            return false;
        }
        msh_assign_cell(*w);
        if (exported)
            msh_mark_exported(msh_lookup_var(*w));
    }
    return true;
}

} // namespace

// Runs one command whose words are already expanded. v holds two null-terminated lists back to
// back, assignments then words: A=1 ls -l arrives as "A=1", null, "ls", "-l", null, so c ends up
// at "ls". The command then runs in a child or in this process, depending on flags, pipes and
// whether it is a built-in.
int msh_run_simple_command(msh_node* t, int* pin, int* pout, int flags, char** v)
{
    char** a = v;
    char** c = v;
    while (*c)
        c++;
    c++;
    if (msh_option('x') && !msh_no_trace)
        trace(c[0] ? c : a);
    msh_builtin_fn builtin = c[0] ? msh_find_builtin(c[0]) : nullptr;
    if (!c[0] && !t->redirects) {
        for (char** w = a; *w; w++)
            if (!msh_assign_cell(*w))
                break;
        return msh_set_exit_status(0);
    }
    t->words = c;

    // A built-in left of a pipe runs in a child: its output could fill the
    // pipe before the reader has started.
    bool fork_it = !(flags & MSH_NO_FORK) && (!builtin || pout);
    if (fork_it) {
        if (!assign_before_fork(a, !builtin))
            return msh_set_exit_status(255);
        command_child k{t, pin, pout, builtin, c};
        // Only a member left of a pipe needs the hold: a command the shell
        // waits for ends before anything else happens anyway.
        pid_t pid = !builtin && !t->redirects && c[0] ? spawn_program(c, pin, pout)
                                                      : msh_spawn(!builtin && pout, command_child_body, &k);
        if (pid < 0)
            return -1;
        // A member left of a pipe is not waited for, since its reader has yet to be started; its
        // pid is recorded for msh_reap_finished.
        if (pout) {
            msh_note_unreaped(pid);
            return 0;
        }
        return msh_set_exit_status(msh_wait_for_child(pid, 0));
    }

    for (char** w = a; *w; w++) {
        if (!msh_assign_cell(*w))
            break;
        if (!builtin)
            msh_mark_exported(msh_lookup_var(*w));
    }
    // With MSH_NO_FORK the program takes the place of the current process.
    if (!builtin)
        return run_in_place(t, pin, pout, nullptr, c, false);

    if (t->redirects && builtin != msh_builtin_exec) {
        msh_print_error_text(c[0]);
        msh_error(": cannot redirect shell command");
        return -1;
    }
    // The pipe ends are lent to the built-in and the shell's units come back.
    msh_saved_units saved;
    // From here each way out runs the destructor of saved, which gives units 0 and 1 back, also
    // after a failed redirection.
    if (pin) {
        save_unit(&saved, 0);
        dup2(pin[0], 0);
    }
    if (pout) {
        save_unit(&saved, 1);
        dup2(pout[1], 1);
    }
    // The null save makes the redirections of exec last after the command, which is their purpose.
    if (builtin == msh_builtin_exec && t->redirects && msh_setup_redirects(t->redirects, pin, pout, nullptr) < 0)
        return -1;
    int s = msh_set_exit_status(builtin(t));
    // Flushed while unit 1 is still the pipe; after the destructor has run, buffered output would
    // go to the shell's own output.
    fflush(stdout);
    return s;
}
