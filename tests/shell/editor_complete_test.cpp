// Tab completion: the word analysis and candidate search in process, then
// what the terminal shows for a first and a second Tab.
#include "editor.h"
#include "editor_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks Tab completion at two levels. The in-process tests call the word analysis, the escaping
// and the candidate search directly, and read the results from a word struct, a returned string or
// the editor's global match list. The terminal tests type keys into the driver on a pty and
// compare the bytes it sends back, cursor movements included. Both levels share one tree of sample
// programs and files: the first enters it by changing the test process's own folder and PATH, the
// second passes it to the driver through the environment.
#define ESC "\033"

using kxt::report;

// ---- the word before the cursor ----------------------------------------------

struct WordCase {
    const char* line;
    // The word as the search should see it, with quotes and backslashes taken off, while start
    // stays an offset into the raw line. For `ls "dir o` the text is `dir o` and start is 3, the
    // place of the quote itself, so that a replacement covers the quote too.
    const char* text;
    cmdedit_mode mode;
    int start;
};

constexpr auto CMD = cmdedit_mode::command;
constexpr auto DIRS = cmdedit_mode::directories;
constexpr auto FILES = cmdedit_mode::files;

const WordCase word_cases[] = {
    {"", "", CMD, 0},
    {"zz", "zz", CMD, 0},
    {"  zz", "zz", CMD, 2},
    {"ls ", "", FILES, 3},
    {"ls zz", "zz", FILES, 3},
    {"cd su", "su", DIRS, 3},
    {"cdrecord su", "su", DIRS, 9}, // only the first two letters count
    {"cd a su", "su", FILES, 5},
    {"ls>zz", "zz", FILES, 3},
    {"cat <zz", "zz", FILES, 5},
    {"echo a; zz", "zz", CMD, 8},
    {"a;;zz", "zz", CMD, 3},
    {"a && zz", "zz", CMD, 5},
    {"a || zz", "zz", CMD, 5},
    {"a | zz", "zz", CMD, 4},
    {"a & zz", "zz", CMD, 4},
    {"ls >&zz", "zz", FILES, 5}, // a duplication starts no command
    {"ls 2>&1 zz", "zz", FILES, 8},
    {"ls >|zz", "zz", FILES, 5},
    {"echo `zz", "zz", CMD, 6},
    {"echo `date` zz", "zz", FILES, 12},
    {"(zz", "zz", CMD, 1},
    {"{ zz", "zz", CMD, 2},
    {"(ls) zz", "zz", CMD, 5},
    {"ls \"dir o", "dir o", FILES, 3},
    {"ls 'a;b", "a;b", FILES, 3},
    {"ls dir\\ o", "dir o", FILES, 3},
    {"echo \\;zz", ";zz", FILES, 5},
    {"ls //usr", "/usr", FILES, 3},
};

TEST(EditorWord, Analysis)
{
    for (const auto& c : word_cases) {
        // Zeroed anew for each case, so nothing found in one line can pass for the result of the
        // next.
        cmdedit_word w{};
        cmdedit_find_word(c.line, static_cast<int>(strlen(c.line)), &w);
        EXPECT_STREQ(w.text, c.text) << c.line;
        EXPECT_EQ(w.mode, c.mode) << c.line;
        EXPECT_EQ(w.start, c.start) << c.line;
    }
}

TEST(EditorWord, OnlyTheLineBeforeTheCursorCounts)
{
    cmdedit_word w{};
    // The length 5 cuts the line after `ls ab`. Were the rest read as well, the word would be `x`
    // in directories mode, because of the `cd`.
    cmdedit_find_word("ls ab; cd x", 5, &w);
    EXPECT_STREQ(w.text, "ab");
    EXPECT_EQ(w.mode, FILES);
    EXPECT_EQ(w.start, 3);
}

