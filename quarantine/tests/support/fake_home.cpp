/*
 * Builds a temporary user home for tests and fills it with session JSONL files for three agent
 * layouts. The constructor creates the home, roaming, local and temp folders and points platform_
 * at them with a fixed current time. Only then does it open scope_ on platform_, and the
 * destructor ends that scope first. Each add_* method assembles JSON lines with nlohmann::json,
 * joins them, and writes the file through write. write sets the requested modification time, or
 * one hour before the fake now.
 */
#include "support/fake_home.hpp"

#include <nlohmann/json.hpp>

namespace kestrove::test {

namespace {

using nlohmann::json;

// Every line, the last included, ends in '\n'; an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Time "09-15-00" becomes "<date>T09:15:00.512Z"; the fraction is always .512.
std::string iso_time(std::string_view date, std::string_view time) {
  // time is hh-mm-ss in file names; ISO needs colons.
  std::string t(time);
  for (char& c : t)
    if (c == '-') c = ':';
  return std::string(date) + "T" + t + ".512Z";
}

}  // namespace

std::int64_t fake_now_filetime() {
  // 2026-03-01T12:00:00Z
  return filetime_of_unix_seconds(1772366400);
}

FakeHome::FakeHome() {
  fs::create_directories(home());
  fs::create_directories(roaming());
  fs::create_directories(local());
  fs::create_directories(dir_ / "tmp");
  platform_.home = home();
  platform_.roaming = roaming();
  platform_.local = local();
  platform_.temp = dir_ / "tmp";
  platform_.now = fake_now_filetime();
  // scope_ is opened after every platform_ field is set, so it never receives a half-filled
  // platform.
  scope_.emplace(platform_);
}

// Ends the scope explicitly, before the implicit destruction of the remaining members.
FakeHome::~FakeHome() { scope_.reset(); }

// The value is in filetime units; 3600 times kFiletimePerSecond is one hour.
std::int64_t FakeHome::default_mtime() const { return now() - 3600 * kFiletimePerSecond; }

fs::path FakeHome::write(const fs::path& path, std::string_view content, std::optional<std::int64_t> mtime) {
  write_file(path, content);
  set_file_mtime_filetime(path, mtime ? *mtime : default_mtime());
  return path;
}

void FakeHome::set_mtime(const fs::path& path, std::int64_t filetime) { set_file_mtime_filetime(path, filetime); }

// Every byte that is not an ASCII letter or digit becomes '-', each non-ASCII byte separately;
// "/home/u/a.b" gives "-home-u-a-b".
std::string FakeHome::claude_project_name(std::string_view cwd) {
  std::string out(cwd);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return out;
}

fs::path FakeHome::add_codex_session(std::string_view id, const CodexSessionOptions& o) {
  fs::path folder;
  if (o.archived) {
    folder = codex_archived();
  } else {
    // The date must be laid out as YYYY-MM-DD: characters 0-3, 5-6 and 8-9 give the year, month
    // and day folders. Archived sessions go flat into the archive folder.
    folder = codex_sessions() / o.date.substr(0, 4) / o.date.substr(5, 2) / o.date.substr(8, 2);
  }
  std::string name = o.file_name ? *o.file_name
                                 : "rollout-" + o.date + "T" + o.time + "-" + std::string(id) + ".jsonl";
  std::string ts = iso_time(o.date, o.time);

  std::vector<std::string> lines;
  // A given first_line replaces the session_meta line, so a test can supply a broken or unusual
  // header.
  if (o.first_line) {
    lines.push_back(*o.first_line);
  } else {
    json payload = {{"id", std::string(id)},
                    {"timestamp", ts},
                    {"originator", "codex_cli_rs"},
                    {"cli_version", "0.98.0"},
                    {"source", "cli"},
                    {"model_provider", "openai"},
                    {"git", {{"commit_hash", "4f1c2e9"}, {"branch", "main"}}}};
    // cwd is left out of session_meta when unset, while turn_context and the environment context
    // fall back to "/".
    if (o.cwd) payload["cwd"] = *o.cwd;
    lines.push_back(json{{"timestamp", ts}, {"type", "session_meta"}, {"payload", payload}}.dump());
  }
  lines.push_back(json{{"timestamp", ts},
                       {"type", "turn_context"},
                       {"payload", {{"cwd", o.cwd.value_or("/")}, {"approval_policy", "on-request"}}}}
                      .dump());
  auto user_item = [&](const std::string& text) {
    return json{{"timestamp", ts},
                {"type", "response_item"},
                {"payload",
                 {{"type", "message"},
                  {"role", "user"},
                  {"content", json::array({{{"type", "input_text"}, {"text", text}}})}}}}
        .dump();
  };
  if (o.with_environment_context) {
    lines.push_back(user_item("<environment_context>\n  <cwd>" + o.cwd.value_or("/") +
                              "</cwd>\n  <shell>bash</shell>\n</environment_context>"));
  }
  // Each user message yields four lines: the user_message event, the user response item, an
  // assistant reply and a token count.
  for (const auto& m : o.user_messages) {
    lines.push_back(json{{"timestamp", ts},
                         {"type", "event_msg"},
                         {"payload", {{"type", "user_message"}, {"message", m}, {"images", json::array()}}}}
                        .dump());
    lines.push_back(user_item(m));
    lines.push_back(json{{"timestamp", ts},
                         {"type", "response_item"},
                         {"payload",
                          {{"type", "message"},
                           {"role", "assistant"},
                           {"content", json::array({{{"type", "output_text"}, {"text", "Done."}}})}}}}
                        .dump());
    lines.push_back(
        json{{"timestamp", ts},
             {"type", "event_msg"},
             {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", 1200}}}}}}}}
            .dump());
  }
  for (const auto& l : o.extra_lines) lines.push_back(l);
  return write(folder / name, join_lines(lines), o.mtime);
}

fs::path FakeHome::add_claude_session(std::string_view project, std::string_view id, const ClaudeSessionOptions& o) {
  // An empty project puts the file directly in the projects folder.
  fs::path folder = project.empty() ? claude_projects() : claude_projects() / std::string(project);
  std::string name = o.file_name ? *o.file_name : std::string(id) + ".jsonl";
  // line_session_id lets the sessionId inside the lines differ from the id used for the file name.
  std::string sid = o.line_session_id ? *o.line_session_id : std::string(id);

  std::vector<std::string> lines;
  if (o.summary_first) {
    lines.push_back(json{{"type", "summary"},
                         {"summary", "Refactor the parser"},
                         {"leafUuid", "5b1d0a3e-2f7c-4c8e-9a61-0d3b7e2f9c11"}}
                        .dump());
  }
  if (o.file_history_snapshot_first) {
    lines.push_back(json{{"type", "file-history-snapshot"},
                         {"messageId", "a3c9e1f2-6d4b-4a7e-8c2f-1b9d0e3f4a55"},
                         {"snapshot", {{"trackedFileBackups", json::object()}, {"timestamp", "2026-02-14T09:30:12.000Z"}}},
                         {"isSnapshotUpdate", false}}
                        .dump());
  }
  auto message_line = [&](const std::string& type, const json& content) {
    return json{{"parentUuid", nullptr},
                {"isSidechain", false},
                {"userType", "external"},
                {"cwd", o.cwd},
                {"sessionId", sid},
                {"version", "2.1.39"},
                {"gitBranch", "main"},
                {"type", type},
                {"message", {{"role", type}, {"content", content}}},
                {"uuid", "7e0c3d9a-1b2f-4e5d-8a6c-9f0e1d2c3b4a"},
                {"timestamp", "2026-02-14T09:30:12.000Z"}}
        .dump();
  };
  // A real first message line is often a meta caveat.
  {
    // Built by parsing an ordinary message line and adding isMeta, so it carries the same fields
    // as the other lines.
    json meta = json::parse(message_line("user", "<local-command-caveat>Caveat: generated by local commands.</local-command-caveat>"));
    meta["isMeta"] = true;
    lines.push_back(meta.dump());
  }
  for (const auto& m : o.user_messages) {
    lines.push_back(message_line("user", m));
    lines.push_back(message_line("assistant", json::array({{{"type", "text"}, {"text", "Sure."}}})));
  }
  for (const auto& t : o.custom_titles)
    lines.push_back(json{{"type", "custom-title"}, {"customTitle", t}, {"sessionId", sid}}.dump());
  for (const auto& t : o.ai_titles)
    lines.push_back(json{{"type", "ai-title"}, {"aiTitle", t}, {"sessionId", sid}}.dump());
  for (const auto& l : o.extra_lines) lines.push_back(l);

  fs::path file = write(folder / name, join_lines(lines), o.mtime);
  // Sub-agent files go in <id>/subagents beside the session file, named agent-a1000000.jsonl,
  // agent-a1000001.jsonl and so on.
  for (int i = 0; i < o.subagents; ++i) {
    std::string agent = "agent-a" + std::to_string(1000000 + i);
    write(folder / std::string(id) / "subagents" / (agent + ".jsonl"),
          message_line("user", "Search the tree for callers") + "\n", o.mtime);
  }
  // Writing the sub-agent files must not move the session file's own time.
  set_mtime(file, o.mtime ? *o.mtime : default_mtime());
  return file;
}

fs::path FakeHome::add_cursor_transcript(std::string_view project, std::string_view id,
                                         const CursorTranscriptOptions& o) {
  // The file lands at <project>/agent-transcripts/<id>/<id>.jsonl below cursor_projects().
  fs::path file = cursor_projects() / std::string(project) / "agent-transcripts" / std::string(id) /
                  (std::string(id) + ".jsonl");
  std::vector<std::string> lines;
  // Each query becomes a user line whose text is wrapped in <user_query> tags on their own lines,
  // followed by a fixed assistant line.
  for (const auto& q : o.user_queries) {
    lines.push_back(json{{"role", "user"},
                         {"message",
                          {{"content", json::array({{{"type", "text"}, {"text", "<user_query>\n" + q + "\n</user_query>"}}})}}}}
                        .dump());
    lines.push_back(
        json{{"role", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", "On it."}}})}}}}
            .dump());
  }
  for (const auto& l : o.extra_lines) lines.push_back(l);
  return write(file, join_lines(lines), o.mtime);
}

}  // namespace kestrove::test
