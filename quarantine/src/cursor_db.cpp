/*
 * Reads one composer's data from the live database through SQLite. Read-only opens first let a
 * read-write connection play back any hot rollback journal. The code checks that the two expected
 * tables have their columns, then gathers a composer's keys, its header row and its values. A
 * composer's keys are the exact prefixes followed by the id, plus every key inside a range built
 * by composer_key_range for each range prefix; is_composer_key applies the same two rules to one
 * key in memory. Column readers are strict: a value of the wrong storage class, or text that is
 * not UTF-8, is an error and is never converted. Pinned composer ids come from a JSON array of
 * strings in the item table, and a missing table counts as no pins.
 */
#include "quarantine/cursor_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "quarantine/jsonl_scanner.hpp"

namespace kestrove {

namespace {

// A text parameter that is never bound as NULL (an empty view may carry a null pointer).
void bind_key(SqliteStmt& stmt, int index, std::string_view text) {
  stmt.bind_text(index, text.data() != nullptr ? text : std::string_view(""));
}

// Reads the connection's latest message, so it must be called right after the failing step, before
// another call on the same connection replaces it.
QuarantineError step_error(const SqliteDb& db) { return QuarantineError::sqlite(db.last_error()); }

// Wraps the preparation failure text in a sqlite-kind error so callers can hand it straight to
// fail.
QResult<SqliteStmt> prepare(const SqliteDb& db, std::string_view sql) {
  auto stmt = SqliteStmt::prepare(db, sql);
  if (!stmt) return fail(QuarantineError::sqlite(stmt.error()));
  return std::move(*stmt);
}

// Whether the bound key has a row; a failing step is an error.
QResult<bool> key_exists(const SqliteDb& db, SqliteStmt& stmt, std::string_view key) {
  // The reset comes first so one prepared statement can be reused for many keys, as
  // collect_composer_keys does: SQLite will not rebind a stepped statement until it is reset.
  stmt.reset();
  bind_key(stmt, 1, key);
  int rc = stmt.step();
  // Only the first row matters; the statement stays mid-result until its next reset.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(step_error(db));
}

// NULL gives an empty optional and INTEGER gives its value. Any other class gives an error naming
// the column, with no conversion: a float 1.0 or the text "1" is refused.
QResult<std::optional<std::int64_t>> int_column(const SqliteStmt& stmt, int column, std::string_view name) {
  switch (stmt.column_type(column)) {
    case SQLITE_NULL: return std::optional<std::int64_t>();
    case SQLITE_INTEGER: return std::optional<std::int64_t>(stmt.column_int64(column));
    default: return fail(QuarantineError::sqlite(fmt::format("composerHeaders.{} is not an integer", name)));
  }
}

// NULL gives an empty optional. TEXT must be valid UTF-8 and is copied out, because the column's
// buffer lasts only until the next step or reset. Any other class is an error.
QResult<std::optional<std::string>> text_column(const SqliteStmt& stmt, int column, std::string_view name) {
  switch (stmt.column_type(column)) {
    case SQLITE_NULL: return std::optional<std::string>();
    case SQLITE_TEXT: {
      std::string_view text = stmt.column_text(column);
      if (!is_valid_utf8(text)) {
        return fail(QuarantineError::sqlite(fmt::format("composerHeaders.{} is not valid UTF-8 text", name)));
      }
      return std::optional<std::string>(std::string(text));
    }
    default: return fail(QuarantineError::sqlite(fmt::format("composerHeaders.{} is not text", name)));
  }
}

// A JSON array whose elements are all strings, white space around it allowed; none otherwise. The
// assistants' JSON contract holds (a byte-order mark or a NUL byte makes the text not JSON).
std::optional<ComposerIdSet> parse_pin_array(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // An array of strings nests one level; anything deeper is refused before parsing.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the following byte, so an escaped quote (\") does not end the string;
      // brackets inside strings are never counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example: ["a"] reaches depth 1 and goes on; [["a"]] or [{}] reaches depth 2 and is refused
      // here, before the parser sees it.
      if (++depth > 1) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  std::string storage;
  auto prepared = assistant_json_text(text, storage, true);
  // Any refusal by assistant_json_text counts as "not a pin array", not as an error.
  if (!prepared) return std::nullopt;
  // The false argument turns exceptions off, so malformed input gives a discarded value instead of
  // throwing.
  nlohmann::json value = nlohmann::json::parse(prepared->begin(), prepared->end(), nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  ComposerIdSet out;
  for (const auto& element : value) {
    // A single non-string element, such as a number, rejects the whole array.
    if (!element.is_string()) return std::nullopt;
    out.insert(element.get<std::string>());
  }
  return out;
}

}  // namespace

// composer_key_range puts ':' around the id, so an id containing ':' or NUL, or an empty id, is
// refused before any key is built.
bool cursor_composer_id_is_safe(std::string_view id) {
  return !id.empty() && id.find(':') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Builds the half-open range [lower, upper): lower is "prefix:id:" and upper is lower followed by
// kKeyRangeEnd. Example: prefix "p" and id "x" give lower "p:x:".
KeyRange composer_key_range(std::string_view prefix, std::string_view id) {
  KeyRange range;
  // Two extra bytes for the two ':' separators; upper grows again when kKeyRangeEnd is appended.
  range.lower.reserve(prefix.size() + id.size() + 2);
  range.lower.append(prefix).append(":").append(id).append(":");
  range.upper = range.lower;
  range.upper.append(kKeyRangeEnd);
  return range;
}

bool is_composer_key(std::string_view key, std::string_view id) {
  // Unlike collect_composer_keys, an unsafe id matches no key at all.
  if (!cursor_composer_id_is_safe(id)) return false;
  for (std::string_view prefix : kComposerExactKeyPrefixes) {
    // The size check plus both ends pins the key to exactly prefix then id. With prefix "k." and
    // id "ab", only "k.ab" matches; "k.abc" fails the size check.
    if (key.size() == prefix.size() + id.size() && key.starts_with(prefix) && key.ends_with(id)) return true;
  }
  for (std::string_view prefix : kComposerRangePrefixes) {
    // Byte order, as SQLite compares the range's bounds.
    KeyRange range = composer_key_range(prefix, id);
    if (key >= std::string_view(range.lower) && key < std::string_view(range.upper)) return true;
  }
  return false;
}

// Compares every field, optionals included, so two rows that both lack, say, recency are equal in
// that field.
bool ComposerHeaderRow::eq(const ComposerHeaderRow& o) const {
  return composer_id == o.composer_id && workspace_id == o.workspace_id && created_at == o.created_at &&
         last_updated_at == o.last_updated_at && is_archived == o.is_archived && is_subagent == o.is_subagent &&
         recency == o.recency && checkpoint_at == o.checkpoint_at && value == o.value;
}

// Copies the column into an owned SqlValue by storage class. The default branch takes the
// remaining class, BLOB.
QResult<SqlValue> read_sql_value(const SqliteStmt& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_NULL: return SqlValue(std::monostate{});
    case SQLITE_INTEGER: return SqlValue(stmt.column_int64(column));
    case SQLITE_FLOAT: return SqlValue(stmt.column_double(column));
    case SQLITE_TEXT: {
      std::string_view text = stmt.column_text(column);
      if (!is_valid_utf8(text)) return fail(QuarantineError::sqlite("value is not valid UTF-8 text"));
      return SqlValue(std::string(text));
    }
    default: {
      std::string_view blob = stmt.column_blob(column);  // empty (and null) for a 0-byte blob
      return SqlValue(SqlBlob(blob.begin(), blob.end()));
    }
  }
}

fs::path cursor_journal_path(const fs::path& database) {
  // SQLite's rollback journal name: "a.db" becomes "a.db-journal".
  fs::path journal = database;
  journal += "-journal";
  return journal;
}

QResult<bool> cursor_journal_present(const fs::path& database) {
  // lstat does not follow a link named like the journal. ENOENT or ENOTDIR means no journal; any
  // other errno is an error.
  auto meta = current_platform().lstat(cursor_journal_path(database));
  if (!meta) {
    if (meta.error().code == ENOENT || meta.error().code == ENOTDIR) return false;
    return fail_errno(meta.error().code);
  }
  // An empty journal, or anything that is no file, is nothing SQLite would roll back.
  return meta->is_regular() && meta->size > 0;
}

QStatus roll_back_cursor_journal(const fs::path& database) {
  auto present = cursor_journal_present(database);
  if (!present) return fail(present.error());
  // Without a journal there is nothing to roll back, and no read-write connection is opened.
  if (!*present) return {};
  auto db = SqliteDb::open(database, SqliteOpen::ReadWrite, 5000);
  if (!db) return fail(QuarantineError::sqlite(db.error()));
  // The first read of a read-write connection plays a hot journal back (and removes it); a journal
  // that is not hot (another connection's transaction is open) is left to its owner.
  if (auto ok = db->exec("SELECT count(*) FROM sqlite_master"); !ok) return fail(QuarantineError::sqlite(ok.error()));
  // Closed right away; the caller then opens its own connection.
  db->close();
  return {};
}

QResult<SqliteDb> open_cursor_db(const fs::path& path, bool write) {
  if (!write) {
    // Only read-only opens go through the rollback, so the read-only connection sees the database
    // as it stands after any hot journal is played back.
    if (auto ok = roll_back_cursor_journal(path); !ok) return fail(ok.error());
  }
  auto db = SqliteDb::open(path, write ? SqliteOpen::ReadWrite : SqliteOpen::ReadOnly, 5000);
  if (!db) return fail(QuarantineError::sqlite(db.error()));
  return std::move(*db);
}

// Both tables must have their expected columns. A missing column in either gives
// CursorSchemaUnsupported; a failing query passes on its own error.
QStatus check_cursor_schema(const SqliteDb& db) {
  auto headers = table_has_columns(db, kComposerHeadersTable, kComposerHeaderColumns);
  if (!headers) return fail(headers.error());
  if (!*headers) return fail(ErrorKind::CursorSchemaUnsupported);
  auto kv = table_has_columns(db, kCursorKvTable, kKeyValueColumns);
  if (!kv) return fail(kv.error());
  if (!*kv) return fail(ErrorKind::CursorSchemaUnsupported);
  return {};
}

QResult<std::vector<std::string>> collect_composer_keys(const SqliteDb& db, std::string_view id) {
  std::vector<std::string> keys;
  {
    auto exists = prepare(db, kCursorKeyExistsSql);
    if (!exists) return fail(exists.error());
    for (std::string_view prefix : kComposerExactKeyPrefixes) {
      // Exact keys are the prefix followed directly by the id, with no separator added here.
      std::string key = std::string(prefix).append(id);
      auto found = key_exists(db, *exists, key);
      if (!found) return fail(found.error());
      if (*found) keys.push_back(std::move(key));
    }
  }
  auto range = prepare(db, kCursorKeyRangeSql);
  if (!range) return fail(range.error());
  for (std::string_view prefix : kComposerRangePrefixes) {
    KeyRange bounds = composer_key_range(prefix, id);
    range->reset();
    bind_key(*range, 1, bounds.lower);
    bind_key(*range, 2, bounds.upper);
    for (;;) {
      int rc = range->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(step_error(db));
      // Keys that are not text, or not valid UTF-8, are skipped silently rather than failing the
      // whole collection.
      if (range->column_type(0) != SQLITE_TEXT) continue;
      std::string_view key = range->column_text(0);
      if (!is_valid_utf8(key)) continue;
      keys.emplace_back(key);
    }
  }
  // Sorting and then removing duplicates makes a key reached by two prefixes appear once, and
  // gives byte order whatever the order of the prefix lists.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

QResult<std::optional<ComposerHeaderRow>> live_composer_header(const SqliteDb& db, std::string_view id) {
  auto stmt = prepare(db, kComposerHeaderSql);
  if (!stmt) return fail(stmt.error());
  bind_key(*stmt, 1, id);
  int rc = stmt->step();
  // No row means the composer has no header, which is not an error.
  if (rc == SQLITE_DONE) return std::optional<ComposerHeaderRow>();
  if (rc != SQLITE_ROW) return fail(step_error(db));

  ComposerHeaderRow row;
  auto composer_id = text_column(*stmt, 0, "composerId");
  if (!composer_id) return fail(composer_id.error());
  // The table's key column must hold a value; a NULL there is a read failure.
  if (!*composer_id) return fail(QuarantineError::sqlite("composerHeaders.composerId is NULL"));
  row.composer_id = std::move(**composer_id);
  auto workspace_id = text_column(*stmt, 1, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  row.workspace_id = std::move(*workspace_id);

  struct IntField {
    int column;
    std::string_view name;
    std::optional<std::int64_t> ComposerHeaderRow::*field;
  };
  // Columns 2 to 7 in select order, each with the name its error message uses and the row member
  // it fills.
  static constexpr IntField kIntFields[] = {
      {2, "createdAt", &ComposerHeaderRow::created_at},   {3, "lastUpdatedAt", &ComposerHeaderRow::last_updated_at},
      {4, "isArchived", &ComposerHeaderRow::is_archived}, {5, "isSubagent", &ComposerHeaderRow::is_subagent},
      {6, "recency", &ComposerHeaderRow::recency},        {7, "checkpointAt", &ComposerHeaderRow::checkpoint_at},
  };
  for (const IntField& f : kIntFields) {
    auto v = int_column(*stmt, f.column, f.name);
    if (!v) return fail(v.error());
    // Assigns through the pointer to member, so one loop fills all six optional integers.
    row.*(f.field) = *v;
  }
  auto value = text_column(*stmt, 8, "value");
  if (!value) return fail(value.error());
  row.value = std::move(*value);
  return std::optional<ComposerHeaderRow>(std::move(row));
}

QResult<SqlValue> live_key_value(const SqliteDb& db, std::string_view key) {
  auto stmt = prepare(db, kCursorKeyValueSql);
  if (!stmt) return fail(stmt.error());
  bind_key(*stmt, 1, key);
  int rc = stmt->step();
  // Unlike live_key_exists, a missing key is an error, with kNoRowsMessage as its text.
  if (rc == SQLITE_DONE) return fail(QuarantineError::sqlite(std::string(kNoRowsMessage)));
  if (rc != SQLITE_ROW) return fail(step_error(db));
  return read_sql_value(*stmt, 0);
}

QResult<bool> live_key_exists(const SqliteDb& db, std::string_view key) {
  auto stmt = prepare(db, kCursorKeyExistsSql);
  if (!stmt) return fail(stmt.error());
  return key_exists(db, *stmt, key);
}

QResult<ComposerIdSet> read_pinned_composers_from(const SqliteDb& db) {
  auto has = table_has_columns(db, kCursorItemTable, kKeyValueColumns);
  if (!has) return fail(has.error());
  // A database with no item table, or without the key/value columns, has no pins.
  if (!*has) return ComposerIdSet{};
  auto stmt = prepare(db, kPinnedComposersSql);
  if (!stmt) return fail(stmt.error());
  int rc = stmt->step();
  // No pin row, or a NULL value, also means an empty set.
  if (rc == SQLITE_DONE) return ComposerIdSet{};
  if (rc != SQLITE_ROW) return fail(step_error(db));
  if (stmt->column_type(0) == SQLITE_NULL) return ComposerIdSet{};
  std::string_view text = stmt->column_text(0);
  // Text that cannot be read as text is a failed read, not JSON that failed to parse.
  if (!is_valid_utf8(text)) return fail(QuarantineError::sqlite("pinned composers are not valid UTF-8 text"));
  auto pins = parse_pin_array(text);
  // Text that reads as UTF-8 but is not an array of strings is a json-kind error, kept apart from
  // sqlite-kind read failures.
  if (!pins) return fail(QuarantineError::json("pinned composers are not a JSON array of strings"));
  return std::move(*pins);
}

QResult<ComposerIdSet> read_pinned_composers(const fs::path& database) {
  auto db = open_cursor_db(database, false);
  if (!db) return fail(db.error());
  return read_pinned_composers_from(*db);
}

ComposerIdSet scan_pinned_composers(const SqliteDb& db) {
  // Every failure, including an open or schema error, collapses to an empty set here; callers that
  // must tell failure from no pins use read_pinned_composers_from.
  auto pins = read_pinned_composers_from(db);
  return pins ? std::move(*pins) : ComposerIdSet{};
}

}  // namespace kestrove
