// Installation: one link per command, in the folder of its install class,
// made from the same list as the command table; a list that cannot be
// trusted installs nothing.
#include "applets.h"
#include "harness.h"
#include "toolkit.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string script = KX_SOURCE_DIR "/scripts/install-links.sh";
const std::string built_list = KX_BINARY_DIR "/install-links.list";

// dir is relative to the install root and ends in a slash unless empty, so a command name can be
// appended directly. target is the exact text the link must hold, relative to the link's own
// folder. The position in places is the install class, so the order of the rows matters.
struct Place {
    const char* dir;
    const char* target;
};
// By install class.
constexpr Place places[] = {
    {"", "bin/kestrix"},
    {"bin/", "kestrix"},
    {"sbin/", "../bin/kestrix"},
    {"usr/bin/", "../../bin/kestrix"},
    {"usr/sbin/", "../../bin/kestrix"},
};

// The symbolic links directly under root/dir, as "dir/name".
void collect_links(const std::string& root, const std::string& dir, std::set<std::string>& out)
{
    // A folder that does not exist adds nothing; the comparison of the two sets then shows which
    // links are missing.
    DIR* d = opendir((root + "/" + dir).c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string path = dir + e->d_name;
        struct stat st;
        // lstat looks at the entry itself; stat would follow the link and report the executable
        // behind it, so no link would be collected. The executable in bin/ is a regular file and
        // stays out.
        if (lstat((root + "/" + path).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            out.insert(path);
    }
    closedir(d);
}

std::string read_link(const std::string& path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink writes no terminating NUL, so the length comes from its result. A failure gives an
    // empty string, which equals no target in places.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

} // namespace

TEST(Install, EveryCommandLinkedInTheFolderOfItsClass)
{
    if (access("/usr/bin/cmake", X_OK) != 0)
        GTEST_SKIP() << "cmake missing";
    kxt::TempDir root;
    kxt::RunOptions o;
    // CMake puts DESTDIR in front of the prefix, so installing to / lands below the temporary
    // folder.
    o.env = {"DESTDIR=" + root.path()};
    auto r = kxt::run_host({"/usr/bin/cmake", "--install", KX_BINARY_DIR, "--prefix", "/"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string exe = root.path() + "/bin/kestrix";
    struct stat exe_st;
    ASSERT_EQ(lstat(exe.c_str(), &exe_st), 0);
    ASSERT_TRUE(S_ISREG(exe_st.st_mode));

    std::set<std::string> expected;
    for (int i = 0; i < applet_count; ++i) {
        const applet_entry& row = applets[i];
        if (std::string(row.name) == "kestrix")
            continue; // the executable itself
        uint32_t cls = applet_install_class(row.flags);
        // Must come before the indexing below: places has rows for classes 0 to 4 only.
        ASSERT_LT(cls, std::size(places)) << row.name;
        std::string rel = std::string(places[cls].dir) + row.name;
        expected.insert(rel);
        std::string path = root.path() + "/" + rel;
        EXPECT_EQ(read_link(path), places[cls].target) << rel;
        struct stat st;
        // stat follows the link, so this also proves that the relative target resolves inside the
        // temporary root. Inode and device together identify the file as the installed executable.
        ASSERT_EQ(stat(path.c_str(), &st), 0) << rel;
        EXPECT_TRUE(st.st_ino == exe_st.st_ino && st.st_dev == exe_st.st_dev) << rel << " reaches another file";
    }
    // One less than the table for the skipped kestrix row. Two rows with the same path would merge
    // in the set and fail here.
    EXPECT_EQ(expected.size(), static_cast<size_t>(applet_count - 1));

    std::set<std::string> found;
    for (const Place& p : places)
        collect_links(root.path(), p.dir, found);
    // Comparing whole sets also catches a link that no row asks for.
    EXPECT_EQ(found, expected);

    // A link runs its command.
    auto echo = kxt::run_argv(root.path() + "/bin/echo", {"echo", "installed"});
    EXPECT_EQ(echo.out, "installed\n");
    EXPECT_EQ(echo.status, 0);
    auto test = kxt::run_argv(root.path() + "/usr/bin/[", {"[", "a", "=", "a", "]"});
    EXPECT_EQ(test.status, 0) << test.err;
}

TEST(Install, AListThatCannotBeTrustedInstallsNothing)
{
    // The build's own list: a line for each row of the table, twice.
    std::string links, rows;
    int link_lines = 0, row_lines = 0;
    std::string whole = kxt::read_file(built_list);
    for (size_t at = 0, end; at < whole.size(); at = end + 1) {
        end = whole.find('\n', at);
        std::string line = whole.substr(at, end - at) + "\n";
        if (line.rfind("link ", 0) == 0)
            links += line, ++link_lines;
        else if (line == "row\n")
            rows += line, ++row_lines;
    }
    ASSERT_EQ(link_lines, applet_count) << whole;
    ASSERT_EQ(row_lines, applet_count) << whole;
    // Cuts at the start of the last link line, leaving one link fewer than there are rows.
    std::string all_but_last_link = links.substr(0, links.rfind("link "));

    struct Row {
        const char* what;
        std::string content; // the list
        bool no_file;        // no list at all
        std::string message;
    };
    const Row cases[] = {
        {"no list", "", true, "no install list"},
        {"empty list", "", false, "the install list is empty"},
        {"links without rows", links, false, "lists no command"},
        {"a link lost", all_but_last_link + rows, false, " links for "},
        {"rows cut short", links + rows.substr(0, rows.size() - 4), false, " links for "},
        {"unknown class", "link 5 \"x\"\nrow\n", false, "bad install class"},
        {"unquoted name", "link 1 x\nrow\n", false, "bad command name"},
        {"name with a slash", "link 1 \"../x\"\nrow\n", false, "bad command name"},
        {"extra words", "link 1 \"x\" y\nrow\n", false, "bad line"},
        {"unknown line", "link 1 \"x\"\nrow\nKX_APPLET(\"y\", y_main, 1, drop, \"\")\n", false, "bad line"},
    };
    for (const Row& c : cases) {
        // A fresh folder for each case, in which root is never created by the test itself, so its
        // existence afterwards can only come from the script.
        kxt::TempDir dir;
        std::string list = dir.path() + "/list";
        if (!c.no_file)
            kxt::write_file(list, c.content);
        std::string root = dir.path() + "/root";
        auto r = kxt::run_host({"sh", script, root, list});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(access(root.c_str(), F_OK), 0) << c.what << ": something was installed";
    }
}
