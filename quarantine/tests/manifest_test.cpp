// The manifest's exact text, its strict reader, the atomic writer, the listing and the checks that
// keep manifest values from steering a write.
#include "quarantine/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "quarantine/entry_lock.hpp"
#include "support/fake_home.hpp"
#include "support/store_fixtures.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::FakeHome;
using test::read_file;
using test::TempDir;
using test::TestPlatform;
using test::write_file;

constexpr std::int64_t k2026_03_01 = 1772366400;  // 2026-03-01T12:00:00Z
// A 64-character lower-case hex string that fills the blake3 field of both fixtures; the tests
// only carry it as text and compare it after each round trip, so no test here ties it to any
// payload.
const std::string kDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// Dereferences the parse result unchecked. This is sound because the text is well formed: it has
// '4' at index 14 and '8' at index 19, the same positions the OperationId test checks on generated
// ids.
Uuid sample_id() { return *Uuid::parse("0f1e2d3c-4b5a-4697-8877-665544332211"); }

// Builds the manifest whose exact written form is kClaudeText. It sets no restored_at, pinned,
// source_permissions or cursor part, so these keep their defaults. kClaudeText shows how those
// defaults are written: restored_at and cursor as null, pinned as false, and no source_permissions
// key at all.
Manifest claude_manifest() {
  Manifest m;
  m.schema_version = 1;
  m.operation_id = sample_id();
  // A nanosecond part with no trailing zeros. The writer must therefore keep all nine digits,
  // giving ".123456789Z" in kClaudeText.
  m.created_at = {k2026_03_01, 123456789};
  m.state = ManifestState::Quarantined;
  m.agent = AgentSource::ClaudeCode;
  m.session_id = "5f0c2a1e-8d3b-4c7a-9e61-0b2f4d6a8c10";
  m.title = "Fix \"quotes\" \\ and\ttab\x01\n 中文 — ok/";
  m.project_label = "app";
  m.project_path = fs::path("/home/ana/src/app");
  m.source = "/home/ana/.claude/projects/-home-ana-src-app/5f0c2a1e-8d3b-4c7a-9e61-0b2f4d6a8c10.jsonl";
  m.allowed_root = "/home/ana/.claude/projects";
  // Both times are in milliseconds, relative to k2026_03_01. 1772362800000 is (1772366400 − 3600)
  // × 1000, one hour earlier, and the session time adds 123 ms to it.
  m.source_modified_millis = 1772362800000ull;
  m.session_modified_millis = 1772362800123ull;
  m.bytes = 4096;
  m.blake3 = kDigest;
  m.payload = "payload.jsonl";
  return m;
}

// The writer's exact output for claude_manifest(), plus the final line feed. Keys come in a fixed
// order with two-space indents, and every optional key except source_permissions is present,
// written as null. manifest_json_text returns this text without the last "\n", which is why the
// tests append one before comparing.
const char* const kClaudeText =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"operation_id\": \"0f1e2d3c-4b5a-4697-8877-665544332211\",\n"
    "  \"created_at\": \"2026-03-01T12:00:00.123456789Z\",\n"
    "  \"restored_at\": null,\n"
    "  \"state\": \"quarantined\",\n"
    "  \"agent\": \"ClaudeCode\",\n"
    "  \"session_id\": \"5f0c2a1e-8d3b-4c7a-9e61-0b2f4d6a8c10\",\n"
    "  \"title\": \"Fix \\\"quotes\\\" \\\\ and\\ttab\\u0001\\n 中文 — ok/\",\n"
    "  \"project_label\": \"app\",\n"
    "  \"project_path\": \"/home/ana/src/app\",\n"
    "  \"pinned\": false,\n"
    "  \"source\": \"/home/ana/.claude/projects/-home-ana-src-app/5f0c2a1e-8d3b-4c7a-9e61-0b2f4d6a8c10.jsonl\",\n"
    "  \"allowed_root\": \"/home/ana/.claude/projects\",\n"
    "  \"source_modified_millis\": 1772362800000,\n"
    "  \"session_modified_millis\": 1772362800123,\n"
    "  \"bytes\": 4096,\n"
    "  \"blake3\": \"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262\",\n"
    "  \"payload\": \"payload.jsonl\",\n"
    "  \"cursor\": null\n"
    "}\n";

// The second fixture, at schema version 2. It is in the Restored state, has restored_at set, is
// pinned and carries a cursor part, while project_path and both millisecond times stay unset.
// Together with claude_manifest it covers each optional field both present and absent.
Manifest cursor_manifest() {
  Manifest m;
  m.schema_version = 2;
  m.operation_id = sample_id();
  m.created_at = {k2026_03_01, 0};
  // 61 s and 5,000,000 ns after k2026_03_01. The writer turns this into "12:01:01.005Z": the
  // fraction of 5 ms is cut to three digits because the six digits after it are zero.
  m.restored_at = UtcTime{k2026_03_01 + 61, 5000000};
  m.state = ManifestState::Restored;
  m.agent = AgentSource::Cursor;
  m.session_id = "b1c2d3e4-0000-4000-8000-000000000001";
  m.title = "Cursor chat";
  m.project_label = "Cursor 全局";
  m.pinned = true;
  m.source = "/home/ana/.config/Cursor/User/globalStorage/state.vscdb";
  m.allowed_root = "/home/ana/.config/Cursor/User/globalStorage";
  m.bytes = 65536;
  m.blake3 = kDigest;
  m.payload = "cursor-session.sqlite";
  // Filled by position. The order must match the key order of the nested object in kCursorText
  // (database, global_storage_root, projects_root, transcript_dir, staged_transcript_dir), or the
  // round-trip equality in the first test fails.
  m.cursor = CursorManifestData{"/home/ana/.config/Cursor/User/globalStorage/state.vscdb",
                                "/home/ana/.config/Cursor/User/globalStorage", "/home/ana/.cursor/projects",
                                fs::path("/home/ana/.cursor/projects/p/agent-transcripts/b1"), std::nullopt};
  return m;
}

// The nested cursor object is indented by four spaces and is the last key, so it has no trailing
// comma. created_at has no fraction because its nanoseconds are zero.
const char* const kCursorText =
    "{\n"
    "  \"schema_version\": 2,\n"
    "  \"operation_id\": \"0f1e2d3c-4b5a-4697-8877-665544332211\",\n"
    "  \"created_at\": \"2026-03-01T12:00:00Z\",\n"
    "  \"restored_at\": \"2026-03-01T12:01:01.005Z\",\n"
    "  \"state\": \"restored\",\n"
    "  \"agent\": \"Cursor\",\n"
    "  \"session_id\": \"b1c2d3e4-0000-4000-8000-000000000001\",\n"
    "  \"title\": \"Cursor chat\",\n"
    "  \"project_label\": \"Cursor 全局\",\n"
    "  \"project_path\": null,\n"
    "  \"pinned\": true,\n"
    "  \"source\": \"/home/ana/.config/Cursor/User/globalStorage/state.vscdb\",\n"
    "  \"allowed_root\": \"/home/ana/.config/Cursor/User/globalStorage\",\n"
    "  \"source_modified_millis\": null,\n"
    "  \"session_modified_millis\": null,\n"
    "  \"bytes\": 65536,\n"
    "  \"blake3\": \"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262\",\n"
    "  \"payload\": \"cursor-session.sqlite\",\n"
    "  \"cursor\": {\n"
    "    \"database\": \"/home/ana/.config/Cursor/User/globalStorage/state.vscdb\",\n"
    "    \"global_storage_root\": \"/home/ana/.config/Cursor/User/globalStorage\",\n"
    "    \"projects_root\": \"/home/ana/.cursor/projects\",\n"
    "    \"transcript_dir\": \"/home/ana/.cursor/projects/p/agent-transcripts/b1\",\n"
    "    \"staged_transcript_dir\": null\n"
    "  }\n"
    "}\n";

// Replaces only the first occurrence of `from`. If the pattern is absent, the EXPECT_NE marks the
// running test as failed, but the text comes back unchanged so the case can still report its own
// check.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The written text.

