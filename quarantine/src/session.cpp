/*
 * Maps each agent source to its display strings and to a stateless SessionSource built from three
 * plain functions. One function lists the scan roots under a home folder, one reads a session's
 * id, project label and flags from its path and first JSON line, and one picks the user message
 * content out of a later line. session_source builds the three instances once and indexes them by
 * the enum's value, so the enum order must match the order of every table here. Project labels
 * come from the first folder below the scan root, taken from the text when the paths have the
 * plain shape and from path components otherwise.
 */
#include "quarantine/session.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/platform.hpp"
#include "quarantine/jsonl_scanner.hpp"

namespace kestrove {

namespace {

using nlohmann::json;

// Entry i of each table must describe the same source, because all three are read through
// index_of; the static_assert below checks only the sizes, never the order.
constexpr std::array<std::string_view, 3> kLabels = {"ChatGPT / Codex", "Claude Code", "Cursor"};
constexpr std::array<std::string_view, 3> kNames = {"Codex", "ClaudeCode", "Cursor"};
constexpr std::array<std::string_view, 3> kStorageFolders = {"chatgpt-codex", "claude-code", "cursor"};
static_assert(kLabels.size() == kAgentSourceCount && kNames.size() == kAgentSourceCount &&
              kStorageFolders.size() == kAgentSourceCount);

// Relies on the enum values running from 0 to kAgentSourceCount-1; the .at() lookups throw
// std::out_of_range for any other value.
std::size_t index_of(AgentSource source) { return static_cast<std::size_t>(source); }

// The value at a JSON pointer of plain member names, descending objects only.
const json* at_pointer(const json& value, std::initializer_list<std::string_view> names) {
  // An empty list returns the value itself; the first missing member ends the walk with nullptr.
  const json* cur = &value;
  for (auto name : names) {
    cur = json_member(*cur, name);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// Only a string can match: a missing member, a number or null at the pointer is false.
bool pointer_equals(const json& value, std::initializer_list<std::string_view> names, std::string_view expected) {
  const json* v = at_pointer(value, names);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// The path's filename() without building a path: on POSIX it is what follows the last separator
// (empty after a trailing one).
std::string_view filename_of(std::string_view text) {
  // For example, "/a/b/c.jsonl" gives "c.jsonl" and "c.jsonl" with no slash comes back whole.
  const void* slash = ::memrchr(text.data(), '/', text.size());
  if (slash == nullptr) return text;
  return text.substr(static_cast<std::size_t>(static_cast<const char*>(slash) - text.data()) + 1);
}

// Name of the file without its last extension, as bytes; an extension is what follows the last
// "." unless that "." is the name's first character.
std::string_view file_stem_bytes(std::string_view path) {
  const std::string_view name = filename_of(path);
  // For example, "x.tar.gz" gives "x.tar", "abc" stays "abc", and ".rc" stays ".rc" because its
  // only dot is at position 0.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Whether the stem's text (invalid UTF-8 read as U+FFFD) equals the id, or ends with it. Valid
// bytes, nearly every name, are their own text: they are compared without a copy.
bool stem_text_is(std::string_view path, std::string_view id) {
  const std::string_view stem = file_stem_bytes(path);
  if (stem == id) return true;  // the id is text, so bytes equal to it are too
  // Only an invalid stem is converted, because a valid stem that differed from the id above cannot
  // become equal to it.
  return !is_valid_utf8(stem) && os_str_to_owned_lossy(stem) == id;
}
bool stem_text_ends_with(std::string_view path, std::string_view id) {
  const std::string_view stem = file_stem_bytes(path);
  // Unlike stem_text_is, this accepts text before the id, so stem "abc-123" matches id "123".
  if (is_valid_utf8(stem)) return stem.ends_with(id);
  return std::string_view(os_str_to_owned_lossy(stem)).ends_with(id);
}

// project_label_from_path for the shape every scanned path has (an absolute root with no repeated
// or trailing separator, and the file below it the same), by text alone; nullopt for any other
// shape, which goes through the path's components.
std::optional<std::string> simple_project_label(std::string_view r, std::string_view q) {
  // For example, root "/h/p" and file "/h/p/app/s.jsonl" give rest "app/s.jsonl" and label "app",
  // while "/h/p/s.jsonl" has no slash in rest and gets the default label.
  if (r.empty() || r.front() != '/' || r.back() == '/' || r.find("//") != std::string_view::npos) return std::nullopt;
  // Rejects a file path equal to the root or to the root plus "/", so rest below is never empty
  // and front() is safe.
  if (q.size() <= r.size() + 1 || !q.starts_with(r) || q[r.size()] != '/') return std::nullopt;
  const std::string_view rest = q.substr(r.size() + 1);
  if (rest.front() == '/' || rest.back() == '/' || rest.find("//") != std::string_view::npos) return std::nullopt;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return default_project_label();  // the file is in the root itself
  return os_str_to_owned_lossy(rest.substr(0, slash));
}

// One stateless implementation per source; only the functions differ.
class FunctionSource final : public SessionSource {
 public:
  using RootsFn = std::vector<fs::path> (*)(const fs::path&);
  using MetaFn = std::optional<SessionMeta> (*)(const fs::path&, const PathText&, const json&);
  using UserFn = const json* (*)(const json&);

  constexpr FunctionSource(AgentSource kind, RootsFn roots, MetaFn meta, UserFn user)
      : kind_(kind), roots_(roots), meta_(meta), user_(user) {}

  AgentSource kind() const override { return kind_; }
  std::vector<fs::path> roots(const fs::path& home) const override { return roots_(home); }
  std::optional<SessionMeta> session_meta(const fs::path& root, const PathText& path,
                                          const json& first_line) const override {
    return meta_(root, path, first_line);
  }
  const json* user_message(const json& line) const override { return user_(line); }

 private:
  // Plain function pointers and the kind are the whole state, so one instance can serve every
  // caller and never changes.
  AgentSource kind_;
  RootsFn roots_;
  MetaFn meta_;
  UserFn user_;
};

}  // namespace

std::string_view agent_label(AgentSource source) { return kLabels.at(index_of(source)); }
std::string_view agent_name(AgentSource source) { return kNames.at(index_of(source)); }
std::string_view agent_storage_folder(AgentSource source) { return kStorageFolders.at(index_of(source)); }

// Only unpinned records whose protection is Ready qualify; a record with cursor data qualifies
// without the exclusive flag, matching cursor_transcript_meta, which never marks its sessions
// exclusive-capable.
bool is_actionable(const SessionRecord& record) {
  return !record.pinned && record.protection == ProtectionState::Ready &&
         (record.exclusive || record.cursor.has_value());
}

std::size_t count_hyphens(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '-'));
}

// Only length and hyphen count are checked, so any 36-character text with four hyphens passes, hex
// or not.
bool is_uuid_shaped(std::string_view id) { return id.size() == 36 && count_hyphens(id) == 4; }

std::string project_label_from_path(const fs::path& root, const PathText& path) {
  // The slow path matches root's components against the folder's one by one; a mismatch, or a file
  // directly in the root, gives the default label.
  if (auto label = simple_project_label(root.native(), path.native())) return std::move(*label);
  fs::path folder = path.parent_path();
  if (folder.empty()) return default_project_label();
  auto it = folder.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (it == folder.end() || it->native() != part.native()) return default_project_label();
    ++it;
  }
  if (it == folder.end()) return default_project_label();
  // When root matched no components, the folder's first component can be its "/" root, which is
  // labelled as a backslash.
  std::string text = it->native() == "/" ? std::string("\\") : os_str_to_owned_lossy(it->native());
  if (text.empty()) return default_project_label();
  return text;
}

// The function-local statics are built once on first use; the table order must follow the enum,
// like the string tables above.
const SessionSource& session_source(AgentSource source) {
  static const FunctionSource codex(AgentSource::Codex, codex_roots, codex_session_meta, codex_user_message);
  static const FunctionSource claude(AgentSource::ClaudeCode, claude_roots, claude_session_meta, claude_user_message);
  static const FunctionSource cursor(AgentSource::Cursor, cursor_roots, cursor_transcript_meta, cursor_user_message);
  static const std::array<const SessionSource*, 3> table = {&codex, &claude, &cursor};
  static_assert(table.size() == kAgentSourceCount);
  return *table.at(index_of(source));
}

std::vector<fs::path> codex_roots(const fs::path& home) {
  return {home / ".codex" / "sessions", home / ".codex" / "archived_sessions"};
}
std::vector<fs::path> claude_roots(const fs::path& home) { return {home / ".claude" / "projects"}; }
std::vector<fs::path> cursor_roots(const fs::path& home) { return {home / ".cursor" / "projects"}; }

// Needs a first line of type "session_meta" with a string payload.id; the file stem only has to
// end with the id.
std::optional<SessionMeta> codex_session_meta(const fs::path&, const PathText& path, const json& line) {
  if (!json_member_equals(line, "type", "session_meta")) return std::nullopt;
  const json* id = at_pointer(line, {"payload", "id"});
  if (id == nullptr || !id->is_string()) return std::nullopt;
  // A path ending in a separator has no file name and is refused.
  if (filename_of(path.native()).empty()) return std::nullopt;

  SessionMeta meta;
  meta.session_id = id->get_ref<const std::string&>();
  meta.name_matches_id = stem_text_ends_with(path.native(), meta.session_id);
  meta.project_label = default_project_label();
  const json* cwd = at_pointer(line, {"payload", "cwd"});
  if (cwd != nullptr && cwd->is_string()) {
    const std::string& text = cwd->get_ref<const std::string&>();
    // A blank cwd keeps the default label and leaves project_path unset; otherwise the label is
    // the cwd's last component, or the default when none can be taken.
    if (!trim_white_space(text).empty()) {
      meta.project_path = PathText(std::string(text));
      meta.project_label = last_path_component_text(text).value_or(default_project_label());
    }
  }
  meta.exclusive_capable = true;
  return meta;
}

// Any first line with a string "sessionId" is accepted; here the whole file stem must equal the id
// for name_matches_id.
std::optional<SessionMeta> claude_session_meta(const fs::path& root, const PathText& path, const json& line) {
  const json* id = json_member(line, "sessionId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  if (filename_of(path.native()).empty()) return std::nullopt;

  SessionMeta meta;
  meta.session_id = id->get_ref<const std::string&>();
  meta.name_matches_id = stem_text_is(path.native(), meta.session_id);
  meta.project_label = project_label_from_path(root, path);
  meta.exclusive_capable = true;
  return meta;
}

// The first line is ignored: the id is the file stem, which must equal its parent folder's name,
// and some path component must be "agent-transcripts". For example,
// ".../agent-transcripts/abc/abc.jsonl" gives id "abc", which is why name_matches_id is simply
// true.
std::optional<SessionMeta> cursor_transcript_meta(const fs::path& root, const PathText& path_text, const json&) {
  const fs::path path = path_text.path();
  if (path.filename().empty()) return std::nullopt;
  fs::path folder_name = path.parent_path().filename();
  if (folder_name.empty()) return std::nullopt;
  std::string stem = os_str_to_owned_lossy(file_stem_bytes(path.native()));
  if (stem != os_str_to_owned_lossy(folder_name.native())) return std::nullopt;
  bool in_transcripts = false;
  for (const auto& part : path) {
    if (part.native() == "agent-transcripts") {
      in_transcripts = true;
      break;
    }
  }
  if (!in_transcripts) return std::nullopt;

  SessionMeta meta;
  meta.session_id = std::move(stem);
  meta.project_label = project_label_from_path(root, path_text);
  meta.name_matches_id = true;
  meta.exclusive_capable = false;
  return meta;
}

// Only a "response_item" line whose payload is a "message" with role "user" counts; the result is
// nullptr when payload.content is missing.
const json* codex_user_message(const json& line) {
  if (!json_member_equals(line, "type", "response_item")) return nullptr;
  if (!pointer_equals(line, {"payload", "type"}, "message")) return nullptr;
  if (!pointer_equals(line, {"payload", "role"}, "user")) return nullptr;
  return at_pointer(line, {"payload", "content"});
}

// Any of three role markers makes the line a user line; message.content is preferred over a
// top-level "content", and both may be missing.
const json* claude_user_message(const json& line) {
  bool user = json_member_equals(line, "type", "user") || json_member_equals(line, "role", "user") ||
              pointer_equals(line, {"message", "role"}, "user");
  if (!user) return nullptr;
  if (const json* content = at_pointer(line, {"message", "content"})) return content;
  return json_member(line, "content");
}

// Only a top-level role of "user" counts, and the content is read from message.content alone.
const json* cursor_user_message(const json& line) {
  if (!json_member_equals(line, "role", "user")) return nullptr;
  return at_pointer(line, {"message", "content"});
}

}  // namespace kestrove
