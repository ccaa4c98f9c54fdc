#pragma once
// The command line. Options are whole, case-sensitive arguments; unknown ones are ignored.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrove {

namespace fs = std::filesystem;

struct LaunchOptions {
  std::optional<fs::path> data_dir;
  std::optional<fs::path> screenshot_path;
  bool safe_mode = false;
  bool first_run_preview = false;
  bool about_preview = false;
  bool settings_preview = false;
  bool progress_preview = false;
  bool cursor_preview = false;
  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

struct CommandLine {
  bool version = false;    // "-V" or "--version" anywhere: print the version line and stop
  LaunchOptions options;
  bool offscreen = false;  // "--ui-preview-offscreen": only the window position
};

// `args` are the arguments after the program path, as bytes (a non-UTF-8 argument matches no
// option and is taken verbatim as a value).
CommandLine parse_command_line(std::span<const std::string> args);

// Whether any process argument, the program path included, is exactly "--delete-preview".
bool has_delete_preview(std::span<const std::string> all_args);

// "Kestrove 0.7.9 (development)" followed by a line feed.
std::string version_line();

inline constexpr std::string_view kAppName = "Kestrove";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 980;
inline constexpr int kWindowMinHeight = 600;
inline constexpr int kOffscreenPosition = -3000;

}  // namespace kestrove
