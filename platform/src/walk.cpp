#include "platform/walk.hpp"

#include <cerrno>

namespace kestrove {

void walk_tree(const fs::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error) {
  Platform& p = current_platform();
  // An explicit stack: deep trees cannot exhaust the call stack, and no descriptor is held per level.
  struct Pending {
    fs::path dir;
    int depth;
  };
  std::vector<Pending> stack{{root, 1}};
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    auto entries = p.list_dir(cur.dir);
    if (!entries) {
      if (on_error) on_error(cur.dir, entries.error());
      continue;
    }
    std::vector<Pending> subdirs;
    for (auto& e : *entries) {
      WalkEntry w;
      w.path = cur.dir / e.name;
      auto meta = p.lstat(w.path);
      if (!meta) continue;  // vanished or unreadable: skip it
      w.meta = *meta;
      w.depth = cur.depth;
      bool descend = visit(w);
      if (descend && w.meta.is_directory()) subdirs.push_back({std::move(w.path), cur.depth + 1});
    }
    // Keep listing order: the first folder listed is walked first.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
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
