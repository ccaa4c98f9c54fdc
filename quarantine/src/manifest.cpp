/*
 * Converts quarantine entry manifests to and from JSON text, writes them into entry folders, lists
 * the stored entries and checks a manifest's recorded paths against the folders the program
 * expects. Writing serializes first, then writes a new temporary file, syncs it and renames it
 * over manifest.json, so readers see the old manifest or the new one and never a partial one.
 * Reading goes through a strict JSON parse and then per-key checks that reject wrong types, nulls
 * where not allowed, unknown names and out-of-range numbers. Listing resolves the store folder,
 * reads each entry's manifest, with the temporary file as a fallback, and skips any entry that
 * fails.
 */
#include "quarantine/manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "quarantine/entry_lock.hpp"
#include "quarantine/strict_json.hpp"

namespace kestrove {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Indexed by the ManifestState value: the reader casts a position in this table to the enum and
// the writer looks names up by it. The static_assert checks only the count, so the order must
// follow the enum by hand.
constexpr std::string_view kStateNames[] = {"preparing", "quarantined", "purging", "purged", "restored"};
static_assert(std::size(kStateNames) == kManifestStateCount);
// The reader casts a position in this table to AgentSource, so the order must follow that enum.
constexpr std::string_view kAgentNames[] = {"Codex", "ClaudeCode", "Cursor"};
static_assert(std::size(kAgentNames) == kAgentSourceCount);

// ---- writing ----

bool path_ok(const fs::path& p) { return is_valid_utf8(p.native()); }
// An absent path has nothing to check, so it counts as valid.
bool path_ok(const std::optional<fs::path>& p) { return !p || path_ok(*p); }

// An absent path is written as JSON null, so the key is present in every manifest.
ordered_json path_value(const std::optional<fs::path>& p) { return p ? ordered_json(p->native()) : ordered_json(nullptr); }

template <class T>
ordered_json optional_value(const std::optional<T>& v) {
  // Same rule as path_value for any optional value: absent becomes null and the key is still
  // written.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// ---- reading ----

// A read failure with its reason; the listing drops it, so the words only help a developer.
Unexpected<QuarantineError> bad(std::string message) { return fail(QuarantineError::json(std::move(message))); }

enum class Need : std::uint8_t { Required, Defaulted, Optional };

// The member or nullptr when missing. `need` decides what a missing member or a null means:
// Required rejects both, Defaulted accepts a missing one but rejects null, Optional accepts both.
QResult<const json*> member(const json& object, const char* key, Need need) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (need == Need::Required) return bad(std::string("missing key \"") + key + "\"");
    return static_cast<const json*>(nullptr);
  }
  if (it->is_null()) {
    if (need != Need::Optional) return bad(std::string("null value for key \"") + key + "\"");
    return static_cast<const json*>(nullptr);
  }
  // Points into `object`, so it is only usable while that JSON value lives.
  return &*it;
}

QResult<std::string> string_value(const json& v, const char* key) {
  // Nothing is converted: a number or boolean under a string key is an error.
  if (!v.is_string()) return bad(std::string("key \"") + key + "\" is not a string");
  return v.get<std::string>();
}

// A non-negative integer written without fraction or exponent that fits in 64 bits.
QResult<std::uint64_t> unsigned_value(const json& v, const char* key) {
  // The library reports a non-negative integer literal as unsigned. A value with a fraction or
  // exponent such as 2.0 is a float and fails both tests.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // "-0" parses as a signed integer equal to zero and is accepted as 0, while -3 falls through to
  // the error.
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return std::uint64_t{0};  // "-0"
  return bad(std::string("key \"") + key + "\" is not a non-negative 64-bit integer");
}

// An exact name as a string, or an object whose one member is that name with a null value.
std::optional<std::size_t> name_index(const json& v, const std::string_view* names, std::size_t count) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = v.get_ptr<const std::string*>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = &v.begin().key();
  }
  if (name == nullptr) return std::nullopt;
  // A linear scan in which the returned index is the name's position in the table, and any other
  // spelling or case gives nullopt.
  for (std::size_t i = 0; i < count; ++i) {
    if (*name == names[i]) return i;
  }
  return std::nullopt;
}

