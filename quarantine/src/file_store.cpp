#include "quarantine/file_store.hpp"

#include "hex_text.hpp"

#include <cerrno>
#include <memory>
#include <vector>

#include <sqlite3.h>

#include "blake3.h"
#include "quarantine/store_time.hpp"
#include "quarantine/codex_scan.hpp"
#include "quarantine/db_rules.hpp"
#include "quarantine/entry_lock.hpp"

namespace kestrove {

namespace {

// Bigger than the classic 8 KiB / 64 KiB pieces: the copy is write-bound and the SIMD hasher wants
// long runs; what is read and written stays exactly the same.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
constexpr std::size_t kHashReadSize = 256 * 1024;

constexpr std::string_view kStillExistsAfterQuarantine = "source still exists after quarantine";
constexpr std::string_view kStillExistsAfterDelete = "source still exists after permanent deletion";

// A record bound to Cursor's database passes the shared rule, but its source is the database all
// Cursor sessions share: moving or removing it as one session file would take every one of them.
QStatus actionable_guard(const SessionRecord& record) {
  if (!is_actionable(record)) return fail(ErrorKind::NotExclusive);
  if (record.cursor || record.agent == AgentSource::Cursor) return fail(ErrorKind::NotExclusive);
  return {};
}

std::optional<std::uint64_t> source_millis(const FileIdentity& identity) {
  if (identity.modified_millis > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(identity.modified_millis);
}

// The device, inode and change time of the session file as the copy read it. No caller can set a
// change time, so a rewrite that keeps the size and the old last-write time still shows here. The
// permission bits are the ones the entry records.
struct SourceSeen {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint32_t permissions = 0;
  friend bool operator==(const SourceSeen&, const SourceSeen&) = default;
};

SourceSeen seen_of(const FileMeta& meta) {
  return {meta.device, meta.inode, meta.ctime_sec, meta.ctime_nsec, meta.mode & kRecordedPermissionBits};
}

// Opens the session file in its checked folder and reads what it is from the descriptor itself.
QResult<FileHandle> open_source(int folder, std::string_view name, SourceSeen& seen) {
  auto fd = current_platform().open_at(folder, name, OpenMode::ReadNoFollow);
  if (!fd) return fail_errno(fd.error().code);
  FileHandle file(*fd);
  auto meta = current_platform().fstat(file.fd());
  if (!meta) return fail_errno(meta.error().code);
  seen = seen_of(*meta);
  return file;
}

// Removes the session file from its checked folder and proves it is gone (any failure to read its
// metadata counts as gone).
QStatus remove_session_file(int folder, const fs::path& path, std::string_view still_exists_text) {
  auto ok = current_platform().unlink_at(folder, path.filename().native());
  if (!ok) return fail_errno(ok.error().code);
  if (current_platform().stat(path)) return fail(QuarantineError::io(std::string(still_exists_text)));
  return {};
}

// A new entry folder and the folders above it; the entry itself must not exist yet, so whatever
// is in it is this quarantine's own.
QStatus create_entry_folder(const fs::path& entry, bool& made) {
  if (auto ok = create_directories_synced(entry.parent_path()); !ok) return ok;
  Platform& p = current_platform();
  if (auto ok = p.mkdir(entry); !ok) return fail_errno(ok.error().code);
  made = true;
  if (auto ok = p.fsync_dir(entry.parent_path()); !ok) return fail_errno(ok.error().code);
  return {};
}

// Until its first manifest is written an entry folder is in no listing and nothing refers to it;
// left behind it would only fill the store. The session file is still in place then, so nothing
// here is the only copy of anything; errors are ignored (the quarantine's own error is reported).
class UnlistedEntry {
 public:
  explicit UnlistedEntry(fs::path entry) : entry_(std::move(entry)) {}
  ~UnlistedEntry() {
    if (!made || listed) return;
    Platform& p = current_platform();
    for (std::string_view name : {kFilePayloadName, kManifestTempName, kManifestFileName}) (void)p.unlink(entry_ / name);
    (void)p.rmdir(entry_);
  }
  UnlistedEntry(const UnlistedEntry&) = delete;
  UnlistedEntry& operator=(const UnlistedEntry&) = delete;

  bool made = false;    // the folder was created by this quarantine
  bool listed = false;  // its first manifest is written

 private:
  fs::path entry_;
};

}  // namespace

// --- the file routines -----------------------------------------------------------------------

QResult<std::string> blake3_fd_hex(int fd) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kHashReadSize]);
  for (;;) {
    auto n = current_platform().read(fd, buffer.get(), kHashReadSize);
    if (!n) return fail_errno(n.error().code);
    if (*n == 0) break;
    blake3_hasher_update(&hasher, buffer.get(), *n);
  }
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  return lower_hex(digest, BLAKE3_OUT_LEN);
}

