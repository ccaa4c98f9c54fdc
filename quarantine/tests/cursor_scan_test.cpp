// The Cursor scanner on a temporary profile: transcripts, Cursor's global and workspace databases
// in both journal modes, the probe scripted.
#include "quarantine/cursor_scan.hpp"
#include "quarantine/path_checks.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include "quarantine/codex_scan.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/sqlite_db.hpp"
#include "support/alloc_probe.hpp"
#include "support/cursor_fixtures.hpp"
#include "support/fake_home.hpp"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrove {
namespace {

using test::ComposerFixture;
using test::CursorDbBuilder;
using test::CursorDbLayout;
using test::FakeHome;
using test::JournalMode;
using test::kFiletimePerSecond;

// Converts a filetime count back to milliseconds since the Unix epoch, at 10000 units per
// millisecond as SummaryHelpers asserts for cursor_millis_to_filetime. Integer division drops the
// remainder: kFiletimeUnixEpoch + 25000 gives 2. The tests use it to express header times relative
// to the fake home's clock.
std::int64_t millis_of(std::int64_t filetime) { return (filetime - kFiletimeUnixEpoch) / 10000; }

// Sizes of the regular files below a folder, by the real file system.
std::uint64_t tree_bytes(const fs::path& root) {
  // Only regular files that are not links add to the total, so this matches what the scanner is
  // expected to report as total_bytes.
  std::uint64_t total = 0;
  std::error_code ec;
  // A folder that does not exist totals 0 instead of failing, so expected_total works for profiles
  // that lack some of Cursor's folders.
  if (!fs::exists(root, ec)) return 0;
  // The error_code overloads report problems through ec rather than throwing, so an unreadable
  // entry cannot abort a test. The root itself is opened even when it is a link to a folder, which
  // the linked-folder test relies on.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so the is_symlink check is what keeps a link to a large
    // outside file from counting (the 100000-byte big-outside in the linked-folder test).
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

// Every file below a folder with its size and last-write time, to prove a scan wrote nothing
// (folders are left out: SQLite's files appearing change their folder's time).
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> tree_state(const fs::path& root) {
  // Keyed by full path string, so comparing two maps detects added, removed or changed files at
  // once.
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  // Unlike tree_bytes, this walk throws on any error, failing the test rather than hiding a file.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself rather than its target, so retargeting a link would show, and
    // a fifo is never opened.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Folders are skipped because SQLite creating its side files changes the folder's own time.
    if (S_ISDIR(st.st_mode)) continue;
    // Size is kept only for regular files; links and other entries record 0 but still compare by
    // time. The time is in nanoseconds: 2 s and 5 ns give 2000000005.
    out[e.path().string()] = {S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0,
                              st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// A fake home plus a scripted run-state probe. While an instance lives, every scan sees `run` as
// Cursor's state and bumps probe_calls once per probe.
class CursorProfile {
 public:
  // The lambda reads `run` at call time, so a test may change it after construction. probe_ is
  // declared last, so it is built after the fields it reads and torn down before them.
  CursorProfile() : probe_([this] {
    ++probe_calls;
    return run;
  }) {}

  fs::path global_db() const { return home.cursor_global_storage() / "state.vscdb"; }
  // workspaceStorage sits beside globalStorage under roaming/Cursor/User, the same layout
  // FoldersFromTheKnownFolders expects from cursor_folders().
  fs::path workspace_storage() const { return home.roaming() / "Cursor" / "User" / "workspaceStorage"; }
  fs::path workspace_db(std::string_view ws) const { return workspace_storage() / std::string(ws) / "state.vscdb"; }
  // Each transcript holds one user query wrapped in newlines. A transcript-only session takes it,
  // trimmed, as its title ("Fix the uploader retry" for c below).
  fs::path transcript(std::string_view project, std::string_view id, std::optional<std::int64_t> mtime = {}) {
    return home.add_cursor_transcript(project, id, {.user_queries = {"\nFix the uploader retry\n"}, .mtime = mtime});
  }
  // The three folders the scanner totals. Call this before a scan, because a read-only open of a
  // WAL database can leave SQLite files that would be counted.
  std::uint64_t expected_total() const {
    return tree_bytes(home.cursor_projects()) + tree_bytes(home.cursor_global_storage()) + tree_bytes(workspace_storage());
  }

  FakeHome home;
  CursorRunState run = CursorRunState::NotRunning;
  int probe_calls = 0;

 private:
  ScopedCursorProbe probe_;
};

// Linear search returning the first record with the id, or nullptr, so callers ASSERT_NE before
// dereferencing.
const SessionRecord* find(const ScanOutput& out, std::string_view id) {
  for (const auto& r : out.sessions) {
    if (r.session_id == id) return &r;
  }
  return nullptr;
}

// Runs the merge test once per journal mode (see the instantiation below).
class CursorScanMerge : public ::testing::TestWithParam<JournalMode> {};

TEST_P(CursorScanMerge, OneRecordPerComposerBoundToTheDatabase) {
  CursorProfile p;
  // All file times below are offsets from the fake clock, keeping them stable across runs.
  const std::int64_t now = p.home.now();
  const std::string a = test::test_uuid(10);  // transcript and header
  const std::string b = test::test_uuid(11);  // header only, nothing usable
  const std::string c = test::test_uuid(12);  // transcript only, composerData of CJK text
  const std::string d = test::test_uuid(13);  // transcript only, no composerData
  const std::string e = test::test_uuid(14);  // subagent: hidden
  const std::string f = test::test_uuid(15);  // isSubagent NULL: listed
  const std::string g = test::test_uuid(16);  // createdAt REAL: skipped
  const std::string h = test::test_uuid(17);  // value BLOB: skipped
  const std::string k = test::test_uuid(18);  // configPath only
  const std::string w = test::test_uuid(19);  // Windows path ending in a backslash
  const std::string ms = test::test_uuid(20); // a later duplicate header (table without keys)

  // A's transcript was written just now (Active for a plain file); its header is newer still.
  fs::path a_file = p.transcript("home-ana-src-ledger", a, now - 5 * kFiletimePerSecond);
  // A 3000-byte file beside a's transcript: it counts in a's bytes because tree_bytes covers the
  // whole transcript folder.
  p.home.write(a_file.parent_path() / "attachments" / "img.png", std::string(3000, 'p'));
  // c is two hours old and d two and a half. With no headers, their last_activity is these mtimes.
  fs::path c_file = p.transcript("home-ana-src-ledger", c, now - 7200 * kFiletimePerSecond);
  fs::path d_file = p.transcript("other", d, now - 9000 * kFiletimePerSecond);
  // One minute after now, in milliseconds. a's last_activity must equal this value converted back,
  // not its transcript's mtime.
  const std::int64_t a_updated_ms = millis_of(now) + 60000;
  std::string c_data;
  for (int n = 0; n < 100; ++n) c_data += "\xE4\xBC\x9A";  // 100 characters, 300 bytes
  {
    // unique_keys = false drops the key on the headers table, so ms can get two header rows below.
    CursorDbBuilder db(p.global_db(), {.journal = GetParam(), .unique_keys = false});
    // 500 bytes of composerData, added to a's bytes together with its header value's length.
    db.add_composer({.id = a, .last_updated_ms = a_updated_ms, .composer_data_bytes = 500});
    // Every optional header field null and no composerData. The scan still lists b, with the
    // fallback title, the global label and the epoch as its last activity.
    db.add_composer({.id = b, .name = std::nullopt, .uri_fs_path = std::nullopt, .created_ms = std::nullopt,
                     .last_updated_ms = std::nullopt, .composer_data_bytes = 0});
    // c has composerData as text but no header. Its length is counted in characters, 100 rather
    // than 300 bytes.
    db.put_text("composerData:" + c, c_data);
    db.add_composer({.id = e, .is_subagent = 1});
    db.add_composer({.id = f, .is_subagent = std::nullopt});
    db.add_composer({.id = g, .header = false});
    // g's only header row has a REAL createdAt, so the expected ids leave g out.
    db.exec(("INSERT INTO composerHeaders (composerId, createdAt, value) VALUES ('" + g + "', 1.5, '{}')").c_str());
    // h's header value is a blob; h is also absent from the expected ids.
    db.exec(("INSERT INTO composerHeaders (composerId, value) VALUES ('" + h + "', x'7b7d')").c_str());
    // No folder uri but a configPath: the label comes from the workspace file's stem, "proj", and
    // the path is the file itself.
    db.add_composer({.id = k, .name = "Workspace chat", .uri_fs_path = std::nullopt,
                     .config_fs_path = "/home/ana/proj.code-workspace", .composer_data_blob = true});
    // A Windows path with a trailing backslash must still yield its last folder name, "viewer".
    db.add_composer({.id = w, .uri_fs_path = "C:\\Users\\ana\\viewer\\"});
    // Two header rows for one id. The test expects one record titled "second", the later row.
    db.add_composer({.id = ms, .name = "first", .composer_data_bytes = 0});
    db.add_composer({.id = ms, .name = "second", .composer_data_bytes = 0});
    db.add_neighbours(a);
  }
  // Taken before the scan, since a WAL-mode read-only open can add files that expected_total would
  // then count.
  const std::uint64_t total = p.expected_total();
  struct stat st {};
  ASSERT_EQ(::lstat(p.global_db().c_str(), &st), 0);
  // The database's identity before the scan. Every bound record must carry exactly this as
  // source_identity.
  const FileIdentity db_identity = identity_from_meta(current_platform().lstat(p.global_db()).value());

  ScanOutput out = scan_cursor();
  // One probe per scan, however many records it yields.
  EXPECT_EQ(p.probe_calls, 1);
  EXPECT_EQ(out.total_bytes, total);

  std::vector<std::string> ids;
  for (const auto& r : out.sessions) ids.push_back(r.session_id);
  std::sort(ids.begin(), ids.end());
  // e (subagent), g (REAL createdAt) and h (blob value) are missing; every other id is listed
  // once.
  std::vector<std::string> expected_ids = {a, b, c, d, f, k, w, ms};
  std::sort(expected_ids.begin(), expected_ids.end());
  EXPECT_EQ(ids, expected_ids);

  // Every record, even the transcript-only d, is bound to the global database, shares it (not
  // exclusive) and is Ready because the probe reports NotRunning.
  for (const auto& r : out.sessions) {
    SCOPED_TRACE(r.session_id);
    EXPECT_EQ(r.agent, AgentSource::Cursor);
    ASSERT_TRUE(r.cursor.has_value());
    EXPECT_EQ(r.source_path, p.global_db());
    EXPECT_EQ(r.allowed_root, p.home.cursor_global_storage());
    EXPECT_EQ(r.source_identity, db_identity);
    EXPECT_FALSE(r.exclusive);
    EXPECT_EQ(r.protection, ProtectionState::Ready);
    EXPECT_TRUE(is_actionable(r));
    EXPECT_EQ(r.cursor->database, p.global_db());
    EXPECT_EQ(r.cursor->global_storage_root, p.home.cursor_global_storage());
    EXPECT_EQ(r.cursor->projects_root, p.home.cursor_projects());
    EXPECT_FALSE(r.cursor->wal_identity.has_value());  // closed cleanly: no log, or an empty one
  }

  const SessionRecord* ra = find(out, a);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->title, "Add retry logic");
  EXPECT_EQ(ra->project_label, "ledger");
  EXPECT_EQ(ra->project_path, fs::path("/home/ana/src/ledger"));
  EXPECT_EQ(ra->last_activity, cursor_millis_to_filetime(a_updated_ms));
  const std::uint64_t a_value_len = CursorDbBuilder::header_value({.id = a, .last_updated_ms = a_updated_ms}).size();
  // a's size is its transcript folder with the attachment, plus its header value's length, plus
  // its 500 composerData bytes.
  EXPECT_EQ(ra->bytes, tree_bytes(a_file.parent_path()) + a_value_len + 500);
  EXPECT_EQ(ra->cursor->transcript_dir, a_file.parent_path());

  const SessionRecord* rb = find(out, b);
  ASSERT_NE(rb, nullptr);
  // Untitled sessions get a fixed prefix and the first 8 characters of the id.
  EXPECT_EQ(rb->title, "未命名会话 " + b.substr(0, 8));
  EXPECT_EQ(rb->project_label, "Cursor 全局");
  EXPECT_FALSE(rb->project_path.has_value());
  EXPECT_EQ(rb->last_activity, kFiletimeUnixEpoch);
  EXPECT_FALSE(rb->cursor->transcript_dir.has_value());
  // b's last activity is the epoch, so it sorts after every other record.
  EXPECT_EQ(out.sessions.back().session_id, b);  // 1970: oldest

  const SessionRecord* rc = find(out, c);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->bytes, tree_bytes(c_file.parent_path()) + 100);  // length() counts characters of text
  EXPECT_EQ(rc->title, "Fix the uploader retry");
  EXPECT_EQ(rc->project_label, "home-ana-src-ledger");
  // Without a header, last_activity falls back to the transcript file's mtime.
  EXPECT_EQ(rc->last_activity, now - 7200 * kFiletimePerSecond);
  const SessionRecord* rd = find(out, d);
  ASSERT_NE(rd, nullptr);
  // No composerData for d, so its bytes are only its transcript folder.
  EXPECT_EQ(rd->bytes, tree_bytes(d_file.parent_path()));
  EXPECT_EQ(rd->cursor->transcript_dir, d_file.parent_path());

  const SessionRecord* rk = find(out, k);
  ASSERT_NE(rk, nullptr);
  EXPECT_EQ(rk->project_label, "proj");
  EXPECT_EQ(rk->project_path, fs::path("/home/ana/proj.code-workspace"));
  EXPECT_EQ(rk->title, "Workspace chat");
  const SessionRecord* rw = find(out, w);
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(rw->project_label, "viewer");
  const SessionRecord* rms = find(out, ms);
  ASSERT_NE(rms, nullptr);
  EXPECT_EQ(rms->title, "second");

  // Newest first.
  for (std::size_t n = 1; n < out.sessions.size(); ++n) {
    EXPECT_GE(out.sessions[n - 1].last_activity, out.sessions[n].last_activity);
  }
}

// The name generator gives each instance a readable suffix, Wal or Rollback.
INSTANTIATE_TEST_SUITE_P(CursorScanJournal, CursorScanMerge, ::testing::Values(JournalMode::Wal, JournalMode::Rollback),
                         [](const auto& info) { return info.param == JournalMode::Wal ? "Wal" : "Rollback"; });

TEST(CursorScan, RunStateDecidesProtection) {
  // Each probe answer maps to one protection state; only NotRunning leaves records actionable.
  const std::pair<CursorRunState, ProtectionState> cases[] = {
      {CursorRunState::NotRunning, ProtectionState::Ready},
      {CursorRunState::Running, ProtectionState::Active},
      {CursorRunState::Unknown, ProtectionState::Unverified},
  };
  for (auto [run, protection] : cases) {
    // A fresh profile per case keeps probe_calls at exactly 1 per scan.
    CursorProfile p;
    p.run = run;
    // Only id 1 has a transcript; id 2 is header-only. Both must be listed and bound.
    p.transcript("proj", test::test_uuid(1));
    {
      CursorDbBuilder db(p.global_db());
      db.add_composer({.id = test::test_uuid(1)});
      db.add_composer({.id = test::test_uuid(2)});
    }
    ScanOutput out = scan_cursor();
    EXPECT_EQ(p.probe_calls, 1);
    ASSERT_EQ(out.sessions.size(), 2u);
    for (const auto& r : out.sessions) {
      EXPECT_EQ(r.protection, protection) << static_cast<int>(run);
      EXPECT_TRUE(r.cursor.has_value());
      EXPECT_EQ(is_actionable(r), run == CursorRunState::NotRunning);
    }
  }
}

TEST(CursorScan, ProbeReadsTheProfilesProcessTable) {
  // Without a scripted probe the platform's proc folder is read: one named "cursor" makes every
  // bound record Active.
  FakeHome home;
  // Points the platform's process folder at a fake tree, so the default probe reads it instead of
  // the real one.
  home.platform().proc = home.root() / "proc";
  // A single process whose comm is "cursor" is enough for the default probe to report Running.
  test::write_file(home.root() / "proc" / "4242" / "comm", "cursor\n");
  {
    CursorDbBuilder db(home.cursor_global_storage() / "state.vscdb");
    db.add_composer({.id = test::test_uuid(1)});
  }
  ScanOutput out = scan_cursor();
  ASSERT_EQ(out.sessions.size(), 1u);
  EXPECT_EQ(out.sessions[0].protection, ProtectionState::Active);
}

TEST(CursorScan, PinsFromGlobalAndWorkspaceDatabases) {
  CursorProfile p;
  std::vector<std::string> id;
  // Eight composers. Ids 0 to 3 are pinned by usable sources, 4 to 7 by none.
  for (std::uint32_t n = 0; n < 8; ++n) id.push_back(test::test_uuid(100 + n));
  {
    CursorDbBuilder db(p.global_db());
    for (const auto& i : id) db.add_composer({.id = i});
    // The global database pins id 0 as text.
    db.set_pins_text("[\"" + id[0] + "\"]");
  }
  { CursorDbBuilder ws(p.workspace_db("ws1"), {.journal = JournalMode::Rollback}); ws.set_pins_blob("[\"" + id[1] + "\"]"); }
  // Reached through a linked workspace folder, and through a linked database file.
  { CursorDbBuilder ws(p.home.root() / "elsewhere" / "ws2" / "state.vscdb"); ws.set_pins_text("[\"" + id[2] + "\"]"); }
  fs::create_directories(p.workspace_storage());
  // ws2 is a link to a folder elsewhere; its pin of id 2 must still be read.
  fs::create_directory_symlink(p.home.root() / "elsewhere" / "ws2", p.workspace_storage() / "ws2");
  { CursorDbBuilder ws(p.home.root() / "elsewhere" / "ws3.vscdb"); ws.set_pins_text("[\"" + id[3] + "\"]"); }
  fs::create_directories(p.workspace_storage() / "ws3");
  // Here the folder is real but state.vscdb is a link to a database elsewhere, pinning id 3.
  fs::create_symlink(p.home.root() / "elsewhere" / "ws3.vscdb", p.workspace_db("ws3"));
  // A value with one non-string element voids only that database.
  { CursorDbBuilder ws(p.workspace_db("ws4")); ws.set_pins_text("[\"" + id[4] + "\", 1]"); }
  // Unusable workspace entries contribute nothing and stop nothing.
  fs::create_directories(p.workspace_db("ws5"));             // a folder named state.vscdb
  fs::create_directories(p.workspace_storage() / "ws6");    // no database
  // A text file where a database should be; opening it fails and the scan moves on.
  test::write_file(p.workspace_db("ws7"), "not a database, just text that is long enough to be read by SQLite");
  fs::create_directories(p.workspace_storage() / "ws8");
  // A fifo blocks a reader until a writer appears, so opening it would hang the scan.
  ASSERT_EQ(::mkfifo(p.workspace_db("ws8").c_str(), 0600), 0);  // must never be opened
  test::write_file(p.workspace_storage() / "stray-file", "x");
  { CursorDbBuilder ws(p.workspace_db("ws9"), {.item_table = false}); }

  ScanOutput out = scan_cursor();
  ASSERT_EQ(out.sessions.size(), id.size());
  for (std::size_t n = 0; n < id.size(); ++n) {
    const SessionRecord* r = find(out, id[n]);
    ASSERT_NE(r, nullptr);
    // Pinned composers are exactly ids 0 to 3, and pinned ones are never actionable.
    EXPECT_EQ(r->pinned, n < 4) << n;
    EXPECT_EQ(is_actionable(*r), n >= 4) << n;
  }
}

// Each of Cursor's folders kept on another disk and reached through a link: its files count in
// the total, and a pin in a linked workspace storage still protects its composer.
TEST(CursorScan, FoldersThatAreLinksAreTotalledAndTheirPinsRead) {
  // Each pass replaces one of the three folders with a link to another folder, before any file is
  // written into it.
  enum Linked { Projects, Global, Workspace };
  for (Linked linked : {Projects, Global, Workspace}) {
    CursorProfile p;
    const fs::path folder = linked == Projects  ? p.home.cursor_projects()
                            : linked == Global  ? p.home.cursor_global_storage()
                                                : p.workspace_storage();
    // The real folder on the other disk; creating the link before writing sends every file of that
    // folder there.
    const fs::path disk = p.home.root() / "other-disk" / folder.filename();
    fs::create_directories(disk);
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(disk, folder);

    const std::string pinned = test::test_uuid(40);
    const std::string free = test::test_uuid(41);
    // Only `free` has a transcript, so it must stay actionable and bound to its transcript folder.
    p.transcript("proj", free);
    {
      CursorDbBuilder db(p.global_db());
      db.add_composer({.id = pinned});
      db.add_composer({.id = free});
    }
    { CursorDbBuilder ws(p.workspace_db("ws1")); ws.set_pins_text("[\"" + pinned + "\"]"); }
    // A link below the folder still counts nothing.
    test::write_file(p.home.root() / "big-outside", std::string(100000, 'o'));
    // A 100000-byte file outside all folders, linked from inside the linked folder. tree_bytes
    // skips it, so expected excludes it, and the scan must match.
    fs::create_symlink(p.home.root() / "big-outside", disk / "link-to-outside");

    SCOPED_TRACE(folder);
    // Taken before the scan: a read-only open may add SQLite's files, after the scan's totals.
    const std::uint64_t expected = p.expected_total();
    // Proves the folder's files really landed behind the link.
    EXPECT_GT(tree_bytes(disk), 0u);
    ScanOutput out = scan_cursor();
    EXPECT_EQ(out.total_bytes, expected);
    const SessionRecord* pin = find(out, pinned);
    const SessionRecord* other = find(out, free);
    ASSERT_NE(pin, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(pin->pinned);
    EXPECT_FALSE(is_actionable(*pin));
    EXPECT_TRUE(is_actionable(*other));
    EXPECT_TRUE(other->cursor && other->cursor->transcript_dir.has_value());
  }
}

// Of the four header ids, only the plain "a" stays Ready. The id with a colon, the empty id and
// the id cast from raw bytes are Unverified.
TEST(CursorScan, IdsThatCouldReachOtherComposersAreUnverified) {
  CursorProfile p;
  // The colon id still gets its transcript folder bound, as the last assertion checks.
  p.transcript("proj", "a:b");
  {
    CursorDbBuilder db(p.global_db());
    db.add_composer({.id = "a"});
    db.add_composer({.id = "a:b"});
    // An empty composer id must be listed, not dropped.
    db.add_composer({.id = ""});
    db.exec("INSERT INTO composerHeaders (composerId, value) VALUES (CAST(x'610062' AS TEXT), '{}')");
  }
  ScanOutput out = scan_cursor();
  ASSERT_EQ(out.sessions.size(), 4u);
  for (const auto& r : out.sessions) {
    SCOPED_TRACE(r.session_id);
    ASSERT_TRUE(r.cursor.has_value());  // still bound, as built
    EXPECT_EQ(r.protection, r.session_id == "a" ? ProtectionState::Ready : ProtectionState::Unverified);
  }
  EXPECT_TRUE(find(out, "a:b")->cursor->transcript_dir.has_value());
}

// One way to leave the global database unusable. `make` builds that state on a profile and `name`
// becomes the test name.
struct FallbackCase {
  const char* name;
  void (*make)(CursorProfile&);
  bool database_counted = true;  // false: its metadata cannot be read, so no walk counts it either
};

class CursorScanFallback : public ::testing::TestWithParam<FallbackCase> {};

// In each case the scan must fall back to transcripts alone: one unbound, Unverified record
// sourced from the transcript file.
TEST_P(CursorScanFallback, TranscriptsListedUnverifiedAndUnbound) {
  CursorProfile p;
  const std::string a = test::test_uuid(1);
  fs::path file = p.transcript("proj", a);
  // globalStorage exists but is empty, so each `make` only has to place (or not place)
  // state.vscdb.
  fs::create_directories(p.home.cursor_global_storage());
  // A workspace folder with a workspace.json but no database, which must add nothing.
  test::write_file(p.workspace_storage() / "ws1" / "workspace.json", "{\"folder\":\"file:///home/ana/proj\"}");
  GetParam().make(p);
  std::uint64_t total = p.expected_total();
  // When the database's metadata cannot be read, its size is not counted, so the expected total
  // drops it.
  if (!GetParam().database_counted) total -= fs::file_size(p.global_db());

  ScanOutput out = scan_cursor();
  EXPECT_EQ(p.probe_calls, 1);
  ASSERT_EQ(out.sessions.size(), 1u);
  const SessionRecord& r = out.sessions[0];
  EXPECT_EQ(r.session_id, a);
  EXPECT_EQ(r.protection, ProtectionState::Unverified);
  EXPECT_FALSE(r.cursor.has_value());
  // Unbound records point at the transcript file itself rather than at the database.
  EXPECT_EQ(r.source_path, file);
  EXPECT_FALSE(r.exclusive);
  EXPECT_FALSE(is_actionable(r));
  EXPECT_EQ(r.bytes, tree_bytes(file.parent_path()));
  EXPECT_EQ(out.total_bytes, total);
}

// Puts one header row, for an id with no transcript, into a database. Were that database read, a
// second record would appear, so a count of one shows the fallback.
void header_only_composer(CursorDbBuilder& db) {
  db.exec("INSERT INTO composerHeaders (composerId, value) VALUES ('c2d0f3a8-7c1d-4e2a-9b3f-000000000002', '{}')");
}

INSTANTIATE_TEST_SUITE_P(
    CursorScanFallbacks, CursorScanFallback,
    ::testing::Values(
        FallbackCase{"no_database", [](CursorProfile&) {}},
        FallbackCase{"database_is_folder", [](CursorProfile& p) { fs::create_directories(p.global_db()); }},
        FallbackCase{"database_is_link",
                     [](CursorProfile& p) {
                       fs::path real = p.home.root() / "real.vscdb";
                       {
                         CursorDbBuilder db(real);
                         header_only_composer(db);
                       }
                       // A valid database reached only through a link must still be refused.
                       fs::create_symlink(real, p.global_db());
                     }},
        FallbackCase{"database_is_fifo", [](CursorProfile& p) { ASSERT_EQ(::mkfifo(p.global_db().c_str(), 0600), 0); }},
        FallbackCase{"not_a_database",
                     [](CursorProfile& p) { test::write_file(p.global_db(), std::string(8192, '\x7f')); }},
        FallbackCase{"corrupt_schema_page",
                     [](CursorProfile& p) {
                       {
                         // Rollback mode keeps every page in the main file, so overwriting it
                         // below really damages the schema.
                         CursorDbBuilder db(p.global_db(), {.journal = JournalMode::Rollback});
                         header_only_composer(db);
                       }
                       // A valid file header over a destroyed schema page.
                       std::string bytes = test::read_file(p.global_db());
                       // Keeps SQLite's 100-byte file header and overwrites the rest of the first
                       // page, assuming the default 4096-byte page.
                       std::fill(bytes.begin() + 100, bytes.begin() + 4096, '\xff');
                       test::write_file(p.global_db(), bytes);
                     }},
        FallbackCase{"empty_file", [](CursorProfile& p) { test::write_file(p.global_db(), ""); }},
        FallbackCase{"headers_without_checkpointAt",
                     [](CursorProfile& p) {
                       // Headers table without a checkpointAt column: the layout check must reject
                       // it.
                       CursorDbBuilder db(p.global_db(), {.checkpoint_at_column = false});
                       header_only_composer(db);
                     }},
        FallbackCase{"kv_without_value",
                     [](CursorProfile& p) {
                       // Key-value table missing its value column.
                       CursorDbBuilder db(p.global_db(), {.kv_value_column = false});
                       header_only_composer(db);
                     }},
        FallbackCase{"no_headers_table",
                     [](CursorProfile& p) { CursorDbBuilder db(p.global_db(), {.headers_table = false}); }},
        FallbackCase{"unreadable_metadata",
                     [](CursorProfile& p) {
                       {
                         CursorDbBuilder db(p.global_db());
                         header_only_composer(db);
                       }
                       fs::path target = p.global_db();
                       // Every lstat of the database path fails with EACCES, while every other
                       // operation passes (0).
                       p.home.platform().fault = [target](PlatformOp op, const fs::path& first, const fs::path&) {
                         return op == PlatformOp::Lstat && first == target ? EACCES : 0;
                       };
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CursorScan, LockedDatabaseFallsBackWithinTheBusyTimeout) {
  CursorProfile p;
  p.transcript("proj", test::test_uuid(1));
  // The builder stays open for the whole test, standing in for Cursor holding the database.
  CursorDbBuilder db(p.global_db(), {.journal = JournalMode::Rollback});
  header_only_composer(db);
  // Cursor holding an exclusive lock: every read waits out the busy timeout, then gives up.
  db.exec("BEGIN EXCLUSIVE");
  db.put_text("bubbleId:x:1", "pending");
  auto started = std::chrono::steady_clock::now();
  ScanOutput out = scan_cursor();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Releases the lock only after the scan's duration has been measured.
  db.exec("ROLLBACK");
  ASSERT_EQ(out.sessions.size(), 1u);
  EXPECT_EQ(out.sessions[0].protection, ProtectionState::Unverified);
  EXPECT_FALSE(out.sessions[0].cursor.has_value());
  EXPECT_LT(seconds, 30.0);  // bounded by the busy timeout, never a hang
}

// Another process locks a rollback-journal database after the headers were read: the first length
// lookup waits out the busy timeout and every later one of the scan adds 0 without a lookup.
TEST(CursorScan, LengthLookupsStopAfterTheFirstBusyOne) {
  // Enough composers that the lookups are split across connections.
  constexpr std::uint32_t kComposers = 300;  // enough to share the lookups out over connections
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "not locked");
    test::TempDir dir;
    CursorDbBuilder db(dir / "state.vscdb", {.journal = JournalMode::Rollback});
    std::vector<ComposerSummary> summaries;
    // One transaction for all inserts keeps building the fixture fast.
    db.exec("BEGIN");
    for (std::uint32_t n = 0; n < kComposers; ++n) {
      // Composer n has 100 + n bytes of composerData, and every summary starts at 7, so unlocked n
      // = 5 ends at 112.
      db.add_composer({.id = test::test_uuid(n), .composer_data_bytes = 100 + n, .bubbles = 0});
      summaries.push_back({.composer_id = test::test_uuid(n), .bytes = 7});
    }
    const std::string header_less = test::test_uuid(kComposers);
    // A composer with composerData but no header, looked up on its own through operator().
    db.add_composer({.id = header_less, .header = false, .composer_data_bytes = 50, .bubbles = 0});
    db.exec("COMMIT");

    // A read-only connection with a busy timeout of 100, the same value given to
    // ComposerDataLengths below.
    auto conn = SqliteDb::open(db.path(), SqliteOpen::ReadOnly, 100);
    ASSERT_TRUE(conn.has_value());
    ComposerDataLengths lengths(*conn, db.path(), 100);
    // The lock is taken after the lengths object exists, so its first lookup is the one that meets
    // it.
    if (locked) {
      db.exec("BEGIN EXCLUSIVE");
      db.put_text("bubbleId:x:1", "pending");
    }
    lengths.add_to(summaries);
    const std::uint64_t single = lengths(header_less);
    if (locked) db.exec("ROLLBACK");
    // Asked again after the lock is gone, to show the busy state lasts for the object's lifetime.
    const std::uint64_t after_release = lengths(header_less);

    if (locked) {
      // Exactly one wait and one lookup: after the first busy lookup, every later one adds 0
      // without asking the database.
      EXPECT_EQ(lengths.busy_waits(), 1u);
      EXPECT_EQ(lengths.lookups(), 1u);
      for (const auto& s : summaries) EXPECT_EQ(s.bytes, 7u) << s.composer_id;
      EXPECT_EQ(single, 0u);
      EXPECT_EQ(after_release, 0u);  // the rest of this scan, lock or not
    } else {
      EXPECT_EQ(lengths.busy_waits(), 0u);
      // One lookup per summary plus the two single lookups of header_less.
      EXPECT_EQ(lengths.lookups(), kComposers + 2);
      for (std::uint32_t n = 0; n < kComposers; ++n) EXPECT_EQ(summaries[n].bytes, 7 + 100 + n) << n;
      EXPECT_EQ(single, 50u);
      EXPECT_EQ(after_release, 50u);
    }
  }
}

TEST(CursorScan, MissingHomeGivesNothingAndAsksNothing) {
  CursorProfile p;
  // With no home folder there is nothing to scan, and the probe must not run.
  p.home.platform().home.reset();
  ScanOutput out = scan_cursor();
  EXPECT_TRUE(out.sessions.empty());
  EXPECT_EQ(out.total_bytes, 0u);
  EXPECT_EQ(p.probe_calls, 0);
}

TEST(CursorScan, ScanOnlyReadsAndTheIdentityCheckStillPasses) {
  // A WAL-mode database Cursor closed cleanly: the scan's read-only open leaves an empty log (and
  // a shared-memory file) behind, which counts as no log at all.
  CursorProfile p;
  const std::string a = test::test_uuid(1);
  p.transcript("proj", a);
  {
    CursorDbBuilder db(p.global_db());
    db.add_composer({.id = a});
    db.add_composer({.id = test::test_uuid(2)});
    db.add_neighbours(a);
  }
  { CursorDbBuilder ws(p.workspace_db("ws1")); ws.set_pins_text("[]"); }
  // Logical dumps of both databases, compared after the scan to prove no content changed.
  const std::string global_before = test::dump_database(p.global_db());
  const std::string ws_before = test::dump_database(p.workspace_db("ws1"));
  // The dumps' own read-only opens left SQLite's files; with no connection open they go, so the
  // scan meets the database as Cursor leaves it.
  for (const fs::path& db : {p.global_db(), p.workspace_db("ws1")}) {
    // Removing the side files the dumps' own opens left makes the scan meet the database as Cursor
    // leaves it, so anything new is the scan's doing.
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
  }
  ASSERT_FALSE(fs::exists(p.global_db().string() + "-wal"));
  auto projects_before = tree_state(p.home.cursor_projects());
  // roaming holds both globalStorage and workspaceStorage.
  auto storage_before = tree_state(p.home.roaming());

  ScanOutput out = scan_cursor();
  ASSERT_EQ(out.sessions.size(), 2u);
  // The scan's read-only open is what left the empty log.
  ASSERT_TRUE(fs::exists(p.global_db().string() + "-wal"));
  EXPECT_EQ(fs::file_size(p.global_db().string() + "-wal"), 0u);

  EXPECT_EQ(test::dump_database(p.global_db()), global_before);
  EXPECT_EQ(test::dump_database(p.workspace_db("ws1")), ws_before);
  EXPECT_EQ(tree_state(p.home.cursor_projects()), projects_before);
  auto storage_after = tree_state(p.home.roaming());
  // Every file after the scan must be an old file with unchanged size and mtime, or a new SQLite
  // side file. A new log must be empty.
  for (const auto& [path, state] : storage_after) {
    auto before = storage_before.find(path);
    if (path.ends_with("state.vscdb-wal") || path.ends_with("state.vscdb-shm")) {
      // Only SQLite's empty log and its shared-memory index may appear.
      EXPECT_EQ(before, storage_before.end()) << path;
      if (path.ends_with("-wal")) {
        EXPECT_EQ(state.first, 0u) << path;
      }
    } else {
      ASSERT_NE(before, storage_before.end()) << path;
      EXPECT_EQ(before->second, state) << path;
    }
  }
  for (const auto& r : out.sessions) {
    ASSERT_TRUE(r.cursor.has_value());
    EXPECT_FALSE(r.cursor->wal_identity.has_value());
    // The identity check passes because an empty log counts as no log.
    EXPECT_TRUE(verify_cursor_db_unchanged(r.source_identity, *r.cursor).has_value()) << r.session_id;
  }
  // A second scan finds the empty log and still records it as absent.
  ScanOutput again = scan_cursor();
  ASSERT_EQ(again.sessions.size(), 2u);
  // A second scan that meets the empty log must also record it as absent.
  EXPECT_FALSE(again.sessions[0].cursor->wal_identity.has_value());
}

TEST(CursorScan, LiveLogIsRecordedAndItsGrowthDetected) {
  // Cursor running with the database open: its log holds frames, so the scan records it, and a
  // write after the scan shows as a change although the main file is untouched.
  CursorProfile p;
  const std::string a = test::test_uuid(1);
  // Kept open through the scan and the later write, standing in for a running Cursor.
  CursorDbBuilder cursor(p.global_db());
  cursor.add_composer({.id = a});
  // Turning off automatic checkpoints keeps the frames in the log instead of folding them back
  // into the main file.
  cursor.exec("PRAGMA wal_autocheckpoint=0");
  // This write exists only in the log, so the scan must record a non-empty log.
  cursor.put_text("bubbleId:" + a + ":late", "{}");
  ScanOutput out = scan_cursor();
  ASSERT_EQ(out.sessions.size(), 1u);
  const SessionRecord& r = out.sessions[0];
  ASSERT_TRUE(r.cursor.has_value());
  ASSERT_TRUE(r.cursor->wal_identity.has_value());
  EXPECT_GT(r.cursor->wal_identity->size, 0u);
  EXPECT_EQ(r.cursor->wal_identity->size, fs::file_size(p.global_db().string() + "-wal"));
  EXPECT_TRUE(verify_cursor_db_unchanged(r.source_identity, *r.cursor).has_value());
  // A 5000-byte write grows the log while the main file is untouched; the identity check must
  // report SourceChanged.
  cursor.put_text("bubbleId:" + a + ":later", std::string(5000, 'x'));
  auto changed = verify_cursor_db_unchanged(r.source_identity, *r.cursor);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), ErrorKind::SourceChanged);
}

TEST(CursorScan, ManyComposersEachGetTheirOwnLengths) {
  // Enough composers for the length lookups to be shared out over several connections.
  CursorProfile p;
  constexpr std::uint32_t kComposers = 700;
  std::map<std::string, std::uint64_t> expected;
  {
    CursorDbBuilder db(p.global_db());
    db.exec("BEGIN");
    for (std::uint32_t n = 0; n < kComposers; ++n) {
      // Turns off the builder's optional extras, so each composer's bytes are only its header
      // value and its composerData.
      ComposerFixture composer{.id = test::test_uuid(n), .composer_data_bytes = 0, .composer_data_blob = false,
                        .virtual_row_heights = false, .bubbles = 0, .range_extras = false};
      db.add_composer(composer);
      // Composers whose n is a multiple of 7 (0, 7, 14, ...) get no composerData. The rest get n
      // bytes as a blob: composer 15 gets 15, composer 14 none.
      if (n % 7 != 0) db.put_blob("composerData:" + composer.id, std::string(n, 'd'));  // n bytes; some have none
      expected[composer.id] = CursorDbBuilder::header_value(composer).size() + (n % 7 != 0 ? n : 0);
    }
    db.exec("COMMIT");
  }
  ScanOutput out = scan_cursor();
  ASSERT_EQ(out.sessions.size(), kComposers);
  for (const auto& r : out.sessions) EXPECT_EQ(r.bytes, expected[r.session_id]) << r.session_id;
}

TEST(CursorScan, FailingHeaderQueryKeepsTranscriptsBound) {
  // The layout check passes (a view with every column), but reading its rows fails: no header
  // records, while the transcripts stay bound and still get their composerData length.
  CursorProfile p;
  const std::string a = test::test_uuid(1);
  fs::path file = p.transcript("proj", a);
  {
    CursorDbBuilder db(p.global_db(), {.journal = JournalMode::Rollback, .headers_table = false});
    // The view passes the column check, but json_extract on malformed JSON fails when a row is
    // stepped, making the header query itself fail.
    db.exec("CREATE VIEW composerHeaders AS SELECT 'c2d0f3a8-7c1d-4e2a-9b3f-000000000002' AS composerId, "
            "NULL AS workspaceId, 1 AS createdAt, 2 AS lastUpdatedAt, 0 AS isArchived, NULL AS isSubagent, "
            "0 AS recency, NULL AS checkpointAt, json_extract('{', '$') AS value");
    // 40 bytes of composerData for a, which must still appear in a's bytes.
    db.put_text("composerData:" + a, std::string(40, 'd'));
  }
  ScanOutput out = scan_cursor();
  ASSERT_EQ(out.sessions.size(), 1u);
  const SessionRecord& r = out.sessions[0];
  EXPECT_EQ(r.session_id, a);
  ASSERT_TRUE(r.cursor.has_value());
  EXPECT_EQ(r.source_path, p.global_db());
  EXPECT_EQ(r.cursor->transcript_dir, file.parent_path());
  // A failing header query does not make the record Unverified; it stays Ready and bound.
  EXPECT_EQ(r.protection, ProtectionState::Ready);
  EXPECT_EQ(r.bytes, tree_bytes(file.parent_path()) + 40);
}

// While alive, no thread can be started: the default stack is too large to be mapped.
class NoNewThreads {
 public:
  NoNewThreads() {
    // The current default attributes are kept only if they could be read, so the destructor can
    // put them back.
    saved_ok_ = pthread_getattr_default_np(&saved_) == 0;
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // A 2^50-byte default stack, set only when the old default was saved. set_ records whether the
    // default really changed.
    set_ = saved_ok_ && pthread_attr_setstacksize(&huge, std::size_t{1} << 50) == 0 &&
           pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    // Restores the old default before destroying the saved copy.
    if (set_) pthread_setattr_default_np(&saved_);
    if (saved_ok_) pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  // Tries to start a real thread. std::thread throws std::system_error when creation fails, which
  // is the proof the limit holds.
  bool in_effect() const {
    if (!set_) return false;
    try {
      std::thread t([] {});
      t.join();
      return false;
    } catch (const std::system_error&) {
      return true;
    }
  }

 private:
  // The default attributes as they were before the constructor changed them.
  pthread_attr_t saved_{};
  bool saved_ok_ = false;
  bool set_ = false;
};

TEST(CursorScan, SameResultWhenNoHelperThreadCanStart) {
  // Enough composers for the length lookups to be shared out; transcripts, pins from a workspace
  // database; rollback journals so that a scan leaves nothing that the next one would count.
  CursorProfile p;
  // Twenty transcripts, ids 0 to 19, alternating between two project folders.
  for (std::uint32_t n = 0; n < 20; ++n) p.transcript(n % 2 ? "proj" : "other", test::test_uuid(n));
  {
    CursorDbBuilder db(p.global_db(), {.journal = JournalMode::Rollback});
    db.exec("BEGIN");
    // Headers for ids 10 to 599: 0 to 9 are transcript-only and 10 to 19 have both, 600 records in
    // all.
    for (std::uint32_t n = 10; n < 600; ++n) {
      db.add_composer({.id = test::test_uuid(n), .composer_data_bytes = n, .virtual_row_heights = false,
                       .bubbles = 0, .range_extras = false});
    }
    db.exec("COMMIT");
    // Pins a transcript-only composer through the global database.
    db.set_pins_text("[\"" + test::test_uuid(3) + "\"]");
  }
  {
    CursorDbBuilder ws(p.workspace_db("ws1"), {.journal = JournalMode::Rollback});
    // Pins a header-only composer through a workspace database.
    ws.set_pins_text("[\"" + test::test_uuid(500) + "\"]");
  }
  ScanOutput threaded = scan_cursor();
  ASSERT_EQ(threaded.sessions.size(), 600u);

  ScanOutput alone;
  {
    NoNewThreads refuse;
    // If thread starts cannot be made to fail on this system, the comparison would prove nothing,
    // so the test is skipped.
    if (!refuse.in_effect()) GTEST_SKIP() << "thread starts could not be made to fail here";
    alone = scan_cursor();
  }
  // Two scans, one probe each.
  EXPECT_EQ(p.probe_calls, 2);
  EXPECT_EQ(alone.total_bytes, threaded.total_bytes);
  ASSERT_EQ(alone.sessions.size(), threaded.sessions.size());
  // Without helper threads the records must be identical, field by field and in order.
  EXPECT_TRUE(alone.sessions == threaded.sessions);
  EXPECT_TRUE(find(alone, test::test_uuid(3))->pinned);
  EXPECT_TRUE(find(alone, test::test_uuid(500))->pinned);
  // Composer 599's bytes are its header value's length plus its 599 composerData bytes.
  EXPECT_EQ(find(alone, test::test_uuid(599))->bytes,
            CursorDbBuilder::header_value({.id = test::test_uuid(599)}).size() + 599);
}

TEST(CursorScan, ScanSourceRunsTheCursorScanner) {
  CursorProfile p;
  p.transcript("proj", test::test_uuid(1));
  {
    // Rollback journal: the first scan leaves no SQLite files that the second would count.
    CursorDbBuilder db(p.global_db(), {.journal = JournalMode::Rollback});
    db.add_composer({.id = test::test_uuid(1)});
    db.add_composer({.id = test::test_uuid(2)});
  }
  ScanOutput direct = scan_cursor();
  // scan_source for Cursor must give the same records and total as calling the scanner directly.
  ScanOutput through = scan_source(AgentSource::Cursor);
  EXPECT_EQ(through.sessions, direct.sessions);
  EXPECT_EQ(through.total_bytes, direct.total_bytes);
  ASSERT_EQ(through.sessions.size(), 2u);
  EXPECT_EQ(p.probe_calls, 2);
}

TEST(CursorScan, FoldersFromTheKnownFolders) {
  FakeHome home;
  auto f = cursor_folders();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->projects_root, home.home() / ".cursor" / "projects");
  EXPECT_EQ(f->global_storage, home.roaming() / "Cursor" / "User" / "globalStorage");
  EXPECT_EQ(f->workspace_storage, home.roaming() / "Cursor" / "User" / "workspaceStorage");
  EXPECT_EQ(f->database, f->global_storage / "state.vscdb");
  EXPECT_EQ(f->wal, f->global_storage / "state.vscdb-wal");
  // Without a roaming folder, the roaming path is built under the home as AppData/Roaming.
  home.platform().roaming.reset();
  EXPECT_EQ(cursor_folders()->global_storage, home.home() / "AppData" / "Roaming" / "Cursor" / "User" / "globalStorage");
  // Without a home there are no folders at all.
  home.platform().home.reset();
  EXPECT_FALSE(cursor_folders().has_value());
}

// The summary of one header row whose value is `value`, read from a real database.
std::optional<ComposerSummary> summary_of(const fs::path& path, const std::string& value) {
  {
    // The builder is closed before the read-only open below sees the database.
    CursorDbBuilder b(path);
    // raw_header_value stores the string exactly as given, so every JSON case reaches the parser
    // untouched.
    b.add_composer({.id = "c1", .raw_header_value = value, .composer_data_bytes = 0});
  }
  auto db = SqliteDb::open(path, SqliteOpen::ReadOnly);
  EXPECT_TRUE(db.has_value());
  // Uses the scanner's own header query, so these cases test the same columns and parsing a scan
  // uses.
  auto rows = SqliteStmt::prepare(*db, kComposerHeaderQuerySql);
  EXPECT_TRUE(rows.has_value());
  return read_composer_summary(*rows);
}

TEST(CursorScan, HeaderValuesFollowTheJsonContract) {
  // The label used when a header gives no usable folder.
  const std::string global(kCursorGlobalLabel);
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string value;
    std::string title, label;
    std::optional<fs::path> project;
  };
  // Each case lists the expected title, label and project path. An empty title means no usable
  // name, and the global label with no path means no usable workspace.
  const Case cases[] = {
      {"name and folder", R"({"name":"Fix it","workspaceIdentifier":{"uri":{"fsPath":"/home/ana/src/app"}}})", "Fix it",
       "app", fs::path("/home/ana/src/app")},
      {"workspace file", R"({"workspaceIdentifier":{"configPath":{"fsPath":"/w/team.code-workspace"}}})", "", "team",
       fs::path("/w/team.code-workspace")},
      {"the last of a member given twice counts",
       R"({"name":"A","name":"B","workspaceIdentifier":{"uri":{"fsPath":"/a/x"}},"workspaceIdentifier":{"configPath":{"fsPath":"/a/y.code-workspace"}}})",
       "B", "y", fs::path("/a/y.code-workspace")},
      {"a later member that is not text clears it", R"({"name":"A","name":1,"workspaceIdentifier":{"uri":{"fsPath":"/a/x","fsPath":null}}})",
       "", global, std::nullopt},
      {"nested names do not count", R"({"x":{"name":"N","workspaceIdentifier":{"uri":{"fsPath":"/a/x"}}},"w":[{"name":"M"}]})", "",
       global, std::nullopt},
      {"fields below other members", R"({"workspaceIdentifier":{"uri":{"other":{"fsPath":"/no"}},"configPath":[{"fsPath":"/no"}]}})",
       "", global, std::nullopt},
      {"name cut inside an emoji", R"({"name":"Fix \ud83d"})", "Fix \xEF\xBF\xBD", global, std::nullopt},
      {"number beyond a double", R"({"n":)" + std::string(400, '9') + R"(,"name":"Big"})", "Big", global, std::nullopt},
      {"1,024 levels", R"({"name":"Deep","x":)" + std::string(1023, '[') + std::string(1023, ']') + "}", "Deep", global,
       std::nullopt},
      {"1,025 levels", R"({"name":"Deep","x":)" + std::string(1024, '[') + std::string(1024, ']') + "}", "", global,
       std::nullopt},
      {"NUL after the value", R"({"name":"After"})" + nul, "", global, std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"name":"Mark"})", "", global, std::nullopt},
      {"not an object", R"(["name","Fix it"])", "", global, std::nullopt},
      {"text after the value", R"({"name":"Fix it"} x)", "", global, std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    auto s = summary_of(dir / "state.vscdb", c.value);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->title, c.title) << c.name;
    EXPECT_EQ(s->project_label, c.label) << c.name;
    EXPECT_EQ(s->project_path, c.project) << c.name;
  }
}

