// The verified delete on real-shaped Cursor databases in both journal modes: exact rows removed,
// every change between the copy and the delete refused, other writers, killed processes; and the
// store's pin reading.
#include "quarantine/cursor_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "quarantine/cursor_payload.hpp"
#include "support/cursor_store_fixtures.hpp"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrove {
namespace {

using test::CursorStoreProfile;
using test::JournalMode;
using test::value_key;

// The same text errors_test pins for ErrorKind::CursorRecordsChanged. Every refusal of a changed
// or duplicated composer below is checked by this message, so a refusal for any other reason fails
// the test.
constexpr const char* kChanged = "Cursor 会话关联记录不完整或已变化";

// A raw connection standing in for a Cursor window.
struct OtherConnection {
  // Opens without SQLITE_OPEN_CREATE, so a wrong path fails the expectation instead of making an
  // empty database. A busy timeout of 0 makes any lock conflict return SQLITE_BUSY at once rather
  // than wait.
  explicit OtherConnection(const fs::path& database, int busy_ms = 0) {
    EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, busy_ms);
  }
  // The statement in reader is finalized first because sqlite3_close returns SQLITE_BUSY and
  // leaves the connection open while a prepared statement is alive. Both calls accept null, so an
  // unused reader needs no special case.
  ~OtherConnection() {
    sqlite3_finalize(reader);
    sqlite3_close(db);
  }
  // Returns SQLite's result code as it is, so tests can expect SQLITE_OK or SQLITE_BUSY from one
  // statement; the error text is discarded.
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
  // A statement a test may prepare and step to hold a read lock on the database. It is owned here
  // and finalized by the destructor, unless the test finalizes it and sets it back to null.
  sqlite3_stmt* reader = nullptr;
};

// Composer I with every storage class, a header and a transcript; its neighbours, and composer J.
struct StoredComposer {
  explicit StoredComposer(JournalMode journal, const test::CursorDbLayout& layout = {},
                          std::function<void(test::CursorDbBuilder&, const std::string&)> extra = {},
                          bool header = true)
      : profile(journal, layout) {
    keys = test::add_every_storage_class(profile.db(), id);
    profile.db().add_composer({.id = id, .header = header, .composer_data_bytes = 0, .bubbles = 0, .range_extras = false});
    keys.push_back("composerVirtualRowHeights:" + id);
    std::sort(keys.begin(), keys.end());
    // Rows beside I's that a delete over the wrong key range would catch; they must survive every
    // successful delete.
    profile.db().add_neighbours(id);
    profile.db().add_composer({.id = test::test_uuid(2)});
    profile.db().put_item("workbench.panel", "{}");
    if (extra) extra(profile.db(), id);
    profile.close_builder();
    payload = profile.payload_path();
    auto r = profile.record(id);
    auto ok = build_cursor_payload(r, *r.cursor, payload);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
  }

  // A fresh record is taken on each call, so a second call after a refusal uses the same inputs as
  // the first.
  QStatus remove() { return remove_cursor_session_verified(profile.record(id), profile.database(), payload); }
  std::string dump() { return test::kv_dump(profile.database()); }
  std::string dump_without_composer() { return test::kv_dump_without(profile.database(), keys, id); }
  // A leftover "-journal" file would mean a rollback-journal transaction was left unfinished. The
  // check is made in WAL mode too, where none should appear.
  bool journal_left() const {
    return fs::exists(profile.database().string() + "-journal");
  }

  const std::string id = test::test_uuid(1);
  CursorStoreProfile profile;
  std::vector<std::string> keys;
  fs::path payload;
};

// Every TEST_P below runs once per journal mode, as instantiated after the kill test.
class VerifiedDelete : public ::testing::TestWithParam<JournalMode> {};

