// The payload database of a Cursor session, built from real-shaped Cursor databases in both journal
// modes and read back.
#include "quarantine/cursor_payload.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "quarantine/file_store.hpp"
#include "support/cursor_store_fixtures.hpp"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrove {
namespace {

using test::CursorStoreProfile;
using test::JournalMode;
using test::value_key;

// Each int is narrowed to one char, so values up to 0xFF can be written out byte by byte,
// including NUL and high bytes that a string literal would make awkward.
std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Copies the view's bytes unchanged into a blob, so tests can build blobs from strings that hold
// NULs.
SqlBlob blob_of(std::string_view s) { return SqlBlob(s.begin(), s.end()); }

// Each case pairs a value with its expected type code and stored bytes, then decodes those bytes
// again and requires the exact same value back. Integers are eight little-endian bytes, so -1 is
// eight 0xFF bytes and INT64_MIN sets only the top bit of the last byte.
TEST(CursorPayloadCoding, EveryStorageClassRoundTripsWithLittleEndianNumbers) {
  struct Case {
    SqlValue value;
    PayloadValueType type;
    std::string bytes;
  };
  // Empty text and empty blob both code to zero bytes; only the type tag tells them apart, which
  // is why round trips compare with sql_values_identical and not by bytes alone.
  const Case cases[] = {
      {std::monostate{}, PayloadValueType::Null, ""},
      {std::int64_t{-1}, PayloadValueType::Integer, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {std::int64_t{1}, PayloadValueType::Integer, bytes_of({1, 0, 0, 0, 0, 0, 0, 0})},
      {std::int64_t{INT64_MIN}, PayloadValueType::Integer, bytes_of({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {std::int64_t{INT64_MAX}, PayloadValueType::Integer, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {1.0, PayloadValueType::Real, bytes_of({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {-0.0, PayloadValueType::Real, bytes_of({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {std::string(), PayloadValueType::Text, ""},
      {std::string("a\0b", 3), PayloadValueType::Text, std::string("a\0b", 3)},
      {SqlBlob{}, PayloadValueType::Blob, ""},
      {blob_of(std::string("\x00\xFF", 2)), PayloadValueType::Blob, std::string("\x00\xFF", 2)},
  };
  for (const Case& c : cases) {
    // Encoding picks the type tag from whichever variant alternative is held; the tag and bytes
    // are checked separately, so a wrong tag fails even when the bytes match.
    CodedValue coded = encode_payload_value(c.value);
    EXPECT_EQ(coded.type, c.type);
    EXPECT_EQ(coded.bytes, c.bytes);
    // The tag is passed as a plain 64-bit integer, as it would be read back from the type column
    // of a stored row.
    auto back = decode_payload_value(static_cast<std::int64_t>(coded.type), coded.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(sql_values_identical(*back, c.value));
  }
}

// Decoding refuses, as VerifyFailed: integer and real bytes that are not exactly eight long; tags
// outside the known range (5 and -1); and text bytes that are not well-formed UTF-8.
TEST(CursorPayloadCoding, BadCodingsAreRefused) {
  struct Case {
    std::int64_t type;
    std::string bytes;
  };
  const Case bad[] = {{1, std::string(7, '\0')}, {1, std::string(9, '\0')}, {2, ""}, {2, std::string(7, '\0')},
                      {2, std::string(9, '\0')}, {5, "x"}, {-1, ""}, {3, "\xC0\xAF"}, {3, "\xED\xA0\x80"}};
  // The streamed tag names which case failed, since the cases have no names.
  for (const Case& c : bad) {
    auto v = decode_payload_value(c.type, c.bytes);
    ASSERT_FALSE(v.has_value()) << c.type;
    EXPECT_EQ(v.error().kind(), ErrorKind::VerifyFailed);
  }
  // A NULL ignores whatever bytes were stored with it.
  auto null = decode_payload_value(0, "junk");
  ASSERT_TRUE(null.has_value());
  // Index 0 of the variant is std::monostate, the NULL alternative.
  EXPECT_EQ(null->index(), 0u);
}

// Identity needs the same storage class and the same bytes. The integer 1 differs from the text
// "1" and from the real 1.0, and 0.0 differs from -0.0 even though == on doubles calls them equal.
// Text is compared in full, past an embedded NUL.
TEST(CursorPayloadCoding, IdenticalMeansSameClassAndSameBytes) {
  EXPECT_FALSE(sql_values_identical(std::int64_t{1}, std::string("1")));
  EXPECT_FALSE(sql_values_identical(std::int64_t{1}, 1.0));
  EXPECT_FALSE(sql_values_identical(blob_of("1"), std::string("1")));
  EXPECT_FALSE(sql_values_identical(std::string(), SqlBlob{}));
  EXPECT_FALSE(sql_values_identical(std::monostate{}, std::string()));
  EXPECT_FALSE(sql_values_identical(0.0, -0.0));
  EXPECT_FALSE(sql_values_identical(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_TRUE(sql_values_identical(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_TRUE(sql_values_identical(std::monostate{}, std::monostate{}));
}

// A reader holding a shared lock makes COMMIT fail with the transaction left open. The guard must
// then roll back, or the connection would keep its write lock and block every other writer.
TEST(CursorPayloadCoding, TheGuardRollsBackAfterACommitThatFailed) {
  // A reader in the middle of a statement keeps COMMIT from its exclusive lock (rollback-journal
  // mode); SQLite then leaves the transaction open and this connection keeps its lock.
  test::TempDir dir;
  fs::path path = dir / "state.vscdb";
  {
    // Two rows are enough for the reader to stop partway through its SELECT, which keeps its
    // shared lock held.
    test::CursorDbBuilder b(path, {.journal = JournalMode::Rollback});
    b.put_text("k1", "v");
    b.put_text("k2", "v");
  }
  sqlite3* reader = nullptr;
  sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(reader, "SELECT key FROM cursorDiskKV", -1, &st, nullptr);
  // After one row the statement is not finished, so the reader's lock stays in place until
  // sqlite3_finalize.
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);

  auto db = SqliteDb::open(path, SqliteOpen::ReadWrite, 0);
  ASSERT_TRUE(db.has_value());
  {
    // The transaction is opened before the guard is built, so the guard takes over an open
    // transaction and does not start one.
    ASSERT_TRUE(db->exec("BEGIN IMMEDIATE").has_value());
    TransactionGuard guard(*db);
    ASSERT_TRUE(db->exec("DELETE FROM cursorDiskKV").has_value());
    // The COMMIT fails, and autocommit 0 proves the transaction is still open on this connection.
    ASSERT_FALSE(db->exec("COMMIT").has_value());
    EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 0);
  }
  // Leaving the scope ran the guard's destructor; autocommit back at 1 means it rolled back.
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 1);
  sqlite3_finalize(st);
  sqlite3_close(reader);
  // The connection is still open, yet another one can take the write lock at once.
  sqlite3* other = nullptr;
  sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
  // BEGIN IMMEDIATE succeeds only if no other connection holds a reserved or stronger lock, so
  // SQLITE_OK shows the guarded connection gave its lock up.
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(test::kv_dump(path).find("<"), std::string::npos);
  // The DELETE was rolled back, so key k1 is back in the live table.
  auto live = open_cursor_db(path, false);
  ASSERT_TRUE(live.has_value());
  auto k1 = live_key_exists(*live, "k1");
  ASSERT_TRUE(k1.has_value());
  EXPECT_TRUE(*k1);
}

// The composer I with a value of every storage class, a header, neighbours and another composer J.
class CursorPayloadBuild : public ::testing::TestWithParam<JournalMode> {
 protected:
  CursorPayloadBuild() : profile(GetParam()) {
    keys = test::add_every_storage_class(profile.db(), id);
    profile.db().add_composer({.id = id, .composer_data_bytes = 0, .bubbles = 0, .range_extras = false});
    keys.push_back("composerVirtualRowHeights:" + id);
    // Sorted because the test compares the whole list against payload_keys, which must return keys
    // in this order.
    std::sort(keys.begin(), keys.end());
    // Neighbour keys sit next to I's keys, so a build that copied too wide a range of keys would
    // pick them up.
    profile.db().add_neighbours(id);
    profile.db().add_composer({.id = test::test_uuid(2)});
    profile.close_builder();
    transcript = profile.add_transcript(id);
    payload = profile.payload_path();
  }

  // record() is called twice here: once for the record and once for its cursor reference.
  QStatus build() { return build_cursor_payload(profile.record(id, transcript), *profile.record(id, transcript).cursor, payload); }

  const std::string id = test::test_uuid(1);
  CursorStoreProfile profile;
  std::vector<std::string> keys;
  fs::path transcript;
  fs::path payload;
};

// The build must only read the live database, so the dump taken before it must still match after
// it.
TEST_P(CursorPayloadBuild, CopiesEveryRowHeaderAndFileAndLeavesCursorUnchanged) {
  const std::string before = test::kv_dump(profile.database());
  ASSERT_TRUE(build().has_value());
  EXPECT_EQ(test::kv_dump(profile.database()), before);

  auto db = open_payload_readonly(payload);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto stored_keys = payload_keys(*db);
  ASSERT_TRUE(stored_keys.has_value());
  // Exactly I's keys are stored, with no neighbour and no key of J.
  EXPECT_EQ(*stored_keys, keys);

  auto live = open_cursor_db(profile.database(), false);
  ASSERT_TRUE(live.has_value());
  for (const std::string& key : keys) {
    auto stored = payload_value(*db, key);
    auto now = live_key_value(*live, key);
    ASSERT_TRUE(stored.has_value() && now.has_value()) << key;
    // Each stored value must equal the live one in class and bytes, not just in text form.
    EXPECT_TRUE(sql_values_identical(*stored, *now)) << key;
  }
  auto missing = payload_value(*db, value_key(id, "absent"));
  ASSERT_FALSE(missing.has_value());
  // A key that is not stored is reported as a SQLite error carrying the no-rows message, not as an
  // empty value.
  EXPECT_EQ(missing.error(), QuarantineError::sqlite(std::string(kNoRowsMessage)));

  auto header = payload_header(*db);
  auto live_header = live_composer_header(*live, id);
  ASSERT_TRUE(header.has_value() && *header && live_header.has_value() && *live_header);
  EXPECT_TRUE((*header)->eq(**live_header));

  // The coding as stored, read by plain SQL.
  sqlite3* raw = db->handle();
  // Builds "type-code typeof bytes" for one stored row, using raw SQL so the check does not rely
  // on the library's own decoder.
  auto stored_row = [&](std::string_view name) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT value_type, typeof(value), value FROM kv_rows WHERE key = ?1", -1, &st, nullptr);
    std::string key = value_key(id, name);
    sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << name;
    std::string out = std::to_string(sqlite3_column_int64(st, 0)) + " " +
                      reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " ";
    const void* p = sqlite3_column_blob(st, 2);
    // sqlite3_column_blob returns null for a zero-length blob, so empty values append nothing, not
    // a null pointer.
    if (p != nullptr) out.append(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
    sqlite3_finalize(st);
    return out;
  };
  // The value column always holds a blob, whatever the original class was; the class lives only in
  // value_type (0 null, 1 integer, 2 real, 3 text, 4 blob, as these rows show).
  EXPECT_EQ(stored_row("int-1"), "1 blob " + std::string(8, '\xFF'));
  EXPECT_EQ(stored_row("real-one"), "2 blob " + bytes_of({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // NULL is stored as an empty blob with tag 0, not as an SQL NULL.
  EXPECT_EQ(stored_row("null"), "0 blob ");
  EXPECT_EQ(stored_row("empty-text"), "3 blob ");
  EXPECT_EQ(stored_row("empty-blob"), "4 blob ");
  EXPECT_EQ(stored_row("nul-text"), "3 blob " + std::string("a\0b", 3));

  // Transcript files by relative path with their digests, the empty one and "c\d.txt" included.
  std::map<std::string, std::pair<std::string, std::string>> files;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT relative_path, typeof(contents), contents, blake3 FROM transcript_files", -1, &st,
                       nullptr);
    // Gathers each transcript row as relative path to contents and digest. Every contents column
    // must be a blob, the empty file included.
    while (sqlite3_step(st) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(st, 2);
      // A null pointer again means zero bytes, which is how the empty file shows up.
      std::string contents = p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, 2))) : "";
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "blob");
      files[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = {
          contents, reinterpret_cast<const char*>(sqlite3_column_text(st, 3))};
    }
    sqlite3_finalize(st);
  }
  auto on_disk = test::tree_files(transcript);
  // The same number of files on both sides, together with each on-disk file being present, means
  // no file was dropped or added.
  ASSERT_EQ(files.size(), on_disk.size());
  for (const auto& [rel, contents] : on_disk) {
    ASSERT_TRUE(files.count(rel)) << rel;
    EXPECT_EQ(files[rel].first, contents) << rel;
    auto digest = blake3_file_hex(transcript / rel);
    ASSERT_TRUE(digest.has_value());
    // The stored digest must equal the BLAKE3 hex of the source file on disk.
    EXPECT_EQ(files[rel].second, *digest) << rel;
  }
  EXPECT_TRUE(files.count("a/b.txt"));
  // A backslash is an ordinary name character on this platform, so the path is kept as written,
  // not split into a folder.
  EXPECT_TRUE(files.count("c\\d.txt"));
  EXPECT_EQ(files["empty.txt"].first, "");
}

TEST_P(CursorPayloadBuild, PayloadIsAPrivateRollbackJournalFileWithNothingBesideIt) {
  ASSERT_TRUE(build().has_value());
  // The payload is created with mode 0600, owner read and write only.
  struct stat st {};
  ASSERT_EQ(::stat(payload.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = test::read_file(payload);
  // A SQLite file header is 100 bytes, so anything shorter could not have the version bytes read
  // below.
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes[18], 1);  // file format: legacy (rollback journal), never WAL
  EXPECT_EQ(bytes[19], 1);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(payload.parent_path())) names.push_back(e.path().filename());
  // Only the payload itself is in its folder, so no journal or WAL file was left behind after the
  // build.
  EXPECT_EQ(names, std::vector<std::string>{"cursor-session.sqlite"});
}

// Deletes I's keys and header from the live database, writes them back from the payload with their
// stored classes, and requires the live dump to be byte-identical to the one taken before. The
// transcripts are then restored into a new folder.
TEST_P(CursorPayloadBuild, StoredRowsAndTranscriptsRestoreToEqualDumps) {
  ASSERT_TRUE(build().has_value());
  const std::string original = test::kv_dump_without(profile.database(), {}, "");
  auto db = open_payload_readonly(payload);
  ASSERT_TRUE(db.has_value());

  // Remove the composer from the live database, then write every stored row back with its class.
  auto keys_now = payload_keys(*db);
  ASSERT_TRUE(keys_now.has_value());
  // Only keys listed in the payload are deleted, so neighbours and J stay put and the final dump
  // can match.
  for (const std::string& key : *keys_now) test::exec_bound(profile.database(), "DELETE FROM cursorDiskKV WHERE key = ?1", {key});
  test::exec_bound(profile.database(), "DELETE FROM composerHeaders WHERE composerId = ?1", {id});
  // The dump must change, or the restore below would prove nothing.
  ASSERT_NE(test::kv_dump(profile.database()), original);
  {
    auto live = open_cursor_db(profile.database(), true);
    ASSERT_TRUE(live.has_value());
    // Opened writable this time; the statement is reset before each key so one prepared statement
    // serves every row.
    auto insert = SqliteStmt::prepare(*live, "INSERT INTO cursorDiskKV (key, value) VALUES (?1, ?2)");
    ASSERT_TRUE(insert.has_value());
    for (const std::string& key : *keys_now) {
      auto value = payload_value(*db, key);
      ASSERT_TRUE(value.has_value());
      insert->reset();
      insert->bind_text(1, key);
      // bind_sql_value binds by storage class, so an integer goes back as an integer and a blob as
      // a blob, which the equal-dump check depends on.
      bind_sql_value(*insert, 2, *value);
      ASSERT_EQ(insert->step(), SQLITE_DONE) << live->last_error();
    }
    auto header = payload_header(*db);
    ASSERT_TRUE(header.has_value() && *header);
    auto hi = SqliteStmt::prepare(*live,
                                  "INSERT INTO composerHeaders (composerId, workspaceId, createdAt, lastUpdatedAt, isArchived, "
                                  "isSubagent, recency, checkpointAt, value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    ASSERT_TRUE(hi.has_value());
    const ComposerHeaderRow& h = **header;
    hi->bind_text(1, h.composer_id);
    bind_sql_value(*hi, 2, h.workspace_id ? SqlValue(*h.workspace_id) : SqlValue());
    const std::optional<std::int64_t>* ints[] = {&h.created_at, &h.last_updated_at, &h.is_archived,
                                                 &h.is_subagent, &h.recency,        &h.checkpoint_at};
    // The six optional integer columns fill parameters 3 to 8 in order; each unset one is bound as
    // NULL.
    for (int k = 0; k < 6; ++k) bind_sql_value(*hi, 3 + k, *ints[k] ? SqlValue(**ints[k]) : SqlValue());
    bind_sql_value(*hi, 9, h.value ? SqlValue(*h.value) : SqlValue());
    ASSERT_EQ(hi->step(), SQLITE_DONE) << live->last_error();
  }
  EXPECT_EQ(test::kv_dump(profile.database()), original);

  fs::path target = transcript.parent_path() / ".krv-restore-x";
  // The target does not exist yet; writing creates it and every stored file inside it.
  ASSERT_TRUE(write_transcripts_from_payload(*db, target).has_value());
  EXPECT_EQ(test::tree_files(target), test::tree_files(transcript));
  // Each file with the permission bits it had.
  struct stat st {};
  ASSERT_EQ(::stat((target / "a" / "b.txt").c_str(), &st), 0);
  struct stat source {};
  ASSERT_EQ(::stat((transcript / "a" / "b.txt").c_str(), &source), 0);
  // Only the permission bits are compared, since the file-type bits of st_mode are not what the
  // restore copies.
  EXPECT_EQ(st.st_mode & 0777, source.st_mode & 0777);
  // A second write into the same folder never replaces a file.
  auto again = write_transcripts_from_payload(*db, target);
  // The folder now holds every file, so the second write hits an existing file and fails with Io
  // rather than overwriting it.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
}

// Every fixture test runs twice, once with a WAL live database and once with a rollback-journal
// one; the lambda names each run.
INSTANTIATE_TEST_SUITE_P(CursorPayloadJournal, CursorPayloadBuild,
                         ::testing::Values(JournalMode::Wal, JournalMode::Rollback),
                         [](const auto& info) { return info.param == JournalMode::Wal ? "Wal" : "Rollback"; });

// Counts of the payload's four tables.
std::string table_counts(const fs::path& payload) {
  // Opened read-only and queried per table. A table that cannot be prepared yields "- ", so a
  // missing table shows up differently from an empty one.
  sqlite3* db = nullptr;
  sqlite3_open_v2(payload.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  for (const char* sql : {"SELECT count(*) FROM payload_meta", "SELECT count(*) FROM kv_rows",
                          "SELECT count(*) FROM header_rows", "SELECT count(*) FROM transcript_files"}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      out += "- ";
      continue;
    }
    // count(*) always returns one row, so the step's result is not checked.
    sqlite3_step(st);
    out += std::to_string(sqlite3_column_int64(st, 0)) + " ";
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Four sessions each have only some of their parts: keys alone, a header alone, a transcript
// alone, or nothing but neighbours. Each payload must fill just the matching tables, and
// payload_meta always holds one row on success.
TEST(CursorPayloadShapes, WhatASessionHasDecidesTheTables) {
  CursorStoreProfile profile;
  const std::string keys_only = test::test_uuid(1), header_only = test::test_uuid(2), transcript_only = test::test_uuid(3),
                    nothing = test::test_uuid(4);
  // The fixture makes three keys for this composer with one bubble and no header.
  profile.db().add_composer({.id = keys_only, .header = false, .bubbles = 1, .range_extras = false});
  profile.db().add_composer({.id = header_only, .composer_data_bytes = 0, .virtual_row_heights = false, .bubbles = 0,
                             .range_extras = false});
  profile.db().add_neighbours(nothing);
  profile.close_builder();
  fs::path dir = profile.add_transcript(transcript_only);

  auto build = [&](const std::string& id, std::optional<fs::path> t, const std::string& entry) {
    fs::path p = profile.payload_path(entry);
    auto r = profile.record(id, t);
    auto ok = build_cursor_payload(r, *r.cursor, p);
    return std::make_pair(ok, p);
  };
  auto [k_ok, k_path] = build(keys_only, std::nullopt, "k");
  ASSERT_TRUE(k_ok.has_value());
  EXPECT_EQ(table_counts(k_path), "1 3 0 0 ");
  auto k_db = open_payload_readonly(k_path);
  ASSERT_TRUE(k_db.has_value());
  auto k_header = payload_header(*k_db);
  ASSERT_TRUE(k_header.has_value());
  // The read succeeds, but the optional inside is empty because no header row was stored.
  EXPECT_FALSE(k_header->has_value());

  auto [h_ok, h_path] = build(header_only, std::nullopt, "h");
  ASSERT_TRUE(h_ok.has_value());
  EXPECT_EQ(table_counts(h_path), "1 0 1 0 ");

  auto [t_ok, t_path] = build(transcript_only, dir, "t");
  ASSERT_TRUE(t_ok.has_value());
  // The transcript fixture puts four files on disk, so four transcript rows.
  EXPECT_EQ(table_counts(t_path), "1 0 0 4 ");

  // Nothing of the session is left (its neighbours are never its rows); the transaction is rolled
  // back, so the file keeps only its empty tables.
  auto [n_ok, n_path] = build(nothing, std::nullopt, "n");
  // A session with no rows at all is refused with the expected message, even though its neighbours
  // exist.
  ASSERT_FALSE(n_ok.has_value());
  EXPECT_EQ(n_ok.error().message(), "Cursor 会话关联记录不完整或已变化");
  // The file stays, but its tables are empty because the transaction was rolled back.
  EXPECT_EQ(table_counts(n_path), "0 0 0 0 ");
}

// Three refusals: a live schema without the checkpointAt column, a payload path already taken by
// another file, and a live database that has been deleted.
TEST(CursorPayloadBuildErrors, SchemaExistingFileAndUnreadableLiveDatabase) {
  {
    // The live composerHeaders table is built without checkpointAt, which the build refuses before
    // it creates anything.
    CursorStoreProfile profile(JournalMode::Rollback, {.checkpoint_at_column = false});
    profile.db().add_neighbours(test::test_uuid(1));
    profile.close_builder();
    fs::path p = profile.payload_path();
    auto r = profile.record(test::test_uuid(1));
    auto ok = build_cursor_payload(r, *r.cursor, p);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), "Cursor 数据库结构不受当前版本支持");
    EXPECT_FALSE(fs::exists(p));  // refused before the payload is made
  }
  {
    CursorStoreProfile profile;
    profile.db().add_composer({.id = test::test_uuid(1)});
    profile.close_builder();
    fs::path p = profile.payload_path();
    test::write_file(p, "someone else's file");
    auto r = profile.record(test::test_uuid(1));
    auto ok = build_cursor_payload(r, *r.cursor, p);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().kind(), ErrorKind::Io);
    // EEXIST shows the payload is created with exclusive create, and the check below shows the
    // existing file's contents were left alone.
    EXPECT_EQ(ok.error().os_code(), EEXIST);
    EXPECT_EQ(test::read_file(p), "someone else's file");

    // With the live file gone, the same record now fails in SQLite, reported as kind Sqlite rather
    // than Io.
    fs::remove(profile.database());
    fs::path p2 = profile.payload_path("other");
    auto gone = build_cursor_payload(r, *r.cursor, p2);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), ErrorKind::Sqlite);
  }
}

// Each case spoils the transcript folder in one way after the fixture is built. A symlink or a
// FIFO is refused as ReparseOrLink; a file name that is not valid UTF-8 is refused as Io. All of
// them leave the payload with empty tables.
TEST(CursorPayloadBuildErrors, TranscriptEntriesThatCannotBeCopiedFaithfullyStopTheBuild) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> spoil;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"link", [](const fs::path& d) { ASSERT_EQ(::symlink("/etc/hostname", (d / "a" / "link").c_str()), 0); },
       ErrorKind::ReparseOrLink},
      {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); }, ErrorKind::ReparseOrLink},
      {"non-utf8 name", [](const fs::path& d) { test::write_file(d / "bad\xFF.txt", "x"); }, ErrorKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorStoreProfile profile;
    const std::string id = test::test_uuid(1);
    profile.db().add_composer({.id = id});
    profile.close_builder();
    fs::path dir = profile.add_transcript(id);
    // Spoiling happens after add_transcript, so the rest of the tree is still normal and only the
    // one bad entry causes the failure.
    c.spoil(dir);
    fs::path p = profile.payload_path();
    auto r = profile.record(id, dir);
    auto ok = build_cursor_payload(r, *r.cursor, p);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().kind(), c.kind);
    EXPECT_EQ(table_counts(p), "0 0 0 0 ");
  }
}

// Injected EIO on listing, lstat or open of one path must fail the build with Io and that exact
// code; the failure must not be treated as a skipped or absent file.
TEST(CursorPayloadBuildErrors, AFolderOrEntryThatCannotBeReadIsAnErrorNotAMissingFile) {
  // The sub-folder "a" cannot be listed, "a/b.txt" cannot be examined, or it cannot be opened.
  const std::pair<PlatformOp, const char*> faults[] = {
      {PlatformOp::ListDir, "a"}, {PlatformOp::Lstat, "a/b.txt"}, {PlatformOp::Open, "a/b.txt"}};
  for (const auto& [op, rel] : faults) {
    SCOPED_TRACE(rel);
    CursorStoreProfile profile;
    const std::string id = test::test_uuid(1);
    profile.db().add_composer({.id = id});
    profile.close_builder();
    fs::path dir = profile.add_transcript(id);
    const fs::path victim = dir / rel;
    // The hook returns EIO only for the chosen operation on the chosen path and 0 for every other
    // call. op is copied into the lambda, while victim is taken by reference.
    profile.home().platform().fault = [&, op = op](PlatformOp o, const fs::path& first, const fs::path&) {
      return o == op && first == victim ? EIO : 0;
    };
    fs::path p = profile.payload_path();
    auto r = profile.record(id, dir);
    auto ok = build_cursor_payload(r, *r.cursor, p);
    // Cleared right after the build and before any assertion can return, so the hook never runs
    // again while it still refers to this iteration's victim.
    profile.home().platform().fault = nullptr;
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().kind(), ErrorKind::Io);
    EXPECT_EQ(ok.error().os_code(), EIO);
    // The failing read rolls back the transaction, so the payload keeps only empty tables.
    EXPECT_EQ(table_counts(p), "0 0 0 0 ");
  }
}

QResult<std::string> damaged_verdict(const SqliteDb&) { return std::string("*** in database main ***\nPage 3: btree"); }

TEST(CursorPayloadBuildErrors, QuickCheckAndFlushDecide) {
  CursorStoreProfile profile;
  const std::string id = test::test_uuid(1);
  profile.db().add_composer({.id = id});
  profile.close_builder();
  auto r = profile.record(id);

  // Passing the checker as the last argument makes the build reject its own output with the verify
  // message.
  auto bad = build_cursor_payload(r, *r.cursor, profile.payload_path("q"), damaged_verdict);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "隔离内容校验失败");

  fs::path p = profile.payload_path("f");
  profile.home().platform().fail_nth(PlatformOp::Fsync, 1, EIO);  // the flush after the close
  auto unflushed = build_cursor_payload(r, *r.cursor, p);
  ASSERT_FALSE(unflushed.has_value());
  EXPECT_EQ(unflushed.error().kind(), ErrorKind::Io);
}

// Forty bubbles make the payload span well over six pages, so some overwritten pages hold real
// rows. The intact file must pass quick_check, and the overwritten one must return a damage report
// rather than an error.
TEST(CursorPayloadRead, QuickCheckFindsDamagedPages) {
  CursorStoreProfile profile;
  const std::string id = test::test_uuid(1);
  test::add_every_storage_class(profile.db(), id);
  profile.db().add_composer({.id = id, .bubbles = 40});
  profile.close_builder();
  fs::path p = profile.payload_path();
  auto r = profile.record(id);
  ASSERT_TRUE(build_cursor_payload(r, *r.cursor, p).has_value());
  {
    auto db = SqliteDb::open(p, SqliteOpen::ReadOnly);
    ASSERT_TRUE(db.has_value());
    auto verdict = payload_quick_check(*db);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, "ok");
  }
  std::string bytes = test::read_file(p);
  const std::size_t page = 4096;
  ASSERT_GT(bytes.size(), 6 * page);
  // The first eight bytes of every second page from index 2 onward are overwritten; the loop stops
  // at the end of the file.
  for (std::size_t k = 2; k * page < bytes.size(); k += 2) bytes.replace(k * page, 8, bytes_of({0x0D, 0, 0, 0, 0xFF, 0xFF, 0, 0}));
  test::write_file(p, bytes);
  auto db = SqliteDb::open(p, SqliteOpen::ReadOnly);
  ASSERT_TRUE(db.has_value());
  auto verdict = payload_quick_check(*db);
  // Damage is reported in the verdict text, not as a failed call.
  ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
  EXPECT_TRUE(verdict->starts_with("*** in database main ***")) << *verdict;
}

// A payload must have a payload_meta table with exactly one row. Zero or two rows is VerifyFailed;
// a missing table, a file that is not a database, or a missing file fails in SQLite.
TEST(CursorPayloadRead, OpenRefusesFilesThatAreNotOnePayload) {
  test::TempDir dir;
  auto make = [&](const char* name, const char* sql) {
    fs::path p = dir / name;
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  };
  fs::path none = make("none.sqlite", "CREATE TABLE payload_meta (session_id TEXT PRIMARY KEY)");
  fs::path two = make("two.sqlite",
                      "CREATE TABLE payload_meta (session_id TEXT PRIMARY KEY);"
                      "INSERT INTO payload_meta VALUES ('a'), ('b')");
  fs::path no_table = make("no-table.sqlite", "CREATE TABLE other (x)");
  fs::path text = dir / "text.sqlite";
  // The text is long enough to fill a SQLite header, so SQLite reads it as a database with a bad
  // header.
  test::write_file(text, "this is not a database, not even close to one; it is long enough to have a header");
  for (const fs::path& p : {none, two}) {
    auto db = open_payload_readonly(p);
    ASSERT_FALSE(db.has_value()) << p;
    EXPECT_EQ(db.error().kind(), ErrorKind::VerifyFailed);
  }
  for (const fs::path& p : {no_table, text, dir / "missing.sqlite"}) {
    auto db = open_payload_readonly(p);
    ASSERT_FALSE(db.has_value()) << p;
    EXPECT_EQ(db.error().kind(), ErrorKind::Sqlite);
  }
}

// A payload built normally, then changed by hand.
class TamperedPayload : public ::testing::Test {
 protected:
  // Builds a normal payload with a transcript; each test then edits it through raw SQL.
  TamperedPayload() {
    profile.db().add_composer({.id = id});
    profile.close_builder();
    dir = profile.add_transcript(id);
    payload = profile.payload_path();
    auto r = profile.record(id, dir);
    EXPECT_TRUE(build_cursor_payload(r, *r.cursor, payload).has_value());
  }
  // Runs SQL straight on the payload file, bypassing the library, and reports SQLite's error
  // message if the edit itself fails.
  void tamper(const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(payload.c_str(), &db);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  const std::string id = test::test_uuid(1);
  CursorStoreProfile profile;
  fs::path dir;
  fs::path payload;
};

TEST_F(TamperedPayload, BadValueCodingsAreVerifyFailed) {
  // Three edits: integer rows given a seven-byte value, checkpointId rows given an unknown tag,
  // and ofsContent rows given a NULL tag with leftover bytes.
  tamper("UPDATE kv_rows SET value_type = 1, value = x'01020304050607' WHERE key LIKE 'codeBlock%';"
         "UPDATE kv_rows SET value_type = 5 WHERE key LIKE 'checkpointId%';"
         "UPDATE kv_rows SET value_type = 0, value = x'0102' WHERE key LIKE 'ofsContent%';");
  auto db = open_payload_readonly(payload);
  ASSERT_TRUE(db.has_value());
  auto keys = payload_keys(*db);
  ASSERT_TRUE(keys.has_value());
  for (const std::string& key : *keys) {
    auto v = payload_value(*db, key);
    if (key.starts_with("codeBlock") || key.starts_with("checkpointId")) {
      ASSERT_FALSE(v.has_value()) << key;
      EXPECT_EQ(v.error().kind(), ErrorKind::VerifyFailed);
    } else if (key.starts_with("ofsContent")) {
      // A NULL tag ignores its bytes, so these rows still decode to NULL.
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->index(), 0u);
    } else {
      // Untouched rows still decode, so one bad row does not spoil the others.
      EXPECT_TRUE(v.has_value()) << key;
    }
  }
}

TEST_F(TamperedPayload, ADigestMismatchRemovesOnlyARestoreTemporary) {
  // The stored contents no longer match the stored digest for empty.txt.
  tamper("UPDATE transcript_files SET contents = x'00' WHERE relative_path = 'empty.txt'");
  auto db = open_payload_readonly(payload);
  ASSERT_TRUE(db.has_value());
  // A target named with the restore prefix is removed when verification fails, so nothing partial
  // is left behind.
  fs::path temp = dir.parent_path() / ".krv-restore-00000000-0000-4000-8000-000000000000";
  auto ok = write_transcripts_from_payload(*db, temp);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().kind(), ErrorKind::VerifyFailed);
  EXPECT_FALSE(fs::exists(temp));

  fs::path other = dir.parent_path() / "elsewhere";
  auto kept = write_transcripts_from_payload(*db, other);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().kind(), ErrorKind::VerifyFailed);
  // A target without that prefix is kept after the same failure; only restore temporaries are
  // cleaned up.
  EXPECT_TRUE(fs::is_directory(other));
}

