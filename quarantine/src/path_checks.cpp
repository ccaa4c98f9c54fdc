#include "quarantine/path_checks.hpp"

#include <cerrno>
#include <vector>

namespace kestrove {

namespace {

// Non-empty components only: a trailing separator must not add a component.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// No parent: empty, or a path whose parent is itself ("/").
std::optional<fs::path> parent_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::nullopt;
  return parent;
}

std::string last_component(const fs::path& p) {
  auto parts = components(p);
  return parts.empty() ? std::string() : parts.back().native();
}

// Lstat of a checked path with the link test applied.
QResult<FileMeta> lstat_checked(const fs::path& path, ExpectKind expect) {
  auto meta = current_platform().lstat(path);
  if (!meta) return fail_errno(meta.error().code);
  if (auto ok = check_link_test(*meta, expect); !ok) return fail(ok.error());
  return *meta;
}

// The canonical form of a checked path; failure is Io with the system's error.
QResult<fs::path> canonical_checked(const fs::path& path) {
  auto canon = current_platform().realpath(path);
  if (!canon) return fail_errno(canon.error().code);
  return *canon;
}

bool is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }

}  // namespace

FileIdentity identity_from_meta(const FileMeta& meta) {
  FileIdentity id;
  id.modified_millis = millis_from_filetime(meta.mtime_filetime);
  id.size = meta.size;
  return id;
}

QResult<FileIdentity> file_identity(const fs::path& path) {
  auto meta = lstat_checked(path, ExpectKind::File);
  if (!meta) return fail(meta.error());
  return identity_from_meta(*meta);
}

QStatus check_link_test(const FileMeta& meta, ExpectKind expect) {
  // A FIFO, socket or device where a file is expected is refused like a link: opening one can
  // block or touch hardware.
  bool right_kind = expect == ExpectKind::File ? meta.is_regular() : meta.is_directory();
  if (!right_kind) return fail(ErrorKind::ReparseOrLink);
  return {};
}

bool path_is_inside(const fs::path& canonical_path, const fs::path& canonical_root) {
  auto root = components(canonical_root);
  auto path = components(canonical_path);
  if (root.empty() || root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i].native() != path[i].native()) return false;
  }
  return true;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  auto canon = current_platform().realpath(path);
  if (!canon) return std::nullopt;
  return *canon;
}

QStatus verify_source_unchanged(const SessionRecord& record) {
  auto root = canonical_or_none(record.allowed_root);
  if (!root) return fail(ErrorKind::OutsideAllowedRoot);

  auto meta = lstat_checked(record.source_path, ExpectKind::File);
  if (!meta) return fail(meta.error());

  auto canon = canonical_checked(record.source_path);
  if (!canon) return fail(canon.error());
  if (!path_is_inside(*canon, *root)) return fail(ErrorKind::OutsideAllowedRoot);
  // The scanner records canonical paths, so a difference means a link now lies on the way.
  if (canon->native() != record.source_path.native()) return fail(ErrorKind::ReparseOrLink);

  if (meta->size != record.source_identity.size) return fail(ErrorKind::SourceChanged);
  if (identity_from_meta(*meta).modified_millis != record.source_identity.modified_millis) {
    return fail(ErrorKind::SourceChanged);
  }
  return {};
}

QResult<std::optional<FileIdentity>> cursor_wal_identity_now(const fs::path& global_storage_root) {
  fs::path wal = global_storage_root / "state.vscdb-wal";
  auto exists = current_platform().stat(wal);
  if (!exists) {
    // Only "no such file" means absent; any other failure could hide a log with content.
    if (is_not_found(exists.error().code)) return std::optional<FileIdentity>();
    return fail_errno(exists.error().code);
  }
  auto id = file_identity(wal);
  if (!id) return fail(id.error());
  // A read-only open of a WAL database leaves an empty log behind; it holds no frames.
  if (id->size == 0) return std::optional<FileIdentity>();
  return std::optional<FileIdentity>(*id);
}

