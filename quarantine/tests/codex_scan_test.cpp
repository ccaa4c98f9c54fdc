// The ChatGPT / Codex scan on a throw-away home: rollouts in both session folders, a real WAL-mode
// state database, the global state file and the session index; plus the shared database rules.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quarantine/codex_scan.hpp"
#include "quarantine/db_rules.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "quarantine/sqlite_db.hpp"
#include "support/codex_fixtures.hpp"
#include "support/fake_home.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::FakeHome;
using test::TempDir;
using test::CodexThreadRow;
using test::write_file;

// UUID-shaped ids, as ChatGPT / Codex writes them lately (version 7).
const std::string kA = "019c9612-a22c-77d3-a924-4d85d3c1daf8";
// Each id differs from the others only in its second group, so a lookup that compared loosely
// could confuse them.
const std::string kB = "019c9612-b33d-77d3-a924-4d85d3c1daf8";
const std::string kC = "019c9612-c44e-77d3-a924-4d85d3c1daf8";
const std::string kD = "019c9612-d55f-77d3-a924-4d85d3c1daf8";
const std::string kE = "019c9612-e660-77d3-a924-4d85d3c1daf8";

// Returns a pointer into out.sessions, valid only while out lives, or nullptr when no record has
// exactly this id. Callers dereference it at once, so a missing session crashes the test instead
// of failing one assertion.
const SessionRecord* find(const ScanOutput& out, const std::string& id) {
  for (const auto& r : out.sessions) {
    if (r.session_id == id) return &r;
  }
  return nullptr;
}

// Collapses the scan into id to pinned flag, so a whole expected map can be compared in one
// assertion. Record order is lost, and a repeated id would keep only its last record's flag.
std::map<std::string, bool> pinned_by_id(const ScanOutput& out) {
  std::map<std::string, bool> m;
  for (const auto& r : out.sessions) m[r.session_id] = r.pinned;
  return m;
}

// --- the state database name rule -----------------------------------------------------------

TEST(StateDbName, NumberRule) {
  // A number of nullopt means the name must be refused as a state database name.
  struct Case {
    const char* name;
    std::optional<std::uint32_t> number;
  };
  // Only state_, then at most one plus sign, then decimal digits, then .sqlite in lower case
  // parses. state_007 gives 7. 4294967296 is one past the uint32 maximum, so it is refused rather
  // than wrapped.
  const Case cases[] = {
      {"state_1.sqlite", 1u},
      {"state_10.sqlite", 10u},
      {"state_007.sqlite", 7u},
      {"state_+5.sqlite", 5u},
      {"state_0.sqlite", 0u},
      {"state_4294967295.sqlite", 4294967295u},
      {"state_0004294967295.sqlite", 4294967295u},  // leading zeros do not count towards overflow
      {"state_4294967296.sqlite", std::nullopt},
      {"state_99999999999999999999999.sqlite", std::nullopt},
      {"state_-5.sqlite", std::nullopt},
      {"state_.sqlite", std::nullopt},
      {"state_+.sqlite", std::nullopt},
      {"state_++5.sqlite", std::nullopt},
      {"state_5.SQLITE", std::nullopt},
      {"State_5.sqlite", std::nullopt},
      {"state_5x.sqlite", std::nullopt},
      {"state_ 5.sqlite", std::nullopt},
      {"state_5.sqlite-wal", std::nullopt},
      {"state_5.sqlite.bak", std::nullopt},
      {"logs_2.sqlite", std::nullopt},
      {"state_.sqlit", std::nullopt},
      {"state_sqlite", std::nullopt},
  };
  // Streaming the name after each check identifies the failing row within the table.
  for (const Case& c : cases) EXPECT_EQ(state_db_number(c.name), c.number) << c.name;
}

TEST(StateDbName, OnlyRegularFilesAreCandidates) {
  TempDir dir;
  write_file(dir / "state_3.sqlite", "x");
  // The folder, the symlink and the FIFO all carry valid names, so only the kind check can keep
  // them out.
  fs::create_directory(dir / "state_9.sqlite");
  ASSERT_EQ(::symlink((dir / "state_3.sqlite").c_str(), (dir / "state_8.sqlite").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "state_7.sqlite").c_str(), 0600), 0);
  // The extra byte sits between the digits and the suffix, so the name rule alone rejects this
  // entry, whatever its kind.
  write_file(dir / std::string("state_6\xff.sqlite"), "x");

  auto listed = real_platform().list_dir(dir.path());
  ASSERT_TRUE(listed);
  std::vector<std::uint32_t> found;
  for (const DirEntry& e : *listed) {
    // The scanner form yields an optional candidate. The store form wraps the same optional in a
    // result that can also carry an error.
    auto c = scan_state_db_candidate(dir.path(), e);
    auto r = codex_state_db_candidate(dir.path(), e);
    // Nothing fails on this listing, so the store form must succeed for every entry, including the
    // rejected ones.
    ASSERT_TRUE(r) << e.name;
    EXPECT_EQ(c, *r) << e.name;  // both forms agree where nothing fails
    if (c) {
      EXPECT_EQ(c->path, dir / e.name);
      found.push_back(c->number);
    }
  }
  // state_3.sqlite is the only regular file with a valid name, so 3 is the only number found.
  EXPECT_EQ(found, std::vector<std::uint32_t>{3});

  // When the listing does not tell the kind, the entry itself is examined.
  for (const char* name : {"state_3.sqlite", "state_9.sqlite", "state_8.sqlite", "state_7.sqlite"}) {
    // With FileKind::Other the function must look at the entry itself. state_8 links to a regular
    // file and is still refused, so the link is not followed.
    auto c = scan_state_db_candidate(dir.path(), DirEntry{name, FileKind::Other});
    EXPECT_EQ(c.has_value(), std::string(name) == "state_3.sqlite") << name;
  }
}