TEST_P(VerifiedDelete, RemovesExactlyTheStoredRowsAndNothingElse) {
  StoredComposer c(GetParam());
  const std::string expected = c.dump_without_composer();
  // Proves the composer's rows exist, so equality after the delete shows they were removed, not
  // absent from the start.
  ASSERT_NE(expected, c.dump());
  auto ok = c.remove();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(c.dump(), expected);
  EXPECT_FALSE(c.journal_left());
  // The last connection checkpointed the log: nothing of the transaction waits in a "-wal".
  fs::path wal = c.profile.database().string() + "-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST_P(VerifiedDelete, ChangesBetweenTheCopyAndTheDeleteAreRefusedWithNothingDeleted) {
  struct Mutation {
    const char* name;
    const char* sql;
    std::string (*param)(const std::string& id);
    bool header = true;  // whether I has a header row when the payload is built
  };
  // Each entry makes one change between building the payload and the delete. Several keep the
  // printed value but change the SQLite storage class (integer 1 to text '1', empty text to empty
  // blob, null to empty text), so the comparison must look at type as well as bytes. Others add or
  // drop a key or a header row, or touch a single header column.
  const Mutation mutations[] = {
      {"text changed", "UPDATE cursorDiskKV SET value = '{\"text\":\"hellp\"}' WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "text-json"); }},
      {"text changed after an embedded NUL", "UPDATE cursorDiskKV SET value = CAST(x'610063' AS TEXT) WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "nul-text"); }},
      {"blob changed", "UPDATE cursorDiskKV SET value = x'32' WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "blob-31"); }},
      {"integer to text", "UPDATE cursorDiskKV SET value = '1' WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "int-one"); }},
      {"blob to text", "UPDATE cursorDiskKV SET value = '1' WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "blob-31"); }},
      {"real to integer", "UPDATE cursorDiskKV SET value = 1 WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "real-one"); }},
      {"empty text to empty blob", "UPDATE cursorDiskKV SET value = x'' WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "empty-text"); }},
      {"null to empty text", "UPDATE cursorDiskKV SET value = '' WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "null"); }},
      {"zero to negative zero", "UPDATE cursorDiskKV SET value = -0.0 WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "real-zero"); }},
      {"int64 max to min", "UPDATE cursorDiskKV SET value = -9223372036854775808 WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "int-max"); }},
      {"key added in the range", "INSERT INTO cursorDiskKV (key, value) VALUES (?1, '{}')",
       [](const std::string& i) { return value_key(i, "new-bubble"); }},
      {"key removed", "DELETE FROM cursorDiskKV WHERE key = ?1",
       [](const std::string& i) { return value_key(i, "big-blob"); }},
      {"exact key removed", "DELETE FROM cursorDiskKV WHERE key = ?1",
       [](const std::string& i) { return "composerVirtualRowHeights:" + i; }},
      {"header field absent to present", "UPDATE composerHeaders SET checkpointAt = 5 WHERE composerId = ?1",
       [](const std::string& i) { return i; }},
      {"header field present to absent", "UPDATE composerHeaders SET recency = NULL WHERE composerId = ?1",
       [](const std::string& i) { return i; }},
      {"header value", "UPDATE composerHeaders SET value = value || ' ' WHERE composerId = ?1",
       [](const std::string& i) { return i; }},
      {"header removed", "DELETE FROM composerHeaders WHERE composerId = ?1", [](const std::string& i) { return i; }},
      {"header added", "INSERT INTO composerHeaders (composerId) VALUES (?1)", [](const std::string& i) { return i; },
       false},
  };
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    // A fresh profile per mutation, so each case starts from an unchanged database and payload
    // instead of inheriting the previous mutation.
    std::optional<StoredComposer> c;
    c.emplace(GetParam(), test::CursorDbLayout{}, nullptr, m.header);
    // Applied through a separate connection after the payload was built, in the window between
    // copy and delete.
    test::exec_bound(c->profile.database(), m.sql, {m.param(c->id)});
    // Taken after the mutation, so equality afterwards proves the refused delete changed nothing
    // at all.
    const std::string before = c->dump();
    auto ok = c->remove();
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), kChanged);
    EXPECT_EQ(c->dump(), before);
    EXPECT_FALSE(c->journal_left());
  }
}

TEST_P(VerifiedDelete, ADeleteThatWouldRemoveTwoRowsIsRefused) {
  // Tables without Cursor's UNIQUE key and PRIMARY KEY, holding a second copy of one row.
  const test::CursorDbLayout loose{.unique_keys = false};
  // A duplicated header row and a duplicated key row must both be refused with the same message,
  // leaving every row, both copies included, in place.
  for (bool header_twice : {false, true}) {
    SCOPED_TRACE(header_twice ? "header twice" : "key twice");
    StoredComposer c(GetParam(), loose, [&](test::CursorDbBuilder& b, const std::string& id) {
      if (header_twice) {
        // INSERT ... SELECT copies I's header row verbatim, giving two rows with the same
        // composerId that one DELETE by id would both remove.
        test::exec_bound(b.path(), "INSERT INTO composerHeaders SELECT * FROM composerHeaders WHERE composerId = ?1", {id});
      } else {
        b.put_text(value_key(id, "text-json"), "{\"text\":\"hello\"}");
      }
    });
    const std::string before = c.dump();
    auto ok = c.remove();
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), kChanged);
    EXPECT_EQ(c.dump(), before);
  }
}

TEST_P(VerifiedDelete, AnotherWriterHoldingTheLockFailsItWithSqlitesTextAndLeavesNoLock) {
  StoredComposer c(GetParam());
  const std::string before = c.dump();
  {
    OtherConnection cursor(c.profile.database());
    // BEGIN IMMEDIATE takes the write lock up front, and the INSERT gives the transaction a change
    // to commit, like a window in the middle of a write.
    ASSERT_EQ(cursor.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(cursor.exec("INSERT INTO ItemTable (key, value) VALUES ('window.state', '{}')"), SQLITE_OK);
    auto ok = c.remove();
    ASSERT_FALSE(ok.has_value());
    // The failure keeps SQLite's own kind and text rather than being mapped to one of the fixed
    // messages.
    EXPECT_EQ(ok.error().kind(), ErrorKind::Sqlite);
    EXPECT_EQ(ok.error().message(), "database is locked");
    EXPECT_EQ(cursor.exec("COMMIT"), SQLITE_OK);  // the other writer was never disturbed
  }
  const std::string committed = c.dump();
  // The other writer's row landed, so the retry below runs against a database that also changed
  // outside the composer.
  EXPECT_NE(committed, before);
  // Nothing of the composer was touched, and a later delete goes through.
  auto again = c.remove();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(c.dump(), c.dump_without_composer());
  EXPECT_EQ(test::kv_dump_without(c.profile.database(), c.keys, c.id), c.dump());
}

TEST_P(VerifiedDelete, TheWriteLockIsHeldFromTheFirstComparisonToTheCommit) {
  StoredComposer c(GetParam());
  struct HookPlatform : ForwardingPlatform {
    using ForwardingPlatform::ForwardingPlatform;
    // At the step after BEGIN and the step before COMMIT, a second connection with no busy timeout
    // tries to take the write lock, and its result code is recorded. Both must be SQLITE_BUSY,
    // showing the delete holds its lock across every comparison.
    void crash_point(std::string_view name) override {
      seen.emplace_back(name);
      if (name == "cursor_delete.after_begin" || name == "cursor_delete.before_commit") {
        // Destroyed at the end of this block, so its failed attempt leaves no lock that would
        // stall the delete.
        OtherConnection other(database, 0);
        busy.push_back(other.exec("BEGIN IMMEDIATE"));
      }
      // Forwarding keeps whatever the wrapped platform does at crash points, such as the exit the
      // kill test relies on.
      ForwardingPlatform::crash_point(name);
    }
    fs::path database;
    std::vector<std::string> seen;
    std::vector<int> busy;
  } hook(c.profile.home().platform());
  hook.database = c.profile.database();
  // The hook is installed only for the rest of this test.
  ScopedPlatform scope(hook);
  ASSERT_TRUE(c.remove().has_value());
  // after_commit is reached but not probed; by then the commit has released the write lock.
  EXPECT_EQ(hook.seen,
            (std::vector<std::string>{"cursor_delete.after_begin", "cursor_delete.before_commit", "cursor_delete.after_commit"}));
  EXPECT_EQ(hook.busy, (std::vector<int>{SQLITE_BUSY, SQLITE_BUSY}));
}

TEST_P(VerifiedDelete, AKilledProcessLeavesAllRowsOrNone) {
  for (const char* step : {"cursor_delete.after_begin", "cursor_delete.before_commit", "cursor_delete.after_commit"}) {
    SCOPED_TRACE(step);
    // A new database per step, because a step that commits removes the composer.
    StoredComposer c(GetParam());
    const std::string before = c.dump();
    const std::string after = c.dump_without_composer();
    // The block runs in a child process that must exit with code 77 at the named step. Reaching
    // _exit(0) means the step never fired, and the expectation fails.
    EXPECT_EXIT(
        {
          c.profile.home().platform().crash_at = step;
          (void)c.remove();
          _exit(0);
        },
        ::testing::ExitedWithCode(77), "");
    // A read-write open recovers a hot journal or drops uncommitted log frames.
    test::exec_bound(c.profile.database(), "SELECT count(*) FROM cursorDiskKV");
    EXPECT_EQ(c.dump(), std::string_view(step) == "cursor_delete.after_commit" ? after : before);
  }
}

// Names the instances Wal and Rollback in test output instead of numeric indexes.
INSTANTIATE_TEST_SUITE_P(CursorStoreJournal, VerifiedDelete, ::testing::Values(JournalMode::Wal, JournalMode::Rollback),
                         [](const auto& info) { return info.param == JournalMode::Wal ? "Wal" : "Rollback"; });

TEST(VerifiedDeleteRollback, ACommitThatFailsIsRolledBack) {
  // In rollback-journal mode a reader in the middle of a statement keeps COMMIT from getting its
  // exclusive lock; the failed COMMIT leaves the transaction open unless it is rolled back.
  StoredComposer c(JournalMode::Rollback);
  const std::string before = c.dump();
  // Stepped once below and left unfinished, this connection's statement holds a shared lock for as
  // long as it lives.
  OtherConnection reader(c.profile.database());
  ASSERT_EQ(sqlite3_prepare_v2(reader.db, "SELECT key FROM cursorDiskKV", -1, &reader.reader, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(reader.reader), SQLITE_ROW);
  auto ok = c.remove();
  ASSERT_FALSE(ok.has_value());
  // The delete's changes were already made when COMMIT failed; the checks below show they were
  // rolled back, not left pending.
  EXPECT_EQ(ok.error().message(), "database is locked");
  EXPECT_FALSE(c.journal_left());
  {
    OtherConnection writer(c.profile.database(), 0);
    EXPECT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);  // no lock left behind
    EXPECT_EQ(writer.exec("ROLLBACK"), SQLITE_OK);
  }
  // Finalized before the dump so the reader's lock is gone, and set to null so the destructor does
  // not finalize it again.
  sqlite3_finalize(reader.reader);
  reader.reader = nullptr;
  EXPECT_EQ(c.dump(), before);
}

TEST(VerifiedDeleteWal, AWindowKeepingLogFramesOpenDoesNotStopIt) {
  StoredComposer c(JournalMode::Wal);
  // This connection stays open for the whole test, like a running window.
  OtherConnection cursor(c.profile.database(), 5000);
  // With automatic checkpoints off, its committed insert stays as frames in the "-wal" file, which
  // the next assertion confirms.
  ASSERT_EQ(cursor.exec("PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
  ASSERT_EQ(cursor.exec("INSERT INTO ItemTable (key, value) VALUES ('window.state', '{}')"), SQLITE_OK);
  ASSERT_GT(fs::file_size(c.profile.database().string() + "-wal"), 0u);
  // Computed after the window's insert, so the expected state includes the window.state row.
  const std::string expected = c.dump_without_composer();
  ASSERT_TRUE(c.remove().has_value());
  EXPECT_EQ(c.dump(), expected);
}

TEST(VerifiedDeleteRefusals, UnsafeIdsUnusablePayloadsAndLayouts) {
  StoredComposer c(JournalMode::Rollback);
  const std::string before = c.dump();
  // Empty, containing ':', and with an embedded NUL; the length 3 keeps the bytes after the NUL
  // that would otherwise end the literal. Each is refused as NotExclusive.
  for (const std::string& id : {std::string(), std::string("a:b"), std::string("a\0b", 3)}) {
    SessionRecord r = c.profile.record(id);
    auto ok = remove_cursor_session_verified(r, c.profile.database(), c.payload);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().kind(), ErrorKind::NotExclusive);
  }
  // A payload path that does not exist fails with the Sqlite kind.
  auto no_payload = remove_cursor_session_verified(c.profile.record(c.id), c.profile.database(), c.payload.parent_path() / "x");
  ASSERT_FALSE(no_payload.has_value());
  EXPECT_EQ(no_payload.error().kind(), ErrorKind::Sqlite);

  // Writes a type code into one payload row that the store rejects. The delete must refuse with
  // VerifyFailed and leave the database as it was.
  test::exec_bound(c.payload, "UPDATE kv_rows SET value_type = 5 WHERE key = ?1", {value_key(c.id, "null")});
  auto bad = c.remove();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::VerifyFailed);
  EXPECT_EQ(c.dump(), before);

  // The payload is still damaged from the step above, so getting CursorSchemaUnsupported shows the
  // database layout is checked before the payload's rows are used.
  test::exec_bound(c.profile.database(), "ALTER TABLE composerHeaders DROP COLUMN checkpointAt");
  auto layout = c.remove();
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error().kind(), ErrorKind::CursorSchemaUnsupported);
}

TEST(VerifiedDeletePlans, DeletesUseTheKeyIndex) {
  CursorStoreProfile profile;
  profile.close_builder();
  auto db = open_cursor_db(profile.database(), false);
  ASSERT_TRUE(db.has_value());
  // Both delete statements the store exports are planned against a database of the profile's
  // layout.
  for (std::string_view sql : {kCursorDeleteKeySql, kComposerHeaderDeleteSql}) {
    std::string explain = "EXPLAIN QUERY PLAN " + std::string(sql);
    auto stmt = SqliteStmt::prepare(*db, explain);
    ASSERT_TRUE(stmt.has_value());
    std::string plan;
    while (stmt->step() == SQLITE_ROW) plan += std::string(stmt->column_text(3)) + ";";
    EXPECT_NE(plan.find("SEARCH"), std::string::npos) << sql << ": " << plan;
  }
}

// --- pins ------------------------------------------------------------------------------------

class CursorPins : public ::testing::Test {
 protected:
  // Every pins test starts with P1 pinned in the global database.
  CursorPins() {
    profile.db().set_pins_text("[\"P1\"]");
    profile.close_builder();
  }
  // workspaceStorage lies beside the global storage folder, under the same parent.
  fs::path workspaces() const { return profile.global_storage().parent_path() / "workspaceStorage"; }
  void workspace_pins(const fs::path& folder, const char* json) {
    // A WAL-mode workspace database with neither the kv table nor the headers table, holding only
    // its pins.
    test::CursorDbBuilder b(folder / "state.vscdb", {.journal = JournalMode::Wal, .kv_table = false, .headers_table = false});
    b.set_pins_text(json);
  }
  // Pins are read through the cursor context of a record; the id "x" is not among any expected
  // pins.
  QResult<ComposerIdSet> pins() { return cursor_pinned_ids(*profile.record("x").cursor); }

  CursorStoreProfile profile;
};

TEST_F(CursorPins, GlobalAndEveryWorkspaceAlsoThroughLinks) {
  // ws1 is a plain folder. ws3 will be a link to a folder outside workspaceStorage, with
  // whitespace around its JSON and P1 repeated from the global list.
  workspace_pins(workspaces() / "ws1", "[\"P2\"]");
  fs::path elsewhere = profile.home().root() / "elsewhere" / "ws3";
  workspace_pins(elsewhere, " [\"P3\", \"P1\"] ");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (workspaces() / "ws3").c_str()), 0);
  // The entries below hold no readable workspace database and are passed over without failing the
  // read.
  fs::create_directories(workspaces() / "empty-ws");
  test::write_file(workspaces() / "stray-file", "x");
  ASSERT_EQ(::mkfifo((workspaces() / "fifo-ws").c_str(), 0600), 0);
  fs::create_directories(workspaces() / "fifo-db");
  ASSERT_EQ(::mkfifo((workspaces() / "fifo-db" / "state.vscdb").c_str(), 0600), 0);  // never opened
  // A folder named state.vscdb is not opened as a database either.
  fs::create_directories(workspaces() / "folder-db" / "state.vscdb");

  auto got = pins();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The link was followed and the repeated P1 merged, giving three ids.
  EXPECT_EQ(*got, (ComposerIdSet{"P1", "P2", "P3"}));
}

// When workspaceStorage itself is a link, the folders in its target are read.
TEST_F(CursorPins, ALinkedWorkspaceStorageIsReadWhereItIs) {
  fs::path real = profile.home().root() / "real-workspaces";
  workspace_pins(real / "ws1", "[\"P2\"]");
  ASSERT_EQ(::symlink(real.c_str(), workspaces().c_str()), 0);
  auto got = pins();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (ComposerIdSet{"P1", "P2"}));
}

TEST_F(CursorPins, NoWorkspaceFolderMeansOnlyTheGlobalPins) {
  auto got = pins();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ComposerIdSet{"P1"});
}

TEST_F(CursorPins, AWorkspaceDatabaseThatCannotBeReadFailsTheRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    ErrorKind kind;
    std::string text;
  };
  // Bytes that do not begin with SQLite's header fail with SQLite's own text. A number inside the
  // pins array is a JSON error whose text is not checked.
  const Case cases[] = {
      {"not a database",
       [](const fs::path& ws) { test::write_file(ws / "state.vscdb", std::string(4096, 'x')); }, ErrorKind::Sqlite,
       "file is not a database"},
      {"pins not an array of strings", [this](const fs::path& ws) { workspace_pins(ws, "[\"P2\", 3]"); }, ErrorKind::Json,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a workspaceStorage holding only the valid ws1. The failure then comes
    // from ws2 alone, and one bad workspace fails the whole read rather than being skipped.
    fs::remove_all(workspaces());
    workspace_pins(workspaces() / "ws1", "[\"P2\"]");
    c.make(workspaces() / "ws2");
    auto got = pins();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
  // With the global database gone, the read fails with the Sqlite kind.
  fs::remove(profile.database());
  auto no_global = pins();
  ASSERT_FALSE(no_global.has_value());
  EXPECT_EQ(no_global.error().kind(), ErrorKind::Sqlite);
}

}  // namespace
}  // namespace kestrove
