// The tree walker: runs a parsed command line node by node.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "arena.h"
#include "exec.h"
#include "expand.h"
#include "heredoc.h"
#include "input.h"
#include "kx.h"
#include "lexer.h"
#include "traps.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"

// Runs a parsed command tree by recursion and hands back a status. msh_execute_tree expands a
// node's words inside a node_scope and passes them to act, which chooses the work by node type and
// calls msh_execute_tree again for the children. Break and continue travel up as msh_loop_jump
// exceptions until they reach the loop whose frame they name. Areas, the loop chain and parser
// state are put back by scope objects, so they are right again after an exception too.
// msh_run_source uses the same walk for a separate input.
msh_loop_frame* msh_loop_jumps;
int msh_break_flag;

namespace {

// Every node runs one area deeper; leaving it, on any path, puts the words
// back and releases the area and its here-documents.
class node_scope {
public:
    // Must exist before the words are expanded, so that the expansion already runs in the deeper
    // area.
    explicit node_scope(msh_node* t)
        : t_(t)
        , words_(t->words)
        , area_(msh_current_area)
    {
        msh_current_area++;
    }
    ~node_scope()
    {
        // Both releases need msh_current_area while it is still the deeper number, so it goes back
        // last; lowering it first would aim them at the caller's area.
        t_->words = words_;
        msh_break_flag = 0;
        msh_remove_heredocs_from_area(msh_current_area);
        msh_free_cells_from_area(msh_current_area);
        msh_current_area = area_;
    }
    node_scope(const node_scope&) = delete;
    node_scope& operator=(const node_scope&) = delete;

private:
    msh_node* t_;
    char** words_;
    int area_;
};

// The area part of node_scope alone, for msh_run_source, which has no node to put back.
class area_scope {
public:
    area_scope()
        : area_(msh_current_area)
    {
        msh_current_area++;
    }
    ~area_scope()
    {
        msh_remove_heredocs_from_area(msh_current_area);
        msh_free_cells_from_area(msh_current_area);
        msh_current_area = area_;
    }
    area_scope(const area_scope&) = delete;
    area_scope& operator=(const area_scope&) = delete;

private:
    int area_;
};

// The loop's record is on the chain while its body runs, and off it on
// every way out.
class loop_scope {
public:
    // Only remembers the outer frame; the chain is unchanged until arm(). The destructor puts the
    // outer frame back whether or not arm() ran.
    loop_scope()
        : frame_{msh_loop_jumps}
    {
    }
    ~loop_scope() { msh_loop_jumps = frame_.next; }
    loop_scope(const loop_scope&) = delete;
    loop_scope& operator=(const loop_scope&) = delete;
    void arm() { msh_loop_jumps = &frame_; }
    msh_loop_frame* frame() { return &frame_; }

private:
    msh_loop_frame frame_;
};

// Keeps a copy of a variable's value and writes it back at the end of the scope, also when an
// exception passes through. The variable must outlive this object.
template <class T> class value_restore {
public:
    explicit value_restore(T& ref)
        : ref_(ref)
        , saved_(ref)
    {
    }
    ~value_restore() { ref_ = saved_; }
    value_restore(const value_restore&) = delete;
    value_restore& operator=(const value_restore&) = delete;

private:
    T& ref_;
    T saved_;
};

// Serves for, while and until. index lives outside the try, so a continue goes on with the next
// value instead of starting over. rv keeps the status of the last body that ran to its end, 0 if
// none did.
int run_loop(msh_node* t, int* pin, int* pout, char** v)
{
    int rv = 0;
    char** values = nullptr;
    long count = -1;
    msh_var* var = nullptr;
    if (t->type == TFOR) {
        if (!t->words) {
            // A copy: the body may replace the parameters with set.
            int n = msh_positional_count > 0 ? msh_positional_count : 0;
            values = static_cast<char**>(msh_alloc_or_error(static_cast<unsigned>(sizeof(char*) * (n + 1))));
            if (!values)
                return -1;
            for (int i = 0; i < n; i++)
                values[i] = msh_save_string(msh_positional[i + 1], msh_current_area);
            values[n] = nullptr;
            count = n;
        } else {
            // The items start after the first NULL in v and end at the next one. count stays -1,
            // so that second NULL alone ends the loop.
            values = v;
            while (*values)
                values++;
            values++;
        }
        var = msh_lookup_var(t->text);
    }
    long index = 0;
    loop_scope loop;
    for (;;) {
        loop.arm();
        try {
            if (t->type == TFOR) {
                while ((count < 0 || index < count) && values[index]) {
                    msh_set_var_value(var, values[index++]);
                    rv = msh_execute_tree(t->left, pin, pout, 0);
                }
            } else {
                for (;;) {
                    int c = msh_execute_tree(t->left, pin, pout, 0);
                    // For while, a condition status of 0 gives true != true, so the body runs, and
                    // 1 gives false != true, which stops. For until the right side is false, so 0
                    // stops the loop.
                    if ((c == 0) != (t->type == TWHILE))
                        break;
                    rv = msh_execute_tree(t->right, pin, pout, 0);
                }
            }
            break;
        } catch (msh_loop_jump& jump) {
            // A jump meant for an outer loop passes on, and loop_scope takes this frame off the
            // chain on the way. A continue leaves the catch normally, so the outer for arms the
            // frame again and goes on.
            if (jump.target != loop.frame())
                throw;
            if (jump.is_break)
                break;
        }
    }
    return rv;
}

struct async_child {
    msh_node* t;
    int* pin;
    int* pout;
};

int async_child_body(void* data)
{
    async_child* a = static_cast<async_child*>(data);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    // Must be tested before msh_interactive is cleared below, or SIGTERM would not get its default
    // action back.
    if (msh_interactive)
        signal(SIGTERM, SIG_DFL);
    msh_interactive = 0;
    // With no pipe on its left, a background command must not compete with the shell for its
    // input. After close(0) the lowest free descriptor is 0, so open normally lands there; the
    // dup2 covers any other number.
    if (!a->pin) {
        close(0);
        int fd = open("/dev/null", O_RDONLY);
        if (fd > 0) {
            dup2(fd, 0);
            close(fd);
        }
    }
    return msh_execute_tree(a->t, a->pin, a->pout, MSH_NO_FORK);
}

struct pipe_child {
    msh_node* t;
    int* pin;
    int* pout;
};

// A compound command left of a pipe runs in a child of its own.
int pipe_child_body(void* data)
{
    pipe_child* p = static_cast<pipe_child*>(data);
    // The pipes stay open only as 0 and 1: a reader that ends must make the
    // writers inside this child see it.
    msh_connect_pipes(p->pin, p->pout);
    return msh_execute_tree(p->t, nullptr, nullptr, MSH_NO_FORK);
}

// The right side gives the status. A compound left side needs a child: run in this process it
// would have to finish before the reader starts, and a full pipe would block it forever.
int run_pipe(msh_node* t, int* pin, int* pout)
{
    int p[2];
    if (msh_make_pipe(p) < 0)
        return -1;
    kx_fd read_end(msh_move_fd_high(p[0]));
    kx_fd write_end(msh_move_fd_high(p[1]));
    int pair[2] = {read_end.get(), write_end.get()};
    if (t->left && t->left->type != TCOM) {
        pipe_child child{t->left, pin, pair};
        msh_note_unreaped(msh_spawn(false, pipe_child_body, &child));
    } else {
        msh_execute_tree(t->left, pin, pair, 0);
    }
    // The reader must see end of file once the writers are gone.
    write_end.reset();
    // msh_connect_pipes closes only numbers above 2, so -1 keeps it from closing the old number,
    // which may by then belong to another file.
    pair[1] = -1;
    int rv = msh_execute_tree(t->right, pair, pout, 0);
    // Once the read end is gone, a writer with output left gets SIGPIPE or EPIPE instead of
    // blocking on a full pipe.
    read_end.reset();
    msh_reap_finished();
    return rv;
}

// Expands words[0] itself, since msh_execute_tree leaves the words of a TDOT node alone. The list
// is parsed in full before any of it runs.
int run_dot(msh_node* t, int* pin, int* pout)
{
    char* name = msh_expand_single(t->words[0], 0x1f);
    if (!name || msh_open_input_file(name))
        return 0;
    msh_node* list;
    {
        // The inner block ends before the list is run, so its commands see the caller's tree and
        // multiline level again.
        value_restore<msh_node*> tree(msh_parsed_tree);
        value_restore<int> multiline(msh_multiline);
        msh_multiline++;
        msh_at_line_start = 1;
        msh_peek_token = 0;
        list = msh_parse_list();
    }
    t->left = msh_make_node(TLIST, list, nullptr, nullptr);
    t->right = nullptr;
    return msh_execute_tree(t->left, pin, pout, 0);
}

// Searches left before right, so the first matching branch wins and patterns after it are not
// expanded. The address of the body is returned, which keeps a match with an empty body apart from
// NULL, no match.
msh_node** find_case_branch(msh_node* t, const char* w)
{
    while (t) {
        if (t->type == TLIST) {
            if (msh_node** hit = find_case_branch(t->left, w))
                return hit;
            t = t->right;
            continue;
        }
        for (char** p = t->words; p && *p; p++) {
            const char* pattern = msh_expand_pattern(*p);
            if (pattern && msh_pattern_match(w, pattern))
                return &t->left;
        }
        return nullptr;
    }
    return nullptr;
}

// flags reach only a simple command. Compound nodes run their children with 0, as this process
// still has work to do after them.
int act(msh_node* t, int* pin, int* pout, int flags, char** v)
{
    switch (t->type) {
    case TCOM:
        if (!v)
            return -1;
        return msh_run_simple_command(t, pin, pout, flags, v);
    case TPAREN:
        if (t->redirects) {
            // saved must live until the tree has run; the return expression below is evaluated
            // before it is destroyed.
            msh_saved_units saved;
            if (msh_setup_redirects(t->redirects, pin, pout, &saved) < 0)
                return -1;
            return msh_execute_tree(t->left, pin, pout, 0);
        }
        return msh_execute_tree(t->left, pin, pout, 0);
    case TPIPE:
        return run_pipe(t, pin, pout);
    case TLIST:
        msh_execute_tree(t->left, pin, pout, 0);
        return msh_execute_tree(t->right, pin, pout, 0);
    case TAND:
    case TOR: {
        int rv = msh_execute_tree(t->left, pin, pout, 0);
        // TAND goes on after status 0 (true == true), TOR after any other (false == false).
        // Otherwise the left status stands.
        if (t->right && (rv == 0) == (t->type == TAND))
            rv = msh_execute_tree(t->right, pin, pout, 0);
        return rv;
    }
    case TFOR:
        // NULL v despite words means that the expansion failed. Without words it is normal:
        // run_loop then takes the positional parameters.
        if (t->words && !v)
            return -1;
        return run_loop(t, pin, pout, v);
    case TWHILE:
    case TUNTIL:
        return run_loop(t, pin, pout, v);
    case TIF:
    case TELIF: {
        if (!t->right)
            return 0;
        int c = msh_execute_tree(t->left, pin, pout, 0);
        // The right node holds both branches: then on its left, else or elif on its right. With no
        // else the NULL child gives status 0.
        return msh_execute_tree(c == 0 ? t->right->left : t->right->right, pin, pout, 0);
    }
    case TCASE: {
        char* w = msh_expand_single(t->text, MSH_EXPAND_SUBST | MSH_EXPAND_TRIM);
        if (!w)
            w = msh_empty_string;
        msh_node** branch = find_case_branch(t->left, w);
        if (branch && *branch)
            return msh_execute_tree(*branch, pin, pout, 0);
        return 0;
    }
    case TBRACE:
        return t->left ? msh_execute_tree(t->left, pin, pout, 0) : 0;
    case TASYNC: {
        async_child child{t->left, pin, pout};
        pid_t pid = msh_spawn(true, async_child_body, &child);
        int rv = 0;
        if (pid < 0) {
            rv = -1;
        } else {
            msh_set_var_value(msh_lookup_var("!"), msh_number_text(static_cast<uint32_t>(pid)));
            if (msh_interactive) {
                msh_print_number(static_cast<uint32_t>(pid));
                msh_print_error_text("\n");
            }
        }
        return msh_set_exit_status(rv);
    }
    case TDOT:
        return run_dot(t, pin, pout);
    default:
        return 0;
    }
}

} // namespace