TEST(ManifestText, FileAndCursorManifestsAreWrittenByteForByte) {
  // Each fixture is checked three ways against the same bytes: the text function, the file the
  // writer leaves on disk, and the reader, which must rebuild an equal Manifest.
  for (const auto& [manifest, expected] :
       {std::pair{claude_manifest(), kClaudeText}, std::pair{cursor_manifest(), kCursorText}}) {
    auto text = manifest_json_text(manifest);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text + "\n", expected);

    TempDir dir;
    ASSERT_TRUE(write_manifest(dir.path(), manifest));
    EXPECT_EQ(read_file(dir / "manifest.json"), expected);
    // The temporary file must be gone after a successful write, since the rename moves it onto
    // manifest.json.
    EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));

    auto back = parse_manifest(expected);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, manifest);
  }
}

// The session file's permission bits follow its last-write time, and only when they are recorded:
// an entry stored without them keeps the text above byte for byte.
TEST(ManifestText, RecordedPermissionBitsFollowTheSourceTime) {
  Manifest m = claude_manifest();
  // 0644 octal is 420 decimal. The expected text carries 420, so the bits are written as a plain
  // decimal number placed right after source_modified_millis.
  m.source_permissions = 0644;
  const std::string expected =
      replace_once(kClaudeText, "  \"source_modified_millis\": 1772362800000,\n",
                   "  \"source_modified_millis\": 1772362800000,\n  \"source_permissions\": 420,\n");
  auto text = manifest_json_text(m);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text + "\n", expected);
  auto back = parse_manifest(expected);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  // Written into a store and listed as the deleted view lists it.
  TempDir store;
  // A fresh id is given to the manifest, and its entry folder is computed from that same id, so
  // the folder name and the id inside the manifest agree when the listing reads it back.
  m.operation_id = *new_operation_id();
  const fs::path entry = entry_folder(store.path(), m.operation_id);
  fs::create_directories(entry);
  ASSERT_TRUE(write_manifest(entry, m));
  auto listed = list_quarantine(store.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].source_permissions, 0644u);
  EXPECT_EQ(listed[0], m);

  // More than permission bits is never written.
  m.source_permissions = 01000;
  EXPECT_FALSE(manifest_json_text(m));
}

TEST(ManifestText, EveryStateAndAgentIsWrittenByItsNameAndReadBack) {
  // These pairs fix the names on disk: states are written in lower case, while agents use the
  // enum's own spelling. The reader rejects other spellings, as the "state in another case" and
  // "agent label instead of name" cases show.
  const std::vector<std::pair<ManifestState, const char*>> states = {
      {ManifestState::Preparing, "preparing"}, {ManifestState::Quarantined, "quarantined"},
      {ManifestState::Purging, "purging"},     {ManifestState::Purged, "purged"},
      {ManifestState::Restored, "restored"},
  };
  const std::vector<std::pair<AgentSource, const char*>> agents = {
      {AgentSource::Codex, "Codex"}, {AgentSource::ClaudeCode, "ClaudeCode"}, {AgentSource::Cursor, "Cursor"}};
  for (const auto& [state, state_text] : states) {
    for (const auto& [agent, agent_text] : agents) {
      SCOPED_TRACE(std::string(state_text) + " " + agent_text);
      // Each agent gets the fixture of its matching shape, so a cursor-agent manifest carries a
      // cursor part. All fifteen state–agent pairs must then both write and read back equal.
      Manifest m = agent == AgentSource::Cursor ? cursor_manifest() : claude_manifest();
      m.state = state;
      m.agent = agent;
      auto text = manifest_json_text(m);
      ASSERT_TRUE(text);
      // The search includes the line feed, the two-space indent and the trailing comma. This pins
      // the match to the top-level key line, so a similar substring elsewhere, such as inside a
      // title, cannot satisfy it.
      EXPECT_NE(text->find(std::string("\n  \"state\": \"") + state_text + "\",\n"), std::string::npos);
      EXPECT_NE(text->find(std::string("\n  \"agent\": \"") + agent_text + "\",\n"), std::string::npos);
      auto back = parse_manifest(*text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, m);
    }
  }
}

TEST(ManifestText, PathsThatAreNotValidUtf8CannotBeWritten) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this path cannot be written as JSON
  // text.
  const std::string bad = "/home/ana/\xff\xfe.jsonl";
  const std::vector<std::pair<const char*, std::function<void(Manifest&)>>> cases = {
      {"source", [&](Manifest& m) { m.source = bad; }},
      {"allowed_root", [&](Manifest& m) { m.allowed_root = bad; }},
      {"project_path", [&](Manifest& m) { m.project_path = fs::path(bad); }},
      {"cursor.database", [&](Manifest& m) { m.cursor->database = bad; }},
      {"cursor.staged", [&](Manifest& m) { m.cursor->staged_transcript_dir = fs::path(bad); }},
      // An encoded surrogate half is not valid UTF-8 either.
      {"surrogate", [&](Manifest& m) { m.source = "/home/ana/\xed\xa0\x80.jsonl"; }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    // cursor_manifest() is used for every case because the cursor.* mutations dereference
    // m.cursor, which only this fixture sets.
    Manifest m = cursor_manifest();
    mutate(m);
    auto text = manifest_json_text(m);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), ErrorKind::Json);
    // Invalid UTF-8 in any path field gives the same Json error with one fixed message, whichever
    // field holds it.
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  }
}

// ---------------------------------------------------------------------------------------------
// Times and ids.

TEST(StoreTime, FractionIsWrittenOnlyWhenNeededAndAsShortAsPossible) {
  // The fraction is written with 3, 6 or 9 digits, the fewest that keep every nonzero digit.
  // 120000000 ns becomes ".120", not ".12". 1000 ns becomes ".000001". 1234500 ns needs all nine
  // digits, ".001234500", because six would drop the last 500 ns. Years run from 0000 to 9999, so
  // the seconds may be negative.
  const std::vector<std::pair<UtcTime, std::string>> cases = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{k2026_03_01, 0}, "2026-03-01T12:00:00Z"},
      {{k2026_03_01, 120000000}, "2026-03-01T12:00:00.120Z"},
      {{k2026_03_01, 1000}, "2026-03-01T12:00:00.000001Z"},
      {{k2026_03_01, 1234500}, "2026-03-01T12:00:00.001234500Z"},
      {{k2026_03_01, 100}, "2026-03-01T12:00:00.000000100Z"},
      {{951868799, 999999999}, "2000-02-29T23:59:59.999999999Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(format_rfc3339(time), text);
    // Every written text also parses back to the same time, so format and parse are exact inverses
    // across this range.
    EXPECT_EQ(parse_rfc3339(text), time) << text;
  }
  // 253402300800 is one second past the last second of year 9999, and −62167219201 is one second
  // before year 0000 begins. Neither fits a four-digit year, so neither is formatted.
  EXPECT_EQ(format_rfc3339({253402300800, 0}), std::nullopt);  // year 10000
  EXPECT_EQ(format_rfc3339({-62167219201, 0}), std::nullopt);
}

