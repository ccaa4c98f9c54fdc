// The restore's proof that a payload holds one session only, the one its manifest names.
#include <sqlite3.h>

#include "cursor_payload_internal.hpp"
#include "quarantine/cursor_payload.hpp"

namespace kestrove {

namespace {

constexpr std::string_view kMetaSessionSql = "SELECT session_id FROM payload_meta";

QResult<bool> meta_names_session(const SqliteDb& payload, std::string_view session_id) {
  auto stmt = prepare_stmt(payload, kMetaSessionSql);
  if (!stmt) return fail(stmt.error());
  int rc = stmt->step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(payload.last_error()));
  return stmt->column_type(0) == SQLITE_TEXT && stmt->column_text(0) == session_id;
}

}  // namespace

QStatus check_payload_session(const SqliteDb& payload, std::string_view session_id) {
  auto named = meta_names_session(payload, session_id);
  if (!named) return fail(named.error());
  if (!*named) return fail(ErrorKind::VerifyFailed);
  auto header = payload_header(payload);
  if (!header) return fail(header.error());
  if (*header && (*header)->composer_id != session_id) return fail(ErrorKind::VerifyFailed);
  // The keys the restore inserts, read as it reads them.
  auto keys = payload_keys(payload);
  if (!keys) return fail(keys.error());
  for (const std::string& key : *keys) {
    if (!is_composer_key(key, session_id)) return fail(ErrorKind::VerifyFailed);
  }
  return {};
}

}  // namespace kestrove