namespace {

// Copies what is read from `in` into the new file `out`, flushes it to the disk and closes it.
QStatus copy_fd_synced(int in, FileHandle out) {
  Platform& p = current_platform();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyBufferSize]);
  for (;;) {
    auto n = p.read(in, buffer.get(), kCopyBufferSize);
    if (!n) return fail_errno(n.error().code);
    if (*n == 0) break;
    if (auto w = p.write_all(out.fd(), buffer.get(), *n); !w) return fail_errno(w.error().code);
  }
  if (auto s = p.fsync(out.fd()); !s) return fail_errno(s.error().code);
  // A close can report a late write error; the copy does not count as done then.
  if (auto c = out.close(); !c) return fail_errno(c.error().code);
  return {};
}

}  // namespace

QResult<std::string> blake3_file_hex(const fs::path& path, OpenMode mode) {
  auto file = FileHandle::open(path, mode);
  if (!file) return fail_errno(file.error().code);
  return blake3_fd_hex(file->fd());
}

QResult<std::string> blake3_file_hex(const fs::path& path) { return blake3_file_hex(path, OpenMode::Read); }

QResult<std::string> blake3_file_hex_at(int dir_fd, std::string_view name) {
  auto fd = current_platform().open_at(dir_fd, name, OpenMode::ReadNoFollow);
  if (!fd) return fail_errno(fd.error().code);
  FileHandle file(*fd);
  return blake3_fd_hex(file.fd());
}

QStatus copy_file_synced(const fs::path& source, const fs::path& target, OpenMode source_mode) {
  auto in = FileHandle::open(source, source_mode);
  if (!in) return fail_errno(in.error().code);
  auto out = FileHandle::open(target, OpenMode::CreateNew);
  if (!out) return fail_errno(out.error().code);
  return copy_fd_synced(in->fd(), std::move(*out));
}

QStatus copy_file_synced(const fs::path& source, const fs::path& target) {
  return copy_file_synced(source, target, OpenMode::Read);
}

QStatus copy_file_synced_at(const fs::path& source, OpenMode source_mode, int target_dir, std::string_view target_name) {
  auto in = FileHandle::open(source, source_mode);
  if (!in) return fail_errno(in.error().code);
  auto out = current_platform().open_at(target_dir, target_name, OpenMode::CreateNew);
  if (!out) return fail_errno(out.error().code);
  return copy_fd_synced(in->fd(), FileHandle(*out));
}

QStatus remove_file_forced(const fs::path& path) {
  // unlink ignores the file's own permission bits, so a read-only file needs nothing special.
  auto ok = current_platform().unlink(path);
  if (!ok) return fail_errno(ok.error().code);
  return {};
}

QStatus create_directories_synced(const fs::path& path) {
  Platform& p = current_platform();
  // Walk up to the nearest existing folder, then create downwards.
  std::vector<fs::path> missing;
  fs::path cur = path;
  if (!cur.empty() && !cur.has_filename()) cur = cur.parent_path();  // a trailing separator
  for (;;) {
    auto meta = p.stat(cur);
    if (meta) {
      if (!meta->is_directory()) return fail_errno(ENOTDIR);
      break;
    }
    if (meta.error().code != ENOENT) return fail_errno(meta.error().code);
    missing.push_back(cur);
    fs::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = p.mkdir(*it);
    if (!made) {
      if (made.error().code != EEXIST) return fail_errno(made.error().code);
      // Another worker made it meanwhile; it must be a folder.
      auto meta = p.stat(*it);
      if (!meta) return fail_errno(meta.error().code);
      if (!meta->is_directory()) return fail_errno(ENOTDIR);
      continue;
    }
    fs::path parent = it->parent_path();
    if (!parent.empty()) {
      if (auto s = p.fsync_dir(parent); !s) return fail_errno(s.error().code);
    }
  }
  return {};
}