TEST(StoreTime, ReaderTakesAnyOffsetAndConvertsToUtc) {
  const std::optional<UtcTime> t0 = UtcTime{k2026_03_01, 0};
  // The offset is subtracted to reach UTC: 20:00 at +08:00 and 06:30 at −05:30 are both 12:00Z. A
  // lower-case 't' and 'z' are accepted, and a fraction longer than nine digits yields nine. The
  // leap second 23:59:60 reads as the next midnight, 12 × 3600 s before k2026_03_01. Texts whose
  // UTC result falls outside years 0000–9999 are rejected even though each is valid RFC 3339.
  const std::vector<std::pair<std::string, std::optional<UtcTime>>> cases = {
      {"2026-03-01T20:00:00+08:00", t0},
      {"2026-03-01T06:30:00-05:30", t0},
      {"2026-03-01t12:00:00z", t0},
      {"2026-03-01T12:00:00.5Z", UtcTime{k2026_03_01, 500000000}},
      {"2026-03-01T12:00:00.1234567891234Z", UtcTime{k2026_03_01, 123456789}},
      {"2026-02-28T23:59:60Z", UtcTime{k2026_03_01 - 12 * 3600, 0}},  // leap second
      {"2000-02-29T23:59:59Z", UtcTime{951868799, 0}},
      // Rejected: not RFC 3339, impossible dates, or a UTC result no manifest can hold.
      {"2026-03-01T12:00:00", std::nullopt},
      {"2026-03-01 12:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00.Z", std::nullopt},
      {"2026-03-01T12:00:00+0800", std::nullopt},
      {"2026-03-01T12:00:00+24:00", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00Zx", std::nullopt},
      {"26-03-01T12:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00+00:01", std::nullopt},
      {"9999-12-31T23:59:59-00:01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
}

// The ticks are 100 ns each, 10,000 to a millisecond, counted from kFiletimeUnixEpoch.
// Milliseconds round down: 9999 ticks give 0 and 10000 give 1. Ticks before the epoch give no
// millisecond value, because the result is unsigned.
TEST(StoreTime, SessionMillisAreNoneBefore1970AndRoundDown) {
  EXPECT_EQ(session_millis_from_filetime(kFiletimeUnixEpoch - 1), std::nullopt);
  EXPECT_EQ(session_millis_from_filetime(kFiletimeUnixEpoch), 0u);
  EXPECT_EQ(session_millis_from_filetime(kFiletimeUnixEpoch + 9999), 0u);
  EXPECT_EQ(session_millis_from_filetime(kFiletimeUnixEpoch + 10000), 1u);
  // 123456789 ns is stored as whole 100 ns ticks and read back as 123 ms, giving 1772366400 × 1000
  // + 123.
  EXPECT_EQ(session_millis_from_filetime(filetime_from_unix(k2026_03_01, 123456789)), 1772366400123u);
  EXPECT_EQ(utc_from_filetime(filetime_from_unix(k2026_03_01, 123456700)), (UtcTime{k2026_03_01, 123456700}));
  // A time before the epoch keeps its nanoseconds non-negative. One tick before zero is −1 s plus
  // 999999900 ns, not 0 s minus 100 ns.
  EXPECT_EQ(utc_from_filetime(kFiletimeUnixEpoch - 1), (UtcTime{-1, 999999900}));
}

TEST(OperationId, IsRandomVersion4InLowerCaseText) {
  std::set<std::string> seen;
  // 1000 fresh ids, each checked for its text shape: 36 characters, version '4' at index 14, a
  // variant of 8, 9, a or b at index 19, and only lower-case hex and hyphens. Each must also parse
  // back equal. The set then shows that no id repeated.
  for (int i = 0; i < 1000; ++i) {
    auto id = new_operation_id();
    ASSERT_TRUE(id);
    const std::string text = id->str();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    EXPECT_EQ(Uuid::parse(text), *id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Parsing accepts upper case, although str() always writes lower case, as the loop above checks.
  EXPECT_EQ(Uuid::parse("0F1E2D3C-4B5A-4697-8877-665544332211"), sample_id());
  // Rejected forms, in order: no hyphens, braces around the id, a non-hex 'g', and a hyphen moved
  // one place.
  for (const char* bad : {"0f1e2d3c4b5a46978877665544332211", "{0f1e2d3c-4b5a-4697-8877-665544332211}",
                          "0f1e2d3c-4b5a-4697-8877-66554433221g", "0f1e2d3c-4b5a-4697-887-7665544332211"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }

  TestPlatform platform;
  // The first random-source call fails with EIO. The error must surface as Io carrying the
  // system's text for EIO, with no id produced.
  platform.fail_nth(PlatformOp::Random, 1, EIO);
  ScopedPlatform scope(platform);
  auto failed = new_operation_id();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(failed.error().message(), os_error_text(EIO));
}

// ---------------------------------------------------------------------------------------------
// The reader.

struct ReadCase {
  // The case name, shown through SCOPED_TRACE when a check fails.
  const char* name;
  // A generator, not a fixed string. It is called inside the loop after SCOPED_TRACE, so a
  // replace_once that misses its pattern is reported under the case's name.
  std::function<std::string()> text;
  // Empty: rejected. Else a check of the accepted manifest.
  std::function<void(const Manifest&)> accepted;
};

std::string claude_with(std::string_view from, std::string_view to) { return replace_once(kClaudeText, from, to); }
std::string cursor_with(std::string_view from, std::string_view to) { return replace_once(kCursorText, from, to); }
// Deletes the whole line holding the key, including its line feed. Every key but the last still
// leaves valid JSON, because the line before keeps its comma. The last key, cursor, is removed by
// the "cursor missing" case through claude_with instead.
std::string claude_without(std::string_view key) {
  std::string text = kClaudeText;
  auto at = text.find("  \"" + std::string(key) + "\":");
  EXPECT_NE(at, std::string::npos);
  text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

TEST(ManifestReader, AcceptsAndRejectsByTheRules) {
  const auto ok = [](const Manifest&) {};
  // Null and wrong-type cases keep the JSON valid by turning the old value into an unknown key's
  // value. For example, `"title": null, "t": "Fix…` leaves the original title string under "t".
  // Optional keys fall back to defaults when missing ("" for title, false for pinned) but are
  // rejected when null. Integers must be plain digits within their type's range, so 2^64−1 is
  // accepted and 2^64 rejected.
  const std::vector<ReadCase> cases = {
      {"unknown key with a nested value is skipped",
       [] { return claude_with("  \"bytes\"", "  \"extra\": {\"a\": [1, {\"b\": null}]},\n  \"bytes\""); },
       [](const Manifest& m) { EXPECT_EQ(m.bytes, 4096u); }},
      {"duplicate top-level key", [] { return claude_with("  \"bytes\": 4096,", "  \"bytes\": 4096,\n  \"bytes\": 1,"); }, {}},
      {"duplicate key in cursor",
       [] { return cursor_with("    \"staged_transcript_dir\": null", "    \"staged_transcript_dir\": null,\n    \"database\": \"/x\""); },
       {}},
      {"same key in two objects is fine",
       [] { return claude_with("  \"bytes\"", "  \"x\": {\"bytes\": 1},\n  \"bytes\""); }, ok},
      {"title null", [] { return claude_with("\"title\": \"Fix", "\"title\": null, \"t\": \"Fix"); }, {}},
      {"title missing", [] { return claude_without("title"); },
       [](const Manifest& m) { EXPECT_EQ(m.title, ""); }},
      {"project_label null", [] { return claude_with("\"project_label\": \"app\"", "\"project_label\": null"); }, {}},
      {"pinned missing", [] { return claude_without("pinned"); }, [](const Manifest& m) { EXPECT_FALSE(m.pinned); }},
      {"pinned null", [] { return claude_with("\"pinned\": false", "\"pinned\": null"); }, {}},
      {"pinned as text", [] { return claude_with("\"pinned\": false", "\"pinned\": \"false\""); }, {}},
      {"restored_at missing", [] { return claude_without("restored_at"); },
       [](const Manifest& m) { EXPECT_EQ(m.restored_at, std::nullopt); }},
      {"project_path missing", [] { return claude_without("project_path"); },
       [](const Manifest& m) { EXPECT_EQ(m.project_path, std::nullopt); }},
      {"cursor missing", [] { return claude_with(",\n  \"cursor\": null", ""); }, [](const Manifest& m) { EXPECT_FALSE(m.cursor); }},
      {"state in another case", [] { return claude_with("\"quarantined\"", "\"Quarantined\""); }, {}},
      {"state as an object", [] { return claude_with("\"state\": \"quarantined\"", "\"state\": {\"purged\": null}"); },
       [](const Manifest& m) { EXPECT_EQ(m.state, ManifestState::Purged); }},
      {"state object with a value", [] { return claude_with("\"state\": \"quarantined\"", "\"state\": {\"purged\": 1}"); }, {}},
      {"state object with two members",
       [] { return claude_with("\"state\": \"quarantined\"", "\"state\": {\"purged\": null, \"x\": null}"); }, {}},
      {"state unknown", [] { return claude_with("\"quarantined\"", "\"deleted\""); }, {}},
      {"agent as an object", [] { return claude_with("\"agent\": \"ClaudeCode\"", "\"agent\": {\"Codex\": null}"); },
       [](const Manifest& m) { EXPECT_EQ(m.agent, AgentSource::Codex); }},
      {"agent label instead of name", [] { return claude_with("\"ClaudeCode\"", "\"Claude Code\""); }, {}},
      {"bytes negative", [] { return claude_with("\"bytes\": 4096", "\"bytes\": -1"); }, {}},
      {"bytes with fraction", [] { return claude_with("\"bytes\": 4096", "\"bytes\": 1.0"); }, {}},
      {"bytes with exponent", [] { return claude_with("\"bytes\": 4096", "\"bytes\": 1e3"); }, {}},
      {"bytes 2^64", [] { return claude_with("\"bytes\": 4096", "\"bytes\": 18446744073709551616"); }, {}},
      {"bytes huge", [] { return claude_with("\"bytes\": 4096", "\"bytes\": 1" + std::string(400, '0')); }, {}},
      {"bytes as text", [] { return claude_with("\"bytes\": 4096", "\"bytes\": \"4096\""); }, {}},
      {"bytes 2^64-1", [] { return claude_with("\"bytes\": 4096", "\"bytes\": 18446744073709551615"); },
       [](const Manifest& m) { EXPECT_EQ(m.bytes, 18446744073709551615ull); }},
      {"millis 2^64", [] { return claude_with("1772362800000", "18446744073709551616"); }, {}},
      {"permission bits missing: an entry stored before they were recorded", [] { return std::string(kClaudeText); },
       [](const Manifest& m) { EXPECT_EQ(m.source_permissions, std::nullopt); }},
      {"permission bits null", [] { return claude_with("  \"bytes\"", "  \"source_permissions\": null,\n  \"bytes\""); },
       [](const Manifest& m) { EXPECT_EQ(m.source_permissions, std::nullopt); }},
      {"permission bits 0", [] { return claude_with("  \"bytes\"", "  \"source_permissions\": 0,\n  \"bytes\""); },
       [](const Manifest& m) { EXPECT_EQ(m.source_permissions, 0u); }},
      {"permission bits 0777", [] { return claude_with("  \"bytes\"", "  \"source_permissions\": 511,\n  \"bytes\""); },
       [](const Manifest& m) { EXPECT_EQ(m.source_permissions, 0777u); }},
      {"permission bits with the sticky bit", [] { return claude_with("  \"bytes\"", "  \"source_permissions\": 512,\n  \"bytes\""); }, {}},
      {"permission bits negative", [] { return claude_with("  \"bytes\"", "  \"source_permissions\": -1,\n  \"bytes\""); }, {}},
      {"permission bits as octal text", [] { return claude_with("  \"bytes\"", "  \"source_permissions\": \"0644\",\n  \"bytes\""); }, {}},
      {"permission bits with a fraction", [] { return claude_with("  \"bytes\"", "  \"source_permissions\": 420.0,\n  \"bytes\""); }, {}},
      {"permission bits given twice",
       [] { return claude_with("  \"bytes\"", "  \"source_permissions\": 420,\n  \"source_permissions\": 420,\n  \"bytes\""); }, {}},
      {"schema_version 2^32", [] { return claude_with("\"schema_version\": 1", "\"schema_version\": 4294967296"); }, {}},
      {"schema_version 2^32-1 is not checked against 1 and 2",
       [] { return claude_with("\"schema_version\": 1", "\"schema_version\": 4294967295"); },
       [](const Manifest& m) { EXPECT_EQ(m.schema_version, 4294967295u); }},
      {"operation_id in upper case", [] { return claude_with("0f1e2d3c-4b5a", "0F1E2D3C-4B5A"); },
       [](const Manifest& m) { EXPECT_EQ(m.operation_id, sample_id()); }},
      {"operation_id not a UUID", [] { return claude_with("0f1e2d3c-4b5a", "0f1e2d3c_4b5a"); }, {}},
      {"created_at with an offset", [] { return claude_with("12:00:00.123456789Z", "20:00:00.123456789+08:00"); },
       [](const Manifest& m) { EXPECT_EQ(m.created_at, (UtcTime{k2026_03_01, 123456789})); }},
      {"created_at not a time", [] { return claude_with("2026-03-01T12:00:00.123456789Z", "yesterday"); }, {}},
      {"session_id as a number", [] { return claude_with("\"5f0c2a1e-8d3b-4c7a-9e61-0b2f4d6a8c10\",\n  \"title\"", "5,\n  \"title\""); }, {}},
      {"cursor database missing",
       [] { return cursor_with("    \"database\": \"/home/ana/.config/Cursor/User/globalStorage/state.vscdb\",\n", ""); }, {}},
      {"cursor without its optional folders",
       [] {
         // Cuts from the comma after projects_root through the staged line, so projects_root
         // becomes the last member with no trailing comma, and both optional folders read as
         // absent.
         return cursor_with(",\n    \"transcript_dir\": \"/home/ana/.cursor/projects/p/agent-transcripts/b1\",\n"
                            "    \"staged_transcript_dir\": null",
                            "");
       },
       [](const Manifest& m) {
         ASSERT_TRUE(m.cursor);
         EXPECT_EQ(m.cursor->projects_root, "/home/ana/.cursor/projects");
         EXPECT_EQ(m.cursor->transcript_dir, std::nullopt);
         EXPECT_EQ(m.cursor->staged_transcript_dir, std::nullopt);
       }},
      {"cursor projects_root null", [] { return cursor_with("\"projects_root\": \"/home/ana/.cursor/projects\"", "\"projects_root\": null"); }, {}},
      {"cursor as a string", [] { return claude_with("\"cursor\": null", "\"cursor\": \"x\""); }, {}},
      {"text after the object", [] { return std::string(kClaudeText) + "x"; }, {}},
      {"a second object after the first", [] { return std::string(kClaudeText) + "{}"; }, {}},
      {"NUL after the object", [] { return std::string(kClaudeText) + std::string(1, '\0'); }, {}},
      {"NUL and text after the object", [] { return std::string(kClaudeText) + "\n" + std::string(1, '\0') + "x"; }, {}},
      {"lone surrogate escape (the store's own files stay strict)",
       [] { return claude_with("\"title\": \"", "\"title\": \"\\ud83d"); }, {}},
      {"white space after the object", [] { return std::string(kClaudeText) + "\r\n \t\n"; }, ok},
      {"byte-order mark", [] { return "\xEF\xBB\xBF" + std::string(kClaudeText); }, {}},
      {"array of values", [] { return std::string("[1, \"0f1e2d3c-4b5a-4697-8877-665544332211\"]"); }, {}},
      {"truncated", [] { return std::string(kClaudeText).substr(0, 200); }, {}},
      {"invalid UTF-8 in a string", [] { return claude_with("中文", "\xff\xfe"); }, {}},
      {"empty", [] { return std::string(); }, {}},
      // The parser keeps no recursion stack; a hostile depth is a value like any other.
      {"deeply nested unknown value",
       [] { return claude_with("  \"bytes\"", "  \"deep\": " + std::string(100000, '[') + std::string(100000, ']') + ",\n  \"bytes\""); },
       ok},
  };
  // A case without an `accepted` check must be rejected, with kind Json and a non-empty message. A
  // case with one must parse, and its check then runs on the result.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_manifest(c.text());
    if (c.accepted) {
      ASSERT_TRUE(m) << m.error().message();
      c.accepted(*m);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), ErrorKind::Json);
      EXPECT_FALSE(m.error().message().empty());
    }
  }
}

TEST(ManifestReader, EveryRequiredKeyIsRequired) {
  for (const char* key : {"schema_version", "operation_id", "created_at", "state", "agent", "session_id", "source",
                          "allowed_root", "bytes", "blake3", "payload"}) {
    // Each required key is refused both when its line is removed and when its value is null. The
    // null form uses the same trick as above: the old value moves under an unknown key "x", so the
    // text stays valid JSON.
    auto m = parse_manifest(claude_without(key));
    EXPECT_FALSE(m) << key;
    auto null_value = parse_manifest(claude_with(std::string("\"") + key + "\": ", std::string("\"") + key + "\": null, \"x\": "));
    EXPECT_FALSE(null_value) << key << " null";
  }
}

TEST(ManifestReader, SyntaxErrorsCarryLineAndColumn) {
  auto m = parse_manifest("{\n  \"a\": 1,\n  \"b\" 2\n}\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::Json);
  const std::string text = m.error().message();
  EXPECT_NE(text.find(" at line 3 column 7"), std::string::npos) << text;
  // The message is this reader's own wording with a position. It must not carry the JSON library's
  // exception tag.
  EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;

  // Invalid UTF-8 inside a string is a syntax error too, and also carries its line and column.
  auto bad_string = parse_manifest("{\"a\": \"x\xff\"}");
  ASSERT_FALSE(bad_string);
  EXPECT_NE(bad_string.error().message().find(" at line 1 column "), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The writer.

TEST(WriteManifest, ReplacesTheOldManifestPrivatelyAndInDurableOrder) {
  TempDir dir;
  TestPlatform platform;
  ScopedPlatform scope(platform);
  Manifest m = claude_manifest();
  m.state = ManifestState::Preparing;
  // The first write creates manifest.json. Recording starts only after it, so the recorded
  // operations are those of replacing an existing file.
  ASSERT_TRUE(write_manifest(dir.path(), m));
  m.state = ManifestState::Quarantined;
  platform.record = true;
  ASSERT_TRUE(write_manifest(dir.path(), m));

  EXPECT_EQ(read_file(dir / "manifest.json"), kClaudeText);
  EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "manifest.json").c_str(), &st), 0);
  // The manifest is readable and writable by its owner alone: the permission bits are exactly
  // 0600, with no group or other bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Flushed before the rename, the folder flushed after it; the old file is never removed first.
  std::vector<PlatformOp> durable;
  for (const auto& op : platform.recorded()) {
    if (op.op == PlatformOp::Fsync || op.op == PlatformOp::FsyncDir || op.op == PlatformOp::Rename ||
        op.op == PlatformOp::Unlink) {
      durable.push_back(op.op);
    }
    if (op.op == PlatformOp::Rename) {
      EXPECT_EQ(op.first, dir / "manifest.json.tmp");
      EXPECT_EQ(op.second, dir / "manifest.json");
    }
    if (op.op == PlatformOp::FsyncDir) {
      EXPECT_EQ(op.first, dir.path());
    }
  }
  // The file is flushed, then renamed over the old one, then the folder is flushed, with no Unlink
  // anywhere. A stop between any two steps therefore leaves either the whole old manifest or the
  // whole new one in place.
  EXPECT_EQ(durable, (std::vector{PlatformOp::Fsync, PlatformOp::Rename, PlatformOp::FsyncDir}));
}

TEST(WriteManifest, EachFailingStepLeavesTheOldManifestOrTheNewOneWhole) {
  struct Case {
    PlatformOp op;
    int n;
    ErrorKind kind;
    // True only when the failure comes after the rename, so the new text is already in place.
    bool replaced;       // manifest.json holds the new text afterwards
    bool temp_complete;  // manifest.json.tmp is left holding the whole new text
  };
  // Each case fails the n-th call of one operation with ENOSPC. The first Write carries the JSON
  // text and is reported as Json; the second carries the final line feed and is reported as Io.
  // Failures at Fsync, Close or Rename leave the full new text in the tmp beside the old manifest.
  // A failing FsyncDir comes after the rename, so the new text is in place and no tmp remains.
  const std::vector<Case> cases = {
      {PlatformOp::Open, 1, ErrorKind::Io, false, false},
      {PlatformOp::Write, 1, ErrorKind::Json, false, false},  // the JSON text
      {PlatformOp::Write, 2, ErrorKind::Io, false, false},    // the final line feed
      {PlatformOp::Fsync, 1, ErrorKind::Io, false, true},
      {PlatformOp::Close, 1, ErrorKind::Io, false, true},
      {PlatformOp::Rename, 1, ErrorKind::Io, false, true},
      {PlatformOp::FsyncDir, 1, ErrorKind::Io, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platform_op_name(c.op)) + " #" + std::to_string(c.n));
    FakeHome home;
    const fs::path store = home.local() / "Kestrove";
    const fs::path entry = entry_folder(store, sample_id());
    fs::create_directories(entry);
    Manifest m = claude_manifest();
    m.state = ManifestState::Preparing;
    ASSERT_TRUE(write_manifest(entry, m));
    const std::string old_text = read_file(entry / "manifest.json");

    home.platform().fail_nth(c.op, c.n, ENOSPC);
    m.state = ManifestState::Quarantined;
    auto w = write_manifest(entry, m);
    home.platform().fail_nth(c.op, 0, 0);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), c.kind);
    // Whatever the step, the message is the system's text for the injected error.
    EXPECT_EQ(w.error().message(), os_error_text(ENOSPC));
    EXPECT_EQ(read_file(entry / "manifest.json"), c.replaced ? std::string(kClaudeText) : old_text);
    if (c.temp_complete) {
      EXPECT_EQ(read_file(entry / "manifest.json.tmp"), kClaudeText);
    }

    // The listing still shows the entry, in the state of the manifest.json that is in place.
    auto listed = list_quarantine(store);
    ASSERT_EQ(listed.size(), 1u);
    // The listing reads the manifest.json that is in place, not the tmp, so the state shown
    // follows c.replaced.
    EXPECT_EQ(listed[0].state, c.replaced ? ManifestState::Quarantined : ManifestState::Preparing);
  }
}

TEST(WriteManifest, InvalidPathKeepsThePreviousManifest) {
  TempDir dir;
  Manifest m = claude_manifest();
  ASSERT_TRUE(write_manifest(dir.path(), m));
  m.source = "/home/ana/\x80.jsonl";
  auto w = write_manifest(dir.path(), m);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::Json);
  EXPECT_EQ(w.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(dir / "manifest.json"), kClaudeText);
}

