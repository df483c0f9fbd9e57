#pragma once

#include "SettIni.h"

namespace tav {

// A rectangle of the desktop in pixels (a screen's available area, a window's frame).
struct ScreenRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// Where a window whose frame is `width` × `height` goes when it should stand at `wanted`: there,
// when it lies whole inside `area` (the screen's available area); otherwise moved by the least
// distance that brings it inside. A window larger than the area starts at the area's left or
// top edge, so that its caption and menu stay reachable. Positions stored for a larger monitor
// thus come back onto a smaller one.
sett::WindowPosition fitOnScreen(sett::WindowPosition wanted, int width, int height,
                                 const ScreenRect& area);

}  // namespace tav
