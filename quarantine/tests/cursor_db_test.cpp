// Reads of Cursor's live database against real SQLite files built like Cursor's.
#include "quarantine/cursor_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "support/cursor_fixtures.hpp"
#include "support/test_platform.hpp"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrove {
namespace {

using test::ComposerFixture;
using test::CursorDbBuilder;
using test::CursorDbLayout;
using test::JournalMode;
using test::TempDir;

// Opens read-only and reports a failed open as a non-fatal expectation. It then returns a default
// `SqliteDb`, so the test still runs and later reads fail on their own assertions.
SqliteDb open_ro(const fs::path& path) {
  auto db = open_cursor_db(path, false);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? std::move(*db) : SqliteDb();
}

// The restore's membership test (`is_composer_key`) agrees with the collection on every text key
// of the database: the rows a payload may give back are exactly those a build would take.
void expect_membership_matches_collection(const SqliteDb& db, const std::string& id) {
  // Collects once, then judges every text key of the table against that one list. The membership
  // test is thus checked both for keys it must accept and for keys it must reject.
  auto collected = collect_composer_keys(db, id);
  ASSERT_TRUE(collected.has_value());
  // Only TEXT-typed keys are walked. BLOB and integer keys never reach `is_composer_key`, which
  // takes a string.
  auto all = SqliteStmt::prepare(db, "SELECT key FROM cursorDiskKV WHERE typeof(key) = 'text'");
  ASSERT_TRUE(all.has_value());
  int members = 0;
  while (all->step() == SQLITE_ROW) {
    const std::string key(all->column_text(0));
    const bool in_collection = std::find(collected->begin(), collected->end(), key) != collected->end();
    // Both directions count: a collected key the membership test rejects fails here, and so does
    // an uncollected key it accepts.
    EXPECT_EQ(is_composer_key(key, id), in_collection) << key;
    members += in_collection ? 1 : 0;
  }
  // The count comparison catches a collected key that appears twice, or one that is not among the
  // table's text keys at all.
  EXPECT_EQ(static_cast<std::size_t>(members), collected->size());
}

// Parameterised on journal mode, so the same collection checks run against a WAL database and a
// rollback-journal database.
class CursorDbKeys : public ::testing::TestWithParam<JournalMode> {
 protected:
  TempDir dir;
  fs::path path = dir / "globalStorage" / "state.vscdb";
};

TEST_P(CursorDbKeys, CollectsExactlyTheComposersKeys) {
  const std::string i = test::test_uuid(1);
  const std::string j = test::test_uuid(2);
  std::vector<std::string> expected_i, expected_j;
  {
    // The builder lives only in this inner block. It is gone before `open_ro` opens the file for
    // reading.
    CursorDbBuilder b(path, {.journal = GetParam()});
    // `add_composer` returns the keys the test expects collection to yield, in the order
    // collection must give them.
    expected_i = b.add_composer({.id = i, .bubbles = 5});
    // With no composer data and no row heights, this composer's exact keys are never written. Only
    // its bubbles and range keys exist.
    expected_j = b.add_composer({.id = j, .composer_data_bytes = 0, .virtual_row_heights = false, .bubbles = 2});
    // Whatever keys the neighbours add must stay out of the result, because `keys_i` has to equal
    // `expected_i` exactly.
    b.add_neighbours(i);
    b.add_neighbours(j);
    b.put_item("workbench.panel", "{}");
  }
  SqliteDb db = open_ro(path);
  ASSERT_TRUE(check_cursor_schema(db).has_value());

  auto keys_i = collect_composer_keys(db, i);
  ASSERT_TRUE(keys_i.has_value());
  EXPECT_EQ(*keys_i, expected_i);
  EXPECT_EQ(keys_i->size(), 10u);  // data, row heights, 5 bubbles, 3 range extras

  // Missing exact keys are simply absent.
  auto keys_j = collect_composer_keys(db, j);
  // Collection must still succeed when exact keys are missing. It does not report them as an
  // error.
  ASSERT_TRUE(keys_j.has_value());
  EXPECT_EQ(*keys_j, expected_j);
  // Every key for `j` lacks the text "composer". This confirms that no composer-data key was
  // invented for it.
  for (const auto& k : *keys_j) EXPECT_EQ(k.find("composer"), std::string::npos) << k;

  // An id with no rows gives an empty list, not an error.
  auto none = collect_composer_keys(db, test::test_uuid(3));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  expect_membership_matches_collection(db, i);
  expect_membership_matches_collection(db, j);
}

// The name generator gives the instances readable suffixes instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(CursorDbJournal, CursorDbKeys, ::testing::Values(JournalMode::Wal, JournalMode::Rollback),
                         [](const auto& info) { return info.param == JournalMode::Wal ? "Wal" : "Rollback"; });

