// Signal names and numbers both ways, with the platform's numbers.
#include "kx.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// A null result becomes the text "(null)", because building a std::string from a null pointer is
// undefined.
std::string name(const char* text, int* signo, int start)
{
    const char* r = u_signal_names(text, signo, start);
    return r ? r : "(null)";
}

TEST(SignalNames, RowsInOrderWithThePlatformsNumbers)
{
    // The full list in its order; names this platform lacks have no row.
    const char* order[] = {"EXIT", "HUP",  "INT",  "QUIT", "ILL",    "ABRT", "FPE",  "KILL", "SEGV",
                           "PIPE", "ALRM", "TERM", "USR1", "USR2",   "CHLD", "CONT", "STOP", "TSTP",
                           "TTIN", "TTOU", "TRAP", "IOT",  "EMT",    "BUS",  "SYS",  "URG",  "IO",
                           "POLL", "CLD",  "XCPU", "XFSZ", "VTALRM", "PROF", "PWR",  "WINCH"};
    // The row counts below rest on this length.
    ASSERT_EQ(sizeof order / sizeof order[0], 35u);
    // The row moves on only when its name matches. A name the table lacks is passed over, but a
    // row out of order finds no later match and holds the count there, so the loop ends on a row
    // that still has a name.
    size_t row = 0;
    for (const char* n : order) {
        if (!signal_names[row].name)
            break;
        if (std::strcmp(signal_names[row].name, n) == 0)
            ++row;
    }
    EXPECT_EQ(signal_names[row].name, nullptr) << "row " << row << " out of order";
#ifdef SIGEMT
    // EMT is the one name that may be missing, which makes the count 35 or 34.
    EXPECT_EQ(row, 35u);
#else
    EXPECT_EQ(row, 34u);
#endif
    // Rows 0, 7, 12 and 14 stand before EMT, which is at index 22, so their positions hold with or
    // without it.
    EXPECT_EQ(signal_names[0].number, 0);
    EXPECT_EQ(signal_names[7].number, SIGKILL);
    EXPECT_EQ(signal_names[12].number, SIGUSR1);
    EXPECT_EQ(signal_names[14].number, SIGCHLD);
}

#if defined(__mips__)
TEST(SignalNames, DeviceNumbers)
{
    // The numbers are written out instead of taken from the SIG macros, so the table is held
    // against fixed values that differ from those of many other Linux platforms.
    const struct {
        const char* name;
        int number;
    } device[] = {{"EXIT", 0},  {"HUP", 1},   {"INT", 2},   {"QUIT", 3},    {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},
                  {"KILL", 9},  {"SEGV", 11}, {"PIPE", 13}, {"ALRM", 14},   {"TERM", 15}, {"USR1", 16}, {"USR2", 17},
                  {"CHLD", 18}, {"CONT", 25}, {"STOP", 23}, {"TSTP", 24},   {"TTIN", 26}, {"TTOU", 27}, {"TRAP", 5},
                  {"IOT", 6},   {"EMT", 7},   {"BUS", 10},  {"SYS", 12},    {"URG", 21},  {"IO", 22},   {"POLL", 22},
                  {"CLD", 18},  {"XCPU", 30}, {"XFSZ", 31}, {"VTALRM", 28}, {"PROF", 29}, {"PWR", 19},  {"WINCH", 20}};
    for (size_t i = 0; i < 35; ++i) {
        ASSERT_NE(signal_names[i].name, nullptr) << i;
        EXPECT_STREQ(signal_names[i].name, device[i].name);
        EXPECT_EQ(signal_names[i].number, device[i].number) << device[i].name;
    }
    // A null name ends the table; the loops over it rely on that row.
    EXPECT_EQ(signal_names[35].name, nullptr);
}
#endif

