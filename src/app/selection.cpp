/*
 * Keeps the selected ids with a journal of single changes, so watchers can catch up step by step.
 * insert and erase append to the journal. Bulk changes, clear and assignment call forget, which
 * bumps the revision and empties the journal. After that, changes_since returns none for any older
 * revision and the caller must rebuild.
 */
#include "app/selection.hpp"

namespace kestrove {

Selection& Selection::operator=(std::initializer_list<std::string> ids) {
  set_ = ids;
  forget();
  return *this;
}

bool Selection::insert(std::string_view id) {
  if (!set_.emplace(id).second) return false;
  record(id, true);
  return true;
}

bool Selection::erase(std::string_view id) {
  auto it = set_.find(id);
  if (it == set_.end()) return false;
  // The journal keeps its own copy: the key dies with the node.
  record(id, false);
  set_.erase(it);
  return true;
}

void Selection::clear() {
  if (set_.empty()) return;
  set_.clear();
  forget();
}

void Selection::insert_all(std::span<const std::string_view> ids) {
  bool changed = false;
  for (auto id : ids) changed |= set_.emplace(id).second;
  if (changed) forget();
}

void Selection::erase_all(std::span<const std::string_view> ids) {
  bool changed = false;
  for (auto id : ids)
    if (auto it = set_.find(id); it != set_.end()) {
      set_.erase(it);
      changed = true;
    }
  if (changed) forget();
}

void Selection::toggle_all(std::span<const std::string_view> ids) {
  for (auto id : ids) {
    if (auto it = set_.find(id); it != set_.end())
      set_.erase(it);
    else
      set_.emplace(id);
  }
  if (!ids.empty()) forget();
}

std::optional<std::span<const Selection::Change>> Selection::changes_since(std::uint64_t since) const {
  // A revision before the oldest kept entry or past the current one has no span. The current
  // revision gives an empty span.
  if (since < first_ || since > revision_) return std::nullopt;
  return std::span<const Change>(journal_).subspan(static_cast<std::size_t>(since - first_));
}

void Selection::record(std::string_view id, bool added) {
  journal_.push_back(Change{std::string(id), added});
  ++revision_;
  // Past kKept entries the oldest half is dropped and first_ moves with it, so revision_ minus
  // first_ stays equal to the journal's length.
  if (journal_.size() > kKept) {
    const std::size_t drop = kKept / 2;
    journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(drop));
    first_ += drop;
  }
}

void Selection::forget() {
  ++revision_;
  journal_.clear();
  first_ = revision_;
}

}  // namespace kestrove
