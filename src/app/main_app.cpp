#include "app/main_app.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/folder_picker.hpp"
#include "app/launch_options.hpp"
#include "app/paths.hpp"
#include "app/results.hpp"
#include "platform/platform.hpp"
#include "quarantine/codex_scan.hpp"
#include "quarantine/path_checks.hpp"
#include "quarantine/purge.hpp"
#include "quarantine/restore.hpp"

namespace kestrove {

AppServices AppServices::real() {
  AppServices s;
  s.scan_source = [](AgentSource source) { return kestrove::scan_source(source); };
  s.restore = [](const fs::path& root, const Manifest& m) { return kestrove::restore(root, m); };
  s.purge = [](const fs::path& root, const Manifest& m) { return kestrove::purge(root, m); };
  s.list_quarantine = [](const fs::path& root) { return kestrove::list_quarantine(root); };
  s.run_batch = [](BatchRequest request) { kestrove::run_batch(std::move(request)); };
  s.spawn_detached = [](std::function<void()> body) -> std::optional<std::string> {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      return os_error_text(e.code().value());
    }
    return std::nullopt;
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.open_folder_dialog = kestrove::open_folder_dialog;
  return s;
}

namespace {

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

}  // namespace

MainApp::MainApp(AppServices services_in, std::function<void()> setup_gui, std::optional<fs::path> data_dir,
                 bool safe_mode_in, std::optional<fs::path> screenshot_path_in, bool first_run_preview,
                 const std::vector<std::string>& process_args)
    : services(std::move(services_in)), serial(next_serial()) {
  // Font, theme and style first; they touch no state of the application.
  if (setup_gui) setup_gui();
  settings = load_settings(data_dir);
  show_root_setup = first_run_preview || (!data_dir && !settings.root_confirmed);
  root_text = root_text_for(settings, default_data_root());
  deleted = load_deleted_records(settings, services);
  {
    auto [tx, rx] = make_channel<ScanResult>();
    scan_tx = std::move(tx);
    scan_rx = std::move(rx);
  }
  {
    auto [tx, rx] = make_channel<OperationResult>();
    result_tx = std::move(tx);
    result_rx = std::move(rx);
  }
  {
    auto [tx, rx] = make_channel<ProgressUpdate>();
    progress_tx = std::move(tx);
    progress_rx = std::move(rx);
  }
  scan_started_at = services.now();
  settings_draft = settings;
  safe_mode = safe_mode_in;
  screenshot_path = std::move(screenshot_path_in);
  delete_preview_pending = has_delete_preview(process_args);
  start_scan(AgentSource::Codex, false);
}

void MainApp::start_scan(AgentSource source, bool force) {
  if (scanning.count(source)) return;
  if (force) {
    scanned.erase(source);
  } else if (scanned.count(source)) {
    return;
  }
  scanning.insert(source);
  if (source == current_source) scan_started_at = services.now();
  status = fmt::format("正在只读扫描 {} 会话…", agent_label(source));

  // The thread owns its source, a sender and what it builds; it never sees MainApp.
  start_detached(
      [scan = services.scan_source, tx = scan_tx, source]() {
        ScanOutput out = scan(source);
        tx.send(ScanResult{std::move(out.sessions), out.total_bytes, source});
      },
      // Without this the source would stay "scanning" for good.
      "扫描未能启动：", [this, source] { scanning.erase(source); });
}

namespace {

constexpr std::int64_t kEpochFiletime = kFiletimeUnixEpoch;

// (ms div 1000) x 10^7 + (ms mod 1000) x 10^4 + epoch, none when it leaves the signed range.
std::optional<std::int64_t> filetime_from_millis(std::uint64_t ms) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::uint64_t secs = ms / 1000;
  std::uint64_t rest = ms % 1000;
  if (secs > static_cast<std::uint64_t>((max - kEpochFiletime) / 10000000)) return std::nullopt;
  std::int64_t ft = static_cast<std::int64_t>(secs) * 10000000;
  std::int64_t add = static_cast<std::int64_t>(rest) * 10000 + kEpochFiletime;
  if (ft > max - add) return std::nullopt;
  return ft + add;
}

std::int64_t last_write_or_epoch(const fs::path& path) {
  auto meta = current_platform().stat(path);
  if (!meta) return kEpochFiletime;
  return meta->mtime_filetime;
}

}  // namespace

namespace {

// The rows that restores rebuilt, waiting to go into the session list in one pass. A restore one
// by one would remove the session's listed rows and sort its new row in after every row at least
// as new; each such step is an ordered insert, so the whole run is one merge of the kept rows
// with the new ones ordered by time, newest first, and by the step that placed them.
struct RestoredRows {
  struct Row {
    SessionRecord row;
    std::uint64_t step = 0;
    // Of the first restore of this session in the run: its size, and whether it had no Cursor
    // data. Later restores of the same session find it listed and add nothing.
    std::uint64_t first_bytes = 0;
    bool first_without_cursor = false;
    bool listed_before = false;  // a row of the session was in the list before the run
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<Row> rows;
  // Session id -> index into rows, per source.
  std::unordered_map<std::string, std::array<std::size_t, 3>> by_id;
  std::uint64_t steps = 0;
  bool cursor_restored = false;

