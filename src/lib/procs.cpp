// The process table as /proc shows it, one process at a time.
#include "kx.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stays open between calls of procps_scan; null means that the next call starts a new scan.
DIR* proc_dir;
proc_status current;

// Fills one record; false when the process could not be read (it may have
// ended meanwhile).
bool read_process(const char* name, int save_cmdline, proc_status* p)
{
    *p = proc_status{};
    p->pid = std::atoi(name);

    char path[64];
    struct stat st;
    std::snprintf(path, sizeof path, "/proc/%d", p->pid);
    if (stat(path, &st) != 0)
        return false;
    // The owner of a process's /proc directory stands for its user.
    my_getpwuid(p->user, st.st_uid, sizeof p->user);

    char line[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", p->pid);
    FILE* fp = std::fopen(path, "r");
    if (!fp)
        return false;
    bool got = std::fgets(line, sizeof line, fp) != nullptr;
    std::fclose(fp);
    if (!got)
        return false;

    // The command name may hold ')' and blanks: it ends at the last ')'.
    char* close = std::strrchr(line, ')');
    if (!close || close[1] != ' ')
        return false;
    *close = '\0';
    // The name follows the first " (". The record was zeroed, so copying one byte less than the
    // field holds keeps it terminated.
    if (const char* open = std::strstr(line, " ("))
        std::strncpy(p->short_cmd, open + 2, sizeof p->short_cmd - 1);

    char state;
    long nice, pages;
    // Scanning starts after the name, at field 3: state, parent, then nice (19) and resident pages
    // (24). Skipped fields are not counted, so success is 4.
    if (std::sscanf(close + 2,
                    "%c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld"
                    " %*s %*s %*s %*s %ld",
                    &state, &p->ppid, &nice, &pages) != 4)
        return false;
    p->state[0] = state;
    // A zombie has no pages either, so it is exempt from 'W'. A sleeping process with no pages and
    // nice -5 reads "SW<".
    p->state[1] = pages == 0 && state != 'Z' ? 'W' : ' ';
    p->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    p->state[3] = '\0';
    // Pages to KiB: 25 pages of 4096 bytes make 100.
    p->rss = static_cast<unsigned long>(pages) * (static_cast<unsigned long>(getpagesize()) / 1024);

    if (save_cmdline) {
        std::snprintf(path, sizeof path, "/proc/%d/cmdline", p->pid);
        fp = std::fopen(path, "r");
        if (!fp)
            return false;
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
        std::fclose(fp);
        if (n > 0) {
            if (buf[n - 1] == '\n')
                --n;
            // Arguments are separated by null bytes; as blanks they stay one text that strdup
            // copies whole. An empty command line, as kernel threads have, leaves cmd null.
            for (size_t i = 0; i < n; ++i)
                if (static_cast<unsigned char>(buf[i]) < 0x20)
                    buf[i] = ' ';
            buf[n] = '\0';
            if (buf[0])
                p->cmd = strdup(buf);
        }
    }
    return true;
}

} // namespace

// Each call returns the next readable process, and null at the end, which also closes the
// directory. Call until null: a scan left early is resumed by the next caller, find_pid_by_name
// included. The record is shared and overwritten by the next process, while a cmd text in it is a
// heap copy that passes to the caller.
proc_status* procps_scan(int save_user_arg0)
{
    if (!proc_dir) {
        proc_dir = opendir("/proc");
        if (!proc_dir)
            kx_error_msg_and_die("Can't open /proc");
    }
    while (dirent* entry = readdir(proc_dir)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        proc_status p;
        if (!read_process(entry->d_name, save_user_arg0, &p))
            continue;
        current = p;
        return &current;
    }
    closedir(proc_dir);
    proc_dir = nullptr;
    return nullptr;
}

// Returns a heap array for the caller to free: the matches followed by 0, or a single -1 when
// there are none.
long* find_pid_by_name(const char* name)
{
    auto pids = static_cast<long*>(xmalloc(sizeof(long)));
    size_t n = 0;
    while (proc_status* p = procps_scan(0)) {
        // Linux keeps at most 15 characters of a command name, so a longer name is matched by its
        // first 15.
        if (std::strncmp(p->short_cmd, name, 15) == 0) {
            // Room for this pid and for the end mark written after the loop.
            pids = static_cast<long*>(xrealloc(pids, sizeof(long) * (n + 2)));
            pids[n++] = p->pid;
        }
    }
    pids[n] = n ? 0 : -1;
    return pids;
}