TEST(StateDbName, StoreFormReportsAnUnreadableEntry) {
  TempDir dir;
  write_file(dir / "state_3.sqlite", "x");
  test::TestPlatform platform;
  ScopedPlatform scope(platform);
  // The first lstat fails with EIO. The store form turns that into an Io error rather than into
  // "no candidate".
  platform.fail_nth(PlatformOp::Lstat, 1, EIO);
  auto r = codex_state_db_candidate(dir.path(), DirEntry{"state_3.sqlite", FileKind::Other});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The scanner skips it; an entry gone since the listing is simply no candidate in both forms.
  platform.fail_nth(PlatformOp::Lstat, 1, EIO);
  EXPECT_FALSE(scan_state_db_candidate(dir.path(), DirEntry{"state_3.sqlite", FileKind::Other}));
  // state_4.sqlite was never written. A missing entry is success with an empty value, unlike an
  // I/O failure.
  auto gone = codex_state_db_candidate(dir.path(), DirEntry{"state_4.sqlite", FileKind::Other});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(StateDbName, HighestNumberWinsAndEqualLaterReplaces) {
  // offer keeps the highest number, and an equal number offered later replaces the held one. So
  // state_+10 displaces state_10, and the 9 and 7 offered around it change nothing.
  StateDbChoice choice;
  for (auto [n, name] : std::vector<std::pair<std::uint32_t, const char*>>{
           {1, "state_1.sqlite"}, {10, "state_10.sqlite"}, {9, "state_9.sqlite"}, {10, "state_+10.sqlite"},
           {7, "state_007.sqlite"}}) {
    choice.offer({n, fs::path("/c") / name});
  }
  ASSERT_TRUE(choice.chosen());
  EXPECT_EQ(choice.chosen()->path, "/c/state_+10.sqlite");

  // On disk: 1, 10 and 9 present, 10 is consulted.
  FakeHome home;
  test::write_codex_state_db(home.codex_dir() / "state_1.sqlite", {});
  test::write_codex_state_db(home.codex_dir() / "state_10.sqlite", {});
  test::write_codex_state_db(home.codex_dir() / "state_9.sqlite", {});
  // logs_20 has the largest number but the wrong prefix, so it is never offered.
  test::write_codex_state_db(home.codex_dir() / "logs_20.sqlite", {});
  auto chosen = scan_codex_state_db(home.codex_dir());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->number, 10u);
  EXPECT_EQ(chosen->path.filename(), "state_10.sqlite");
  // The store form must report the same choice as the scanner form, wrapped in a result.
  auto reported = codex_state_db(home.codex_dir());
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, chosen);
}

// Lists folders in name order, or the reverse, so "listed later" can be chosen by the test.
class OrderedListing : public test::TestPlatform {
 public:
  // false lists names in ascending order, true in descending order.
  bool reverse = false;
  // Re-sorts whatever the base platform listed. This fixes which of two equal-numbered files
  // counts as listed later.
  SysResult<std::vector<DirEntry>> list_dir(const fs::path& path) override {
    auto r = TestPlatform::list_dir(path);
    if (r) {
      std::sort(r->begin(), r->end(), [&](const DirEntry& a, const DirEntry& b) {
        return reverse ? a.name > b.name : a.name < b.name;
      });
    }
    return r;
  }
};

TEST(StateDbName, OfEqualNumbersTheOneListedLaterIsRead) {
  TempDir dir;
  // state_5 and state_05 both parse to 5, and each pins a different id. The id that comes back
  // shows which file was read.
  test::write_codex_state_db(dir / "state_5.sqlite", {{kA, 1}});
  test::write_codex_state_db(dir / "state_05.sqlite", {{kB, 1}});
  test::write_codex_state_db(dir / "state_4.sqlite", {{kC, 1}});
  OrderedListing platform;
  ScopedPlatform scope(platform);
  platform.reverse = false;  // state_05, state_4, state_5
  // Ascending order lists state_5 after state_05, so state_5 replaces it and kA is read.
  EXPECT_EQ(scan_codex_db_pins(dir.path()), PinSet{kA});
  platform.reverse = true;  // state_5, state_4, state_05
  EXPECT_EQ(scan_codex_db_pins(dir.path()), PinSet{kB});
  // reverse is still set, so the store form also settles on state_05.
  auto store = codex_state_db(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->has_value());
  EXPECT_EQ((*store)->path.filename(), "state_05.sqlite");
}

// --- the table columns rule -----------------------------------------------------------------

TEST(TableColumns, BothFormsAgreeOnTheAnswer) {
  TempDir dir;
  fs::path path = dir / "t.sqlite";
  test::write_codex_state_db(path, {});
  // A second table whose column names differ from the required ones only by case.
  test::exec_sql(path, "CREATE TABLE lower (ID TEXT, Is_Pinned INTEGER)");
  auto db = SqliteDb::open(path, SqliteOpen::ReadOnly);
  ASSERT_TRUE(db);
  struct Case {
    const char* table;
    std::vector<std::string_view> required;
    bool answer;
  };
  // An empty required list is true only when the table exists, because a missing table reports no
  // columns at all.
  const Case cases[] = {
      {"threads", {"id", "is_pinned"}, true},
      {"threads", {"id"}, true},  // extra columns do not matter
      {"threads", {}, true},
      {"threads", {"id", "pinned"}, false},
      {"lower", {"id", "is_pinned"}, false},  // case-sensitive
      {"missing", {}, false},                 // no columns: the table does not exist
      {"missing", {"id"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_table_has_columns(*db, c.table, c.required), c.answer) << c.table;
    auto r = table_has_columns(*db, c.table, c.required);
    ASSERT_TRUE(r) << c.table;
    EXPECT_EQ(*r, c.answer) << c.table;
  }
}

TEST(TableColumns, UnreadableDatabaseIsFalseForTheScannerAndAnErrorForTheStore) {
  TempDir dir;
  fs::path path = dir / "state_5.sqlite";
  // The file is 8192 bytes of 'z', with no SQLite header. The open below still succeeds, as the
  // test asserts, and the failure appears only once the column check queries the file.
  write_file(path, std::string(8192, 'z'));  // not a database
  auto db = SqliteDb::open(path, SqliteOpen::ReadOnly);
  ASSERT_TRUE(db);
  // The scanner form folds the Sqlite error into false. The store form keeps it as an error with a
  // non-empty message.
  EXPECT_FALSE(scan_table_has_columns(*db, "threads", {"id", "is_pinned"}));
  auto r = table_has_columns(*db, "threads", {"id", "is_pinned"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Sqlite);
  EXPECT_FALSE(r.error().message().empty());
}

// --- the whole scan -------------------------------------------------------------------------

class CodexScan : public ::testing::Test {
 protected:
  // Makes five sessions. kB, kC and kD are at rising times, and kE is archived. The options object
  // is reused, so each later session inherits every field set before it, such as kA's user message
  // being replaced for kB onward.
  void add_sessions() {
    test::CodexSessionOptions o;
    o.user_messages = {"Fix the flaky ledger test"};
    home_.add_codex_session(kA, o);
    o.user_messages = {"Add retry logic"};
    o.time = "10-00-00";
    home_.add_codex_session(kB, o);
    o.time = "11-00-00";
    home_.add_codex_session(kC, o);
    o.time = "12-00-00";
    home_.add_codex_session(kD, o);
    test::CodexSessionOptions archived;
    archived.archived = true;
    archived.user_messages = {"Old work"};
    home_.add_codex_session(kE, archived);
  }
  fs::path codex() const { return home_.codex_dir(); }
  FakeHome home_;
};

TEST_F(CodexScan, PinsFromTheDatabaseAndTheGlobalStateFile) {
  add_sessions();
  // A pinned in the database, B only in the file, C pinned NULL, D only as a number in the file,
  // E (archived) pinned in the database.
  test::write_codex_state_db(codex() / "state_5.sqlite",
                             {{kA, 1}, {kB, 0}, {kC, std::nullopt}, {kD, 0}, {kE, 7}});
  // Only top-level string elements of the array pin a session. kB is pinned. kC inside a nested
  // array and kD inside an object are not, and the number and null are passed over.
  write_file(codex() / ".codex-global-state.json",
             "{\"pinned-thread-ids\":[\"" + kB + "\", 12345, null, [\"" + kC + "\"], {\"id\":\"" + kD + "\"}]}");

  ScanOutput out = scan_source(AgentSource::Codex);
  ASSERT_EQ(out.sessions.size(), 5u);
  std::map<std::string, bool> want{{kA, true}, {kB, true}, {kC, false}, {kD, false}, {kE, true}};
  EXPECT_EQ(pinned_by_id(out), want);
  for (const auto& r : out.sessions) EXPECT_EQ(r.agent, AgentSource::Codex);
  // A pinned record is not actionable, whatever else holds.
  EXPECT_FALSE(is_actionable(*find(out, kA)));
  EXPECT_TRUE(is_actionable(*find(out, kC)));
}

TEST_F(CodexScan, TheTotalCoversTheTwoSessionFoldersOnly) {
  add_sessions();
  test::write_codex_state_db(codex() / "state_5.sqlite", {{kA, 1}});
  write_file(codex() / "session_index.jsonl", test::index_line(kA, "Named", "2026-01-01T00:00:00Z") + "\n");
  // The database and the index sit in the codex folder, outside both session folders. total_bytes
  // therefore equals the sum of the record sizes and also the two folder totals.
  ScanOutput out = scan_source(AgentSource::Codex);
  std::uint64_t files = 0;
  for (const auto& r : out.sessions) files += r.bytes;
  EXPECT_EQ(out.total_bytes, files);
  EXPECT_EQ(out.total_bytes, directory_total_bytes(home_.codex_sessions()) + directory_total_bytes(home_.codex_archived()));
}

TEST_F(CodexScan, ReadOnlyScanOfWalDatabaseLeavesOnlyAnEmptyLog) {
  add_sessions();
  fs::path db = codex() / "state_5.sqlite";
  test::write_codex_state_db(db, {{kA, 1}});
  // No log exists beside the database before the scan, so any -wal file afterwards was made by the
  // scan's own read-only open.
  ASSERT_FALSE(fs::exists(codex() / "state_5.sqlite-wal"));
  const std::string before = test::read_file(db);
  const auto mtime_before = fs::last_write_time(db);

  ScanOutput out = scan_source(AgentSource::Codex);
  EXPECT_TRUE(find(out, kA)->pinned);

  // Unchanged bytes and modification time show that the scan wrote nothing to the main database
  // file.
  EXPECT_EQ(test::read_file(db), before);
  EXPECT_EQ(fs::last_write_time(db), mtime_before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(codex())) {
    if (e.is_regular_file()) names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  // Among regular files in the codex folder, only the database and its two SQLite side files may
  // exist. The session folders are directories and are skipped here.
  for (const auto& n : names) {
    EXPECT_TRUE(n == "state_5.sqlite" || n == "state_5.sqlite-wal" || n == "state_5.sqlite-shm") << n;
  }
  // A leftover log is allowed only if it holds no data.
  if (fs::exists(codex() / "state_5.sqlite-wal")) {
    EXPECT_EQ(fs::file_size(codex() / "state_5.sqlite-wal"), 0u);
  }
}

TEST_F(CodexScan, DatabaseWithoutPinColumnOrUnusableGivesNoDatabasePins) {
  add_sessions();
  write_file(codex() / ".codex-global-state.json", test::global_state_json({kB}));
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"no is_pinned column",
       [&] { test::write_codex_state_db(codex() / "state_5.sqlite", {{kA}}, {.is_pinned_column = false}); }},
      {"no threads table",
       [&] { test::write_codex_state_db(codex() / "state_5.sqlite", {}, {.threads_table = false}); }},
      {"not a database", [&] { write_file(codex() / "state_5.sqlite", std::string(4096, 'z')); }},
      {"a folder", [&] { fs::create_directories(codex() / "state_5.sqlite"); }},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears the previous case's database and side files before making the next. remove_all is
    // needed because the last case leaves a folder. ec swallows errors for paths that are already
    // absent.
    fs::remove_all(codex() / "state_5.sqlite", ec);
    fs::remove(codex() / "state_5.sqlite-wal", ec);
    fs::remove(codex() / "state_5.sqlite-shm", ec);
    c.make();
    ScanOutput out = scan_source(AgentSource::Codex);
    EXPECT_EQ(out.sessions.size(), 5u) << c.name;
    // In every case only the global state file's kB pin survives. An unusable database adds no
    // pins and does not stop the file from being read.
    std::map<std::string, bool> want{{kA, false}, {kB, true}, {kC, false}, {kD, false}, {kE, false}};
    EXPECT_EQ(pinned_by_id(out), want) << c.name;
  }
}

TEST_F(CodexScan, RowsWhoseIdIsNotTextAreSkipped) {
  add_sessions();
  fs::path db = codex() / "state_5.sqlite";
  test::write_codex_state_db(db, {{kA, 1}});
  test::exec_sql(db, "PRAGMA journal_mode=DELETE");
  // A blob and a NULL keep their type even in a TEXT column.
  test::exec_sql(db, "INSERT INTO threads (id, is_pinned) VALUES (x'30313963', 1);"
                     "INSERT INTO threads (id, is_pinned) VALUES (NULL, 1);");
  auto pins = scan_codex_db_pins(codex());
  // The blob row and the NULL row are skipped rather than read as text, so only kA is pinned.
  EXPECT_EQ(pins, PinSet{kA});
}

TEST_F(CodexScan, FailingStepKeepsTheIdsReadBeforeIt) {
  // "threads" as a view whose third row fails to compute (integer overflow): the step fails there.
  fs::path db = codex() / "state_5.sqlite";
  // No WAL and no threads table, so the view created below can take the name threads.
  test::write_codex_state_db(db, {}, {.wal = false, .threads_table = false});
  // For n = 3 the sum 3 − 9223372036854775807 − 4 is −9223372036854775808, the 64-bit minimum.
  // SQLite's abs cannot represent its positive form and raises an integer overflow error on that
  // row.
  test::exec_sql(db, ("CREATE TABLE t (n INTEGER PRIMARY KEY, id TEXT);"
                      "INSERT INTO t VALUES (1, '" + kA + "'), (2, '" + kB + "'), (3, '" + kC + "'), (4, '" + kD + "');"
                      "CREATE VIEW threads AS SELECT CASE WHEN n = 3 THEN abs(n - 9223372036854775807 - 4) "
                      "ELSE id END AS id, 1 AS is_pinned FROM t;").c_str());
  // Rows 1 and 2 were read before the failing step, so kA and kB are kept. kD, after the failure,
  // is never reached.
  EXPECT_EQ(scan_codex_db_pins(codex()), (PinSet{kA, kB}));
}

TEST_F(CodexScan, LinkedCodexFolderIsStillRead) {
  // Dotfile managers often make ~/.codex a link; its state database must not be lost to that.
  fs::path real = home_.root() / "dotfiles" / "codex";
  fs::create_directories(real);
  test::write_codex_state_db(real / "state_5.sqlite", {{kA, 1}});
  // The codex folder itself becomes a symlink to the real folder.
  ASSERT_EQ(::symlink(real.c_str(), codex().c_str()), 0);
  EXPECT_EQ(scan_codex_db_pins(codex()), PinSet{kA});
  auto store = codex_state_db(codex());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->has_value());
  // The store reports the database under the real folder, as resolved through the link.
  EXPECT_EQ((*store)->path, real / "state_5.sqlite");
}