// The ids hold LIKE wildcards, case variants and non-ASCII bytes. Matching must compare bytes, so
// `_` and `%` stay literal and case is never folded.
TEST(CursorDb, KeyRangesAreByteExactNotPatterns) {
  TempDir dir;
  fs::path path = dir / "state.vscdb";
  {
    CursorDbBuilder b(path, {.journal = JournalMode::Rollback});
    // Wildcards of LIKE in the id, other case, and bytes above ASCII.
    for (const char* key : {"bubbleId:a_c:1", "bubbleId:abc:1", "bubbleId:a%:1", "bubbleId:ab:1", "bubbleId:A_C:1",
                            "bubbleId:a_c:\xC3\xA9", "bubbleId:a_c:z", "bubbleId:a_c:Z", "ofsContent:a_c:",
                            "ofsContent:a_c:\xF4\x8F\xBF\xBF", "bubbleId:a_c:\xF4\x8F\xBF\xBE"}) {
      b.put_text(key, "v");
    }
    // An integer value does not stop its key being collected; only the key's type and bytes
    // decide.
    b.put_int("checkpointId:a_c:9", 9);
    // A BLOB key with the same bytes as a text key in range is not collected, because the ranges
    // compare text keys.
    b.exec("INSERT INTO cursorDiskKV (key, value) VALUES (CAST(x'627562626c6549643a615f633a62' AS BLOB), 1)");  // bubbleId:a_c:b
    b.exec("INSERT INTO cursorDiskKV (key, value) VALUES (CAST(x'627562626c6549643a615f633aff' AS TEXT), 1)");  // not UTF-8
    // An integer key is also outside every text range.
    b.exec("INSERT INTO cursorDiskKV (key, value) VALUES (12, 1)");
  }
  SqliteDb db = open_ro(path);
  auto keys = collect_composer_keys(db, "a_c");
  ASSERT_TRUE(keys.has_value());
  // The order is byte order. Within `bubbleId:a_c:` the suffix `1` (0x31) comes before `Z` (0x5A),
  // then `z` (0x7A), then the suffixes starting 0xC3 and 0xF4. Next comes `checkpointId` and then
  // `ofsContent`, since `b` < `c` < `o`.
  std::vector<std::string> expected = {"bubbleId:a_c:1", "bubbleId:a_c:Z", "bubbleId:a_c:z", "bubbleId:a_c:\xC3\xA9",
                                       "bubbleId:a_c:\xF4\x8F\xBF\xBE", "checkpointId:a_c:9", "ofsContent:a_c:"};
  EXPECT_EQ(*keys, expected);

  // `%` is matched literally: only the key with `a%` as its id comes back, not `abc` or `a_c`.
  auto percent = collect_composer_keys(db, "a%");
  ASSERT_TRUE(percent.has_value());
  EXPECT_EQ(*percent, std::vector<std::string>{"bubbleId:a%:1"});

  expect_membership_matches_collection(db, "a_c");
  expect_membership_matches_collection(db, "a%");
}

