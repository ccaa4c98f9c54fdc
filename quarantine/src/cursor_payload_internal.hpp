#pragma once
// Pieces the payload build, the verified delete and the restore share without copying values: a
// value seen in place in a statement's column, and the binding rules that keep empty values empty.
#include <cstdint>
#include <string_view>

#include "quarantine/cursor_payload.hpp"

namespace kestrove {

inline constexpr std::string_view kPayloadValueSql = "SELECT value_type, value FROM kv_rows WHERE key = ?1";

// A value of any storage class; text and blob bytes point into a statement's current row (valid
// until that statement is stepped or reset) or into a SqlValue.
struct ValueView {
  int type = 5;  // SQLITE_NULL
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
};

QResult<SqliteStmt> prepare_stmt(const SqliteDb& db, std::string_view sql);
// TEXT with its byte length (embedded NULs kept), never NULL when empty.
void bind_text_value(SqliteStmt& stmt, int index, std::string_view text);
// A BLOB, never NULL when empty.
void bind_blob_value(SqliteStmt& stmt, int index, std::string_view bytes);
// Inserts the nine header columns with `sql` (the payload's header_rows or Cursor's composerHeaders).
QStatus insert_header_row(const SqliteDb& db, std::string_view sql, const ComposerHeaderRow& h);

// A live column by its storage class; TEXT that is not valid UTF-8 is a Sqlite error.
QResult<ValueView> live_value_view(const SqliteStmt& stmt, int column);
// kv_rows' coding back to a value (VerifyFailed for a bad code, length or text).
QResult<ValueView> decode_value_view(std::int64_t type, std::string_view bytes);
// The stored value of `key` through a prepared kPayloadValueSql; no row is kNoRowsMessage.
QResult<ValueView> payload_value_view(const SqliteDb& payload, SqliteStmt& stmt, std::string_view key);
bool value_views_identical(const ValueView& a, const ValueView& b);

// The by-handle forms of the transcript routines, for a folder already held open (the restore's
// checked folder and what it made there).
// Writes every stored transcript file below the held folder (folders made as needed, files new and
// flushed, each with its stored last-write time when the payload has one). A digest that does not
// match is VerifyFailed; the caller removes what was written.
QStatus write_transcripts_at(const SqliteDb& payload, int folder_fd);
// `transcripts_match_payload` for a held folder.
QResult<bool> transcripts_match_payload_at(const SqliteDb& payload, int folder_fd);
// Whether every file below the held folder is, byte for byte, the payload's file of the same
// relative path (files of the payload may be missing; an empty folder holds only copies). A link,
// FIFO, socket or device below it, a file the payload lacks or one that differs or cannot be read
// makes it false; a failing statement on the payload is Sqlite.
QResult<bool> folder_holds_only_payload_copies_at(const SqliteDb& payload, int folder_fd);
// Whether a name is one of the restore's temporary folders (".krv-restore-...").
bool is_restore_temp_name(std::string_view name);
// `remove_restore_temp` for the name `name` of a held folder.
void remove_restore_temp_at(int dir_fd, std::string_view name);

// Closes a connection and reports what sqlite3_close would refuse (a statement still alive).
QStatus close_payload_checked(SqliteDb& db);

}  // namespace kestrove