TEST_F(CodexScan, GlobalStateSizeLimit) {
  add_sessions();
  const fs::path file = codex() / ".codex-global-state.json";
  // Exactly 16777216 bytes is accepted. The file written next is one byte longer, is refused, and
  // so loses kB's pin.
  write_file(file, test::padded_to(test::global_state_json({kB}), 16777216));
  EXPECT_TRUE(find(scan_source(AgentSource::Codex), kB)->pinned);

  write_file(file, test::padded_to(test::global_state_json({kB}), 16777217));
  EXPECT_FALSE(find(scan_source(AgentSource::Codex), kB)->pinned);

  // The size is checked before the file is opened.
  home_.platform().record = true;
  (void)scan_codex_file_pins(codex());
  for (const auto& op : home_.platform().recorded()) {
    // An Open on the oversized file would mean the size was checked only after opening it.
    EXPECT_FALSE(op.op == PlatformOp::Open && op.first == file) << "an oversized global state was opened";
  }
  auto store = read_codex_global_state(codex());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), ErrorKind::Io);
  EXPECT_EQ(store.error().message(), "Codex global state exceeds the safety limit");
}

// A document of `size` bytes whose last byte closes it, so a short read cannot parse. White space
// pads it (cheap to parse, unlike one huge string).
std::string document_ending_at(const std::string& pinned, std::size_t size) {
  // size must exceed head.size(), or the padding length underflows. The closing brace is the last
  // byte, so a read that stops short leaves an unclosed object.
  std::string head = "{\"pinned-thread-ids\":[\"" + pinned + "\"]";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

// Reports a smaller size for one file than it has, as when the file grows after its size was read.
class ShrinkingLstat : public test::TestPlatform {
 public:
  // The only path whose reported size is altered. Every other path passes through unchanged.
  fs::path file;
  std::uint64_t reported = 0;
  SysResult<FileMeta> lstat(const fs::path& path) override {
    auto meta = TestPlatform::lstat(path);
    // Only the size field is replaced, so the kind and other metadata still come from the real
    // lstat.
    if (meta && path == file) meta->size = reported;
    return meta;
  }
};

TEST(CodexGlobalState, ReadsToTheLimitAndNeverBeyond) {
  TempDir dir;
  // A document of exactly the limit (a short read would cut it), followed by text that would
  // spoil it if read.
  write_file(dir / ".codex-global-state.json", document_ending_at(kB, 16777216) + "grown");
  ShrinkingLstat platform;
  platform.file = dir / ".codex-global-state.json";
  // lstat claims 100 bytes, but the file holds the limit plus five bytes. The reader must read
  // past the claimed size up to exactly 16777216 bytes and stop there, leaving the trailing text
  // unread.
  platform.reported = 100;
  ScopedPlatform scope(platform);
  auto text = read_codex_global_state(dir.path());
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ((*text)->size(), 16777216u);
  auto pins = parse_codex_global_state_pins(**text);
  ASSERT_TRUE(pins);
  EXPECT_EQ(*pins, PinSet{kB});
}

TEST(CodexGlobalState, ReadFailureIsAJsonErrorWithTheSystemText) {
  TempDir dir;
  write_file(dir / ".codex-global-state.json", test::global_state_json({kB}));
  test::TestPlatform platform;
  ScopedPlatform scope(platform);
  // A failed read is reported as a Json error whose message is the system's text for EIO.
  platform.fail_nth(PlatformOp::Read, 1, EIO);
  auto text = read_codex_global_state(dir.path());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::Json);
  EXPECT_EQ(text.error().message(), os_error_text(EIO));
  // The open failing is Io; the scanner takes neither as pins.
  platform.fail_nth(PlatformOp::Open, 1, EACCES);
  auto open = read_codex_global_state(dir.path());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind(), ErrorKind::Io);
  platform.fail_nth(PlatformOp::Read, 1, EIO);
  // A read failure gives the scanner no pins at all, not a partial set.
  EXPECT_TRUE(scan_codex_file_pins(dir.path()).empty());
}

