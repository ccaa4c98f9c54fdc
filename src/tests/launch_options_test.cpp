/*
 * Tests for parse_command_line and has_delete_preview. "-V" and "--version" are recognised
 * anywhere, even where they stand as another option's value. Value options take the next argument
 * whatever it looks like, and a flag used that way still sets its own field. Every name is matched
 * exactly, case included, and "=value" forms count as unknown. Unknown arguments are ignored, and
 * each boolean flag is checked alone against a default-built LaunchOptions.
 */
#include "app/launch_options.hpp"

#include <gtest/gtest.h>

namespace kestrove {
namespace {

// Lets each test pass a braced list of strings straight in.
CommandLine parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(LaunchOptions, VersionAnywhereWinsAndIsCaseSensitive) {
  EXPECT_TRUE(parse({"-V"}).version);
  EXPECT_TRUE(parse({"--safe-mode", "--version"}).version);
  EXPECT_TRUE(parse({"--data-dir", "-V"}).version);  // also as the value of --data-dir
  EXPECT_FALSE(parse({"-v"}).version);
  EXPECT_FALSE(parse({"--Version"}).version);
  EXPECT_FALSE(parse({"--version=1"}).version);
  EXPECT_EQ(version_line(), "Kestrove 0.7.9 (development)\n");
}

TEST(LaunchOptions, ValueOptionsTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<fs::path> data_dir;
    std::optional<fs::path> screenshot;
    bool safe_mode;
  };
  // Each row is arguments followed by the expected data_dir, screenshot_path and safe_mode. Worked
  // rows: a repeated --data-dir keeps the first value ("a"). A trailing --data-dir with no value
  // leaves data_dir empty. An empty or non-UTF-8 value is kept byte for byte.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, false},
      {{"--data-dir", "/s"}, fs::path("/s"), std::nullopt, false},
      {{"--data-dir", "--safe-mode"}, fs::path("--safe-mode"), std::nullopt, true},
      {{"--data-dir", "a", "--data-dir", "b"}, fs::path("a"), std::nullopt, false},
      {{"x", "--data-dir"}, std::nullopt, std::nullopt, false},
      {{"--data-dir", ""}, fs::path(""), std::nullopt, false},
      {{"--ui-screenshot=x.bmp"}, std::nullopt, std::nullopt, false},
      {{"--ui-screenshot", "x.bmp", "--data-dir", "--ui-screenshot"}, fs::path("--ui-screenshot"), fs::path("x.bmp"), false},
      {{"--Safe-Mode", "--data", "d", "unknown"}, std::nullopt, std::nullopt, false},
      {{"--data-dir", "\xff\xfe"}, fs::path("\xff\xfe"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto cl = parse(c.args);
    // No row contains a version flag, so a true value here would mean a value was misread as one.
    EXPECT_FALSE(cl.version);
    EXPECT_EQ(cl.options.data_dir, c.data_dir);
    EXPECT_EQ(cl.options.screenshot_path, c.screenshot);
    EXPECT_EQ(cl.options.safe_mode, c.safe_mode);
  }
}

TEST(LaunchOptions, EveryFlagSetsItsOwnField) {
  auto cl = parse({"--first-run-preview", "--about-preview", "--settings-preview", "--progress-preview",
                   "--cursor-preview", "--ui-preview-offscreen", "--delete-preview"});
  EXPECT_TRUE(cl.options.first_run_preview);
  EXPECT_TRUE(cl.options.about_preview);
  EXPECT_TRUE(cl.options.settings_preview);
  EXPECT_TRUE(cl.options.progress_preview);
  EXPECT_TRUE(cl.options.cursor_preview);
  EXPECT_TRUE(cl.offscreen);
  EXPECT_FALSE(cl.options.safe_mode);

  auto none = parse({"--cursor-preview"});
  EXPECT_FALSE(none.options.first_run_preview);
  EXPECT_FALSE(none.offscreen);
  // Only the window position: the offscreen flag is no launch option.
  EXPECT_EQ(parse({"--ui-preview-offscreen"}).options, LaunchOptions{});

  // Alone, each flag sets its own field and no other: a flag wired to a neighbour's field opens
  // the wrong window at start.
  struct Case {
    const char* flag;
    bool LaunchOptions::*field;  // none: no launch option
    bool offscreen;
  };
  const Case cases[] = {
      {"--safe-mode", &LaunchOptions::safe_mode, false},
      {"--first-run-preview", &LaunchOptions::first_run_preview, false},
      {"--about-preview", &LaunchOptions::about_preview, false},
      {"--settings-preview", &LaunchOptions::settings_preview, false},
      {"--progress-preview", &LaunchOptions::progress_preview, false},
      {"--cursor-preview", &LaunchOptions::cursor_preview, false},
      {"--ui-preview-offscreen", nullptr, true},
      {"--delete-preview", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    LaunchOptions want;
    // The member pointer sets only the field the flag should set. A null field means the flag
    // expects a LaunchOptions equal to the default.
    if (c.field) want.*c.field = true;
    auto cl = parse({c.flag});
    EXPECT_EQ(cl.options, want);
    EXPECT_EQ(cl.offscreen, c.offscreen);
    EXPECT_FALSE(cl.version);
  }
}

TEST(LaunchOptions, DeletePreviewLooksAtEveryArgumentProgramPathIncluded) {
  std::vector<std::string> a{"--delete-preview"};
  EXPECT_TRUE(has_delete_preview(a));
  std::vector<std::string> b{"kestrove", "--data-dir", "--delete-preview"};
  EXPECT_TRUE(has_delete_preview(b));
  // Both the "=1" form and the different case miss, so the exact spelling is required.
  std::vector<std::string> c{"kestrove", "--delete-preview=1", "--Delete-preview"};
  EXPECT_FALSE(has_delete_preview(c));
}

}  // namespace
}  // namespace kestrove
