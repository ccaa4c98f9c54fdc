// The real binary as a process: the version line and the error line without a display, and under
// an X server (scripts/test runs these under xvfb-run) every preview option's screenshot.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_home.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// This process's environment with `env_changes` (added or replaced; an empty value removes the
// variable), as "NAME=value" strings.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env_changes) {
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
  return env_strings;
}

// Runs `argv_strings` (a path, then the arguments) in `cwd` with the environment changed by
// `env_changes`. `until` is polled; true ends the child early.
Outcome run_command(std::vector<std::string> argv_strings, const std::map<std::string, std::string>& env_changes,
                    const fs::path& cwd, std::chrono::seconds limit, const std::function<bool()>& until = {}) {
  std::vector<std::string> env_strings = environment_with(env_changes);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // A group of its own, so that a child's own children (an X server, the program under it) end
  // with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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
    kill(-pid, SIGKILL);  // never leave a child behind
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

// The binary with `args`.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_changes,
            const fs::path& cwd, std::chrono::seconds limit, const std::function<bool()>& until = {}) {
  std::vector<std::string> argv{KESTROVE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, env_changes, cwd, limit, until);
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

// A command is on PATH.
bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    if (end > at && access((dirs.substr(at, end - at) + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A screenshot read back: its size and the colour of a pixel (top row 0).
struct Bmp {
  std::string bytes;
  int width = 0, height = 0;
  explicit Bmp(std::string b) : bytes(std::move(b)) {
    if (bytes.size() < 54 || bytes.compare(0, 2, "BM") != 0) return;
    std::memcpy(&width, bytes.data() + 18, 4);
    std::memcpy(&height, bytes.data() + 22, 4);
    if (bytes.size() != 54 + static_cast<std::size_t>(width) * height * 4) width = height = 0;
  }
  unsigned at(int x, int y) const {
    const auto* px =
        reinterpret_cast<const unsigned char*>(bytes.data() + 54 + (static_cast<std::size_t>(height - 1 - y) * width + x) * 4);
    return (unsigned{px[2]} << 16) | (unsigned{px[1]} << 8) | px[0];
  }
};

// What text shows in a rectangle of points at `scale` pixels per point, from its pixels: the rows
// from the first to the last holding ink, and the share of grey edge pixels to dark core ones (a
// glyph drawn from a stretched atlas is a blur: far more edge for its core).
struct Ink {
  int first = -1, last = -1;
  double edge_per_core = 0;
  int height() const { return first < 0 ? 0 : last - first + 1; }
};
Ink ink_in(const Bmp& bmp, float scale, int x0, int y0, int x1, int y1) {
  Ink ink;
  long dark = 0, grey = 0;
  for (int y = static_cast<int>(y0 * scale); y < static_cast<int>(y1 * scale); ++y) {
    for (int x = static_cast<int>(x0 * scale); x < static_cast<int>(x1 * scale); ++x) {
      const unsigned c = bmp.at(x, y);
      const unsigned sum = (c >> 16) + ((c >> 8) & 0xFF) + (c & 0xFF);
      if (sum < 600) {
        if (ink.first < 0) ink.first = y;
        ink.last = y;
      }
      if (sum < 250) ++dark;
      else if (sum < 650) ++grey;
    }
  }
  ink.edge_per_core = static_cast<double>(grey) / std::max(1L, dark);
  return ink;
}

// With the X resource Xft.dpi at 192 (content scale 2, as a 4K laptop screen has) the window is
// 1280 x 760 points in 2560 x 1520 pixels, and its text is rasterised at twice the pixels: twice
// as tall as at 96, and as sharp. Each run has an X server of its own with that resource.
TEST_F(PreviewProcess, AtContentScaleTwoTheWindowAndItsTextHaveTwiceThePixels) {
  if (!on_path("xvfb-run") || !on_path("xrdb")) GTEST_SKIP() << "needs xvfb-run and xrdb (scripts/setup installs them)";
  std::optional<Bmp> shots[2];
  const int dpis[2] = {96, 192};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(dpis[i]);
    fs::remove(shot);
    // -noreset: the resource lives on the server's root window, which a reset would clear once
    // xrdb disconnects.
    auto r = run_command({"xvfb-run", "-a", "-s", "-noreset -screen 0 3000x2000x24", "sh", "-c",
                          "echo \"Xft.dpi: $1\" | xrdb -nocpp -merge && shift && exec \"$@\"", "sh",
                          std::to_string(dpis[i]), KESTROVE_BINARY, "--data-dir", (home.root() / "data").native(),
                          "--ui-screenshot", shot.native(), "--ui-preview-offscreen"},
                         env(), cwd, 90s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    shots[i].emplace(slurp(shot));
  }
  const Bmp& one = *shots[0];
  const Bmp& two = *shots[1];
  ASSERT_EQ(one.width, 1280);
  ASSERT_EQ(one.height, 760);
  ASSERT_EQ(two.width, 2560);
  ASSERT_EQ(two.height, 1520);
  // The menu bar's fill five points down, the band under it from 24 points on.
  EXPECT_EQ(two.at(1280, 10), 0xFAFBFCu);
  EXPECT_EQ(two.at(1280, 2 * 30), 0xF6F8FBu);
  // The menu titles (body size) and the status line (small size), measured on their pixels.
  struct Text {
    const char* what;
    int x0, y0, x1, y1;  // points
  };
  for (const Text& t : {Text{"menu titles", 0, 0, 120, 21}, Text{"status line", 0, 738, 400, 760}}) {
    SCOPED_TRACE(t.what);
    const Ink a = ink_in(one, 1, t.x0, t.y0, t.x1, t.y1);
    const Ink b = ink_in(two, 2, t.x0, t.y0, t.x1, t.y1);
    ASSERT_GT(a.height(), 5);
    EXPECT_GE(b.height(), 2 * a.height() - 2);
    EXPECT_LE(b.height(), 2 * a.height() + 2);
    EXPECT_LT(b.edge_per_core, 0.6 * a.edge_per_core) << "blurred: " << b.edge_per_core << " against " << a.edge_per_core;
  }
}

// The program's window on the test's X server, read back through Xlib.
class WindowPixels {
 public:
  WindowPixels() : display_(XOpenDisplay(nullptr)) {
    // Xlib's own handler ends the process on an error (a window that went away): the read fails.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~WindowPixels() {
    if (image_) XDestroyImage(image_);
    if (display_) XCloseDisplay(display_);
  }
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;
  bool open() const { return display_ != nullptr; }
  void use(unsigned long window) { window_ = window; }

  // A fresh copy of the window's pixels; false before the window shows.
  bool grab() {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, window_, &a) || a.map_state != IsViewable) return false;
    if (image_) XDestroyImage(image_);
    image_ = XGetImage(display_, window_, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    width_ = a.width;
    height_ = a.height;
    return image_ != nullptr;
  }
  unsigned at(int x, int y) const {
    if (!image_ || x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    return static_cast<unsigned>(XGetPixel(image_, x, y)) & 0xFFFFFF;
  }
  std::size_t count(int x0, int y0, int x1, int y1, unsigned rgb) const {
    std::size_t n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y) == rgb;
    return n;
  }
  // The whole window's pixels as read.
  std::string raw() const {
    return image_ ? std::string(image_->data, static_cast<std::size_t>(image_->bytes_per_line) * image_->height) : "";
  }
  std::vector<unsigned> region(int x0, int y0, int x1, int y1) const {
    std::vector<unsigned> out;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) out.push_back(at(x, y));
    return out;
  }
  // The bounding box of the pixels of `rgb` in a rectangle; none: x0 > x1.
  struct Box {
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    bool found() const { return x1 >= 0; }
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
  };
  Box box(int x0, int y0, int x1, int y1, unsigned rgb) const {
    Box b;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (at(x, y) == rgb) b = Box{std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
    return b;
  }
  bool ink(int x, int y) const {
    const unsigned c = at(x, y);
    return (c >> 16) + ((c >> 8) & 0xFF) + (c & 0xFF) < 450;
  }

 private:
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  XImage* image_ = nullptr;
  int width_ = 0, height_ = 0;
};

// The real window under quick clicks sent with xdotool, each a pointer move with its press and
// release in one command, as touch screens, tablets, remote desktops and fast hands send them:
// no click is lost, and once the window rests it shows what the clicks did (the count on the bulk
// button is not a frame behind the box that changed it).
TEST_F(PreviewProcess, QuickClicksAreNeitherLostNorDrawnLate) {
  if (!on_path("xdotool")) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
  WindowPixels px;
  ASSERT_TRUE(px.open());
  std::int64_t now_s = 0, now_ns = 0;
  real_platform().now_unix(now_s, now_ns);
  for (int i = 1; i <= 3; ++i) {
    test::CodexSessionOptions o;
    o.user_messages = {"整理 CSV 导入 " + std::to_string(i)};
    o.mtime = filetime_from_unix(now_s - 3600 - 60 * i, 0);
    home.add_codex_session("019c9612-a22c-77d3-a924-4d85d3c1daf" + std::to_string(i), o);
  }
  // The program, in the background until the test ends it.
  std::vector<std::string> env_strings = environment_with(env());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = KESTROVE_BINARY, data_flag = "--data-dir", data = (home.root() / "data").native();
  char* argv[] = {binary.data(), data_flag.data(), data.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Ender {
    pid_t pid;
    ~Ender() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } ender{pid};

  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_command(args, {}, cwd, 20s);
  };
  std::string window;
  for (int i = 0; i < 300 && window.empty(); ++i) {
    window = xdotool({"search", "--class", "Kestrove"}).out;
    window = window.substr(0, window.find('\n'));
    if (window.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(window.empty()) << "the window did not appear";
  px.use(std::stoul(window));
  // Waits until two reads 150 ms apart are the same (the window rests), at most 10 s.
  auto settle = [&] {
    std::string last;
    for (int i = 0; i < 70; ++i) {
      std::this_thread::sleep_for(150ms);
      if (!px.grab()) continue;
      std::string now = px.raw();
      if (now == last) return;
      last = std::move(now);
    }
    ADD_FAILURE() << "the window did not come to rest";
  };
  // Waits until the window shows what `shown` looks for, at most 3 s: a click that took shows
  // within a frame or two, a lost one never.
  auto shows = [&](const std::function<bool()>& shown) {
    for (int i = 0; i < 100; ++i) {
      if (px.grab() && shown()) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  };
  auto click = [&](int x, int y) {
    xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "--delay", "0", "1"});
  };
  // The four rows, by their Ready badges.
  std::vector<int> rows;
  for (int i = 0; i < 300 && rows.size() < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    rows.clear();
    if (!px.grab()) continue;
    for (int y = 150; y < 700; ++y) {
      const bool badge = px.count(700, y, 1000, y + 1, 0x22915B) > 0;
      if (badge && (rows.empty() || y > rows.back() + 20)) rows.push_back(y);
    }
  }
  ASSERT_EQ(rows.size(), 4u) << "the scan's rows did not appear";
  settle();
  for (int& y : rows) y += 6;  // from a badge's top to its row's middle
  const WindowPixels::Box box0 = px.box(0, rows[0] - 4, 60, rows[0] + 4, 0xF5F7F9);
  ASSERT_TRUE(box0.found());
  const int box_x = box0.cx();

  int lost = 0, stale = 0;
  // The delete confirmation, opened and cancelled with one command each.
  click(box_x, rows[0]);
  settle();
  const WindowPixels::Box bulk = px.box(150, 80, 800, 140, 0x2468B4);
  ASSERT_TRUE(bulk.found()) << "the bulk button is not enabled";
  auto confirmation = [&] { return px.box(300, 200, 980, 560, 0xBE3F36); };
  for (int t = 0; t < 20; ++t) {
    click(bulk.cx(), bulk.cy());
    if (!shows([&] { return confirmation().found(); })) {
      ++lost;
      continue;
    }
    const WindowPixels::Box red = confirmation();
    click(red.x0 - 8 - 44, red.cy());  // "取消", 88 wide, 8 to the left of the red button
    if (!shows([&] { return !confirmation().found(); })) {
      ++lost;
      click(red.x0 - 8 - 44, red.cy());
      settle();
    }
  }
  EXPECT_EQ(lost, 0) << "clicks on the bulk button and on the confirmation's cancel";

  // The menu "帮助", its entry "关于 Kestrove" and the About window's "关闭".
  lost = 0;
  std::vector<std::pair<int, int>> titles;  // the menu titles' ink columns
  for (int x = 0; x < 300; ++x) {
    bool ink = false;
    for (int y = 3; y < 19; ++y) ink = ink || px.ink(x, y);
    if (!ink) continue;
    if (titles.empty() || x > titles.back().second + 8) titles.emplace_back(x, x);
    else titles.back().second = x;
  }
  ASSERT_GE(titles.size(), 3u);
  const int help_x = (titles[2].first + titles[2].second) / 2;
  // The menu under the title, white on the band: its one entry fills it.
  WindowPixels::Box menu;
  auto entry = [&] {
    menu = px.box(titles[2].first - 12, 22, titles[2].first + 150, 80, 0xFFFFFF);
    return menu.found() && menu.y1 - menu.y0 > 12;
  };
  auto about = [&] { return px.count(392, 239, 888, 521, 0x2468B4) >= 300 && px.box(392, 239, 888, 521, 0xF5F7F9).found(); };
  for (int t = 0; t < 20; ++t) {
    click(help_x, 10);
    if (!shows(entry)) {
      ++lost;
      continue;
    }
    click(menu.cx(), menu.cy());
    if (!shows(about)) {
      ++lost;
      continue;
    }
    const WindowPixels::Box close = px.box(392, 239, 888, 521, 0xF5F7F9);
    click(close.cx(), close.cy());
    if (!shows([&] { return !about(); })) {
      ++lost;
      click(close.cx(), close.cy());
      settle();
    }
  }
  EXPECT_EQ(lost, 0) << "clicks on the menu, its entry and the About window's close button";

  // Three boxes ticked 0.2 s apart; the bulk button as the resting window shows it, then after
  // the pointer moved away (a frame drawn anew).
  for (int t = 0; t < 20; ++t) {
    for (int r = 1; r <= 3; ++r) {
      click(box_x, rows[static_cast<std::size_t>(r)]);
      std::this_thread::sleep_for(200ms);
    }
    settle();
    const auto shown = px.region(bulk.x0, bulk.y0, bulk.x1 + 1, bulk.y1 + 1);
    xdotool({"mousemove", "--window", window, "640", std::to_string(700 + t % 2)});
    settle();
    if (px.region(bulk.x0, bulk.y0, bulk.x1 + 1, bulk.y1 + 1) != shown) ++stale;
  }
  EXPECT_EQ(stale, 0) << "tries whose bulk button showed an old count until the pointer moved";
}

TEST_F(PreviewProcess, AScreenshotThatCannotBeWrittenStillCloses) {
  auto r = run({"--data-dir", (home.root() / "data").native(), "--ui-screenshot", (home.root() / "no" / "x.bmp").native()},
               env(), cwd, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(home.root() / "no"));
}

}  // namespace
}  // namespace kestrove
