/*
 * Builds, reads and restores a payload: a separate SQLite file holding one session's composer
 * key/value rows, its header row and, optionally, the files of its transcript folder.
 * build_cursor_payload opens the live database read-only and creates the payload file itself.
 * fill_payload writes everything in one transaction; the payload is then quick-checked, closed and
 * fsynced. Each value is stored as a type code plus bytes (numbers as 8 little-endian bytes, text
 * and blobs as they are), and ValueView carries a value from a live row or a payload row without
 * copying. The read side checks the single meta row, reads keys, values and the header, writes
 * transcripts back after checking each BLAKE3 digest, and compares a folder against the payload.
 */
#include "quarantine/cursor_payload.hpp"

#include "hex_text.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <bit>
#include <map>

#include "blake3.h"
#include "cursor_payload_internal.hpp"
#include "quarantine/db_rules.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/held_folder.hpp"
#include "quarantine/manifest.hpp"

namespace kestrove {

namespace {

// DELETE journaling means no journal is left beside the payload after commit, and FULL sync makes
// each commit reach the disk. A NULL value in kv_rows is stored as its type code with zero-length
// bytes, since value is NOT NULL.
constexpr const char* kPayloadSchemaSql =
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE payload_meta (session_id TEXT PRIMARY KEY);"
    "CREATE TABLE kv_rows (key TEXT PRIMARY KEY, value_type INTEGER NOT NULL, value BLOB NOT NULL);"
    "CREATE TABLE header_rows (composerId TEXT PRIMARY KEY, workspaceId TEXT, createdAt INTEGER, "
    "lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, recency INTEGER, checkpointAt INTEGER, "
    "value TEXT);"
    "CREATE TABLE transcript_files (relative_path TEXT PRIMARY KEY, contents BLOB NOT NULL, blake3 TEXT NOT NULL, "
    "modified_unix_ns INTEGER, permission_bits INTEGER);";

constexpr std::string_view kInsertMetaSql = "INSERT INTO payload_meta(session_id) VALUES (?1)";
constexpr std::string_view kInsertKvSql = "INSERT INTO kv_rows(key, value_type, value) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertHeaderSql =
    "INSERT INTO header_rows(composerId, workspaceId, createdAt, lastUpdatedAt, isArchived, isSubagent, recency, "
    "checkpointAt, value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertTranscriptSql =
    "INSERT INTO transcript_files(relative_path, contents, blake3, modified_unix_ns, permission_bits) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kHeaderCountSql = "SELECT count(*) FROM header_rows";
constexpr std::string_view kMetaCountSql = "SELECT count(*) FROM payload_meta";
// Keys come back in SQLite's text order.
constexpr std::string_view kPayloadKeysSql = "SELECT key FROM kv_rows ORDER BY key";
constexpr std::string_view kPayloadHeaderSql =
    "SELECT composerId, workspaceId, createdAt, lastUpdatedAt, isArchived, isSubagent, recency, checkpointAt, value "
    "FROM header_rows LIMIT 1";
constexpr std::string_view kTranscriptDigestsSql = "SELECT relative_path, blake3 FROM transcript_files";
constexpr std::string_view kTranscriptContentsSql = "SELECT contents FROM transcript_files WHERE relative_path = ?1";
// The transcript rows with their last-write times and permission bits; a payload written before the
// files kept them has no such column, read as NULL.
constexpr const char* kTranscriptRowsSqlFormat =
    "SELECT relative_path, contents, blake3, {}, {} FROM transcript_files ORDER BY relative_path";
constexpr std::string_view kTranscriptTimeColumn = "modified_unix_ns";
constexpr std::string_view kTranscriptModeColumn = "permission_bits";
// Only the permission bits are kept (no set-user-id, set-group-id or sticky bit).
constexpr std::uint32_t kPermissionBits = 0777;

// Reads bytes[0] as the lowest byte, so at least 8 bytes are required; decode_value_view checks
// for exactly 8. Example: 01 followed by seven 00 bytes gives 1.
std::uint64_t load_le64(std::string_view bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

// The inverse of load_le64: 1 becomes the byte 01 followed by seven zero bytes, and
// load_le64(store_le64(v)) == v for every v.
std::string store_le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Binds bytes that stay where they are until the statement is reset: a value is copied once, from
// the reading statement's row straight into the payload.
void bind_blob_in_place(SqliteStmt& stmt, int index, std::string_view bytes) {
  // A zero-length zeroblob keeps the value a BLOB rather than NULL, which kv_rows.value and
  // transcript_files.contents refuse. SQLITE_STATIC requires the bytes to outlive the step, so
  // callers reset right after stepping.
  if (bytes.empty()) sqlite3_bind_zeroblob(stmt.handle(), index, 0);
  else sqlite3_bind_blob64(stmt.handle(), index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

// Names as they will be written back: a plain component ("\" is an ordinary byte on Linux and
// kept, so a file "c\d.txt" comes back as itself, not as "c/d.txt").
bool transcript_name_is_plain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// BLAKE3_OUT_LEN bytes as lowercase hex: 32 bytes give 64 characters.
std::string hex_digest(const std::uint8_t* digest) { return lower_hex(digest, BLAKE3_OUT_LEN); }

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  return hex_digest(digest);
}

// A stored path back into a relative path: components separated by "/", each a plain name.
std::optional<fs::path> stored_relative_path(std::string_view text) {
  // Example: "a/b.txt" gives a/b.txt. "/a", "a/", "a//b" and "../x" are refused, because each
  // yields an empty or dot component. For "a/", the second part is "".
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('/', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!transcript_name_is_plain(part)) return std::nullopt;
    out /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The whole file `name` of the held folder (no link followed) and its last-write time.
struct ReadFile {
  std::string contents;
  FileTime modified;
  std::uint32_t permissions = 0;
};
// Opens without following a link and takes size, time and mode from the open handle, so they
// describe the same file that is read.
QResult<ReadFile> read_whole_file_at(int dir_fd, std::string_view name) {
  Platform& p = current_platform();
  auto fd = p.open_at(dir_fd, name, OpenMode::ReadNoFollow);
  if (!fd) return fail_errno(fd.error().code);
  FileHandle file(*fd);
  auto meta = p.fstat(file.fd());
  if (!meta) return fail_errno(meta.error().code);
  ReadFile out;
  out.modified = FileTime{meta->mtime_sec, meta->mtime_nsec};
  out.permissions = meta->mode & kPermissionBits;
  // The size is only a hint: reading goes on until read returns 0, so a file that grows meanwhile
  // is still read to its end.
  out.contents.reserve(meta->size);
  char buffer[64 * 1024];
  for (;;) {
    auto n = p.read(file.fd(), buffer, sizeof buffer);
    if (!n) return fail_errno(n.error().code);
    if (*n == 0) break;
    out.contents.append(buffer, *n);
  }
  return out;
}

// A last-write time as one count of nanoseconds since 1970; none when it does not fit.
std::optional<std::int64_t> unix_ns_of(const FileTime& t) {
  std::int64_t ns = 0;
  // Example: 1 s and 5 ns give 1000000005. A time about 292 years or more from 1970 overflows and
  // is stored as NULL.
  if (__builtin_mul_overflow(t.seconds, std::int64_t{1000000000}, &ns)) return std::nullopt;
  if (__builtin_add_overflow(ns, t.nanoseconds, &ns)) return std::nullopt;
  return ns;
}

FileTime file_time_of_unix_ns(std::int64_t ns) {
  // C++ division truncates toward zero, so a negative remainder is moved into the seconds.
  // Example: -1 ns gives -1 s and 999999999 ns, keeping nanoseconds in [0, 1e9).
  std::int64_t seconds = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    seconds -= 1;
  }
  return FileTime{seconds, rest};
}

// Header columns of header_rows, read by the same strict rule as the live composerHeaders row.
QResult<std::optional<std::int64_t>> header_int(const SqliteStmt& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_NULL: return std::optional<std::int64_t>();
    case SQLITE_INTEGER: return std::optional<std::int64_t>(stmt.column_int64(column));
    default:
      // The message names the column by its position in kComposerHeaderColumns.
      return fail(QuarantineError::sqlite(
          fmt::format("header_rows.{} is not an integer", kComposerHeaderColumns[static_cast<std::size_t>(column)])));
  }
}

QResult<std::optional<std::string>> header_text(const SqliteStmt& stmt, int column) {
  int type = stmt.column_type(column);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  // A wrong storage class and invalid UTF-8 both give the same "not valid UTF-8 text" error.
  std::string_view text = type == SQLITE_TEXT ? stmt.column_text(column) : std::string_view();
  if (type != SQLITE_TEXT || !is_valid_utf8(text)) {
    return fail(QuarantineError::sqlite(
        fmt::format("header_rows.{} is not valid UTF-8 text", kComposerHeaderColumns[static_cast<std::size_t>(column)])));
  }
  return std::optional<std::string>(std::string(text));
}

void bind_optional_int(SqliteStmt& stmt, int index, const std::optional<std::int64_t>& v) {
  if (v) stmt.bind_int64(index, *v);
  else stmt.bind_null(index);
}

void bind_optional_text(SqliteStmt& stmt, int index, const std::optional<std::string>& v) {
  if (v) bind_text_value(stmt, index, *v);
  else stmt.bind_null(index);
}

// Expects a row from the query; anything else, including no row, is an error carrying the
// connection's message.
QResult<std::int64_t> single_count(const SqliteDb& db, std::string_view sql) {
  auto stmt = prepare_stmt(db, sql);
  if (!stmt) return fail(stmt.error());
  if (stmt->step() != SQLITE_ROW) return fail(QuarantineError::sqlite(db.last_error()));
  return stmt->column_int64(0);
}

// Reads a transcript folder (held open) depth first in listing order, every folder by handle, and
// every failure ends the walk: a file left out of the payload would be lost with the staged folder.
// `on_file` gets the file's folder, its name there and its relative path.
template <class OnFile>
QStatus walk_transcript_dir(int folder_fd, OnFile&& on_file) {
  return walk_folder_at(folder_fd, [&](const HeldEntry& e) -> QStatus {
    // Links, FIFOs, sockets and devices end the walk with ReparseOrLink.
    if (e.meta.is_symlink() || !(e.meta.is_directory() || e.meta.is_regular())) return fail(ErrorKind::ReparseOrLink);
    if (!is_valid_utf8(e.name)) {
      return fail(QuarantineError::io(fmt::format("transcript name is not valid UTF-8: {}", path_to_lossy(e.relative))));
    }
    // Folders give no call to on_file; only regular files are passed on.
    if (e.meta.is_directory()) return {};
    return on_file(e.dir_fd, e.name, e.relative);
  });
}

QResult<FileHandle> open_transcript_folder(const fs::path& dir) {
  auto folder = FileHandle::open_dir(dir);
  if (!folder) {
    // A link or a non-folder at the path is reported as ReparseOrLink rather than as a raw errno.
    if (folder.error().code == ELOOP || folder.error().code == ENOTDIR) return fail(ErrorKind::ReparseOrLink);
    return fail_errno(folder.error().code);
  }
  return std::move(*folder);
}

}  // namespace

// --- shared pieces -------------------------------------------------------------------------------

QResult<SqliteStmt> prepare_stmt(const SqliteDb& db, std::string_view sql) {
  auto stmt = SqliteStmt::prepare(db, sql);
  if (!stmt) return fail(QuarantineError::sqlite(stmt.error()));
  return std::move(*stmt);
}

void bind_text_value(SqliteStmt& stmt, int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  stmt.bind_text(index, text.data() != nullptr ? text : std::string_view(""));
}

// A zero-length blob is bound as zeroblob(0) so it stays a BLOB rather than NULL.
void bind_blob_value(SqliteStmt& stmt, int index, std::string_view bytes) {
  if (bytes.empty()) sqlite3_bind_zeroblob(stmt.handle(), index, 0);  // a null pointer would bind NULL
  else stmt.bind_blob(index, bytes.data(), bytes.size());
}

// The bytes view points into the statement's row, so it is valid only until that statement is
// stepped or reset again. The default branch stands for NULL.
QResult<ValueView> live_value_view(const SqliteStmt& stmt, int column) {
  ValueView v;
  v.type = stmt.column_type(column);
  switch (v.type) {
    case SQLITE_INTEGER: v.integer = stmt.column_int64(column); break;
    case SQLITE_FLOAT: v.real = stmt.column_double(column); break;
    case SQLITE_TEXT:
      v.bytes = stmt.column_text(column);
      if (!is_valid_utf8(v.bytes)) return fail(QuarantineError::sqlite("value is not valid UTF-8 text"));
      break;
    case SQLITE_BLOB: v.bytes = stmt.column_blob(column); break;
    default: v.type = SQLITE_NULL; break;
  }
  return v;
}

// Null ignores the bytes. Integer and Real need exactly 8 bytes, Text must be UTF-8, and any other
// code is VerifyFailed. The result views `bytes` and does not own them.
QResult<ValueView> decode_value_view(std::int64_t type, std::string_view bytes) {
  ValueView v;
  switch (type) {
    case static_cast<std::int64_t>(PayloadValueType::Null): v.type = SQLITE_NULL; return v;
    case static_cast<std::int64_t>(PayloadValueType::Integer):
      if (bytes.size() != 8) return fail(ErrorKind::VerifyFailed);
      v.type = SQLITE_INTEGER;
      v.integer = static_cast<std::int64_t>(load_le64(bytes));
      return v;
    case static_cast<std::int64_t>(PayloadValueType::Real):
      if (bytes.size() != 8) return fail(ErrorKind::VerifyFailed);
      v.type = SQLITE_FLOAT;
      v.real = std::bit_cast<double>(load_le64(bytes));
      return v;
    case static_cast<std::int64_t>(PayloadValueType::Text):
      if (!is_valid_utf8(bytes)) return fail(ErrorKind::VerifyFailed);
      v.type = SQLITE_TEXT;
      v.bytes = bytes;
      return v;
    case static_cast<std::int64_t>(PayloadValueType::Blob):
      v.type = SQLITE_BLOB;
      v.bytes = bytes;
      return v;
    default: return fail(ErrorKind::VerifyFailed);
  }
}

bool value_views_identical(const ValueView& a, const ValueView& b) {
  // The types must match first, so integer 1 and real 1.0 are not identical.
  if (a.type != b.type) return false;
  switch (a.type) {
    case SQLITE_INTEGER: return a.integer == b.integer;
    // By bit pattern: 0.0 and -0.0 compare equal as numbers, but deleting one while the store
    // holds the other would change the value a restore writes back.
    case SQLITE_FLOAT: return std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real);
    case SQLITE_TEXT:
    case SQLITE_BLOB: return a.bytes == b.bytes;
    default: return true;
  }
}

// The statement must select (value_type, value) for key ?1 and is reset so it can serve many keys.
// A missing key is a sqlite-kind error, while a bad type code is VerifyFailed.
QResult<ValueView> payload_value_view(const SqliteDb& payload, SqliteStmt& stmt, std::string_view key) {
  stmt.reset();
  bind_text_value(stmt, 1, key);
  int rc = stmt.step();
  if (rc == SQLITE_DONE) return fail(QuarantineError::sqlite(std::string(kNoRowsMessage)));
  if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(payload.last_error()));
  if (stmt.column_type(0) != SQLITE_INTEGER) return fail(ErrorKind::VerifyFailed);
  return decode_value_view(stmt.column_int64(0), stmt.column_blob(1));
}