  void add(SessionRecord row, bool without_cursor) {
    auto [it, fresh] = by_id.try_emplace(row.session_id);
    if (fresh) it->second.fill(kNone);
    std::size_t& slot = it->second[static_cast<std::size_t>(row.agent)];
    if (slot == kNone) {
      slot = rows.size();
      const std::uint64_t bytes = row.bytes;
      rows.push_back(Row{std::move(row), steps++, bytes, without_cursor, false});
    } else {
      rows[slot].row = std::move(row);
      rows[slot].step = steps++;
    }
  }

  Row* find(const SessionRecord& r) {
    auto it = by_id.find(r.session_id);
    if (it == by_id.end()) return nullptr;
    const std::size_t slot = it->second[static_cast<std::size_t>(r.agent)];
    return slot == kNone ? nullptr : &rows[slot];
  }
};

bool newer(const SessionRecord& a, const SessionRecord& b) { return a.last_activity > b.last_activity; }

}  // namespace

void MainApp::restore_entry(std::size_t index) { restore_entries(std::span<const std::size_t>(&index, 1)); }

void MainApp::restore_entries(std::span<const std::size_t> indices) {
  RestoredRows restored;
  for (std::size_t index : indices) {
    if (refuse(WriteCommand::Restore)) continue;
    if (index >= deleted.size()) continue;

    Manifest copy = deleted[index].manifest;
    fs::path root = deleted[index].store_root;
    auto result = services.restore(root, copy);
    if (!result) {
      status = fmt::format("恢复已停止：{}", result.error().message());
      continue;
    }
    Manifest m = std::move(result).value();
    deleted[index].manifest = m;
    ++lists_revision;
    std::string sid = short_id(m.session_id);

    // The Cursor rows' identities are read once after the run (below): nothing between this
    // restore and then writes Cursor's database.
    if (m.agent == AgentSource::Cursor) restored.cursor_restored = true;

    std::optional<FileIdentity> wal_identity;
    std::optional<FileIdentity> identity;
    if (!m.cursor) {
      identity = probe_file_identity(m.source);
    } else {
      wal_identity = probe_wal_identity(m.cursor->global_storage_root);
      identity = probe_file_identity(m.cursor->database);
    }
    if (!identity) {
      status = fmt::format("会话 {} 已恢复；正在校验列表", sid);
      start_scan(m.agent, true);
      continue;
    }

    SessionRecord row;
    row.agent = m.agent;
    row.session_id = m.session_id;
    row.title = m.title;
    row.project_label = m.project_label;
    row.project_path = m.project_path;
    row.pinned = m.pinned;
    row.protection = ProtectionState::Ready;
    row.exclusive = !m.cursor.has_value();
    if (!m.cursor) {
      row.source_path = m.source;
      row.allowed_root = m.allowed_root;
      row.bytes = identity->size;
    } else {
      row.source_path = m.cursor->database;
      row.allowed_root = m.cursor->global_storage_root;
      row.cursor = CursorStoreContext{wal_identity, m.cursor->database, m.cursor->global_storage_root,
                                      m.cursor->projects_root, m.cursor->transcript_dir};
      row.bytes = m.bytes;
    }
    row.source_identity = *identity;
    std::optional<std::int64_t> activity;
    if (m.session_modified_millis) activity = filetime_from_millis(*m.session_modified_millis);
    row.last_activity = activity ? *activity : last_write_or_epoch(row.source_path);
    restored.add(std::move(row), !m.cursor.has_value());

    if (m.agent == AgentSource::Cursor)
      status = fmt::format("会话 {} 已恢复，列表已更新；Cursor 占用统计可在需要时点击“扫描”校准", sid);
    else
      status = fmt::format("会话 {} 已恢复，列表已立即更新", sid);
  }

  if (!restored.rows.empty()) {
    // The listed rows of the restored sessions leave; the others keep their order.
    std::size_t kept = 0;
    bool in_order = true;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (RestoredRows::Row* r = restored.find(sessions[i])) {
        r->listed_before = true;
        continue;
      }
      if (kept != i) sessions[kept] = std::move(sessions[i]);
      if (kept > 0 && newer(sessions[kept], sessions[kept - 1])) in_order = false;
      ++kept;
    }
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(kept), sessions.end());
    // Every change of the list keeps it newest first; one that did not is sorted whole, as the
    // first restore of a run would have sorted it.
    if (!in_order) sort_sessions(sessions);

    for (const auto& r : restored.rows) {
      if (!r.first_without_cursor || r.listed_before) continue;
      if (auto it = source_bytes.find(r.row.agent); it != source_bytes.end()) {
        std::uint64_t sum = it->second + r.first_bytes;
        it->second = sum < it->second ? std::numeric_limits<std::uint64_t>::max() : sum;
      }
    }

