// The central panel: the view strip, then the table of the current view, its loading or empty
// state; the row requests are carried out after the table.
#include <imgui.h>

#include <cmath>

#include <fmt/format.h>

#include "ui/filter.hpp"
#include "ui/tables.hpp"
#include "ui/theme.hpp"
#include "ui/toolbars.hpp"
#include "ui/views.hpp"
#include "ui/widgets.hpp"

namespace kestrove {

namespace ui {

namespace {

// Centres text by measuring it in the requested font, which is set up before the measurement so
// the width matches. A px of 0 or less keeps the current font. The x is (content max + content min
// − width) / 2, clamped at 0 so text wider than the window starts at the left edge. For example,
// with a content region from 8 to 808 and text 200 wide: (808 + 8 − 200) / 2 = 308, which puts the
// text's middle at 408.
void centred(std::string_view key, std::string_view text, std::optional<std::uint32_t> color, float px) {
  std::optional<FontScope> font;
  if (px > 0) font.emplace(px);
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowContentRegionMin().x - w) / 2));
  label(key, text, color);
}

// 70 points under the view strip and 5 between the lines, as gaps between the items.
void draw_empty_state(const char* title, const char* hint) {
  gap_below_last_item(70);
  centred("empty/title", title, 0x414750, 16);
  gap_below_last_item(5);
  centred("empty/hint", hint, 0x70767E, 0);
}

// Picks the phase line by whole seconds since the scan started: under 2 gives the first text, 2 to
// 4 the second, and 5 or more the third. A negative elapsed time counts as 0.
const char* loading_phase(const MainApp& app) {
  const auto elapsed = app.services.now() - app.scan_started_at;
  const auto e = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (e < 2) return "正在发现本机 Agent 数据目录…";
  if (e < 5) return "正在读取会话标题、大小和最后活动时间…";
  return "会话较多，正在整理扫描结果…";
}

// The spinner is a 28×28 Dummy item, centred the same way as centred, and its arc is stroked on
// that item's rectangle, so probe_last sees a real item.
void draw_loading_state(const MainApp& app) {
  vspace(90);
  const float avail = ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowContentRegionMin().x;
  ImGui::SetCursorPosX((avail - 28) / 2);
  ImGui::Dummy(ImVec2(28, 28));
  probe_last("loading/spinner", true, "");
  {
    const ImVec2 c((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                   (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
    // The angle advances 6 radians per second of ImGui time. The arc spans 1.5π, three quarters of
    // a turn, with radius 12, so it stays inside the 28-point box.
    const float a = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, 12, a, a + 1.5f * 3.14159265f, 24);
    dl->PathStroke(rgb(kAccent), 0, 3);
  }
  // Each vspace subtracts ItemSpacing.y, so the visible gap is exactly the stated number of
  // points.
  vspace(14 - ImGui::GetStyle().ItemSpacing.y);
  centred("loading/title", fmt::format("正在扫描 {}", agent_label(app.current_source)), std::nullopt, kHeading);
  centred("loading/phase", loading_phase(app), std::nullopt, 0);
  vspace(12 - ImGui::GetStyle().ItemSpacing.y);
  centred("loading/hint", "扫描为只读操作；不会在后台自动删除或移动会话。", std::nullopt, kSmall);
}

// A true result from the toolbar is its bulk action; here it only opens the delete confirmation,
// which counts the selection itself. The view is checked again afterwards because the toolbar may
// have switched it, and the lists were built for the old view.
void draw_current_view(MainApp& app, ViewLists& lists) {
  if (draw_view_toolbar(app, lists)) app.show_delete_confirm = true;
  probe_last("tb/strip", true, "");
  if (app.view != ListView::Current) return;  // switched: the next frame draws the other view
  RowRequests requests;
  // The table comes first, so listed rows stay visible while their source is rescanned. The
  // spinner shows only when nothing is listed and the source is scanning. The empty state also
  // covers a search that matches nothing.
  if (!lists.listed.empty()) {
    vspace(8 - ImGui::GetStyle().ItemSpacing.y);
    draw_sessions_table(app, lists, requests);
    // A row's delete request replaces the whole selection with that one id, so the confirmation
    // counts and deletes just that session.
    if (requests.pending_delete) {
      app.selected.clear();
      app.selected.insert(std::move(*requests.pending_delete));
      app.show_delete_confirm = true;
    }
  } else if (app.scanning.count(app.current_source)) {
    draw_loading_state(app);
  } else {
    draw_empty_state("没有匹配的现有会话", "尝试切换会话来源、清除搜索条件或重新扫描。");
  }
}

void draw_deleted_view(MainApp& app, ViewLists& lists) {
  const bool bulk = draw_view_toolbar(app, lists);
  probe_last("tb/strip", true, "");
  if (app.view != ListView::Deleted) return;
  if (lists.listed.empty()) {
    draw_empty_state("没有可恢复的会话", "已删除的会话会显示在这里，直到恢复或彻底删除。");
    return;
  }
  RowRequests requests;
  vspace(8 - ImGui::GetStyle().ItemSpacing.y);
  draw_deleted_table(app, lists, requests);
  // A single restore runs at once, with no confirmation. A purge only records its index and
  // operation id for a confirmation, and an index outside deleted is dropped.
  if (requests.pending_restore) app.restore_entry(*requests.pending_restore);
  if (requests.purge && *requests.purge < app.deleted.size())
    app.pending_purge = PendingPurge{*requests.purge, app.deleted[*requests.purge].manifest.operation_id};
  // The bulk restore runs after the row requests and then empties the whole selection.
  if (bulk) restore_selected_listed(app, lists.listed);
}

}  // namespace

}  // namespace ui

// The panel spans the viewport between the top panel and the status bar. End is called whatever
// begin_panel returns, as ImGui's Begin/End pairing requires.
void draw_central_view(MainApp& app) {
  using namespace ui;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float top = top_panel_height();
  const ImVec2 pos(vp->Pos.x, vp->Pos.y + top);
  const ImVec2 size(vp->Size.x, vp->Size.y - top - kStatusHeight);
  if (begin_panel("##central", pos, size, ImVec2(8, 8), ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    KeyScope scope("");
    vspace(12 - ImGui::GetStyle().ItemSpacing.y);
    ViewLists& lists = view_lists();
    // This runs every frame before either view draws; the lists are rebuilt only when their inputs
    // change.
    lists.build(app);
    if (app.view == ListView::Current)
      draw_current_view(app, lists);
    else
      draw_deleted_view(app, lists);
  }
  ImGui::End();
}

}  // namespace kestrove
