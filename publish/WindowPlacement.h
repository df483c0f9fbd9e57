#pragma once

#include "common/SettIni.h"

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

// The OPC window's default place: `wanted` (below the main window) when it fits there; else to
// the right of the main window's frame `mainFrame`, top edges aligned, when it fits there (the
// main window stays on top of other windows, so a window moved under it would be hidden); else
// fitOnScreen(wanted).
sett::WindowPosition placeBeside(sett::WindowPosition wanted, const ScreenRect& mainFrame,
                                 int width, int height, const ScreenRect& area);

}  // namespace tav
