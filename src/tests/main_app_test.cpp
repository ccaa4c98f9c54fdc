/*
 * Tests MainApp against the fake services of AppFixture. Each test sets hooks on `f.fake`
 * (listings, scans, restore, spawn_error), builds or drives the app, and then reads the app's
 * public fields and what the fake recorded: spawned threads, list calls and restore calls. Scans
 * run as spawned work that answers only through `scan_rx`, and only when the test calls
 * `run_spawned`. Restores are checked in several ways: the order of guards, what a failure leaves,
 * how the row is rebuilt from the manifest and the file, and whether `restore_entries` leaves the
 * same rows and totals as the `one_by_one` model.
 */
#include "app/main_app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "app/results.hpp"
#include "app_fixture.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/path_checks.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;
using test::make_manifest;
using test::make_row;

// Runs the startup checks once with safe mode off and once with it on; the third `build` argument
// is what later appears as `app.safe_mode`.
TEST(MainAppNew, StartsTheCodexScanLastWithItsStatus) {
  for (bool safe : {false, true}) {
    AppFixture f;
    // A single Claude Code manifest in the claude-code store, so the startup load of deleted
    // records has exactly one entry to find.
    f.fake->listings[(f.data_root() / "claude-code").native()] = {make_manifest(AgentSource::ClaudeCode, "c1", 1)};
    auto started = f.fake->now;
    MainApp& app = f.build(std::nullopt, true, safe);
    // Startup scans Codex alone, and `scanned` stays empty until a result is applied, even though
    // Codex's scan has begun.
    EXPECT_EQ(app.status, "正在只读扫描 ChatGPT / Codex 会话…");
    EXPECT_EQ(app.scanning, std::set<AgentSource>{AgentSource::Codex});
    EXPECT_TRUE(app.scanned.empty());
    // The fake holds the spawned work until `run_spawned`, so everything above is the state before
    // any scan result exists.
    EXPECT_EQ(f.fake->spawned.size(), 1u);
    EXPECT_GE(app.scan_started_at, started);
    ASSERT_EQ(app.deleted.size(), 1u);
    EXPECT_EQ(app.deleted[0].store_root, f.data_root() / "claude-code");
    EXPECT_EQ(app.safe_mode, safe);
    EXPECT_TRUE(app.settings.root_confirmed);
    EXPECT_FALSE(app.show_root_setup);
    EXPECT_EQ(app.settings_draft, app.settings);
    EXPECT_EQ(app.root_text, f.data_root().native());
    EXPECT_EQ(app.view, ListView::Current);
    EXPECT_EQ(app.current_source, AgentSource::Codex);
    EXPECT_FALSE(app.delete_preview_pending);

    // The scan thread answers through the channel only.
    f.fake->scans[AgentSource::Codex] = ScanOutput{{make_row(AgentSource::Codex, "a", 5)}, 42};
    // `scans` is filled before the held work runs, and this is the output it sends: one row and a
    // total of 42 bytes.
    f.fake->run_spawned();
    // `try_recv` does not wait, so the result must already be in the channel once `run_spawned`
    // returns.
    auto r = app.scan_rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, AgentSource::Codex);
    EXPECT_EQ(r->total_bytes, 42u);
    EXPECT_EQ(r->sessions.size(), 1u);
  }
}

// Three fixtures, one per way the root setup window can come to be open or closed.
TEST(MainAppNew, RootSetupAndDeletePreviewFlags) {
  {
    AppFixture f;  // no --data-dir, no settings file: unconfirmed
    MainApp& app = f.build(std::nullopt, false);
    EXPECT_TRUE(app.show_root_setup);
    EXPECT_FALSE(app.settings.root_confirmed);
  }
  {
    AppFixture f;  // --first-run-preview opens it even with --data-dir
    // These flags open setup even though `--data-dir` is among the arguments, and they mark the
    // delete preview as pending.
    MainApp& app = f.build(std::nullopt, true, false, std::nullopt, true, {"kestrove", "--data-dir", "--delete-preview"});
    EXPECT_TRUE(app.show_root_setup);
    EXPECT_TRUE(app.delete_preview_pending);
  }
  {
    AppFixture f;  // a confirmed file and no --data-dir: closed
    // The three folders share the parent /x, and that parent is what `root_text` shows.
    f.home.write(f.home.local() / "Kestrove" / "settings.json",
                 R"({"codex": "/x/a", "claude": "/x/b", "cursor": "/x/c", "root_confirmed": true, "keep_recovery_copies": false})");
    MainApp& app = f.build(std::nullopt, false);
    EXPECT_FALSE(app.show_root_setup);
    EXPECT_FALSE(app.settings.keep_recovery_copies);
    EXPECT_EQ(app.root_text, "/x");
  }
}

