#pragma once
// The system's folder dialog: zenity, else kdialog, started from an argument list (never a
// shell: titles and paths may hold quotes, spaces or "$(...)"). Blocks until the user answers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

namespace fs = std::filesystem;

// The argument list for "zenity" or "kdialog". zenity opens inside a start folder given with a
// trailing "/"; kdialog needs a start, the home folder stands in.
std::vector<std::string> picker_argv(std::string_view program, std::string_view title,
                                     const std::optional<fs::path>& start, const fs::path& home);

// What a dialog printed and its exit status mean: a folder only for status 0 with an absolute
// path of an existing folder (one trailing line feed removed); none otherwise.
std::optional<fs::path> picker_answer(int exit_status, std::string_view output);

// Runs zenity, then kdialog when zenity cannot be started, found through PATH. None when
// neither can be started or the user cancelled: a pick then changes nothing.
std::optional<fs::path> pick_folder_with_dialog(std::string_view title, const std::optional<fs::path>& start);

}  // namespace kestrove