namespace {

// Copies the viewed bytes, so the result outlives the statement or buffer behind the view.
SqlValue sql_value_from_view(const ValueView& v) {
  switch (v.type) {
    case SQLITE_INTEGER: return SqlValue(v.integer);
    case SQLITE_FLOAT: return SqlValue(v.real);
    case SQLITE_TEXT: return SqlValue(std::string(v.bytes));
    case SQLITE_BLOB: return SqlValue(SqlBlob(v.bytes.begin(), v.bytes.end()));
    default: return SqlValue(std::monostate{});
  }
}

// Switches on the variant's index: 0 (monostate) becomes NULL, and 1 to 4 map to integer, real,
// text and blob. The view borrows from `value`, which must outlive it.
ValueView view_of(const SqlValue& value) {
  ValueView v;
  switch (value.index()) {
    case 1: v.type = SQLITE_INTEGER; v.integer = std::get<std::int64_t>(value); break;
    case 2: v.type = SQLITE_FLOAT; v.real = std::get<double>(value); break;
    case 3: v.type = SQLITE_TEXT; v.bytes = std::get<std::string>(value); break;
    case 4: {
      const SqlBlob& b = std::get<SqlBlob>(value);
      v.type = SQLITE_BLOB;
      v.bytes = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    default: v.type = SQLITE_NULL; break;
  }
  return v;
}

PayloadValueType payload_type_of(const ValueView& v) {
  switch (v.type) {
    case SQLITE_INTEGER: return PayloadValueType::Integer;
    case SQLITE_FLOAT: return PayloadValueType::Real;
    case SQLITE_TEXT: return PayloadValueType::Text;
    case SQLITE_BLOB: return PayloadValueType::Blob;
    default: return PayloadValueType::Null;
  }
}

// The coded bytes of a view: numbers in a small buffer, text and blobs by reference.
std::string_view coded_bytes(const ValueView& v, std::string& number_buffer) {
  switch (v.type) {
    // Writes the integer's two's-complement bits: -1 becomes eight 0xFF bytes. The view points
    // into number_buffer, which must outlive it.
    case SQLITE_INTEGER: number_buffer = store_le64(static_cast<std::uint64_t>(v.integer)); return number_buffer;
    case SQLITE_FLOAT: number_buffer = store_le64(std::bit_cast<std::uint64_t>(v.real)); return number_buffer;
    case SQLITE_TEXT:
    case SQLITE_BLOB: return v.bytes;
    default: return {};
  }
}

}  // namespace

CodedValue encode_payload_value(const SqlValue& value) {
  // `number` lives only in this call, which is why the bytes are copied into the owned CodedValue.
  ValueView v = view_of(value);
  std::string number;
  std::string_view bytes = coded_bytes(v, number);
  return CodedValue{payload_type_of(v), std::string(bytes)};
}

QResult<SqlValue> decode_payload_value(std::int64_t type, std::string_view bytes) {
  auto v = decode_value_view(type, bytes);
  if (!v) return fail(v.error());
  return sql_value_from_view(*v);
}

// Comparing through views keeps the bit-pattern rule for floats.
bool sql_values_identical(const SqlValue& a, const SqlValue& b) { return value_views_identical(view_of(a), view_of(b)); }

void bind_sql_value(SqliteStmt& stmt, int index, const SqlValue& value) {
  ValueView v = view_of(value);
  switch (v.type) {
    case SQLITE_INTEGER: stmt.bind_int64(index, v.integer); break;
    case SQLITE_FLOAT: sqlite3_bind_double(stmt.handle(), index, v.real); break;
    case SQLITE_TEXT: bind_text_value(stmt, index, v.bytes); break;
    case SQLITE_BLOB: bind_blob_value(stmt, index, v.bytes); break;
    default: stmt.bind_null(index); break;
  }
}

TransactionGuard::~TransactionGuard() {
  // Rolls back only while a transaction is still open (autocommit off). After COMMIT it does
  // nothing, and a failing ROLLBACK is ignored.
  if (db_ && sqlite3_get_autocommit(db_.handle()) == 0) (void)db_.exec("ROLLBACK");
}

QStatus close_payload_checked(SqliteDb& db) {
  // sqlite3_close refuses (SQLITE_BUSY) while a statement is alive; the owner closes with
  // close_v2, which would hide that, so the condition is checked here first.
  if (sqlite3_next_stmt(db.handle(), nullptr) != nullptr) {
    return fail(QuarantineError::sqlite("unable to close due to unfinalized statements or unfinished backups"));
  }
  db.close();
  return {};
}

// --- build side ----------------------------------------------------------------------------------

QStatus insert_header_row(const SqliteDb& db, std::string_view sql, const ComposerHeaderRow& h) {
  // Parameters 1 to 9 follow the header column order. composerId is always bound as text; every
  // empty optional is bound as NULL. A second row with the same composerId fails on the primary
  // key.
  auto stmt = prepare_stmt(db, sql);
  if (!stmt) return fail(stmt.error());
  bind_text_value(*stmt, 1, h.composer_id);
  bind_optional_text(*stmt, 2, h.workspace_id);
  bind_optional_int(*stmt, 3, h.created_at);
  bind_optional_int(*stmt, 4, h.last_updated_at);
  bind_optional_int(*stmt, 5, h.is_archived);
  bind_optional_int(*stmt, 6, h.is_subagent);
  bind_optional_int(*stmt, 7, h.recency);
  bind_optional_int(*stmt, 8, h.checkpoint_at);
  bind_optional_text(*stmt, 9, h.value);
  if (stmt->step() != SQLITE_DONE) return fail(QuarantineError::sqlite(db.last_error()));
  return {};
}

QStatus insert_payload_header(const SqliteDb& payload, const ComposerHeaderRow& h) {
  return insert_header_row(payload, kInsertHeaderSql, h);
}

QResult<std::int64_t> payload_header_count(const SqliteDb& payload) { return single_count(payload, kHeaderCountSql); }

QResult<std::string> payload_quick_check(const SqliteDb& payload) {
  auto stmt = prepare_stmt(payload, "PRAGMA quick_check");
  if (!stmt) return fail(stmt.error());
  if (stmt->step() != SQLITE_ROW) return fail(QuarantineError::sqlite(payload.last_error()));
  // Only the first row's text is returned; SQLite's quick_check gives "ok" when it finds no
  // problem.
  return std::string(stmt->column_text(0));
}

QStatus store_transcript_files(const SqliteDb& payload, const fs::path& transcript_dir, const fs::path& projects_root,
                               std::string_view session_id) {
  // The folder is validated against the projects root and session before anything is read.
  if (auto ok = validate_transcript_dir(transcript_dir, projects_root, session_id); !ok) return ok;
  auto insert = prepare_stmt(payload, kInsertTranscriptSql);
  if (!insert) return fail(insert.error());
  auto folder = open_transcript_folder(transcript_dir);
  if (!folder) return fail(folder.error());
  return walk_transcript_dir(folder->fd(), [&](int dir_fd, std::string_view name, const std::string& relative) -> QStatus {
    auto file = read_whole_file_at(dir_fd, name);
    if (!file) return fail(file.error());
    // Reset before binding; the statement is reused for every file of the walk.
    insert->reset();
    bind_text_value(*insert, 1, relative);
    bind_blob_in_place(*insert, 2, file->contents);
    bind_text_value(*insert, 3, blake3_hex(file->contents));
    // A time that overflows nanoseconds is stored as NULL, which write_transcripts_at reads back
    // as no time.
    bind_optional_int(*insert, 4, unix_ns_of(file->modified));
    insert->bind_int64(5, static_cast<std::int64_t>(file->permissions));
    if (insert->step() != SQLITE_DONE) return fail(QuarantineError::sqlite(payload.last_error()));
    insert->reset();  // the bound copy of the file is freed before the next one is read
    return {};
  });
}

namespace {

// Every key of the composer with its value, one value in memory at a time.
QStatus copy_composer_rows(const SqliteDb& live, const SqliteDb& payload, const std::vector<std::string>& keys) {
  auto read = prepare_stmt(live, kCursorKeyValueSql);
  if (!read) return fail(read.error());
  auto insert = prepare_stmt(payload, kInsertKvSql);
  if (!insert) return fail(insert.error());
  std::string number;
  for (const std::string& key : keys) {
    read->reset();
    bind_text_value(*read, 1, key);
    int rc = read->step();
    // A key collected a moment ago but gone now fails the copy rather than being skipped.
    if (rc == SQLITE_DONE) return fail(QuarantineError::sqlite(std::string(kNoRowsMessage)));
    if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(live.last_error()));
    auto value = live_value_view(*read, 0);
    if (!value) return fail(value.error());
    insert->reset();
    bind_text_value(*insert, 1, key);
    insert->bind_int64(2, static_cast<std::int64_t>(payload_type_of(*value)));
    // `number` is reused for every key. The bound bytes point into the read statement's row or
    // into `number`, so the insert is stepped before either changes.
    bind_blob_in_place(*insert, 3, coded_bytes(*value, number));
    if (insert->step() != SQLITE_DONE) return fail(QuarantineError::sqlite(payload.last_error()));
    insert->reset();
  }
  return {};
}

// Steps 3 to 12: the payload written in one transaction and committed.
QStatus fill_payload(SqliteDb& payload, const SqliteDb& live, const SessionRecord& record,
                     const CursorStoreContext& context) {
  // The schema is created before BEGIN IMMEDIATE, and CREATE TABLE fails if a table already
  // exists, so only a fresh file can be filled.
  if (auto ok = payload.exec(kPayloadSchemaSql); !ok) return fail(QuarantineError::sqlite(ok.error()));
  if (auto ok = payload.exec("BEGIN IMMEDIATE"); !ok) return fail(QuarantineError::sqlite(ok.error()));
  // The guard is set up after BEGIN, so every early return below rolls the payload back.
  TransactionGuard guard(payload);
  {
    // The block ends the meta statement's life before the copies start.
    auto meta = prepare_stmt(payload, kInsertMetaSql);
    if (!meta) return fail(meta.error());
    bind_text_value(*meta, 1, record.session_id);
    if (meta->step() != SQLITE_DONE) return fail(QuarantineError::sqlite(payload.last_error()));
  }
  auto keys = collect_composer_keys(live, record.session_id);
  if (!keys) return fail(keys.error());
  if (auto ok = copy_composer_rows(live, payload, *keys); !ok) return ok;

  auto header = live_composer_header(live, record.session_id);
  if (!header) return fail(header.error());
  if (*header) {
    if (auto ok = insert_payload_header(payload, **header); !ok) return ok;
  }
  auto header_count = payload_header_count(payload);
  if (!header_count) return fail(header_count.error());
  // With no keys, no header row and no transcript folder there is nothing to hold, which is
  // reported as CursorRecordsChanged.
  if (keys->empty() && *header_count == 0 && !context.transcript_dir) return fail(ErrorKind::CursorRecordsChanged);

  if (context.transcript_dir) {
    if (auto ok = store_transcript_files(payload, *context.transcript_dir, context.projects_root, record.session_id);
        !ok) {
      return ok;
    }
  }
  // After COMMIT autocommit is back on, so the guard's destructor does nothing.
  if (auto ok = payload.exec("COMMIT"); !ok) return fail(QuarantineError::sqlite(ok.error()));
  return {};
}

}  // namespace