// --- the pin check ---------------------------------------------------------------------------

namespace {

// The state database's verdict: the highest-numbered state_N.sqlite of the folder, by the rule the
// scanner uses.
QResult<bool> state_db_pins(const fs::path& codex_home, std::string_view session_id) {
  auto chosen = codex_state_db(codex_home);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return false;
  auto db = SqliteDb::open((*chosen)->path, SqliteOpen::ReadOnly);
  if (!db) return fail(QuarantineError::sqlite(db.error()));
  auto columns = table_has_columns(*db, "threads", {"id", "is_pinned"});
  if (!columns) return fail(columns.error());
  if (!*columns) return false;
  return codex_thread_is_pinned(*db, session_id);
}

QStatus check_codex_pins(const fs::path& codex_home, std::string_view session_id) {
  // Unlike the scanner, every doubt stops the delete: a malformed global state is an error here.
  auto text = read_codex_global_state(codex_home);
  if (!text) return fail(text.error());
  if (*text) {
    auto pins = parse_codex_global_state_pins(**text);
    if (!pins) return fail(pins.error());
    if (pins->contains(std::string(session_id))) return fail(ErrorKind::CodexPinned);
  }
  auto db = state_db_pins(codex_home, session_id);
  if (!db) return fail(db.error());
  if (*db) return fail(ErrorKind::CodexPinned);
  return {};
}

}  // namespace

QResult<bool> codex_thread_is_pinned(const SqliteDb& db, std::string_view session_id) {
  auto stmt = SqliteStmt::prepare(db, "SELECT coalesce(is_pinned, 0) FROM threads WHERE id = ?1");
  if (!stmt) return fail(QuarantineError::sqlite(stmt.error()));
  stmt->bind_text(1, session_id);
  int rc = stmt->step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return fail(QuarantineError::sqlite(db.last_error()));
  // No coercion: a text or real value is not a pin flag this program understands.
  if (stmt->column_type(0) != SQLITE_INTEGER) {
    return fail(QuarantineError::sqlite("threads.is_pinned is not an integer"));
  }
  return stmt->column_int64(0) != 0;
}

