#include "platform/walk.hpp"

#include <cerrno>
#include <string>
#include <string_view>

namespace kestrove {

namespace {
// Folders this deep and deeper are walked by path alone, so that a deep tree cannot use up the
// process's descriptors.
constexpr int kHeldFolderDepth = 64;
// `dir / name` for a name of one component, built as one string: a path would build its list of
// components for every entry, much the dearer way.
std::string child_path(const std::string& d, const std::string& name) {
  std::string s;
  s.reserve(d.size() + 1 + name.size());
  s.append(d);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

}  // namespace

void walk_tree(const fs::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error) {
  Platform& p = current_platform();
  // Pre-order, in listing order: a folder is entered as soon as it is met. An explicit stack keeps
  // deep trees off the call stack; each level holds its listing and, near the root, a handle of
  // its folder (entries are then looked at relative to it).
  struct Frame {
    std::string dir;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    int depth = 1;
    FileHandle handle;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::string_view dir_text, int depth) {
    const fs::path dir(dir_text);
    auto entries = p.list_dir(dir);
    if (!entries) {
      if (on_error) on_error(dir, entries.error());
      return;
    }
    FileHandle handle;
    if (depth < kHeldFolderDepth) {
      if (auto opened = FileHandle::open_dir(dir)) handle = std::move(*opened);
    }
    stack.push_back(Frame{std::string(dir_text), std::move(*entries), 0, depth, std::move(handle)});
  };
  enter(root.native(), 1);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The name's memory goes back once it is used: a huge folder's listing shrinks as it is walked.
    const std::string name = std::move(top.entries[top.next++].name);
    WalkEntry w;
    w.path = child_path(top.dir, name);
    w.depth = top.depth;
    w.dir_fd = top.handle.valid() ? top.handle.fd() : -1;
    w.name = name;
    auto meta = w.dir_fd >= 0 ? p.lstat_at(w.dir_fd, name) : p.lstat(w.path.path());
    if (!meta) continue;  // vanished or unreadable: skip it
    w.meta = *meta;
    if (visit(w) && w.meta.is_directory()) enter(w.path.native(), w.depth + 1);  // may invalidate `top`
  }
}

SysStatus remove_tree(const fs::path& root) {
  Platform& p = current_platform();
  auto meta = p.lstat(root);
  if (!meta) return sys_error(meta.error().code);
  if (!meta->is_directory()) return p.unlink(root);
  auto entries = p.list_dir(root);
  if (!entries) return sys_error(entries.error().code);
  for (auto& e : *entries) {
    fs::path child = root / e.name;
    auto cm = p.lstat(child);
    if (!cm) {
      if (cm.error().code == ENOENT) continue;
      return sys_error(cm.error().code);
    }
    SysStatus r = cm->is_directory() ? remove_tree(child) : p.unlink(child);
    if (!r && r.error().code != ENOENT) return r;
  }
  return p.rmdir(root);
}

}  // namespace kestrove
