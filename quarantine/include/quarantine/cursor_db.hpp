#pragma once
// Reads of Cursor's live databases: how they are opened, which layout they must have, which keys
// belong to one composer, single header rows and values, and the pinned composer ids. Nothing here
// writes to Cursor's databases. Every value is bound; only the constant table names below ever go
// into SQL text.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.hpp"
#include "quarantine/db_rules.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/sqlite_db.hpp"

namespace kestrove {

inline constexpr std::string_view kCursorItemTable = "ItemTable";
inline constexpr std::string_view kCursorKvTable = "cursorDiskKV";
inline constexpr std::string_view kComposerHeadersTable = "composerHeaders";

inline constexpr std::array<std::string_view, 9> kComposerHeaderColumns = {
    "composerId", "workspaceId", "createdAt", "lastUpdatedAt", "isArchived",
    "isSubagent", "recency",     "checkpointAt", "value"};
inline constexpr std::array<std::string_view, 2> kKeyValueColumns = {"key", "value"};

// The exact keys of a composer, in collection order (each followed by the id).
inline constexpr std::array<std::string_view, 2> kComposerExactKeyPrefixes = {"composerData:",
                                                                              "composerVirtualRowHeights:"};
// The range prefixes: keys P + ":" + id + ":" + anything.
inline constexpr std::array<std::string_view, 4> kComposerRangePrefixes = {
    "bubbleId", "checkpointId", "codeBlockPartialInlineDiffFates", "ofsContent"};
// U+10FFFF in UTF-8: the exclusive end of a key range.
inline constexpr std::string_view kKeyRangeEnd = "\xF4\x8F\xBF\xBF";

// The statements, as run (tests check their query plans).
inline constexpr std::string_view kCursorKeyExistsSql = "SELECT 1 FROM cursorDiskKV WHERE key = ?1";
inline constexpr std::string_view kCursorKeyRangeSql =
    "SELECT key FROM cursorDiskKV WHERE key >= ?1 AND key < ?2 ORDER BY key";
inline constexpr std::string_view kComposerHeaderSql =
    "SELECT composerId, workspaceId, createdAt, lastUpdatedAt, isArchived, isSubagent, recency, checkpointAt, value "
    "FROM composerHeaders WHERE composerId = ?1";
inline constexpr std::string_view kCursorKeyValueSql = "SELECT value FROM cursorDiskKV WHERE key = ?1";
inline constexpr std::string_view kPinnedComposersSql =
    "SELECT CAST(value AS TEXT) FROM ItemTable WHERE key = 'cursor/pinnedComposers'";

// The text of the no-rows error of `live_key_value`.
inline constexpr std::string_view kNoRowsMessage = "query returned no rows";

// A composer id whose key ranges stay inside that composer: not empty, no ':' (the ranges of "a"
// would reach "bubbleId:a:b:..." of composer "a:b") and no NUL. Other ids are never touched.
bool cursor_composer_id_is_safe(std::string_view id);

// The key ranges of one prefix for id I: [P + ":" + I + ":", that + U+10FFFF).
struct KeyRange {
  std::string lower;
  std::string upper;
};
KeyRange composer_key_range(std::string_view prefix, std::string_view id);
// Whether `collect_composer_keys` would collect `key` for composer `id` (were the row there): one
// of the exact keys, or a key in one of the ranges. Never for an id that is not safe.
bool is_composer_key(std::string_view key, std::string_view id);

// One composerHeaders row. A NULL column is an absent field.
struct ComposerHeaderRow {
  std::string composer_id;
  std::optional<std::string> workspace_id;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_updated_at;
  std::optional<std::int64_t> is_archived;
  std::optional<std::int64_t> is_subagent;
  std::optional<std::int64_t> recency;
  std::optional<std::int64_t> checkpoint_at;
  std::optional<std::string> value;