int msh_execute_tree(msh_node* t, int* pin, int* pout, int flags)
{
    if (!t)
        return 0;
    int rv;
    {
        // The expanded words are the node's until it is left.
        msh_word_storage<16> words;
        // Declared after words and so destroyed first: the node has its own words back before the
        // storage of the expanded ones goes.
        node_scope scope(t);
        char** v = nullptr;
        if (t->words && t->type != TDOT)
            v = msh_expand_arguments(t->words, t->type == TCOM ? 0x1f : 0x17, words.block());
        rv = act(t, pin, pout, flags, v);
    }
    // Tested after the block, when this node's area is already released. A shell that is not
    // interactive and does not heed interrupts simply goes on.
    if (msh_interrupted) {
        if (msh_interactive) {
            msh_close_private_fds();
            msh_abort_to_fail_point();
        } else if (msh_heed_interrupt) {
            msh_exec_mode = 0;
            msh_exit_shell();
        }
    }
    // rv is a local, so a trap run here cannot change the status returned.
    msh_run_pending_trap();
    return rv;
}

int msh_make_pipe(int* pair)
{
    // Close-on-exec keeps stray pipe ends out of executed programs, where an open write end would
    // hold back end of file. Copies made by dup2 lack the flag and stay open.
    int r = pipe2(pair, O_CLOEXEC);
    if (r < 0)
        msh_error("can't create pipe - try again");
    return r;
}

