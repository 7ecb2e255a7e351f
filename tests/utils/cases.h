// A case of a command table: arguments in, the exact bytes and status out.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace utils_test {

struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

inline std::string show(const std::vector<std::string>& args)
{
    std::string s;
    for (const auto& a : args)
        s += " '" + a + "'";
    return s;
}

// Runs `name` with each case's arguments and compares all three results.
inline void run_cases(const std::string& name, const std::vector<Case>& cases,
                      const kxt::RunOptions& options = {})
{
    for (const auto& c : cases) {
        auto r = kxt::run(name, c.args, options);
        SCOPED_TRACE(name + show(c.args));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Runs a shell line under the host's dash and returns its result.
inline kxt::Result dash(const std::string& line, const std::vector<std::string>& args = {},
                        const kxt::RunOptions& options = {})
{
    std::vector<std::string> argv{"dash", "-c", line, "dash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kxt::run_host(argv, options);
}

// Every path under `root`, sorted, one a line: directories end in '/',
// symbolic links show " -> target".
inline void list_tree(const std::string& root, const std::string& rel,
                      std::vector<std::string>& out)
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

struct FixtureRun {
    kxt::Result result;
    std::string tree;   // tree() of the folder afterwards
    std::string dir;    // the folder (gone once the call returns)
};

// Runs `name` in a fresh fixture folder; `inspect` sees the folder before it
// is removed.
template <class Fixture, class Inspect>
FixtureRun run_in_fixture(const std::string& name, const std::vector<std::string>& args,
                          Fixture make_fixture, Inspect inspect)
{
    kxt::TempDir t;
    make_fixture(t);
    kxt::RunOptions o;
    o.cwd = t.path();
    FixtureRun fr{kxt::run(name, args, o), "", t.path()};
    fr.tree = tree(t.path());
    inspect(t.path());
    return fr;
}

// Runs our command and the host's in two fresh copies of one fixture and
// compares the statuses and the trees left behind.
template <class Fixture>
void same_effects_as_host(const std::string& name, const std::string& host_path,
                          const std::vector<std::vector<std::string>>& arg_lists,
                          Fixture make_fixture)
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
        EXPECT_EQ(tree(ours.path()), tree(theirs.path()));
    }
}

} // namespace utils_test
