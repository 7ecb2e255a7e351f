// Here-documents: bodies read into temporary files at the end of the
// command line, expanded afresh at every use, removed with their area.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "arena.h"
#include "expand.h"
#include "heredoc.h"
#include "input.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"

// Stores here-document bodies in temporary files and opens them again for reading.
// msh_read_heredoc_body copies lines from the current input source until the marker, recording the
// file's name in the caller's field. msh_open_heredoc later returns a descriptor on that file, or
// on an unlinked copy made by running the body through the expansion reader. Characters escaped in
// the body are stored with bit 7 set, which is how the later expansion knows to leave them alone.
// The pending and active lists serve to find the files that have to be unlinked.
msh_heredoc* msh_pending_heredocs;
msh_heredoc* msh_active_heredocs;

namespace {

constexpr const char* heredoc_template = ".msh_XXXXXX";

// Temporary file in the working directory under an absolute name, so that
// a later cd neither loses it nor removes another file.
int make_temp(char* path, size_t size, const char* dir)
{
    char cwd[PATH_MAX];
    if (!dir)
        dir = getcwd(cwd, sizeof cwd);
    // If the directory is unknown or the joined name does not fit, the bare template is used,
    // relative to the working directory.
    int n = dir ? snprintf(path, size, "%s/%s", dir, heredoc_template) : -1;
    if (n < 0 || static_cast<size_t>(n) >= size)
        snprintf(path, size, "%s", heredoc_template);
    return mkostemp(path, O_CLOEXEC);
}

// write may accept only part of the data, so the loop goes on from where it stopped; false on an
// error or when nothing is accepted.
bool write_all(int fd, const char* data, size_t n)
{
    while (n) {
        ssize_t w = write(fd, data, n);
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

void msh_read_heredoc_body(char** name_field, const char* marker, int q)
{
    char path[PATH_MAX + 16];
    int fd = make_temp(path, sizeof path, nullptr);
    // The name is recorded before any reading, so the cleanup functions can find the file even if
    // the body is cut short.
    if (fd >= 0)
        *name_field = msh_save_string(path, msh_current_area);
    bool ok = msh_run_protected([&] {
        msh_input_source* top = msh_input_top();
        if (!top)
            return;
        msh_push_shared_input(top->arg, top->reader);
        // With the base raised to the new entry, the end of this source reads as 0 instead of
        // continuing in the sources below.
        msh_current_env.input_base = msh_current_env.input_top;
        static char line[2101];
        // The body goes to the file a buffer at a time (a line is shorter).
        char out[8192];
        static_assert(sizeof out > sizeof line);
        size_t pending = 0;
        for (;;) {
            if (msh_interactive && msh_current_env.input_top == 1 && msh_ps2_var)
                msh_current_prompt = msh_ps2_var->value;
            size_t n = 0;
            int c = 0;
            while (n < 2100) {
                // Takes a stretch of ordinary bytes at once; a newline, a special backslash or an
                // unbuffered source yields 0 and goes through the single-character path.
                if (size_t run = msh_file_line_run(line + n, 2100 - n, q)) {
                    n += run;
                    continue;
                }
                c = msh_read_char_escaped(q);
                if (c == '\n' || c == 0)
                    break;
                // In a body to be expanded the quote bit is kept in the file: an escaped $ is
                // stored as 0xa4, which the expansion will not take for a $.
                line[n++] = static_cast<char>(q == '\'' ? c & 0x7f : c);
            }
            line[n] = 0;
            if (c == '\n' && strcmp(line, marker) == 0)
                break;
            // Reached at the end of the input, and also when 2100 characters arrive without a
            // newline.
            if (c != '\n') {
                char text[2200];
                snprintf(text, sizeof text, "here document `%s' unclosed", marker);
                msh_error(text);
                break;
            }
            // The newline replaces the terminator, so n + 1 bytes are the line as it belongs in
            // the file.
            line[n] = '\n';
            if (fd >= 0 && pending + n + 1 > sizeof out) {
                write_all(fd, out, pending);
                pending = 0;
            }
            if (fd >= 0) {
                memcpy(out + pending, line, n + 1);
                pending += n + 1;
            }
        }
        if (fd >= 0)
            write_all(fd, out, pending);
    });
    if (fd < 0) {
        // The body is consumed all the same: it must never run as commands.
        msh_print_error_text("here file");
        msh_warn(": cannot create");
        return;
    }
    if (!ok)
        unlink(path);
    close(fd);
}

int msh_open_heredoc(const char* name, int expand)
{
    if (!name)
        return -1;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !expand)
        return fd;

    // The copy is made beside the body, as the working directory may have changed since.
    char dir[PATH_MAX + 16];
    snprintf(dir, sizeof dir, "%s", name);
    char* slash = strrchr(dir, '/');
    if (slash)
        *slash = 0;
    char path[PATH_MAX + 32];
    int copy = make_temp(path, sizeof path, slash ? dir : nullptr);
    if (copy < 0) {
        close(fd);
        return -1;
    }
    // The copy is read through the descriptor that wrote it: no name to race for.
    unlink(path);
    msh_input_arg* source = nullptr;
    bool ok = msh_run_protected([&] {
        msh_temp_arg = msh_blank_arg();
        msh_temp_arg.fd = fd;
        int before = msh_current_env.input_top;
        msh_push_input(&msh_temp_arg, msh_read_heredoc_char);
        // An unchanged stack means the push was refused; source stays NULL, and fd is closed after
        // the protected run.
        if (msh_current_env.input_top == before)
            return;
        source = msh_input_top()->arg;
        msh_current_env.input_base = msh_current_env.input_top;
        char buf[8192];
        size_t n = 0;
        for (;;) {
            if (n == sizeof buf) {
                write_all(copy, buf, n);
                n = 0;
            }
            if (size_t plain = msh_heredoc_plain_run(buf + n, sizeof buf - n)) {
                n += plain;
                continue;
            }
            int c = msh_read_char_expanding(0, 0);
            if (c == 0)
                break;
            // The quote bits have done their work during expansion and must not reach the command.
            buf[n++] = static_cast<char>(c & 0x7f);
        }
        write_all(copy, buf, n);
    });
    // The reader closes the descriptor and sets it to -1 at the end of the body, so it is still
    // open here only if reading stopped early.
    if (source && source->fd >= 0) {
        close(source->fd);
        source->fd = -1;
    } else if (!source) {
        close(fd);
    }
    if (!ok) {
        close(copy);
        return -1;
    }
    // The writes left the shared offset at the end; without the rewind the command would read
    // nothing.
    lseek(copy, 0, SEEK_SET);
    return copy;
}

void msh_discard_pending_heredocs()
{
    for (msh_heredoc* h = msh_pending_heredocs; h; h = h->next)
        if (h->redirect && h->redirect->name)
            unlink(h->redirect->name);
    msh_pending_heredocs = nullptr;
}

void msh_remove_heredocs_from_area(int n)
{
    // link points at the pointer to the current entry, so the head needs no special case. After a
    // removal it stays put, since it already leads to the next entry. The entries are read here,
    // so their area must still exist.
    msh_heredoc** link = &msh_active_heredocs;
    while (*link) {
        msh_heredoc* h = *link;
        if (msh_cell_area(h) >= n) {
            if (h->redirect && h->redirect->name)
                unlink(h->redirect->name);
            *link = h->next;
        } else {
            link = &h->next;
        }
    }
}
