#pragma once
// The user's persistent choices and settings.json, read once at start and written only by the
// settings windows. Runs on the window thread.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarantine/errors.hpp"
#include "quarantine/session.hpp"

namespace kestrove {

namespace fs = std::filesystem;

struct AppSettings {
  fs::path codex;
  fs::path claude;
  fs::path cursor;
  bool root_confirmed = false;
  bool keep_recovery_copies = true;

  // The three folders below `root` (used unchanged, relative or empty included); no root: below
  // default_data_root(). Not confirmed, copies kept.
  static AppSettings for_root(const std::optional<fs::path>& root);
  // The storage folder of a source's store: `codex`, `claude` or `cursor`.
  fs::path& folder_of(AgentSource source);
  const fs::path& folder_of(AgentSource source) const;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The settings field that holds a source's storage folder, and its key in settings.json; below a
// root the folder is agent_storage_folder(source). One row per source, in the order of AgentSource,
// which is also the order of the fields, of the file's keys and of its array form.
struct StoreFolderField {
  AgentSource source;
  std::string_view key;
  fs::path AppSettings::*folder;
};

inline constexpr std::array<StoreFolderField, kAgentSourceCount> kStoreFolderFields = {{
    {AgentSource::Codex, "codex", &AppSettings::codex},
    {AgentSource::ClaudeCode, "claude", &AppSettings::claude},
    {AgentSource::Cursor, "cursor", &AppSettings::cursor},
}};

namespace detail {
constexpr bool store_folder_rows_in_source_order() {
  for (std::size_t i = 0; i < kStoreFolderFields.size(); ++i)
    if (static_cast<std::size_t>(kStoreFolderFields[i].source) != i) return false;
  return true;
}
}  // namespace detail
static_assert(detail::store_folder_rows_in_source_order(), "row i is the source of value i");

// The row of a source. A value outside AgentSource is a broken invariant: the process ends.
const StoreFolderField& store_folder_field(AgentSource source);

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kInvalidSettingsPath = "invalid settings path";
// A larger settings.json is invalid (the file written here is a few hundred bytes).
inline constexpr std::size_t kSettingsSizeLimit = 1048576;

// <store base>/settings.json, the base being default_store_root()'s folder (local application
// data, else the private temporary folder). None when neither can be had: no settings then.
std::optional<fs::path> settings_path();

// The recommended storage root. Linux has no drive letters, so this is always the default
// store's "data" folder. Creates nothing, never fails.
fs::path default_data_root();

// The strict reader: one JSON value (object or array form) followed by white space only; a
// byte-order mark, a NUL byte, a duplicate top-level key, a missing or mistyped value make it
// invalid. Linear in the size of the text.
std::optional<AppSettings> parse_settings(std::string_view bytes);

// The five keys in order, two-space indent, no line break at the end. Io "path contains invalid
// UTF-8 characters" when a folder is not valid text.
QResult<std::string> serialize_settings(const AppSettings& settings);

// The loader's precedence: --data-dir (confirmed, copies kept) over the file over the defaults.
// `file_bytes` is what settings.json held, none when it could not be read.
AppSettings effective_settings(const std::optional<fs::path>& data_dir, const std::optional<std::string>& file_bytes);
// Reads settings.json through the platform and applies the precedence. Only a regular file of at
// most kSettingsSizeLimit bytes, as its metadata shows before any open, is read; anything else
// counts as a missing file.
AppSettings load_settings(const std::optional<fs::path>& data_dir);

// Writes settings.json.tmp beside `path` (created or truncated, 0600), flushes it and renames it
// over `path`, an atomic replace: a failure or crash leaves the old file intact. Makes the parent
// folders first (0700). Returns the first error; nothing is rolled back.
QStatus save_settings_to(const fs::path& path, const AppSettings& settings);
QStatus save_settings(const AppSettings& settings);

// The root text of the first-run window: the three folders' common parent (compared by
// component), else default_data_root().
std::string root_text_for(const AppSettings& settings, const fs::path& recommended_root);

}  // namespace kestrove