// Checks the guards of `start_scan` in order: a scan already running, a source that is not the
// current one, a source already scanned, and a forced scan.
TEST(StartScan, StateStampAndStatus) {
  AppFixture f;
  MainApp& app = f.build();
  const auto first_stamp = app.scan_started_at;
  app.status = "other";

  f.fake->advance(1s);
  // The startup Codex scan is still running, so even the forced call returns without touching the
  // status, the stamp or the spawn count.
  app.start_scan(AgentSource::Codex, false);  // running: nothing at all
  app.start_scan(AgentSource::Codex, true);
  EXPECT_EQ(app.status, "other");
  EXPECT_EQ(app.scan_started_at, first_stamp);
  EXPECT_EQ(f.fake->spawned.size(), 1u);

  // Cursor is not `current_source`, so it gets a status and a scanning mark, but `scan_started_at`
  // keeps the stamp of the first scan.
  app.start_scan(AgentSource::Cursor, false);  // not the current source: status, no stamp
  EXPECT_EQ(app.status, "正在只读扫描 Cursor 会话…");
  EXPECT_EQ(app.scan_started_at, first_stamp);
  EXPECT_TRUE(app.scanning.count(AgentSource::Cursor));

  // Applying an empty Codex result ends that scan and marks Codex as scanned, and the next call
  // without force respects that.
  apply_scan_result(app, ScanResult{{}, 0, AgentSource::Codex});
  app.status = "other";
  app.start_scan(AgentSource::Codex, false);  // scanned, not forced: nothing
  EXPECT_EQ(app.status, "other");
  EXPECT_FALSE(app.scanning.count(AgentSource::Codex));

  f.fake->advance(1s);
  // A forced scan clears the scanned mark and restamps with the fake clock, which has moved 1 s;
  // this is the third spawn after the startup and Cursor scans.
  app.start_scan(AgentSource::Codex, true);  // forced: again, stamped
  EXPECT_TRUE(app.scanning.count(AgentSource::Codex));
  EXPECT_FALSE(app.scanned.count(AgentSource::Codex));
  EXPECT_EQ(app.scan_started_at, f.fake->now);
  EXPECT_EQ(app.status, "正在只读扫描 ChatGPT / Codex 会话…");
  EXPECT_EQ(f.fake->spawned.size(), 3u);
}

TEST(StartScan, AThreadThatCannotStartUndoesTheScanningMark) {
  AppFixture f;
  // Makes the startup spawn fail, so `build` itself runs into the error path.
  f.fake->spawn_error = "Resource temporarily unavailable (os error 11)";
  MainApp& app = f.build();
  EXPECT_TRUE(app.scanning.empty());
  // The status is the fixed prefix followed by the spawn error's text, and no Codex mark is left
  // behind to block the retry below.
  EXPECT_EQ(app.status, "扫描未能启动：Resource temporarily unavailable (os error 11)");
  f.fake->spawn_error.reset();
  app.start_scan(AgentSource::Codex, false);  // can be tried again
  EXPECT_TRUE(app.scanning.count(AgentSource::Codex));
}

// Three store folders: the codex folder, the cursor folder and the default store. The manifest
// `shared` appears in both of the first two.
TEST(LoadDeletedRecords, FirstFolderWinsDefaultStoreOnceNewestFirst) {
  AppFixture f;
  const fs::path def = f.home.local() / "Kestrove";
  const fs::path codex = f.data_root() / "chatgpt-codex";
  const fs::path cursor = f.data_root() / "cursor";
  auto shared = make_manifest(AgentSource::Codex, "same-op", 1, 100);
  auto older = make_manifest(AgentSource::Codex, "older", 2, 50);
  auto tie_a = make_manifest(AgentSource::Cursor, "tie-a", 3, 200);
  auto tie_b = make_manifest(AgentSource::Cursor, "tie-b", 4, 200);
  auto in_default = make_manifest(AgentSource::ClaudeCode, "default", 5, 10);
  f.fake->listings[codex.native()] = {shared, older};
  f.fake->listings[cursor.native()] = {tie_a, shared, tie_b};
  f.fake->listings[def.native()] = {in_default};
  MainApp& app = f.build();
  std::vector<std::string> ids;
  for (const auto& d : app.deleted) ids.push_back(d.manifest.session_id);
  // Ordered by the fourth `make_manifest` argument, descending (200, 200, 100, 50, 10); the two
  // 200s keep their listing order and `shared` appears once.
  EXPECT_EQ(ids, (std::vector<std::string>{"tie-a", "tie-b", "same-op", "older", "default"}));
  // `shared` keeps the codex folder as its store, because that folder is listed before the cursor
  // one.
  EXPECT_EQ(app.deleted[2].store_root, codex);
  EXPECT_EQ(app.deleted[4].store_root, def);

  // A settings folder equal to the default store (by component) is listed once.
  AppSettings s = AppSettings::for_root(fs::path("/elsewhere"));
  // The path differs from the default store only by "/./", so it is equal component by component.
  s.claude = def.native() + "/./";
  f.fake->list_calls.clear();
  load_deleted_records(s, app.services);
  // Three list calls, not four: codex, cursor and the default store, with the claude folder merged
  // into the default.
  EXPECT_EQ(f.fake->list_calls.size(), 3u);
}

