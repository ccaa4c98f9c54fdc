/*
 * Applies each channel message to the window state. A scan result replaces one source's rows and
 * prunes the selection. Progress is stored as it comes. An operation result clears busy, drops the
 * succeeded rows and their bytes, may reload the deleted list and writes a status. Both list paths
 * bump lists_revision so the window's cached lists follow.
 */
#include "app/results.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace kestrove {

std::string join_failure_texts(std::span<const std::string> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += "；";
    out += texts[i];
  }
  return out;
}

void apply_scan_result(MainApp& app, ScanResult result) {
  const AgentSource s = result.source;
  const std::size_t n = result.sessions.size();
  // Old rows of this source are removed before the new ones are appended. The re-sort is needed
  // because rows of other sources interleave by activity.
  std::erase_if(app.sessions, [&](const SessionRecord& r) { return r.agent == s; });
  for (auto& r : result.sessions) app.sessions.push_back(std::move(r));
  if (app.sessions.size() >= 2) sort_sessions(app.sessions);

  // One pass over the rows, one over the selection: never |selected| x rows.
  std::unordered_set<std::string_view> actionable;
  for (const auto& r : app.sessions)
    if (is_actionable(r)) actionable.insert(r.session_id);
  // Ids that are gone or no longer actionable leave the selection, so a later delete cannot pick
  // them up.
  app.selected.erase_if([&](const std::string& key) { return !actionable.count(key); });
  ++app.lists_revision;

  app.scanning.erase(s);
  app.scanned.insert(s);
  app.source_bytes[s] = result.total_bytes;

  // A pending delete preview waits for its own source's scan, then selects the first actionable
  // row and opens the confirmation. The flag clears even when no row qualifies.
  if (app.delete_preview_pending && s == app.current_source) {
    for (const auto& r : app.sessions) {
      if (r.agent == s && is_actionable(r)) {
        app.selected.insert(r.session_id);
        app.show_delete_confirm = true;
        app.scan_started_at = app.services.now();
        break;
      }
    }
    app.delete_preview_pending = false;
  }

  if (s == AgentSource::Cursor)
    app.status = fmt::format("Cursor 扫描完成：识别到 {} 个逻辑会话；运行中或关系未验证的记录已自动保护", n);
  else
    app.status = fmt::format("{} 扫描完成：识别到 {} 个会话；活动或未知格式会话已自动保护", agent_label(s), n);
}

void apply_progress(MainApp& app, ProgressUpdate update) { app.progress = std::move(update); }

void apply_operation_result(MainApp& app, const OperationResult& result) {
  const AgentSource s = result.source;
  app.busy = false;
  app.progress.reset();

  std::size_t succeeded = 0;
  std::unordered_set<std::string> succeeded_ids;
  std::vector<std::string> failures;
  for (const auto& item : result.items) {
    if (item.error) {
      failures.push_back(fmt::format("{}: {}", short_id(item.session_id), *item.error));
    } else {
      ++succeeded;
      app.selected.erase(item.session_id);
      succeeded_ids.insert(item.session_id);
    }
  }

  std::uint64_t subtracted = 0;
  if (!app.sessions.empty() && !succeeded_ids.empty()) {
    auto done = [&](const SessionRecord& r) { return r.agent == s && succeeded_ids.count(r.session_id) > 0; };
    for (const auto& r : app.sessions) {
      if (done(r) && !r.cursor) {
        std::uint64_t sum = subtracted + r.bytes;
        // Saturating add: a wrapped sum is held at the maximum, so the count below drops to zero.
        // Rows with cursor set add nothing here.
        subtracted = sum < subtracted ? std::numeric_limits<std::uint64_t>::max() : sum;
      }
    }
    std::erase_if(app.sessions, done);
  }
  // Clamped at zero: with 100 counted and 150 subtracted, 0 is left.
  if (auto it = app.source_bytes.find(s); it != app.source_bytes.end())
    it->second = it->second > subtracted ? it->second - subtracted : 0;

  ++app.lists_revision;
  if (s == AgentSource::Cursor && !succeeded_ids.empty()) refresh_cursor_identities(app.sessions);
  if (result.recoverable) app.deleted = load_deleted_records(app.settings, app.services);

  std::string list;
  // With five failures the first three are joined, and the text adds that two more remain.
  if (failures.size() <= 3) {
    list = join_failure_texts(failures);
  } else {
    list = fmt::format("{}；另有 {} 项，请修正原因后重新扫描", join_failure_texts(std::span(failures).first(3)),
                       failures.size() - 3);
  }

  const std::size_t f = failures.size();
  if (f == 0 && s == AgentSource::Cursor && result.recoverable)
    app.status = fmt::format("已删除 {} 个会话，列表已更新；Cursor 占用统计可在需要时点击“扫描”校准", succeeded);
  else if (f == 0 && s == AgentSource::Cursor)
    app.status = fmt::format("已永久删除 {} 个会话；Cursor 占用统计可在需要时点击“扫描”校准", succeeded);
  else if (f > 0)
    app.status = fmt::format("{} {} 个；{} 个被安全阻止：{}", result.recoverable ? "已删除" : "已永久删除", succeeded, f, list);
  else if (result.recoverable)
    app.status = fmt::format("已删除 {} 个会话，列表已更新；可从“已删除”视图恢复", succeeded);
  else
    app.status = fmt::format("已永久删除 {} 个会话，列表已更新", succeeded);
}

}  // namespace kestrove
