#include "platform/walk.hpp"

#include <cerrno>

namespace kestrove {

void walk_tree(const fs::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error) {
  Platform& p = current_platform();
  // Pre-order, in listing order: a folder is entered as soon as it is met. An explicit stack keeps
  // deep trees off the call stack; each level holds its listing, not a descriptor.
  struct Frame {
    fs::path dir;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    int depth = 1;
  };
  std::vector<Frame> stack;
  auto enter = [&](const fs::path& dir, int depth) {
    auto entries = p.list_dir(dir);
    if (!entries) {
      if (on_error) on_error(dir, entries.error());
      return;
    }
    stack.push_back(Frame{dir, std::move(*entries), 0, depth});
  };
  enter(root, 1);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    WalkEntry w;
    {
      // The name's memory goes back as soon as it is used: a huge folder's listing shrinks as it is
      // walked.
      std::string name = std::move(top.entries[top.next++].name);
      w.path = top.dir / name;
    }
    w.depth = top.depth;
    auto meta = p.lstat(w.path);
    if (!meta) continue;  // vanished or unreadable: skip it
    w.meta = *meta;
    if (visit(w) && w.meta.is_directory()) enter(w.path, w.depth + 1);  // may invalidate `top`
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
