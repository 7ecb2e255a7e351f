// Fixture folders for the utilities: trees of files, their modes, and runs in
// a fresh copy.
#pragma once

#include "harness.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace utils_test {

using kxt::Case;
using kxt::dash;
using kxt::run_cases;
using kxt::show;

// Every path under `root`, sorted, one a line: directories end in '/',
// symbolic links show " -> target".
inline void list_tree(const std::string& root, const std::string& rel, std::vector<std::string>& out)
{
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + r;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out.push_back(r + "/");
            list_tree(root, r, out);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(full.c_str(), buf, sizeof buf);
            out.push_back(r + " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
        } else {
            out.push_back(r);
        }
    }
    closedir(d);
}

inline std::string tree(const std::string& root)
{
    std::vector<std::string> paths;
    list_tree(root, "", paths);
    std::sort(paths.begin(), paths.end());
    std::string s;
    for (const auto& p : paths)
        s += p + "\n";
    return s;
}

// tree() with the permission bits (octal) after every path that is no link.
inline std::string tree_modes(const std::string& root)
{
    std::vector<std::string> paths;
    list_tree(root, "", paths);
    std::sort(paths.begin(), paths.end());
    std::string s;
    for (const auto& p : paths) {
        struct stat st;
        char mode[16] = "";
        if (p.find(" -> ") == std::string::npos && lstat((root + "/" + p).c_str(), &st) == 0)
            snprintf(mode, sizeof mode, " %o", static_cast<unsigned>(st.st_mode & 07777));
        s += p + mode + "\n";
    }
    return s;
}

// `tree` without the given lines.
inline std::string without_lines(std::string tree, const std::vector<std::string>& lines)
{
    for (const auto& l : lines)
        tree.erase(tree.find(l + "\n"), l.size() + 1);
    return tree;
}

// The lines of `text` in sorted order.
inline std::string sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t p = 0, n; (n = text.find('\n', p)) != std::string::npos; p = n + 1)
        lines.push_back(text.substr(p, n - p));
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

struct FixtureRun {
    kxt::Result result;
    std::string tree;  // tree() of the folder afterwards
    std::string modes; // tree_modes() of it
    std::string dir;   // the folder (gone once the call returns)
};

// Runs `name` in a fresh fixture folder; `inspect` sees the folder before it
// is removed.
template <class Fixture, class Inspect>
FixtureRun run_in_fixture(const std::string& name, const std::vector<std::string>& args, Fixture make_fixture,
                          Inspect inspect)
{
    kxt::TempDir t;
    make_fixture(t);
    kxt::RunOptions o;
    o.cwd = t.path();
    FixtureRun fr{kxt::run(name, args, o), "", "", t.path()};
    fr.tree = tree(t.path());
    fr.modes = tree_modes(t.path());
    inspect(t.path());
    return fr;
}

// Runs one case of a table in a fresh fixture and checks its bytes and status;
// the caller checks the tree.
template <class Fixture>
FixtureRun run_fixture_case(const std::string& name, const std::vector<std::string>& args, const std::string& out,
                            const std::string& err, int status, Fixture make_fixture)
{
    auto fr = run_in_fixture(name, args, make_fixture, [](const std::string&) {});
    SCOPED_TRACE(name + show(args));
    EXPECT_EQ(fr.result.out, out);
    EXPECT_EQ(fr.result.err, err);
    EXPECT_EQ(fr.result.status, status);
    return fr;
}

// Runs our command and the host's in two fresh copies of one fixture and
// compares the statuses and the trees left behind.
template <class Fixture>
void same_effects_as_host(const std::string& name, const std::string& host_path,
                          const std::vector<std::vector<std::string>>& arg_lists, Fixture make_fixture)
{
    for (const auto& args : arg_lists) {
        kxt::TempDir ours, theirs;
        make_fixture(ours);
        make_fixture(theirs);
        kxt::RunOptions o1, o2;
        o1.cwd = ours.path();
        o2.cwd = theirs.path();
        std::vector<std::string> host{host_path};
        host.insert(host.end(), args.begin(), args.end());
        SCOPED_TRACE(name + show(args));
        EXPECT_EQ(kxt::run(name, args, o1).status, kxt::run_host(host, o2).status);
        EXPECT_EQ(tree_modes(ours.path()), tree_modes(theirs.path()));
    }
}

} // namespace utils_test
