/*
 * Opens and closes the floating windows the views draw. Both begin functions centre the window on
 * the main viewport (every frame when anchored, else only when it appears), tint its border and
 * skip saved settings. end_window reports the window's outer rectangle to an attached probe, then
 * ends it; it must follow each begin call whatever that returned, since it holds the only
 * ImGui::End.
 */
#include "ui/windows.hpp"

#include <algorithm>
#include <cfloat>

#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kestrove::ui {

namespace {

bool begin_window(const char* title, bool* open, ImGuiWindowFlags flags, bool anchored) {
  if (anchored) {
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    flags |= ImGuiWindowFlags_NoMove;
  } else {
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  }
  ImGui::PushStyleColor(ImGuiCol_Border, rgbv(kWindowBorder));
  const bool shown = ImGui::Begin(title, open, flags | ImGuiWindowFlags_NoSavedSettings);
  // Popped right after Begin, so only the window frame takes the colour, not its items.
  ImGui::PopStyleColor();
  return shown;
}

}  // namespace

bool begin_fixed_window(std::string_view, const char* title, float w, float h, bool* open, bool anchored) {
  // With AlwaysAutoResize the window grows around exactly this content size plus padding.
  ImGui::SetNextWindowContentSize(ImVec2(w, h));
  return begin_window(title, open,
                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse, anchored);
}

bool begin_auto_window(std::string_view, const char* title, float width, bool* open, bool anchored) {
  // The width is the window's outer width.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
  ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize;
  if (anchored) flags |= ImGuiWindowFlags_NoCollapse;
  return begin_window(title, open, flags, anchored);
}

void end_window(std::string_view key) {
  if (probe()) {
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    probe_rect(key, pos, ImVec2(pos.x + size.x, pos.y + size.y), true, "");
  }
  ImGui::End();
}

void centre_next(float w) {
  const float left = ImGui::GetWindowContentRegionMin().x;
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Clamped to the left edge when too wide: left 8, right 208, w 300 gives 8, not -42.
  ImGui::SetCursorPosX(std::max(left, left + (right - left - w) / 2));
}

void align_right(float w) {
  // Never moves left of the cursor, so earlier items on the line are not overlapped.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
}

float button_width(const char* label) { return ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x; }

}  // namespace kestrove::ui
