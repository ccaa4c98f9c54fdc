#pragma once
// Which rows a view lists under the search text, the ids a view's selection buttons act on, the
// counts and the size total; and the selection functions. Plain data over MainApp, no drawing.
// The lists are rebuilt every frame into buffers that keep their capacity, so a frame allocates
// nothing per row.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/main_app.hpp"

namespace kestrove::ui {

// The search text with ASCII A-Z lowered; not trimmed.
void lower_query(std::string_view search, std::string& out);
// `query` (already lowered) occurs in the ASCII-lowered `text`; the empty query always does.
bool contains_lowered(std::string_view text, std::string_view query);

bool session_matches(const SessionRecord& r, std::string_view query);
bool deleted_matches(const Manifest& m, std::string_view query);
// A deleted entry of these states is listed.
bool is_listed_state(ManifestState s);

// The lower-case hyphenated id, written into `out` without allocating once it has room.
void operation_key(const Uuid& id, std::string& out);

struct ViewLists {
  std::string query;
  std::vector<std::size_t> listed;       // indices into sessions or deleted
  std::vector<std::string> keys;         // deleted view: the key of each listed entry
  std::vector<std::string_view> view_ids;  // what the selection buttons act on
  std::uint64_t total_bytes = 0;
  std::size_t current_count = 0;  // the tabs' counts: the search plays no part
  std::size_t deleted_count = 0;

  // Both counts, the query, the listed rows, view_ids and the size total of the app's view.
  void build(const MainApp& app);
};

// How many of `ids` are selected; whether all of a non-empty list are.
std::size_t count_selected(const std::vector<std::string_view>& ids, const std::set<std::string, std::less<>>& selected);
bool all_selected(const std::vector<std::string_view>& ids, const std::set<std::string, std::less<>>& selected);
void select_ids(const std::vector<std::string_view>& ids, std::set<std::string, std::less<>>& selected);
void unselect_ids(const std::vector<std::string_view>& ids, std::set<std::string, std::less<>>& selected);
void invert_ids(const std::vector<std::string_view>& ids, std::set<std::string, std::less<>>& selected);

// Copies of the current source's actionable sessions whose id is selected, in list order; the
// search plays no part.
std::vector<SessionRecord> collect_actionable_selected(const MainApp& app);
// The indices of `listed`, in order, whose entry's key is selected.
std::vector<std::size_t> selected_deleted_filter(const std::vector<std::size_t>& listed,
                                                 const std::vector<DeletedRecord>& deleted,
                                                 const std::set<std::string, std::less<>>& selected);

}  // namespace kestrove::ui
