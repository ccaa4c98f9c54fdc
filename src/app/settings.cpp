/*
 * Converts AppSettings to and from settings.json and decides which settings a run uses. Every
 * folder field is reached through the kStoreFolderFields rows and their member pointers, so the
 * defaults, the reader, the writer and the root text all walk the same fields in the same order.
 * Loading reads the file only through the size-checked reader, parses it strictly in object or
 * array form, and lets a command-line data folder override it. Saving serialises first, writes a
 * temporary file beside the target, flushes it and renames it over the target.
 */
#include "app/settings.hpp"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/paths.hpp"
#include "platform/platform.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/strict_json.hpp"

namespace kestrove {

// Indexing the table by the enum's value is correct because the header's static_assert proves row
// i holds source i. The bounds check turns an out-of-range value into an abort rather than a read
// past the array.
const StoreFolderField& store_folder_field(AgentSource source) {
  const auto i = static_cast<std::size_t>(source);
  if (i >= kStoreFolderFields.size()) std::abort();
  return kStoreFolderFields[i];
}

// Applies the row's pointer-to-member to this object, so a new source needs only a new row, not a
// new branch here.
fs::path& AppSettings::folder_of(AgentSource source) { return this->*store_folder_field(source).folder; }
const fs::path& AppSettings::folder_of(AgentSource source) const { return this->*store_folder_field(source).folder; }

// With an empty root, base / x is just x, so the folders become bare relative names. The flags
// keep their member defaults.
AppSettings AppSettings::for_root(const std::optional<fs::path>& root) {
  fs::path base = root ? *root : default_data_root();
  AppSettings s;
  for (const auto& row : kStoreFolderFields) s.*row.folder = base / agent_storage_folder(row.source);
  return s;
}

// None only when default_store_root has no base; callers then neither read nor write settings.
std::optional<fs::path> settings_path() {
  auto base = default_store_root();
  if (!base) return std::nullopt;
  return *base / kSettingsFileName;
}

fs::path default_data_root() {
  // Without any store base (no local data and no private temporary folder) the folder is
  // relative; nothing can be written to the default store then anyway.
  return default_store_root().value_or(fs::path()) / "data";
}

namespace {

using json = nlohmann::json;

// A null, number or any other non-string is rejected rather than converted, so one mistyped folder
// invalidates the whole file.
std::optional<fs::path> path_value(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return fs::path(v.get_ref<const std::string&>());
}

std::optional<bool> flag_value(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

}  // namespace

std::optional<AppSettings> parse_settings(std::string_view bytes) {
  // A key given twice at the top makes the file invalid; unknown keys are skipped whatever they hold.
  auto parsed = parse_strict_json(bytes, DuplicateKeys::TopLevel);
  if (!parsed) return std::nullopt;
  const json& doc = *parsed;

  // Object form: every folder key is required, while each flag is optional and keeps its default
  // when absent; a flag that is present but not a boolean rejects the file.
  AppSettings s;
  if (doc.is_object()) {
    for (const auto& row : kStoreFolderFields) {
      auto it = doc.find(row.key);
      if (it == doc.end()) return std::nullopt;
      auto folder = path_value(*it);
      if (!folder) return std::nullopt;
      s.*row.folder = std::move(*folder);
    }
    if (auto it = doc.find("root_confirmed"); it != doc.end()) {
      auto f = flag_value(*it);
      if (!f) return std::nullopt;
      s.root_confirmed = *f;
    }
    if (auto it = doc.find("keep_recovery_copies"); it != doc.end()) {
      auto f = flag_value(*it);
      if (!f) return std::nullopt;
      s.keep_recovery_copies = *f;
    }
    return s;
  }
  // Array form with three sources: lengths 3, 4 and 5 are accepted. For example, length 4 sets
  // root_confirmed from element 3 and leaves keep_recovery_copies at true.
  if (doc.is_array()) {
    // The folders in field order, then the two flags.
    constexpr std::size_t n = kStoreFolderFields.size();
    if (doc.size() < n || doc.size() > n + 2) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      auto folder = path_value(doc[i]);
      if (!folder) return std::nullopt;
      s.*kStoreFolderFields[i].folder = std::move(*folder);
    }
    if (doc.size() >= n + 1) {
      auto f = flag_value(doc[n]);
      if (!f) return std::nullopt;
      s.root_confirmed = *f;
    }
    if (doc.size() == n + 2) {
      auto f = flag_value(doc[n + 1]);
      if (!f) return std::nullopt;
      s.keep_recovery_copies = *f;
    }
    return s;
  }
  // Any other top-level value, such as a string or a number, is not a settings document.
  return std::nullopt;
}

QResult<std::string> serialize_settings(const AppSettings& s) {
  // Every folder is checked before any output is built, so an invalid path returns the error and
  // no partial text.
  for (const auto& row : kStoreFolderFields)
    if (!is_valid_utf8((s.*row.folder).native())) return fail(QuarantineError::io(std::string(kInvalidPathText)));
  // ordered_json keeps insertion order: the folder keys in row order, then the two flags, which is
  // the order parse_settings' array form expects.
  nlohmann::ordered_json doc;
  for (const auto& row : kStoreFolderFields) doc[std::string(row.key)] = (s.*row.folder).native();
  doc["root_confirmed"] = s.root_confirmed;
  doc["keep_recovery_copies"] = s.keep_recovery_copies;
  return doc.dump(2);
}

AppSettings effective_settings(const std::optional<fs::path>& data_dir, const std::optional<std::string>& file_bytes) {
  // The file is parsed either way; --data-dir then replaces all of it for this run.
  std::optional<AppSettings> from_file;
  // The file is parsed even when --data-dir wins, and that result is then discarded. An unreadable
  // file and an invalid file both end up as nullopt and fall through to the defaults.
  if (file_bytes) from_file = parse_settings(*file_bytes);
  if (data_dir) {
    // The command-line root counts as confirmed, so writes are not refused for a missing root.
    // keep_recovery_copies comes from for_root's default, not from the file.
    AppSettings s = AppSettings::for_root(*data_dir);
    s.root_confirmed = true;
    return s;
  }
  if (from_file) return *from_file;
  return AppSettings::for_root(std::nullopt);
}

namespace {

// Its metadata decides before any open: a folder, FIFO or device, or a file over the limit, counts
// as no file.
std::optional<std::string> read_settings_file(const fs::path& path) {
  auto text = read_small_file(path, kSettingsSizeLimit, "settings.json");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Creates each missing ancestor in turn from the top. For /a/b/c it stats /a, /a/b and /a/b/c and
// calls mkdir only on those that are not directories.
QStatus make_folders(const fs::path& folder) {
  Platform& p = current_platform();
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // Skips empty components, which a trailing separator yields, and the root itself, which cannot
    // be created.
    if (part.empty() || part == partial.root_path()) continue;
    auto meta = p.stat(partial);
    if (meta && meta->is_directory()) continue;
    auto made = p.mkdir(partial);
    // EEXIST is tolerated, so a folder that appeared between stat and mkdir does not fail the
    // walk.
    if (!made && made.error().code != EEXIST) return fail_errno(made.error().code);
  }
  return {};
}

}  // namespace

AppSettings load_settings(const std::optional<fs::path>& data_dir) {
  std::optional<std::string> bytes;
  // No settings path, or a file that could not be read, leaves bytes empty, which
  // effective_settings treats as no file.
  if (auto path = settings_path()) bytes = read_settings_file(*path);
  return effective_settings(data_dir, bytes);
}

QStatus save_settings_to(const fs::path& path, const AppSettings& settings) {
  auto parent = parent_of(path);
  // A path with no parent, or an empty one such as a bare file name, is refused rather than
  // written relative to the current folder.
  if (!parent || parent->empty()) return fail(QuarantineError::io(std::string(kInvalidSettingsPath)));
  if (auto made = make_folders(*parent); !made) return made;
  fs::path tmp = path;
  // settings.json becomes settings.json.tmp in the same folder, so the rename below never moves
  // the file between file systems.
  tmp.replace_extension("json.tmp");
  // Serialising before the open means an invalid folder path leaves no temporary file behind.
  auto text = serialize_settings(settings);
  if (!text) return fail(text.error());

  Platform& p = current_platform();
  auto fd = FileHandle::open(tmp, OpenMode::CreateOrTruncate);
  if (!fd) return fail_errno(fd.error().code);
  if (auto w = p.write_all(fd->fd(), text->data(), text->size()); !w) return fail_errno(w.error().code);
  // The data is flushed before the rename, so the new name never points at contents still held
  // only in memory.
  if (auto f = p.fsync(fd->fd()); !f) return fail_errno(f.error().code);
  if (auto c = fd->close(); !c) return fail_errno(c.error().code);
  // A POSIX rename replaces settings.json atomically: it is never missing, old or new.
  if (auto r = p.rename(tmp, path); !r) return fail_errno(r.error().code);
  return {};
}

QStatus save_settings(const AppSettings& settings) {
  auto path = settings_path();
  if (!path) return fail(QuarantineError::io(std::string(kInvalidSettingsPath)));
  return save_settings_to(*path, settings);
}

std::string root_text_for(const AppSettings& s, const fs::path& recommended_root) {
  // Every folder needs a parent, and each parent must be the first one.
  std::optional<fs::path> first;
  for (const auto& row : kStoreFolderFields) {
    // For example, /x/codex, /x/claude and /x/cursor give /x, while /x/codex together with
    // /y/claude gives the recommended root.
    auto parent = parent_of(s.*row.folder);
    if (!parent) return recommended_root.native();
    if (!first)
      first = std::move(parent);
    else if (!same_components(*parent, *first))
      return recommended_root.native();
  }
  // first is always set here: the table is non-empty, and each row without a parent has already
  // returned.
  return first->native();
}

}  // namespace kestrove