TEST(SignalNames, NumbersToNames)
{
    // Where names share a number, the row that comes first wins: SIGABRT over IOT, SIGCHLD over
    // CLD and SIGIO over POLL. Start 1 leaves out row 0, so 0 gives EXIT from start 0 and nothing
    // from start 1.
    struct {
        int number;
        int start;
        std::string want;
    } cases[] = {
        {SIGABRT, 0, "SIGABRT"}, {SIGCHLD, 0, "SIGCHLD"}, {SIGIO, 0, "SIGIO"},       {SIGHUP, 1, "SIGHUP"},
        {0, 0, "EXIT"},          {0, 1, "(null)"},        {SIGWINCH, 0, "SIGWINCH"}, {100, 0, "(null)"},
    };
    for (const auto& c : cases) {
        int n = c.number;
        EXPECT_EQ(name(nullptr, &n, c.start), c.want) << c.number;
        // With a null text the number is input, and the call must leave it as it was.
        EXPECT_EQ(n, c.number);
    }
}

TEST(SignalNames, TextsToNumbersAndNames)
{
    // The kind of text decides the form of the answer. Digits give the bare name whatever the
    // start, so "9" gives KILL and "0" gives EXIT even from start 1. A name gives the SIG form, or
    // its number as text when start is -1. Digits up to 127 are stored even if no signal has that
    // number, while 128 and above are refused and store nothing. EXIT is found only from start 0
    // and never with a SIG prefix.
    struct {
        std::string text;
        int start;
        std::string want;
        int signo; // -1: left alone
    } cases[] = {
        {"9", 0, "KILL", 9},
        {std::to_string(SIGUSR1), 1, "USR1", SIGUSR1},
        {"0", 1, "EXIT", 0},
        {"0009", 0, "KILL", 9},
        {"127", 0, "(null)", 127},
        {"128", 0, "(null)", -1},
        {"200", 0, "(null)", -1},
        {"12x", 0, "(null)", -1},
        {"sigterm", 0, "SIGTERM", SIGTERM},
        {"TERM", 0, "SIGTERM", SIGTERM},
        {"SIGTERM", 1, "SIGTERM", SIGTERM},
        {"SiGtErM", 0, "SIGTERM", SIGTERM},
        {"hup", -1, std::to_string(SIGHUP), SIGHUP},
        {"iot", 0, "SIGIOT", SIGABRT},
        {"cld", -1, std::to_string(SIGCHLD), SIGCHLD},
        {"EXIT", 0, "EXIT", 0},
        {"exit", -1, "(null)", -1},
        {"exit", 0, "EXIT", 0},
        {"EXIT", 1, "(null)", -1},
        {"SIGEXIT", 0, "(null)", -1},
        {"SIG", 0, "(null)", -1},
        {"TERMX", 0, "(null)", -1},
        {"", 0, "(null)", -1},
    };
    for (const auto& c : cases) {
        // The -1 is set again for every case, so a call that stores nothing can be told from one
        // that stores 0.
        int n = -1;
        EXPECT_EQ(name(c.text.c_str(), &n, c.start), c.want) << c.text << " start " << c.start;
        EXPECT_EQ(n, c.signo) << c.text;
    }
#ifndef SIGEMT
    int n = -1;
    // A platform without SIGEMT has no such row, so the name is unknown rather than known with a
    // made-up number.
    EXPECT_EQ(name("EMT", &n, 0), "(null)");
#endif
}

TEST(SignalNames, EveryRowBothWays)
{
    // Row 0 is left out because EXIT takes no SIG prefix and start 1 does not reach it.
    for (const signal_name_entry* row = signal_names + 1; row->name; ++row) {
        int n = -1;
        EXPECT_EQ(name(row->name, &n, 1), std::string("SIG") + row->name);
        EXPECT_EQ(n, row->number);
        // A number gives the first row that has it.
        const signal_name_entry* first = signal_names + 1;
        // The search needs no end test, since the row being checked has the number itself.
        while (first->number != row->number)
            ++first;
        // For the IOT row the first row with its number is ABRT, so the answer is SIGABRT and not
        // SIGIOT.
        EXPECT_EQ(name(nullptr, &n, 1), std::string("SIG") + first->name);
    }
}

} // namespace
