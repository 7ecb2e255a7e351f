// The command table's order is what the binary search relies on.
#include "applets.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(CommandTable, SortedByteOrderAndEnded)
{
    EXPECT_EQ(applet_count, 41);
    // Strictly less, so a duplicate name fails as well as a misplaced one.
    for (int i = 1; i < applet_count; ++i)
        EXPECT_LT(std::strcmp(applets[i - 1].name, applets[i].name), 0) << applets[i].name;
    // The row after the last counted one ends the table with a null name.
    EXPECT_EQ(applets[applet_count].name, nullptr);
    for (int i = 0; i < applet_count; ++i)
        EXPECT_EQ(find_applet_by_name(applets[i].name), &applets[i]);
    EXPECT_EQ(find_applet_by_name("nosuch"), nullptr);
}

TEST(CommandTable, OneUsageTextPerRow)
{
    // The texts lie end to end in one string, each closed by its NUL, so stepping past a NUL
    // reaches the next row's text.
    const char* text = usage_messages;
    for (int i = 0; i < applet_count; ++i) {
        ASSERT_NE(*text, '\0') << "row " << i << " has an empty text";
        text += std::strlen(text) + 1;
    }
}