TEST_F(TamperedPayload, StoredPathsMustStayInsideTheTarget) {
  int n = 0;
  // Each stored path is refused as OutsideAllowedRoot: a parent escape, an absolute path, an
  // escape after collapsing, empty, a doubled slash and a dot component.
  for (const char* path : {"../escape.txt", "/abs.txt", "a/../../x", "", "a//b", "./x"}) {
    SCOPED_TRACE(path);
    ++n;
    // Renames whichever row currently sorts last, so each iteration changes one row of the same
    // payload.
    test::exec_bound(payload,
                     "UPDATE transcript_files SET relative_path = ?1 WHERE relative_path = (SELECT max(relative_path) "
                     "FROM transcript_files)",
                     {path});
    auto db = open_payload_readonly(payload);
    ASSERT_TRUE(db.has_value());
    // A fresh target per case, so a leftover folder from one case cannot affect the next.
    fs::path temp = dir.parent_path() / (".krv-restore-" + std::to_string(n));
    auto ok = write_transcripts_from_payload(*db, temp);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().kind(), ErrorKind::OutsideAllowedRoot);
    // Neither escaping path may have produced a file, even though the call failed.
    EXPECT_FALSE(fs::exists(dir.parent_path().parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
  }
}

// Only an existing folder whose name has the full restore prefix followed by more characters is
// removed. A missing path, a nullopt, a normal folder and a bare prefix are left alone, and links
// are never followed.
TEST(CursorPayloadRead, RemoveRestoreTempTouchesOnlyRestoreFolders) {
  test::TempDir dir;
  fs::path keep = dir / "projA" / "agent-transcripts" / "kept";
  fs::path temp = dir / "projA" / "agent-transcripts" / ".krv-restore-abc";
  fs::path outside = dir / "outside";
  test::write_file(keep / "f.txt", "x");
  test::write_file(temp / "sub" / "f.txt", "x");
  test::write_file(outside / "f.txt", "x");
  fs::path link = dir / "projA" / "agent-transcripts" / ".krv-restore-link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  // A link inside the temp folder that points outside it; removing the temp must not delete
  // through it.
  ASSERT_EQ(::symlink(outside.c_str(), (temp / "to-outside").c_str()), 0);

  remove_restore_temp(std::nullopt);
  remove_restore_temp(dir / "missing" / ".krv-restore-x");
  remove_restore_temp(keep);
  remove_restore_temp(dir / "projA" / "agent-transcripts" / ".krv-restore");  // shorter than the prefix
  EXPECT_TRUE(fs::exists(keep / "f.txt"));

  remove_restore_temp(temp);
  EXPECT_FALSE(fs::exists(temp));
  // A prefixed symlink is removed as a link, and the outside folder it points to keeps its file.
  remove_restore_temp(link);  // the link goes, never what it points to
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(outside / "f.txt"));
}

}  // namespace
}  // namespace kestrove