// `probe_file_identity` gives the size and modification time only for a regular file reached
// without following a link.
TEST(ProbeFileIdentity, OnlyRegularFiles) {
  test::FakeHome home;
  auto file = home.write(home.root() / "f.jsonl", "12345", test::fake_now_filetime() - 10 * test::kFiletimePerSecond);
  auto id = probe_file_identity(file);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size, 5u);
  // The write dates the file 10 s before fake now, in FILETIME units, and the identity holds that
  // time in milliseconds.
  EXPECT_EQ(id->modified_millis, millis_from_filetime(test::fake_now_filetime() - 10 * test::kFiletimePerSecond));
  fs::create_directory_symlink(home.root(), home.root() / "link");
  fs::create_symlink(file, home.root() / "file-link");
  ASSERT_EQ(::mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(probe_file_identity(home.root()));
  EXPECT_FALSE(probe_file_identity(home.root() / "file-link"));
  EXPECT_FALSE(probe_file_identity(home.root() / "fifo"));
  EXPECT_FALSE(probe_file_identity(home.root() / "missing"));
  // An empty log counts as absent.
  auto gs = home.cursor_global_storage();
  // A zero-byte WAL yields no identity; once it has bytes, it yields one.
  home.write(gs / "state.vscdb-wal", "");
  EXPECT_FALSE(probe_wal_identity(gs));
  home.write(gs / "state.vscdb-wal", "frames");
  EXPECT_TRUE(probe_wal_identity(gs));
}

TEST(RefreshCursorIdentities, FreshIdentitiesForCursorRowsOnly) {
  test::FakeHome home;
  auto gs = home.cursor_global_storage();
  auto db = home.write(gs / "state.vscdb", "database bytes");
  // Makes the fake platform record its operations, so the probes can be counted below.
  home.platform().record = true;
  std::vector<SessionRecord> rows;
  for (int i = 0; i < 3; ++i) {
    auto r = make_row(AgentSource::Cursor, "c" + std::to_string(i), 1);
    // All three Cursor rows point at the same database with the stale identity {1, 1}.
    r.cursor = CursorStoreContext{FileIdentity{1, 1}, db, gs, home.cursor_projects(), std::nullopt};
    rows.push_back(r);
  }
  rows.push_back(make_row(AgentSource::Codex, "x", 1));
  const SessionRecord codex_before = rows.back();
  refresh_cursor_identities(rows);
  for (int i = 0; i < 3; ++i) {
    // 14 is the length of "database bytes", so each row's identity was read afresh.
    EXPECT_EQ(rows[i].source_identity.size, 14u);
    EXPECT_FALSE(rows[i].cursor->wal_identity);  // no log: none is assigned too
  }
  EXPECT_EQ(rows.back(), codex_before);
  // A single Lstat for three rows that share one database path.
  EXPECT_EQ(home.platform().count(PlatformOp::Lstat), 1);  // one probe per distinct path
  // A log with frames: every row gets its identity (a batch compares it before any write).
  home.write(gs / "state.vscdb-wal", "frames");
  refresh_cursor_identities(rows);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i].cursor->wal_identity, probe_wal_identity(gs));
  ASSERT_TRUE(rows[0].cursor->wal_identity);
  EXPECT_EQ(rows[0].cursor->wal_identity->size, 6u);
  fs::remove(gs / "state.vscdb-wal");
  // A database that cannot be probed keeps the old identity.
  fs::remove(db);
  rows[0].source_identity = FileIdentity{7, 7};
  refresh_cursor_identities(rows);
  EXPECT_EQ(rows[0].source_identity, (FileIdentity{7, 7}));
}

// Builds the app once, so entries added later append to the `deleted` list of that same app.
struct RestoreFixture : AppFixture {
  fs::path file;
  MainApp* app = nullptr;
  RestoreFixture() {
    app = &build();
  }
  // A stored Claude Code entry whose restore puts `content` back at its source.
  void add_entry(std::string id, std::optional<std::uint64_t> session_ms, std::string content = "restored!") {
    // The third argument grows with each entry, which keeps the manifests added to one fixture
    // distinct.
    auto m = make_manifest(AgentSource::ClaudeCode, id, static_cast<int>(app->deleted.size()) + 1);
    m.source = home.claude_projects() / "p" / (id + ".jsonl");
    m.allowed_root = home.claude_projects();
    m.session_modified_millis = session_ms;
    m.bytes = content.size();
    app->deleted.push_back(DeletedRecord{m, data_root() / "claude-code"});
    file = m.source;
    // Captures `content` by value; the restore writes the file dated one hour before fake now and
    // reports the manifest as Restored.
    fake->restore = [this, content](const fs::path&, const Manifest& in) -> QResult<Manifest> {
      home.write(in.source, content, test::fake_now_filetime() - 3600 * test::kFiletimePerSecond);
      Manifest out = in;
      out.state = ManifestState::Restored;
      return out;
    };
  }
};

TEST(RestoreEntry, GuardOrder) {
  RestoreFixture f;
  MainApp& app = *f.app;
  f.add_entry("s1", std::nullopt);
  app.status = "before";
  app.busy = true;
  app.safe_mode = true;
  app.settings.root_confirmed = false;
  // Every guard would fire here, but busy returns first: the status is untouched and the setup
  // window stays closed.
  app.restore_entry(0);  // busy wins
  EXPECT_EQ(app.status, "before");
  EXPECT_FALSE(app.show_root_setup);

  app.busy = false;
  app.restore_entry(0);
  // An unconfirmed root stops the restore and opens the setup window.
  EXPECT_EQ(app.status, "请先确认隔离根目录");
  EXPECT_TRUE(app.show_root_setup);

  app.settings.root_confirmed = true;
  app.restore_entry(0);
  EXPECT_EQ(app.status, "安全模式禁止恢复操作");

  app.safe_mode = false;
  app.status = "before";
  // An index past the end returns silently, and the restore service is never called.
  app.restore_entry(5);  // past the end
  EXPECT_EQ(app.status, "before");
  EXPECT_TRUE(f.fake->restore_calls.empty());
}

TEST(RestoreEntry, AnErrorChangesOnlyTheStatus) {
  RestoreFixture f;
  MainApp& app = *f.app;
  f.add_entry("0123456789abcdef", std::nullopt);
  f.fake->restore = [](const fs::path&, const Manifest&) -> QResult<Manifest> { return fail(ErrorKind::RestoreTargetExists); };
  auto before = app.deleted[0].manifest;
  app.restore_entry(0);
  // A failed restore only prefixes the error's message in the status; the manifest and the session
  // list are left unchanged.
  EXPECT_EQ(app.status, "恢复已停止：" + QuarantineError(ErrorKind::RestoreTargetExists).message());
  EXPECT_EQ(app.deleted[0].manifest, before);
  EXPECT_TRUE(app.sessions.empty());
  ASSERT_EQ(f.fake->restore_calls.size(), 1u);
  EXPECT_EQ(f.fake->restore_calls[0].first, f.data_root() / "claude-code");
}

TEST(RestoreEntry, RebuildsTheRowFromTheManifestAndTheFile) {
  RestoreFixture f;
  MainApp& app = *f.app;
  f.add_entry("0123456789abcdef", 1700000000123ULL);
  // Rows 1 ms-tick newer than, equal to and older than the session time of the entry being
  // restored.
  app.sessions = {make_row(AgentSource::Codex, "newer", kFiletimeUnixEpoch + 1700000000123LL * 10000 + 1),
                  make_row(AgentSource::Codex, "equal", kFiletimeUnixEpoch + 1700000000123LL * 10000),
                  make_row(AgentSource::Codex, "older", 5)};
  app.source_bytes[AgentSource::ClaudeCode] = 1000;
  app.restore_entry(0);
  // The status shows the first 8 characters of the session id.
  EXPECT_EQ(app.status, "会话 01234567 已恢复，列表已立即更新");
  EXPECT_EQ(app.deleted[0].manifest.state, ManifestState::Restored);
  std::vector<std::string> order;
  for (const auto& r : app.sessions) order.push_back(r.session_id);
  // Placed after a row with the same last activity.
  EXPECT_EQ(order, (std::vector<std::string>{"newer", "equal", "0123456789abcdef", "older"}));
  const SessionRecord& row = app.sessions[2];
  // 1700000000123 ms is 1700000000 s × 10^7 plus 123 ms × 10^4 FILETIME ticks past the Unix epoch.
  EXPECT_EQ(row.last_activity, kFiletimeUnixEpoch + 1700000000LL * 10000000 + 123 * 10000);
  EXPECT_EQ(row.source_path, f.file);
  EXPECT_EQ(row.allowed_root, f.home.claude_projects());
  // 9 bytes is the length of "restored!", read from the file that was written back.
  EXPECT_EQ(row.bytes, 9u);
  EXPECT_EQ(row.source_identity.size, 9u);
  EXPECT_TRUE(row.exclusive);
  EXPECT_EQ(row.protection, ProtectionState::Ready);
  EXPECT_FALSE(row.cursor);
  // The session was not listed before, so its 9 bytes are added to the existing total: 1000 + 9 =
  // 1009.
  EXPECT_EQ(app.source_bytes[AgentSource::ClaudeCode], 1009u);
}

