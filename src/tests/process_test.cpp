// The real binary as a process: the version line and the error line without a display, and under
// an X server (scripts/test runs these under xvfb-run) every preview option's screenshot.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_home.hpp"

extern char** environ;

namespace kestrove {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int exit_code = -1;  // -1: ended by the test after the time limit or on purpose
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the binary in `cwd` with the environment `env` (added to or replacing this process's;
// an empty value removes the variable). `until` is polled; true ends the child early.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_changes,
            const fs::path& cwd, std::chrono::seconds limit, const std::function<bool()>& until = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_changes) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{KESTROVE_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (until && until()) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);  // never leave a child behind
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  }
  outcome.out = slurp(out_file);
  outcome.err = slurp(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return outcome;
}

TEST(ProcessNoDisplay, VersionLineWithoutAWindow) {
  test::TempDir dir;
  for (const char* flag : {"-V", "--version"}) {
    auto r = run({"--data-dir", flag}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, dir.path(), 30s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Kestrove 0.7.9 (development)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ProcessNoDisplay, StartWithoutADisplayIsAnErrorLine) {
  test::TempDir dir;
  auto r = run({"--data-dir", (dir / "data").native()}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"HOME", dir.path().native()}},
               dir.path(), 30s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_FALSE(fs::exists(dir / "data"));
}

constexpr std::uint64_t kBmpSize = 54 + 1280ull * 760 * 4;

struct PreviewProcess : testing::Test {
  test::FakeHome home;
  fs::path cwd;
  fs::path shot;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test runs these under xvfb-run)";
    cwd = home.root() / "cwd";
    fs::create_directories(cwd);
    shot = home.root() / "shot.bmp";
    // An actionable session for the delete preview: old enough not to count as active.
    test::CodexSessionOptions o;
    o.user_messages = {"整理 CSV 导入"};
    std::int64_t s = 0, ns = 0;
    real_platform().now_unix(s, ns);
    o.mtime = filetime_from_unix(s - 3600, 0);
    home.add_codex_session("019c9612-a22c-77d3-a924-4d85d3c1daf8", o);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home().native()},
            {"XDG_DATA_HOME", home.local().native()},
            {"XDG_CONFIG_HOME", home.roaming().native()},
            {"XDG_RUNTIME_DIR", ""}};
  }
  bool shot_complete() const {
    std::error_code ec;
    return fs::file_size(shot, ec) == kBmpSize && !ec;
  }
  void expect_window_image() {
    ASSERT_TRUE(shot_complete());
    std::string bmp = slurp(shot);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    // The file's last rows are the image's top rows: the menu bar's fill #FAFBFC five rows down
    // (row 0 is the panel's border).
    const std::size_t top_row = 54 + (759ull - 5) * 1280 * 4;
    const std::size_t px = top_row + 640 * 4;
    EXPECT_EQ(static_cast<unsigned char>(bmp[px + 0]), 0xFC);
    EXPECT_EQ(static_cast<unsigned char>(bmp[px + 1]), 0xFB);
    EXPECT_EQ(static_cast<unsigned char>(bmp[px + 2]), 0xFA);
    EXPECT_EQ(static_cast<unsigned char>(bmp[px + 3]), 0xFF);
    EXPECT_FALSE(fs::exists(cwd / "imgui.ini"));
  }
};

TEST_F(PreviewProcess, EveryPreviewOptionWritesTheWindowAndExits) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--ui-preview-offscreen"},
      {"--first-run-preview"},
      {"--about-preview", "--ui-preview-offscreen"},
      {"--settings-preview"},
      {"--cursor-preview"},
      {"--cursor-preview", "--first-run-preview"},
      {"--delete-preview", "--safe-mode"},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(testing::PrintToString(extra));
    fs::remove(shot);
    std::vector<std::string> args{"--data-dir", (home.root() / "data").native(), "--ui-screenshot", shot.native()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args, env(), cwd, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_window_image();
  }
}