// A leftover manifest.json.tmp is never written through: a hard link (a backup made with `cp -al`)
// or a link would carry the manifest into a file elsewhere.
TEST(WriteManifest, LeftoverTemporaryFileIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool with_manifest;  // a manifest.json is in place beside the leftover
    void (*plant)(const fs::path& tmp, const fs::path& victim);
  };
  // Each planted leftover would put the new text somewhere else if the writer opened the existing
  // tmp and wrote into it: through a hard link into the backup file, through a link into its
  // target, or by creating the dangling link's target. The partial-write case covers a leftover
  // that is only a plain stale file.
  const Case cases[] = {
      {"a hard link", true, [](const fs::path& t, const fs::path& v) { fs::create_hard_link(v, t); }},
      {"a hard link, no manifest.json", false, [](const fs::path& t, const fs::path& v) { fs::create_hard_link(v, t); }},
      {"a link", true, [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t); }},
      {"a dangling link", true, [](const fs::path& t, const fs::path& v) { fs::create_symlink(v.string() + "-none", t); }},
      {"a partial write", true, [](const fs::path& t, const fs::path&) { write_file(t, "{\"schema_version\": 1,"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path entry = dir / "entry";
    const fs::path victim = dir / "backup" / "manifest.json";
    write_file(victim, "the backup's own bytes");
    fs::create_directories(entry);
    Manifest m = claude_manifest();
    if (c.with_manifest) {
      m.state = ManifestState::Preparing;
      ASSERT_TRUE(write_manifest(entry, m));
    }
    c.plant(entry / "manifest.json.tmp", victim);

    m.state = ManifestState::Quarantined;
    auto w = write_manifest(entry, m);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(read_file(entry / "manifest.json"), kClaudeText);
    // symlink_status is used so that a dangling link still counts as existing. The tmp name must
    // be entirely gone after the write.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry / "manifest.json.tmp")));
    EXPECT_EQ(read_file(victim), "the backup's own bytes");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    // The dangling link's target must not have been created, which an open that follows the link
    // would do.
    EXPECT_FALSE(fs::exists(victim.string() + "-none"));
  }
}

// An entry whose first write stopped before its rename is listed from manifest.json.tmp; a later
// write that fails must not take that file away and hide the entry.
TEST(WriteManifest, AnEntryListedFromItsTemporaryFileStaysListedWhenAWriteFails) {
  // Here manifest.json.tmp is the entry's only manifest. Opening a new file, flushing it or
  // renaming it can fail, but afterwards the entry must still be listed, in its earlier Preparing
  // state.
  for (PlatformOp op : {PlatformOp::Open, PlatformOp::Fsync, PlatformOp::Rename}) {
    SCOPED_TRACE(platform_op_name(op));
    FakeHome home;
    const fs::path store = home.local() / "Kestrove";
    const fs::path entry = entry_folder(store, sample_id());
    Manifest m = claude_manifest();
    m.state = ManifestState::Preparing;
    // The file gets the writer's exact text, line feed included, under the tmp name, as a first
    // write that stopped before its rename would leave it.
    write_file(entry / "manifest.json.tmp", *manifest_json_text(m) + "\n");
    ASSERT_EQ(list_quarantine(store).size(), 1u);

    home.platform().fail_nth(op, 1, ENOSPC);
    m.state = ManifestState::Purging;
    ASSERT_FALSE(write_manifest(entry, m));
    home.platform().fail_nth(op, 0, 0);
    auto listed = list_quarantine(store);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].state, ManifestState::Preparing);
  }
}