QStatus verify_cursor_db_unchanged(const FileIdentity& expected_database, const CursorStoreContext& context) {
  auto root = canonical_or_none(context.global_storage_root);
  if (!root) return fail(ErrorKind::OutsideAllowedRoot);

  auto first = lstat_checked(context.database, ExpectKind::File);
  if (!first) return fail(first.error());

  auto canon = canonical_checked(context.database);
  if (!canon) return fail(canon.error());
  if (!path_is_inside(*canon, *root)) return fail(ErrorKind::OutsideAllowedRoot);

  auto again = lstat_checked(context.database, ExpectKind::File);
  if (!again) return fail(again.error());
  FileIdentity now = identity_from_meta(*again);
  if (now.size != expected_database.size || now.modified_millis != expected_database.modified_millis) {
    return fail(ErrorKind::SourceChanged);
  }

  auto wal_now = cursor_wal_identity_now(context.global_storage_root);
  if (!wal_now) return fail(wal_now.error());
  std::optional<FileIdentity> wal_then = context.wal_identity;
  if (wal_then && wal_then->size == 0) wal_then.reset();  // empty at scan time: absent then too
  if (wal_now->has_value() != wal_then.has_value()) return fail(ErrorKind::SourceChanged);
  if (wal_now->has_value() && **wal_now != *wal_then) return fail(ErrorKind::SourceChanged);
  return {};
}

QResult<std::string> relative_path_string(const fs::path& relative) {
  auto check = [](const fs::path& p) -> bool {
    if (p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& c : p) {
      if (c == "..") return false;
    }
    return true;
  };
  if (!check(relative)) return fail(ErrorKind::OutsideAllowedRoot);
  std::string text = path_to_lossy(relative);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // "\" is an ordinary name byte here, so a name like "..\x" only becomes a step out of the folder
  // after the replacement: check the text that will be used again.
  if (text.empty() || !check(fs::path(text))) return fail(ErrorKind::OutsideAllowedRoot);
  return text;
}

namespace {
struct CheckedFolder {
  fs::path canonical;
  fs::path canonical_root;
};

// The first three steps the staged and transcript folder checks share: the projects root made
// canonical (else OutsideAllowedRoot), the folder's own metadata (a folder, not a link), and the
// folder made canonical (else Io).
QResult<CheckedFolder> checked_folder_below(const fs::path& folder, const fs::path& projects_root) {
  auto root = canonical_or_none(projects_root);
  if (!root) return fail(ErrorKind::OutsideAllowedRoot);

  auto meta = lstat_checked(folder, ExpectKind::Folder);
  if (!meta) return fail(meta.error());

  auto canon = canonical_checked(folder);
  if (!canon) return fail(canon.error());
  return CheckedFolder{std::move(*canon), std::move(*root)};
}
}  // namespace

QStatus validate_staged_dir(const fs::path& staged, const fs::path& projects_root) {
  auto checked = checked_folder_below(staged, projects_root);
  if (!checked) return fail(checked.error());
  const fs::path& canon = checked->canonical;

  std::string name = last_component(canon);
  if (path_is_inside(canon, checked->canonical_root) && is_valid_utf8(name) && name.starts_with(kStagedPrefix)) {
    return {};
  }
  return fail(ErrorKind::OutsideAllowedRoot);
}

QStatus validate_target_within_root(const fs::path& target, const fs::path& root) {
  auto canon_root = canonical_or_none(root);
  if (!canon_root) return fail(ErrorKind::OutsideAllowedRoot);

  auto current = parent_of(target);
  if (!current) return fail(ErrorKind::OutsideAllowedRoot);
  while (!current_platform().stat(*current)) {
    current = parent_of(*current);
    if (!current) return fail(ErrorKind::OutsideAllowedRoot);
  }

  auto canon = canonical_checked(*current);
  if (!canon) return fail(canon.error());
  if (!path_is_inside(*canon, *canon_root)) return fail(ErrorKind::OutsideAllowedRoot);
  return {};
}

QStatus validate_transcript_dir(const fs::path& folder, const fs::path& projects_root, std::string_view session_id) {
  auto checked = checked_folder_below(folder, projects_root);
  if (!checked) return fail(checked.error());
  const fs::path& canon = checked->canonical;

  std::string name = last_component(canon);
  auto parent = parent_of(canon);
  bool parent_ok = parent && last_component(*parent) == "agent-transcripts";
  if (path_is_inside(canon, checked->canonical_root) && is_valid_utf8(name) && name == session_id && parent_ok) {
    return {};
  }
  return fail(ErrorKind::OutsideAllowedRoot);
}

}  // namespace kestrove
