// The tree walker and file removal: visits, failures, messages, prompts,
// and links that must not be followed.
#include "harness.h"
#include "helper.h"
#include "kx.h"
#include "sandbox.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses lstat, so a link whose target is missing still counts as there. The check that the dangling
// link "ln" was removed depends on this: stat would call it absent before the removal as well.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A small tree: top/{f1, f2, sub/{f3, deeper/}, link -> outside}, and an
// outside folder with a file that no walk of top may reach.
struct Tree {
    kxt::TempDir dir;
    std::string top, outside;
    Tree()
    {
        top = dir.dir("top");
        outside = dir.dir("outside");
        dir.file("outside/keep", "k");
        dir.file("top/f1", "1");
        dir.file("top/f2", "2");
        // No line makes top/sub by itself, so the tree relies on file() creating the parent
        // folder.
        dir.file("top/sub/f3", "3");
        dir.dir("top/sub/deeper");
        EXPECT_EQ(symlink(outside.c_str(), (top + "/link").c_str()), 0);
    }
};

// The record of one walk, handed to both actions as their user pointer. An empty path switches its
// trigger off, since no walked path is empty.
struct Visits {
    std::vector<std::string> files, dirs;
    std::string fail_on;  // the file action fails here
    std::string prune_at; // the directory action answers 2 here
    std::string swap_at;  // the directory action swaps this for a link to outside
    std::string outside;
};

// Records the path before answering, so a file that is made to fail still shows in the list. A
// link seen as itself gets an "@" at its end: top/link becomes "top/link@", while a followed link
// would not be marked.
int on_file(const char* path, struct stat* st, void* user)
{
    auto* v = static_cast<Visits*>(user);
    v->files.push_back(std::string(path) + (S_ISLNK(st->st_mode) ? "@" : ""));
    return v->fail_on != path;
}

// Answers 1 to go on and 2 to skip the directory's contents.
int on_dir(const char* path, struct stat*, void* user)
{
    auto* v = static_cast<Visits*>(user);
    v->dirs.push_back(path);
    if (v->swap_at == path) {
        // The swap happens inside the action, after the walker has chosen to treat the path as a
        // directory and before it reads the contents. The real folder stays beside the link as
        // "sub.moved", which the walk may or may not come across, so the test makes no claim about
        // it.
        rename(path, (std::string(path) + ".moved").c_str());
        symlink(v->outside.c_str(), path);
    }
    return v->prune_at == path ? 2 : 1;
}

// Directory entries come in no fixed order, so lists are compared sorted. It works on a copy: the
// caller's list keeps the order of the visits, which the pre-order check still needs.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

struct Walk {
    int rc;
    std::string err;
};

// Here rc is 1 for success and 0 for failure, unlike remove_file with its 0 and -1. Each capture
// must be ended before the next begins, as googletest allows only one at a time.
Walk walk(const std::string& path, int recurse, int follow, int depth_first, Visits* v, bool with_dir_action = true)
{
    testing::internal::CaptureStderr();
    int rc =
        recursive_action(path.c_str(), recurse, follow, depth_first, on_file, with_dir_action ? on_dir : nullptr, v);
    return {rc, testing::internal::GetCapturedStderr()};
}

TEST(RecursiveAction, VisitsEveryEntryWithoutFollowingLinks)
{
    Tree t;
    Visits v;
    Walk w = walk(t.top, 1, 0, 0, &v);
    EXPECT_EQ(w.rc, 1);
    EXPECT_EQ(w.err, "");
    const std::string& p = t.top;
    // An exact list also proves what is missing: outside/keep does not appear, and the link counts
    // as a file.
    EXPECT_EQ(sorted(v.files), (std::vector<std::string>{p + "/f1", p + "/f2", p + "/link@", p + "/sub/f3"}));
    EXPECT_EQ(sorted(v.dirs), (std::vector<std::string>{p, p + "/sub", p + "/sub/deeper"}));
    // Pre-order: a directory before its contents.
    EXPECT_EQ(v.dirs.front(), p);
}

TEST(RecursiveAction, FollowsLinksWhenAsked)
{
    Tree t;
    Visits v;
    EXPECT_EQ(walk(t.top, 1, 1, 0, &v).rc, 1);
    // The file is reported by its path through the link, not by its place under outside.
    EXPECT_NE(std::find(v.files.begin(), v.files.end(), t.top + "/link/keep"), v.files.end());
}

TEST(RecursiveAction, DepthFirstRunsTheDirectoryActionAfterItsContents)
{
    Tree t;
    Visits v;
    EXPECT_EQ(walk(t.top, 1, 0, 1, &v).rc, 1);
    ASSERT_EQ(v.dirs.size(), 3u);
    EXPECT_EQ(v.dirs.back(), t.top);
    auto sub = std::find(v.dirs.begin(), v.dirs.end(), t.top + "/sub");
    auto deeper = std::find(v.dirs.begin(), v.dirs.end(), t.top + "/sub/deeper");
    // Both iterators point into the same vector, so the smaller one was visited earlier.
    EXPECT_LT(deeper, sub);
}

