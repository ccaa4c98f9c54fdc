#pragma once
// The session record every subsystem shares, with its companion types, and the per-source
// descriptors that tell the JSON-lines scanner where a source keeps its files and how to read them.
// Nothing here writes anything.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/path_text.hpp"

namespace kestrove {

namespace fs = std::filesystem;

enum class AgentSource : std::uint8_t { Codex = 0, ClaudeCode = 1, Cursor = 2 };
inline constexpr std::size_t kAgentSourceCount = 3;

// "ChatGPT / Codex", "Claude Code", "Cursor".
std::string_view agent_label(AgentSource source);
// The names written into manifests: "Codex", "ClaudeCode", "Cursor".
std::string_view agent_name(AgentSource source);
// Default storage sub-folders: "chatgpt-codex", "claude-code", "cursor".
std::string_view agent_storage_folder(AgentSource source);

enum class ProtectionState : std::uint8_t { Ready = 0, Active = 1, Unverified = 2 };

// What a scan remembers of a file to detect a later change.
struct FileIdentity {
  unsigned __int128 modified_millis = 0;  // last write, ms since 1970 UTC; 0 before 1970
  std::uint64_t size = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The binding of a Cursor session to Cursor's database.
struct CursorStoreContext {
  std::optional<FileIdentity> wal_identity;  // "state.vscdb-wal" at scan time; an empty one counts as absent
  fs::path database;                         // global_storage_root / "state.vscdb", not canonical
  fs::path global_storage_root;              // <roaming>/Cursor/User/globalStorage, not canonical
  fs::path projects_root;                    // home/.cursor/projects, not canonical
  std::optional<fs::path> transcript_dir;    // canonical folder of the transcript; absent when header-only
  friend bool operator==(const CursorStoreContext&, const CursorStoreContext&) = default;
};

// An optional value held on the heap, with the interface of std::optional that records use: a
// record without one costs a pointer instead of the whole value (most records are not Cursor's).
// Copies copy the value.
template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}
  HeapOptional(const T& value) : value_(std::make_unique<T>(value)) {}
  HeapOptional(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(const std::optional<T>& value) : value_(value ? std::make_unique<T>(*value) : nullptr) {}
  HeapOptional(const HeapOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  ~HeapOptional() = default;

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  void reset() noexcept { value_.reset(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<T> value_;
};

struct SessionRecord {
  AgentSource agent = AgentSource::Codex;
  std::string session_id;
  std::string title;
  std::string project_label;
  std::optional<PathText> project_path;
  bool pinned = false;
  PathText source_path;
  PathText allowed_root;
  FileIdentity source_identity;
  std::int64_t last_activity = 0;  // FILETIME; the sort key, newest first
  std::uint64_t bytes = 0;
  bool exclusive = false;
  ProtectionState protection = ProtectionState::Ready;
  HeapOptional<CursorStoreContext> cursor;
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Not pinned, Ready, and either exclusive or bound to Cursor's database.
bool is_actionable(const SessionRecord& record);

// What a source reads from one session file before the scanner builds its record.
struct SessionMeta {
  std::string session_id;
  std::string project_label;
  std::optional<PathText> project_path;
  bool name_matches_id = false;
  bool exclusive_capable = false;
};

// Exactly 36 bytes with exactly four '-'.
bool is_uuid_shaped(std::string_view id);
std::size_t count_hyphens(std::string_view text);

inline constexpr std::string_view kDefaultProjectLabel = "default";
// The label of a session whose project is not known.
inline std::string default_project_label() { return std::string(kDefaultProjectLabel); }
// The first component of the file's folder below `root`, or "default".
std::string project_label_from_path(const fs::path& root, const PathText& path);

// The per-source descriptor: stateless, one implementation per assistant.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual AgentSource kind() const = 0;
  // Where the source keeps its session files, in order.
  virtual std::vector<fs::path> roots(const fs::path& home) const = 0;
  // The session's identity from the file's first line; none: not a session of this source.
  virtual std::optional<SessionMeta> session_meta(const fs::path& root, const PathText& path,
                                                  const nlohmann::json& first_line) const = 0;
  // The content of the line when it is a message written by the user; nullptr otherwise.
  virtual const nlohmann::json* user_message(const nlohmann::json& line) const = 0;
};

// The fixed table, indexed by AgentSource.
const SessionSource& session_source(AgentSource source);

std::vector<fs::path> codex_roots(const fs::path& home);
std::vector<fs::path> claude_roots(const fs::path& home);
std::vector<fs::path> cursor_roots(const fs::path& home);
std::optional<SessionMeta> codex_session_meta(const fs::path& root, const PathText& path, const nlohmann::json& line);
std::optional<SessionMeta> claude_session_meta(const fs::path& root, const PathText& path, const nlohmann::json& line);
std::optional<SessionMeta> cursor_transcript_meta(const fs::path& root, const PathText& path, const nlohmann::json& line);
const nlohmann::json* codex_user_message(const nlohmann::json& line);
const nlohmann::json* claude_user_message(const nlohmann::json& line);
const nlohmann::json* cursor_user_message(const nlohmann::json& line);

}  // namespace kestrove
