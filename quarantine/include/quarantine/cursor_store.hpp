#pragma once
// The one write to Cursor's global database: a stored composer's rows deleted after proving, under
// the write lock, that they are exactly the ones the payload holds. And the store's reading of
// the pinned composers, which refuses what it cannot read instead of treating it as "no pins".
//
// Thread use: any thread; each call opens its own connections.
//
// Named steps (current_platform().crash_point) of `remove_cursor_session_verified`, in order:
//   cursor_delete.after_begin   the write lock is held, nothing compared yet
//   cursor_delete.before_commit every row compared and deleted, not yet committed
//   cursor_delete.after_commit
// and of `quarantine_cursor_session`, in order (the delete's steps come between the staging and
// the removal of the staged folder):
//   cursor_quarantine.after_entry_dir, cursor_quarantine.after_payload,
//   cursor_quarantine.after_preparing_manifest, cursor_quarantine.after_staged_manifest,
//   cursor_quarantine.after_stage_rename, cursor_quarantine.after_staged_removed,
//   cursor_quarantine.after_quarantined_manifest
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "quarantine/cursor_db.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/path_checks.hpp"
#include "quarantine/session.hpp"
#include "quarantine/store_time.hpp"

namespace kestrove {

// Busy timeout of the read-write connection to Cursor's database: a window of Cursor that holds
// the write lock makes the delete fail after this long instead of waiting for it.
inline constexpr int kCursorWriteBusyTimeoutMs = 2000;

// The deletes, as run (tests check their query plans).
inline constexpr std::string_view kCursorDeleteKeySql = "DELETE FROM cursorDiskKV WHERE key = ?1";
inline constexpr std::string_view kComposerHeaderDeleteSql = "DELETE FROM composerHeaders WHERE composerId = ?1";
// The restore's inserts. Cursor's tables replace on conflict, so nothing is inserted before every
// stored key and the header are known to be absent.
inline constexpr std::string_view kCursorInsertKeySql = "INSERT INTO cursorDiskKV(key, value) VALUES (?1, ?2)";
inline constexpr std::string_view kComposerHeaderInsertSql =
    "INSERT INTO composerHeaders(composerId, workspaceId, createdAt, lastUpdatedAt, isArchived, isSubagent, recency, "
    "checkpointAt, value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// In one BEGIN IMMEDIATE transaction on `database` (read-write, never created; schema checked):
// the composer's live keys must equal the payload's keys one by one; each live value must have the
// stored value's storage class and bytes (a REAL by its bit pattern), and its DELETE must remove
// exactly one row; the header row must be absent on both sides, or present on both and equal, and
// then its DELETE must remove exactly one row. Any difference is CursorRecordsChanged, a lock held
// by another connection for longer than the busy timeout is SQLite's "database is locked" (Sqlite),
// a failing statement is Sqlite. On every failure, a failed COMMIT included, the transaction is
// rolled back: nothing is deleted and no lock is left. A composer id that is empty or holds ':' or
// NUL is NotExclusive before anything is opened (its key ranges could reach another composer).
// Both connections are closed on return; closing the last connection to a database in WAL mode
// checkpoints it and removes its "-wal".
QStatus remove_cursor_session_verified(const SessionRecord& record, const fs::path& database,
                                       const fs::path& payload_path);

// The pinned composer ids of the global database and of every workspace database: the folder
// workspaceStorage beside the global storage folder (made canonical; when it cannot be listed,
// only the global pins count), each entry that is a folder (also through a link: reading more pins
// only protects more), its state.vscdb when that is a regular file. The first failing read
// (a database that cannot be opened, a statement that fails, pins that are not a JSON array of
// strings) is returned; entries whose metadata cannot be read are passed over.
QResult<ComposerIdSet> cursor_pinned_ids(const CursorStoreContext& context);

// One INSERT of the row's nine columns (absent fields as NULL); the changed rows are not counted.
QStatus insert_live_header(const SqliteDb& live, const ComposerHeaderRow& header);

// The Cursor branch of `restore` (restore.hpp), entered after the common entry. It holds the entry's
// lock from before its first read of the entry to its end, and the state on disk decides as in the
// file branch. Before anything is opened for writing: the manifest's paths are checked
// (validate_manifest_paths) and the payload matches its digest (VerifyFailed). Then, in one
// immediate transaction on Cursor's database (read-write, busy timeout 2 s, schema checked):
// the transcript folder is prepared beside its target as ".krv-restore-<id>" in the checked folder,
// everything below it by handle (the staged folder moved there when it still holds the payload's
// files, else written from the payload, each file with its stored last-write time; a leftover
// ".krv-restore-<id>" that is a real folder of regular files and folders alone is this entry's own
// and is removed first, anything else of that name is CursorRestoreTargetExists); every stored key
// and the header must be absent live (CursorRestoreTargetExists); the rows are inserted with their
// storage classes; the folder is renamed into place (never replacing) just before COMMIT, and then
// the target's path must still lead to the checked folder and a folder written from the payload
// must still hold exactly its files (else the rename is undone: ReparseOrLink). After a failure a
// folder that was the staged one goes back to its staged name; one written from the payload is
// removed after a conflict, a failed check or a failed COMMIT and stays otherwise. An unfinished
// quarantine (finish_unfinished_quarantine) is finished backwards first; the entry is then
// `restored` when every stored row is live, else CursorRestoreTargetExists. A `preparing` or
// `purging` entry whose payload fails its check (payload_fails_its_check) writes no row: it ends
// `restored` when the composer has rows in Cursor's database (opened read-only; the staged folder
// back first), else the payload's error stands. After the COMMIT, a staged folder that did not come
// back is removed when it holds only byte-for-byte copies of the payload's files; otherwise it stays
// and the `restored` manifest still names it. Named steps: cursor_restore.after_temp,
// cursor_restore.after_inserts, cursor_restore.after_rename, cursor_restore.after_commit,
// cursor_restore.after_staged_removed, cursor_restore.after_restored_manifest.
QResult<Manifest> restore_cursor_entry(const fs::path& store_root, const Manifest& manifest);

// A transcript folder renamed aside, and its folder (agent-transcripts) held open and proved to be
// the checked one: the staged folder is renamed back, or removed, there.
struct StagedTranscript {
  fs::path transcript_dir;  // the name it had
  fs::path staged;          // ".krv-quarantine-<operation id>" beside it
  FileHandle parent;
};

// Moves the binding's transcript folder aside; none when the binding has none (nothing touched).
// validate_transcript_dir first; a folder without parent is OutsideAllowedRoot; the parent is held
// open (open_checked_folder, against the projects root). Anything of the staged name there, a
// dangling link included, is RestoreTargetExists. Then `record_intent` gets the staged path (the
// manifest names it before the rename, so a process that dies during the rename leaves it
// recorded); its error is returned with nothing renamed. The rename itself never replaces
// (RestoreTargetExists when the name appeared meanwhile; other failures Io).
QResult<std::optional<StagedTranscript>> stage_transcript_dir(
    std::string_view session_id, const CursorStoreContext& context, const Uuid& operation_id,
    const std::function<QStatus(const fs::path&)>& record_intent);

// How many of a payload's rows exist in Cursor's database now (by key and by header row alone,
// values not compared).
struct StoredRowsLive {
  std::size_t stored_keys = 0;
  std::size_t live_keys = 0;
  bool header_stored = false;
  bool header_live = false;
  bool any_live() const { return live_keys > 0 || header_live; }
  bool all_live() const { return live_keys == stored_keys && header_live == header_stored; }
};
QResult<StoredRowsLive> stored_rows_live(const SqliteDb& live, const SqliteDb& payload, std::string_view session_id);

// Whether Cursor's database holds any row of the composer now: one of its keys (collect_composer_keys)
// or its header row. The verified delete takes them all in one transaction, so any row left means
// the composer was never deleted. Always false for an id that is not safe. A failing statement is
// Sqlite.
QResult<bool> session_rows_live(const SqliteDb& live, std::string_view session_id);

// A quarantine that died after renaming the transcript folder to its staged name and before the
// COMMIT that deletes the rows leaves the entry `preparing` (or `purging`, after a purge that died
// too), the staged folder present and the composer's rows live (session_rows_live: a fact of the
// database, whatever the payload). Such a quarantine is finished backwards before a restore or purge
// of the entry goes on: the staged folder is renamed back to the manifest's `transcript_dir` in the
// same checked folder (validate_staged_dir; by handle; a link is ReparseOrLink) and the folder is
// flushed. When Cursor has made the transcript folder again meanwhile, the staged files join it
// (merge_staged_transcripts) instead. Returns whether the staged folder went back; any other entry
// is left alone (false). `live` is a connection to the manifest's database.
QResult<bool> finish_unfinished_quarantine(const Manifest& manifest, const SqliteDb& live);

// The name beside `name` under which a staged entry whose name Cursor used again goes back: the
// name's stem, ".krv-", the entry's operation id, "-N" from the second attempt on, and the name's
// extension ("<id>.jsonl" becomes "<id>.krv-<operation id>.jsonl"). It stays a file of the
// transcript folder, so the next delete takes it, and is no session file of its own to the scan (its
// stem is not the folder's name).
std::string kept_transcript_name(std::string_view name, const Uuid& operation_id, int attempt);

// The staged folder `staged_name` of the held folder `parent_fd` into the transcript folder
// `target_name` beside it, which Cursor made again: entry by entry, a name the transcript folder
// lacks moves as it is, a folder both hold is merged below, and anything else (a file whose path
// Cursor used again, a file against a folder) goes beside what holds its name under
// kept_transcript_name (the next free attempt; CursorRestoreTargetExists after 16). Everything by
// handle, renames that never replace, links never followed (moved as links), folders flushed; the
// staged folders left empty are removed, the staged folder last. A link or anything but a real
// folder at `target_name` is CursorRestoreTargetExists with nothing moved. A kill leaves every file
// in one of the two folders, and a second merge goes on from there. Named step after each move:
// cursor_finish.after_move.
QStatus merge_staged_transcripts(int parent_fd, const std::string& staged_name, const std::string& target_name,
                                 const Uuid& operation_id);

// What a Cursor restore, and the finishing of an unfinished quarantine, read of a locked entry in
// `entry`: its payload, proved to be the entry's own verified copy (open_entry_payload), and a
// connection to the manifest's database (open_entry_database). Writes nothing.
struct OpenedCursorEntry {
  SqliteDb payload;
  SqliteDb live;
};
QResult<OpenedCursorEntry> open_cursor_entry(const fs::path& entry, const Manifest& manifest, bool write);
// The entry's payload: a plain file (else ReparseOrLink) whose digest is the manifest's (else
// VerifyFailed) and whose rows are those of the manifest's session (check_payload_session).
QResult<SqliteDb> open_entry_payload(const fs::path& entry, const Manifest& manifest);
// Whether an error of open_entry_payload says the payload fails its check (changed, replaced by
// something that is no plain file, or gone), rather than that it could not be read.
bool payload_fails_its_check(const QuarantineError& error);
// The manifest's database, read-write with the write busy timeout or read-only, its layout checked
// (CursorSchemaUnsupported).
QResult<SqliteDb> open_entry_database(const Manifest& manifest, bool write);

// An unfinished quarantine finished backwards as a restore finishes it, under the entry's lock:
// the staged folder back in place (finish_unfinished_quarantine), and then the entry written
// `restored` (no staged folder recorded): with the entry's verified `payload`, when the staged folder
// went back and every stored row is live; without one (null: the payload fails its check), when the
// composer has rows in Cursor's database (session_rows_live), staged folder or not. Only `preparing`
// and `purging` entries. `moved` false and no `restored`: nothing was touched. `moved` without
// `restored`: some stored rows are gone from Cursor's database, and the manifest is left as it was.
struct FinishedBackwards {
  bool moved = false;
  std::optional<Manifest> restored;
};
QResult<FinishedBackwards> restore_unfinished_quarantine(const EntryLock& lock, const Manifest& manifest,
                                                         const SqliteDb* payload, const SqliteDb& live);

// A restore's leftover ".krv-restore-<operation id>" beside the manifest's transcript folder holds
// only copies of the payload's files (a restore that died, or one stopped after it wrote them), so
// a purge removes it with the payload, by the restore's rule: a real folder of regular files and
// folders alone goes, by handle below the target's parent checked inside `projects_root`; anything
// else of that name was not made here and stays. Nothing to do without a transcript folder, or
// when its parent is gone, is no longer a real folder or lies outside `projects_root`.
QStatus remove_restore_leftover(const Manifest& manifest, const fs::path& projects_root);

// The entries of a listing that may be unfinished Cursor quarantines: Cursor entries in
// `preparing` or `purging` that record a transcript folder and a staged folder. Listing order kept.
std::vector<Manifest> possibly_unfinished_quarantines(std::vector<Manifest> entries);

// Moves one Cursor session into a new entry of `store_root`/quarantine:
//   probe (when `check_running`) -> guard (NotExclusive: pinned, not Ready, not bound to Cursor's
//   database, or a composer id that is empty or holds ':' or NUL) -> pins (the given set, else
//   cursor_pinned_ids; CursorPinned) -> verify_cursor_db_unchanged -> unfinished quarantines of
//   the composer finished backwards (SourceChanged when one was) -> entry folder (0700, fsynced)
//   and its lock, held to the end -> payload (build_cursor_payload) -> digest and size ->
//   manifest `preparing` -> probe and database check again -> staging: the staged path recorded,
//   then the rename -> remove_cursor_session_verified -> the staged folder removed when its files
//   are still the payload's (else it stays, recorded) -> manifest `quarantined`.
// Between the first database check and the entry folder: an unfinished quarantine of the same
// composer in the same database and store root (an entry of `unfinished`, or of this store's
// listing when it is null, that is still `preparing` or `purging` under its lock, whose staged
// folder exists while the stored rows are live) is finished backwards first, as a restore does
// (restore_unfinished_quarantine): the transcripts go back to their place and the entry ends
// `restored`. The record was then made while its transcripts were staged, and the quarantine stops
// with SourceChanged before anything of its own is written; a failure to finish one is returned
// the same way. A batch lists the store once and passes the list (possibly_unfinished_quarantines).
// Until the first manifest is written, a failure removes the entry folder with what it holds
// (Cursor's data is untouched then). A failed delete renames the staged folder back and leaves the
// entry `preparing`, naming the staged path. Returns the manifest as last written.
QResult<Manifest> quarantine_cursor_session(const fs::path& store_root, const SessionRecord& record,
                                            const CursorStoreContext& context, bool check_running,
                                            const std::optional<ComposerIdSet>& pins,
                                            const std::vector<Manifest>* unfinished = nullptr);

}  // namespace kestrove
