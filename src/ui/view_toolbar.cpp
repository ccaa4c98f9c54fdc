// The view strip: the two tabs with their counts, select all / invert, the bulk button, clear
// selection, the search field and the listed count with the size total.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "ui/format.hpp"
#include "ui/theme.hpp"
#include "ui/toolbars.hpp"
#include "ui/widgets.hpp"

namespace kestrove::ui {

namespace {

// The strip's row height; the child is kRow + 14 tall, which leaves room for 7 of padding above
// and below.
constexpr float kRow = 28;

// A tab looks pressed while its view is active; a click on the other one switches.
bool tab(std::string_view key, const std::string& text, bool active, float row_y) {
  // The tab is the font height plus 4 on each side, and the text width plus 9 on each side.
  const float h = ImGui::GetFontSize() + 2 * 4;
  const ImVec2 size(ImGui::CalcTextSize(text.c_str()).x + 2 * 9, h);
  centre_on_row(row_y, h);
  int colors = 0;
  if (active) {
    for (ImGuiCol c : {ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive}) ImGui::PushStyleColor(c, rgbv(kAccent));
    ImGui::PushStyleColor(ImGuiCol_Text, rgbv(kWhite));
    // Counts the colour pushes so the pop matches; an inactive tab pushes none.
    colors = 4;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
  bool clicked = ImGui::Selectable(text.c_str(), active, 0, size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(colors);
  probe_last(key, true, text);
  // A click on the tab that is already active returns false, so the view is not reloaded.
  return clicked && !active;
}

// The selection is cleared because it holds ids of the view being left. The deleted view reloads
// its records and bumps lists_revision. The current view starts a scan with false as its second
// argument, where the menu's rescan passes true.
void switch_view(MainApp& app, ListView to) {
  app.view = to;
  app.selected.clear();
  if (to == ListView::Deleted) {
    app.deleted = load_deleted_records(app.settings, app.services);
    ++app.lists_revision;
  } else {
    app.start_scan(app.current_source, false);
  }
}

}  // namespace

bool draw_view_toolbar(MainApp& app, ViewLists& lists) {
  KeyScope scope("tb");
  ImGui::PushStyleColor(ImGuiCol_ChildBg, rgbv(kWhite));
  ImGui::PushStyleColor(ImGuiCol_Border, rgbv(0xDADEE4));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 7));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::BeginChild("##view_strip", ImVec2(ImGui::GetContentRegionAvail().x, kRow + 14), true,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  // The border, padding and background values are read by BeginChild, so they are popped right
  // after it.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  // Every item in the strip is centred on this y, the top of the child's content after its
  // padding.
  const float row_y = ImGui::GetCursorPosY();
  const float btn_h = ImGui::GetFrameHeight();

  const bool current = app.view == ListView::Current;
  if (tab("tab/current", fmt::format("现有会话  {}", lists.current_count), current, row_y))
    switch_view(app, ListView::Current);
  ImGui::SameLine();
  if (tab("tab/deleted", fmt::format("已删除  {}", lists.deleted_count), !current, row_y))
    switch_view(app, ListView::Deleted);

  ImGui::SameLine();
  centre_on_row(row_y, kRow - 8);
  vertical_separator(kRow - 8);

  // Select all and invert are disabled when the view lists no ids.
  const bool any = !lists.view_ids.empty();
  ImGui::SameLine();
  centre_on_row(row_y, btn_h);
  if (button("select_all", "全选", any)) select_ids(lists.view_ids, app.selected);
  ImGui::SameLine();
  centre_on_row(row_y, btn_h);
  if (button("invert", "反选", any)) invert_ids(lists.view_ids, app.selected);

  ImGui::SameLine();
  centre_on_row(row_y, kRow - 8);
  vertical_separator(kRow - 8);

  // The view may have switched above: its new text, and k from the emptied selection.
  const std::size_t k = lists.selected_count(app);
  const WriteCommand bulk_command = app.view == ListView::Deleted ? WriteCommand::Restore : WriteCommand::Delete;
  // The bulk button is usable only when something is selected and the app does not refuse the
  // command that matches the view: Restore in the deleted view, Delete otherwise.
  const bool writable = k > 0 && !app.write_refusal(bulk_command);
  std::string bulk_text;
  const char* bulk_hover = "";
  // The deleted view offers restore. The current view offers a move into recoverable storage when
  // recovery copies are kept, and otherwise a permanent delete.
  if (app.view == ListView::Deleted) {
    bulk_text = fmt::format("恢复所选 ({})", k);
    bulk_hover = "将所选会话恢复到原位置";
  } else if (app.settings.keep_recovery_copies) {
    bulk_text = fmt::format("删除所选 ({})", k);
    bulk_hover = "将所选会话移入可恢复存储";
  } else {
    bulk_text = fmt::format("永久删除 ({})", k);
    bulk_hover = "永久删除所选会话，不保留恢复副本";
  }
  ButtonLook bulk_look;
  bulk_look.fill = kPrimary;
  bulk_look.text_color = kWhite;
  ImGui::SameLine();
  centre_on_row(row_y, btn_h);
  // The last argument limits the hover text to when the button is enabled.
  const bool bulk = button("bulk", bulk_text.c_str(), writable, bulk_hover, bulk_look, true);

  // The clear button appears only while k > 0, so the items after it shift when the selection
  // empties.
  if (k > 0) {
    ImGui::SameLine();
    centre_on_row(row_y, btn_h);
    if (button("clear", "取消选择", true)) app.selected.clear();
  }

  ImGui::SameLine();
  centre_on_row(row_y, kRow - 8);
  vertical_separator(kRow - 8);

  ImGui::SameLine();
  centre_on_row(row_y, kRow);
  // The vertical frame padding makes the field kRow tall: with a 16-point font it is (28 − 16) / 2
  // = 6 on each side.
  ImGui::SetNextItemWidth(300);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(9, (kRow - ImGui::GetFontSize()) / 2));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, rgbv(kWhite));
  ImGui::InputTextWithHint("##search", "搜索任务标题、项目或会话 ID", &app.search);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  if (ImGui::IsItemHovered())
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), rgb(0x5C8BBE));
  probe_last("search", true, app.search);

  const std::string summary = fmt::format("{} 项   {}", lists.listed.size(), format_size(lists.total_bytes));
  const float w = ImGui::CalcTextSize(summary.c_str()).x;
  ImGui::SameLine();
  // Right-aligns the summary, but never moves it left of the cursor, so it cannot overlap the
  // search field.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  // The line's text baseline already carries the search field's padding.
  ImGui::SetCursorPosY(row_y);
  label("summary", summary);

  ImGui::EndChild();
  // The caller acts on the bulk click; the strip itself only reports it.
  return bulk;
}

}  // namespace kestrove::ui
