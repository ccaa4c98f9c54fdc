#include "quarantine/file_store.hpp"

#include <cerrno>
#include <memory>
#include <vector>

#include <sqlite3.h>

#include "blake3.h"
#include "quarantine/store_time.hpp"
#include "quarantine/db_rules.hpp"

namespace kestrove {

namespace {

// Bigger than the classic 8 KiB / 64 KiB pieces: the copy is write-bound and the SIMD hasher wants
// long runs; what is read and written stays exactly the same.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
constexpr std::size_t kHashReadSize = 256 * 1024;

constexpr std::string_view kStillExistsAfterQuarantine = "source still exists after quarantine";
constexpr std::string_view kStillExistsAfterDelete = "source still exists after permanent deletion";

QStatus actionable_guard(const SessionRecord& record) {
  if (!is_actionable(record)) return fail(ErrorKind::NotExclusive);
  return {};
}

std::optional<std::uint64_t> source_millis(const FileIdentity& identity) {
  if (identity.modified_millis > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(identity.modified_millis);
}

// The session file's folder, flushed so that its removal is durable before the entry claims it.
QStatus sync_parent(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  auto ok = current_platform().fsync_dir(parent);
  if (!ok) return fail_errno(ok.error().code);
  return {};
}

// Removes the session file and proves it is gone (any failure to read its metadata counts as gone).
QStatus remove_session_file(const fs::path& path, std::string_view still_exists_text) {
  if (auto ok = remove_file_forced(path); !ok) return ok;
  if (current_platform().stat(path)) return fail(QuarantineError::io(std::string(still_exists_text)));
  return {};
}

}  // namespace

// --- the file routines -----------------------------------------------------------------------

QResult<std::string> blake3_file_hex(const fs::path& path, OpenMode mode) {
  auto file = FileHandle::open(path, mode);
  if (!file) return fail_errno(file.error().code);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kHashReadSize]);
  for (;;) {
    auto n = current_platform().read(file->fd(), buffer.get(), kHashReadSize);
    if (!n) return fail_errno(n.error().code);
    if (*n == 0) break;
    blake3_hasher_update(&hasher, buffer.get(), *n);
  }
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

QResult<std::string> blake3_file_hex(const fs::path& path) { return blake3_file_hex(path, OpenMode::Read); }

QStatus copy_file_synced(const fs::path& source, const fs::path& target, OpenMode source_mode) {
  auto in = FileHandle::open(source, source_mode);
  if (!in) return fail_errno(in.error().code);
  auto out = FileHandle::open(target, OpenMode::CreateNew);
  if (!out) return fail_errno(out.error().code);
  Platform& p = current_platform();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyBufferSize]);
  for (;;) {
    auto n = p.read(in->fd(), buffer.get(), kCopyBufferSize);
    if (!n) return fail_errno(n.error().code);
    if (*n == 0) break;
    if (auto w = p.write_all(out->fd(), buffer.get(), *n); !w) return fail_errno(w.error().code);
  }
  if (auto s = p.fsync(out->fd()); !s) return fail_errno(s.error().code);
  // A close can report a late write error; the copy does not count as done then.
  if (auto c = out->close(); !c) return fail_errno(c.error().code);
  (void)in->close();
  return {};
}

QStatus copy_file_synced(const fs::path& source, const fs::path& target) {
  return copy_file_synced(source, target, OpenMode::Read);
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

constexpr std::uint64_t kGlobalStateLimit = 16 * 1024 * 1024;
constexpr std::string_view kGlobalStateTooLarge = "Codex global state exceeds the safety limit";
constexpr std::string_view kGlobalStateName = ".codex-global-state.json";
constexpr std::string_view kPinsMember = "pinned-thread-ids";
constexpr int kMaxJsonDepth = 1024;

// Reads only what the pin check needs: whether the top-level member "pinned-thread-ids" (the last
// one when given twice) is an array holding the id as a string. Nothing is kept but that answer,
// and the nesting depth is bounded so no document can exhaust the stack.
class PinScan : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PinScan(std::string_view id) : id_(id) {}

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t& s) override {
    if (in_pins_ && depth_ == 2 && s == id_) pinned_ = true;
    return value(false);
  }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    if (!value(false)) return false;
    return enter();
  }
  bool key(string_t& k) override {
    // Keys at depth 1 are members of the top-level object (a top-level array nests deeper).
    if (depth_ == 1) pins_value_next_ = k == kPinsMember;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value(true)) return false;
    return enter();
  }
  bool end_array() override {
    if (depth_ == 2 && in_pins_) in_pins_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  bool pinned() const { return pinned_; }
  const std::string& error() const { return error_; }

 private:
  // Called for every value before it is entered.
  bool value(bool is_array) {
    if (depth_ == 1 && pins_value_next_) {
      pins_value_next_ = false;
      pinned_ = false;  // a later member of the same name replaces an earlier one
      in_pins_ = is_array;
    }
    return true;
  }
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      error_ = "JSON nesting exceeds 1024 levels";
      return false;
    }
    return true;
  }

  std::string_view id_;
  int depth_ = 0;
  bool pins_value_next_ = false;
  bool in_pins_ = false;
  bool pinned_ = false;
  std::string error_;
};

