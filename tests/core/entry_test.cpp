// The process entry itself, renamed so that it can be called: with no
// argument vector it must give up before reading anything from it.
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