    auto& rows = restored.rows;
    std::sort(rows.begin(), rows.end(), [](const RestoredRows::Row& a, const RestoredRows::Row& b) {
      if (a.row.last_activity != b.row.last_activity) return a.row.last_activity > b.row.last_activity;
      return a.step < b.step;
    });
    // Merged from the back: a new row goes after every kept row at least as new.
    std::size_t i = sessions.size();
    std::size_t j = rows.size();
    sessions.resize(sessions.size() + rows.size());
    std::size_t w = sessions.size();
    while (j > 0) {
      if (i > 0 && sessions[i - 1].last_activity < rows[j - 1].row.last_activity)
        sessions[--w] = std::move(sessions[--i]);
      else
        sessions[--w] = std::move(rows[--j].row);
    }
  }
  if (restored.cursor_restored) refresh_cursor_identities(sessions);
}

void MainApp::open_folder_dialog(FolderTarget target, AgentSource source, std::string_view title,
                                 const std::optional<fs::path>& start) {
  if (folder_dialog || !services.open_folder_dialog) return;
  auto dialog = services.open_folder_dialog(title, start);
  if (!dialog) return;
  folder_dialog = OpenFolderDialog{target, source, std::move(dialog)};
  watch_folder_dialog();
}

bool MainApp::watch_folder_dialog() {
  if (!folder_dialog) return false;
  std::optional<FolderPick> answer = folder_dialog->dialog->poll();
  if (!answer) return true;
  const FolderTarget target = folder_dialog->target;
  const AgentSource source = folder_dialog->source;
  folder_dialog.reset();
  switch (answer->outcome) {
    case FolderPick::Outcome::Chosen:
      break;
    case FolderPick::Outcome::NoDialog:
      // A click that silently did nothing would look like a cancel.
      status = "无法打开文件夹选择窗口：需要 zenity 或 kdialog";
      return false;
    case FolderPick::Outcome::Cancelled:
      return false;
  }
  const fs::path& folder = answer->folder;
  switch (target) {
    case FolderTarget::RootChoice:
      root_text = path_to_lossy(folder);
      root_choice_made = true;
      break;
    case FolderTarget::DraftRoot: {
      const bool keep = settings_draft.keep_recovery_copies;
      settings_draft = AppSettings::for_root(folder);
      settings_draft.root_confirmed = true;
      settings_draft.keep_recovery_copies = keep;
      break;
    }
    case FolderTarget::DraftFolder:
      settings_draft.folder_of(source) = folder;
      break;
  }
  return false;
}

std::optional<FileIdentity> probe_file_identity(const fs::path& path) {
  auto meta = current_platform().lstat(path);
  // Anything but a regular file has no identity: a FIFO or device would get one otherwise.
  if (!meta || !meta->is_regular()) return std::nullopt;
  return identity_from_meta(*meta);
}

std::optional<FileIdentity> probe_wal_identity(const fs::path& global_storage_root) {
  fs::path wal = global_storage_root / "state.vscdb-wal";
  if (!current_platform().stat(wal)) return std::nullopt;
  auto id = probe_file_identity(wal);
  if (id && id->size == 0) return std::nullopt;
  return id;
}

void refresh_cursor_identities(std::vector<SessionRecord>& sessions) {
  std::unordered_map<std::string, std::optional<FileIdentity>> databases;
  std::unordered_map<std::string, std::optional<FileIdentity>> wals;
  for (auto& row : sessions) {
    if (!row.cursor) continue;
    const std::string& db = row.cursor->database.native();
    auto d = databases.find(db);
    if (d == databases.end()) d = databases.emplace(db, probe_file_identity(row.cursor->database)).first;
    if (d->second) row.source_identity = *d->second;
    const std::string& gs = row.cursor->global_storage_root.native();
    auto w = wals.find(gs);
    if (w == wals.end()) w = wals.emplace(gs, probe_wal_identity(row.cursor->global_storage_root)).first;
    row.cursor->wal_identity = w->second;
  }
}

std::vector<DeletedRecord> load_deleted_records(const AppSettings& settings, const AppServices& services) {
  std::vector<fs::path> folders;
  for (const auto& row : kStoreFolderFields) folders.push_back(settings.*row.folder);
  if (auto def = default_store_root()) {
    bool same = std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return same_components(f, *def); });
    if (!same) folders.push_back(*def);
  }
  std::vector<DeletedRecord> out;
  std::unordered_set<std::string> seen;
  for (const auto& folder : folders) {
    for (auto& m : services.list_quarantine(folder)) {
      if (!seen.insert(m.operation_id.str()).second) continue;
      out.push_back(DeletedRecord{std::move(m), folder});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DeletedRecord& a, const DeletedRecord& b) { return a.manifest.created_at > b.manifest.created_at; });
  return out;
}

void sort_sessions(std::vector<SessionRecord>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionRecord& a, const SessionRecord& b) { return a.last_activity > b.last_activity; });
}

}  // namespace kestrove
