#pragma once
// A recursive folder walk that never follows links. A folder that cannot be listed and an entry
// whose metadata cannot be read are skipped; the walk goes on with the rest.
#include <functional>
#include <string_view>

#include "platform/path_text.hpp"
#include "platform/platform.hpp"

namespace kestrove {

struct WalkEntry {
  PathText path;  // the folder's path joined to the name
  FileMeta meta;  // lstat of the entry: a link is reported as a link and never entered
  int depth = 0;  // 1 for the root's own entries
  // The open folder that holds the entry and the entry's name in it, for the *_at calls (cheaper
  // than resolving the whole path again); -1 when the walk holds no handle for that folder. Both
  // are valid only during the visit.
  int dir_fd = -1;
  std::string_view name;
};

// Return false from the visitor for a folder to leave it unvisited. A visitor may move `path` out
// of an entry that is not a folder (the walk no longer needs it).
using WalkVisitor = std::function<bool(WalkEntry&)>;

// Called when a folder (the root included) cannot be listed; for tests and diagnostics.
using WalkErrorVisitor = std::function<void(const fs::path&, SysError)>;

// Visits the entries below `root` (not the root itself), depth first. The root is listed as given
// and, like every folder of the walk, refused when it is itself a link: callers that accept a
// linked root make it canonical first. Started from a canonical root, every path the walk reports
// is its own canonical form (no link is entered; listings give no "." or "..").
void walk_tree(const fs::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error = {});

// Removes a folder tree without following links: links are unlinked, never entered. Stops at the
// first failure and reports it; what was removed before stays removed.
SysStatus remove_tree(const fs::path& root);

}  // namespace kestrove