TEST(RestoreEntry, LastActivityFallbacksAndListedRows) {
  {
    RestoreFixture f;  // no session time: the file's last write
    MainApp& app = *f.app;
    f.add_entry("s1", std::nullopt);
    app.restore_entry(0);
    ASSERT_EQ(app.sessions.size(), 1u);
    // With no session time, last activity is the file's write time, one hour before fake now.
    EXPECT_EQ(app.sessions[0].last_activity, test::fake_now_filetime() - 3600 * test::kFiletimePerSecond);
    // A source with no total yet does not get one from a restore.
    EXPECT_TRUE(app.source_bytes.empty());  // never scanned: no total is created
  }
  {
    RestoreFixture f;  // a time that does not fit: the file's last write too
    MainApp& app = *f.app;
    // UINT64_MAX ms overflows when converted to FILETIME, so the file's write time is used here as
    // well.
    f.add_entry("s1", UINT64_MAX);
    // The Claude Code row with id s1 is replaced; the Codex row with the same id stays.
    app.sessions = {make_row(AgentSource::ClaudeCode, "s1", 3), make_row(AgentSource::Codex, "s1", 2)};
    app.source_bytes[AgentSource::ClaudeCode] = 50;
    app.restore_entry(0);
    ASSERT_EQ(app.sessions.size(), 2u);
    EXPECT_EQ(app.sessions[0].last_activity, test::fake_now_filetime() - 3600 * test::kFiletimePerSecond);
    EXPECT_EQ(app.sessions[1].agent, AgentSource::Codex);  // another source's equal id stays
    // The session was already listed, so its total stays at 50.
    EXPECT_EQ(app.source_bytes[AgentSource::ClaudeCode], 50u);  // was listed: unchanged
  }
}

TEST(RestoreEntry, AFileThatCannotBeProbedStartsAForcedScan) {
  RestoreFixture f;
  MainApp& app = *f.app;
  f.add_entry("0123456789abcdef", 1);
  // Reports Restored but writes no file, so probing the restored file fails.
  f.fake->restore = [](const fs::path&, const Manifest& in) -> QResult<Manifest> {
    Manifest out = in;  // "succeeds" but nothing is on disk
    out.state = ManifestState::Restored;
    return out;
  };
  app.scanned.insert(AgentSource::ClaudeCode);
  app.restore_entry(0);
  EXPECT_EQ(app.status, "正在只读扫描 Claude Code 会话…");
  EXPECT_TRUE(app.scanning.count(AgentSource::ClaudeCode));
  EXPECT_TRUE(app.sessions.empty());

  // The same while that source already scans: the restore's own text stays.
  app.deleted[0].manifest.state = ManifestState::Quarantined;
  // Restores the entry again after resetting its state; Claude Code is already scanning, so
  // `start_scan` does nothing and the restore's own status stays.
  app.restore_entry(0);
  EXPECT_EQ(app.status, "会话 01234567 已恢复；正在校验列表");
}

TEST(RestoreEntry, CursorRowGetsAContextAndLeavesTotals) {
  // An empty log counts as absent; one with frames gives the row its identity, which the next
  // batch compares before it deletes anything.
  for (const std::string wal : {"", "frames"}) {
    SCOPED_TRACE("log of " + std::to_string(wal.size()) + " bytes");
    RestoreFixture f;
    MainApp& app = *f.app;
    auto gs = f.home.cursor_global_storage();
    auto db = f.home.write(gs / "state.vscdb", "db");
    f.home.write(gs / "state.vscdb-wal", wal);
    auto m = make_manifest(AgentSource::Cursor, "cursor-composer-1", 9);
    // The Cursor manifest names the database, the global storage folder and the projects folder;
    // the remaining fields are empty.
    m.cursor = CursorManifestData{db, gs, f.home.cursor_projects(), std::nullopt, std::nullopt};
    m.bytes = 777;
    m.session_modified_millis = 1000;
    app.deleted.push_back(DeletedRecord{m, f.data_root() / "cursor"});
    auto other = make_row(AgentSource::Cursor, "other", 1);
    other.cursor = CursorStoreContext{FileIdentity{1, 1}, db, gs, f.home.cursor_projects(), std::nullopt};
    app.sessions = {other};
    app.source_bytes[AgentSource::Cursor] = 5;
    app.restore_entry(0);
    // For Cursor the totals are not updated; instead the status suggests running a scan.
    EXPECT_EQ(app.status, "会话 cursor-c 已恢复，列表已更新；Cursor 占用统计可在需要时点击“扫描”校准");
    ASSERT_EQ(app.sessions.size(), 2u);
    // 2 bytes is the size of "db": restoring a Cursor entry also refreshes the other rows on that
    // database.
    EXPECT_EQ(app.sessions[1].source_identity.size, 2u);  // the other row was refreshed
    const SessionRecord& row = app.sessions[0];
    EXPECT_EQ(row.session_id, "cursor-composer-1");
    // A Cursor row does not hold its file exclusively, unlike a restored Claude Code row.
    EXPECT_FALSE(row.exclusive);
    ASSERT_TRUE(row.cursor);
    if (wal.empty()) {
      EXPECT_FALSE(row.cursor->wal_identity);
    } else {
      ASSERT_TRUE(row.cursor->wal_identity);
      EXPECT_EQ(row.cursor->wal_identity->size, 6u);
      EXPECT_EQ(app.sessions[1].cursor->wal_identity, row.cursor->wal_identity);
    }
    EXPECT_EQ(row.source_path, db);
    EXPECT_EQ(row.allowed_root, gs);
    // Bytes come from the manifest (777), not from the size of the database.
    EXPECT_EQ(row.bytes, 777u);
    EXPECT_EQ(app.source_bytes[AgentSource::Cursor], 5u);
  }
}

// ---- restores of many entries: the list they leave ----

enum class Outcome { Restored, Fails, Vanishes };

// One entry of a bulk restore. Vanishes means the restore reports success but leaves no file, so
// the row cannot be built.
struct BulkEntry {
  AgentSource agent;
  std::string id;
  // Also the row's last activity, through `filetime_of_ms`.
  std::uint64_t ms;  // session time; the row's last activity
  Outcome outcome = Outcome::Restored;
  // Bytes the fake restore writes for the entry, and what a total grows by.
  std::size_t size = 3;
};

struct Shown {
  AgentSource agent;
  std::string id;
  std::string title;
  std::int64_t last_activity;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << static_cast<int>(s.agent) << "/" << s.id << "/" << s.title << "/" << s.last_activity;
}

// 10000 FILETIME ticks per millisecond, counted from the Unix epoch in FILETIME terms.
std::int64_t filetime_of_ms(std::uint64_t ms) { return kFiletimeUnixEpoch + static_cast<std::int64_t>(ms) * 10000; }

std::vector<Shown> shown(const std::vector<SessionRecord>& rows) {
  std::vector<Shown> out;
  for (const auto& r : rows) out.push_back({r.agent, r.session_id, r.title, r.last_activity});
  return out;
}

// What restoring the entries one by one leaves when each step removes the session's listed rows,
// appends the new one and sorts the whole list again (stable, newest first).
std::pair<std::vector<Shown>, std::map<AgentSource, std::uint64_t>> one_by_one(
    std::vector<Shown> rows, std::map<AgentSource, std::uint64_t> totals, const std::vector<BulkEntry>& entries) {
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const BulkEntry& e = entries[k];
    // Failed and vanished entries change neither the rows nor the totals.
    if (e.outcome != Outcome::Restored) continue;
    // Removes the listed rows of the same source and id; other sources' rows with the same id
    // stay.
    const auto gone = std::erase_if(rows, [&](const Shown& r) { return r.agent == e.agent && r.id == e.id; });
    // A total grows only when no row was removed and the source already has a total. The sum
    // saturates: (UINT64_MAX − 3) + 8 wraps to 4, and since 4 is less than the old total, the
    // result is UINT64_MAX.
    if (gone == 0)
      if (auto it = totals.find(e.agent); it != totals.end())
        it->second = it->second + e.size < it->second ? UINT64_MAX : it->second + e.size;
    // Rows restored by the model are titled "stored #k", matching the manifest titles set in
    // `expect_same_as_one_by_one`.
    rows.push_back({e.agent, e.id, "stored #" + std::to_string(k), filetime_of_ms(e.ms)});
    // Sorting only when there are at least two rows leaves a single row untouched, and an unsorted
    // listed list stays unsorted if nothing is restored.
    if (rows.size() >= 2)
      std::stable_sort(rows.begin(), rows.end(), [](const Shown& a, const Shown& b) { return a.last_activity > b.last_activity; });
  }
  return {rows, totals};
}

// Runs the entries through restore_entries over `listed` and compares with one_by_one.
void expect_same_as_one_by_one(const std::vector<SessionRecord>& listed, const std::vector<BulkEntry>& entries,
                               const std::map<AgentSource, std::uint64_t>& totals) {
  AppFixture f;
  MainApp& app = f.build();
  app.sessions = listed;
  app.source_bytes = totals;
  // Maps each manifest's operation id to its entry, so the shared fake restore can tell which
  // outcome to act out.
  std::map<std::string, BulkEntry> by_operation;
  std::vector<std::size_t> indices;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const BulkEntry& e = entries[k];
    Manifest m = make_manifest(e.agent, e.id, static_cast<int>(k) + 1);
    m.title = "stored #" + std::to_string(k);
    m.source = f.home.claude_projects() / "p" / (std::to_string(k) + ".jsonl");
    m.allowed_root = f.home.claude_projects();
    m.session_modified_millis = e.ms;
    // This relies on the operation ids differing, which the per-entry third argument of
    // `make_manifest` provides.
    by_operation[m.operation_id.str()] = e;
    app.deleted.push_back(DeletedRecord{m, f.data_root() / "claude-code"});
    indices.push_back(k);
  }
  // Captures locals by reference; it is called only inside `restore_entries`, before this function
  // returns.
  f.fake->restore = [&](const fs::path&, const Manifest& in) -> QResult<Manifest> {
    const BulkEntry& e = by_operation.at(in.operation_id.str());
    if (e.outcome == Outcome::Fails) return fail(ErrorKind::RestoreTargetExists);
    // Only Restored writes `size` bytes; Vanishes returns the Restored state with nothing on disk.
    if (e.outcome == Outcome::Restored) f.home.write(in.source, std::string(e.size, 'x'));
    Manifest out = in;
    out.state = ManifestState::Restored;
    return out;
  };
  // The model starts from the same listed rows and totals that the app was given.
  auto [rows, want_totals] = one_by_one(shown(listed), totals, entries);
  app.restore_entries(indices);
  EXPECT_EQ(shown(app.sessions), rows);
  EXPECT_EQ(app.source_bytes, want_totals);
  // A vanished entry's manifest still ends up Restored; only a failed one stays Quarantined.
  for (std::size_t k = 0; k < entries.size(); ++k)
    EXPECT_EQ(app.deleted[k].manifest.state,
              entries[k].outcome == Outcome::Fails ? ManifestState::Quarantined : ManifestState::Restored);
}