  // All nine fields in order: absent equals absent, absent never equals present, texts byte for
  // byte.
  bool eq(const ComposerHeaderRow& other) const;
  friend bool operator==(const ComposerHeaderRow& a, const ComposerHeaderRow& b) { return a.eq(b); }
};

// A value of any SQLite storage class: NULL, INTEGER, REAL, TEXT (valid UTF-8), BLOB.
using SqlBlob = std::vector<std::uint8_t>;
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;

// Reads column `column` of the current row by its storage class; TEXT that is not valid UTF-8 is
// a Sqlite error. Lengths come from the column's byte count, so embedded NULs and empty values stay.
QResult<SqlValue> read_sql_value(const SqliteStmt& stmt, int column);

// Opens read-only, or read-write when `write` is set; never creates. No SQLite mutex, extended
// result codes, busy timeout 5000 ms. A missing file, a path that is not absolute valid UTF-8
// without NUL, or any open failure is a Sqlite error.
// A read-only open first lets SQLite roll back a journal left by a writer that died inside its
// transaction (roll_back_cursor_journal): until a read-write connection has done so, every
// read-only connection fails ("attempt to write a readonly database"). Only the store opens Cursor's
// databases this way, and only after the probe found Cursor not running; the scan never writes and
// opens its own connections.
QResult<SqliteDb> open_cursor_db(const fs::path& path, bool write);

// "state.vscdb-journal" beside a database: the rollback journal of a database not in WAL mode.
fs::path cursor_journal_path(const fs::path& database);
// Whether a rollback journal that SQLite might have to play back lies beside the database: a
// regular file of at least one byte. Only "no such file" is absent; other failures are Io.
QResult<bool> cursor_journal_present(const fs::path& database);
// When such a journal is present: one read-write connection (never creating the database) reads the
// schema, which rolls a hot journal back as SQLite's recovery does, and is closed. Nothing else is
// written. A journal of a transaction still open elsewhere is not hot and is left alone. Failures
// are Sqlite (Io for the journal's metadata).
QStatus roll_back_cursor_journal(const fs::path& database);

// composerHeaders with its nine columns and cursorDiskKV with key and value, or
// CursorSchemaUnsupported; a failing statement is a Sqlite error.
QStatus check_cursor_schema(const SqliteDb& db);

// The composer's keys in ascending byte order without duplicates: the exact keys that exist, then
// every text key in the four ranges. Any statement failure is a Sqlite error.
QResult<std::vector<std::string>> collect_composer_keys(const SqliteDb& db, std::string_view id);

// The composer's header row, none when there is none. A NULL composerId, or a column of another
// storage class than its field allows (INTEGER or NULL, valid-UTF-8 TEXT or NULL), is a Sqlite
// error: a coerced value would compare equal here and be written back changed.
QResult<std::optional<ComposerHeaderRow>> live_composer_header(const SqliteDb& db, std::string_view id);

// The value of one cursorDiskKV key; no row is the Sqlite error kNoRowsMessage.
QResult<SqlValue> live_key_value(const SqliteDb& db, std::string_view key);

// Whether one cursorDiskKV key exists.
QResult<bool> live_key_exists(const SqliteDb& db, std::string_view key);

// Pinned composer ids ("cursor/pinnedComposers" in ItemTable).
using ComposerIdSet = std::set<std::string>;

// Reporting form on an open database: an ItemTable without key and value, no row, or a NULL value
// is the empty set; a failing statement or a value that is not valid UTF-8 text is a Sqlite error;
// a value that is not a JSON array of strings (white space around it allowed) is a Json error.
QResult<ComposerIdSet> read_pinned_composers_from(const SqliteDb& db);
// The store's reading of one database file: opened read-only (a failure is a Sqlite error).
QResult<ComposerIdSet> read_pinned_composers(const fs::path& database);
// The scanner's reading: the same rule with every failure giving the empty set.
ComposerIdSet scan_pinned_composers(const SqliteDb& db);

}  // namespace kestrove