TEST_F(CodexScan, GlobalStateMustBeOneDocument) {
  add_sessions();
  test::write_codex_state_db(codex() / "state_5.sqlite", {{kA, 1}});
  const fs::path file = codex() / ".codex-global-state.json";
  const std::string doc = test::global_state_json({kB});
  struct Case {
    const char* name;
    std::string text;
    bool b_pinned;
  };
  // Only one whole object whose last top-level pinned-thread-ids member is an array of strings
  // pins kB. Trailing white space is allowed. Trailing text, a second document, a leading
  // byte-order mark, a NUL after the document, a nested member and an over-deep array all refuse
  // the whole file. A lone surrogate or an oversized number in another member does not.
  const Case cases[] = {
      {"plain", doc, true},
      {"white space after", doc + " \n\t\r\n", true},
      {"text after", doc + " trailing", false},
      {"second document", doc + doc, false},
      {"byte-order mark", "\xEF\xBB\xBF" + doc, false},
      {"cut short", doc.substr(0, doc.size() - 1), false},
      {"not an object", "[\"" + kB + "\"]", false},
      {"member is a string", "{\"pinned-thread-ids\":\"" + kB + "\"}", false},
      {"last member counts", "{\"pinned-thread-ids\":[\"" + kB + "\"],\"pinned-thread-ids\":[]}", false},
      {"last member counts (2)", "{\"pinned-thread-ids\":[],\"pinned-thread-ids\":[\"" + kB + "\"]}", true},
      {"nested member does not count", "{\"x\":{\"pinned-thread-ids\":[\"" + kB + "\"]}}", false},
      {"too deep", "{\"pinned-thread-ids\":[\"" + kB + "\"],\"deep\":" + std::string(2000, '[') + std::string(2000, ']') + "}", false},
      {"empty file", "", false},
      {"NUL after the document", doc + std::string(1, '\0'), false},
      {"NUL and text after the document", doc + std::string(1, '\0') + "garbage", false},
      {"lone surrogate elsewhere", "{\"title\":\"cut \\ud83d\",\"pinned-thread-ids\":[\"" + kB + "\"]}", true},
      {"number beyond a double elsewhere", "{\"n\":" + std::string(400, '9') + ",\"pinned-thread-ids\":[\"" + kB + "\"]}", true},
  };
  for (const Case& c : cases) {
    write_file(file, c.text);
    ScanOutput out = scan_source(AgentSource::Codex);
    EXPECT_EQ(find(out, kB)->pinned, c.b_pinned) << c.name;
    EXPECT_TRUE(find(out, kA)->pinned) << c.name;  // database pins apply whatever the file holds
    // When kB is not pinned, a failed parse must be a Json error. A parse that succeeds without
    // kB, as with the nested member, is also allowed.
    auto parsed = parse_codex_global_state_pins(c.text);
    if (!c.b_pinned && !parsed) {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::Json) << c.name;
    }
  }
}

