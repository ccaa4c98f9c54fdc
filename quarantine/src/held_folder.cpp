/*
 * Opens, creates, walks and removes folders through held descriptors. It checks by device and
 * inode that a name still refers to the object already held, so a folder swapped for a link or
 * another folder between lookup and use fails as ReparseOrLink. open_checked_folder anchors a path
 * inside a root. The other functions then work relative to a held descriptor. Walks and removals
 * past kMaxDepth levels fail with ELOOP.
 */
#include "quarantine/held_folder.hpp"

#include <cerrno>
#include <vector>

namespace kestrove {

namespace {

constexpr int kMaxDepth = 256;
// How often one name is looked at again when it changed kind while being removed.
constexpr int kRemoveAttempts = 8;

// ENOTDIR counts as gone: a component on the way is no longer a folder, so the name cannot exist.
bool is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }

// Identity is the device and inode pair, so the same object reached by two names compares equal.
bool same_object(const FileMeta& a, const FileMeta& b) { return a.device == b.device && a.inode == b.inode; }

// Visits one folder's entries in listing order, each before its contents. The first failure,
// whether from the visitor or from a call, ends the whole walk. For example, prefix "a" and entry
// "b" give the relative path "a/b".
QStatus walk_level(int folder_fd, const std::string& prefix, int depth,
                   const std::function<QStatus(const HeldEntry&)>& visit) {
  if (depth > kMaxDepth) return fail_errno(ELOOP);
  Platform& p = current_platform();
  auto entries = p.list_dir_fd(folder_fd);
  if (!entries) return fail_errno(entries.error().code);
  for (const DirEntry& e : *entries) {
    auto meta = p.lstat_at(folder_fd, e.name);
    if (!meta) return fail_errno(meta.error().code);
    const std::string relative = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (auto ok = visit(HeldEntry{folder_fd, e.name, relative, *meta}); !ok) return ok;
    if (!meta->is_directory()) continue;
    auto sub = open_folder_at(folder_fd, e.name);
    if (!sub) return fail(sub.error());
    // The folder just opened must be the one lstat described; a swap in between would otherwise
    // send the walk somewhere else.
    auto held = p.fstat(sub->fd());
    if (!held) return fail_errno(held.error().code);
    if (!same_object(*held, *meta)) return fail(ErrorKind::ReparseOrLink);
    if (auto ok = walk_level(sub->fd(), relative, depth + 1, visit); !ok) return ok;
  }
  return {};
}

// Removes a name and, for a folder, everything below it. A name that changed kind between the
// lstat and the removal is looked at again, up to kRemoveAttempts times. ENOENT at any step counts
// as success.
QStatus remove_entry_at(int dir_fd, std::string_view name, int depth) {
  if (depth > kMaxDepth) return fail_errno(ELOOP);
  Platform& p = current_platform();
  int last_error = 0;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    auto meta = p.lstat_at(dir_fd, name);
    if (!meta) {
      if (is_not_found(meta.error().code)) return {};
      return fail_errno(meta.error().code);
    }
    if (!meta->is_directory()) {
      auto gone = p.unlink_at(dir_fd, name);
      if (gone || gone.error().code == ENOENT) return {};
      // EISDIR: it became a folder since the lstat.
      last_error = gone.error().code;
      // Some systems answer unlink of a folder with EPERM rather than EISDIR, so both mean "look
      // again".
      if (last_error != EISDIR && last_error != EPERM) return fail_errno(last_error);
      continue;
    }
    auto sub = p.open_dir_at(dir_fd, name);
    if (!sub) {
      last_error = sub.error().code;
      if (last_error == ENOENT) return {};
      if (last_error != ELOOP && last_error != ENOTDIR) return fail_errno(last_error);
      continue;  // swapped for a link or a file meanwhile: removed as what it is now
    }
    FileHandle folder(*sub);
    auto entries = p.list_dir_fd(folder.fd());
    if (!entries) return fail_errno(entries.error().code);
    for (const DirEntry& e : *entries) {
      // Contents go first because rmdir needs an empty folder; the first failure leaves the
      // partial tree in place.
      if (auto ok = remove_entry_at(folder.fd(), e.name, depth + 1); !ok) return ok;
    }
    auto removed = p.rmdir_at(dir_fd, name);
    if (removed || removed.error().code == ENOENT) return {};
    // ENOTDIR: the name is a link now; ENOTEMPTY: something was added meanwhile.
    last_error = removed.error().code;
    // EEXIST is the other code POSIX allows for a non-empty folder.
    if (last_error != ENOTDIR && last_error != ENOTEMPTY && last_error != EEXIST) return fail_errno(last_error);
  }
  return fail_errno(last_error != 0 ? last_error : EAGAIN);
}

}  // namespace