TEST(EditorWord, Escaping)
{
    const std::pair<const char*, const char*> cases[] = {
        {"plain-name.txt~", "plain-name.txt~"},
        {"dir one", "dir\\ one"},
        {" `\"#$%^&*()=+{}[]:;'|\\<>", "\\ \\`\\\"\\#\\$\\%\\^\\&\\*\\(\\)\\=\\+\\{\\}\\[\\]\\:\\;\\'\\|\\\\\\<\\>"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        char* got = cmdedit_escape_special_chars(in);
        EXPECT_STREQ(got, out);
        // The caller owns the escaped copy and releases it with free, also when the input was
        // empty.
        free(got);
    }
}

// ---- the candidates ------------------------------------------------------

// Programs in two PATH folders, and a working folder of names to complete.
struct CompletionFolders {
    // Must stay the first member: the initialisers of bin1, bin2 and work call root.dir, and
    // members are initialised in the order of declaration.
    kxt::TempDir root;
    std::string bin1 = root.dir("bin1"), bin2 = root.dir("bin2"), work = root.dir("work");

    CompletionFolders()
    {
        for (const char* p : {"zzalpha", "zzalpine", "zzbeta"})
            program(bin1 + "/" + p, 0755);
        // Matches the prefix zz but has no execute bit, to show that such a file is still offered
        // in command position, only without the blank.
        program(bin1 + "/zznox", 0644);
        root.dir("bin1/zzdir");
        program(bin2 + "/zzalpha", 0755);
        program(bin2 + "/zzgamma", 0755);
        root.dir("work/dir one");
        root.file("work/sub/inner");
        root.file("work/file*x");
        root.file("work/plain.txt");
        root.file("work/.hid");
        program(work + "/zzlocal", 0755);
        for (const char* f : {"fa", "fb", "fc", "fd", "fe"})
            root.file(std::string("work/list/") + f);
    }

    void program(const std::string& path, mode_t mode) const
    {
        kxt::write_file(path, "#!/bin/sh\n");
        // Set explicitly because the mode a new file gets depends on the umask; chmod gives
        // exactly these bits.
        chmod(path.c_str(), mode);
    }
};

// The folders are a base class, so they exist before SetUp enters work and last until TearDown has
// gone back to the old folder.
class CollectMatches : public ::testing::Test, protected CompletionFolders {
protected:
    std::string old_cwd;
    std::string old_path;
    // Tells an unset PATH from an empty one, so that TearDown can restore either.
    bool had_path = false;

    void SetUp() override
    {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        if (const char* p = getenv("PATH")) {
            had_path = true;
            // Copied, since the pointer from getenv need not stay valid once a test calls setenv.
            old_path = p;
        }
        // The old folder and PATH are saved before this line because TearDown runs even when the
        // assertion fails.
        ASSERT_EQ(chdir(work.c_str()), 0);
        // The ids are globals of the editor, so they are reset before each test; otherwise the
        // 1000s of ExecutableByTheIds would reach the next one. With user 0, any execute bit makes
        // a program.
        cmdedit_euid = cmdedit_uid = 0;
        cmdedit_gid = 0;
    }

    void TearDown() override
    {
        // A failure here is only recorded, so PATH is still restored below.
        if (chdir(old_cwd.c_str()) != 0)
            ADD_FAILURE() << "cannot go back to " << old_cwd;
        if (had_path)
            setenv("PATH", old_path.c_str(), 1);
        else
            unsetenv("PATH");
        cmdedit_complete_word(nullptr);
    }

    // The candidates, sorted: the folders are read in no fixed order.
    std::vector<std::string> matches(const char* word, cmdedit_mode mode)
    {
        cmdedit_collect_matches(word, mode);
        // Copies the text out of the global list, so a result stays good after the next search. No
        // match gives an empty vector.
        std::vector<std::string> got(cmdedit_matches, cmdedit_matches + cmdedit_match_count);
        std::sort(got.begin(), got.end());
        return got;
    }

    using List = std::vector<std::string>;
};

TEST_F(CollectMatches, ProgramsAlongPath)
{
    setenv("PATH", (bin1 + ":" + bin2).c_str(), 1);
    // zzalpha is in both folders and offered once; zznox is no program, so
    // it gets no blank; a folder gets its slash.
    EXPECT_EQ(matches("zz", CMD), (List{"zzalpha ", "zzalpine ", "zzbeta ", "zzdir/", "zzgamma ", "zznox"}));
    EXPECT_EQ(matches("zzg", CMD), List{"zzgamma "});
    EXPECT_EQ(matches("zzq", CMD), List{});
    // A word with a slash is looked for in its own folder.
    EXPECT_EQ(matches("./zz", CMD), List{"./zzlocal "});
}

TEST_F(CollectMatches, PathForms)
{
    // The working folder is expected only when PATH holds no name at all. One real folder is
    // enough to leave it out: `bin2:` gives zzalpha and zzgamma but not zzlocal, despite the empty
    // name at the end.
    const std::pair<std::string, List> cases[] = {
        {"", List{"zzlocal "}},
        {":", List{"zzlocal "}},
        {bin2 + ":", List{"zzalpha ", "zzgamma "}},
        {"::" + bin2, List{"zzalpha ", "zzgamma "}}, // empty names open nothing
        {"/nonexistent:" + bin2, List{"zzalpha ", "zzgamma "}},
    };
    for (const auto& [path, want] : cases) {
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(matches("zz", CMD), want) << "PATH=" << path;
    }
    unsetenv("PATH");
    EXPECT_EQ(matches("zz", CMD), List{"zzlocal "});
}

TEST_F(CollectMatches, FilesAndDirectories)
{
    setenv("PATH", bin1.c_str(), 1); // not used outside command position
    // Lists of several names stand in parentheses because the preprocessor would otherwise split
    // the macro arguments at their commas. The hidden .hid is left out here, and appears below
    // once the word itself begins with a dot.
    EXPECT_EQ(matches("", FILES), (List{"dir\\ one/", "file\\*x ", "list/", "plain.txt ", "sub/", "zzlocal "}));
    EXPECT_EQ(matches("", DIRS), (List{"dir\\ one/", "list/", "sub/"}));
    EXPECT_EQ(matches(".", FILES), (List{".", "..", ".hid "}));
    EXPECT_EQ(matches("sub/", FILES), List{"sub/inner "});
    // sub/inner fits the prefix but is a plain file, so directories mode drops it.
    EXPECT_EQ(matches("sub/in", DIRS), List{});
    EXPECT_EQ(matches(work.c_str(), FILES), List{work + "/"});
    EXPECT_EQ(matches((work + "/pl").c_str(), FILES), List{work + "/plain.txt "});
    EXPECT_EQ(matches("/nonexistent/x", FILES), List{});
}

TEST_F(CollectMatches, ExecutableByTheIds)
{
    std::string d = root.dir("modes");
    // Each file carries the execute bit of one class only, so the blank after its name shows which
    // class was accepted. The expectations need the files to belong to user 0 and group 0.
    program(d + "/u", 0700);
    program(d + "/g", 0070);
    program(d + "/o", 0007);
    setenv("PATH", d.c_str(), 1);
    EXPECT_EQ(matches("", CMD), (List{"g ", "o ", "u "}));
    // Not root, not the owner; the group matches.
    cmdedit_euid = cmdedit_uid = 1000;
    // The o file keeps its blank although the group matches and its group bit is clear: the bit
    // for others suffices for everybody.
    cmdedit_gid = 0;
    EXPECT_EQ(matches("", CMD), (List{"g ", "o ", "u"}));
    cmdedit_gid = 1000;
    EXPECT_EQ(matches("", CMD), (List{"g", "o ", "u"}));
    // The owner's bit counts for the real user id.
    cmdedit_uid = 0;
    EXPECT_EQ(matches("", CMD), (List{"g", "o ", "u "}));
}

// ---- on the terminal -------------------------------------------------------

class EditorCompletion : public kxt::EditorTerminal {
protected:
    CompletionFolders folders;

    void start_in_folders(int columns = 80)
    {
        // The driver changes to KXT_CWD itself before its first prompt, so the test process keeps
        // its own folder and PATH.
        start(columns, {"PATH=" + folders.bin1 + ":" + folders.bin2, "KXT_CWD=" + folders.work});
    }
};

struct ScreenCase {
    const char* name;
    std::string keys;
    // The bytes from the first echoed key to the line end. The text the editor returns is held
    // apart in line, and report turns it into what the driver prints.
    std::string screen;
    std::string line;
};

// A completion steps back to the start of the word, returns to column 0, draws prompt and line
// again and clears what is left. In the last case ^B has already moved 4 back and the word takes 3
// more, hence 7 backspaces; after the redraw ESC[4D puts the cursor before `; ls`, which Enter
// then walks over.
const ScreenCase completion_cases[] = {
    {"one program", "zzb\t\r", "zzb\b\b\b\r> zzbeta " ESC "[J\r\n", "zzbeta "},
    {"escape then Tab", "zzb" ESC "\t\r", "zzb\b\b\b\r> zzbeta " ESC "[J\r\n", "zzbeta "},
    {"no match rings, the second Tab lists nothing", "zzq\t\t\r", "zzq\a\r\n", "zzq"},
    {"a blank is quoted", "ls di\t\r", "ls di\b\b\r> ls dir\\ one/" ESC "[J\r\n", "ls dir\\ one/"},
    {"a star is quoted, a file ends in a blank", "ls fi\t\r", "ls fi\b\b\r> ls file\\*x " ESC "[J\r\n", "ls file\\*x "},
    {"cd offers folders", "cd s\t\r", "cd s\b\r> cd sub/" ESC "[J\r\n", "cd sub/"},
    {"cd offers no files", "cd pl\t\r", "cd pl\a\r\n", "cd pl"},
    {"an opening quote is replaced", "ls \"dir o\t\r", "ls \"dir o" ESC "[6D\r> ls dir\\ one/" ESC "[J\r\n",
     "ls dir\\ one/"},
    {"after a pipe, a program again", "echo x|zzb\t\r", "echo x|zzb\b\b\b\r> echo x|zzbeta " ESC "[J\r\n",
     "echo x|zzbeta "},
    {"the rest of the line stays", "zzb; ls\002\002\002\002\t\r",
     "zzb; ls\b\b\b\b\b\b\b\r> zzbeta ; ls" ESC "[J" ESC "[4D; ls\r\n", "zzbeta ; ls"},
};

TEST_F(EditorCompletion, FirstTab)
{
    start_in_folders();
    for (const auto& c : completion_cases)
        EXPECT_EQ(line(c.keys), c.screen + report(c.line)) << c.name;
    // One session serves the whole table, so the settings are checked for as many lines as it has
    // cases.
    expect_settings_restored(static_cast<int>(std::size(completion_cases)));
}

TEST_F(EditorCompletion, CommonPrefixThenListing)
{
    // The first Tab rings and inserts what the candidates share, zza becoming zzalp, with no blank
    // as the word is not finished. The second Tab lists them. Where the word is already the shared
    // part, as list/f is, the first Tab redraws the same text.
    start_in_folders();
    // zzalpha is in both PATH folders: two candidates, not three.
    EXPECT_EQ(line("zza\t\t\r"),
              "zza\a\b\b\b\r> zzalp" ESC "[J"
              "\r\nzzalpha    zzalpine \r\n\r> zzalp" ESC "[J\r\n" +
                  report("zzalp"));
    // The cursor goes back where it was after the listing.
    EXPECT_EQ(line("ls list/f x\002\002\t\t\r"),
              "ls list/f x\b\b\a" ESC "[6D\r> ls list/f x" ESC "[J\b\b"
              " x\r\nlist/fa   list/fb   list/fc   list/fd   list/fe \r\n"
              "\r> ls list/f x" ESC "[J\b\b x\r\n" +
                  report("ls list/f x"));
}

TEST_F(EditorCompletion, ListingInNarrowColumns)
{
    // The column width is the longest candidate, its blank included, plus 2: `list/fa ` has 8, so
    // 10. 25 columns hold two of these, and 5 names need 3 rows.
    start_in_folders(25);
    // Two columns of width 10, filled top to bottom.
    EXPECT_EQ(line("ls list/f\t\t\r"),
              "ls list/f\a" ESC "[6D\r> ls list/f" ESC "[J"
              "\r\nlist/fa   list/fd \r\nlist/fb   list/fe \r\nlist/fc \r\n"
              "\r> ls list/f" ESC "[J\r\n" +
                  report("ls list/f"));
    // Too narrow for two: one a line.
    pty->resize(15, 24);
    // Wait for the redraw that the resize causes, or its bytes would mix with the output of the
    // next line.
    ASSERT_EQ(pty->until(ESC "[J"), "\r> " ESC "[J");
    // `zzalpine ` has 9 characters, which makes a column of 11, and 15 holds only one.
    EXPECT_EQ(line("zza\t\t\r"),
              "zza\a\b\b\b\r> zzalp" ESC "[J"
              "\r\nzzalpha \r\nzzalpine \r\n\r> zzalp" ESC "[J\r\n" +
                  report("zzalp"));
}

TEST_F(EditorCompletion, WrappedLineIsRedrawnFromItsFirstRow)
{
    start_in_folders(20);
    // The prompt's 2 characters and the 18 up to the semicolon fill the first row, so the word
    // sits on the second. ESC[1A must come before the redraw, or the prompt would be drawn one row
    // too low.
    EXPECT_EQ(line("echo aaaaaaaaaaaa; zzb\t\r"),
              "echo aaaaaaaaaaaa; \b zzb\b\b\b" ESC "[1A\r> echo aaaaaaaaaaaa; \b zzbeta " ESC "[J\r\n" +
                  report("echo aaaaaaaaaaaa; zzbeta "));
}

TEST_F(EditorCompletion, InsertedOnlyWithinTheLineLimit)
{
    start_in_folders();
    auto ends_with = [](const std::string& s, const std::string& tail) {
        // The size is compared first because the subtraction would wrap round for a string shorter
        // than the tail.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    // 4089 characters and 5 more fill the line to its 4094.
    std::string fits = std::string(4085, 'x') + " zzl";
    pty->send(fits + "\t\r");
    std::string got = pty->until("\r\n> ", 20000);
    // Only the end is compared, since the echo of the long wrapped line comes before it. The count
    // is 4095 because it includes the newline.
    EXPECT_TRUE(ends_with(got, "=4095:" + std::string(4085, 'x') + " zzlocal \r\n> "));
    // One more would leave no room for the newline: nothing is inserted.
    std::string full = std::string(4086, 'x') + " zzl";
    pty->send(full + "\t\r");
    got = pty->until("\r\n> ", 20000);
    EXPECT_TRUE(ends_with(got, "=4091:" + full + "\r\n> "));
    // Searches the echo as well, so the completion must not even have appeared on the screen.
    EXPECT_EQ(got.find("zzlocal"), std::string::npos);
    expect_settings_restored(2);
}

} // namespace
