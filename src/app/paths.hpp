#pragma once
// Path comparisons by component. std::filesystem's parent_path() and operator== look at
// separators and "." parts; the settings and the store folders are compared as lists of names.
#include <filesystem>
#include <optional>

namespace kestrove {

namespace fs = std::filesystem;

// The folder that holds `p`: trailing separators and non-leading "." parts are ignored. A root
// or an empty path has none; a single relative name has the empty path as its parent.
std::optional<fs::path> parent_of(const fs::path& p);

// Equal component lists once empty and non-leading "." parts are dropped; ".." is kept and
// letter case matters.
bool same_components(const fs::path& a, const fs::path& b);

}  // namespace kestrove