// A tree of a large header value takes dozens of times its size; only the few fields the scanner
// reads are kept, so the memory held stays a small multiple of the value.
TEST(CursorScan, ALargeHeaderValueIsReadInMemoryNearItsSize) {
  std::string value = R"({"name":"Long chat","workspaceIdentifier":{"uri":{"fsPath":"/home/ana/src/big"}},"bubbles":[)";
  // 8 MiB, large enough that a full parse tree would be many times its size.
  const std::size_t target = 8u << 20;
  // Appends array elements until the value reaches the target size.
  for (int i = 0; value.size() < target; ++i) value += R"({"id":")" + std::to_string(i) + R"(","k":[1,2,{"t":null}]},)";
  // Closes the array with an empty object so the last comma is valid JSON.
  value += R"({}]})";
  test::TempDir dir;
  std::optional<ComposerSummary> s;
  std::size_t peak = 0;
  {
    // Counts allocations only inside this scope, covering both building the database and reading
    // the summary.
    test::AllocationCounter counter;
    s = summary_of(dir / "state.vscdb", value);
    peak = counter.peak();
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Long chat");
  EXPECT_EQ(s->project_label, "big");
  // The peak must stay within three times the value's size.
  EXPECT_LE(peak, 3 * value.size());
}

TEST(CursorScan, SummaryHelpers) {
  // Null, zero and negative times all map to the epoch.
  EXPECT_EQ(cursor_millis_to_filetime(std::nullopt), kFiletimeUnixEpoch);
  EXPECT_EQ(cursor_millis_to_filetime(0), kFiletimeUnixEpoch);
  EXPECT_EQ(cursor_millis_to_filetime(-1), kFiletimeUnixEpoch);
  // One millisecond is 10000 filetime units.
  EXPECT_EQ(cursor_millis_to_filetime(1), kFiletimeUnixEpoch + 10000);
  EXPECT_EQ(cursor_millis_to_filetime(910692730085477), kFiletimeUnixEpoch + 910692730085477LL * 10000);
  // Past this boundary the result falls back to the epoch, as INT64_MAX does, rather than a
  // wrapped value.
  EXPECT_EQ(cursor_millis_to_filetime(910692730085478), kFiletimeUnixEpoch);
  EXPECT_EQ(cursor_millis_to_filetime(INT64_MAX), kFiletimeUnixEpoch);
}

}  // namespace
}  // namespace kestrove