// Pixels of exactly `rgb` inside the rectangle (image coordinates, top row 0) of a 1280 x 760
// screenshot: colour regions survive font and layout changes where golden images would not.
std::size_t count_colour(const std::string& bmp, int x0, int y0, int x1, int y1, unsigned rgb) {
  std::size_t n = 0;
  for (int y = y0; y < y1; ++y) {
    const std::size_t row = 54 + static_cast<std::size_t>(759 - y) * 1280 * 4;
    for (int x = x0; x < x1; ++x) {
      const auto* px = reinterpret_cast<const unsigned char*>(bmp.data() + row + static_cast<std::size_t>(x) * 4);
      if (px[2] == ((rgb >> 16) & 0xFF) && px[1] == ((rgb >> 8) & 0xFF) && px[0] == (rgb & 0xFF)) ++n;
    }
  }
  return n;
}

unsigned pixel(const std::string& bmp, int x, int y) {
  const auto* px = reinterpret_cast<const unsigned char*>(bmp.data() + 54 + (static_cast<std::size_t>(759 - y) * 1280 + x) * 4);
  return (unsigned{px[2]} << 16) | (unsigned{px[1]} << 8) | px[0];
}

// The first row from y0 down (before y1) whose pixel in column x is, or with `is` false is not,
// `rgb`; -1 when there is none.
int first_row(const std::string& bmp, int x, int y0, int y1, unsigned rgb, bool is = true) {
  for (int y = y0; y < y1; ++y)
    if ((pixel(bmp, x, y) == rgb) == is) return y;
  return -1;
}

// Rows with text: a pixel in [x0, x1) far darker than the light fills around it.
bool ink_row(const std::string& bmp, int x0, int x1, int y) {
  for (int x = x0; x < x1; ++x) {
    const unsigned c = pixel(bmp, x, y);
    if ((c >> 16) + ((c >> 8) & 0xFF) + (c & 0xFF) < 600) return true;
  }
  return false;
}
int first_ink_row(const std::string& bmp, int x0, int x1, int y0, int y1, bool ink = true) {
  for (int y = y0; y < y1; ++y)
    if (ink_row(bmp, x0, x1, y) == ink) return y;
  return -1;
}

// The gap from an item's top edge (a frame's border, a strip's last row) to the first text under
// it, less the stated figure: the glyphs' own offset in their line, a few pixels at most. A
// zero-height item in between would add the item spacing (5) to it.
void expect_text_under(const std::string& bmp, int edge, int x0, int x1, int figure, const char* what) {
  ASSERT_GE(edge, 0) << what;
  const int ink = first_ink_row(bmp, x0, x1, edge + 1, 759);
  ASSERT_GE(ink, 0) << what;
  EXPECT_GE(ink - edge, figure) << what;
  EXPECT_LE(ink - edge, figure + 3) << what;
}

// Where a framed group's left border crosses row y, going left from x.
int left_border(const std::string& bmp, int x, int y, unsigned stroke) {
  while (x > 0 && pixel(bmp, x, y) != stroke) --x;
  return x;
}

