// The body rows of both tables. Buttons only leave requests; nothing here changes the lists.
#include <imgui.h>

#include <fmt/format.h>

#include "quarantine/jsonl_scanner.hpp"
#include "ui/format.hpp"
#include "ui/tables.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kestrove::ui {

namespace {

// The key prefix of a row, built only for a probe.
std::string row_key(std::string_view id) { return probe() ? fmt::format("row/{}", id) : std::string(); }

// Small buttons. A missing colour keeps the default text colour.
ButtonLook small_look(std::optional<std::uint32_t> color) {
  ButtonLook look;
  look.style = ButtonStyle::Small;
  look.text_color = color;
  return look;
}

// The offset is the free width minus the text width, clamped at 0, so a text wider than the cell
// starts at its left edge.
void right_aligned(std::string_view key, const std::string& text, std::string_view hover) {
  const float w = ImGui::CalcTextSize(text.c_str()).x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x - w));
  centre_in_row(ImGui::GetFontSize());
  label(key, text);
  hover_text(key, hover);
}

// It pushes a tighter item spacing for the badges. Each caller pops it with PopStyleVar once its
// last badge is drawn.
void begin_badges() {
  centre_in_row(18);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 8);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(3, ImGui::GetStyle().ItemSpacing.y));
}

// 44 is the fixed width of the table's first column. The offset centres a frame-height box inside
// what is left after cell padding.
bool centred_checkbox(std::string_view key, bool* value, bool enabled, std::string_view hover) {
  centre_in_row(ImGui::GetFrameHeight());
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (44 - 2 * ImGui::GetStyle().CellPadding.x - ImGui::GetFrameHeight()) / 2);
  return checkbox(key, "##sel", value, enabled, hover);
}

}  // namespace

// The checks run in order, and the first match wins. A pinned session reports pinned even with no
// root confirmed. A Ready session gets the delete text, worded by whether copies are kept and
// whether it is a Cursor session.
std::string_view session_reason(const SessionRecord& r, bool root_confirmed, bool safe_mode, bool keep_copies) {
  if (r.pinned) return "该会话已在来源中标记为保留，已自动锁定";
  if (!root_confirmed) return "请先确认隔离根目录";
  if (safe_mode) return "安全模式已禁用写操作";
  const bool cursor = r.agent == AgentSource::Cursor;
  switch (r.protection) {
    case ProtectionState::Active:
      return cursor ? "请先完全退出 Cursor；运行中的数据库已自动保护" : "最近仍在活动，已自动保护";
    case ProtectionState::Unverified:
      return "格式未通过安全校验，已禁用写操作";
    case ProtectionState::Ready:
      break;
  }
  // Without recovery copies a delete is permanent: no text may promise a restore then.
  if (!keep_copies)
    return cursor ? "永久删除关联数据库记录和独占 transcript，不保留可恢复副本" : "永久删除，不保留可恢复副本";
  return cursor ? "删除关联数据库记录和独占 transcript；可从“已删除”恢复" : "删除后可从“已删除”视图恢复";
}

void draw_session_row(MainApp& app, const SessionRecord& r, RowRequests& requests, std::int64_t now) {
  // row_key is empty unless probing, so the scope adds nothing in normal drawing.
  const std::string key = row_key(r.session_id);
  KeyScope scope(key);
  // The session id goes onto the ID stack, so the fixed control names in each row stay distinct.
  ImGui::PushID(r.session_id.c_str(), r.session_id.c_str() + r.session_id.size());
  const bool actionable = is_actionable(r);
  const bool root = app.settings.root_confirmed;
  // A row can be selectable yet not deletable: the delete button also needs write_refusal to raise
  // no objection.
  const bool deletable = actionable && !app.write_refusal(WriteCommand::Delete);
  const bool keep_copies = app.settings.keep_recovery_copies;
  const std::string_view reason = session_reason(r, root, app.safe_mode, keep_copies);

  ImGui::TableSetColumnIndex(0);
  bool ticked = app.selected.contains(r.session_id);
  // A disabled checkbox explains itself with the same reason text that the delete button uses.
  if (centred_checkbox("check", &ticked, actionable, actionable ? std::string_view("选择此会话") : reason)) {
    if (ticked)
      app.selected.insert(r.session_id);
    else
      app.selected.erase(r.session_id);
  }

  ImGui::TableSetColumnIndex(1);
  centre_in_row(ImGui::GetFontSize());
  cut_text("title", r.title, ImGui::GetContentRegionAvail().x);

  ImGui::TableSetColumnIndex(2);
  centre_in_row(ImGui::GetFontSize());
  cut_text("project", r.project_label, ImGui::GetContentRegionAvail().x, std::nullopt, false);
  if (ImGui::IsItemHovered()) {
    // The hover prefers the full project path and falls back to the label when the session has no
    // path.
    const std::string hover = r.project_path ? display_text(r.project_path->native()) : r.project_label;
    hover_text("project", hover);
  }

  ImGui::TableSetColumnIndex(3);
  centre_in_row(ImGui::GetFontSize());
  label("time", relative_time(now, r.last_activity));

  ImGui::TableSetColumnIndex(4);
  right_aligned("size", format_size(r.bytes),
                r.agent == AgentSource::Cursor
                    ? "当前可直接归属的 transcript 与会话元数据；共享内容块、附件和备份计入顶部总占用"
                    : "根据该会话独立文件大小估算");

  ImGui::TableSetColumnIndex(5);
  begin_badges();
  // The lock badge comes first and shares the line with the protection badge.
  if (r.pinned) {
    draw_status_icon("badge0", Badge::Lock,
                     fmt::format("已在 {} 中置顶或命名保留，默认锁定，不会被选择或删除", agent_label(r.agent)));
    ImGui::SameLine();
  }
  switch (r.protection) {
    case ProtectionState::Ready:
      draw_status_icon("badge1", Badge::Check,
                       r.pinned       ? "会话数据关联已验证"
                       : keep_copies ? "可以删除；删除后可从“已删除”恢复"
                                     : "可以删除；不保留可恢复副本");
      break;
    case ProtectionState::Active:
      draw_status_icon("badge2", Badge::Clock,
                       r.agent == AgentSource::Cursor ? "Cursor 正在运行，当前会话已保护" : "会话最近仍在使用，暂不可删除");
      break;
    case ProtectionState::Unverified:
      draw_status_icon("badge3", Badge::Question, "数据格式或关联关系未验证，已禁止删除");
      break;
  }
  // This pops the spacing that begin_badges pushed.
  ImGui::PopStyleVar();

  ImGui::TableSetColumnIndex(6);
  centre_in_row(ImGui::GetFontSize());
  // Restore and purge are always disabled for live sessions. Only delete can leave a request.
  button("restore", "恢复", false, "会话仍存在，无需恢复", small_look(std::nullopt));
  ImGui::SameLine();
  // A later row of the same frame replaces an earlier request.
  if (button("delete", "删除", deletable, reason, small_look(kLink))) requests.pending_delete = r.session_id;
  ImGui::SameLine();
  button("purge", "彻底删除", false, "请先删除到可恢复存储后再彻底删除", small_look(std::nullopt));
  ImGui::PopID();
}

