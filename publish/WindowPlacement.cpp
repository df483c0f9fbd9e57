#include "WindowPlacement.h"

#include <algorithm>

namespace tav {

namespace {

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

}  // namespace tav