QStatus build_cursor_payload(const SessionRecord& record, const CursorStoreContext& context,
                             const fs::path& payload_path, PayloadQuickCheck quick_check) {
  // The live database is opened read-only, after any hot journal is rolled back, and its schema is
  // checked before the payload file is made.
  auto live = open_cursor_db(context.database, false);
  if (!live) return fail(live.error());
  if (auto ok = check_cursor_schema(*live); !ok) return ok;

  // The file is made here, new and private; SQLite would create it world-readable (0644 less the
  // umask), and its journal takes the database file's mode.
  {
    auto created = FileHandle::open(payload_path, OpenMode::CreateNew);
    if (!created) return fail_errno(created.error().code);
    // Only the empty file is left behind; SQLite then opens it as a new database.
    if (auto c = created->close(); !c) return fail_errno(c.error().code);
  }
  auto payload = SqliteDb::open(payload_path, SqliteOpen::ReadWriteCreate);
  if (!payload) return fail(QuarantineError::sqlite(payload.error()));
  if (auto ok = fill_payload(*payload, *live, record, context); !ok) return ok;

  // The quick check can be supplied by the caller; a null one means payload_quick_check. Any
  // verdict other than "ok" fails as VerifyFailed.
  auto verdict = (quick_check != nullptr ? quick_check : payload_quick_check)(*payload);
  if (!verdict) return fail(verdict.error());
  if (*verdict != "ok") return fail(ErrorKind::VerifyFailed);

  if (auto ok = close_payload_checked(*payload); !ok) return ok;
  // Flushed by a plain descriptor only now that no connection of this process has the file open.
  {
    auto file = FileHandle::open(payload_path, OpenMode::ReadWrite);
    if (!file) return fail_errno(file.error().code);
    if (auto s = current_platform().fsync(file->fd()); !s) return fail_errno(s.error().code);
    if (auto c = file->close(); !c) return fail_errno(c.error().code);
  }
  // The live connection is closed only after the payload is durable.
  live->close();
  return {};
}

