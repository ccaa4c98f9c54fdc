#pragma once
// The selection: session ids in the current view, operation ids in the deleted view, one ordered
// set for both. It counts its changes and remembers the last few single ones, so the window can
// keep its counts over the selection up to date instead of recounting them in every frame.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

class Selection {
 public:
  using Set = std::set<std::string, std::less<>>;
  using const_iterator = Set::const_iterator;

  struct Change {
    std::string id;
    bool added = false;
  };

  Selection() = default;
  Selection(std::initializer_list<std::string> ids) : set_(ids) {}
  Selection& operator=(std::initializer_list<std::string> ids);

  bool contains(std::string_view id) const { return set_.find(id) != set_.end(); }
  std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
  const_iterator find(std::string_view id) const { return set_.find(id); }
  const_iterator begin() const { return set_.begin(); }
  const_iterator end() const { return set_.end(); }
  std::size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  const Set& ids() const { return set_; }

  // True when the selection changed.
  bool insert(std::string_view id);
  bool erase(std::string_view id);
  void clear();
  // Each id of the list, in order: selected; unselected; unselected when it is selected, else
  // selected.
  void insert_all(std::span<const std::string_view> ids);
  void erase_all(std::span<const std::string_view> ids);
  void toggle_all(std::span<const std::string_view> ids);
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    const std::size_t n = std::erase_if(set_, pred);
    if (n) forget();
    return n;
  }

  // Grows with every change.
  std::uint64_t revision() const { return revision_; }
  // The single changes after `since`, oldest first; none when they are not all remembered (a
  // change of many ids at once, or more single ones than are kept, came since).
  std::optional<std::span<const Change>> changes_since(std::uint64_t since) const;

  friend bool operator==(const Selection& a, const Set& b) { return a.set_ == b; }
  friend bool operator==(const Selection& a, const Selection& b) { return a.set_ == b.set_; }

 private:
  static constexpr std::size_t kKept = 32;
  void record(std::string_view id, bool added);
  void forget();

  Set set_;
  std::uint64_t revision_ = 0;
  // journal_[i] took the revision from first_ + i to first_ + i + 1.
  std::uint64_t first_ = 0;
  std::vector<Change> journal_;
};

}  // namespace kestrove