// Listed rows are titled "listed #n", so a replaced row and its restored successor can be told
// apart.
SessionRecord listed_row(AgentSource agent, std::string id, std::uint64_t ms, int n) {
  SessionRecord r = make_row(agent, std::move(id), filetime_of_ms(ms));
  r.title = "listed #" + std::to_string(n);
  return r;
}

TEST(RestoreEntries, LeaveTheRowsAndTotalsOfARestoreOneByOne) {
  constexpr auto C = AgentSource::Codex;
  constexpr auto L = AgentSource::ClaudeCode;
  struct Case {
    const char* name;
    std::vector<SessionRecord> listed;
    std::vector<BulkEntry> entries;
    std::map<AgentSource, std::uint64_t> totals;
  };
  // Each case's expectation comes from `one_by_one`, not from a list written into the case.
  const Case cases[] = {
      {"into an empty list", {}, {{L, "a", 5}, {L, "b", 7}, {L, "c", 5}}, {{L, 10}}},
      {"equal times: listed rows first, then the restored ones in their order",
       {listed_row(L, "x", 5, 0), listed_row(C, "y", 5, 1), listed_row(L, "z", 4, 2)},
       {{L, "a", 5}, {C, "b", 5}, {L, "c", 5}, {L, "d", 4}},
       {{L, 10}, {C, 20}}},
      {"a session still listed is replaced and adds nothing to its total",
       {listed_row(L, "a", 9, 0), listed_row(L, "b", 5, 1)},
       {{L, "a", 1, Outcome::Restored, 50}, {L, "c", 5, Outcome::Restored, 7}},
       {{L, 100}}},
      {"the same session twice: the later restore wins and is placed as it was placed",
       {listed_row(L, "m", 6, 0)},
       {{L, "a", 5, Outcome::Restored, 11}, {L, "b", 6}, {L, "a", 6, Outcome::Restored, 13}, {L, "c", 6}},
       {{L, 0}}},
      {"twice with the same time: placed after the rows restored between",
       {},
       {{L, "a", 6}, {L, "b", 6}, {L, "a", 6}},
       {}},
      {"an equal id of another source stays",
       {listed_row(C, "a", 3, 0), listed_row(L, "a", 3, 1)},
       {{L, "a", 3, Outcome::Restored, 4}},
       {{L, 1}, {C, 1}}},
      {"failures and files that vanish change no row",
       {listed_row(L, "a", 4, 0), listed_row(L, "b", 2, 1)},
       {{L, "a", 9, Outcome::Fails}, {L, "b", 9, Outcome::Vanishes}, {L, "c", 3}, {L, "a", 1, Outcome::Vanishes}},
       {{L, 5}}},
      {"nothing restored leaves an unsorted list as it is",
       {listed_row(L, "a", 1, 0), listed_row(L, "b", 9, 1)},
       {{L, "c", 5, Outcome::Fails}},
       {}},
      {"an unsorted list is sorted whole, as the first step's sort did",
       {listed_row(L, "a", 1, 0), listed_row(L, "b", 9, 1), listed_row(L, "c", 1, 2), listed_row(C, "d", 9, 3)},
       {{L, "e", 1}, {L, "b", 1}},
       {}},
      {"a total at its limit saturates",
       {},
       {{L, "a", 1, Outcome::Restored, 8}},
       {{L, UINT64_MAX - 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_one_by_one(c.listed, c.entries, c.totals);
  }
}

TEST(RestoreEntries, AgreeWithARestoreOneByOneOnRandomListsWithEqualTimesAndIds) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20240611);
  const AgentSource agents[] = {AgentSource::Codex, AgentSource::ClaudeCode};
  const char* ids[] = {"a", "b", "c", "d", "e"};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<SessionRecord> listed;
    const int n = pick(10);
    for (int i = 0; i < n; ++i) listed.push_back(listed_row(agents[pick(2)], ids[pick(5)], 1 + pick(3), i));
    // As a scan or a restore leaves it, except now and then.
    if (pick(8) != 0) std::stable_sort(listed.begin(), listed.end(), [](const SessionRecord& a, const SessionRecord& b) {
      return a.last_activity > b.last_activity;
    });
    std::vector<BulkEntry> entries;
    const int k = pick(8);
    for (int i = 0; i < k; ++i) {
      const int o = pick(6);
      // With five ids, two sources and times from 1 to 3, equal times and repeated ids are common.
      entries.push_back({agents[pick(2)], ids[pick(5)], static_cast<std::uint64_t>(1 + pick(3)),
                         o == 0 ? Outcome::Fails : o == 1 ? Outcome::Vanishes : Outcome::Restored,
                         static_cast<std::size_t>(1 + pick(20))});
    }
    std::map<AgentSource, std::uint64_t> totals;
    if (pick(2)) totals[AgentSource::ClaudeCode] = static_cast<std::uint64_t>(pick(100));
    if (pick(2)) totals[AgentSource::Codex] = static_cast<std::uint64_t>(pick(100));
    expect_same_as_one_by_one(listed, entries, totals);
    // Stops at the first failing round, so one fault does not repeat 150 times.
    if (testing::Test::HasFailure()) break;
  }
}

