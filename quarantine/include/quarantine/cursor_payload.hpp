#pragma once
// The payload database of a stored Cursor session ("cursor-session.sqlite" in the entry folder):
// the composer's cursorDiskKV rows with their storage classes, its composerHeaders row and the
// files of its transcript folder, copied before anything in Cursor's data changes. It is written
// once by `build_cursor_payload` and only read afterwards.
//
//   payload_meta     (session_id TEXT PRIMARY KEY)                                  one row
//   kv_rows          (key TEXT PRIMARY KEY, value_type INTEGER NOT NULL, value BLOB NOT NULL)
//   header_rows      (composerHeaders' nine columns, composerId TEXT PRIMARY KEY)   0 or 1 row
//   transcript_files (relative_path TEXT PRIMARY KEY, contents BLOB NOT NULL, blake3 TEXT NOT NULL)
//
// Thread use: every function may run on any thread on its own connections; nothing is shared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "quarantine/cursor_db.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/session.hpp"
#include "quarantine/sqlite_db.hpp"

namespace kestrove {

// `value_type` of kv_rows: the live value's storage class.
enum class PayloadValueType : std::int64_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

struct CodedValue {
  PayloadValueType type = PayloadValueType::Null;
  std::string bytes;  // NULL: empty; INTEGER, REAL: 8 bytes little-endian; TEXT, BLOB: as they are
  friend bool operator==(const CodedValue&, const CodedValue&) = default;
};

CodedValue encode_payload_value(const SqlValue& value);
// Code 0 gives NULL whatever the bytes; codes 1 and 2 need exactly 8 bytes; code 3 needs valid
// UTF-8; code 4 takes the bytes. Anything else is VerifyFailed.
QResult<SqlValue> decode_payload_value(std::int64_t type, std::string_view bytes);

// Same storage class and the same bytes (a REAL by its bit pattern, so -0.0 is not 0.0).
bool sql_values_identical(const SqlValue& a, const SqlValue& b);

// Binds a value with its storage class; an empty TEXT or BLOB stays empty (never NULL), TEXT keeps
// embedded NULs.
void bind_sql_value(SqliteStmt& stmt, int index, const SqlValue& value);

// Rolls an open transaction back when it goes out of scope: whenever the connection is not in
// autocommit mode, also after a COMMIT that failed (SQLite leaves the transaction open then).
class TransactionGuard {
 public:
  explicit TransactionGuard(SqliteDb& db) : db_(db) {}
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

 private:
  SqliteDb& db_;
};

// --- build side ----------------------------------------------------------------------------------

// Decides whether a finished payload is sound; `payload_quick_check` outside of tests.
using PayloadQuickCheck = QResult<std::string> (*)(const SqliteDb& payload);

// Copies the session into a new payload file at `payload_path`:
//   live database opened read-only -> live schema (CursorSchemaUnsupported) -> payload created as
//   a new file (0600; an existing file is Io) -> tables, journal mode DELETE, synchronous FULL ->
//   one transaction: payload_meta, every key of the composer with its value, the header row, the
//   transcript files -> CursorRecordsChanged when there is no key, no header and no transcript
//   folder -> COMMIT -> quick_check "ok" (else VerifyFailed) -> payload closed, reopened and
//   flushed to the disk.
// Cursor's database is only read, one statement at a time outside any transaction; the verified
// delete proves every row again under the write lock. On failure the payload file stays (with
// empty tables when the transaction had begun); the caller removes the entry folder.
QStatus build_cursor_payload(const SessionRecord& record, const CursorStoreContext& context,
                             const fs::path& payload_path, PayloadQuickCheck quick_check = nullptr);

// Every regular file below the transcript folder (checked by validate_transcript_dir) into
// transcript_files with its BLAKE3 digest. A link, FIFO, socket or device below it is
// ReparseOrLink; a folder that cannot be listed or an entry whose metadata cannot be read is Io
// (nothing is silently left out); a name that is not valid UTF-8 is Io (it could not come back
// under the same name).
QStatus store_transcript_files(const SqliteDb& payload, const fs::path& transcript_dir,
                               const fs::path& projects_root, std::string_view session_id);
QStatus insert_payload_header(const SqliteDb& payload, const ComposerHeaderRow& header);
QResult<std::int64_t> payload_header_count(const SqliteDb& payload);
// "PRAGMA quick_check": the first column of the first row.
QResult<std::string> payload_quick_check(const SqliteDb& payload);

// --- read side -----------------------------------------------------------------------------------

// Read-only; payload_meta must hold exactly one row (VerifyFailed otherwise); a failing statement
// (a missing table, a file that is no database) is Sqlite.
QResult<SqliteDb> open_payload_readonly(const fs::path& payload_path);
// The stored keys in ascending byte order; a key that is not text is skipped.
QResult<std::vector<std::string>> payload_keys(const SqliteDb& payload);
// The decoded value of one stored key; no row is the Sqlite error kNoRowsMessage.
QResult<SqlValue> payload_value(const SqliteDb& payload, std::string_view key);
// The stored header row, none when there is none.
QResult<std::optional<ComposerHeaderRow>> payload_header(const SqliteDb& payload);
// The payload holds session `session_id` alone: payload_meta names it, a stored header row is its
// own, and every stored key is one the build would have collected for it (its exact keys and key
// ranges; none for an id that is not safe). Otherwise VerifyFailed: an edited payload could put
// another composer's rows, or any row, into Cursor's database. A failing statement is Sqlite.
// Only reads.
QStatus check_payload_session(const SqliteDb& payload, std::string_view session_id);

// Creates `target` (and missing parents, 0700) and writes every stored transcript file into it as
// a new file (0600, flushed). A digest that does not match is VerifyFailed, and the target is
// removed when its name is a restore temporary (".krv-restore-..."); a stored path that is not a
// plain relative path is OutsideAllowedRoot; an existing file or any write failure is Io. What was
// written before a failure stays.
QStatus write_transcripts_from_payload(const SqliteDb& payload, const fs::path& target);

// Whether a folder holds exactly the stored transcript files: the same relative paths, each with
// its stored BLAKE3 digest. A link, FIFO, socket or device below it, an entry that cannot be read or
// a name that is not valid UTF-8 makes it differ. A failing statement on the payload is Sqlite.
// A staged folder is removed or moved back only when it matches: otherwise it may be newer than
// the payload, or only partly there.
QResult<bool> transcripts_match_payload(const SqliteDb& payload, const fs::path& folder);

// Removes a leftover restore folder with everything in it (links removed, never followed), but
// only when it exists and its name begins with ".krv-restore-". Reports nothing.
void remove_restore_temp(const std::optional<fs::path>& path);

}  // namespace kestrove
