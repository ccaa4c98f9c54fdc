// The two tables: column set-up with per-column minimum widths, the header row and the body
// through a list clipper, so only the visible rows are built.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "ui/tables.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kestrove::ui {

namespace {

struct Column {
  const char* header;
  float width;
  float min_width;
};

constexpr ImGuiTableFlags kTableFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_Resizable | ImGuiTableFlags_SizingFixedFit |
                                        ImGuiTableFlags_ScrollY | ImGuiTableFlags_ScrollX | ImGuiTableFlags_BordersInnerV;
constexpr float kActionsMin = 230;

// The widths of columns 1 to 6 for this frame and the table's content width.
struct Widths {
  float column[6];
  float inner;
};

// Where the table keeps, per resizable column, the width it last gave it; a user's drag shows as
// a width that differs from it, and from then on the column keeps the user's width.
ImGuiID fit_key(ImGuiID table, int column) { return ImHashData(&column, sizeof column, table); }
constexpr float kUserWidth = -1;

// The initial widths, made narrower towards the minimums (each by its share of the room it can
// give) when they do not fit beside the actions in `visible`.
void fit_widths(const Column* cols, const float* current, const bool* user, float visible, float* out) {
  const float pad = 2 * ImGui::GetStyle().CellPadding.x;
  float room = visible - 7 * pad - kActionsMin;
  float want = 0, least = 0;
  for (int i = 0; i < 6; ++i) {
    if (user[i] || i == 0) {
      out[i] = std::max(current[i], cols[i].min_width);
      room -= out[i];
    } else {
      want += cols[i].width;
      least += cols[i].min_width;
    }
  }
  const float slack = want - least;
  const float give = slack > 0 ? std::clamp((room - least) / slack, 0.0f, 1.0f) : 1.0f;
  for (int i = 1; i < 6; ++i)
    if (!user[i]) out[i] = std::floor(cols[i].min_width + (cols[i].width - cols[i].min_width) * give);
}

// Column 7 takes what is left inside the table: the vertical scroll bar, when the rows need one,
// is not part of it, so the rows never scroll sideways just because they scroll down.
Widths plan_widths(ImGuiID id, const Column* cols, ImVec2 outer, std::size_t rows) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float pad = 2 * style.CellPadding.x;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  ImGuiTable* t = ImGui::TableFindByID(id);
  const bool seen = t && t->Columns.size() == 7;
  float current[6];
  bool user[6];
  for (int i = 0; i < 6; ++i) {
    current[i] = seen && t->Columns[i].WidthRequest > 0 ? t->Columns[i].WidthRequest : cols[i].width;
    const float given = storage->GetFloat(fit_key(id, i), 0);
    user[i] = i > 0 && seen && (given == kUserWidth || (given > 0 && std::abs(current[i] - given) > 0.5f));
  }
  // A drag is applied when the table begins, after this plan: take its width now.
  if (seen && t->ResizedColumn > 0 && t->ResizedColumn < 6 && t->ResizedColumnNextWidth != FLT_MAX) {
    current[t->ResizedColumn] = t->ResizedColumnNextWidth;
    user[t->ResizedColumn] = true;
  }
  const float content_h = kHeaderHeight + static_cast<float>(rows) * kRowHeight;
  Widths w{};
  // The toolkit's own choice of the last frame counts too, for rows that just fill the height.
  bool vbar = content_h > outer.y || (seen && t->InnerWindow && t->InnerWindow->ScrollbarY);
  float visible = outer.x - (vbar ? style.ScrollbarSize : 0);
  fit_widths(cols, current, user, visible, w.column);
  auto needed = [&] {
    float sum = 0;
    for (float c : w.column) sum += c + pad;
    return sum + kActionsMin + pad;
  };
  if (!vbar && needed() > visible && content_h > outer.y - style.ScrollbarSize) {
    // The sideways bar takes height, which brings the vertical one.
    vbar = true;
    visible -= style.ScrollbarSize;
    fit_widths(cols, current, user, visible, w.column);
  }
  w.inner = std::max(visible, needed());
  for (int i = 1; i < 6; ++i) storage->SetFloat(fit_key(id, i), user[i] ? kUserWidth : w.column[i]);
  return w;
}

