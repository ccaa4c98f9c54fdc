// The commands that change sessions or the store, and the one rule that lets them run.
#include <array>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "app/main_app.hpp"
#include "quarantine/jsonl_scanner.hpp"

namespace kestrove {

namespace {

// The order in which each command tests its refusals.
constexpr std::array<WriteRefusal, 3> kRefusalOrders[] = {
    {WriteRefusal::NoRoot, WriteRefusal::SafeMode, WriteRefusal::Busy},  // Delete
    {WriteRefusal::Busy, WriteRefusal::NoRoot, WriteRefusal::SafeMode},  // Restore
    {WriteRefusal::Busy, WriteRefusal::NoRoot, WriteRefusal::SafeMode},  // Purge
};
// Both tables are indexed by WriteCommand value, so these asserts keep their lengths in step with
// the enum.
static_assert(std::size(kRefusalOrders) == kWriteCommandCount);

// Each command's status in safe mode.
constexpr std::string_view kSafeModeTexts[] = {
    "安全模式禁止删除操作",  // Delete
    "安全模式禁止恢复操作",  // Restore
    "安全模式禁止永久删除",  // Purge
};
static_assert(std::size(kSafeModeTexts) == kWriteCommandCount);

// A value outside WriteCommand is a broken invariant: the process ends.
std::size_t index_of(WriteCommand command) {
  const auto i = static_cast<std::size_t>(command);
  if (i >= kWriteCommandCount) std::abort();
  return i;
}

}  // namespace

// Returns the first refusal whose condition holds, testing in the command's own order. For
// example, while busy and unconfirmed, Restore gives Busy but Delete gives NoRoot.
std::optional<WriteRefusal> MainApp::write_refusal(WriteCommand command) const {
  for (WriteRefusal r : kRefusalOrders[index_of(command)]) {
    switch (r) {
      case WriteRefusal::Busy:
        if (busy) return r;
        break;
      case WriteRefusal::NoRoot:
        if (!settings.root_confirmed) return r;
        break;
      case WriteRefusal::SafeMode:
        if (safe_mode) return r;
        break;
    }
  }
  return std::nullopt;
}

bool MainApp::refuse(WriteCommand command) {
  const std::optional<WriteRefusal> refusal = write_refusal(command);
  if (!refusal) return false;
  // Busy only refuses: the status and the windows are left as they are.
  switch (*refusal) {
    case WriteRefusal::Busy:
      break;
    case WriteRefusal::NoRoot:
      show_root_setup = true;
      status = "请先确认隔离根目录";
      break;
    case WriteRefusal::SafeMode:
      status = kSafeModeTexts[index_of(command)];
      break;
  }
  return true;
}

// wake runs after body on the spawned thread. If spawning fails, undo runs here and the status
// shows the failure prefix followed by the spawn error.
void MainApp::start_detached(std::function<void()> body, std::string_view failed, const std::function<void()>& undo) {
  auto run = [body = std::move(body), wake = services.wake]() {
    body();
    if (wake) wake();
  };
  if (auto error = services.spawn_detached(std::move(run))) {
    undo();
    status = fmt::format("{}{}", failed, *error);
  }
}

void MainApp::start_delete() {
  if (refuse(WriteCommand::Delete)) return;
  std::vector<SessionRecord> recs = collect_actionable_selected(*this);
  // The confirm window closes even when no selected session is actionable.
  show_delete_confirm = false;
  if (recs.empty()) return;
  const std::size_t n = recs.size();
  const AgentSource source = current_source;
  // busy is set before the thread starts, so a second delete, restore or purge is refused while
  // this one runs.
  busy = true;
  progress = ProgressUpdate{"", 0, n, ProgressPhase::CheckingState};
  status = fmt::format("正在处理 {} 个会话…", n);
  // The thread gets copies only: the senders, the sessions, the folder and the two flags.
  BatchRequest request{progress_tx,     result_tx, std::move(recs), settings.folder_of(source),
                       settings.keep_recovery_copies, source};
  // run_batch is copied and the request moved into the lambda, so the detached thread reads
  // nothing from MainApp.
  start_detached([run = services.run_batch, request = std::move(request)]() mutable { run(std::move(request)); },
                 "删除未开始：", [this] {
                   // Nothing was written: the batch never started.
                   busy = false;
                   progress.reset();
                 });
}

void MainApp::purge_entry(std::size_t index) {
  if (refuse(WriteCommand::Purge)) return;
  // Refusal is tested before the index, so a refused purge shows its status even for a stale
  // index.
  if (index >= deleted.size()) return;
  // The copy keeps the session id for the status text after deleted[index].manifest is replaced.
  Manifest copy = deleted[index].manifest;
  fs::path root = deleted[index].store_root;
  auto purged = services.purge(root, copy);
  if (purged) {
    deleted[index].manifest = std::move(purged).value();
    ++lists_revision;
    status = fmt::format("会话 {} 的隔离内容已永久删除", short_id(copy.session_id));
  } else {
    status = fmt::format("永久删除已停止：{}", purged.error().message());
  }
  // Cleared on success and on failure alike, but not when the purge was refused or the index was
  // out of range.
  pending_purge.reset();
}

bool actionable_selected_filter(const MainApp& app, const SessionRecord& r) {
  // A session counts only when it belongs to the source in view, is actionable, and has a selected
  // id; selected ids of other sources are ignored.
  return r.agent == app.current_source && is_actionable(r) && app.selected.contains(r.session_id);
}

std::vector<SessionRecord> collect_actionable_selected(const MainApp& app) {
  std::vector<SessionRecord> out;
  for (const auto& r : app.sessions)
    if (actionable_selected_filter(app, r)) out.push_back(r);
  return out;
}

}  // namespace kestrove
