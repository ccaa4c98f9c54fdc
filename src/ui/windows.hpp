#pragma once
// Set-up shared by the floating windows.
#include <imgui.h>

#include <string_view>

namespace kestrove::ui {

// An anchored window (centred, not movable) or a free one, whose content area is exactly w x h.
// `open` gives it a close button. Reports the window as "win/<key>".
bool begin_fixed_window(std::string_view key, const char* title, float w, float h, bool* open, bool anchored);
// A window `width` wide whose height follows its content.
bool begin_auto_window(std::string_view key, const char* title, float width, bool* open, bool anchored);
void end_window(std::string_view key);

// Centres the next item of width `w` in the window.
void centre_next(float w);
// A button at the right edge of the window's content.
void align_right(float w);
float button_width(const char* label);

}  // namespace kestrove::ui