bool json_array_contains_string(std::string_view text, const nlohmann::json& array) {
  if (!array.is_array()) return false;
  for (const auto& element : array) {
    if (element.is_string() && element.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

QStatus ensure_codex_not_pinned(const SessionRecord& record) {
  if (record.agent != AgentSource::Codex) return {};
  // The home folder's own .codex, as the scanner reads it: the canonical root's parent differs
  // when "sessions" is a link. Without a known home the record's root tells where .codex is.
  std::optional<fs::path> codex_home;
  if (auto home = current_platform().home_dir()) {
    codex_home = *home / ".codex";
  } else {
    fs::path parent = record.allowed_root.parent_path();
    if (!parent.empty() && parent != record.allowed_root) codex_home = parent;
  }
  if (!codex_home) return {};
  return check_codex_pins(*codex_home, record.session_id);
}

// --- quarantine and permanent delete ---------------------------------------------------------

QResult<Manifest> quarantine_file_session(const fs::path& store_root, const SessionRecord& record) {
  Platform& p = current_platform();
  if (auto ok = actionable_guard(record); !ok) return fail(ok.error());
  if (auto ok = ensure_codex_not_pinned(record); !ok) return fail(ok.error());
  if (auto ok = verify_source_unchanged(record); !ok) return fail(ok.error());
  // The session file is read and removed only in the folder just checked, never through a link.
  auto folder = open_checked_folder(record.source_path.parent_path(), record.allowed_root);
  if (!folder) return fail(folder.error());
  const std::string name = record.source_path.filename().native();

  auto id = new_operation_id();
  if (!id) return fail(id.error());
  const fs::path entry = entry_folder(store_root, *id);
  const fs::path payload = entry / kFilePayloadName;

  UnlistedEntry unlisted(entry);
  if (auto ok = create_entry_folder(entry, unlisted.made); !ok) return fail(ok.error());
  // Held to the end: a restore or purge from another window's listing of the `preparing` entry
  // waits until this quarantine has written its last state (released before a failure removes
  // the unlisted folder).
  auto lock = EntryLock::acquire(entry);
  if (!lock) return fail(lock.error());
  p.crash_point("quarantine.after_entry_dir");

  SourceSeen seen;
  std::string source_digest;
  {
    auto source = open_source(folder->fd(), name, seen);
    if (!source) return fail(source.error());
    auto digest = blake3_fd_hex(source->fd());
    if (!digest) return fail(digest.error());
    source_digest = std::move(*digest);
  }
  p.crash_point("quarantine.after_source_hash");

  {
    SourceSeen copied;
    auto source = open_source(folder->fd(), name, copied);
    if (!source) return fail(source.error());
    if (copied != seen) return fail(ErrorKind::SourceChanged);
    auto out = FileHandle::open(payload, OpenMode::CreateNew);
    if (!out) return fail_errno(out.error().code);
    if (auto ok = copy_fd_synced(source->fd(), std::move(*out)); !ok) return fail(ok.error());
  }
  p.crash_point("quarantine.after_payload_fsync");

  auto copy_digest = blake3_file_hex(payload);
  if (!copy_digest) return fail(copy_digest.error());
  if (*copy_digest != source_digest) return fail(ErrorKind::VerifyFailed);
  p.crash_point("quarantine.after_payload_hash");

  Manifest m;
  m.schema_version = 1;
  m.operation_id = *id;
  m.created_at = utc_now();
  m.restored_at = std::nullopt;
  m.state = ManifestState::Preparing;
  m.agent = record.agent;
  m.session_id = record.session_id;
  m.title = record.title;
  m.project_label = record.project_label;
  m.project_path = record.project_path;
  m.pinned = false;
  m.source = record.source_path;
  m.allowed_root = record.allowed_root;
  m.source_modified_millis = source_millis(record.source_identity);
  m.source_permissions = seen.permissions;
  m.session_modified_millis = session_millis_from_filetime(record.last_activity);
  m.bytes = record.bytes;
  m.blake3 = source_digest;
  m.payload = std::string(kFilePayloadName);
  m.cursor = std::nullopt;
  if (auto ok = write_manifest(*lock, m); !ok) return fail(ok.error());
  unlisted.listed = true;
  p.crash_point("quarantine.after_preparing_manifest");

  // The file may have changed, or been pinned, while it was copied.
  if (auto ok = ensure_codex_not_pinned(record); !ok) return fail(ok.error());
  if (auto ok = verify_source_unchanged(record); !ok) return fail(ok.error());
  // The last look before the removal, at the name that is removed: still the very file the copy
  // read, not rewritten since (a same-size rewrite that kept the old time passes the check above).
  auto now = p.lstat_at(folder->fd(), name);
  if (!now) return fail_errno(now.error().code);
  if (seen_of(*now) != seen) return fail(ErrorKind::SourceChanged);
  p.crash_point("quarantine.after_recheck");

  if (auto ok = remove_session_file(folder->fd(), record.source_path, kStillExistsAfterQuarantine); !ok) {
    return fail(ok.error());
  }
  p.crash_point("quarantine.after_source_unlink");
  if (auto ok = p.fsync_dir_fd(folder->fd()); !ok) return fail_errno(ok.error().code);
  p.crash_point("quarantine.after_source_dir_fsync");

  m.state = ManifestState::Quarantined;
  if (auto ok = write_manifest(*lock, m); !ok) return fail(ok.error());
  p.crash_point("quarantine.after_quarantined_manifest");
  return m;
}

QStatus delete_file_session_permanently(const SessionRecord& record) {
  Platform& p = current_platform();
  if (auto ok = actionable_guard(record); !ok) return ok;
  if (auto ok = ensure_codex_not_pinned(record); !ok) return ok;
  if (auto ok = verify_source_unchanged(record); !ok) return ok;
  auto folder = open_checked_folder(record.source_path.parent_path(), record.allowed_root);
  if (!folder) return fail(folder.error());
  p.crash_point("delete.after_recheck");
  if (auto ok = remove_session_file(folder->fd(), record.source_path, kStillExistsAfterDelete); !ok) return ok;
  p.crash_point("delete.after_unlink");
  // The removal is what the user asked for: make it survive a power cut.
  if (auto ok = p.fsync_dir_fd(folder->fd()); !ok) return fail_errno(ok.error().code);
  return {};
}

}  // namespace kestrove
