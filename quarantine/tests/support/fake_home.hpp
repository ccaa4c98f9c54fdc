#pragma once
// A throw-away user profile for tests: a temporary folder holding home/, roaming/ (XDG config)
// and local/ (XDG data), a TestPlatform whose known folders point there and whose clock is
// settable, installed as the current platform for the lifetime of the object. Builders write
// real-shaped session files of the three assistants and return the paths they wrote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_platform.hpp"

namespace kestrove::test {

// A fixed, plausible "now" for tests: 2026-03-01T12:00:00Z as FILETIME.
std::int64_t fake_now_filetime();
// FILETIME units per second.
inline constexpr std::int64_t kFiletimePerSecond = 10000000;

struct CodexSessionOptions {
  // Folder date and file-name time; the name is rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl.
  std::string date = "2026-02-14";   // YYYY-MM-DD
  std::string time = "09-30-12";     // hh-mm-ss
  bool archived = false;             // flat in archived_sessions/ instead of sessions/Y/M/D/
  std::optional<std::string> cwd = "/home/ana/src/app";  // "/payload/cwd"; none: member left out
  std::vector<std::string> user_messages;          // response_item role-user messages, in order
  bool with_environment_context = true;             // an injected "<environment_context>" message first
  // Replaces the generated first line byte for byte (e.g. a non-session_meta line).
  std::optional<std::string> first_line;
  // Extra raw lines appended at the end.
  std::vector<std::string> extra_lines;
  // Replaces the file name entirely (the folder stays).
  std::optional<std::string> file_name;
  // Last-write time as FILETIME; none: fake_now_filetime() - 1 hour (so the session is not Active).
  std::optional<std::int64_t> mtime;
};

struct ClaudeSessionOptions {
  std::string cwd = "/home/ana/src/app";
  // Leading lines without a sessionId, as many real files have. Such a file gives no record (its
  // first line names no session), so both are off by default.
  bool summary_first = false;               // {"type":"summary",...}
  bool file_history_snapshot_first = false; // {"type":"file-history-snapshot",...}
  std::vector<std::string> user_messages;   // user lines with string content
  // Title lines; written after the messages (the last of each kind wins).
  std::vector<std::string> custom_titles;
  std::vector<std::string> ai_titles;
  // The sessionId in the lines; none: the id given to add_claude_session.
  std::optional<std::string> line_session_id;
  // Replaces the file name (stem + ".jsonl" by default).
  std::optional<std::string> file_name;
  // Sub-agents in <id>/subagents/agent-<n>.jsonl beside the file.
  int subagents = 0;
  // Extra raw lines appended at the end.
  std::vector<std::string> extra_lines;
  std::optional<std::int64_t> mtime;  // as CodexSessionOptions::mtime
};

struct CursorTranscriptOptions {
  std::vector<std::string> user_queries;  // text inside <user_query>...</user_query>
  std::vector<std::string> extra_lines;
  std::optional<std::int64_t> mtime;
};

class FakeHome {
 public:
  FakeHome();
  ~FakeHome();
  FakeHome(const FakeHome&) = delete;
  FakeHome& operator=(const FakeHome&) = delete;

  TestPlatform& platform() { return platform_; }
  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path roaming() const { return dir_ / "roaming"; }
  fs::path local() const { return dir_ / "local"; }

  // The clock the platform reports (FILETIME); starts at fake_now_filetime().
  void set_now(std::int64_t filetime) { platform_.now = filetime; }
  std::int64_t now() const { return *platform_.now; }

  fs::path codex_dir() const { return home() / ".codex"; }
  fs::path codex_sessions() const { return codex_dir() / "sessions"; }
  fs::path codex_archived() const { return codex_dir() / "archived_sessions"; }
  fs::path claude_projects() const { return home() / ".claude" / "projects"; }
  fs::path cursor_projects() const { return home() / ".cursor" / "projects"; }
  fs::path cursor_global_storage() const { return roaming() / "Cursor" / "User" / "globalStorage"; }

  // Writes a rollout file; returns its path.
  fs::path add_codex_session(std::string_view id, const CodexSessionOptions& options = {});
  // Writes <projects>/<project>/<file>; returns the session file's path.
  fs::path add_claude_session(std::string_view project, std::string_view id,
                              const ClaudeSessionOptions& options = {});
  // Writes <projects>/<project>/agent-transcripts/<id>/<id>.jsonl; returns its path.
  fs::path add_cursor_transcript(std::string_view project, std::string_view id,
                                 const CursorTranscriptOptions& options = {});

  // Writes raw bytes to a path below the temporary folder, making folders; sets the last-write
  // time to `mtime` (default: an hour before now). Returns the path.
  fs::path write(const fs::path& path, std::string_view content, std::optional<std::int64_t> mtime = {});
  void set_mtime(const fs::path& path, std::int64_t filetime);

  // Project folder name the way Claude Code derives it from a working folder.
  static std::string claude_project_name(std::string_view cwd);

 private:
  std::int64_t default_mtime() const;

  TempDir dir_;
  TestPlatform platform_;
  std::optional<ScopedPlatform> scope_;
};

}  // namespace kestrove::test
