// The selection's change journal: what a kept count may follow without a recount.
#include "app/selection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrove {
namespace {

// Renders each change as "+id" for an insertion or "-id" for an erasure, in journal order, so a
// case can compare a whole journal at once.
std::vector<std::string> describe(std::span<const Selection::Change> changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back((c.added ? "+" : "-") + c.id);
  return out;
}

TEST(Selection, SingleChangesAreRememberedAndBulkOnesAreNot) {
  const std::vector<std::string_view> ids{"a", "b", "c"};
  struct Case {
    const char* name;
    std::function<void(Selection&)> act;
    std::optional<std::vector<std::string>> changes;  // none: a recount is needed
    std::optional<Selection::Set> after;              // none: not looked at
  };
  const Case cases[] = {
      {"insert", [](Selection& s) { s.insert("x"); }, std::vector<std::string>{"+x"}, Selection::Set{"a", "x"}},
      {"insert of a selected id changes nothing", [](Selection& s) { s.insert("a"); }, std::vector<std::string>{},
       Selection::Set{"a"}},
      {"erase", [](Selection& s) { s.erase("a"); }, std::vector<std::string>{"-a"}, Selection::Set{}},
      {"erase of an unselected id", [](Selection& s) { s.erase("zz"); }, std::vector<std::string>{},
       Selection::Set{"a"}},
      {"insert then erase", [](Selection& s) { s.insert("x"), s.erase("x"); }, std::vector<std::string>{"+x", "-x"},
       Selection::Set{"a"}},
      {"clear", [](Selection& s) { s.clear(); }, std::nullopt, Selection::Set{}},
      {"assignment", [](Selection& s) { s = {"q"}; }, std::nullopt, Selection::Set{"q"}},
      {"insert_all", [&](Selection& s) { s.insert_all(ids); }, std::nullopt, Selection::Set{"a", "b", "c"}},
      {"erase_all", [&](Selection& s) { s.erase_all(ids); }, std::nullopt, Selection::Set{}},
      {"toggle_all", [&](Selection& s) { s.toggle_all(ids); }, std::nullopt, Selection::Set{"b", "c"}},
      {"erase_if", [](Selection& s) { s.erase_if([](const std::string& k) { return k == "a"; }); }, std::nullopt,
       Selection::Set{}},
      {"more single changes than are kept",
       [](Selection& s) {
         // Forty single inserts are more than the journal keeps, so the changes since the earlier
         // revision are no longer known.
         for (int i = 0; i < 40; ++i) s.insert(fmt::format("n{}", i));
       },
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the selection {"a"} and asks for the changes since the revision read
    // just before acting.
    Selection s{"a"};
    const std::uint64_t before = s.revision();
    c.act(s);
    const auto changes = s.changes_since(before);
    // A list means the changes can be replayed one by one; nullopt means the consumer must
    // recount.
    ASSERT_EQ(changes.has_value(), c.changes.has_value());
    if (changes) {
      EXPECT_EQ(describe(*changes), *c.changes);
      // Each remembered change advances the revision by exactly one, so inserting a selected id or
      // erasing an unselected one leaves it unchanged.
      EXPECT_EQ(s.revision(), before + c.changes->size());
    } else {
      // Bulk changes still advance the revision, so a consumer holding the old one knows it is
      // stale.
      EXPECT_GT(s.revision(), before);
    }
    if (c.after) {
      EXPECT_EQ(s, *c.after);
    }
    // A consumer that is already up to date has nothing to follow.
    ASSERT_TRUE(s.changes_since(s.revision()));
    EXPECT_TRUE(s.changes_since(s.revision())->empty());
  }
}

TEST(Selection, TheLastSingleChangesStayKnownAfterOlderOnesAreDropped) {
  Selection s;
  for (int i = 0; i < 40; ++i) s.insert(fmt::format("n{}", i));
  // r is read after the oldest changes have already been dropped; the two changes made after it
  // are still kept.
  const std::uint64_t r = s.revision();
  s.insert("late");
  s.erase("n0");
  ASSERT_TRUE(s.changes_since(r));
  EXPECT_EQ(describe(*s.changes_since(r)), (std::vector<std::string>{"+late", "-n0"}));
  // Revision 0 predates the dropped changes, so nothing can be replayed from it.
  EXPECT_FALSE(s.changes_since(0));
  EXPECT_FALSE(s.changes_since(s.revision() + 1));  // a revision this selection never had
}

}  // namespace
}  // namespace kestrove
