/*
 * Verifies one session's rows in the live database against a read-only payload copy and deletes
 * them, and gathers the pinned composer ids. remove_cursor_session_verified reads the payload's
 * key list first, then opens the live database and checks its schema. It takes the write lock with
 * BEGIN IMMEDIATE and runs compare_and_delete. A deletion commits only if every key row and the
 * header row still match the stored copy; any mismatch returns CursorRecordsChanged before COMMIT,
 * while TransactionGuard is still in charge. cursor_pinned_ids merges the main database's pins
 * with those of each workspace's state.vscdb.
 */
#include "quarantine/cursor_store.hpp"

#include <sqlite3.h>

#include "cursor_payload_internal.hpp"
#include "quarantine/cursor_payload.hpp"

namespace kestrove {

namespace {

// Runs a bound DELETE that must remove exactly one row.
QStatus delete_one(const SqliteDb& live, SqliteStmt& stmt, std::string_view value) {
  // Reset comes before the bind so the one prepared statement can be reused for every key.
  stmt.reset();
  bind_text_value(stmt, 1, value);
  if (stmt.step() != SQLITE_DONE) return fail(QuarantineError::sqlite(live.last_error()));
  // sqlite3_changes counts the rows the last statement on this connection changed: 0 means the row
  // vanished, 2 or more means duplicate rows, and both count as changed records.
  if (sqlite3_changes(live.handle()) != 1) return fail(ErrorKind::CursorRecordsChanged);
  return {};
}

// Steps 5 to 7, inside the transaction: every row compared with its stored copy and deleted.
QStatus compare_and_delete(const SqliteDb& live, const SqliteDb& payload, const std::vector<std::string>& stored_keys,
                           const std::string& session_id) {
  auto live_keys = collect_composer_keys(live, session_id);
  if (!live_keys) return fail(live_keys.error());
  // Vector inequality compares count and each element in order, so an extra, missing or reordered
  // key fails before any row is deleted.
  if (*live_keys != stored_keys) return fail(ErrorKind::CursorRecordsChanged);

  // The three statements are prepared once and reused for every key in the loop.
  auto stored = prepare_stmt(payload, kPayloadValueSql);
  if (!stored) return fail(stored.error());
  auto current = prepare_stmt(live, kCursorKeyValueSql);
  if (!current) return fail(current.error());
  auto remove = prepare_stmt(live, kCursorDeleteKeySql);
  if (!remove) return fail(remove.error());
  for (const std::string& key : stored_keys) {
    auto sv = payload_value_view(payload, *stored, key);
    if (!sv) return fail(sv.error());
    current->reset();
    bind_text_value(*current, 1, key);
    int rc = current->step();
    // The key is in the payload but no longer in the live database.
    if (rc == SQLITE_DONE) return fail(ErrorKind::CursorRecordsChanged);
    if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(live.last_error()));
    auto lv = live_value_view(*current, 0);
    if (!lv) return fail(lv.error());
    bool same = value_views_identical(*sv, *lv);
    // The comparison is saved in `same` before these resets, because sv and lv must not be read
    // after them.
    stored->reset();  // both views end here
    current->reset();
    if (!same) return fail(ErrorKind::CursorRecordsChanged);
    // Each row is deleted right after it matches, so a mismatch on a later key still returns early
    // and nothing is committed.
    if (auto ok = delete_one(live, *remove, key); !ok) return ok;
  }

  auto stored_header = payload_header(payload);
  if (!stored_header) return fail(stored_header.error());
  auto live_header = live_composer_header(live, session_id);
  if (!live_header) return fail(live_header.error());
  // A header absent from both sides leaves nothing more to delete, so this is a success.
  if (!*stored_header && !*live_header) return {};
  // A header present on one side only, or unequal on both, means the session changed since it was
  // stored.
  if (!*stored_header || !*live_header || !(*stored_header)->eq(**live_header)) {
    return fail(ErrorKind::CursorRecordsChanged);
  }
  auto remove_header = prepare_stmt(live, kComposerHeaderDeleteSql);
  if (!remove_header) return fail(remove_header.error());
  return delete_one(live, *remove_header, session_id);
}

}  // namespace

QStatus remove_cursor_session_verified(const SessionRecord& record, const fs::path& database,
                                       const fs::path& payload_path) {
  // An id that fails the safety check is rejected as NotExclusive before any database is opened.
  if (!cursor_composer_id_is_safe(record.session_id)) return fail(ErrorKind::NotExclusive);
  auto payload = open_payload_readonly(payload_path);
  if (!payload) return fail(payload.error());
  auto stored_keys = payload_keys(*payload);
  if (!stored_keys) return fail(stored_keys.error());

  auto live = open_cursor_db(database, true);
  if (!live) return fail(live.error());
  // Lets the write wait up to kCursorWriteBusyTimeoutMs milliseconds for another connection's lock
  // instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(live->handle(), kCursorWriteBusyTimeoutMs);
  if (auto ok = check_cursor_schema(*live); !ok) return ok;

  // IMMEDIATE takes the write lock at the start, so no other writer can change rows between the
  // comparison and the deletes.
  if (auto ok = live->exec("BEGIN IMMEDIATE"); !ok) return fail(QuarantineError::sqlite(ok.error()));
  TransactionGuard guard(*live);  // also rolls back after a failed COMMIT, which leaves it open
  Platform& p = current_platform();
  p.crash_point("cursor_delete.after_begin");
  if (auto ok = compare_and_delete(*live, *payload, *stored_keys, record.session_id); !ok) return ok;
  p.crash_point("cursor_delete.before_commit");
  // Only this COMMIT makes the deletes permanent; every earlier return leaves the open transaction
  // to the guard.
  if (auto ok = live->exec("COMMIT"); !ok) return fail(QuarantineError::sqlite(ok.error()));
  p.crash_point("cursor_delete.after_commit");
  return {};
}

QResult<ComposerIdSet> cursor_pinned_ids(const CursorStoreContext& context) {
  // A failure to read the main database's pins fails the whole call.
  auto pins = read_pinned_composers(context.database);
  if (!pins) return fail(pins.error());

  Platform& p = current_platform();
  // A linked workspaceStorage is read where it really is.
  auto folder = p.realpath(context.global_storage_root.parent_path() / "workspaceStorage");
  // A workspaceStorage folder that cannot be resolved or listed leaves the main database's pins as
  // the whole answer.
  if (!folder) return std::move(*pins);
  auto entries = p.list_dir(*folder);
  if (!entries) return std::move(*pins);
  for (const DirEntry& entry : *entries) {
    fs::path workspace = *folder / entry.name;
    auto meta = p.stat(workspace);  // links followed: a linked workspace's pins protect too
    // Entries that are missing or are not folders are skipped.
    if (!meta || !meta->is_directory()) continue;
    fs::path database = workspace / "state.vscdb";
    auto db_meta = p.stat(database);
    if (!db_meta || !db_meta->is_regular()) continue;  // never a FIFO or device
    auto more = read_pinned_composers(database);
    // A workspace database that exists but cannot be read fails the whole call instead of dropping
    // its pins.
    if (!more) return fail(more.error());
    pins->merge(*more);
  }
  return std::move(*pins);
}

}  // namespace kestrove