TEST_F(CodexScan, GlobalStateThatIsNotARegularFileIsIgnored) {
  add_sessions();
  const fs::path file = codex() / ".codex-global-state.json";
  write_file(codex() / "real.json", test::global_state_json({kB}));
  ASSERT_EQ(::symlink((codex() / "real.json").c_str(), file.c_str()), 0);
  // A symlink at the global state path is refused rather than followed, by the scanner and as a
  // ReparseOrLink error from the store.
  EXPECT_FALSE(find(scan_source(AgentSource::Codex), kB)->pinned);
  auto store = read_codex_global_state(codex());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), ErrorKind::ReparseOrLink);

  // A FIFO would block an open for good; the scan must still finish.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // With a FIFO at the path, the scan must finish and report all sessions, without kB's pin.
  ScanOutput out = scan_source(AgentSource::Codex);
  EXPECT_EQ(out.sessions.size(), 5u);
  EXPECT_FALSE(find(out, kB)->pinned);

  fs::remove(file);
  // An absent file is success with no value, unlike the two refusals above.
  auto absent = read_codex_global_state(codex());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST_F(CodexScan, SessionIndexTitles) {
  add_sessions();
  test::write_codex_state_db(codex() / "state_5.sqlite", {{kA, 1}});
  std::string big = test::index_line(kD, std::string(1100000, 'x'), "2030-01-01");
  std::string lines;
  for (const std::string& l : {
           test::index_line(kA, "Pinned and named", "2026-01-01T00:00:00Z"),
           test::index_line(kB, "First B", "2025-01-02"),
           test::index_line(kB, "Older B", "2025-01-01"),          // older: the first stays
           test::index_line(kC, "C one", "2025-01-01"),
           test::index_line(kC, "C two", "2025-01-01"),            // equal: the later wins
           test::index_line(kC, "C without time", std::nullopt),  // empty never replaces a set time
           big,                                                    // over 1 MiB: skipped
           test::index_line(kD, "D", "2025-03-01"),
           test::index_line(kD, "<environment_context>\n  <cwd>/x</cwd>", "2026-12-31"),  // cleans to nothing
           test::index_line(kE, "   Archived   title  ", std::nullopt),
           std::string("{\"id\":\"") + kE + "\",\"thread_name\":5}",
           std::string("not json"),
       }) {
    lines += l + "\n";
  }
  write_file(codex() / "session_index.jsonl", lines);

  ScanOutput out = scan_source(AgentSource::Codex);
  ASSERT_EQ(out.sessions.size(), 5u);
  // kA takes the index title and keeps its database pin. kD keeps "D" because the later-dated
  // entry cleans to an empty title and does not displace it. kE's padding collapses, and its
  // numeric thread_name line and the non-JSON line add nothing.
  EXPECT_EQ(find(out, kA)->title, "Pinned and named");
  EXPECT_TRUE(find(out, kA)->pinned);
  EXPECT_EQ(find(out, kB)->title, "First B");
  EXPECT_EQ(find(out, kC)->title, "C two");
  EXPECT_EQ(find(out, kD)->title, "D");
  EXPECT_EQ(find(out, kE)->title, "Archived title");
}

TEST_F(CodexScan, SessionIndexStopsAtInvalidText) {
  add_sessions();
  // The second line carries a byte that is not valid UTF-8. Reading the index stops there, so kB's
  // line after it is never read.
  std::string lines = test::index_line(kA, "Kept", "1") + "\n" + "{\"id\":\"x\",\"thread_name\":\"\xff\"}\n" +
                      test::index_line(kB, "Never read", "1") + "\n";
  write_file(codex() / "session_index.jsonl", lines);
  TitleIndex index = scan_codex_title_index(codex());
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at(kA).title, "Kept");
  ScanOutput out = scan_source(AgentSource::Codex);
  EXPECT_EQ(find(out, kA)->title, "Kept");
  // kB's title comes from elsewhere, never from the unread line.
  EXPECT_NE(find(out, kB)->title, "Never read");
}

