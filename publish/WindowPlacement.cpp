/*
 * Moves a window position so that the window's frame lies inside a screen area, shifting each axis
 * as little as possible, and offers a place to the right of the main window when the wanted place
 * does not fit.
 */
#include "publish/WindowPlacement.h"

#include <algorithm>

namespace tav {

namespace {

// For wanted 1900, size 400 and an area starting at 0 with width 1920, the result is 1520; a
// window as large as the area or larger keeps the area's start.
int fitAxis(int wanted, int size, int areaStart, int areaSize) {
    if (size >= areaSize) {
        return areaStart;
    }
    return std::clamp(wanted, areaStart, areaStart + areaSize - size);
}

}  // namespace

sett::WindowPosition fitOnScreen(sett::WindowPosition wanted, int width, int height,
                                 const ScreenRect& area) {
    if (area.width <= 0 || area.height <= 0) {
        return wanted;  // no screen known: nothing to fit into
    }
    return {fitAxis(wanted.left, width, area.left, area.width),
            fitAxis(wanted.top, height, area.top, area.height)};
}

sett::WindowPosition placeBeside(sett::WindowPosition wanted, const ScreenRect& mainFrame,
                                 int width, int height, const ScreenRect& area) {
    const auto fits = [&](sett::WindowPosition at) {
        return fitOnScreen(at, width, height, area) == at;
    };
    if (fits(wanted) || mainFrame.width <= 0) {
        return fitOnScreen(wanted, width, height, area);
    }
    const sett::WindowPosition right{mainFrame.left + mainFrame.width + 5, mainFrame.top};
    if (fits(right)) {
        return right;
    }
    return fitOnScreen(wanted, width, height, area);
}

}  // namespace tav