TEST(RecursiveAction, OneFailureStillVisitsTheRest)
{
    Tree t;
    Visits v;
    v.fail_on = t.top + "/f1";
    Walk w = walk(t.top, 1, 0, 0, &v);
    // One failed action makes the whole result 0, yet all four files are visited. The walker
    // prints nothing for it, leaving messages to the action.
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(v.files.size(), 4u);
}

TEST(RecursiveAction, PruneNoRecurseAndBadPaths)
{
    Tree t;
    {
        Visits v;
        // Pruning is not a failure: sub/f3 is skipped and the result is still 1.
        v.prune_at = t.top + "/sub";
        EXPECT_EQ(walk(t.top, 1, 0, 0, &v).rc, 1);
        EXPECT_EQ(std::count(v.files.begin(), v.files.end(), t.top + "/sub/f3"), 0);
    }
    {
        Visits v;
        // Without recursion the directory itself still gets its action, but nothing inside it
        // does.
        EXPECT_EQ(walk(t.top, 0, 0, 0, &v).rc, 1);
        EXPECT_EQ(v.dirs, std::vector<std::string>{t.top});
        EXPECT_TRUE(v.files.empty());
    }
    {
        Visits v; // without actions everything counts as success
        testing::internal::CaptureStderr();
        EXPECT_EQ(recursive_action(t.top.c_str(), 1, 0, 0, nullptr, nullptr, &v), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        Visits v;
        std::string missing = t.top + "/missing";
        Walk w = walk(missing, 1, 0, 0, &v);
        EXPECT_EQ(w.rc, 0);
        EXPECT_EQ(w.err, "kx: " + missing + ": No such file or directory\n");
    }
}

TEST(RecursiveAction, ADirectorySwappedForALinkIsNotEntered)
{
    Tree t;
    Visits v;
    v.swap_at = t.top + "/sub";
    v.outside = t.outside;
    Walk w = walk(t.top, 1, 0, 0, &v);
    EXPECT_EQ(w.rc, 0);
    // The link points to a real directory, so following it would have succeeded. This error can
    // only come from refusing the link itself.
    EXPECT_EQ(w.err, "kx: " + t.top + "/sub: Not a directory\n");
    for (const auto& f : v.files)
        EXPECT_EQ(f.find("keep"), std::string::npos) << f;
}

struct Removed {
    int rc;
    std::string err;
};

Removed remove(const std::string& path, int flags)
{
    testing::internal::CaptureStderr();
    int rc = remove_file(path.c_str(), flags);
    return {rc, testing::internal::GetCapturedStderr()};
}

TEST(RemoveFile, MessagesOfMissingPathsAndDirectories)
{
    Tree t;
    std::string missing = t.top + "/missing";
    std::string f1 = t.top + "/f1";
    struct {
        std::string path;
        int flags;
        int rc;
        std::string err;
    } cases[] = {
        {missing, FILEOP_FORCE, 0, ""},
        {missing, 0, -1, "kx: cannot remove `" + missing + "': No such file or directory\n"},
        {f1 + "/x", FILEOP_FORCE, -1, "kx: unable to stat `" + f1 + "/x': Not a directory\n"},
        {t.top, 0, -1, "kx: " + t.top + ": is a directory\n"},
        {t.top, FILEOP_FORCE, -1, "kx: " + t.top + ": is a directory\n"},
    };
    // Force silences only a path that does not exist. A path below a regular file fails with
    // another error and is reported in spite of force, and a directory needs the recursive flag
    // either way.
    for (const auto& c : cases) {
        Removed r = remove(c.path, c.flags);
        EXPECT_EQ(r.rc, c.rc) << c.path;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(exists(t.top + "/sub/f3"));
}

TEST(RemoveFile, RecursiveRemovalLeavesLinkTargetsAlone)
{
    Tree t;
    Removed r = remove(t.top, FILEOP_RECURSIVE | FILEOP_FORCE);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(t.top));
    EXPECT_EQ(kxt::read_file(t.outside + "/keep"), "k");
    // A link itself is removed, not its target.
    std::string link = t.dir.path() + "/l2";
    ASSERT_EQ(symlink(t.outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(remove(link, 0).rc, 0);
    EXPECT_TRUE(exists(t.outside + "/keep"));
}

TEST(RemoveFile, AFailedEntryMakesTheStatusButTheRestGoes)
{
    KXT_REQUIRE_SANDBOX();
    Tree t;
    // A read-only mount in the middle of the tree, in a private namespace.
    kxt::SandboxSpec spec;
    std::string top = t.top;
    auto r = kxt::sandbox_call(spec, [&] {
        std::string ro = top + "/sub";
        // Binding sub onto itself makes it a mount of its own, which the second call can then turn
        // read-only. It takes two calls because the kernel ignores the read-only flag on the first
        // bind.
        if (mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 99;
        int rc = remove_file(top.c_str(), FILEOP_RECURSIVE | FILEOP_FORCE);
        std::printf("%d %d %d\n", rc, exists(top + "/f1"), exists(top + "/sub/f3"));
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    ASSERT_EQ(r.status, 0) << r.err;
    // In order: remove_file failed, f1 is gone, and sub/f3 survived on the read-only mount.
    EXPECT_EQ(r.out, "-1 0 1\n");
    std::string sub = top + "/sub";
    // Only the start is compared, as either f3 or deeper may be tried first.
    std::string want_start = "kx: unable to remove `" + sub + "/";
    EXPECT_EQ(r.err.compare(0, want_start.size(), want_start), 0) << r.err;
    EXPECT_NE(r.err.find("Read-only file system\n"), std::string::npos) << r.err;
    // The failure carries upward: sub remains, so top cannot be removed either.
    EXPECT_NE(r.err.find("kx: unable to remove `" + top + "': Directory not empty\n"), std::string::npos) << r.err;
}

// Prompts on a terminal, answered as a user would.
struct Prompted {
    kxt::Pty pty;
    std::string seen;

    Prompted(const std::string& path, int flags, const std::string& uid = "")
    {
        std::vector<std::string> args = {path, std::to_string(flags)};
        if (!uid.empty())
            args.push_back(uid);
        // The removal runs in a child on the pseudo-terminal, so its questions and the answers
        // pass through a real terminal. The flags travel as decimal text, and the uid is a third
        // argument only when given.
        pty.spawn(kxh::self(), {"kx"}, {kxh::request("remove", args)});
    }
    // Waits for the prompt, then answers.
    bool answer(const std::string& prompt, const std::string& reply)
    {
        // The prompt may already have been read by the caller; reading again would wait for text
        // that has gone by.
        if (seen.find(prompt) == std::string::npos)
            seen += pty.read_until(prompt);
        if (seen.find(prompt) == std::string::npos)
            return false;
        // Old text must go, or a later call could match a prompt that was already answered.
        seen.clear();
        pty.send(reply + "\n");
        return true;
    }
    // Reads up to the end of the "[rc=N]" line, then waits for the child. The terminal turns the
    // newline into "\r\n", hence the pattern.
    std::string finish()
    {
        std::string rest = pty.read_until("]\r\n");
        pty.wait();
        return rest;
    }
};

TEST(RemoveFile, InteractivePromptsForFilesAndDirectories)
{
    Tree t;
    {
        Prompted p(t.top + "/f1", FILEOP_INTERACTIVE);
        ASSERT_TRUE(p.answer("kx: remove `" + t.top + "/f1'? ", "n"));
        // Declining is not an error: the status is 0 and the file stays.
        EXPECT_NE(p.finish().find("[rc=0]"), std::string::npos);
        EXPECT_TRUE(exists(t.top + "/f1"));
    }
    {
        // Force does not cancel the interactive flag: the question still comes.
        Prompted p(t.top + "/f1", FILEOP_INTERACTIVE | FILEOP_FORCE);
        ASSERT_TRUE(p.answer("kx: remove `" + t.top + "/f1'? ", "  yes"));
        EXPECT_NE(p.finish().find("[rc=0]"), std::string::npos);
        EXPECT_FALSE(exists(t.top + "/f1"));
    }
    {
        std::string sub = t.top + "/sub";
        Prompted p(sub, FILEOP_INTERACTIVE | FILEOP_RECURSIVE);
        ASSERT_TRUE(p.answer("kx: descend into directory `" + sub + "'? ", "y"));
        // deeper and f3 in either order.
        for (int i = 0; i < 2; ++i) {
            // Reads just far enough to see which entry is asked about; answer() then finds that
            // prompt in seen.
            p.seen += p.pty.read_until("? ");
            if (p.seen.find("deeper") != std::string::npos) {
                ASSERT_TRUE(p.answer("kx: descend into directory `" + sub + "/deeper'? ", "y"));
                ASSERT_TRUE(p.answer("kx: remove directory `" + sub + "/deeper'? ", "y"));
            } else {
                ASSERT_TRUE(p.answer("kx: remove `" + sub + "/f3'? ", "Y"));
            }
        }
        ASSERT_TRUE(p.answer("kx: remove directory `" + sub + "'? ", "n"));
        EXPECT_NE(p.finish().find("[rc=0]"), std::string::npos);
        EXPECT_TRUE(exists(sub));
        EXPECT_FALSE(exists(sub + "/f3"));
        EXPECT_FALSE(exists(sub + "/deeper"));
    }
    {
        Prompted p(t.top, FILEOP_INTERACTIVE | FILEOP_RECURSIVE);
        // An empty line means no, and refusing to descend leaves the whole tree untouched.
        ASSERT_TRUE(p.answer("kx: descend into directory `" + t.top + "'? ", ""));
        EXPECT_NE(p.finish().find("[rc=0]"), std::string::npos);
        EXPECT_TRUE(exists(t.top + "/f2"));
    }
}

TEST(RemoveFile, ADirectorySwappedForALinkAfterThePromptIsNotEntered)
{
    Tree t;
    std::string sub = t.top + "/sub";
    Prompted p(sub, FILEOP_INTERACTIVE | FILEOP_RECURSIVE);
    ASSERT_TRUE(p.seen.empty());
    p.seen += p.pty.read_until("? ");
    ASSERT_NE(p.seen.find("descend into directory `" + sub + "'"), std::string::npos) << p.seen;
    // The child is now blocked waiting for its answer, so the swap falls exactly between its
    // question and its opening of the directory. The reply must not be sent before both calls are
    // done.
    ASSERT_EQ(rename(sub.c_str(), (sub + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(t.outside.c_str(), sub.c_str()), 0);
    p.pty.send("y\n");
    std::string rest = p.finish();
    EXPECT_NE(rest.find("kx: unable to open `" + sub + "': Not a directory"), std::string::npos) << rest;
    EXPECT_NE(rest.find("[rc=-1]"), std::string::npos) << rest;
    EXPECT_EQ(kxt::read_file(t.outside + "/keep"), "k");
}

TEST(RemoveFile, WriteProtectedFilesAskOnlyWithoutForceOnATerminal)
{
    // As an unprivileged user, for whom access() can say no.
    if (!kxt::is_root() && geteuid() == 0)
        GTEST_SKIP() << "needs root to become an unprivileged user";
    Tree t;
    std::string uid = kxt::is_root() ? "65534" : "";
    std::string d = t.dir.dir("prot");
    std::string f = t.dir.file("prot/ro", "x");
    std::string l = d + "/ln";
    ASSERT_EQ(symlink("/nonexistent", l.c_str()), 0);
    // Not even the owner may write now, which is what brings up the question without the
    // interactive flag.
    chmod(f.c_str(), 0444);
    if (kxt::is_root()) {
        // Deleting an entry takes write permission on its folder, so the folder must belong to the
        // child's user too.
        ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
        // Changes the link itself; chown would follow it to the missing target and fail.
        ASSERT_EQ(lchown(l.c_str(), 65534, 65534), 0);
        // The other user has to pass through the temporary folder to reach prot.
        chmod(t.dir.path().c_str(), 0755);
    }
    {
        Prompted p(f, 0, uid);
        ASSERT_TRUE(p.answer("kx: remove `" + f + "'? ", "n"));
        EXPECT_NE(p.finish().find("[rc=0]"), std::string::npos);
        EXPECT_TRUE(exists(f));
    }
    {
        Prompted p(f, FILEOP_FORCE, uid); // no question
        EXPECT_NE(p.finish().find("[rc=0]"), std::string::npos);
        EXPECT_FALSE(exists(f));
    }
    {
        // A check with access() would follow the link to its missing target and say no, so the
        // silence shows that links are exempt.
        Prompted p(l, 0, uid); // a link is never asked about
        EXPECT_NE(p.finish().find("[rc=0]"), std::string::npos);
        EXPECT_FALSE(exists(l));
    }
}

TEST(AskConfirmation, FirstNonBlankDecidesAndTheLineIsDropped)
{
    struct {
        const char* input;
        int want;
        int next; // the character left for the next reader
    } cases[] = {
        {"y\nz", 1, 'z'}, {"  Yes please\nz", 1, 'z'}, {"\ty\nz", 1, 'z'}, {"n\nz", 0, 'z'},
        {"\nz", 0, 'z'},  {"x y\nz", 0, 'z'},          {"", 0, EOF},       {"y", 1, EOF},
    };
    // For "  Yes please\nz" the blanks are skipped, "Y" decides for 1, the rest of the line is
    // dropped and getchar() finds 'z'. In "x y\nz" the "x" decides, so the later "y" does not
    // count. Empty input gives 0.
    for (const auto& c : cases) {
        kxt::TempDir dir;
        std::string path = dir.file("in", c.input);
        ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
        EXPECT_EQ(kx_ask_confirmation(), c.want) << c.input;
        EXPECT_EQ(std::getchar(), c.next) << c.input;
    }
    // Moves stdin off the last temporary file, so that later tests in this process do not read
    // from it.
    std::freopen("/dev/null", "r", stdin);
}

} // namespace
