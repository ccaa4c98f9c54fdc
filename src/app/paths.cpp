/*
 * Finds parents and compares paths as lists of names, with empty and non-leading "." parts dropped
 * by one shared splitter.
 */
#include "app/paths.hpp"

#include <vector>

namespace kestrove {

namespace {

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::optional<fs::path> parent_of(const fs::path& p) {
  auto parts = components(p);
  if (parts.empty()) return std::nullopt;
  bool rooted = p.has_root_directory();
  // The root directory is a component of its own, so "/a/" splits to "/" and "a" and gets "/" as
  // its parent.
  if (rooted && parts.size() == 1) return std::nullopt;  // "/" itself
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

}  // namespace kestrove