// --- read side -----------------------------------------------------------------------------------

QResult<SqliteDb> open_payload_readonly(const fs::path& payload_path) {
  auto db = SqliteDb::open(payload_path, SqliteOpen::ReadOnly);
  if (!db) return fail(QuarantineError::sqlite(db.error()));
  auto count = single_count(*db, kMetaCountSql);
  if (!count) return fail(count.error());
  // A valid payload has exactly one meta row; zero or two fail as VerifyFailed.
  if (*count != 1) {
    db->close();
    return fail(ErrorKind::VerifyFailed);
  }
  return std::move(*db);
}

QResult<std::vector<std::string>> payload_keys(const SqliteDb& payload) {
  auto stmt = prepare_stmt(payload, kPayloadKeysSql);
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> keys;
  for (;;) {
    int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(payload.last_error()));
    // Keys that are not text, or not UTF-8, are skipped rather than failing the listing.
    if (stmt->column_type(0) != SQLITE_TEXT) continue;
    std::string_view key = stmt->column_text(0);
    if (!is_valid_utf8(key)) continue;
    keys.emplace_back(key);
  }
  return keys;
}

QResult<SqlValue> payload_value(const SqliteDb& payload, std::string_view key) {
  auto stmt = prepare_stmt(payload, kPayloadValueSql);
  if (!stmt) return fail(stmt.error());
  auto v = payload_value_view(payload, *stmt, key);
  if (!v) return fail(v.error());
  // Copied out, so the value outlives the statement that is finalized on return.
  return sql_value_from_view(*v);
}