void header_cell(int col, const char* text, bool right) {
  ImGui::TableSetColumnIndex(col);
  ImGui::TableSetBgColor(ImGuiTableBgTarget_CellBg, rgb(0xEFF2F6), col);
  FontScope font(12);
  const float h = ImGui::GetFontSize();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (kHeaderHeight - 2 * ImGui::GetStyle().CellPadding.y - h) / 2);
  const float w = ImGui::CalcTextSize(text).x;
  if (right) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x - w));
  } else if (std::string_view(text) == "状态" || std::string_view(text) == "操作") {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 8);
  }
  label(fmt::format("header/{}", col), text, 0x474E58);
}

// Columns, minimum widths, the header row. False when the table is not drawn.
bool begin_table(const char* id, const Column* cols, MainApp& app, ViewLists& lists, const char* all_hover) {
  const std::size_t rows = lists.listed.size();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float want = kHeaderHeight + static_cast<float>(rows) * kRowHeight + 2 + ImGui::GetStyle().ScrollbarSize;
  const ImVec2 outer(avail.x, std::min(avail.y, want));
  const ImGuiID table_id = ImGui::GetID(id);
  const Widths widths = plan_widths(table_id, cols, outer, rows);
  // Both stay pushed until end_table: the header fill is read when the row ends.
  ImGui::PushStyleColor(ImGuiCol_TableBorderLight, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_TableHeaderBg, ImVec4(0, 0, 0, 0));
  const bool open = ImGui::BeginTable(id, 7, kTableFlags, outer, widths.inner);
  if (!open) {
    ImGui::PopStyleColor(2);
    return false;
  }
  ImGui::TableSetupColumn("##check", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize, 44);
  for (int i = 1; i < 6; ++i)
    ImGui::TableSetupColumn(cols[i].header, ImGuiTableColumnFlags_WidthFixed, widths.column[i]);
  ImGui::TableSetupColumn(cols[6].header, ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_NoResize);
  // The toolkit has one global minimum; each column's own is applied to the dragged width, and
  // the columns the user left alone follow the window.
  ImGuiTable* t = ImGui::GetCurrentTable();
  for (int i = 0; i < 6; ++i)
    if (t->Columns[i].WidthRequest > 0) t->Columns[i].WidthRequest = widths.column[i];

  // The header row stays on top while the rows scroll under it.
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kHeaderHeight);
  ImGui::TableSetColumnIndex(0);
  {
    bool all = lists.all_selected(app);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                         (kHeaderHeight - 2 * ImGui::GetStyle().CellPadding.y - ImGui::GetFrameHeight()) / 2);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (44 - 2 * ImGui::GetStyle().CellPadding.x - ImGui::GetFrameHeight()) / 2);
    if (checkbox("tbl/header_check", "##all", &all, true, all_hover)) {
      if (all)
        select_ids(lists.view_ids, app.selected);
      else
        unselect_ids(lists.view_ids, app.selected);
    }
  }
  for (int i = 1; i < 7; ++i) header_cell(i, cols[i].header, i == 4);
  return true;
}

void end_table() {
  ImGui::EndTable();
  ImGui::PopStyleColor(2);
}

}  // namespace

void centre_in_row(float h) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (kRowHeight - 2 * ImGui::GetStyle().CellPadding.y - h) / 2);
}

