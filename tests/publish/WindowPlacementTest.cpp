/*
 * Checks the two window-placement helpers against fixed screen numbers. fitOnScreen moves a window
 * of a given size only as far as it must to lie inside the work area. placeBeside keeps a
 * secondary window at its wanted spot if it fits, else puts it right of the main frame, else fits
 * it onto the screen. As the expected results show, ScreenRect values read as left, top, width and
 * height.
 */
#include "publish/WindowPlacement.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

TEST(WindowPlacement, WindowsComeWholeOntoTheScreen) {
    // The bottom is 24 + 744 = 768, so a 300-high window at y 605 comes up to 768 − 300 = 468, and
    // a 400-wide one at x 2500 comes left to 1024 − 400 = 624. A window taller than the area is
    // pinned to its top, 24.
    const ScreenRect area{0, 24, 1024, 744};  // 1024×768 with a panel at the top
    struct Case {
        const char* name;
        sett::WindowPosition wanted;
        int width, height;
        sett::WindowPosition expected;
    };
    const Case cases[] = {
        {"fits: kept", {100, 200}, 400, 300, {100, 200}},
        {"below the bottom", {0, 605}, 400, 300, {0, 468}},
        {"right of the screen", {2500, 100}, 400, 300, {624, 100}},
        {"above and left", {-300, -10}, 400, 300, {0, 24}},
        {"taller than the screen", {10, 100}, 400, 900, {10, 24}},
        {"exactly at the corner", {624, 468}, 400, 300, {624, 468}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitOnScreen(c.wanted, c.width, c.height, area), c.expected) << c.name;
    }
    // An empty ScreenRect means no screen is known, and the wanted position passes through
    // unchanged.
    EXPECT_EQ(fitOnScreen({5000, 5000}, 400, 300, ScreenRect{}), (sett::WindowPosition{5000, 5000}))
        << "no screen known";
}

TEST(WindowPlacement, OpcWindowByDefaultBelowTheMainWindowElseBesideIt) {
    const ScreenRect area{0, 0, 1024, 768};
    const ScreenRect main{0, 5, 442, 664};  // the main window, 1024×768
    struct Case {
        const char* name;
        ScreenRect mainFrame;
        sett::WindowPosition wanted;
        int width, height;
        sett::WindowPosition expected;
    };
    // The main frame ends at 5 + 664 = 669, and a 456-high window at 674 would reach 1130, past
    // 768. So it goes beside the frame at x 442 + 5 = 447, top 5. With a 900-wide frame, 905 + 340
    // passes 1024, so the window is fitted onto the screen at y 768 − 456 = 312.
    const Case cases[] = {
        {"fits below", {0, 5, 442, 300}, {0, 310}, 340, 450, {0, 310}},
        {"beside when below is off the screen", main, {0, 674}, 340, 456, {447, 5}},
        {"onto the screen when beside does not fit either",
         {0, 5, 900, 664},
         {0, 674},
         340,
         456,
         {0, 312}},
        {"no main window", {}, {0, 674}, 340, 456, {0, 312}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(placeBeside(c.wanted, c.mainFrame, c.width, c.height, area), c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace tav