QResult<std::string> required_string(const json& o, const char* key) {
  auto m = member(o, key, Need::Required);
  if (!m) return fail(m.error());
  return string_value(**m, key);
}

QResult<std::string> defaulted_string(const json& o, const char* key) {
  auto m = member(o, key, Need::Defaulted);
  if (!m) return fail(m.error());
  // A missing key gives an empty string, while a null has already been rejected by member.
  if (*m == nullptr) return std::string();
  return string_value(**m, key);
}

QResult<std::optional<std::string>> optional_string(const json& o, const char* key) {
  auto m = member(o, key, Need::Optional);
  if (!m) return fail(m.error());
  // A missing key and a null both give an empty optional, so the two cannot be told apart after
  // reading.
  if (*m == nullptr) return std::optional<std::string>();
  auto s = string_value(**m, key);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

QResult<std::optional<std::uint64_t>> optional_unsigned(const json& o, const char* key) {
  auto m = member(o, key, Need::Optional);
  if (!m) return fail(m.error());
  if (*m == nullptr) return std::optional<std::uint64_t>();
  auto u = unsigned_value(**m, key);
  if (!u) return fail(u.error());
  return std::optional<std::uint64_t>(*u);
}

QResult<UtcTime> time_value(const json& v, const char* key) {
  auto s = string_value(v, key);
  if (!s) return fail(s.error());
  auto t = parse_rfc3339(*s);
  if (!t) return bad(std::string("key \"") + key + "\" is not an RFC 3339 date and time");
  return *t;
}

// Takes the string by value so its text moves into the path without a copy.
std::optional<fs::path> to_path(std::optional<std::string> s) {
  if (!s) return std::nullopt;
  return fs::path(std::move(*s));
}

// Evaluates `expr` once into `var_r`, returns its error at once on failure, and otherwise binds
// the moved value to `var`. Each use declares two locals, so a name can be used once per scope.
#define KRV_TRY(var, expr)               \
  auto var##_r = (expr);                 \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

QResult<CursorManifestData> read_cursor(const json& o) {
  // The three root paths below are required strings, while both transcript folders may be missing
  // or null.
  if (!o.is_object()) return bad("key \"cursor\" is not an object");
  CursorManifestData c;
  KRV_TRY(database, required_string(o, "database"));
  KRV_TRY(global_storage_root, required_string(o, "global_storage_root"));
  KRV_TRY(projects_root, required_string(o, "projects_root"));
  KRV_TRY(transcript_dir, optional_string(o, "transcript_dir"));
  KRV_TRY(staged, optional_string(o, "staged_transcript_dir"));
  c.database = database;
  c.global_storage_root = global_storage_root;
  c.projects_root = projects_root;
  c.transcript_dir = to_path(std::move(transcript_dir));
  c.staged_transcript_dir = to_path(std::move(staged));
  return c;
}

// Reads keys one at a time and returns the first failure. Keys it does not know are ignored, not
// rejected.
QResult<Manifest> read_manifest_object(const json& o) {
  if (!o.is_object()) return bad("a manifest must be a JSON object");
  Manifest m;

  KRV_TRY(schema, member(o, "schema_version", Need::Required));
  KRV_TRY(schema_value, unsigned_value(*schema, "schema_version"));
  // The value is read as 64 bits and then narrowed: 4294967295 is accepted, while 4294967296 is
  // rejected here instead of wrapping.
  if (schema_value > 0xFFFFFFFFull) return bad("key \"schema_version\" does not fit in 32 bits");
  m.schema_version = static_cast<std::uint32_t>(schema_value);

  KRV_TRY(id_text, required_string(o, "operation_id"));
  auto id = Uuid::parse(id_text);
  if (!id) return bad("key \"operation_id\" is not a UUID");
  m.operation_id = *id;

  KRV_TRY(created, member(o, "created_at", Need::Required));
  KRV_TRY(created_at, time_value(*created, "created_at"));
  m.created_at = created_at;

  // Missing or null leaves restored_at unset, while a present value must be a valid time.
  KRV_TRY(restored, member(o, "restored_at", Need::Optional));
  if (restored != nullptr) {
    KRV_TRY(restored_at, time_value(*restored, "restored_at"));
    m.restored_at = restored_at;
  }

  KRV_TRY(state, member(o, "state", Need::Required));
  // The state may be a plain string or the single-member object form accepted by name_index.
  auto state_index = name_index(*state, kStateNames, std::size(kStateNames));
  if (!state_index) return bad("key \"state\" is not a known state");
  m.state = static_cast<ManifestState>(*state_index);

  KRV_TRY(agent, member(o, "agent", Need::Required));
  auto agent_index = name_index(*agent, kAgentNames, std::size(kAgentNames));
  if (!agent_index) return bad("key \"agent\" is not a known agent");
  m.agent = static_cast<AgentSource>(*agent_index);

  KRV_TRY(session_id, required_string(o, "session_id"));
  m.session_id = std::move(session_id);
  KRV_TRY(title, defaulted_string(o, "title"));
  m.title = std::move(title);
  KRV_TRY(project_label, defaulted_string(o, "project_label"));
  m.project_label = std::move(project_label);
  KRV_TRY(project_path, optional_string(o, "project_path"));
  m.project_path = to_path(std::move(project_path));

  // Defaulted: a missing key keeps the Manifest default, while null or a non-boolean is rejected.
  KRV_TRY(pinned, member(o, "pinned", Need::Defaulted));
  if (pinned != nullptr) {
    if (!pinned->is_boolean()) return bad("key \"pinned\" is not a boolean");
    m.pinned = pinned->get<bool>();
  }

  KRV_TRY(source, required_string(o, "source"));
  m.source = source;
  KRV_TRY(allowed_root, required_string(o, "allowed_root"));
  m.allowed_root = allowed_root;
  KRV_TRY(source_millis, optional_unsigned(o, "source_modified_millis"));
  m.source_modified_millis = source_millis;
  KRV_TRY(permissions, optional_unsigned(o, "source_permissions"));
  if (permissions) {
    // Only what the writer records; anything more was not written by this program.
    if (*permissions > kRecordedPermissionBits) {
      return bad("key \"source_permissions\" is not a set of permission bits");
    }
    m.source_permissions = static_cast<std::uint32_t>(*permissions);
  }
  KRV_TRY(session_millis, optional_unsigned(o, "session_modified_millis"));
  m.session_modified_millis = session_millis;

  // The full 64-bit range is accepted here, with no narrowing as for schema_version.
  KRV_TRY(bytes, member(o, "bytes", Need::Required));
  KRV_TRY(bytes_value, unsigned_value(*bytes, "bytes"));
  m.bytes = bytes_value;

  KRV_TRY(blake3, required_string(o, "blake3"));
  m.blake3 = std::move(blake3);
  KRV_TRY(payload, required_string(o, "payload"));
  m.payload = std::move(payload);

  // Presence is not tied to the agent at this point; validate_manifest_paths later requires cursor
  // data exactly for Cursor entries.
  KRV_TRY(cursor, member(o, "cursor", Need::Optional));
  if (cursor != nullptr) {
    KRV_TRY(cursor_data, read_cursor(*cursor));
    m.cursor = std::move(cursor_data);
  }
  return m;
}

#undef KRV_TRY

// The next readable manifest of an entry folder: manifest.json, or manifest.json.tmp only when
// manifest.json cannot be opened. One over the size limit is invalid: its temporary file is not
// tried.
std::optional<Manifest> next_entry_manifest(const fs::path& entry_dir) {
  using Stage = SmallFileFailure::Stage;
  auto text = read_small_file(entry_dir / kManifestFileName, kManifestSizeLimit, "manifest");
  if (!text && (text.error().stage == Stage::Metadata || text.error().stage == Stage::Open)) {
    text = read_small_file(entry_dir / kManifestTempName, kManifestSizeLimit, "manifest");
  }
  // Every read or parse failure is reduced to "no manifest", so the listing skips the entry
  // without reporting why.
  if (!text) return std::nullopt;
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// The expected staged folder name: kStagedPrefix followed by the operation id's text.
std::string cursor_staged_name(const Uuid& id) { return std::string(kStagedPrefix) + id.str(); }

bool no_nul(const fs::path& p) { return p.native().find('\0') == std::string::npos; }
bool no_nul(const std::optional<fs::path>& p) { return !p || no_nul(*p); }

// The Cursor paths are checked only when cursor data is present; the optional ones pass when
// absent.
bool paths_without_nul(const Manifest& m) {
  return no_nul(m.source) && no_nul(m.allowed_root) && no_nul(m.project_path) &&
         (!m.cursor || (no_nul(m.cursor->database) && no_nul(m.cursor->global_storage_root) &&
                        no_nul(m.cursor->projects_root) && no_nul(m.cursor->transcript_dir) &&
                        no_nul(m.cursor->staged_transcript_dir)));
}

}  // namespace

// An enum value past the table gives an empty view, which manifest_json_text treats as an unknown
// state.
std::string_view manifest_state_name(ManifestState state) {
  auto i = static_cast<std::size_t>(state);
  return i < std::size(kStateNames) ? kStateNames[i] : std::string_view();
}

// All checks that can fail run before any JSON is built, so a failure returns only an error and
// never partial text.
QResult<std::string> manifest_json_text(const Manifest& m) {
  const bool paths_valid = path_ok(m.project_path) && path_ok(m.source) && path_ok(m.allowed_root) &&
                           (!m.cursor || (path_ok(m.cursor->database) && path_ok(m.cursor->global_storage_root) &&
                                          path_ok(m.cursor->projects_root) && path_ok(m.cursor->transcript_dir) &&
                                          path_ok(m.cursor->staged_transcript_dir)));
  // A path that is not valid UTF-8 could not be written as a JSON string and read back as the same
  // path.
  if (!paths_valid) return fail(QuarantineError::json(std::string(kInvalidPathText)));

  auto created = format_rfc3339(m.created_at);
  std::optional<std::string> restored;
  if (m.restored_at) {
    restored = format_rfc3339(*m.restored_at);
    if (!restored) return fail(QuarantineError::json("restored_at is out of the writable range"));
  }
  if (!created) return fail(QuarantineError::json("created_at is out of the writable range"));
  const auto state = manifest_state_name(m.state);
  const auto agent = agent_name(m.agent);
  if (state.empty() || agent.empty()) return fail(QuarantineError::json("unknown state or agent"));

  // ordered_json keeps insertion order, so the file lists keys in the order of the assignments
  // below.
  ordered_json o = ordered_json::object();
  o["schema_version"] = m.schema_version;
  o["operation_id"] = m.operation_id.str();
  o["created_at"] = *created;
  o["restored_at"] = optional_value(restored);
  o["state"] = std::string(state);
  o["agent"] = std::string(agent);
  o["session_id"] = m.session_id;
  o["title"] = m.title;
  o["project_label"] = m.project_label;
  o["project_path"] = path_value(m.project_path);
  o["pinned"] = m.pinned;
  o["source"] = m.source.native();
  o["allowed_root"] = m.allowed_root.native();
  o["source_modified_millis"] = optional_value(m.source_modified_millis);
  // Left out when not recorded: the manifests of entries stored before it stay as they were.
  if (m.source_permissions) {
    // The same bound as the reader's, so any manifest this writes can be read back.
    if (*m.source_permissions > kRecordedPermissionBits) {
      return fail(QuarantineError::json("source_permissions holds more than permission bits"));
    }
    o["source_permissions"] = *m.source_permissions;
  }
  o["session_modified_millis"] = optional_value(m.session_modified_millis);
  o["bytes"] = m.bytes;
  o["blake3"] = m.blake3;
  o["payload"] = m.payload;
  if (m.cursor) {
    ordered_json c = ordered_json::object();
    c["database"] = m.cursor->database.native();
    c["global_storage_root"] = m.cursor->global_storage_root.native();
    c["projects_root"] = m.cursor->projects_root.native();
    c["transcript_dir"] = path_value(m.cursor->transcript_dir);
    c["staged_transcript_dir"] = path_value(m.cursor->staged_transcript_dir);
    o["cursor"] = std::move(c);
  } else {
    // A non-Cursor entry still writes the key, as null, so the file always has the same set of
    // keys.
    o["cursor"] = nullptr;
  }
  try {
    // Indent of 2 with non-ASCII text kept as is; the strict handler throws on invalid UTF-8 in
    // any string, such as a title, instead of replacing bytes.
    return o.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // A text field that is not valid UTF-8.
    return fail(QuarantineError::json(e.what()));
  }
}

QResult<Manifest> parse_manifest(std::string_view text) {
  // Any error from the strict parse is returned as it is, before any key is read.
  auto value = parse_strict_json(text, DuplicateKeys::Anywhere);
  if (!value) return fail(value.error());
  return read_manifest_object(*value);
}

QStatus write_manifest(const fs::path& entry_dir, const Manifest& manifest) {
  // The lock stays in `lock` for the whole write, and a failure to take it returns before any file
  // is touched.
  auto lock = EntryLock::acquire(entry_dir);
  if (!lock) return fail(lock.error());
  return write_manifest(*lock, manifest);
}

// Order: serialize, deal with any leftover temporary file, create the temporary file, write the
// text and a newline, sync, close, rename over manifest.json, then sync the folder. The crash
// points mark the steps between.
QStatus write_manifest(const EntryLock& lock, const Manifest& manifest) {
  Platform& platform = current_platform();
  const fs::path& entry_dir = lock.path();
  const fs::path final_path = entry_dir / kManifestFileName;
  const fs::path temp_path = entry_dir / kManifestTempName;

  // Serializing first means an invalid manifest fails without touching any file in the entry
  // folder.
  auto text = manifest_json_text(manifest);
  if (!text) return fail(text.error());

  // A leftover temporary file is never written through: it may be a hard link to a file outside
  // the store (a backup made with `cp -al`) or a link. Its name goes and a new file is made.
  auto leftover = platform.lstat(temp_path);
  if (leftover) {
    auto current = platform.lstat(final_path);
    // Only "no such file" means manifest.json is absent; any other lstat failure stops the write.
    if (!current && current.error().code != ENOENT) return fail_errno(current.error().code);
    if (current) {
      if (auto u = platform.unlink(temp_path); !u) return fail_errno(u.error().code);
    } else {
      // Without manifest.json the listing reads this file; under its final name it still does,
      // so a failure below cannot hide the entry.
      if (auto r = platform.rename_noreplace(temp_path, final_path); !r) return fail_errno(r.error().code);
    }
  } else if (leftover.error().code != ENOENT) {
    return fail_errno(leftover.error().code);
  }
  // CreateNew refuses an existing file, which the step above has moved or removed, so the text
  // always goes into a freshly made file.
  auto file = FileHandle::open(temp_path, OpenMode::CreateNew);
  if (!file) return fail_errno(file.error().code);

  if (auto w = platform.write_all(file->fd(), text->data(), text->size()); !w) {
    return fail(QuarantineError::json(os_error_text(w.error().code)));
  }
  platform.crash_point("manifest.after_temp_text");
  // The newline goes after the JSON text, which ends without one.
  if (auto w = platform.write_all(file->fd(), "\n", 1); !w) return fail_errno(w.error().code);
  // The data is synced before the rename, so after a crash manifest.json cannot name a file whose
  // content never reached the disk.
  if (auto s = platform.fsync(file->fd()); !s) return fail_errno(s.error().code);
  if (auto c = file->close(); !c) return fail_errno(c.error().code);
  platform.crash_point("manifest.after_temp_fsync");

  // A POSIX rename replaces the old manifest atomically; deleting it first would open a window
  // with no manifest.json at all.
  if (auto r = platform.rename(temp_path, final_path); !r) return fail_errno(r.error().code);
  platform.crash_point("manifest.after_rename");
  // Syncing the folder makes the rename itself durable.
  if (auto s = platform.fsync_dir(entry_dir); !s) return fail_errno(s.error().code);
  return {};
}

std::vector<Manifest> list_quarantine(const fs::path& store_root) {
  std::vector<Manifest> manifests;
  // The writers reach the store through any link in its path (the store root or its quarantine
  // folder kept on another disk); the listing must see the entries where they landed.
  auto folder = current_platform().realpath(store_folder(store_root));
  // A missing or unresolvable store gives an empty list, not an error.
  if (!folder) return manifests;
  auto entries = current_platform().list_dir(*folder);
  if (!entries) return manifests;
  for (const DirEntry& entry : *entries) {
    if (auto m = next_entry_manifest(*folder / entry.name)) manifests.push_back(std::move(*m));
  }
  // Newest first, and stable, so entries with equal created_at keep the folder listing's order.
  std::stable_sort(manifests.begin(), manifests.end(),
                   [](const Manifest& a, const Manifest& b) { return a.created_at > b.created_at; });
  return manifests;
}

std::optional<fs::path> default_store_root() {
  Platform& platform = current_platform();
  // The per-user local application data folder is preferred, and the temporary folder is tried
  // only when that is unavailable.
  if (auto local = platform.local_app_data()) return *local / kStoreRootFolderName;
  // Only the platform's private per-user folder, never a shared temporary folder.
  if (auto temp = platform.temp_dir()) return *temp / kStoreRootFolderName;
  return std::nullopt;
}

fs::path store_folder(const fs::path& store_root) { return store_root / kStoreFolderName; }

// The entry folder is store_root / kStoreFolderName / the operation id's text.
fs::path entry_folder(const fs::path& store_root, const Uuid& id) { return store_folder(store_root) / id.str(); }

// On success returns the canonical entry folder. Any mismatch is reported as OutsideAllowedRoot,
// while a path that cannot be resolved gives the system's error.
QResult<fs::path> validate_manifest_paths(const Manifest& m, const fs::path& store_root) {
  Platform& platform = current_platform();
  // The system sees a path only up to a NUL byte, so the checks below would look at another path
  // than the one that is opened or removed.
  if (!paths_without_nul(m)) return fail(ErrorKind::OutsideAllowedRoot);
  const bool cursor_entry = m.agent == AgentSource::Cursor;
  // Cursor data must be present exactly for Cursor entries, and the payload name must match the
  // kind of entry.
  if (cursor_entry != m.cursor.has_value()) return fail(ErrorKind::OutsideAllowedRoot);
  if (m.payload != (cursor_entry ? kCursorPayloadName : kFilePayloadName)) return fail(ErrorKind::OutsideAllowedRoot);

  auto store = platform.realpath(store_folder(store_root));
  if (!store) return fail_errno(store.error().code);
  auto entry = platform.realpath(*store / m.operation_id.str());
  if (!entry) return fail_errno(entry.error().code);
  // The entry folder is resolved through links and must still lie inside the resolved store, so a
  // link named after the operation id that points elsewhere is refused.
  if (!path_is_inside(*entry, *store)) return fail(ErrorKind::OutsideAllowedRoot);

  auto home = platform.home_dir();
  if (!home) return fail(ErrorKind::OutsideAllowedRoot);

  if (!cursor_entry) {
    // A session file source must be a .jsonl file.
    if (!m.source.native().ends_with(".jsonl")) return fail(ErrorKind::OutsideAllowedRoot);
    auto root = canonical_or_none(m.allowed_root);
    if (!root) return fail(ErrorKind::OutsideAllowedRoot);
    // Reached only for non-Cursor agents: Codex uses codex_roots, and any other agent uses
    // claude_roots. The recorded root must equal one of them after both are made canonical.
    const auto roots = m.agent == AgentSource::Codex ? codex_roots(*home) : claude_roots(*home);
    const bool known = std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) {
      auto canon = canonical_or_none(r);
      return canon && canon->native() == root->native();
    });
    if (!known) return fail(ErrorKind::OutsideAllowedRoot);
    return *entry;
  }

  auto roaming = platform.roaming_app_data();
  const auto projects = cursor_roots(*home);
  if (!roaming || projects.empty()) return fail(ErrorKind::OutsideAllowedRoot);
  // The expected Cursor folder is built from the roaming application data folder.
  const fs::path global_storage = *roaming / "Cursor" / "User" / "globalStorage";
  const CursorManifestData& c = *m.cursor;
  // These are exact path comparisons without canonicalization: the database must be state.vscdb in
  // that folder and the projects root the first of cursor_roots.
  if (c.global_storage_root != global_storage || c.database != global_storage / "state.vscdb" ||
      c.projects_root != projects.front()) {
    return fail(ErrorKind::OutsideAllowedRoot);
  }
  // A staged folder must carry this entry's own staged name, while transcript_dir is not checked
  // here.
  if (c.staged_transcript_dir && c.staged_transcript_dir->filename().native() != cursor_staged_name(m.operation_id)) {
    return fail(ErrorKind::OutsideAllowedRoot);
  }
  return *entry;
}

}  // namespace kestrove
