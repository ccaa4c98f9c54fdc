#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/platform.hpp"

namespace kestrove {
namespace {

TEST(Filetime, ConvertsAndClamps) {
  EXPECT_EQ(filetime_from_unix(0, 0), kFiletimeUnixEpoch);
  EXPECT_EQ(filetime_from_unix(1, 150), kFiletimeUnixEpoch + 10000001);
  EXPECT_EQ(filetime_from_unix(INT64_MAX, 0), INT64_MAX);
  EXPECT_EQ(filetime_from_unix(INT64_MIN, 0), INT64_MIN);
  EXPECT_EQ(millis_from_filetime(kFiletimeUnixEpoch - 1), 0u);
  EXPECT_EQ(millis_from_filetime(kFiletimeUnixEpoch + 5000), 0u);   // 0.5 ms
  EXPECT_EQ(millis_from_filetime(kFiletimeUnixEpoch + 10000), 1u);  // 1 ms
}

TEST(Utf8, ValidatesAndReplacesInvalidSequences) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"abc", true, "abc"},
      {"\xE4\xB8\xAD", true, "\xE4\xB8\xAD"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", false, "\xEF\xBF\xBD"},                      // truncated: one replacement
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(os_str_to_owned_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(OsErrorText, EndsWithTheCode) {
  std::string t = os_error_text(2);
  EXPECT_NE(t.find(" (os error 2)"), std::string::npos);
  EXPECT_EQ(t.rfind(" (os error 2)"), t.size() - std::string(" (os error 2)").size());
}

TEST(PathText, HoldsTheBytesAndComparesAsAPath) {
  const PathText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.native(), "");
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(empty, fs::path());

  // Bytes that are not UTF-8 stay as they are, and the text ends with a NUL for the system calls.
  const std::string raw = "/home/ana/\xFF\xFE/s.jsonl";
  const PathText text(raw);
  EXPECT_EQ(text.native(), raw);
  EXPECT_EQ(std::string(text.c_str()), raw);
  EXPECT_EQ(text.path().native(), raw);
  EXPECT_EQ(text.parent_path(), fs::path("/home/ana/\xFF\xFE"));
  EXPECT_EQ(text.filename(), fs::path("s.jsonl"));
  EXPECT_EQ(text / "x", fs::path(raw + "/x"));

  // Comparisons are those of paths: a repeated separator is the same path, a trailing one is not.
  EXPECT_EQ(PathText("/a//b"), fs::path("/a/b"));
  EXPECT_EQ(PathText("/a//b"), PathText("/a/b"));
  EXPECT_FALSE(PathText("/a/b/") == PathText("/a/b"));
  EXPECT_FALSE(PathText("/a/b") == fs::path("/a/c"));
}

TEST(PathText, CopiesShareOneTextAcrossThreads) {
  const PathText original(std::string(200, 'p'));
  // Copies made, assigned and dropped on many threads at once (the address sanitizer build
  // reports a count that goes wrong as a double free or a leak).
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&original] {
      PathText kept;
      for (int i = 0; i < 20000; ++i) {
        PathText copy = original;
        kept = copy;
        PathText moved = std::move(copy);
        EXPECT_TRUE(copy.empty());
        if (moved.native().size() != 200) ADD_FAILURE() << "a copy lost its text";
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(original.native(), std::string(200, 'p'));
  // A copy is the same text, not a new one.
  const PathText copy = original;
  EXPECT_EQ(copy.c_str(), original.c_str());
}

}  // namespace
}  // namespace kestrove