QResult<std::optional<ComposerHeaderRow>> payload_header(const SqliteDb& payload) {
  auto stmt = prepare_stmt(payload, kPayloadHeaderSql);
  if (!stmt) return fail(stmt.error());
  int rc = stmt->step();
  if (rc == SQLITE_DONE) return std::optional<ComposerHeaderRow>();
  if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(payload.last_error()));
  ComposerHeaderRow row;
  auto id = header_text(*stmt, 0);
  if (!id) return fail(id.error());
  // As in the live reader, a NULL composerId is a read failure.
  if (!*id) return fail(QuarantineError::sqlite("header_rows.composerId is NULL"));
  row.composer_id = std::move(**id);
  auto workspace = header_text(*stmt, 1);
  if (!workspace) return fail(workspace.error());
  row.workspace_id = std::move(*workspace);
  std::optional<std::int64_t> ComposerHeaderRow::*const ints[] = {
      &ComposerHeaderRow::created_at, &ComposerHeaderRow::last_updated_at, &ComposerHeaderRow::is_archived,
      &ComposerHeaderRow::is_subagent, &ComposerHeaderRow::recency,        &ComposerHeaderRow::checkpoint_at};
  // Columns 2 to 7 fill the members in the order of `ints`.
  for (int i = 0; i < 6; ++i) {
    auto v = header_int(*stmt, 2 + i);
    if (!v) return fail(v.error());
    row.*ints[i] = *v;
  }
  auto value = header_text(*stmt, 8);
  if (!value) return fail(value.error());
  row.value = std::move(*value);
  return std::optional<ComposerHeaderRow>(std::move(row));
}

namespace {

// The folder below `root` that holds a stored file, each level opened by handle and made when it is
// missing (its parent flushed). `held` keeps the levels open.
QResult<int> open_or_make_levels(int root_fd, const fs::path& relative, std::vector<FileHandle>& held) {
  int at = root_fd;
  for (const fs::path& part : relative.parent_path()) {
    const std::string& name = part.native();
    auto level = open_folder_at(at, name);
    if (!level && level.error().os_code() == ENOENT) {
      level = make_folder_at(at, name);
      if (level) {
        // The parent is flushed after a folder is made, so the new entry survives a crash.
        if (auto s = current_platform().fsync_dir_fd(at); !s) return fail_errno(s.error().code);
      }
    }
    if (!level) return fail(level.error());
    held.push_back(std::move(*level));
    at = held.back().fd();
  }
  return at;
}

}  // namespace

QStatus write_transcripts_at(const SqliteDb& payload, int folder_fd) {
  auto has_time = table_has_columns(payload, "transcript_files", {kTranscriptTimeColumn});
  if (!has_time) return fail(has_time.error());
  auto has_mode = table_has_columns(payload, "transcript_files", {kTranscriptModeColumn});
  if (!has_mode) return fail(has_mode.error());
  // Missing optional columns are selected as NULL. Example: a payload without permission_bits
  // gives "SELECT relative_path, contents, blake3, modified_unix_ns, NULL ...".
  const std::string sql = fmt::format(kTranscriptRowsSqlFormat, *has_time ? kTranscriptTimeColumn : "NULL",
                                      *has_mode ? kTranscriptModeColumn : "NULL");
  auto rows = prepare_stmt(payload, sql);
  if (!rows) return fail(rows.error());
  for (;;) {
    int rc = rows->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(payload.last_error()));
    std::string_view contents = rows->column_blob(1);
    std::string_view digest = rows->column_text(2);
    // Each file's digest is checked before its path is used, and a mismatch stops the restore with
    // VerifyFailed.
    if (blake3_hex(contents) != digest) return fail(ErrorKind::VerifyFailed);
    auto relative = stored_relative_path(rows->column_text(0));
    // A stored path that is absolute, empty, or has ".", ".." or empty parts is refused as
    // OutsideAllowedRoot.
    if (!relative) return fail(ErrorKind::OutsideAllowedRoot);
    std::optional<FileTime> modified;
    if (rows->column_type(3) == SQLITE_INTEGER) modified = file_time_of_unix_ns(rows->column_int64(3));
    std::optional<std::uint32_t> permissions;
    if (rows->column_type(4) == SQLITE_INTEGER) {
      // Only the low nine permission bits are written back.
      permissions = static_cast<std::uint32_t>(rows->column_int64(4)) & kPermissionBits;
    }
    // The opened levels are closed at the end of each iteration.
    std::vector<FileHandle> levels;
    auto dir = open_or_make_levels(folder_fd, *relative, levels);
    if (!dir) return fail(dir.error());
    // The contents view stays valid: nothing else reads this row's columns meanwhile.
    if (auto ok = write_new_file_at(*dir, relative->filename().native(), contents, modified, permissions); !ok) return ok;
  }
  return {};
}