TEST(CursorDb, KeyStatementsUseTheKeyIndex) {
  TempDir dir;
  fs::path path = dir / "state.vscdb";
  {
    CursorDbBuilder b(path);
    for (int n = 0; n < 50; ++n) b.add_composer({.id = test::test_uuid(static_cast<std::uint32_t>(n))});
    // `ANALYZE` gives the planner statistics, so the plans checked below are the ones it picks for
    // a populated table.
    b.exec("ANALYZE");
  }
  SqliteDb db = open_ro(path);
  // Each `EXPLAIN QUERY PLAN` row carries its description in column 3. The lambda joins those
  // descriptions into one text for substring checks.
  auto plan = [&](std::string_view sql) {
    auto stmt = SqliteStmt::prepare(db, "EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(stmt.has_value());
    std::string text;
    while (stmt && stmt->step() == SQLITE_ROW) text += std::string(stmt->column_text(3)) + "\n";
    return text;
  };
  std::string range = plan(kCursorKeyRangeSql);
  // A covering index means the range query is answered from the key index alone, never touching
  // the table rows.
  EXPECT_NE(range.find("SEARCH cursorDiskKV USING COVERING INDEX"), std::string::npos) << range;
  EXPECT_NE(range.find("key>? AND key<?"), std::string::npos) << range;
  EXPECT_EQ(range.find("SCAN"), std::string::npos) << range;
  EXPECT_EQ(range.find("TEMP B-TREE"), std::string::npos) << range;  // ORDER BY served by the index
  // The exists, value and header lookups must each search by key, never scan.
  for (std::string_view sql : {kCursorKeyExistsSql, kCursorKeyValueSql, kComposerHeaderSql}) {
    std::string p = plan(sql);
    EXPECT_NE(p.find("SEARCH"), std::string::npos) << sql << "\n" << p;
    EXPECT_EQ(p.find("SCAN"), std::string::npos) << sql << "\n" << p;
  }
}

TEST(CursorDb, StepFailureIsReturnedNotATruncatedList) {
  TempDir dir;
  fs::path path = dir / "state.vscdb";
  std::vector<std::string> expected;
  {
    CursorDbBuilder b(path);
    expected = b.add_composer({.id = "c1", .bubbles = 40});
  }
  SqliteDb db = open_ro(path);
  // Interrupt the statements after n virtual-machine steps, walking n forward: every run either
  // fails or gives the complete list.
  struct Budget {
    int left;
  };
  bool completed = false;
  int failures = 0;
  for (int n = 1; n < 20000 && !completed; n += 7) {
    // The budget is the number of progress callbacks allowed before the handler aborts the
    // statement. Each pass allows 7 more, so the interruption lands at a different point each
    // time.
    Budget budget{n};
    sqlite3_progress_handler(
        db.handle(), 1, [](void* p) { return --static_cast<Budget*>(p)->left < 0 ? 1 : 0; }, &budget);
    auto keys = collect_composer_keys(db, "c1");
    // The handler is removed before `budget` goes out of scope at the end of the pass. This also
    // keeps it off later statements on this connection.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    if (keys) {
      EXPECT_EQ(*keys, expected) << "budget " << n;
      completed = true;
    } else {
      // An interrupted collection must come back as a Sqlite error, never as a shortened list that
      // looks like success.
      EXPECT_EQ(keys.error().kind(), ErrorKind::Sqlite);
      ++failures;
    }
  }
  // A large enough budget must eventually let collection finish and return the full list.
  EXPECT_TRUE(completed);
  // More than three failures show the interrupt really struck several stages of collection, so the
  // loop did not pass trivially on its first budget.
  EXPECT_GT(failures, 3);
}