void draw_deleted_row(MainApp& app, std::size_t index, std::string_view key, RowRequests& requests) {
  // An index past the deleted list draws nothing and pushes no scope or ID.
  if (index >= app.deleted.size()) return;
  const Manifest& m = app.deleted[index].manifest;
  const std::string pkey = row_key(key);
  KeyScope scope(pkey);
  ImGui::PushID(key.data(), key.data() + key.size());
  const bool root = app.settings.root_confirmed;
  const bool may_restore = !app.write_refusal(WriteCommand::Restore);
  const bool may_purge = !app.write_refusal(WriteCommand::Purge);

  ImGui::TableSetColumnIndex(0);
  bool ticked = app.selected.contains(key);
  // Deleted rows are always selectable, whatever the write state.
  if (centred_checkbox("check", &ticked, true, "选择此已删除会话")) {
    if (ticked)
      app.selected.insert(key);
    else
      app.selected.erase(key);
  }

  ImGui::TableSetColumnIndex(1);
  centre_in_row(ImGui::GetFontSize());
  // An untitled record shows a generated name built from its short id.
  if (m.title.empty())
    cut_text("title", fmt::format("未命名会话 {}", short_id(m.session_id)), ImGui::GetContentRegionAvail().x);
  else
    cut_text("title", m.title, ImGui::GetContentRegionAvail().x);

  ImGui::TableSetColumnIndex(2);
  centre_in_row(ImGui::GetFontSize());
  cut_text("project", m.project_label.empty() ? std::string_view("未知项目") : std::string_view(m.project_label),
           ImGui::GetContentRegionAvail().x, std::nullopt, false);
  if (m.project_path && ImGui::IsItemHovered()) hover_text("project", display_text(m.project_path->native()));

  ImGui::TableSetColumnIndex(3);
  centre_in_row(ImGui::GetFontSize());
  // The time shown is the record's creation time in UTC, not a relative age.
  label("time", utc_minutes(m.created_at));

  ImGui::TableSetColumnIndex(4);
  right_aligned("size", format_size(m.bytes), {});

  ImGui::TableSetColumnIndex(5);
  begin_badges();
  if (m.pinned) {
    draw_status_icon("badge0", Badge::Lock, "该会话删除前处于置顶状态");
    ImGui::SameLine();
  }
  // Only Preparing and Purging get the clock badge. Every other state is shown as a complete
  // stored copy.
  if (m.state == ManifestState::Preparing)
    draw_status_icon("badge2", Badge::Clock, "上次操作未完成；恢复会重新验证来源，遇到冲突会安全停止");
  else if (m.state == ManifestState::Purging)
    draw_status_icon("badge2", Badge::Clock, "正在彻底删除隔离副本");
  else
    draw_status_icon("badge5", Badge::Stored, "隔离副本完整，可以恢复到原位置");
  ImGui::PopStyleVar();

  ImGui::TableSetColumnIndex(6);
  centre_in_row(ImGui::GetFontSize());
  const bool preparing = m.state == ManifestState::Preparing;
  // When the root is confirmed, a refusal is put down to safe mode. Otherwise it asks for the root
  // first.
  const char* refused = root ? "安全模式已禁用" : "请先确认隔离根目录";
  const char* restore_hover = preparing     ? "上次操作未完成，请先尝试恢复"
                              : may_restore ? "恢复到原位置；已存在同名文件时会安全停止"
                                            : refused;
  // A Preparing record cannot be restored even when writes are allowed.
  if (button("restore", "恢复", may_restore && !preparing, restore_hover, small_look(kLink)))
    requests.pending_restore = index;
  ImGui::SameLine();
  button("delete", "删除", false, "该会话已经删除", small_look(std::nullopt));
  ImGui::SameLine();
  // Purge depends only on the purge write check. It stays enabled for Preparing records.
  if (button("purge", "彻底删除", may_purge, may_purge ? "只永久删除这一个会话的隔离副本，无法恢复" : refused,
             small_look(kPurgeText)))
    requests.purge = index;
  ImGui::PopID();
}

}  // namespace kestrove::ui
