/*
 * Checks the per-source tables and rules that session records rest on. It covers, for each
 * AgentSource, the label, name, storage folder and roots; when a record is actionable; how a
 * SessionRecord's optional Cursor binding behaves on copy, move and assignment; the UUID-shape
 * check; project labels taken from paths; and how each source's meta function and user-message
 * lookup read one parsed JSON line. Every test runs a table of rows through the public functions
 * and compares each result with the row. Nothing is shared between tests, so a case is added by
 * adding a row.
 */
#include "quarantine/session.hpp"

#include <gtest/gtest.h>

#include "quarantine/jsonl_scanner.hpp"

namespace kestrove {
namespace {

using nlohmann::json;

// json::parse throws on invalid text, so a row with broken JSON ends its test with an exception
// rather than a failed expectation.
json parse(std::string_view text) { return json::parse(text); }

// Each source value maps to three fixed strings, and session_source(source).kind() gives back the
// same value, so a new AgentSource needs a row here.
TEST(SessionTables, LabelsNamesAndFoldersFollowTheSourceValue) {
  struct Case {
    AgentSource source;
    std::string_view label, name, folder;
  } cases[] = {
      {AgentSource::Codex, "ChatGPT / Codex", "Codex", "chatgpt-codex"},
      {AgentSource::ClaudeCode, "Claude Code", "ClaudeCode", "claude-code"},
      {AgentSource::Cursor, "Cursor", "Cursor", "cursor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_label(c.source), c.label);
    EXPECT_EQ(agent_name(c.source), c.name);
    EXPECT_EQ(agent_storage_folder(c.source), c.folder);
    EXPECT_EQ(session_source(c.source).kind(), c.source);
  }
}

// The roots are joined under the given home without touching the file system, and the vector
// comparison is order-sensitive, so Codex's sessions-then-archived order is part of what is
// checked.
TEST(SessionTables, RootsAreListedInTheSourcesOrder) {
  fs::path home = "/home/ana";
  EXPECT_EQ(session_source(AgentSource::Codex).roots(home),
            (std::vector<fs::path>{"/home/ana/.codex/sessions", "/home/ana/.codex/archived_sessions"}));
  EXPECT_EQ(session_source(AgentSource::ClaudeCode).roots(home),
            (std::vector<fs::path>{"/home/ana/.claude/projects"}));
  EXPECT_EQ(session_source(AgentSource::Cursor).roots(home), (std::vector<fs::path>{"/home/ana/.cursor/projects"}));
}

// Pinned blocks the record, and so does any protection but Ready. An unpinned Ready record also
// needs exclusive or a Cursor binding: the third row, with neither, gives false, and a binding
// does not rescue an Unverified record.
TEST(SessionRules, ActionableNeedsNoPinReadyAndExclusiveOrADatabaseBinding) {
  struct Case {
    bool pinned;
    ProtectionState protection;
    bool exclusive;
    bool cursor;
    bool actionable;
  } cases[] = {
      {false, ProtectionState::Ready, true, false, true},
      {false, ProtectionState::Ready, false, true, true},
      {false, ProtectionState::Ready, false, false, false},
      {true, ProtectionState::Ready, true, false, false},
      {false, ProtectionState::Active, true, false, false},
      {false, ProtectionState::Unverified, false, true, false},
  };
  for (const auto& c : cases) {
    SessionRecord r;
    r.pinned = c.pinned;
    r.protection = c.protection;
    r.exclusive = c.exclusive;
    // Only whether the optional is present counts as a binding, so an empty CursorStoreContext is
    // enough.
    if (c.cursor) r.cursor = CursorStoreContext{};
    EXPECT_EQ(is_actionable(r), c.actionable) << c.pinned << int(c.protection) << c.exclusive << c.cursor;
  }
}

// The binding behaves as a value: a copy compares equal until one side changes, and a change or
// reset on one copy leaves the other untouched.
TEST(SessionRecordValue, EveryCopyOwnsItsCursorBinding) {
  SessionRecord bound;
  bound.source_path = "/c/globalStorage/state.vscdb";
  // The arguments are positional: the first is the WAL identity checked below and the second is
  // the database path checked after the move.
  bound.cursor = CursorStoreContext{FileIdentity{1, 2}, "/c/globalStorage/state.vscdb", "/c/globalStorage", "/p",
                                    fs::path("/p/x/agent-transcripts/t")};
  SessionRecord copy = bound;
  EXPECT_EQ(copy, bound);
  // A holder that refreshes its copy's identities (as the window does after a Cursor batch)
  // changes no other copy.
  copy.cursor->wal_identity.reset();
  EXPECT_EQ(bound.cursor->wal_identity, (FileIdentity{1, 2}));
  // Record equality includes the binding's fields, so resetting one identity is enough to make the
  // records differ.
  EXPECT_FALSE(copy == bound);
  copy = bound;
  EXPECT_EQ(copy, bound);
  copy.cursor.reset();
  EXPECT_TRUE(bound.cursor.has_value());
  EXPECT_FALSE(copy.cursor);
  EXPECT_FALSE(copy == bound);
  // Moved, the binding goes along whole; assigned from an optional, it is that value.
  SessionRecord moved = std::move(bound);
  ASSERT_TRUE(moved.cursor);
  EXPECT_EQ(moved.cursor->database, fs::path("/c/globalStorage/state.vscdb"));
  std::optional<CursorStoreContext> as_optional = moved.cursor;
  copy.cursor = as_optional;
  EXPECT_EQ(copy.cursor, moved.cursor);
  // Assigning an empty optional clears the binding, the same as reset().
  copy.cursor = std::optional<CursorStoreContext>();
  EXPECT_EQ(copy.cursor, std::nullopt);
}

// Only the byte length of 36 and a count of exactly four hyphens are checked, with no hex or
// position test. For example, "é" is two bytes in UTF-8, so a string of 36 characters that starts
// with it is 37 bytes and fails.
TEST(SessionRules, UuidShapeCountsBytesAndHyphensOnly) {
  struct Case {
    std::string id;
    bool shaped;
  } cases[] = {
      {"019c9612-a22c-77d3-a924-4d85d3c1daf8", true},
      {"----xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", true},   // hyphens anywhere
      {"019c9612-a22c-77d3-a924-4d85d3c1daf", false},   // 35 bytes
      {"019c9612-a22c-77d3-a924-4d85d3c1daf88", false}, // 37 bytes
      {"019c9612a-22c-77d3-a924-4d85d3c1daf8", true},
      {"019c9612-a22c-77d3-a924x4d85d3c1daf8", false},  // three hyphens
      {"019c9612-a22c-77d3-a924-4d85d3c1da-8", false},  // five hyphens
      {"é19c9612-a22c-77d3-a924-4d85d3c1daf8", false},  // 36 characters, 37 bytes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_shaped(c.id), c.shaped) << c.id;
  // Each hyphen is counted, adjacent ones too: "a-b--c" has 1 + 2 = 3.
  EXPECT_EQ(count_hyphens("a-b--c"), 3u);
}

// Both paths are compared by components, so the label is the file's first component below the
// root, and "default" when the file sits directly in the root, lies outside it, or has no folder.
// A longer name such as projects2 is not inside projects. Repeated or trailing separators
// collapse, "." and ".." are kept literally, and invalid bytes become U+FFFD.
TEST(SessionRules, ProjectLabelIsTheFirstFolderBelowTheRoot) {
  struct Case {
    fs::path root, file;
    std::string label;
  } cases[] = {
      {"/h/.claude/projects", "/h/.claude/projects/-home-ana-app/s.jsonl", "-home-ana-app"},
      {"/h/.claude/projects", "/h/.claude/projects/p/deeper/s.jsonl", "p"},
      {"/h/.claude/projects", "/h/.claude/projects/s.jsonl", "default"},         // directly in the root
      {"/h/.claude/projects", "/elsewhere/p/s.jsonl", "default"},                // not inside
      {"/h/.claude/projects", "/h/.claude/projects2/p/s.jsonl", "default"},      // a prefix is not inside
      {"/h/.claude/projects/", "/h/.claude/projects/p/s.jsonl", "p"},            // trailing separator
      {"/h/.cursor/projects", "/h/.cursor/projects/home-ana-app/agent-transcripts/x/x.jsonl", "home-ana-app"},
      {"/h/p", "s.jsonl", "default"},                                             // no containing folder
      {"/h/p", "/h/p/\xffok/s.jsonl", "\xEF\xBF\xBDok"},                        // lossy text
      // Separators repeated or at the end, and dot components, count as the path's components do.
      {"/h//p", "/h/p/x/s.jsonl", "x"},
      {"/h/p", "/h/p//x/s.jsonl", "x"},
      {"/h/p", "/h/p/x/", "x"},
      {"/h/p", "/h/p/./s.jsonl", "."},
      {"/h/p", "/h/p/../s.jsonl", ".."},
      {"h/p", "h/p/x/s.jsonl", "x"},                                              // relative
      {"/", "/x/s.jsonl", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_label_from_path(c.root, c.file), c.label) << c.file;
}

// Meta comes only from an object of type session_meta whose payload id is a string. The name
// matches when the file stem ends with the id. The label is the last component of cwd, with a
// trailing separator ignored, and "default" for a bare root or an unusable cwd. project_path keeps
// cwd verbatim unless it is blank or not a string. Backslashes also separate: "C:\\work\\viewer"
// gives "viewer".
TEST(CodexMeta, FirstLineRulesTable) {
  const fs::path root = "/h/.codex/sessions";
  const std::string id = "019c9612-a22c-77d3-a924-4d85d3c1daf8";
  const fs::path file = root / "2026/02/14" / ("rollout-2026-02-14T09-30-12-" + id + ".jsonl");
  struct Case {
    std::string line;
    fs::path file;
    bool some;
    std::string id, label;
    std::optional<fs::path> project;
    bool matches;
  } cases[] = {
      {R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":"/home/ana/src/app"}})", file, true, id, "app",
       fs::path("/home/ana/src/app"), true},
      {R"({"type":"turn_context","payload":{"id":")" + id + R"("}})", file, false, "", "", {}, false},
      {R"({"type":"session_meta","payload":{"id":42}})", file, false, "", "", {}, false},
      {R"({"type":"session_meta"})", file, false, "", "", {}, false},
      {R"(["session_meta"])", file, false, "", "", {}, false},
      // An empty id is accepted and matches every name.
      {R"({"type":"session_meta","payload":{"id":""}})", file, true, "", "default", {}, true},
      // The stem only has to end with the id.
      {R"({"type":"session_meta","payload":{"id":")" + id + R"("}})", root / ("anything" + id + ".jsonl"), true, id,
       "default", {}, true},
      {R"({"type":"session_meta","payload":{"id":")" + id + R"("}})", root / (id + "-copy.jsonl"), true, id, "default",
       {}, false},
      // Blank working folders give no project; the path is kept untrimmed otherwise.
      {R"({"type":"session_meta","payload":{"id":"a","cwd":"   "}})", file, true, "a", "default", {}, false},
      {R"({"type":"session_meta","payload":{"id":"a","cwd":" /srv/x "}})", file, true, "a", "x ", fs::path(" /srv/x "),
       false},
      {R"({"type":"session_meta","payload":{"id":"a","cwd":"C:\\"}})", file, true, "a", "default", fs::path("C:\\"),
       false},
      {R"({"type":"session_meta","payload":{"id":"a","cwd":"C:\\work\\viewer"}})", file, true, "a", "viewer",
       fs::path("C:\\work\\viewer"), false},
      {R"({"type":"session_meta","payload":{"id":"a","cwd":"/home/ana/proj/"}})", file, true, "a", "proj",
       fs::path("/home/ana/proj/"), false},
      {R"({"type":"session_meta","payload":{"id":"a","cwd":"/"}})", file, true, "a", "default", fs::path("/"), false},
      {R"({"type":"session_meta","payload":{"id":"a","cwd":7}})", file, true, "a", "default", {}, false},
  };
  // The first row's stem ends with the id after its timestamp, so it matches, and its cwd gives
  // the label "app".
  for (const auto& c : cases) {
    auto meta = codex_session_meta(root, c.file, parse(c.line));
    ASSERT_EQ(meta.has_value(), c.some) << c.line;
    // Rows that expect no meta have no other fields to compare.
    if (!meta) continue;
    EXPECT_EQ(meta->session_id, c.id) << c.line;
    EXPECT_EQ(meta->project_label, c.label) << c.line;
    EXPECT_EQ(meta->project_path, c.project) << c.line;
    EXPECT_EQ(meta->name_matches_id, c.matches) << c.line;
    // Every Codex line that is accepted reports exclusive_capable.
    EXPECT_TRUE(meta->exclusive_capable);
  }
}

// Meta needs an object with a string sessionId. The name matches only when the stem equals the id
// exactly, yet a mismatch still returns meta. The label is the first folder below the root, and no
// project_path comes from this line.
TEST(ClaudeMeta, IdMustEqualTheStemButAMismatchStillGivesMeta) {
  const fs::path root = "/h/.claude/projects";
  const std::string id = "5d0f3c1e-8a2b-4c6d-9e7f-0a1b2c3d4e5f";
  auto meta = claude_session_meta(root, root / "-home-ana-app" / (id + ".jsonl"), parse(R"({"sessionId":")" + id + "\"}"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->session_id, id);
  EXPECT_TRUE(meta->name_matches_id);
  EXPECT_EQ(meta->project_label, "-home-ana-app");
  EXPECT_FALSE(meta->project_path);
  EXPECT_TRUE(meta->exclusive_capable);

  auto other = claude_session_meta(root, root / "p" / "other.jsonl", parse(R"({"sessionId":")" + id + "\"}"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->name_matches_id);
  // Ends-with is Codex's rule, not this one.
  auto suffix = claude_session_meta(root, root / "p" / ("x" + id + ".jsonl"), parse(R"({"sessionId":")" + id + "\"}"));
  ASSERT_TRUE(suffix);
  EXPECT_FALSE(suffix->name_matches_id);

  // A name that is not valid UTF-8 is compared as its text, each invalid run read as U+FFFD, for
  // both sources' rules.
  // Appended, not "literal" + string: g++ 12 at -O3 warns falsely on the latter.
  std::string replaced = "\xEF\xBF\xBD";
  // The name puts one raw 0xFF byte where the id's first three characters were; read as text, that
  // byte becomes U+FFFD, the three bytes in `replaced`. So an id written with U+FFFD matches the
  // name, and the plain id does not.
  replaced += id.substr(3);
  std::string raw_name(1, '\xFF');
  raw_name += id.substr(3);
  auto lossy = claude_session_meta(root, root / "p" / (raw_name + ".jsonl"), parse(R"({"sessionId":")" + replaced + "\"}"));
  ASSERT_TRUE(lossy);
  EXPECT_TRUE(lossy->name_matches_id);
  auto raw_id = claude_session_meta(root, root / "p" / (raw_name + ".jsonl"), parse(R"({"sessionId":")" + id + "\"}"));
  ASSERT_TRUE(raw_id);
  EXPECT_FALSE(raw_id->name_matches_id);
  const fs::path codex_root = "/h/.codex/sessions";
  auto codex = codex_session_meta(codex_root, codex_root / ("rollout-\xFF-" + raw_name + ".jsonl"),
                                  parse(R"({"type":"session_meta","payload":{"id":")" + replaced + "\"}}"));
  ASSERT_TRUE(codex);
  EXPECT_TRUE(codex->name_matches_id);
  // The stem ends with the id followed by 0xFF, which reads as U+FFFD, so the stem no longer ends
  // with the id.
  auto codex_tail = codex_session_meta(codex_root, codex_root / ("rollout-" + id + "\xFF.jsonl"),
                                       parse(R"({"type":"session_meta","payload":{"id":")" + id + "\"}}"));
  ASSERT_TRUE(codex_tail);
  EXPECT_FALSE(codex_tail->name_matches_id);