TEST(CursorDb, SchemaCheck) {
  struct Case {
    const char* name;
    CursorDbLayout layout;
    bool ok;
  };
  // A missing unique constraint and a missing ItemTable are still accepted. A missing checkpointAt
  // column, missing cursorDiskKV table or value column, or missing composerHeaders table is
  // refused.
  const Case cases[] = {
      {"cursor_layout", {}, true},
      {"rollback_journal", {.journal = JournalMode::Rollback}, true},
      {"no_unique_keys", {.unique_keys = false}, true},
      {"headers_without_checkpointAt", {.checkpoint_at_column = false}, false},
      {"no_cursorDiskKV", {.kv_table = false}, false},
      {"cursorDiskKV_without_value", {.kv_value_column = false}, false},
      {"no_composerHeaders", {.headers_table = false}, false},
      {"no_ItemTable", {.item_table = false}, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path path = dir / "state.vscdb";
    { CursorDbBuilder b(path, c.layout); }
    SqliteDb db = open_ro(path);
    auto status = check_cursor_schema(db);
    EXPECT_EQ(status.has_value(), c.ok) << c.name;
    if (!status) {
      // Every refused layout gives the same error kind and the same fixed message.
      EXPECT_EQ(status.error().kind(), ErrorKind::CursorSchemaUnsupported) << c.name;
      EXPECT_EQ(status.error().message(), "Cursor 数据库结构不受当前版本支持") << c.name;
    }
  }
}

TEST(CursorDb, OpeningAndUnusableFiles) {
  TempDir dir;
  // Missing: an error, and nothing is created.
  auto missing = open_cursor_db(dir / "state.vscdb", true);
  // Opening a missing file fails even with write access. The check below shows no file is created.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Sqlite);
  EXPECT_FALSE(fs::exists(dir / "state.vscdb"));
  // A relative path and a path whose folder name has a non-UTF-8 byte are both refused at open.
  for (const fs::path& bad : {fs::path("state.vscdb"), dir / "a\xff" / "state.vscdb"}) {
    auto r = open_cursor_db(bad, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Sqlite);
  }

  // Not a database: opening is lazy, the first statement fails as a Sqlite error.
  test::write_file(dir / "text" / "state.vscdb", std::string(4096, 'x'));
  // Opening a non-database succeeds because opening is lazy; the failure shows up at the first
  // statement.
  auto text = open_cursor_db(dir / "text" / "state.vscdb", false);
  ASSERT_TRUE(text.has_value());
  auto schema = check_cursor_schema(*text);
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().kind(), ErrorKind::Sqlite);
  EXPECT_NE(schema.error().message().find("not a database"), std::string::npos) << schema.error().message();
  // Key collection and key lookup on the same unusable file fail as well, instead of returning
  // empty results.
  EXPECT_FALSE(collect_composer_keys(*text, "c1").has_value());
  EXPECT_FALSE(live_key_exists(*text, "k").has_value());

  // Read-only really is read-only; read-write can write.
  fs::path path = dir / "db" / "state.vscdb";
  { CursorDbBuilder b(path, {.journal = JournalMode::Rollback}); }
  auto ro = open_cursor_db(path, false);
  ASSERT_TRUE(ro.has_value());
  // On the read-only connection an INSERT fails; the same INSERT succeeds once the file is opened
  // read-write.
  EXPECT_FALSE(ro->exec("INSERT INTO cursorDiskKV (key, value) VALUES ('k', 1)").has_value());
  auto rw = open_cursor_db(path, true);
  ASSERT_TRUE(rw.has_value());
  EXPECT_TRUE(rw->exec("INSERT INTO cursorDiskKV (key, value) VALUES ('k', 1)").has_value());
}

TEST(CursorDb, ValuesOfEveryStorageClass) {
  TempDir dir;
  fs::path path = dir / "state.vscdb";
  {
    CursorDbBuilder b(path);
    b.put_text("t", "{\"a\":1}");
    // The embedded NUL survives because values are read by byte length, not as C strings.
    b.put_text("nul", std::string("a\0b", 3));
    b.put_text("empty_text", "");
    b.put_blob("empty_blob", "");
    b.put_blob("blob", std::string("\x00\xff\x01", 3));
    b.put_int("min", INT64_MIN);
    b.put_real("negzero", -0.0);
    // A NULL value is still a row; the `absent` case below tells these two apart.
    b.put_null("null");
    b.put_text("cjk", "\xE4\xBC\x9A\xE8\xAF\x9D");
    b.exec("INSERT INTO cursorDiskKV (key, value) VALUES ('bad_text', CAST(x'61ff62' AS TEXT))");
    b.put_blob_key("blob_key", "v");
  }
  SqliteDb db = open_ro(path);
  auto get = [&](std::string_view key) {
    auto v = live_key_value(db, key);
    EXPECT_TRUE(v.has_value()) << key;
    return v ? *v : SqlValue();
  };
  EXPECT_EQ(get("t"), SqlValue(std::string("{\"a\":1}")));
  EXPECT_EQ(get("nul"), SqlValue(std::string("a\0b", 3)));
  EXPECT_EQ(get("empty_text"), SqlValue(std::string()));
  EXPECT_EQ(get("empty_blob"), SqlValue(SqlBlob{}));
  EXPECT_EQ(get("blob"), SqlValue(SqlBlob{0x00, 0xff, 0x01}));
  EXPECT_EQ(get("min"), SqlValue(std::int64_t{INT64_MIN}));
  // Negative zero equals positive zero under `==`, so the sign bit is checked directly.
  SqlValue z = get("negzero");
  ASSERT_TRUE(std::holds_alternative<double>(z));
  EXPECT_TRUE(std::signbit(std::get<double>(z)));
  EXPECT_EQ(get("null"), SqlValue(std::monostate{}));
  EXPECT_EQ(get("cjk"), SqlValue(std::string("\xE4\xBC\x9A\xE8\xAF\x9D")));

  // Text that is not valid UTF-8 is refused as a Sqlite error rather than returned with its bytes
  // altered.
  auto bad = live_key_value(db, "bad_text");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Sqlite);
  auto none = live_key_value(db, "absent");
  // An absent key is an error with `kNoRowsMessage`, unlike a NULL value, which reads as
  // `std::monostate`.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(none.error().message(), kNoRowsMessage);
  // A BLOB key with the same bytes is not the text key.
  EXPECT_FALSE(live_key_value(db, "blob_key").has_value());

  // A row with a NULL value or an empty BLOB exists. A BLOB key and the empty key do not match any
  // text row.
  EXPECT_EQ(live_key_exists(db, "null").value(), true);
  EXPECT_EQ(live_key_exists(db, "empty_blob").value(), true);
  EXPECT_EQ(live_key_exists(db, "absent").value(), false);
  EXPECT_EQ(live_key_exists(db, "blob_key").value(), false);
  EXPECT_EQ(live_key_exists(db, "").value(), false);
}