// Entry 0 is the Cursor session and entry 1 is the file session added through `add_entry`.
TEST(RestoreEntries, CursorRowsCarryTheIdentitiesReadAfterTheLastRestore) {
  RestoreFixture f;
  MainApp& app = *f.app;
  auto gs = f.home.cursor_global_storage();
  auto db = f.home.write(gs / "state.vscdb", "db");
  auto m = make_manifest(AgentSource::Cursor, "cursor-composer-1", 9);
  m.cursor = CursorManifestData{db, gs, f.home.cursor_projects(), std::nullopt, std::nullopt};
  m.session_modified_millis = 1000;
  app.deleted.push_back(DeletedRecord{m, f.data_root() / "cursor"});
  f.add_entry("file-session", 500);  // its fake restore writes the file
  auto file_restore = f.fake->restore;
  // Cursor manifests grow the database to "db grown"; every other manifest goes to the file
  // restore that `add_entry` installed.
  f.fake->restore = [&](const fs::path& root, const Manifest& in) -> QResult<Manifest> {
    if (!in.cursor) return file_restore(root, in);
    f.home.write(db, "db grown");  // the Cursor restore writes the database
    Manifest out = in;
    out.state = ManifestState::Restored;
    return out;
  };
  auto other = make_row(AgentSource::Cursor, "other", 1);
  other.cursor = CursorStoreContext{FileIdentity{1, 1}, db, gs, f.home.cursor_projects(), std::nullopt};
  app.sessions = {other};
  const std::size_t both[] = {0, 1};
  app.restore_entries(both);
  // The status names the last restored entry, file-session.
  EXPECT_EQ(app.status, "会话 file-ses 已恢复，列表已立即更新");
  ASSERT_EQ(app.sessions.size(), 3u);
  // Ordered by session time: Cursor 1000 ms, file 500 ms, then the listed row.
  EXPECT_EQ(app.sessions[0].session_id, "cursor-composer-1");
  EXPECT_EQ(app.sessions[1].session_id, "file-session");
  EXPECT_EQ(app.sessions[2].session_id, "other");
  // Both Cursor rows carry 8 bytes, the length of "db grown", so their identities were read after
  // the Cursor restore wrote.
  EXPECT_EQ(app.sessions[0].source_identity.size, 8u);
  EXPECT_EQ(app.sessions[2].source_identity.size, 8u);
}

}  // namespace
}  // namespace kestrove

namespace kestrove {
namespace {

// For each source, picking a folder for the draft changes that source's member of `settings_draft`
// and nothing else.
TEST(FolderDialog, AFolderForOneSourceChangesThatSourcesFolderOnly) {
  struct Case {
    AgentSource source;
    // A pointer to the `AppSettings` member that this source's folder lives in.
    fs::path AppSettings::*folder;
  };
  const Case cases[] = {{AgentSource::Codex, &AppSettings::codex},
                        {AgentSource::ClaudeCode, &AppSettings::claude},
                        {AgentSource::Cursor, &AppSettings::cursor}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.source));
    test::AppFixture f;
    MainApp& app = f.build();
    const fs::path picked = f.home.root() / "picked";
    // `answering` wraps the lambda as the dialog service, so the dialog always returns `picked`.
    app.services.open_folder_dialog = test::answering(
        [&](std::string_view, const std::optional<fs::path>&) { return FolderPick::chosen(picked); });
    AppSettings expected = app.settings_draft;
    // The expected draft is the old draft with only this source's member replaced.
    expected.*c.folder = picked;
    app.open_folder_dialog(FolderTarget::DraftFolder, c.source, "t", std::nullopt);
    EXPECT_EQ(app.settings_draft, expected);
    EXPECT_EQ(app.settings_draft.folder_of(c.source), picked);
  }
}

}  // namespace
}  // namespace kestrove
