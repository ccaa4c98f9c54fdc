#include "app/launch_options.hpp"

#include <fmt/format.h>

namespace kestrove {

namespace {

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// The argument right after the first occurrence; none when that occurrence is the last one.
std::optional<fs::path> value_of(std::span<const std::string> args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return fs::path(args[i + 1]);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string> args) {
  CommandLine cl;
  cl.version = has_flag(args, "-V") || has_flag(args, "--version");
  if (cl.version) return cl;
  // Every flag is tested against every argument, also one taken as a value.
  cl.options.data_dir = value_of(args, "--data-dir");
  cl.options.screenshot_path = value_of(args, "--ui-screenshot");
  cl.options.safe_mode = has_flag(args, "--safe-mode");
  cl.options.first_run_preview = has_flag(args, "--first-run-preview");
  cl.options.about_preview = has_flag(args, "--about-preview");
  cl.options.settings_preview = has_flag(args, "--settings-preview");
  cl.options.progress_preview = has_flag(args, "--progress-preview");
  cl.options.cursor_preview = has_flag(args, "--cursor-preview");
  cl.offscreen = has_flag(args, "--ui-preview-offscreen");
  return cl;
}

bool has_delete_preview(std::span<const std::string> all_args) { return has_flag(all_args, "--delete-preview"); }

std::string version_line() { return fmt::format("Kestrove {} ({})\n", "0.7.9", "development"); }

}  // namespace kestrove
