#pragma once
// Which rows a view lists under the search text, the ids a view's selection buttons act on, the
// counts and the size total; and the selection functions. Plain data over MainApp, no drawing.
// The lists are rebuilt every frame into buffers that keep their capacity, so a frame allocates
// nothing per row.
#include <unordered_map>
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

// The per-frame values of the view: kept between frames and built again only when what they
// come from changes, so a frame costs what its visible rows cost, whatever the lengths of the
// lists and of the selection.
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

  // How many ids of view_ids are selected; whether all of a non-empty view_ids are. Kept from
  // the selection's changes.
  std::size_t selected_count(const MainApp& app);
  bool all_selected(const MainApp& app);
  // The number of records collect_actionable_selected would return.
  std::size_t actionable_selected_count(const MainApp& app);

  // How often the lists were built, and the selection counted over all of them: a frame in
  // which nothing changed adds to neither.
  std::uint64_t builds() const { return lists_generation_; }
  std::uint64_t recounts() const { return recounts_; }

 private:
  struct Source {
    std::uint64_t app = 0;
    std::uint64_t revision = 0;
    const void* sessions = nullptr;
    std::size_t sessions_size = 0;
    const void* deleted = nullptr;
    std::size_t deleted_size = 0;
    bool operator==(const Source&) const = default;
  };
  Source source_of(const MainApp& app) const;
  void sync_selection(const MainApp& app);

  // What the lists were built from.
  Source built_;
  bool built_once_ = false;
  std::string search_;
  AgentSource agent_ = AgentSource::Codex;
  ListView view_ = ListView::Current;
  std::uint64_t listed_bytes_ = 0;
  std::uint64_t lists_generation_ = 0;
  std::uint64_t recounts_ = 0;

  // The count of selected view ids, as of that selection revision and lists generation.
  std::size_t selected_ = 0;
  std::uint64_t selected_revision_ = 0;
  std::uint64_t selected_generation_ = 0;
  bool selected_known_ = false;
  // How often each id stands in view_ids; made when a single change first asks for it.
  std::unordered_map<std::string_view, std::uint32_t> multiplicity_;
  bool multiplicity_known_ = false;

  // The confirmation's count, as of that selection revision and lists.
  std::size_t actionable_ = 0;
  std::uint64_t actionable_revision_ = 0;
  Source actionable_source_;
  AgentSource actionable_agent_ = AgentSource::Codex;
  bool actionable_known_ = false;
};

// The lists of the window, one set kept for the application that draws.
ViewLists& view_lists();

// How many of `ids` are selected; whether all of a non-empty list are. Recounted: the window
// uses ViewLists' kept counts.
std::size_t count_selected(const std::vector<std::string_view>& ids, const Selection& selected);
bool all_selected(const std::vector<std::string_view>& ids, const Selection& selected);
void select_ids(const std::vector<std::string_view>& ids, Selection& selected);
void unselect_ids(const std::vector<std::string_view>& ids, Selection& selected);
void invert_ids(const std::vector<std::string_view>& ids, Selection& selected);

// The indices of `listed`, in order, whose entry's key is selected.
std::vector<std::size_t> selected_deleted_filter(const std::vector<std::size_t>& listed,
                                                 const std::vector<DeletedRecord>& deleted,
                                                 const Selection& selected);

// The bulk restore: every listed entry whose key is selected, in list order, then the whole
// selection is emptied (hidden entries' keys and the other view's included).
void restore_selected_listed(MainApp& app, const std::vector<std::size_t>& listed);

}  // namespace kestrove::ui
