// The top panel (menu bar, the toolbar band) and the status bar.
#include <imgui.h>

#include <fmt/format.h>

#include "ui/theme.hpp"
#include "ui/toolbars.hpp"
#include "ui/views.hpp"
#include "ui/widgets.hpp"

namespace kestrove {

namespace ui {

// The menu bar, the separator (its line on the first of the item spacing's rows), the band.
float top_panel_height() {
  // With a 16-point font, FramePadding.y 3 and ItemSpacing.y 4, this is 16 + 6 + 4 + 42 = 68.
  const ImGuiStyle& s = ImGui::GetStyle();
  return ImGui::GetFontSize() + 2 * s.FramePadding.y + s.ItemSpacing.y + kBandHeight;
}

// The style values are read by Begin, so they are popped at once and the panel's contents keep the
// normal style. The caller must call End whatever this returns.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, ImGuiWindowFlags extra) {
  constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                           ImGuiWindowFlags_NoFocusOnAppearing;
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgbv(kPanelFill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  bool open = ImGui::Begin(id, nullptr, kPanelFlags | extra);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  return open;
}

namespace {

void draw_menus(MainApp& app) {
  // When there is no menu bar to draw, nothing was begun, so nothing is ended.
  if (!ImGui::BeginMenuBar()) return;
  const bool open_25991 = ImGui::BeginMenu("文件");
  // A closed menu records only its header under a "menu/…" key; the items of an open menu are
  // recorded inside its KeyScope.
  if (!open_25991) probe_last("menu/文件", true, "文件");
  if (open_25991) {
    KeyScope scope("menu/文件");
    // Rescanning is disabled while the current source is already in the scanning set.
    const bool can_scan = !app.scanning.count(app.current_source);
    // The shortcut texts are shown only: F5 is bound to nothing, Alt+F4 is the system's close.
    if (ImGui::MenuItem("重新扫描当前来源", "F5", false, can_scan)) app.start_scan(app.current_source, true);
    probe_last("重新扫描当前来源", can_scan, "重新扫描当前来源");
    ImGui::Separator();
    if (ImGui::MenuItem("退出", "Alt+F4")) app.close_command = true;
    probe_last("退出", true, "退出");
    ImGui::EndMenu();
  }
  const bool open_36873 = ImGui::BeginMenu("选项");
  if (!open_36873) probe_last("menu/选项", true, "选项");
  if (open_36873) {
    KeyScope scope("menu/选项");
    if (ImGui::MenuItem("删除与存储设置…")) {
      // The settings window edits a copy, so the live settings stay unchanged until that window
      // applies the draft.
      app.settings_draft = app.settings;
      app.show_settings = true;
    }
    probe_last("删除与存储设置…", true, "删除与存储设置…");
    ImGui::EndMenu();
  }
  const bool open_24110 = ImGui::BeginMenu("帮助");
  if (!open_24110) probe_last("menu/帮助", true, "帮助");
  if (open_24110) {
    KeyScope scope("menu/帮助");
    if (ImGui::MenuItem("关于 Kestrove")) app.show_about = true;
    probe_last("关于 Kestrove", true, "关于 Kestrove");
    ImGui::EndMenu();
  }
  // Formatted only once, on the first call.
  static const std::string version = fmt::format("Kestrove  {}", "0.7.9");
  const float w = ImGui::CalcTextSize(version.c_str()).x;
  ImGui::SameLine();
  // Right-aligns the version: the right edge of the content less the text width and one item
  // spacing.
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - w - ImGui::GetStyle().ItemSpacing.x);
  label("menu/version", version, kStrong);
  ImGui::EndMenuBar();
}

}  // namespace

}  // namespace ui

void draw_top_panel(MainApp& app) {
  using namespace ui;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float h = top_panel_height();
  // Zero padding lets the band fill run across the full width of the viewport.
  if (begin_panel("##top_panel", vp->Pos, ImVec2(vp->Size.x, h), ImVec2(0, 0), ImGuiWindowFlags_MenuBar)) {
    draw_menus(app);
    ImGui::Separator();
    probe_last("separator", true, "");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The band: a fill under the source toolbar, margins 8 and 7.
    const ImVec2 band_min = ImGui::GetCursorScreenPos();
    const ImVec2 band_max(band_min.x + vp->Size.x, band_min.y + kBandHeight);
    dl->AddRectFilled(band_min, band_max, rgb(kBandFill));
    // The toolbar starts 8 in from the left and 7 down; it is given band_max.x − 8 as its right
    // limit, so the left and right margins are equal.
    ImGui::SetCursorScreenPos(ImVec2(band_min.x + 8, band_min.y + 7));
    probe_rect("band", band_min, band_max, true, "");
    draw_source_toolbar(app, band_max.x - 8);
  }
  // End is called even when begin_panel returned false, because ImGui requires End after every
  // Begin.
  ImGui::End();
}

void draw_status_bar(MainApp& app) {
  using namespace ui;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The bar takes the bottom kStatusHeight points of the viewport.
  const ImVec2 pos(vp->Pos.x, vp->Pos.y + vp->Size.y - kStatusHeight);
  if (begin_panel("##status_bar", pos, ImVec2(vp->Size.x, kStatusHeight), ImVec2(8, 0), 0)) {
    // The top border is drawn in screen coordinates along the bar's upper edge.
    ImGui::GetWindowDrawList()->AddLine(pos, ImVec2(pos.x + vp->Size.x, pos.y), ImGui::GetColorU32(ImGuiCol_Separator));
    FontScope small(kSmall);
    // Centres the small font vertically: in a 24-point bar an 11-point font starts at y 6.5.
    ImGui::SetCursorPosY((kStatusHeight - ImGui::GetFontSize()) / 2);
    label("status/dot", "●");
    if (!app.status.empty()) {
      ImGui::SameLine();
      label("status/text", app.status);
    }
  }
  ImGui::End();
}

}  // namespace kestrove