// Writers of one entry in several processes take turns: every manifest.json a reader meets is
// whole, no write fails because another one took its temporary file, and no tmp is left.
TEST(WriteManifest, WritersOfOneEntryInSeveralProcessesTakeTurns) {
  TempDir dir;
  const fs::path entry = dir / "entry";
  fs::create_directories(entry);
  ASSERT_TRUE(write_manifest(entry, claude_manifest()));
  constexpr int kWriters = 4;
  constexpr int kWrites = 40;
  std::vector<int> pids;
  {
    test::StartGate gate;
    for (int w = 0; w < kWriters; ++w) {
      pids.push_back(gate.start_child([&entry, w] {
        Manifest m = claude_manifest();
        for (int i = 0; i < kWrites; ++i) {
          // Texts of different lengths, so interleaved writes into one file would show.
          m.title = std::string(static_cast<std::size_t>((w * 131 + i * 37) % 700), static_cast<char>('a' + w));
          // Cycles through every state, since kManifestStateCount bounds the enum's values.
          m.state = static_cast<ManifestState>(i % kManifestStateCount);
          if (!write_manifest(entry, m)) ::_exit(1);
        }
      }));
    }
    // The children are released together, while the parent reads manifest.json 400 times during
    // their writes. Every read must parse, so a reader never sees a half-written file.
    gate.open();
    int broken = 0;
    for (int i = 0; i < 400; ++i) {
      if (!parse_manifest(read_file(entry / "manifest.json"))) ++broken;
    }
    EXPECT_EQ(broken, 0);
  }
  for (int pid : pids) EXPECT_EQ(test::wait_child(pid), 0) << "a write failed";
  EXPECT_TRUE(parse_manifest(read_file(entry / "manifest.json")));
  // After all the writers finish, no tmp is left behind by any of them.
  EXPECT_FALSE(fs::exists(entry / "manifest.json.tmp"));
}