TEST_F(CodexScan, SessionIndexLinesFollowTheJsonContract) {
  add_sessions();
  std::string lines = "{\"id\":\"" + kA + "\",\"thread_name\":\"Cut \\ud83d\"}\n" +
                      "{\"id\":\"" + kB + "\",\"thread_name\":\"Big\",\"n\":" + std::string(400, '9') + "}\n" +
                      test::index_line(kC, "Before", "1") + "\n" +
                      // Taken for JSON by a parser that stops at the NUL.
                      "{\"id\":\"" + kC + "\",\"thread_name\":\"After NUL\",\"updated_at\":\"2\",\"n\":" +
                      std::string(30, '1') + "}" + std::string(1, '\0') + "}";
  write_file(codex() / "session_index.jsonl", lines);
  TitleIndex index = scan_codex_title_index(codex());
  ASSERT_TRUE(index.contains(kA));
  // The lone high surrogate becomes U+FFFD, whose UTF-8 bytes are EF BF BD. The 400-digit number
  // does not cost kB its title.
  EXPECT_EQ(index.at(kA).title, "Cut \xEF\xBF\xBD");
  ASSERT_TRUE(index.contains(kB));
  EXPECT_EQ(index.at(kB).title, "Big");
  ASSERT_TRUE(index.contains(kC));
  // The line with a NUL inside is refused as a whole, so kC keeps "Before" despite that line's
  // later updated_at.
  EXPECT_EQ(index.at(kC).title, "Before");
}

TEST_F(CodexScan, SessionIndexThatIsNotARegularFileIsIgnored) {
  add_sessions();
  const fs::path index = codex() / "session_index.jsonl";
  // Links are followed for the index, but a FIFO or a device behind it is never opened.
  auto opened_index = [&] {
    for (const test::RecordedOp& op : home_.platform().recorded()) {
      if (op.op == PlatformOp::Open && op.first == index) return true;
    }
    return false;
  };
  home_.platform().record = true;
  // The FIFO is recognised by its kind before any open, so the title index is empty and the scan
  // still finishes.
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  EXPECT_TRUE(scan_codex_title_index(codex()).empty());
  EXPECT_EQ(scan_source(AgentSource::Codex).sessions.size(), 5u);
  EXPECT_FALSE(opened_index());
  fs::remove(index);
  // A link to a device is followed only far enough to see it is not a regular file, and it is
  // never opened.
  ASSERT_EQ(::symlink("/dev/zero", index.c_str()), 0);
  EXPECT_TRUE(scan_codex_title_index(codex()).empty());
  EXPECT_FALSE(opened_index());
  home_.platform().record = false;
  fs::remove(index);
  write_file(codex() / "real-index.jsonl", test::index_line(kA, "Through a link", "1") + "\n");
  // A link to a regular file is read normally.
  ASSERT_EQ(::symlink((codex() / "real-index.jsonl").c_str(), index.c_str()), 0);
  EXPECT_EQ(find(scan_source(AgentSource::Codex), kA)->title, "Through a link");
}

TEST_F(CodexScan, SessionIndexLineLimitCountsTheLineFeed) {
  add_sessions();
  // Padding with spaces: clean_title collapses them, so the title stays short.
  auto line_of = [](const std::string& id, const std::string& name, std::size_t length) {
    std::string l = test::index_line(id, name, "2025-01-01");
    std::string pad(length - 1 - l.size(), ' ');
    l.insert(l.find(name) + name.size(), pad);
    return l + "\n";
  };
  std::string at_limit = line_of(kB, "At the limit", 1048576);
  std::string over = line_of(kC, "One byte over", 1048577);
  ASSERT_EQ(at_limit.size(), 1048576u);
  ASSERT_EQ(over.size(), 1048577u);
  write_file(codex() / "session_index.jsonl", at_limit + over + test::index_line(kD, "After", "1") + "\n");
  TitleIndex index = scan_codex_title_index(codex());
  ASSERT_TRUE(index.contains(kB));
  EXPECT_EQ(index.at(kB).title, "At the limit");
  // The line one byte over the limit is dropped alone. kD's line after it is still read, so an
  // overlong line is skipped, not fatal.
  EXPECT_FALSE(index.contains(kC));
  EXPECT_EQ(index.at(kD).title, "After");
}

TEST_F(CodexScan, SessionIndexUpdatedAtThatIsNotTextCountsAsEmpty) {
  add_sessions();
  // A numeric updated_at counts as empty, and empty never replaces a set time, so "Numbered"
  // cannot displace "Timed". kC's null and missing times are both empty, so the later line wins.
  std::string lines = test::index_line(kB, "Timed", "2025-01-02") + "\n" +
                      "{\"id\":\"" + kB + "\",\"thread_name\":\"Numbered\",\"updated_at\":20250103}\n" +
                      "{\"id\":\"" + kC + "\",\"thread_name\":\"First C\",\"updated_at\":null}\n" +
                      test::index_line(kC, "Second C", std::nullopt) + "\n";
  write_file(codex() / "session_index.jsonl", lines);
  TitleIndex index = scan_codex_title_index(codex());
  EXPECT_EQ(index.at(kB).title, "Timed");
  EXPECT_EQ(index.at(kC).title, "Second C");  // both empty: the later wins
  EXPECT_EQ(index.at(kC).updated_at, "");
}