TEST_F(PreviewProcess, EachPreviewShowsItsColourRegions) {
  struct Region {
    int x0, y0, x1, y1;
    unsigned rgb;
    std::size_t at_least;
    std::size_t at_most = SIZE_MAX;  // 0: that window is not open
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<Region> regions;
    std::function<void(const std::string&)> margins;  // measured on pixel rows, as a person would
  };
  const Case cases[] = {
      // The band under the menu bar, the header cells, the row's check badge.
      {{},
       {{0, 24, 1280, 62, 0xF6F8FB, 20000}, {60, 130, 1280, 180, 0xEFF2F6, 20000}, {0, 170, 1280, 220, 0x22915B, 50}},
       [](const std::string& bmp) {
         // The separator's line right under the menu bar, then the item spacing, then the band.
         const int line = first_row(bmp, 5, 5, 60, pixel(bmp, 5, 5), false);
         EXPECT_EQ(line, 21);
         EXPECT_EQ(first_row(bmp, 5, line + 1, 100, 0xF6F8FB) - line, 5);
       }},
      // The confirmation in the centred 436 x 180 window with its red button.
      {{"--delete-preview", "--safe-mode"}, {{422, 290, 858, 470, 0xBE3F36, 1500}}, {}},
      // Each opens its own window only: the settings window's frame strokes, the About badge.
      {{"--about-preview"}, {{392, 240, 888, 520, 0x2468B4, 1000}, {280, 100, 1000, 660, 0xDCE0E5, 0, 0}}, {}},
      {{"--settings-preview"},
       {{280, 100, 1000, 660, 0xF7F8FA, 20000}, {280, 100, 1000, 660, 0xDCE0E5, 500}, {392, 240, 888, 520, 0x2468B4, 0, 0}},
       [](const std::string& bmp) {
         // The three folder rows: 9 from each row's border to its source label, 5 between them
         // and after the last (up to the separator line).
         int top = first_row(bmp, 640, 100, 700, 0xDCE0E5);
         for (const char* row : {"ChatGPT / Codex", "Claude Code", "Cursor"}) {
           SCOPED_TRACE(row);
           ASSERT_GE(top, 0);
           const int left = left_border(bmp, 640, top + 6, 0xDCE0E5);
           expect_text_under(bmp, top, left + 1, 640, 9, "folder row");
           const int bottom = first_row(bmp, 640, top + 1, 700, 0xDCE0E5);
           ASSERT_GE(bottom, 0);
           top = first_row(bmp, 640, bottom + 1, 700, pixel(bmp, 640, bottom + 1), false);
           EXPECT_EQ(top - bottom - 1, 5);
         }
       }},
      {{"--first-run-preview"},
       {{330, 200, 950, 560, 0xF7F9FC, 10000}},
       [](const std::string& bmp) {
         const int top = first_row(bmp, 640, 200, 560, 0xD3D9E0);
         ASSERT_GE(top, 0);
         expect_text_under(bmp, top, left_border(bmp, 640, top + 8, 0xD3D9E0) + 1, 640, 11, "root frame");
       }},
      // No Cursor session: the empty state, 70 under the view strip, its hint 5 under its title.
      {{"--cursor-preview"},
       {},
       [](const std::string& bmp) {
         const int strip_top = first_row(bmp, 640, 70, 200, 0xDADEE4);
         const int strip_last = first_row(bmp, 640, strip_top + 1, 200, 0xDADEE4);
         expect_text_under(bmp, strip_last + 1, 300, 980, 70, "empty state title");
         const int title_top = first_ink_row(bmp, 300, 980, strip_last + 1, 759);
         const int title_end = first_ink_row(bmp, 300, 980, title_top, 759, false);
         const int hint_top = first_ink_row(bmp, 300, 980, title_end, 759);
         // Ink to ink: the 5 points, the title's descent under its ink and the hint's offset.
         EXPECT_GE(hint_top - title_end, 5);
         EXPECT_LE(hint_top - title_end, 5 + 6);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    fs::remove(shot);
    std::vector<std::string> args{"--data-dir", (home.root() / "data").native(), "--ui-screenshot", shot.native(),
                                  "--ui-preview-offscreen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args, env(), cwd, 60s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(shot_complete());
    const std::string bmp = slurp(shot);
    for (const auto& g : c.regions) {
      const std::size_t n = count_colour(bmp, g.x0, g.y0, g.x1, g.y1, g.rgb);
      EXPECT_GE(n, g.at_least) << std::hex << g.rgb;
      EXPECT_LE(n, g.at_most) << std::hex << g.rgb;
    }
    if (c.margins) c.margins(bmp);
  }
}

TEST_F(PreviewProcess, AnUnconfirmedRootWaitsForTheFirstRunWindowWithoutInput) {
  auto r = run({"--ui-screenshot", shot.native()}, env(), cwd, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_window_image();
  EXPECT_FALSE(fs::exists(home.local() / "Kestrove" / "settings.json"));  // loading never writes
}

TEST_F(PreviewProcess, ProgressPreviewRefusesItsCloseSoTheTestEndsIt) {
  auto r = run({"--data-dir", (home.root() / "data").native(), "--ui-screenshot", shot.native(), "--progress-preview"},
               env(), cwd, 60s, [&] { return shot_complete(); });
  EXPECT_EQ(r.exit_code, -1);  // still running when the file was complete
  expect_window_image();
  // The bar's fill in the centred 456 x 215 window.
  EXPECT_GE(count_colour(slurp(shot), 412, 270, 868, 490, 0x2D72BE), 1000u);
}

TEST_F(PreviewProcess, AScreenshotThatCannotBeWrittenStillCloses) {
  auto r = run({"--data-dir", (home.root() / "data").native(), "--ui-screenshot", (home.root() / "no" / "x.bmp").native()},
               env(), cwd, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(home.root() / "no"));
}

}  // namespace
}  // namespace kestrove
