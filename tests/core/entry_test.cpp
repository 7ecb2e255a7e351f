// The process entry itself, renamed so that it can be called: with no
// argument vector it must give up before reading anything from it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#define main kestrix_process_entry
#include "../../src/core/main.cpp"
#undef main

TEST(ProcessEntry, NoNameExitsOneAtOnce)
{
    // What follows the vector's end on an old kernel: the environment.
    char env0[] = "echo";
    char env1[] = "INJECTED";
    char* area[] = {nullptr, env0, env1, nullptr};
    EXPECT_EQ(kestrix_process_entry(0, area), 1);
    EXPECT_EQ(kestrix_process_entry(1, area), 1);
}

namespace {
// The area the shifted command line lives in, shown at exit.
char area[48];

void show_area()
{
    for (char c : area)
        std::fputc(c ? c : '.', stderr);
    std::fputc('\n', stderr);
}

[[noreturn]] void shift_and_run(char** argv, int argc)
{
    std::atexit(show_area);
    kestrix_main(argc, argv);
    std::exit(99);
}

void run_contiguous()
{
    std::memset(area, 'Z', sizeof area);
    std::memcpy(area, "kestrix\0true\0x\0", 15);
    char* argv[] = {area, area + 8, area + 13, nullptr};
    shift_and_run(argv, 3);
}

// Strings that do not follow one another: only the vector may move.
void run_scattered()
{
    std::memset(area, 'Z', sizeof area);
    std::memcpy(area, "kestrix", 8);
    std::memcpy(area + 16, "true", 5);
    std::memcpy(area + 32, "x", 2);
    char* argv[] = {area, area + 16, area + 32, nullptr};
    shift_and_run(argv, 3);
}
} // namespace

TEST(KestrixShift, MovesStringsOnlyWhenTheyAreContiguous)
{
    // The freed tail (as long as "kestrix" and its NUL) is zeroed; nothing
    // past the last string is touched.
    EXPECT_EXIT(run_contiguous(), ::testing::ExitedWithCode(0), "^true\\.x\\.\\.\\.\\.\\.\\.\\.\\.\\.Z{33}\n$");
    EXPECT_EXIT(run_scattered(), ::testing::ExitedWithCode(0), "^kestrix\\.Z{8}true\\.Z{11}x\\.Z{14}\n$");
}