// The folder is opened before the path is checked. The canonical path's stat must then match the
// held descriptor, so a path changed after the checks cannot substitute a different folder.
QResult<FileHandle> open_checked_folder(const fs::path& folder, const fs::path& root) {
  Platform& p = current_platform();
  auto dir = FileHandle::open_dir(folder);
  if (!dir) {
    int code = dir.error().code;
    if (code == ELOOP || code == ENOTDIR) return fail(ErrorKind::ReparseOrLink);
    return fail_errno(code);
  }
  // Checked again now that the descriptor is held: its folder is the one the path names, inside
  // the root.
  auto canonical_root = canonical_or_none(root);
  // A root that cannot be made canonical holds nothing, so every folder counts as outside it.
  if (!canonical_root) return fail(ErrorKind::OutsideAllowedRoot);
  auto canonical = p.realpath(folder);
  if (!canonical) return fail_errno(canonical.error().code);
  if (!path_is_inside(*canonical, *canonical_root)) return fail(ErrorKind::OutsideAllowedRoot);
  auto named = p.stat(*canonical);
  if (!named) return fail_errno(named.error().code);
  auto held = p.fstat(dir->fd());
  if (!held) return fail_errno(held.error().code);
  if (!same_object(*held, *named)) return fail(ErrorKind::ReparseOrLink);
  return std::move(*dir);
}

QResult<FileHandle> open_folder_at(int dir_fd, std::string_view name) {
  auto fd = current_platform().open_dir_at(dir_fd, name);
  if (!fd) {
    int code = fd.error().code;
    if (code == ELOOP || code == ENOTDIR) return fail(ErrorKind::ReparseOrLink);
    return fail_errno(code);
  }
  return FileHandle(*fd);
}

QResult<FileHandle> make_folder_at(int dir_fd, std::string_view name) {
  // An existing name fails with the mkdir error; the new folder is then opened by name, with
  // errors mapped as open_folder_at maps them.
  if (auto ok = current_platform().mkdir_at(dir_fd, name); !ok) return fail_errno(ok.error().code);
  return open_folder_at(dir_fd, name);
}

// lstat means a link at the name never matches the held folder; any failed lookup gives false.
bool folder_is_at(int dir_fd, std::string_view name, int held_fd) {
  Platform& p = current_platform();
  auto named = p.lstat_at(dir_fd, name);
  auto held = p.fstat(held_fd);
  return named && held && named->is_directory() && same_object(*named, *held);
}

bool folder_is_named(const fs::path& folder, int held_fd) {
  Platform& p = current_platform();
  // stat follows links, so a path whose final link leads to the held folder still matches.
  auto named = p.stat(folder);
  auto held = p.fstat(held_fd);
  return named && held && named->is_directory() && same_object(*named, *held);
}

QStatus write_new_file_at(int dir_fd, std::string_view name, std::string_view contents,
                          const std::optional<FileTime>& modified, const std::optional<std::uint32_t>& permissions) {
  Platform& p = current_platform();
  // CreateNew refuses an existing name. The time is set after the write, which would otherwise
  // change it. fsync and a checked close make a late write error surface here.
  auto fd = p.open_at(dir_fd, name, OpenMode::CreateNew);
  if (!fd) return fail_errno(fd.error().code);
  FileHandle file(*fd);
  if (!contents.empty()) {
    if (auto w = p.write_all(file.fd(), contents.data(), contents.size()); !w) return fail_errno(w.error().code);
  }
  if (modified) {
    if (auto t = p.set_mtime(file.fd(), modified->seconds, modified->nanoseconds); !t) return fail_errno(t.error().code);
  }
  if (permissions) {
    if (auto m = p.set_mode(file.fd(), *permissions); !m) return fail_errno(m.error().code);
  }
  if (auto s = p.fsync(file.fd()); !s) return fail_errno(s.error().code);
  if (auto c = file.close(); !c) return fail_errno(c.error().code);
  return {};
}

QStatus walk_folder_at(int folder_fd, const std::function<QStatus(const HeldEntry&)>& visit) {
  // The held folder itself is depth 0, so its entries start at depth 1.
  return walk_level(folder_fd, std::string(), 1, visit);
}

// The named folder counts as the walk's held folder does: its entries are at depth 1.
QStatus remove_tree_at(int dir_fd, std::string_view name) { return remove_entry_at(dir_fd, name, 0); }

}  // namespace kestrove
