// The source toolbar: the source combo with each source's count, the scan button and the
// settings button at the right end.
#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "ui/theme.hpp"
#include "ui/toolbars.hpp"
#include "ui/widgets.hpp"

namespace kestrove::ui {

namespace {

// The combo lists sources in this order.
constexpr AgentSource kSources[] = {AgentSource::Codex, AgentSource::ClaudeCode, AgentSource::Cursor};
constexpr float kRow = 28;

// A scanned source shows its session count. Otherwise it shows whether a scan is running.
std::string combo_entry(const MainApp& app, AgentSource src) {
  if (app.scanned.count(src)) {
    auto n = std::count_if(app.sessions.begin(), app.sessions.end(), [&](const SessionRecord& r) { return r.agent == src; });
    return fmt::format("{}  ({})", agent_label(src), n);
  }
  return fmt::format("{}  ({})", agent_label(src), app.scanning.count(src) ? "扫描中" : "未扫描");
}

}  // namespace

// This vertically centres an item of height item_h in a row kRow high that starts at row_y.
void centre_on_row(float row_y, float item_h) { ImGui::SetCursorPosY(row_y + (kRow - item_h) / 2); }

void draw_source_toolbar(MainApp& app, float right_x) {
  KeyScope scope("source");
  // The vertical padding makes each frame exactly kRow high: font size plus twice the padding is
  // 28.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(9, (kRow - ImGui::GetFontSize()) / 2));
  const float row_y = ImGui::GetCursorPosY();
  const float x0 = ImGui::GetCursorPosX();

  ImGui::AlignTextToFramePadding();
  label("caption", "会话来源：");
  ImGui::SameLine(x0 + 70);

  const AgentSource old = app.current_source;
  ImGui::SetNextItemWidth(170);
  ImGui::PushStyleColor(ImGuiCol_Header, rgbv(kAccent));
  const std::string preview(agent_label(app.current_source));
  const bool open = ImGui::BeginCombo("##source_combo", preview.c_str());
  if (!open) probe_last("combo", true, preview);
  if (open) {
    for (AgentSource src : kSources) {
      const bool current = src == app.current_source;
      const std::string text = combo_entry(app, src);
      if (current) ImGui::PushStyleColor(ImGuiCol_Text, rgbv(kWhite));
      ImGui::PushID(static_cast<int>(src));
      if (ImGui::Selectable(text.c_str(), current)) app.current_source = src;
      ImGui::PopID();
      if (current) ImGui::PopStyleColor();
      probe_last(fmt::format("combo/{}", agent_label(src)), true, text);
    }
    ImGui::EndCombo();
  }
  ImGui::PopStyleColor();

  // Switching source drops the selection, since it refers to the old source's rows. A scan starts
  // only in the current-sessions view, and it is called with false, unlike the scan button.
  if (app.current_source != old) {
    app.selected.clear();
    app.scan_started_at = app.services.now();
    if (app.view == ListView::Current) app.start_scan(app.current_source, false);
  }

  ImGui::SameLine();
  const bool scanning = app.scanning.count(app.current_source) > 0;
  const char* scan_label = scanning ? "扫描中…" : "扫描";
  const float natural = ImGui::CalcTextSize(scan_label).x + 2 * ImGui::GetStyle().FramePadding.x;
  ButtonLook scan_look;
  // The scan button is at least 68 wide, so its width barely moves when its label changes.
  scan_look.size = ImVec2(std::max(68.0f, natural), kRow);
  if (button("scan", scan_label, !scanning, {}, scan_look)) app.start_scan(app.current_source, true);

  const char* settings_label = "删除设置…";
  const float settings_w = ImGui::CalcTextSize(settings_label).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SameLine();
  const float window_x = ImGui::GetWindowPos().x - ImGui::GetScrollX();
  // right_x is converted into window coordinates by removing the window position and the scroll.
  // The max keeps the button from overlapping the scan button when the row is narrow.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right_x - window_x - settings_w));
  centre_on_row(row_y, kRow);
  if (button("settings", settings_label, true, "设置恢复副本及每个 Agent 的存储目录")) {
    // Opening settings copies the live settings into the draft, so edits left from an earlier
    // cancelled session are discarded.
    app.settings_draft = app.settings;
    app.show_settings = true;
  }
  ImGui::PopStyleVar();
}

}  // namespace kestrove::ui