TEST(CodexTitleIndex, UpdateRule) {
  struct Step {
    const char* updated_at;
    const char* title;
  };
  struct Case {
    std::vector<Step> steps;
    const char* want;
  };
  // updated_at strings compare as raw bytes. A later or equal time replaces the title, an empty
  // time never replaces a set one, and a prefix sorts first. 0xc3 is greater than 'z' as an
  // unsigned byte.
  const Case cases[] = {
      {{{"2025-01-02", "a"}, {"2025-01-01", "b"}}, "a"},
      {{{"2025-01-01", "a"}, {"2025-01-02", "b"}}, "b"},
      {{{"2025-01-01", "a"}, {"2025-01-01", "b"}}, "b"},
      {{{"2025-01-01", "a"}, {"", "b"}}, "a"},
      {{{"", "a"}, {"", "b"}}, "b"},
      {{{"2025", "a"}, {"2025-01", "b"}}, "b"},  // a prefix is the smaller
      {{{"2025-01", "a"}, {"2025", "b"}}, "a"},
      {{{"\xc3\xa9", "a"}, {"z", "b"}}, "a"},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    TitleIndex index;
    // Each step goes through the same merge the index reader applies to one line.
    for (const Step& s : c.steps) merge_title_index_entry(index, "id", {s.updated_at, s.title});
    EXPECT_EQ(index.at("id").title, c.want);
  }
}

TEST_F(CodexScan, IdsMatchExactly) {
  add_sessions();
  std::string upper = kA;
  // The upper-case copy differs from kA only in letter case.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  write_file(codex() / ".codex-global-state.json", test::global_state_json({upper}));
  write_file(codex() / "session_index.jsonl", test::index_line(upper, "Upper", "1") + "\n");
  ScanOutput out = scan_source(AgentSource::Codex);
  // Neither the pin nor the title reaches kA, because ids are compared exactly.
  EXPECT_FALSE(find(out, kA)->pinned);
  EXPECT_NE(find(out, kA)->title, "Upper");
}

TEST_F(CodexScan, BookkeepingChangesOnlyPinsAndTitles) {
  add_sessions();
  // The scan taken before any bookkeeping file exists is the baseline for comparison.
  ScanOutput plain = scan_source(AgentSource::Codex);
  test::write_codex_state_db(codex() / "state_5.sqlite", {{kA, 1}});
  write_file(codex() / "session_index.jsonl", test::index_line(kC, "Renamed", "1") + "\n");
  ScanOutput out = scan_source(AgentSource::Codex);
  ASSERT_EQ(out.sessions.size(), plain.sessions.size());
  for (std::size_t i = 0; i < out.sessions.size(); ++i) {
    SessionRecord want = plain.sessions[i];
    if (want.session_id == kA) want.pinned = true;
    if (want.session_id == kC) want.title = "Renamed";
    // Records compare whole and by index, so the bookkeeping files may change only kA's pin and
    // kC's title, never the order or any other field.
    EXPECT_EQ(out.sessions[i], want) << i;  // same order, nothing else changed
  }
  EXPECT_EQ(out.total_bytes, plain.total_bytes);
}

TEST(CodexScanSources, DispatchAndMissingHome) {
  FakeHome home;
  home.add_codex_session(kA);
  // Sessions for the other agents sit in their own folders, and the Codex scan must not pick them
  // up.
  home.add_claude_session("-home-ana-src-app", kB);
  home.add_cursor_transcript("home-ana-src-app", kC);

  ScanOutput codex = scan_source(AgentSource::Codex);
  ASSERT_EQ(codex.sessions.size(), 1u);
  EXPECT_EQ(codex.sessions[0].session_id, kA);

  ScanOutput claude = scan_source(AgentSource::ClaudeCode);
  ASSERT_EQ(claude.sessions.size(), 1u);
  EXPECT_EQ(claude.sessions[0].session_id, kB);
  EXPECT_EQ(claude.sessions[0].agent, AgentSource::ClaudeCode);
  EXPECT_EQ(claude.total_bytes, directory_total_bytes(home.claude_projects()));

  // With no home directory, each source returns an empty output with a zero total rather than
  // failing.
  home.platform().home.reset();
  for (AgentSource s : {AgentSource::Codex, AgentSource::ClaudeCode}) {
    ScanOutput none = scan_source(s);
    EXPECT_TRUE(none.sessions.empty());
    EXPECT_EQ(none.total_bytes, 0u);
  }
}

TEST(CodexScanSources, NoBookkeepingFilesStillListsSessions) {
  FakeHome home;
  test::CodexSessionOptions o;
  o.user_messages = {"Explain the build"};
  home.add_codex_session(kA, o);
  ScanOutput out = scan_source(AgentSource::Codex);
  ASSERT_EQ(out.sessions.size(), 1u);
  // Without any bookkeeping file the session is unpinned and its title comes from its user
  // message.
  EXPECT_FALSE(out.sessions[0].pinned);
  EXPECT_EQ(out.sessions[0].title, "Explain the build");
}

}  // namespace
}  // namespace kestrove
