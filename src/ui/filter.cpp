/*
 * Filters the app's sessions and deleted entries against a lowered search text, and keeps the
 * current view's listed indices, selectable ids, tab counts and byte total between frames,
 * rebuilding them only when the app's data, the search, the source or the view changes. Matching
 * lowers ASCII letters only, so non-ASCII bytes must match exactly. build runs before the
 * selection counts in a frame: sync_selection compares against the generation build recorded and
 * updates its count from the selection's change list when it can. The delete confirmation's count
 * has its own cache, keyed by data, source and selection revision. Bulk restore maps selected
 * operation keys back to deleted indices.
 */
#include "ui/filter.hpp"

#include <cstdint>
#include <cstring>

#include "platform/platform.hpp"

namespace kestrove::ui {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void lower_query(std::string_view search, std::string& out) {
  out.assign(search);
  for (char& c : out) c = lower(c);
}

namespace {

// Assumes at[0] already matched q[0], so checking starts at k = 1. The caller only passes starts
// at offsets below size − q.size() + 1, so every byte read lies inside the text.
bool matches_at(const char* at, std::string_view q) {
  std::size_t k = 1;
  while (k < q.size() && lower(at[k]) == q[k]) ++k;
  return k == q.size();
}

}  // namespace

bool contains_lowered(std::string_view text, std::string_view q) {
  if (q.empty()) return true;
  if (q.size() > text.size()) return false;
  // A search over 100,000 rows runs every frame, so the first byte is found eight at a time.
  const char* b = text.data();
  // The number of offsets where q can begin: a text of 10 bytes and a query of 3 give 8 starts,
  // offsets 0 to 7.
  const std::size_t starts = text.size() - q.size() + 1;
  const char first = q[0];
  // A byte that is not a letter has a single form, so memchr finds it directly. After a failed
  // candidate the scan resumes one byte past it: with left 8 and a hit at b+2, left becomes 5 from
  // b+3, which covers offsets 3 to 7.
  if (!(first >= 'a' && first <= 'z')) {
    const char* p = b;
    std::size_t left = starts;
    while (const void* hit = std::memchr(p, first, left)) {
      const char* at = static_cast<const char*>(hit);
      if (matches_at(at, q)) return true;
      left -= static_cast<std::size_t>(at + 1 - p);
      p = at + 1;
    }
    return false;
  }
  // For a letter, byte | 0x20 equals it exactly for its two cases.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  // Repeats the first byte in all eight lanes of the word.
  const std::uint64_t want = ones * static_cast<unsigned char>(first);
  std::size_t i = 0;
  // i + 8 <= starts keeps each 8-byte read inside the text. The loop at the end tests the fewer
  // than 8 remaining starts one by one.
  for (; i + 8 <= starts; i += 8) {
    std::uint64_t w;
    // memcpy reads the word whatever the alignment. Lane order plays no part, because only whether
    // some lane matched is used.
    std::memcpy(&w, b + i, 8);
    const std::uint64_t x = (w | (ones * 0x20)) ^ want;
    // This is the standard zero-byte test: it is nonzero exactly when some lane of x is zero,
    // meaning some byte equals first in either case. Stray high bits it may set are harmless,
    // because the bytes are then rechecked one by one.
    if (((x - ones) & ~x & (ones * 0x80)) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if ((b[j] | 0x20) == first && matches_at(b + j, q)) return true;
  }
  for (; i < starts; ++i)
    if ((b[i] | 0x20) == first && matches_at(b + i, q)) return true;
  return false;
}

namespace {

// Paths are compared as their bytes; only a query holding U+FFFD could tell the lossy text apart,
// and such a query then takes the slow road.
bool path_matches(const std::optional<fs::path>& p, std::string_view q) {
  if (!p) return false;
  if (q.find("\xEF\xBF\xBD") != std::string_view::npos) return contains_lowered(path_to_lossy(*p), q);
  return contains_lowered(p->native(), q);
}

}  // namespace

// Any of the four fields containing the query is a match; an empty query matches without scanning.
bool session_matches(const SessionRecord& r, std::string_view q) {
  return q.empty() || contains_lowered(r.session_id, q) || contains_lowered(r.title, q) ||
         contains_lowered(r.project_label, q) || path_matches(r.project_path, q);
}

bool deleted_matches(const Manifest& m, std::string_view q) {
  return q.empty() || contains_lowered(m.session_id, q) || contains_lowered(m.title, q) ||
         contains_lowered(m.project_label, q) || path_matches(m.project_path, q);
}

// Entries in any other state are hidden both from the deleted view and from its tab count.
bool is_listed_state(ManifestState s) {
  return s == ManifestState::Preparing || s == ManifestState::Quarantined || s == ManifestState::Purging;
}

// Writes two hex digits per byte, with a hyphen before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12
// form in 36 characters; a byte 0xAB becomes "ab". resize reuses the string's capacity.
void operation_key(const Uuid& id, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.resize(36);
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = hex[id.bytes[i] >> 4];
    out[o++] = hex[id.bytes[i] & 0xF];
  }
}

// The vectors' data pointers and sizes are part of the identity, so a reallocation or a size
// change forces a rebuild even when serial and revision are unchanged.
ViewLists::Source ViewLists::source_of(const MainApp& app) const {
  return Source{app.serial,        app.lists_revision, app.sessions.data(), app.sessions.size(),
                app.deleted.data(), app.deleted.size()};
}

void ViewLists::build(const MainApp& app) {
  const Source now = source_of(app);
  if (!(built_once_ && now == built_ && app.search == search_ && app.current_source == agent_ && app.view == view_)) {
    built_once_ = true;
    built_ = now;
    search_ = app.search;
    agent_ = app.current_source;
    view_ = app.view;
    // A new generation invalidates the kept selection count and the multiplicity table.
    ++lists_generation_;
    multiplicity_known_ = false;
    multiplicity_.clear();

    lower_query(app.search, query);
    listed.clear();
    view_ids.clear();
    listed_bytes_ = 0;
    current_count = 0;
    deleted_count = 0;
    // In the Current view, current_count is counted inside the listing loop below, so it is
    // counted here only for the other view. deleted_count is always counted here, and the search
    // plays no part in either count.
    if (app.view != ListView::Current)
      for (const auto& r : app.sessions)
        if (r.agent == app.current_source) ++current_count;
    for (const auto& d : app.deleted)
      if (d.manifest.agent == app.current_source && is_listed_state(d.manifest.state)) ++deleted_count;

    if (app.view == ListView::Current) {
      for (std::size_t i = 0; i < app.sessions.size(); ++i) {
        const auto& r = app.sessions[i];
        if (r.agent != app.current_source) continue;
        ++current_count;
        if (!session_matches(r, query)) continue;
        listed.push_back(i);
        listed_bytes_ += r.bytes;
        // Only actionable sessions enter view_ids, so the selection buttons skip rows that are
        // listed but not actionable.
        if (is_actionable(r)) view_ids.push_back(r.session_id);
      }
    } else {
      for (std::size_t i = 0; i < app.deleted.size(); ++i) {
        const Manifest& m = app.deleted[i].manifest;
        if (m.agent != app.current_source || !is_listed_state(m.state) || !deleted_matches(m, query)) continue;
        listed.push_back(i);
        listed_bytes_ += m.bytes;
      }
      // keys only grows, so earlier strings keep their buffers and operation_key overwrites them
      // in place.
      if (keys.size() < listed.size()) keys.resize(listed.size());
      for (std::size_t k = 0; k < listed.size(); ++k) {
        operation_key(app.deleted[listed[k]].manifest.operation_id, keys[k]);
        view_ids.push_back(keys[k]);
      }
    }
  }
  // The scanned total is read anew: it is no list, and reading it costs nothing.
  total_bytes = listed_bytes_;
  // In the Current view with no search, the scanned total of the source replaces the listed sum
  // when one is recorded. This runs every frame, even without a rebuild.
  if (app.view == ListView::Current && query.empty())
    if (auto it = app.source_bytes.find(app.current_source); it != app.source_bytes.end()) total_bytes = it->second;
}

// There are four routes. Nothing changed returns at once. An empty selection gives 0. The same
// generation with a change list updates the count incrementally. Anything else recounts view_ids
// in full and adds to recounts_.
void ViewLists::sync_selection(const MainApp& app) {
  const Selection& sel = app.selected;
  if (selected_known_ && selected_generation_ == lists_generation_ && selected_revision_ == sel.revision()) return;
  std::optional<std::span<const Selection::Change>> changes;
  if (selected_known_ && selected_generation_ == lists_generation_) changes = sel.changes_since(selected_revision_);
  if (sel.empty()) {
    selected_ = 0;
  } else if (changes) {
    // A few single changes: each moves the count by how often its id stands in view_ids.
    if (!multiplicity_known_) {
      multiplicity_.clear();
      multiplicity_.reserve(view_ids.size());
      for (auto id : view_ids) ++multiplicity_[id];
      multiplicity_known_ = true;
    }
    // Each change moves the count by its id's multiplicity: an id standing twice in view_ids
    // raises the count by 2 when added. Ids outside the view are skipped.
    for (const auto& c : *changes) {
      auto it = multiplicity_.find(c.id);
      if (it == multiplicity_.end()) continue;
      if (c.added)
        selected_ += it->second;
      else
        selected_ -= it->second;
    }
  } else {
    selected_ = count_selected(view_ids, sel);
    ++recounts_;
  }
  selected_known_ = true;
  selected_generation_ = lists_generation_;
  selected_revision_ = sel.revision();
}

std::size_t ViewLists::selected_count(const MainApp& app) {
  // Lists built for another state (the view switched in this frame) are counted, not kept.
  if (!(built_ == source_of(app))) return app.selected.empty() ? 0 : count_selected(view_ids, app.selected);
  sync_selection(app);
  return selected_;
}

bool ViewLists::all_selected(const MainApp& app) { return !view_ids.empty() && selected_count(app) == view_ids.size(); }

// Counts over all sessions, not just the listed ones, using actionable_selected_filter. An empty
// selection gives 0 without a scan.
std::size_t ViewLists::actionable_selected_count(const MainApp& app) {
  const Source now = source_of(app);
  if (actionable_known_ && actionable_source_ == now && actionable_agent_ == app.current_source &&
      actionable_revision_ == app.selected.revision())
    return actionable_;
  std::size_t n = 0;
  if (!app.selected.empty()) {
    for (const auto& r : app.sessions)
      if (actionable_selected_filter(app, r)) ++n;
    ++recounts_;
  }
  actionable_ = n;
  actionable_known_ = true;
  actionable_source_ = now;
  actionable_agent_ = app.current_source;
  actionable_revision_ = app.selected.revision();
  return n;
}

ViewLists& view_lists() {
  // A function-local static: built on the first call and shared by every caller afterwards.
  static ViewLists lists;
  return lists;
}

std::size_t count_selected(const std::vector<std::string_view>& ids, const Selection& selected) {
  std::size_t n = 0;
  for (auto id : ids)
    if (selected.contains(id)) ++n;
  return n;
}

bool all_selected(const std::vector<std::string_view>& ids, const Selection& selected) {
  return !ids.empty() && count_selected(ids, selected) == ids.size();
}

void select_ids(const std::vector<std::string_view>& ids, Selection& selected) { selected.insert_all(ids); }

void unselect_ids(const std::vector<std::string_view>& ids, Selection& selected) { selected.erase_all(ids); }

void invert_ids(const std::vector<std::string_view>& ids, Selection& selected) { selected.toggle_all(ids); }

std::vector<std::size_t> selected_deleted_filter(const std::vector<std::size_t>& listed,
                                                 const std::vector<DeletedRecord>& deleted,
                                                 const Selection& selected) {
  std::vector<std::size_t> out;
  std::string key;
  for (std::size_t i : listed) {
    // Indices beyond deleted are skipped, and one key buffer is reused for every entry.
    if (i >= deleted.size()) continue;
    operation_key(deleted[i].manifest.operation_id, key);
    if (selected.contains(key)) out.push_back(i);
  }
  return out;
}

void restore_selected_listed(MainApp& app, const std::vector<std::size_t>& listed) {
  const auto indices = selected_deleted_filter(listed, app.deleted, app.selected);
  app.restore_entries(indices);
  app.selected.clear();
}

}  // namespace kestrove::ui