  // A summary line, a non-string id and a JSON value that is not an object give no meta.
  for (auto line : {R"({"type":"summary","summary":"x","leafUuid":"y"})", R"({"sessionId":5})", R"("sessionId")"}) {
    EXPECT_FALSE(claude_session_meta(root, root / "p" / "a.jsonl", parse(line))) << line;
  }
  // An empty stem equals an empty id, so meta is given.
  EXPECT_TRUE(claude_session_meta(root, root / "p" / ".jsonl", parse(R"({"sessionId":""})")));
}

// The line is ignored (an empty json is passed) and only the path decides. The file must be
// <label>/agent-transcripts/<stem>/<stem>.jsonl below the root, with the folder name compared
// case-sensitively. The id is the stem, the record is not exclusive-capable, and the last row
// shows the label is simply the first folder below the root.
TEST(CursorMeta, StemMustEqualItsFolderInsideAgentTranscripts) {
  const fs::path root = "/h/.cursor/projects";
  struct Case {
    fs::path file;
    bool some;
    std::string label;
  } cases[] = {
      {root / "home-ana-app/agent-transcripts/abc/abc.jsonl", true, "home-ana-app"},
      {root / "home-ana-app/agent-transcripts/abc/abd.jsonl", false, ""},
      {root / "home-ana-app/Agent-Transcripts/abc/abc.jsonl", false, ""},
      {root / "home-ana-app/other/abc/abc.jsonl", false, ""},
      {root / "agent-transcripts/abc/abc.jsonl", true, "agent-transcripts"},
  };
  for (const auto& c : cases) {
    auto meta = cursor_transcript_meta(root, c.file, json());
    ASSERT_EQ(meta.has_value(), c.some) << c.file;
    if (!meta) continue;
    EXPECT_EQ(meta->session_id, "abc");
    EXPECT_EQ(meta->project_label, c.label);
    EXPECT_TRUE(meta->name_matches_id);
    EXPECT_FALSE(meta->exclusive_capable);
    EXPECT_FALSE(meta->project_path);
  }
}

