/*
 * Tests the message pane's line limit: once a list passes 2100 lines, trimPaneLines cuts it back
 * to 2000 by removing the lines right after the first two, and MessagePaneModel applies this on
 * each append.
 */
#include "common/MessagePane.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

std::vector<std::string> numbered(int count) {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) {
        lines.push_back(std::to_string(i));
    }
    return lines;
}

TEST(MessagePane, TrimsOnlyAbove2100LinesAndKeepsTheFirstTwo) {
    auto full = numbered(2100);
    EXPECT_FALSE(trimPaneLines(full));
    EXPECT_EQ(full.size(), 2100u);

    auto over = numbered(2101);
    EXPECT_TRUE(trimPaneLines(over));
    ASSERT_EQ(over.size(), 2000u);
    EXPECT_EQ(over[0], "1");
    EXPECT_EQ(over[1], "2");
    EXPECT_EQ(over[2], "104");
    EXPECT_EQ(over.back(), "2101");
}

TEST(MessagePane, ModelTrimsAsLinesArrive) {
    MessagePaneModel pane;
    for (int i = 1; i <= 5000; ++i) {
        pane.append(std::to_string(i));
        // Checked after each append, the pane never holds more than 2100 lines.
        ASSERT_LE(pane.lines().size(), 2100u);
    }
    EXPECT_EQ(pane.lines()[0], "1");
    EXPECT_EQ(pane.lines()[1], "2");
    EXPECT_EQ(pane.lines().back(), "5000");
}

}  // namespace
}  // namespace tav
