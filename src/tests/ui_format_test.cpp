// The views' pure helpers (sizes, times, cut texts, trimming, filters) and the folder dialog's
// argument lists and process handling with stand-in dialog scripts.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "app/folder_picker.hpp"
#include "app_fixture.hpp"
#include "support/test_platform.hpp"
#include "ui/filter.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "ui/format.hpp"

namespace kestrove {
namespace {

using namespace ui;

// Each expected text fixes the rounding rule. 1280 B is 1.25 KB and 1792 B is 1.75 KB, which round
// half to even to 1.2 and 1.8. 1048575 B is one byte under 1 MiB, so it stays in KB even though it
// rounds to 1024.0. GB is the last unit, so UINT64_MAX prints as 2^34 GB with two decimals.
TEST(UiFormat, SizesRoundHalvesToEven) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},      {1280, "1.2 KB"},
      {1536, "1.5 KB"},     {1792, "1.8 KB"},        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
      {1ull << 30, "1.00 GB"}, {UINT64_MAX, "17179869184.00 GB"},
  };
  // The byte count is streamed with a failure so the case that broke is named.
  for (auto [b, text] : cases) EXPECT_EQ(format_size(b), text) << b;
}

// Times are in ticks of 10,000,000 per second, so each case subtracts secs × 10^7 from now.
// Minutes, hours and days switch at 60, 3600 and 86400 seconds and round down. A stamp 500 s in
// the future reads as 0 minutes, not as a negative count.
TEST(UiFormat, RelativeTimeBoundaries) {
  const std::int64_t now = 134000000000000000LL;
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 分钟前"},      {59, "0 分钟前"},      {60, "1 分钟前"},   {3599, "59 分钟前"},
      {3600, "1 小时前"},   {86399, "23 小时前"},  {86400, "1 天前"},  {-500, "0 分钟前"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(relative_time(now, now - secs * 10000000), text) << secs;
  // INT64_MAX minus INT64_MIN overflows a signed 64-bit value. The expected text is INT64_MAX
  // ticks in whole days (2^63 / 10^7 / 86400 ≈ 10675199), so the difference is held at the largest
  // value instead of wrapping.
  EXPECT_EQ(relative_time(INT64_MAX, INT64_MIN), "10675199 天前");
}

// The limit counts code points, not bytes. 73 ASCII letters with a limit of 72 keep 71 letters
// plus the one-character ellipsis, 72 in all.
TEST(UiFormat, TruncateCountsScalarValues) {
  EXPECT_EQ(truncate_chars(std::string(72, 'a'), 72), std::string(72, 'a'));
  EXPECT_EQ(truncate_chars(std::string(73, 'a'), 72), std::string(71, 'a') + "…");
  // Each 汉 is three bytes of UTF-8. 49 of them exceed a limit of 48 and keep 47 plus the ellipsis,
  // while exactly 48 (144 bytes) come back unchanged.
  std::string han;
  for (int i = 0; i < 49; ++i) han += "汉";
  std::string want;
  for (int i = 0; i < 47; ++i) want += "汉";
  EXPECT_EQ(truncate_chars(han, 48), want + "…");
  EXPECT_EQ(truncate_chars(han.substr(0, 48 * 3), 48), han.substr(0, 48 * 3));
}

TEST(UiFormat, RootTextTrimAndAbsoluteCheck) {
  // Trimming covers Unicode spaces beyond ASCII: U+3000 at the front and U+00A0 at the end here,
  // and U+202F and U+2028 mixed with ASCII white space in the next case.
  EXPECT_EQ(kestrove::trim_white_space("\xE3\x80\x80/a b\xC2\xA0"), "/a b");
  EXPECT_EQ(kestrove::trim_white_space(" \t\n\xE2\x80\xAF/x\xE2\x80\xA8\r"), "/x");
  // A text made only of such a space trims to empty.
  EXPECT_EQ(kestrove::trim_white_space("\xE3\x80\x80"), "");
  EXPECT_EQ(kestrove::trim_white_space("/x\xE3\x80\x81"), "/x\xE3\x80\x81");  // "、" is no space
  // is_absolute_text needs a leading slash, so relative and empty texts are refused.
  EXPECT_TRUE(is_absolute_text("/"));
  EXPECT_FALSE(is_absolute_text("a/b"));
  EXPECT_FALSE(is_absolute_text(""));
}

// TZ is saved, set to a UTC+8 zone and restored afterwards with tzset, so later tests see the old
// zone. In that zone the stamp's local time falls on the next day, so the expected text shows that
// the formatter ignores the local zone.
TEST(UiFormat, CreatedAtIsPrintedInUtcWhateverTheZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(utc_minutes(UtcTime{1767311999, 0}), "2026-01-01 23:59");
  // An unset TZ is unset again rather than set to an empty string.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// 173/618 is 27.99% and 2/3 is 66.67%, which round to 28 and 67. 0/0 gives 0% without dividing,
// and 4/2 prints 200% because the percent is not clamped.
TEST(UiFormat, ProgressPercentIsRoundedAndNotClamped) {
  EXPECT_EQ(progress_count_text(173, 618), "已完成 173 / 618  (28%)");
  EXPECT_EQ(progress_count_text(2, 3), "已完成 2 / 3  (67%)");
  EXPECT_EQ(progress_count_text(0, 0), "已完成 0 / 0  (0%)");
  EXPECT_EQ(progress_count_text(4, 2), "已完成 4 / 2  (200%)");
  // The fraction for the bar is also 0 when the total is 0.
  EXPECT_EQ(progress_fraction(0, 0), 0.0f);
}

// lower_query lowers only ASCII bytes: the two UTF-8 bytes of Ä stay as they are. A query is
// therefore matched byte for byte against text lowered the same way.
TEST(UiFilter, QueryIsAsciiLoweredBytes) {
  std::string q;
  lower_query("ÄBC Def", q);
  EXPECT_EQ(q, "Äbc def");
  EXPECT_TRUE(contains_lowered("Fix THE Bug", "the b"));
  EXPECT_FALSE(contains_lowered("Fix", "fixes"));
  // Matches at every offset of the eight-byte blocks and at the very end, in both cases; bytes
  // that only look like a letter once 0x20 is set ('@', 0xC1) are no match.
  for (std::size_t off = 0; off < 17; ++off) {
    // The needle starts at every offset from 0 to 16, which crosses the boundaries of two
    // eight-byte blocks, and the text keeps the same length each time. The extra cases put the
    // match flush against the end.
    std::string text = std::string(off, '.') + "Quarantine" + std::string(17 - off, '.');
    EXPECT_TRUE(contains_lowered(text, "quarantine")) << off;
    EXPECT_TRUE(contains_lowered(text, "ne")) << off;
    EXPECT_FALSE(contains_lowered(text, "quarantines")) << off;
    EXPECT_TRUE(contains_lowered(std::string(off, '.') + "end", "end")) << off;
    EXPECT_TRUE(contains_lowered(std::string(off, '-') + "-x-1", "-1")) << off;
  }
  // '@' is 0x40, and 0x40 | 0x20 is '`', so a lowering that just sets 0x20 would match here.
  // Likewise "@PPLE" must not match "apple", while the all-letter "APPLE" does.
  EXPECT_FALSE(contains_lowered("@@@@@@@@@@@@@@@@A", "`"));
  EXPECT_FALSE(contains_lowered("AAAAAAAA@PPLE", "apple"));
  EXPECT_TRUE(contains_lowered("AAAAAAAAAPPLE", "apple"));
  EXPECT_FALSE(contains_lowered("\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1", "a"));  // 0xC1 | 0x20 is 0xE1, not 'a'
  SessionRecord r = test::make_row(AgentSource::Codex, "019C-ID", 1);
  r.title = "整理 CSV";
  r.project_label = "App";
  r.project_path = fs::path("/home/Ana/src");
  // An empty query matches. The others hit the id, title, project label and path, each compared in
  // ASCII-lowered form.
  for (const char* hit : {"", "019c", "csv", "整理", "app", "/home/ana"}) EXPECT_TRUE(session_matches(r, hit)) << hit;
  EXPECT_FALSE(session_matches(r, "nothing"));
  // The query is used as given, so surrounding spaces make it miss.
  EXPECT_FALSE(session_matches(r, " csv "));  // not trimmed
  // 0xFF is not valid UTF-8. The path's text replaces it with U+FFFD (bytes EF BF BD), and
  // matching runs on that text.
  r.project_path = fs::path("/home/\xFF");
  EXPECT_TRUE(session_matches(r, "/home/\xEF\xBF\xBD"));  // the lossy text of the path
}

// There are two Codex rows, one of them pinned, and one Claude Code row. The fourth make_row
// argument is the byte count that total_bytes adds up.
TEST(UiFilter, ListsCountsAndIdsOfEachView) {
  test::AppFixture f;
  MainApp& app = f.build();
  SessionRecord locked = test::make_row(AgentSource::Codex, "locked", 3, 10);
  locked.pinned = true;
  app.sessions = {test::make_row(AgentSource::Codex, "a", 2, 100), locked,
                  test::make_row(AgentSource::ClaudeCode, "c", 1, 1000)};
  app.source_bytes[AgentSource::Codex] = 5000;
  ViewLists lists;
  lists.build(app);
  // Only the current source's rows are listed. The pinned row is listed but left out of view_ids,
  // which hold only the ids the bulk actions may touch.
  EXPECT_EQ(lists.listed, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(lists.view_ids, (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(lists.total_bytes, 5000u);  // the scan's total while nothing is searched
  app.search = "A";
  lists.build(app);
  // The search lists only "a", and total_bytes then sums the listed rows (100). current_count
  // stays at the source's two rows.
  EXPECT_EQ(lists.listed, (std::vector<std::size_t>{0}));
  EXPECT_EQ(lists.total_bytes, 100u);
  EXPECT_EQ(lists.current_count, 2u);

  app.selected = {"a", "locked", "c"};
  auto recs = collect_actionable_selected(app);  // the search plays no part; pinned is left out
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].session_id, "a");

  // There are five entries with states cast from 0 to 4, each of 10 bytes. Only the first three
  // are listed, so the deleted count is 3 and the total is 3 × 10 = 30.
  app.view = ListView::Deleted;
  app.search.clear();
  for (int i = 0; i < 5; ++i) {
    Manifest m = test::make_manifest(AgentSource::Codex, "d" + std::to_string(i), i + 1);
    m.state = static_cast<ManifestState>(i);
    m.bytes = 10;
    app.deleted.push_back(DeletedRecord{m, "/s"});
  }
  lists.build(app);
  EXPECT_EQ(lists.listed, (std::vector<std::size_t>{0, 1, 2}));  // preparing, quarantined, purging
  EXPECT_EQ(lists.deleted_count, 3u);
  EXPECT_EQ(lists.total_bytes, 30u);
  ASSERT_EQ(lists.view_ids.size(), 3u);
  // In the deleted view the ids are operation ids, not session ids.
  EXPECT_EQ(lists.view_ids[1], app.deleted[1].manifest.operation_id.str());
  app.selected = {app.deleted[2].manifest.operation_id.str(), app.deleted[0].manifest.operation_id.str()};
  // The selection names entries 2 and 0. The filter returns the listed indexes in list order, 0
  // then 2.
  EXPECT_EQ(selected_deleted_filter(lists.listed, app.deleted, app.selected), (std::vector<std::size_t>{0, 2}));
}

// ---- the folder dialog ----

TEST(FolderPicker, ArgumentLists) {
  // picker_argv only builds the argument list, so the given home is used without reading any
  // platform.
  const fs::path home = "/home/ana";
  // The title, with its quotes and $(...), goes through as one verbatim argument, and the start
  // folder gets a trailing slash.
  EXPECT_EQ(picker_argv("zenity", "选择 \"x\" $(touch pwned)", fs::path("/data"), home),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--modal",
                                      "--title=选择 \"x\" $(touch pwned)", "--filename=/data/"}));
  // A start folder that already ends in a slash gets no second one.
  EXPECT_EQ(picker_argv("zenity", "t", fs::path("/data/"), home).back(), "--filename=/data/");
  // With no start folder, or an empty path, --filename is left out, so the title is the last
  // argument.
  EXPECT_EQ(picker_argv("zenity", "t", std::nullopt, home).back(), "--title=t");
  EXPECT_EQ(picker_argv("zenity", "t", fs::path(), home).back(), "--title=t");
  // kdialog takes the start folder as a positional argument and falls back to the given home when
  // none is given.
  EXPECT_EQ(picker_argv("kdialog", "t", std::nullopt, home),
            (std::vector<std::string>{"kdialog", "--getexistingdirectory", "/home/ana", "--title", "t"}));
}

// PATH is replaced by a temporary bin folder alone, so only scripts written there can be found as
// zenity or kdialog. TearDown puts the old PATH back.
struct FakeDialogs : testing::Test {
  test::TempDir dir;
  std::string old_path;
  void SetUp() override {
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "picked folder");
    setenv("PATH", (dir.path() / "bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
  // A stand-in dialog: writes its arguments one per line, prints `out`, exits with `code`.
  void script(const char* name, const std::string& out, int code) {
    const fs::path p = dir.path() / "bin" / name;
    // The script writes each argument on its own line to <dir>/<name>.args and prints out inside
    // single quotes, so out must hold no single quote. It then exits with code.
    std::ofstream s(p);
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir.path() / name).native()
      << ".args'\nprintf '%s' '" << out << "'\nexit " << code << "\n";
    s.close();
    // owner_all includes the execute right the dialog launcher needs to run the script.
    fs::permissions(p, fs::perms::owner_all);
  }
  // The dialog's answer, watched as the window watches it.
  static FolderPick answer_of(std::string_view title, const std::optional<fs::path>& start) {
    // The dialog is polled every 10 ms for up to 3000 tries (30 s). A dialog that never answers
    // fails the test and is read as cancelled.
    auto dialog = open_folder_dialog(title, start);
    for (int i = 0; i < 3000; ++i) {
      if (auto answer = dialog->poll()) return *answer;
      usleep(10000);
    }
    ADD_FAILURE() << "the dialog did not end";
    return FolderPick::cancelled();
  }
  std::string args_of(const char* name) {
    std::ifstream in(dir.path() / (std::string(name) + ".args"));
    // The whole file is read back; the result is empty when the script never wrote it.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FakeDialogs, ZenityGetsItsArgumentsVerbatimAndNoShellRuns) {
  const std::string picked = (dir.path() / "picked folder").native();
  script("zenity", picked + "\n", 0);
  // The title carries quoted text, $(...) and backticks. A shell that read it would create the
  // file named in it or run id.
  const std::string title = "选择 \"x\" $(touch " + (dir.path() / "pwned").native() + ") `id`";
  auto got = answer_of(title, fs::path("/start dir"));
  ASSERT_EQ(got.outcome, FolderPick::Outcome::Chosen);
  EXPECT_EQ(got.folder, fs::path(picked));
  // Every argument arrived unchanged, one per line, and the absent file shows that no shell
  // evaluated the title.
  EXPECT_EQ(args_of("zenity"), "--file-selection\n--directory\n--modal\n--title=" + title + "\n--filename=/start dir/\n");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST_F(FakeDialogs, AnswersThatCountAsCancelled) {
  const std::string picked = (dir.path() / "picked folder").native();
  // A nonzero exit, empty output, a relative path and a path that does not exist all end as
  // Cancelled, never as Chosen.
  const std::pair<std::string, int> cases[] = {
      {picked + "\n", 1},         // cancel
      {"", 0},                    // nothing printed
      {"relative/dir\n", 0},      // not absolute
      {picked + "/missing\n", 0},  // not an existing folder
  };
  for (const auto& [out, code] : cases) {
    script("zenity", out, code);
    EXPECT_EQ(answer_of("t", std::nullopt).outcome, FolderPick::Outcome::Cancelled) << out << " " << code;
  }
}

TEST_F(FakeDialogs, KdialogWhenZenityIsMissingAndNoDialogWithoutEither) {
  // With neither program on PATH the outcome is NoDialog. Once a kdialog script is added, it is
  // used.
  EXPECT_EQ(answer_of("t", std::nullopt).outcome, FolderPick::Outcome::NoDialog);
  const std::string picked = (dir.path() / "picked folder").native();
  script("kdialog", picked + "\n", 0);
  auto got = answer_of("标题", fs::path("/s"));
  ASSERT_EQ(got.outcome, FolderPick::Outcome::Chosen);
  EXPECT_EQ(got.folder, fs::path(picked));
  EXPECT_EQ(args_of("kdialog"), "--getexistingdirectory\n/s\n--title\n标题\n");
}

TEST_F(FakeDialogs, KdialogStartsInThePlatformsHomeWhenNoFolderIsGiven) {
  // ScopedPlatform installs the test platform for this scope, so the home that kdialog starts in
  // is the platform's profile folder.
  test::TestPlatform platform;
  platform.home = dir.path() / "profile";
  ScopedPlatform scoped(platform);
  const std::string picked = (dir.path() / "picked folder").native();
  script("kdialog", picked + "\n", 0);
  ASSERT_EQ(answer_of("t", std::nullopt).outcome, FolderPick::Outcome::Chosen);
  EXPECT_EQ(args_of("kdialog"), "--getexistingdirectory\n" + (dir.path() / "profile").native() + "\n--title\nt\n");
}

TEST_F(FakeDialogs, ADialogStillOpenWhenTheWindowGoesIsEndedAndReaped) {
  // One that ends on the polite signal and one that ignores it.
  for (const char* first : {"", "trap '' TERM"}) {
    // trap '' TERM makes the shell ignore TERM. An ignored signal stays ignored across exec, so
    // the sleep that replaces the shell ignores it too.
    SCOPED_TRACE(first);
    const fs::path pid_file = dir.path() / "pid";
    fs::remove(pid_file);
    {
      std::ofstream s(dir.path() / "bin" / "zenity");
      // The pid is written to a .tmp file and renamed into place, so the test never reads a
      // half-written pid. exec keeps that same pid for the sleep.
      s << "#!/bin/sh\n" << first << "\necho $$ > '" << pid_file.native() << ".tmp'\n/bin/mv '" << pid_file.native()
        << ".tmp' '" << pid_file.native() << "'\nexec /bin/sleep 60\n";
    }
    fs::permissions(dir.path() / "bin" / "zenity", fs::perms::owner_all);
    auto dialog = open_folder_dialog("t", std::nullopt);
    // The test waits up to 1000 × 10 ms for the script to start.
    for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) usleep(10000);
    ASSERT_TRUE(fs::exists(pid_file));
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // The dialog still runs, so poll has no answer yet.
    EXPECT_FALSE(dialog->poll());
    // Dropping the dialog must end the process and wait for it.
    dialog.reset();
    // Neither running nor left as a zombie.
    errno = 0;
    // kill with signal 0 still succeeds on a zombie, so ESRCH shows that the process was both
    // ended and reaped.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace kestrove
