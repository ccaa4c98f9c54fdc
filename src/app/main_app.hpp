#pragma once
// The one application object. Every piece of window state lives here; the window thread alone
// touches it. Background threads get copies and a sender, and answer only through the channels.
//
// The state changes are plain member and free functions so tests drive them without a window:
// every outside service (scans, the store, threads, the clock) comes in through AppServices.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/folder_picker.hpp"
#include "app/frame_io.hpp"
#include "app/selection.hpp"
#include "app/settings.hpp"
#include "quarantine/batch.hpp"
#include "quarantine/channel.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/session.hpp"

namespace kestrove {

namespace fs = std::filesystem;

enum class ListView : std::uint8_t { Current = 0, Deleted = 1 };

// The one message of the scan channel.
struct ScanResult {
  std::vector<SessionRecord> sessions;  // newest first
  std::uint64_t total_bytes = 0;
  AgentSource source = AgentSource::Codex;
};

// One entry of the deleted list, in any manifest state.
struct DeletedRecord {
  Manifest manifest;
  fs::path store_root;  // the folder it was listed from; handed unchanged to restore and purge
};

// The entry waiting for the purge confirmation. The operation id is kept with the index: the
// deleted list can be reloaded and re-sorted while the window is open, and an index alone would
// then name another entry.
struct PendingPurge {
  std::size_t index = 0;
  Uuid operation_id;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// The commands that change sessions or the store.
enum class WriteCommand : std::uint8_t { Delete = 0, Restore = 1, Purge = 2 };
inline constexpr std::size_t kWriteCommandCount = 3;
static_assert(static_cast<std::size_t>(WriteCommand::Purge) + 1 == kWriteCommandCount);

// Why a write may not run now. Busy: a batch runs, and the command does nothing at all. NoRoot:
// the storage root is not confirmed; the first-run window opens with "请先确认隔离根目录".
// SafeMode: "--safe-mode"; the status gives the command's own refusal.
enum class WriteRefusal : std::uint8_t { Busy = 0, NoRoot = 1, SafeMode = 2 };

// Where the folder that a dialog answers with goes: the first-run window's root, the storage
// settings' common root, or one source's folder of the settings draft.
enum class FolderTarget : std::uint8_t { RootChoice, DraftRoot, DraftFolder };

// The folder dialog open beside the window.
struct OpenFolderDialog {
  FolderTarget target = FolderTarget::RootChoice;
  AgentSource source = AgentSource::Codex;  // whose folder, for DraftFolder
  std::unique_ptr<FolderDialog> dialog;
};

struct AppServices {
  std::function<ScanOutput(AgentSource)> scan_source;
  std::function<QResult<Manifest>(const fs::path& store_root, const Manifest&)> restore;
  std::function<QResult<Manifest>(const fs::path& store_root, const Manifest&)> purge;
  std::function<std::vector<Manifest>(const fs::path& store_root)> list_quarantine;
  std::function<void(BatchRequest)> run_batch;
  // Starts a detached thread; the error text when it cannot be started.
  std::function<std::optional<std::string>(std::function<void()>)> spawn_detached;
  std::function<SteadyTime()> now;
  // Wakes the window loop; callable from any thread. May be empty.
  std::function<void()> wake;
  // Opens the system's folder dialog (title, start folder) without waiting for it; its answer is
  // a folder, a cancel, or no dialog program.
  std::function<std::unique_ptr<FolderDialog>(std::string_view, const std::optional<fs::path>&)> open_folder_dialog;

  // The library's functions, std::thread, the steady clock.
  static AppServices real();
};

class MainApp {
 public:
  // `MainApp::new` of the design (new is a keyword in C++). `setup_gui` installs the CJK font,
  // the theme and the style; it is empty without a window. `process_args` are all arguments,
  // the program path included.
  MainApp(AppServices services, std::function<void()> setup_gui, std::optional<fs::path> data_dir, bool safe_mode,
          std::optional<fs::path> screenshot_path, bool first_run_preview, const std::vector<std::string>& process_args);
  MainApp(const MainApp&) = delete;
  MainApp& operator=(const MainApp&) = delete;

  // Starts the read-only scan of a source on a detached thread unless one runs for it; without
  // force, also nothing for a source scanned before.
  void start_scan(AgentSource source, bool force);
  // Whether `command` may write now: none, or the first refusal in the command's order. The
  // delete tests the root, safe mode, then busy; restore and purge test busy, the root, then safe
  // mode. The write buttons are enabled exactly while this is none; the commands test it again.
  std::optional<WriteRefusal> write_refusal(WriteCommand command) const;
  // The delete confirmation's button. Refused as write_refusal says (the confirmation stays
  // open); else closes the confirmation and, when the current tab has selected actionable
  // sessions, hands copies of them to run_batch on a detached thread with the tab's storage
  // folder and the keep-copies setting of this moment, busy set and the first progress value.
  // Changes nothing on disk itself.
  void start_delete();
  // The purge confirmation's button: refused as write_refusal says (the request stays); else
  // purges a copy of deleted[index] synchronously, takes the returned manifest on success, writes
  // the outcome and ends the request. An index past the end does nothing.
  void purge_entry(std::size_t index);
  // Restores deleted[index] synchronously and rebuilds its row.
  void restore_entry(std::size_t index);
  // Restores each deleted[index] in this order, each as restore_entry does (its own guards, its
  // own status). The rebuilt rows go into the list once, after the last entry, where a restore
  // one by one would have put them: the cost of one restore does not grow with the list.
  void restore_entries(std::span<const std::size_t> indices);
  // Opens the folder dialog for `target` unless one is open, and takes its answer at once when
  // it has one already (no dialog program).
  void open_folder_dialog(FolderTarget target, AgentSource source, std::string_view title,
                          const std::optional<fs::path>& start);
  // Takes the open dialog's answer once it has closed and carries it out; true while it is open.
  bool watch_folder_dialog();
  // One frame: the logic steps, the panels and windows, the screenshot request. Needs an ImGui
  // frame; defined beside the window runner.
  void on_frame(const FrameInput& input, FrameOutput& output);

  AppServices services;

  std::vector<SessionRecord> sessions;
  Selection selected;
  std::vector<DeletedRecord> deleted;
  Sender<ScanResult> scan_tx;
  Receiver<ScanResult> scan_rx;
  Sender<OperationResult> result_tx;
  Receiver<OperationResult> result_rx;
  Sender<ProgressUpdate> progress_tx;
  Receiver<ProgressUpdate> progress_rx;
  std::optional<ProgressUpdate> progress;
  std::set<AgentSource> scanning;
  std::set<AgentSource> scanned;
  std::map<AgentSource, std::uint64_t> source_bytes;
  std::string search;
  AppSettings settings;
  AppSettings settings_draft;
  std::string root_text;
  std::string status;
  std::optional<fs::path> screenshot_path;
  std::optional<PendingPurge> pending_purge;
  SteadyTime scan_started_at{};
  ListView view = ListView::Current;
  bool busy = false;
  bool show_delete_confirm = false;
  bool safe_mode = false;
  bool show_settings = false;
  bool show_root_setup = false;
  bool root_choice_made = false;
  bool show_about = false;
  bool screenshot_requested = false;
  bool delete_preview_pending = false;
  // While it is open the window is drawn but takes no input, as behind a modal dialog.
  std::optional<OpenFolderDialog> folder_dialog;
  // The menu's quit: handed to the window as a close, which the next frame's guard may refuse.
  bool close_command = false;
  AgentSource current_source = AgentSource::Codex;
  // Grows whenever `sessions` or `deleted` change in place (a row replaced, an entry's state
  // changed); the window's cached lists follow it and the lists' addresses and lengths.
  std::uint64_t lists_revision = 0;
  // Tells this application from any other made in the same process.
  const std::uint64_t serial;

 private:
  // Carries out the refusal of `command`, if any: true when it is refused.
  bool refuse(WriteCommand command);
  // Runs `body` on a detached thread that wakes the window when it ends. When no thread can be
  // started nothing will ever answer for it: `undo` takes back what was set for it and the status
  // reads `failed` followed by the error text.
  void start_detached(std::function<void()> body, std::string_view failed, const std::function<void()>& undo);
};

// Whether a record is one that collect_actionable_selected takes.
bool actionable_selected_filter(const MainApp& app, const SessionRecord& r);
// Copies of the current source's actionable sessions whose id is selected, in list order; the
// search plays no part. What a delete acts on.
std::vector<SessionRecord> collect_actionable_selected(const MainApp& app);

// Never fails: none for a path that cannot be read, a folder, a link or anything not a regular
// file.
std::optional<FileIdentity> probe_file_identity(const fs::path& path);
// "state.vscdb-wal" in the folder: none when its metadata (links followed) cannot be read, or it
// is an empty regular file (a read-only open leaves one behind; it holds no frames).
std::optional<FileIdentity> probe_wal_identity(const fs::path& global_storage_root);
// Fresh database and log identities for every Cursor-bound row; each path probed once per call.
void refresh_cursor_identities(std::vector<SessionRecord>& sessions);
// The entries of the three folders and the default store, each operation id once (the first
// folder wins), newest first.
std::vector<DeletedRecord> load_deleted_records(const AppSettings& settings, const AppServices& services);
// Stable, newest last_activity first.
void sort_sessions(std::vector<SessionRecord>& sessions);

}  // namespace kestrove