// Codex needs a response_item whose payload is a user message with content. Claude Code accepts
// type or role "user" at the top, or a user message, and prefers message.content, even when it is
// null, over the top-level one. Cursor reads only message.content on a user role. Type names
// compare case-sensitively.
TEST(UserMessages, EachSourceRecognisesOnlyItsOwnUserLines) {
  struct Case {
    AgentSource source;
    std::string line;
    std::optional<std::string> content;  // dump of the content found
  } cases[] = {
      {AgentSource::Codex, R"({"type":"response_item","payload":{"type":"message","role":"user","content":[1]}})", "[1]"},
      {AgentSource::Codex, R"({"type":"response_item","payload":{"type":"message","role":"user"}})", std::nullopt},
      {AgentSource::Codex, R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":1}})",
       std::nullopt},
      {AgentSource::Codex, R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})", std::nullopt},
      {AgentSource::Codex, R"({"type":"response_item","payload":{"type":"reasoning","role":"user","content":1}})",
       std::nullopt},
      {AgentSource::ClaudeCode, R"({"type":"user","message":{"content":"a"}})", "\"a\""},
      {AgentSource::ClaudeCode, R"({"type":"user","content":"top"})", "\"top\""},
      {AgentSource::ClaudeCode, R"({"role":"user","content":"top"})", "\"top\""},
      {AgentSource::ClaudeCode, R"({"type":"progress","message":{"role":"user","content":"m"}})", "\"m\""},
      // A present null content is the content; the top-level one is not tried.
      {AgentSource::ClaudeCode, R"({"type":"user","message":{"content":null},"content":"top"})", "null"},
      {AgentSource::ClaudeCode, R"({"type":"user"})", std::nullopt},
      {AgentSource::ClaudeCode, R"({"type":"assistant","message":{"role":"assistant","content":"x"}})", std::nullopt},
      {AgentSource::ClaudeCode, R"({"type":"User","message":{"content":"x"}})", std::nullopt},
      {AgentSource::Cursor, R"({"role":"user","message":{"content":[{"type":"text","text":"q"}]}})",
       R"([{"text":"q","type":"text"}])"},
      {AgentSource::Cursor, R"({"role":"user","content":"q"})", std::nullopt},
      {AgentSource::Cursor, R"({"role":"assistant","message":{"content":"q"}})", std::nullopt},
      {AgentSource::Cursor, R"(["role","user"])", std::nullopt},
  };
  for (const auto& c : cases) {
    json line = parse(c.line);
    // The returned pointer points into `line`. dump() writes object keys in sorted order, which is
    // why the Cursor row expects "text" before "type".
    const json* found = session_source(c.source).user_message(line);
    ASSERT_EQ(found != nullptr, c.content.has_value()) << c.line;
    if (found) {
      EXPECT_EQ(found->dump(), *c.content) << c.line;
    }
  }
}

}  // namespace
}  // namespace kestrove
