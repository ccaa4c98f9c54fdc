#pragma once
// The read-only scanner of JSON-lines session files shared by all three assistants, with the
// helpers the other scanners use: root discovery, folder totals, the Claude Code working-folder
// search, message text, title cleaning and the newest-first sort. Nothing here writes anything;
// whatever cannot be read is skipped silently. Every file access goes through current_platform().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "quarantine/session.hpp"

namespace kestrove {

// Limits of the scanner.
inline constexpr std::size_t kFirstLineLimit = 1048576;       // bytes read for the first line
inline constexpr std::uint64_t kTitleWindowLines = 256;       // lines 1..256 ...
inline constexpr std::uint64_t kTitleWindowBytes = 2097152;   // ... and at most 2 MiB read so far
inline constexpr std::size_t kParseLineLimit = 1048576;       // longest line parsed, line feed included
inline constexpr std::uint64_t kCwdSearchLines = 256;
inline constexpr std::uint64_t kCwdSearchBytes = 2097152;
inline constexpr std::int64_t kRecentActivityFiletime = 6000000000;  // 600 seconds
inline constexpr std::size_t kTitleMaxChars = 160;
inline constexpr std::size_t kJsonMaxDepth = 1024;        // deeper nesting is not JSON
inline constexpr std::size_t kMessageTextMaxDepth = 128;  // message_text gives up below this

inline constexpr std::string_view kFallbackTitlePrefix = "未命名会话 ";

struct ScanRoot {
  fs::path folder;
  AgentSource source = AgentSource::Codex;
  friend bool operator==(const ScanRoot&, const ScanRoot&) = default;
};

struct ScanOutput {
  std::vector<SessionRecord> sessions;
  std::uint64_t total_bytes = 0;
};

inline constexpr unsigned kMaxScanThreads = 8;
inline constexpr std::size_t kScanFilesBeforeThreads = 256;

// How a scan reads the session files it finds. The records do not depend on it.
struct ScanOptions {
  // Threads that read the files, the calling one included (which also walks the folders); 0: the
  // default_scan_threads(). Each has its own buffers; all have ended when the scan returns.
  unsigned threads = 0;
  // Files read on the calling thread alone before any other starts (sooner once reading them has
  // taken 5 ms): a thread costs about a millisecond to start and end on a busy machine, more than a
  // few hundred small files take to read, so a home with no more than these is read on one thread.
  std::size_t files_before_threads = kScanFilesBeforeThreads;
};
// The hardware's threads, at most kMaxScanThreads.
unsigned default_scan_threads();

// The source's roots (in its order) that exist as folders, links followed; empty without a home.
std::vector<ScanRoot> discover_roots(AgentSource source);
std::vector<ScanRoot> discover_roots(AgentSource source, const std::optional<fs::path>& home);

// The session records found under the roots, newest first (equal times in root and walk order).
// The forms without options read on the calling thread alone.
std::vector<SessionRecord> scan_jsonl_roots(const std::vector<ScanRoot>& roots);
std::vector<SessionRecord> scan_jsonl_roots(const std::vector<ScanRoot>& roots, const ScanOptions& options);
// The records and the total size of the canonical roots (a root without one adds 0).
ScanOutput scan_roots_with_total(const std::vector<ScanRoot>& roots);
ScanOutput scan_roots_with_total(const std::vector<ScanRoot>& roots, const ScanOptions& options);

// The sizes of the plain files in and below a folder, links not followed, saturating; 0 when
// it does not exist.
std::uint64_t directory_total_bytes(const fs::path& folder);

// The working folder named by a "cwd" member in the first 256 lines / 2 MiB of a Claude Code file.
std::optional<std::string> claude_find_cwd(const fs::path& file);

// The text of a message content (string, array of parts, object with "text" or "content").
std::optional<std::string> message_text(const nlohmann::json& value);
// A display title from a text, or none when the text is injected context or has no usable line.
std::optional<std::string> clean_title(std::string_view text);
// "未命名会话 " followed by short_id(id).
std::string fallback_title(std::string_view session_id);
// The first 8 bytes when the id is longer and its ninth byte begins a character, else the id.
std::string short_id(std::string_view id);
// Stable sort, larger last_activity first.
void scan_sort_sessions_by_activity(std::vector<SessionRecord>& records);

// What the title search of one file found.
struct TitleSearch {
  std::string title;
  bool custom_chosen = false;  // the title comes from a "customTitle" member
  bool read_failed = false;    // the file could not be opened or a read failed (invalid UTF-8 included)
};
TitleSearch search_title(const fs::path& file, AgentSource source, std::string_view session_id);

// The one JSON contract for lines read from the assistants' files: RFC 8259, no byte-order mark,
// nesting at most 1,024 deep, the last of duplicate members counts, big integers are numbers, a
// lone surrogate escape reads as U+FFFD, a NUL byte is a byte of the text. The bytes must already
// be valid UTF-8. None when the text is not JSON; std::bad_alloc when memory ran out, which the
// caller treats as a failed read.
std::optional<nlohmann::json> parse_json_line(std::string_view bytes);
// parse_json_line keeping only the members of a top-level object whose names `keep` accepts (all
// when null); what is left out still counts for the nesting limit, so the line is JSON exactly
// when parse_json_line says so.
std::optional<nlohmann::json> parse_json_line_kept(std::string_view bytes, bool (*keep)(std::string_view));
// The top-level members the scan of a file reads: each source's session_meta and user_message,
// "cwd" and the title members. A reader of any other member must add it there.
bool is_scanned_member(std::string_view name);
// The same contract for another parser of the assistants' text: none when the bytes cannot be
// JSON (a byte-order mark, a NUL byte, which some parsers take for the end of the text); else the
// text with each lone surrogate escape rewritten as "\ufffd" and, with `clamp_numbers`, each
// number beyond the range of a double as the largest double of its sign (parsers that build
// values refuse those). A rewritten text lives in `storage`.
std::optional<std::string_view> assistant_json_text(std::string_view bytes, std::string& storage, bool clamp_numbers);
// Whether arrays and objects nest deeper than `max_depth` (strings are skipped).
bool json_nesting_exceeds(std::string_view bytes, std::size_t max_depth);

// Small shared rules.
// The member of an object, or nullptr (also when `value` is not an object).
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view name);
// The member named is a string equal to `expected`.
bool json_member_equals(const nlohmann::json& value, std::string_view name, std::string_view expected);
// Removes Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);
// The last component of a path written as text (separators "/" and "\", a trailing separator
// ignored), or none when it has no name (a root, a drive, "..").
std::optional<std::string> last_path_component_text(std::string_view path);
// `t` lies after `now` or less than 600 seconds before it (checked arithmetic).
bool is_recent_activity(std::int64_t t, std::int64_t now);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace kestrove