QStatus write_transcripts_from_payload(const SqliteDb& payload, const fs::path& target) {
  if (auto ok = create_directories_synced(target); !ok) return ok;
  auto folder = open_transcript_folder(target);
  if (!folder) return fail(folder.error());
  auto written = write_transcripts_at(payload, folder->fd());
  // Only a digest failure removes the target, and only when its name is a restore temp name; other
  // failures leave what was written.
  if (!written && written.error().kind() == ErrorKind::VerifyFailed) remove_restore_temp(target);
  return written;
}

// True only when every file on disk has its stored digest and every stored row was met. Example:
// three stored files and two matching files on disk give matched 2, so false. A failed walk, such
// as a link, gives false rather than an error.
QResult<bool> transcripts_match_payload_at(const SqliteDb& payload, int folder_fd) {
  std::map<std::string, std::string> stored;
  {
    auto rows = prepare_stmt(payload, kTranscriptDigestsSql);
    if (!rows) return fail(rows.error());
    for (;;) {
      int rc = rows->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(payload.last_error()));
      stored.emplace(std::string(rows->column_text(0)), std::string(rows->column_text(1)));
    }
  }
  std::size_t matched = 0;
  bool differs = false;
  auto walked = walk_transcript_dir(folder_fd, [&](int dir_fd, std::string_view name, const std::string& relative) -> QStatus {
    auto it = stored.find(relative);
    auto digest = blake3_file_hex_at(dir_fd, name);
    if (it == stored.end() || !digest || *digest != it->second) {
      differs = true;
      // Returning a failure is what stops the walk at the first difference.
      return fail(ErrorKind::VerifyFailed);  // ends the walk
    }
    ++matched;
    return {};
  });
  if (!walked || differs) return false;
  return matched == stored.size();
}

