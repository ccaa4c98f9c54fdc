#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrove
