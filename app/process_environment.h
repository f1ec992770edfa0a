#pragma once
// What the program learns from the process it runs in before the window exists.
#include <string>

namespace app {

// With no display to show a window on (neither DISPLAY nor WAYLAND_DISPLAY) and no
// platform chosen by QT_QPA_PLATFORM, the window runs on the offscreen platform.
// Call before the application object exists. True when it chose offscreen.
bool ChooseOffscreenWithoutDisplay();

// Every connection holds a descriptor, and the default soft limit (1,024) is far
// below what a busy listener may hold open: raise it to the hard limit.
void RaiseOpenFileLimit();

}  // namespace app