// ---------------------------------------------------------------------------------------------
// The listing.

class ListQuarantine : public ::testing::Test {
 protected:
  fs::path store() const { return home_.local() / "Kestrove"; }
  fs::path entry(std::string_view name) const { return store() / "quarantine" / name; }

  // A manifest with its own id and creation time, written by the writer into its folder.
  Manifest add(std::string_view id, std::int64_t created_seconds, const char* file = "manifest.json") {
    Manifest m = claude_manifest();
    m.operation_id = *Uuid::parse(id);
    m.created_at = {created_seconds, 0};
    fs::create_directories(entry(id));
    auto text = manifest_json_text(m);
    write_file(entry(id) / file, *text + "\n");
    return m;
  }

  FakeHome home_;
};

constexpr const char* kId1 = "10000000-0000-4000-8000-000000000001";
constexpr const char* kId2 = "20000000-0000-4000-8000-000000000002";
constexpr const char* kId3 = "30000000-0000-4000-8000-000000000003";
constexpr const char* kId4 = "40000000-0000-4000-8000-000000000004";

TEST_F(ListQuarantine, StoreWithoutAListableFolderIsEmpty) {
  // No quarantine folder, a quarantine that is a plain file, and an empty store path all list as
  // empty rather than failing.
  EXPECT_TRUE(list_quarantine(store()).empty());
  write_file(store() / "quarantine", "not a folder");
  EXPECT_TRUE(list_quarantine(store()).empty());
  EXPECT_TRUE(list_quarantine("").empty());
}

TEST_F(ListQuarantine, FallsBackToTheTemporaryFileOnlyWhenManifestCannotBeOpened) {
  // The listing uses the tmp only when manifest.json cannot be opened. kId1 has only the tmp and
  // is listed. kId2 has a manifest.json that opens but does not parse, so it is left out and its
  // valid tmp is never tried. kId4's manifest.json is a folder, so its tmp is read. Missing
  // manifests, stray files and a cut-off tmp are all left out.
  add(kId1, k2026_03_01, "manifest.json.tmp");  // only the temporary file: listed
  add(kId2, k2026_03_01 + 1);                   // invalid manifest.json beside a valid tmp: left out
  write_file(entry(kId2) / "manifest.json", "{\"truncated\":");
  add(kId2, k2026_03_01 + 1, "manifest.json.tmp");
  fs::create_directories(entry(kId3));          // a payload and no manifest: left out
  write_file(entry(kId3) / "payload.jsonl", "{}\n");
  add(kId4, k2026_03_01 + 3, "manifest.json.tmp");  // manifest.json is a folder: tmp read
  fs::create_directories(entry(kId4) / "manifest.json");
  write_file(store() / "quarantine" / "stray-file", "x");  // not a folder: left out
  fs::create_directories(entry("50000000-0000-4000-8000-000000000005"));  // a first write under way
  write_file(entry("50000000-0000-4000-8000-000000000005") / "manifest.json.tmp",
             std::string(kClaudeText).substr(0, 300));

  auto listed = list_quarantine(store());
  ASSERT_EQ(listed.size(), 2u);
  // kId4 is 3 s newer than kId1, so it comes first, newest first.
  EXPECT_EQ(listed[0].operation_id.str(), kId4);
  EXPECT_EQ(listed[1].operation_id.str(), kId1);
}

TEST_F(ListQuarantine, ManifestLongerThanTheReadBufferIsReadWhole) {
  Manifest m = add(kId1, k2026_03_01);
  m.title = std::string(20000, 'x') + " 中文";
  ASSERT_TRUE(write_manifest(entry(kId1), m));
  // The file is more than twice 8192 bytes, so it is read in several chunks. Full equality with
  // the title shows that no bytes are lost or split at a chunk boundary, including in the
  // multi-byte text at the end.
  ASSERT_GT(fs::file_size(entry(kId1) / "manifest.json"), 2u * 8192u);
  auto listed = list_quarantine(store());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], m);
}

TEST_F(ListQuarantine, FifoAndDeviceManifestsAreNeverOpened) {
  add(kId1, k2026_03_01);
  fs::create_directories(entry(kId2));
  // A FIFO standing in for manifest.json. Opening a FIFO for reading would block until some writer
  // appears.
  ASSERT_EQ(::mkfifo((entry(kId2) / "manifest.json").c_str(), 0600), 0);
  add(kId3, k2026_03_01 + 5);
  fs::remove(entry(kId3) / "manifest.json");
  ASSERT_EQ(::mkfifo((entry(kId3) / "manifest.json").c_str(), 0600), 0);
  add(kId3, k2026_03_01 + 5, "manifest.json.tmp");  // a FIFO counts as a file that fails to open: tmp read
  fs::create_directories(entry(kId4));
  // Both files link to /dev/zero, which never reaches end of file. The listing must decide from
  // metadata alone and never open anything in kId4's folder.
  ASSERT_EQ(::symlink("/dev/zero", (entry(kId4) / "manifest.json").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (entry(kId4) / "manifest.json.tmp").c_str()), 0);

  home_.platform().record = true;
  auto listed = list_quarantine(store());
  home_.platform().record = false;
  ASSERT_EQ(listed.size(), 2u);
  // kId3's FIFO counts as a file that cannot be opened, so its tmp is read. At 5 s newer, it comes
  // before kId1.
  EXPECT_EQ(listed[0].operation_id.str(), kId3);
  EXPECT_EQ(listed[1].operation_id.str(), kId1);
  for (const test::RecordedOp& op : home_.platform().recorded()) {
    if (op.op != PlatformOp::Open) continue;
    EXPECT_NE(op.first, entry(kId2) / "manifest.json");
    EXPECT_NE(op.first, entry(kId3) / "manifest.json");
    // Checks every Open the listing made: none of them may be on kId2's or kId3's FIFO or inside
    // kId4's folder.
    EXPECT_NE(op.first.parent_path(), entry(kId4)) << op.first;
  }
}