// The global state file's verdict: pinned, not pinned (absent included), or an error.
QResult<bool> global_state_pins(const fs::path& codex_home, std::string_view session_id) {
  Platform& p = current_platform();
  const fs::path path = codex_home / kGlobalStateName;
  auto meta = p.lstat(path);
  if (!meta) {
    if (meta.error().code == ENOENT || meta.error().code == ENOTDIR) return false;
    return fail_errno(meta.error().code);
  }
  if (!meta->is_regular()) return fail(ErrorKind::ReparseOrLink);
  if (meta->size > kGlobalStateLimit) return fail(QuarantineError::io(std::string(kGlobalStateTooLarge)));

  auto file = FileHandle::open(path, OpenMode::ReadNoFollow);
  if (!file) return fail_errno(file.error().code);
  std::string text;
  constexpr std::size_t kPiece = 8192;
  char buffer[kPiece];
  // The file may grow after the size check; never more than the limit is read.
  while (text.size() <= kGlobalStateLimit) {
    auto n = p.read(file->fd(), buffer, kPiece);
    if (!n) return fail(QuarantineError::json(os_error_text(n.error().code)));
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  if (text.size() > kGlobalStateLimit) {
    return fail(QuarantineError::json("Codex global state grew beyond the safety limit while it was read"));
  }
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return fail(QuarantineError::json("byte-order mark before the JSON value", 1, 1));
  }
  PinScan scan(session_id);
  bool ok = nlohmann::json::sax_parse(text, &scan, nlohmann::json::input_format_t::json, true);
  if (!ok) return fail(QuarantineError::json(scan.error().empty() ? "invalid JSON" : scan.error()));
  return scan.pinned();
}

// The state database's verdict: the highest-numbered state_N.sqlite in the folder.
QResult<bool> state_db_pins(const fs::path& codex_home, std::string_view session_id) {
  auto entries = current_platform().list_dir(codex_home);
  if (!entries) return false;  // no folder to read: nothing pins
  StateDbChoice choice;
  for (const DirEntry& entry : *entries) {
    auto candidate = codex_state_db_candidate(codex_home, entry);
    if (!candidate) return fail(candidate.error());
    if (*candidate) choice.offer(**candidate);
  }
  if (!choice.chosen()) return false;
  auto db = SqliteDb::open(choice.chosen()->path, SqliteOpen::ReadOnly);
  if (!db) return fail(QuarantineError::sqlite(db.error()));
  auto columns = table_has_columns(*db, "threads", {"id", "is_pinned"});
  if (!columns) return fail(columns.error());
  if (!*columns) return false;
  return codex_thread_is_pinned(*db, session_id);
}

QStatus check_codex_pins(const fs::path& codex_home, std::string_view session_id) {
  auto global = global_state_pins(codex_home, session_id);
  if (!global) return fail(global.error());
  if (*global) return fail(ErrorKind::CodexPinned);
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

  auto id = new_operation_id();
  if (!id) return fail(id.error());
  const fs::path entry = entry_folder(store_root, *id);
  const fs::path payload = entry / kFilePayloadName;

  if (auto ok = create_directories_synced(entry); !ok) return fail(ok.error());
  p.crash_point("quarantine.after_entry_dir");

  // The session file is never read through a link: it was just checked to be none.
  auto source_digest = blake3_file_hex(record.source_path, OpenMode::ReadNoFollow);
  if (!source_digest) return fail(source_digest.error());
  p.crash_point("quarantine.after_source_hash");

  if (auto ok = copy_file_synced(record.source_path, payload, OpenMode::ReadNoFollow); !ok) return fail(ok.error());
  p.crash_point("quarantine.after_payload_fsync");

  auto copy_digest = blake3_file_hex(payload);
  if (!copy_digest) return fail(copy_digest.error());
  if (*copy_digest != *source_digest) return fail(ErrorKind::VerifyFailed);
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
  m.session_modified_millis = session_millis_from_filetime(record.last_activity);
  m.bytes = record.bytes;
  m.blake3 = *source_digest;
  m.payload = std::string(kFilePayloadName);
  m.cursor = std::nullopt;
  if (auto ok = write_manifest(entry, m); !ok) return fail(ok.error());
  p.crash_point("quarantine.after_preparing_manifest");

  // The file may have changed, or been pinned, while it was copied.
  if (auto ok = ensure_codex_not_pinned(record); !ok) return fail(ok.error());
  if (auto ok = verify_source_unchanged(record); !ok) return fail(ok.error());
  p.crash_point("quarantine.after_recheck");

  if (auto ok = remove_session_file(record.source_path, kStillExistsAfterQuarantine); !ok) return fail(ok.error());
  p.crash_point("quarantine.after_source_unlink");
  if (auto ok = sync_parent(record.source_path); !ok) return fail(ok.error());
  p.crash_point("quarantine.after_source_dir_fsync");

  m.state = ManifestState::Quarantined;
  if (auto ok = write_manifest(entry, m); !ok) return fail(ok.error());
  p.crash_point("quarantine.after_quarantined_manifest");
  return m;
}

QStatus delete_file_session_permanently(const SessionRecord& record) {
  Platform& p = current_platform();
  if (auto ok = actionable_guard(record); !ok) return ok;
  if (auto ok = ensure_codex_not_pinned(record); !ok) return ok;
  if (auto ok = verify_source_unchanged(record); !ok) return ok;
  p.crash_point("delete.after_recheck");
  if (auto ok = remove_session_file(record.source_path, kStillExistsAfterDelete); !ok) return ok;
  p.crash_point("delete.after_unlink");
  return {};
}

}  // namespace kestrove