TEST(CursorDb, HeaderRowsAreReadStrictly) {
  TempDir dir;
  fs::path path = dir / "state.vscdb";
  {
    CursorDbBuilder b(path);
    b.add_composer({.id = "full"});
    b.exec("INSERT INTO composerHeaders (composerId) VALUES ('bare')");
    b.exec("INSERT INTO composerHeaders (composerId, checkpointAt, recency) VALUES ('ints', -5, 0)");
    b.exec("INSERT INTO composerHeaders (composerId, createdAt) VALUES ('real', 1.5)");
    b.exec("INSERT INTO composerHeaders (composerId, recency) VALUES ('text_int', 'soon')");
    b.exec("INSERT INTO composerHeaders (composerId, value) VALUES ('blob_value', x'7b7d')");
    b.exec("INSERT INTO composerHeaders (composerId, workspaceId) VALUES ('bad_ws', CAST(x'ff' AS TEXT))");
  }
  SqliteDb db = open_ro(path);
  auto full = live_composer_header(db, "full");
  ASSERT_TRUE(full.has_value() && full->has_value());
  const ComposerHeaderRow& f = **full;
  EXPECT_EQ(f.composer_id, "full");
  // These are the values the builder writes into a default composer's header. `checkpoint_at`
  // stays unset because the builder leaves that column NULL.
  EXPECT_EQ(f.workspace_id, "9f1c0c6c1b5e4d2f8a7b6c5d4e3f2a1b");
  EXPECT_EQ(f.created_at, 1717236000000);
  EXPECT_EQ(f.last_updated_at, 1717239600000);
  EXPECT_EQ(f.is_archived, 0);
  EXPECT_EQ(f.is_subagent, 0);
  EXPECT_EQ(f.recency, 1717239600000);
  EXPECT_EQ(f.checkpoint_at, std::nullopt);
  EXPECT_EQ(f.value, CursorDbBuilder::header_value({.id = "full"}));

  auto bare = live_composer_header(db, "bare");
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  // A row with only its id reads as a header whose other fields are all absent.
  EXPECT_TRUE((**bare).eq(ComposerHeaderRow{.composer_id = "bare"}));
  auto ints = live_composer_header(db, "ints");
  ASSERT_TRUE(ints.has_value() && ints->has_value());
  // Negative and zero integers are read as they are; only non-integer storage classes are refused.
  EXPECT_EQ((**ints).checkpoint_at, -5);
  EXPECT_EQ((**ints).recency, 0);

  // A composer with no header row gives success with an empty optional, not an error.
  auto absent = live_composer_header(db, "nobody");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // A value that would be coerced (1.5 read as 1, 'soon' as 0) is refused instead.
  for (const char* id : {"real", "text_int", "blob_value", "bad_ws"}) {
    // Each of these rows holds a column value of the wrong storage class or invalid UTF-8, and the
    // whole read fails.
    auto r = live_composer_header(db, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().kind(), ErrorKind::Sqlite) << id;
  }
}

