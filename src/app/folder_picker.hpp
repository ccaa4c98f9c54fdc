#pragma once
// The system's folder dialog: zenity, else kdialog, started from an argument list (never a
// shell: titles and paths may hold quotes, spaces or "$(...)"). It runs beside the window, which
// watches it between frames and keeps drawing.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A dialog's answer. A missing dialog program is kept apart from a cancel: the window says so,
// where a cancel changes nothing.
struct FolderPick {
  enum class Outcome : std::uint8_t { Chosen, Cancelled, NoDialog };
  Outcome outcome = Outcome::Cancelled;
  fs::path folder;  // only for Chosen

  static FolderPick chosen(fs::path folder) { return {Outcome::Chosen, std::move(folder)}; }
  static FolderPick cancelled() { return {}; }
  static FolderPick no_dialog() { return {Outcome::NoDialog, {}}; }
};

// A folder dialog that runs beside the window.
class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  // The answer once the dialog has closed; none while it is open. Never waits.
  virtual std::optional<FolderPick> poll() = 0;
};

// Starts zenity, or kdialog when zenity cannot be started, found through PATH, and returns at
// once. Its answer: NoDialog when neither can be started; Cancelled for a cancel or an answer
// that is no existing folder. A dialog still open when the object goes is ended and reaped.
std::unique_ptr<FolderDialog> open_folder_dialog(std::string_view title, const std::optional<fs::path>& start);

}  // namespace kestrove