TEST_F(ListQuarantine, ManifestsOverOneMebibyteAreLeftOut) {
  // Padding with spaces after the object keeps the manifest valid at any size.
  auto padded = [&](const char* id, std::int64_t created, std::size_t size, const char* file = "manifest.json") {
    Manifest m = add(id, created, file);
    std::string text = *manifest_json_text(m) + "\n";
    text.resize(size, ' ');
    write_file(entry(id) / file, text);
    return m;
  };
  // Exactly kManifestSizeLimit bytes is accepted; one byte more is not.
  padded(kId1, k2026_03_01, kManifestSizeLimit);
  padded(kId2, k2026_03_01 + 1, kManifestSizeLimit + 1);
  // Over the limit counts as invalid: the temporary file is not tried.
  padded(kId2, k2026_03_01 + 1, 2000, "manifest.json.tmp");
  padded(kId3, k2026_03_01 + 2, kManifestSizeLimit + 1, "manifest.json.tmp");
  // A sparse manifest of 8 GiB would have ended the listing for want of memory.
  add(kId4, k2026_03_01 + 3);
  // std::int64_t{8} << 30 is 8,589,934,592 bytes, made as a sparse file with truncate. The size in
  // its metadata must exclude it before any read begins.
  ASSERT_EQ(::truncate((entry(kId4) / "manifest.json").c_str(), std::int64_t{8} << 30), 0);

  auto listed = list_quarantine(store());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].operation_id.str(), kId1);
}

// The re-read under the entry lock keeps the listing's rules: metadata before any open, the same
// size limit, the temporary file only when manifest.json cannot be opened.
TEST_F(ListQuarantine, TheLockedReReadOpensNoFifoOrDeviceAndKeepsTheLimit) {
  // kId1 has a FIFO as manifest.json and its real text in the tmp, so the locked read must take
  // the tmp, as the listing does.
  Manifest tmp_only = add(kId1, k2026_03_01, "manifest.json.tmp");
  ASSERT_EQ(::mkfifo((entry(kId1) / "manifest.json").c_str(), 0600), 0);
  fs::create_directories(entry(kId2));
  ASSERT_EQ(::symlink("/dev/zero", (entry(kId2) / "manifest.json").c_str()), 0);
  Manifest big = add(kId3, k2026_03_01 + 2);
  std::string text = *manifest_json_text(big) + "\n";
  text.resize(kManifestSizeLimit + 1, ' ');
  write_file(entry(kId3) / "manifest.json", text);

  home_.platform().record = true;
  auto from_tmp = EntryLock::acquire(entry(kId1));
  ASSERT_TRUE(from_tmp);
  auto read1 = from_tmp->read_manifest();
  auto device = EntryLock::acquire(entry(kId2));
  ASSERT_TRUE(device);
  auto read2 = device->read_manifest();
  auto oversized = EntryLock::acquire(entry(kId3));
  ASSERT_TRUE(oversized);
  auto read3 = oversized->read_manifest();
  home_.platform().record = false;

  // Only the tmp-backed entry reads back. The /dev/zero link and the oversized file both fail, and
  // the loop below shows that none of the three manifest.json paths was ever opened.
  ASSERT_TRUE(read1);
  EXPECT_EQ(*read1, tmp_only);
  EXPECT_FALSE(read2);
  EXPECT_FALSE(read3);
  for (const test::RecordedOp& op : home_.platform().recorded()) {
    if (op.op != PlatformOp::Open) continue;
    EXPECT_NE(op.first, entry(kId1) / "manifest.json");
    EXPECT_NE(op.first, entry(kId2) / "manifest.json");
    EXPECT_NE(op.first, entry(kId3) / "manifest.json");
  }
}

// The size is checked before the open and again while reading: a file that grows after its
// metadata was read is still cut off at the limit.
class GrowingManifest : public test::TestPlatform {
 public:
  // Reports a size of 100 for every manifest.json, whatever its real size. The metadata check then
  // always passes, and only the limit applied while reading can stop an oversized file.
  SysResult<FileMeta> stat(const fs::path& path) override {
    auto meta = TestPlatform::stat(path);
    if (meta && path.filename() == "manifest.json") meta->size = 100;
    return meta;
  }
};

TEST(ListQuarantineLimit, AManifestThatGrowsPastTheLimitIsLeftOut) {
  test::TempDir dir;
  const fs::path entry = dir / "quarantine" / kId1;
  Manifest m = claude_manifest();
  m.operation_id = *Uuid::parse(kId1);
  std::string text = *manifest_json_text(m) + "\n";
  // The real file is larger than kManifestSizeLimit, even though stat claims 100 bytes.
  write_file(entry / "manifest.json", text + std::string(kManifestSizeLimit, ' '));
  GrowingManifest platform;
  ScopedPlatform scope(platform);
  EXPECT_TRUE(list_quarantine(dir.path()).empty());
  // With the file rewritten to its real, small size it is listed. So the same fake stat does not
  // by itself cause an entry to be left out.
  write_file(entry / "manifest.json", text);
  EXPECT_EQ(list_quarantine(dir.path()).size(), 1u);
}

// Within the size limit, many small objects are read in time linear in the file's size: the
// parser's per-value callback took about four minutes for the first file below, holding up the
// listing and every restore and purge. Read in a child with a time cap, so a slow reader fails.
TEST_F(ListQuarantine, ManifestsOfManyEmptyObjectsAreReadInLinearTime) {
  const std::string shape = std::string("{\"x\":[").append(test::empty_json_objects(349522)).append("]}");
  ASSERT_LE(shape.size(), kManifestSizeLimit);
  fs::create_directories(entry(kId1));
  write_file(entry(kId1) / "manifest.json", shape);  // not a manifest: left out
  // A valid manifest whose unknown member holds as many objects as fit.
  Manifest m = add(kId2, k2026_03_01);
  std::string text = *manifest_json_text(m) + "\n";
  const std::size_t fit = (kManifestSizeLimit - text.size() - 16) / 3;
  text = replace_once(text, "  \"bytes\"", std::string("  \"x\": [").append(test::empty_json_objects(fit)).append("],\n  \"bytes\""));
  ASSERT_LE(text.size(), kManifestSizeLimit);
  write_file(entry(kId2) / "manifest.json", text);

  // The sanitizer build reads the three files in a few seconds; the callback path took minutes.
  const int code = test::run_in_child_within(60, [&] {
    auto listed = list_quarantine(store());
    // kId1 holds no manifest, so only kId2 may be listed, and it must equal the manifest written.
    if (listed.size() != 1 || listed[0] != m) return 1;
    // Both ways of reading: the listing's and the re-read under the entry's lock.
    auto lock = EntryLock::acquire(entry(kId2));
    if (!lock) return 2;
    auto again = lock->read_manifest();
    return again && *again == m ? 0 : 3;
  });
  EXPECT_EQ(code, 0) << (code == -SIGALRM ? "not read within 60 s" : "read wrongly");
}

TEST_F(ListQuarantine, NewestFirstAndEqualTimesKeepTheFolderOrder) {
  add(kId1, k2026_03_01);
  add(kId2, k2026_03_01 + 10);
  add(kId3, k2026_03_01);
  add(kId4, k2026_03_01);
  // Every state is listed.
  Manifest purged = claude_manifest();
  purged.operation_id = *Uuid::parse("50000000-0000-4000-8000-000000000005");
  purged.created_at = {k2026_03_01 - 10, 1};
  purged.state = ManifestState::Purged;
  fs::create_directories(entry(purged.operation_id.str()));
  ASSERT_TRUE(write_manifest(entry(purged.operation_id.str()), purged));

  std::vector<std::string> folder_order;
  // The raw directory order, with kId2 and the Purged entry removed. What remains is the three
  // entries with equal times, which the listing must keep in this order.
  auto names = real_platform().list_dir(store() / "quarantine");
  ASSERT_TRUE(names);
  for (const auto& e : *names) {
    if (e.name != kId2 && e.name != purged.operation_id.str()) folder_order.push_back(e.name);
  }
  auto listed = list_quarantine(store());
  ASSERT_EQ(listed.size(), 5u);
  // kId2 is 10 s newer than the three entries with equal times, so it leads.
  EXPECT_EQ(listed[0].operation_id.str(), kId2);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[1 + i].operation_id.str(), folder_order[i]);
  EXPECT_EQ(listed[4].state, ManifestState::Purged);

  // Nanoseconds decide between equal seconds.
  Manifest later = claude_manifest();
  later.operation_id = *Uuid::parse("60000000-0000-4000-8000-000000000006");
  // The same second as kId2 plus 1 ns, so the nanoseconds alone put it first.
  later.created_at = {k2026_03_01 + 10, 1};
  fs::create_directories(entry(later.operation_id.str()));
  ASSERT_TRUE(write_manifest(entry(later.operation_id.str()), later));
  EXPECT_EQ(list_quarantine(store()).front().operation_id, later.operation_id);
}

// ---------------------------------------------------------------------------------------------
// The default store root.