TEST(CursorDb, HeaderEquality) {
  const ComposerHeaderRow base{.composer_id = "c",
                               .workspace_id = "w",
                               .created_at = 1,
                               .last_updated_at = 2,
                               .is_archived = 0,
                               .is_subagent = 0,
                               .recency = 5,
                               .checkpoint_at = 7,
                               .value = "{}"};
  EXPECT_TRUE(base.eq(base));
  EXPECT_TRUE(ComposerHeaderRow{.composer_id = "c"}.eq(ComposerHeaderRow{.composer_id = "c"}));
  EXPECT_FALSE(ComposerHeaderRow{.composer_id = "c"}.eq(ComposerHeaderRow{.composer_id = "C"}));
  using Change = void (*)(ComposerHeaderRow&);
  // Each change alters one field of `base`, and every altered row must differ from it in both
  // directions.
  const Change changes[] = {
      [](ComposerHeaderRow& r) { r.composer_id = "d"; },      [](ComposerHeaderRow& r) { r.workspace_id.reset(); },
      [](ComposerHeaderRow& r) { r.workspace_id = "W"; },     [](ComposerHeaderRow& r) { r.created_at.reset(); },
      [](ComposerHeaderRow& r) { r.last_updated_at = 3; },    [](ComposerHeaderRow& r) { r.is_archived = 1; },
      [](ComposerHeaderRow& r) { r.is_subagent.reset(); },    [](ComposerHeaderRow& r) { r.recency.reset(); },
      [](ComposerHeaderRow& r) { r.checkpoint_at = 0; },      [](ComposerHeaderRow& r) { r.value.reset(); },
      [](ComposerHeaderRow& r) { r.value = std::string("{}\0", 3); },
  };
  for (std::size_t n = 0; n < std::size(changes); ++n) {
    ComposerHeaderRow other = base;
    changes[n](other);
    EXPECT_FALSE(base.eq(other)) << "change " << n;
    EXPECT_FALSE(other.eq(base)) << "change " << n;
  }
  ComposerHeaderRow no_recency = base;
  no_recency.recency.reset();
  ComposerHeaderRow zero_recency = base;
  zero_recency.recency = 0;
  // An absent recency and a recency of zero are not equal. `eq` compares presence as well as
  // value.
  EXPECT_FALSE(no_recency.eq(zero_recency));
}