void msh_close_pipe(int* pair)
{
    if (!pair)
        return;
    close(pair[0]);
    close(pair[1]);
}

void msh_connect_pipes(int* pin, int* pout)
{
    // With pout {10, 11}, 11 is copied to 1, then 10 and 11 are closed. Numbers up to 2 are left
    // open, since they may be the very units just attached.
    auto attach = [](int* pair, int end, int unit) {
        dup2(pair[end], unit);
        if (pair[0] > 2)
            close(pair[0]);
        if (pair[1] > 2)
            close(pair[1]);
    };
    if (pin)
        attach(pin, 0, 0);
    if (pout)
        attach(pout, 1, 1);
}

int msh_run_source(msh_input_arg* arg, msh_reader reader)
{
    // Declared first, so the area is released last, after the saved parser state is back.
    area_scope area;
    value_restore<msh_word_block*> words(msh_pending_words);
    value_restore<msh_word_block*> redirects(msh_pending_redirects);
    value_restore<msh_node*> tree(msh_parsed_tree);
    value_restore<int> multiline(msh_multiline);
    int rv = -1;
    msh_run_protected([&] {
        msh_pending_words = nullptr;
        msh_pending_redirects = nullptr;
        int before = msh_current_env.input_top;
        msh_push_input(arg, reader);
        // An unchanged top means that the input was not pushed; rv stays -1, as it does after a
        // parse error or a msh_fail_abort.
        if (msh_current_env.input_top == before)
            return;
        msh_current_env.input_base = msh_current_env.input_top;
        msh_parse_errors = 0;
        msh_multiline = 0;
        try {
            if (!msh_parse_input())
                rv = msh_execute_tree(msh_parsed_tree, nullptr, nullptr, 0);
        } catch (msh_fail_abort&) {
        }
    });
    return rv;
}