TEST(DefaultStoreRoot, LocalDataThenThePrivateTemporaryFolderThenNone) {
  TempDir dir;
  TestPlatform platform;
  ScopedPlatform scope(platform);
  platform.local = dir / "local";
  platform.temp = dir / "private-tmp";
  // local/Kestrove is used when the platform has a local data folder. Otherwise the private
  // temporary folder is used, and with neither there is no root.
  EXPECT_EQ(default_store_root(), dir / "local" / "Kestrove");
  platform.local.reset();
  EXPECT_EQ(default_store_root(), dir / "private-tmp" / "Kestrove");
  platform.temp.reset();
  EXPECT_EQ(default_store_root(), std::nullopt);
  // Choosing the root creates no folders: the temp dir is still empty afterwards.
  EXPECT_TRUE(fs::is_empty(dir.path()));  // computes only
}

// ---------------------------------------------------------------------------------------------
// Manifest values that must not steer a write.

class ManifestPaths : public ::testing::Test {
 protected:
  // Creates each agent's root and the sample entry folder under the fake home. A root or entry
  // folder that does not exist fails validation, as "allowed_root missing" and the first check of
  // EntryFolderMustBeInsideTheStoreFolder show.
  void SetUp() override {
    fs::create_directories(home_.claude_projects() / "-home-ana-src-app");
    fs::create_directories(home_.codex_sessions());
    fs::create_directories(home_.cursor_projects());
    fs::create_directories(home_.cursor_global_storage());
    fs::create_directories(entry_folder(store(), sample_id()));
  }
  fs::path store() const { return home_.local() / "Kestrove"; }

  // Moves the fixture's paths into the fake home. The source is <session_id>.jsonl inside one
  // project folder under the projects root.
  Manifest file_entry() const {
    Manifest m = claude_manifest();
    m.allowed_root = home_.claude_projects();
    m.source = home_.claude_projects() / "-home-ana-src-app" / (m.session_id + ".jsonl");
    return m;
  }
  // The state is set to Quarantined, where the fixture had Restored. The staged folder is named
  // ".krv-quarantine-" followed by this entry's id, which the hostile cases alter.
  Manifest cursor_entry() const {
    Manifest m = cursor_manifest();
    m.state = ManifestState::Quarantined;
    m.cursor->global_storage_root = home_.cursor_global_storage();
    m.cursor->database = home_.cursor_global_storage() / "state.vscdb";
    m.cursor->projects_root = home_.cursor_projects();
    m.cursor->staged_transcript_dir = home_.cursor_projects() / "p" / "agent-transcripts" /
                                      (".krv-quarantine-" + sample_id().str());
    return m;
  }

  FakeHome home_;
};

TEST_F(ManifestPaths, EntriesThisProgramWritesPass) {
  auto e = validate_manifest_paths(file_entry(), store());
  ASSERT_TRUE(e) << e.error().message();
  // On success the validator returns the entry folder for the manifest's id inside the store.
  EXPECT_EQ(*e, entry_folder(store(), sample_id()));
  Manifest codex = file_entry();
  codex.agent = AgentSource::Codex;
  codex.allowed_root = home_.codex_sessions();
  codex.source = home_.codex_sessions() / "2026" / "rollout-x.jsonl";
  EXPECT_TRUE(validate_manifest_paths(codex, store()));
  EXPECT_TRUE(validate_manifest_paths(cursor_entry(), store()));
  // A link to the projects folder names the same canonical root.
  Manifest linked = file_entry();
  // allowed_root may be a link. It passes because it resolves to the same projects folder, so
  // roots are compared after they are resolved.
  fs::create_directory_symlink(home_.claude_projects(), home_.root() / "projects-link");
  linked.allowed_root = home_.root() / "projects-link";
  EXPECT_TRUE(validate_manifest_paths(linked, store()));
}

TEST_F(ManifestPaths, HostileValuesAreOutsideTheAllowedRoot) {
  const fs::path h = home_.home();
  // Each case changes one value of an otherwise valid entry. All must fail as OutsideAllowedRoot,
  // whether the value climbs out of a folder, names a wider root or another agent's root, or pairs
  // an agent with the wrong payload or cursor shape. A root that does not exist also counts as
  // outside here, not as Io.
  const std::vector<std::pair<const char*, std::function<Manifest()>>> cases = {
      {"payload ../x", [&] { auto m = file_entry(); m.payload = "../x"; return m; }},
      {"payload absolute", [&] { auto m = file_entry(); m.payload = (h / ".ssh" / "id_ed25519").string(); return m; }},
      {"payload climbing", [&] { auto m = file_entry(); m.payload = "payload.jsonl/../../y"; return m; }},
      {"payload of the other kind", [&] { auto m = file_entry(); m.payload = "cursor-session.sqlite"; return m; }},
      {"allowed_root /", [&] { auto m = file_entry(); m.allowed_root = "/"; m.source = h / ".bash_profile.jsonl"; return m; }},
      {"allowed_root home", [&] { auto m = file_entry(); m.allowed_root = h; return m; }},
      {"Claude entry with a Codex root", [&] { auto m = file_entry(); m.allowed_root = home_.codex_sessions(); return m; }},
      {"allowed_root missing", [&] { auto m = file_entry(); m.allowed_root = h / "gone"; return m; }},
      {"source not a session file", [&] { auto m = file_entry(); m.source = home_.claude_projects() / ".bashrc"; return m; }},
      {"Cursor agent with a file payload", [&] { auto m = file_entry(); m.agent = AgentSource::Cursor; return m; }},
      {"file entry with a cursor part", [&] { auto m = file_entry(); m.cursor = cursor_entry().cursor; return m; }},
      {"Cursor entry without its part", [&] { auto m = cursor_entry(); m.cursor.reset(); return m; }},
      {"Cursor database elsewhere", [&] { auto m = cursor_entry(); m.cursor->database = h / "x.vscdb"; return m; }},
      {"Cursor projects root /", [&] { auto m = cursor_entry(); m.cursor->projects_root = "/"; return m; }},
      {"Cursor storage root elsewhere", [&] { auto m = cursor_entry(); m.cursor->global_storage_root = h; return m; }},
      {"staged name of another entry",
       [&] { auto m = cursor_entry(); m.cursor->staged_transcript_dir = home_.cursor_projects() / ".krv-quarantine-x"; return m; }},
      // The system stops reading a path at a NUL byte: "<root>/a\0.jsonl" would be written as "<root>/a".
      {"source with a NUL byte",
       [&] { auto m = file_entry(); m.source = fs::path(home_.claude_projects().native() + std::string("/a\0.jsonl", 9)); return m; }},
      {"allowed_root with a NUL byte",
       [&] { auto m = file_entry(); m.allowed_root = fs::path(home_.claude_projects().native() + std::string("\0/x", 3)); return m; }},
      {"staged name after a NUL byte",
       [&] {
         auto m = cursor_entry();
         // 20 is the length of "/.krv-quarantine-x\0/", counting the NUL. The std::string length
         // constructor keeps the NUL, and the system would read the path only up to it, ending at
         // ".krv-quarantine-x".
         m.cursor->staged_transcript_dir =
             fs::path(home_.cursor_projects().native() + std::string("/.krv-quarantine-x\0/", 20) + ".krv-quarantine-" + sample_id().str());
         return m;
       }},
      {"staged name without the id",
       [&] { auto m = cursor_entry(); m.cursor->staged_transcript_dir = home_.cursor_projects() / ".krv-quarantine"; return m; }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    auto e = validate_manifest_paths(make(), store());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::OutsideAllowedRoot);
  }
}

TEST_F(ManifestPaths, EntryFolderMustBeInsideTheStoreFolder) {
  const fs::path entry = entry_folder(store(), sample_id());
  // fs::remove deletes the empty entry folder. A missing entry folder is an Io error, not
  // OutsideAllowedRoot.
  fs::remove(entry);
  auto missing = validate_manifest_paths(file_entry(), store());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

  fs::create_directories(home_.root() / "elsewhere");
  // A link in place of the entry folder resolves outside the store, so it is refused even though
  // its name is correct.
  fs::create_directory_symlink(home_.root() / "elsewhere", entry);
  auto outside = validate_manifest_paths(file_entry(), store());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), ErrorKind::OutsideAllowedRoot);

  // A store folder that does not exist fails as Io before any entry is checked.
  auto no_store = validate_manifest_paths(file_entry(), home_.root() / "no-store");
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace kestrove