TEST(CursorDb, PinnedComposers) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no row
    bool as_blob;
    std::optional<ComposerIdSet> expected;  // none: an error of `error_kind`
    // Most refusals are JSON errors. Only text that cannot be read as UTF-8 fails earlier, as a
    // Sqlite error.
    ErrorKind error_kind = ErrorKind::Json;
  };
  // Accepted input is a flat array of strings with surrounding white space allowed. Nested arrays,
  // objects, bare strings, trailing text, a byte-order mark and very deep nesting are refused.
  const Case cases[] = {
      {"array", R"(["p1","p2"])", false, ComposerIdSet{"p1", "p2"}},
      {"blob_array", R"(["p1"])", true, ComposerIdSet{"p1"}},
      {"white_space", " \n\t[ \"p1\" ]\r\n ", false, ComposerIdSet{"p1"}},
      {"empty_array", "[]", false, ComposerIdSet{}},
      {"no_row", std::nullopt, false, ComposerIdSet{}},
      {"string_and_number", R"(["p1", 1])", false, std::nullopt},
      {"nested", R"(["p1", ["p2"]])", false, std::nullopt},
      {"object", R"({"p1":1})", false, std::nullopt},
      {"trailing_text", R"(["p1"] x)", false, std::nullopt},
      {"two_documents", R"(["p1"]["p2"])", false, std::nullopt},
      {"byte_order_mark", "\xEF\xBB\xBF[\"p1\"]", false, std::nullopt},
      {"string", R"("p1")", false, std::nullopt},
      {"deep", std::string(3000, '[') + std::string(3000, ']'), false, std::nullopt},
      {"bracket_in_id", R"(["a[b]\"c"])", false, ComposerIdSet{"a[b]\"c"}},
      {"invalid_utf8", "[\"p\xff\"]", true, std::nullopt, ErrorKind::Sqlite},
      {"nul_after_array", std::string("[\"p1\"]\0", 7), true, std::nullopt},
      {"lone_surrogate", R"(["p1","cut \ud83d"])", false, ComposerIdSet{"p1", "cut \xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path path = dir / "state.vscdb";
    {
      CursorDbBuilder b(path);
      b.put_item("workbench.sideBar", "{}");
      if (c.text) c.as_blob ? b.set_pins_blob(*c.text) : b.set_pins_text(*c.text);
    }
    // `read_pinned_composers` opens the file from its path. `scan_pinned_composers` reads through
    // an already-open connection, so the two paths are checked against each other.
    auto pins = read_pinned_composers(path);
    SqliteDb db = open_ro(path);
    if (c.expected) {
      ASSERT_TRUE(pins.has_value()) << c.name << ": " << pins.error().message();
      EXPECT_EQ(*pins, *c.expected) << c.name;
      EXPECT_EQ(scan_pinned_composers(db), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(pins.has_value()) << c.name;
      EXPECT_EQ(pins.error().kind(), c.error_kind) << c.name;
      // On any refusal, the store's reading reports the error while the scanner returns an empty
      // set.
      EXPECT_TRUE(scan_pinned_composers(db).empty()) << c.name;
    }
  }

  // NULL value, and no ItemTable: no pins. A file that cannot be used: the store's reading fails,
  // the scanner's gives none.
  TempDir dir;
  {
    CursorDbBuilder b(dir / "null" / "state.vscdb");
    b.exec("INSERT INTO ItemTable (key, value) VALUES ('cursor/pinnedComposers', NULL)");
    CursorDbBuilder n(dir / "noitems" / "state.vscdb", {.item_table = false});
  }
  // A NULL pins value and a database without ItemTable both mean no pins, not an error.
  EXPECT_EQ(read_pinned_composers(dir / "null" / "state.vscdb").value(), ComposerIdSet{});
  EXPECT_EQ(read_pinned_composers(dir / "noitems" / "state.vscdb").value(), ComposerIdSet{});
  test::write_file(dir / "text" / "state.vscdb", std::string(2048, 'x'));
  // A file that is not a database and a missing file both make the store's reading fail with a
  // Sqlite error.
  for (const fs::path& p : {dir / "text" / "state.vscdb", dir / "missing" / "state.vscdb"}) {
    auto r = read_pinned_composers(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind(), ErrorKind::Sqlite) << p;
  }
  auto text = open_cursor_db(dir / "text" / "state.vscdb", false);
  ASSERT_TRUE(text.has_value());
  // The scanner on the same unusable file gives no pins instead of failing.
  EXPECT_TRUE(scan_pinned_composers(*text).empty());
}

TEST(CursorDb, SafeComposerIds) {
  EXPECT_TRUE(cursor_composer_id_is_safe(test::test_uuid(7)));
  // LIKE wildcards are allowed in ids because key ranges compare bytes exactly.
  EXPECT_TRUE(cursor_composer_id_is_safe("a_c%"));
  EXPECT_FALSE(cursor_composer_id_is_safe(""));
  // A colon is refused, as are the empty id and an embedded NUL. Per the comment below, ids like
  // these could make one composer's ranges reach another's keys.
  EXPECT_FALSE(cursor_composer_id_is_safe("a:b"));
  EXPECT_FALSE(cursor_composer_id_is_safe(":"));
  EXPECT_FALSE(cursor_composer_id_is_safe(std::string("a\0b", 3)));
  KeyRange r = composer_key_range("bubbleId", "x");
  // The lower bound is the prefix, a colon, the id and a colon, so only keys under exactly this id
  // fall in the range.
  EXPECT_EQ(r.lower, "bubbleId:x:");
  EXPECT_EQ(r.upper, "bubbleId:x:\xF4\x8F\xBF\xBF");
  // No key belongs to an id whose ranges would reach another composer's.
  EXPECT_TRUE(is_composer_key("composerData:x", "x"));
  // `is_composer_key` refuses keys for ids the safety check refuses, even when the key text
  // matches exactly.
  EXPECT_FALSE(is_composer_key("composerData:a:b", "a:b"));
  EXPECT_FALSE(is_composer_key("bubbleId:a:b:1", "a:b"));
  EXPECT_FALSE(is_composer_key("composerData:", ""));
}

}  // namespace
}  // namespace kestrove