void draw_sessions_table(MainApp& app, ViewLists& lists, RowRequests& requests) {
  static constexpr Column cols[] = {{"", 44, 44},           {"任务标题", 330, 160}, {"项目", 180, 90},
                                    {"最后活动", 110, 85},  {"预估大小", 100, 80}, {"状态", 110, 95},
                                    {"操作", 0, kActionsMin}};
  if (!begin_table("##sessions_table", cols, app, lists, "选择或取消选择当前筛选结果中的全部可操作会话"))
    return;
  const std::int64_t now = current_platform().now_filetime();
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(lists.listed.size()), kRowHeight);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      ImGui::TableNextRow(0, kRowHeight);
      // One session id can be listed twice; each row needs controls of its own.
      ImGui::PushID(row);
      draw_session_row(app, app.sessions[lists.listed[static_cast<std::size_t>(row)]], requests, now);
      ImGui::PopID();
    }
  }
  end_table();
}

void draw_deleted_table(MainApp& app, ViewLists& lists, RowRequests& requests) {
  static constexpr Column cols[] = {{"", 44, 44},           {"任务标题", 330, 160}, {"项目", 180, 90},
                                    {"删除时间", 125, 105}, {"预估大小", 100, 80}, {"状态", 95, 85},
                                    {"操作", 0, kActionsMin}};
  if (!begin_table("##deleted_table", cols, app, lists, "选择或取消选择当前筛选结果中的全部已删除会话"))
    return;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(lists.listed.size()), kRowHeight);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      ImGui::TableNextRow(0, kRowHeight);
      const auto r = static_cast<std::size_t>(row);
      draw_deleted_row(app, lists.listed[r], lists.keys[r], requests);
    }
  }
  end_table();
}

void draw_status_icon(std::string_view key, Badge badge, std::string_view hover) {
  ImGui::Dummy(ImVec2(18, 18));
  if (!ImGui::IsItemVisible()) return;
  probe_last(key, true, hover);
  hover_text(key, hover);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c = (ImGui::GetItemRectMin() + ImGui::GetItemRectMax()) * 0.5f;
  const ImU32 white = rgb(kWhite);
  switch (badge) {
    case Badge::Lock:
      dl->AddCircle(c + ImVec2(0, -2.5f), 3.8f, rgb(0x2D66AE), 0, 1.8f);
      dl->AddRectFilled(c + ImVec2(-5.25f, -1.75f), c + ImVec2(5.25f, 6.75f), rgb(0x2D66AE), 2);
      dl->AddCircleFilled(c + ImVec2(0, 2), 1.1f, white);
      break;
    case Badge::Check:
      dl->AddCircleFilled(c, 7, rgb(0x22915B));
      dl->AddLine(c + ImVec2(-3.2f, 0), c + ImVec2(-0.8f, 2.4f), white, 1.7f);
      dl->AddLine(c + ImVec2(-0.8f, 2.4f), c + ImVec2(3.8f, -3.0f), white, 1.7f);
      break;
    case Badge::Clock:
      dl->AddCircle(c, 6.5f, rgb(0xCA8423), 0, 1.7f);
      dl->AddLine(c, c + ImVec2(0, -3.7f), rgb(0xCA8423), 1.5f);
      dl->AddLine(c, c + ImVec2(3.0f, 1.5f), rgb(0xCA8423), 1.5f);
      break;
    case Badge::Question: {
      dl->AddCircleFilled(c, 7, rgb(0x848B95));
      ImFont* f = font_of_size(kSmall);
      if (!f) f = ImGui::GetFont();
      const ImVec2 size = f->CalcTextSizeA(kSmall, FLT_MAX, 0, "?");
      dl->AddText(f, kSmall, c - size * 0.5f, white, "?");
      break;
    }
    case Badge::Stored:
      dl->AddRectFilled(c + ImVec2(-6, -2), c + ImVec2(6, 6), rgb(0x2D70B8), 2);
      dl->AddLine(c + ImVec2(0, 3), c + ImVec2(0, -4), white, 1.6f);
      dl->AddLine(c + ImVec2(0, -4), c + ImVec2(-2.6f, -1.2f), white, 1.6f);
      dl->AddLine(c + ImVec2(0, -4), c + ImVec2(2.6f, -1.2f), white, 1.6f);
      break;
  }
}

}  // namespace kestrove::ui
