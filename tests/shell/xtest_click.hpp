// A real pointer click on an X display through XTest, as the user makes one
// (the X headers stay in their own translation unit: their macros clash).
#pragma once

namespace quorin::testing {

// Moves the pointer to root (x, y) and clicks button 1; false without a display.
bool xtest_click(const char* display, int x, int y);

}  // namespace quorin::testing
