// Where the MIPS build takes libxcrypt's sources from: the machine's own apt
// configuration, whatever mirror it names. apt runs on a private
// configuration here and fetches nothing.
#include "harness.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One fetched Release file, to be made up on disk: a list_prefix of
// "vendor.example_repo_dists_bookworm" becomes lists/vendor.example_repo_dists_bookworm_Release.
struct Release {
    std::string list_prefix; // the lists' file-name form of URI and suite
    std::string origin;
    std::string label;
};

// One machine configuration with the result expected for it. out is compared whole, newline
// included, and is empty where the script must fail.
struct Row {
    const char* what;
    std::string sources_list;         // one-line form
    std::vector<std::string> stanzas; // deb822 files in sources.list.d
    std::vector<Release> releases;    // what apt knows from fetched lists
    std::string out;
    int status;
};

// Lays out a private apt configuration under dir and runs the script on it with --source-entry.
// Every path handed to apt lies inside dir, so dir must outlive the run.
kxt::Result source_entry(const kxt::TempDir& dir, const Row& row)
{
    dir.file("sources.list", row.sources_list);
    std::string parts = dir.dir("sources.list.d");
    std::string lists = dir.path() + "/lists";
    dir.dir("lists/partial");
    // The index names the files 0.sources, 1.sources and so on, which keeps them apart and makes
    // apt read them in the order of the row.
    for (size_t i = 0; i < row.stanzas.size(); ++i)
        dir.file("sources.list.d/" + std::to_string(i) + ".sources", row.stanzas[i]);
    for (const Release& r : row.releases) {
        dir.file("lists/" + r.list_prefix + "_Release", "Origin: " + r.origin + "\nLabel: " + r.label + "\n");
        dir.file("lists/" + r.list_prefix + "_main_binary-all_Packages");
    }
    std::string conf = dir.file("apt.conf",
                                "Dir::Etc::SourceList \"" + dir.path() +
                                    "/sources.list\";\n"
                                    "Dir::Etc::SourceParts \"" +
                                    parts + "\";\nDir::State::Lists \"" + lists + "\";\n");
    // APT_CONFIG is what leads apt to the lists and sources made above instead of the machine's
    // own.
    kxt::RunOptions o;
    o.env = {"APT_CONFIG=" + conf};
    return kxt::run_host({"bash", KX_SOURCE_DIR "/scripts/xcrypt-mips.sh", "--source-entry"}, o);
}

} // namespace

TEST(XcryptSources, TheFirstDebianEntryForMainOfTheMachinesOwnConfiguration)
{
    if (access("/usr/bin/apt-get", X_OK) != 0)
        GTEST_SKIP() << "apt-get missing";
    // Two suites and two components in one stanza: the expected line keeps just the first suite,
    // bookworm, and main.
    const std::string mirror = "Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\n"
                               "Components: main contrib\n";
    // Where a row has no releases, the first enabled deb entry with main wins. In the row with
    // releases the mirror is read last and still wins, as its origin and label are both "Debian";
    // the vendor differs in both and the security archive in its label.
    const Row rows[] = {
        {"another mirror, deb822", "", {mirror}, {}, "deb-src http://mirror.example/debian/ bookworm main\n", 0},
        {"one-line form; source entries and other components do not count",
         "deb-src http://a.example/debian bookworm main\n"
         "deb http://b.example/debian bookworm contrib\n"
         "deb http://c.example/debian trixie main contrib\n",
         {mirror},
         {},
         "deb-src http://c.example/debian/ trixie main\n",
         0},
        {"a disabled entry does not count",
         "",
         {"Types: deb\nURIs: http://d.example/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n", mirror},
         {},
         "deb-src http://mirror.example/debian/ bookworm main\n",
         0},
        {"Debian's own release before another vendor's and before the security archive",
         "deb http://vendor.example/repo bookworm main\n"
         "deb http://security.example/debian-security bookworm-security main\n",
         {mirror},
         {{"vendor.example_repo_dists_bookworm", "Vendor", "Vendor"},
          {"security.example_debian-security_dists_bookworm-security", "Debian", "Debian-Security"},
          {"mirror.example_debian_dists_bookworm", "Debian", "Debian"}},
         "deb-src http://mirror.example/debian/ bookworm main\n",
         0},
        {"no entry for main", "deb http://b.example/debian bookworm contrib\n", {}, {}, "", 1},
    };
    for (const Row& row : rows) {
        // A fresh folder for each row, or the .sources files and lists of an earlier row would
        // still count in the next one.
        kxt::TempDir dir;
        auto r = source_entry(dir, row);
        EXPECT_EQ(r.out, row.out) << row.what << "\n" << r.err;
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.err;
        // An empty output alone would not show why the script stopped, so the failing row must
        // also give its reason.
        if (row.status != 0) {
            EXPECT_NE(r.err.find("no \"deb\" entry for main"), std::string::npos) << r.err;
        }
    }
}