// Checks that each file on disk is stored with identical bytes; stored files missing from disk do
// not matter here. SQLite errors are passed on, and other failures give false.
QResult<bool> folder_holds_only_payload_copies_at(const SqliteDb& payload, int folder_fd) {
  auto stored = prepare_stmt(payload, kTranscriptContentsSql);
  if (!stored) return fail(stored.error());
  bool differs = false;
  auto walked = walk_transcript_dir(folder_fd, [&](int dir_fd, std::string_view name, const std::string& relative) -> QStatus {
    stored->reset();
    bind_text_value(*stored, 1, relative);
    int rc = stored->step();
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE) return fail(QuarantineError::sqlite(payload.last_error()));
      differs = true;
      return fail(ErrorKind::VerifyFailed);  // ends the walk
    }
    auto file = read_whole_file_at(dir_fd, name);
    // A file that cannot be read counts as differing.
    if (!file || file->contents != stored->column_blob(0)) {
      differs = true;
      return fail(ErrorKind::VerifyFailed);
    }
    return {};
  });
  if (differs) return false;
  if (!walked) {
    if (walked.error().kind() == ErrorKind::Sqlite) return fail(walked.error());
    return false;  // a link, a FIFO or something unreadable below it
  }
  return true;
}

QResult<bool> transcripts_match_payload(const SqliteDb& payload, const fs::path& folder) {
  auto held = FileHandle::open_dir(folder);
  // Any open failure, whatever the errno, counts as no match.
  if (!held) return false;  // a link or no folder at the name
  return transcripts_match_payload_at(payload, held->fd());
}

bool is_restore_temp_name(std::string_view name) {
  return is_valid_utf8(name) && name.size() >= kRestorePrefix.size() && name.starts_with(kRestorePrefix);
}

void remove_restore_temp_at(int dir_fd, std::string_view name) {
  // Nothing is removed unless the name starts with kRestorePrefix; removal errors are ignored.
  if (!is_restore_temp_name(name)) return;
  (void)remove_tree_at(dir_fd, name);
}

void remove_restore_temp(const std::optional<fs::path>& path) {
  if (!path) return;
  // Does nothing when there is no path, nothing exists at it, or its last component is not a
  // restore temp name. Otherwise it removes through a handle on the parent folder.
  if (!current_platform().stat(*path)) return;
  const std::string name = path->filename().native();
  if (!is_restore_temp_name(name)) return;
  auto parent = FileHandle::open_dir(path->parent_path());
  if (!parent) return;
  remove_restore_temp_at(parent->fd(), name);
}

}  // namespace kestrove
