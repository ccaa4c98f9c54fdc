#pragma once
// The one entry point of session discovery, and the ChatGPT / Codex scan: the JSON-lines scan of
// ".codex/sessions" and ".codex/archived_sessions" corrected by ChatGPT / Codex's own bookkeeping
// in ".codex": pins from its state database and its global state file, titles from its session
// index. Reads only (a read-only open of a WAL-mode state database may leave an empty "-wal" and a
// "-shm" beside it, which SQLite itself creates). Nothing is reported: what cannot be read only
// removes its contribution. Runs on whichever thread calls it; every file access goes through
// current_platform().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.hpp"
#include "quarantine/db_rules.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "quarantine/session.hpp"

namespace kestrove {

// What a scan thread sends: ClaudeCode -> the JSON-lines scan of its roots; Codex -> the scan
// below; Cursor -> the Cursor scanner. The session files of ChatGPT / Codex and Claude Code are
// read on the threads `options` gives (by default the hardware's, at most 8, once there are more
// than a few files); the result is the same on any number.
ScanOutput scan_source(AgentSource source);
ScanOutput scan_source(AgentSource source, const ScanOptions& options);

// The ChatGPT / Codex scan: no home -> nothing; else the records of both session folders, newest
// first, with `pinned` and index titles applied, and the total of the two session folders.
ScanOutput scan_codex();
ScanOutput scan_codex(const ScanOptions& options);

inline constexpr std::string_view kCodexDirName = ".codex";
inline constexpr std::string_view kCodexGlobalStateName = ".codex-global-state.json";
inline constexpr std::string_view kCodexSessionIndexName = "session_index.jsonl";
inline constexpr std::string_view kCodexPinsMember = "pinned-thread-ids";
// The global state file is size-checked against this before it is opened, and never read beyond.
inline constexpr std::uint64_t kCodexGlobalStateLimit = 16777216;
// Session index lines longer than this (line feed included) are skipped.
inline constexpr std::size_t kCodexIndexLineLimit = 1048576;

using PinSet = std::unordered_set<std::string>;

struct TitleIndexEntry {
  std::string updated_at;  // empty when the line had none
  std::string title;       // already cleaned
  friend bool operator==(const TitleIndexEntry&, const TitleIndexEntry&) = default;
};
using TitleIndex = std::unordered_map<std::string, TitleIndexEntry>;

// The state database of a ".codex" folder: of the entries that follow the name rule, the one with
// the highest number, an equal number listed later winning. The folder is listed at its canonical
// form, so a ".codex" that is a link to a folder is read too.
// Scanner form: a folder that cannot be listed, or an entry that cannot be examined, gives none /
// is skipped.
std::optional<StateDbCandidate> scan_codex_state_db(const fs::path& codex_dir);
// Store form: a folder that cannot be listed (or made canonical) still gives none, but an entry
// whose metadata cannot be read is an Io error.
QResult<std::optional<StateDbCandidate>> codex_state_db(const fs::path& codex_dir);

// The ids of threads marked pinned ("SELECT id FROM threads WHERE coalesce(is_pinned, 0) != 0")
// in the state database of `codex_dir`; empty when there is none, it cannot be opened, "threads"
// lacks "id" or "is_pinned", or the statement cannot be prepared. Rows whose id is not text are
// skipped; a failing step keeps the ids read before it.
PinSet scan_codex_db_pins(const fs::path& codex_dir);

// The text of ".codex-global-state.json" in `codex_dir`, read the way both the scanner and the
// store's pin check must: metadata without following a final link; none when it does not exist
// (ENOENT or ENOTDIR); ReparseOrLink when it is not a regular file; Io "Codex global state exceeds
// the safety limit" above 16,777,216 bytes (checked before the file is opened); Io when opening
// fails; Json (with the system's text) when a read fails. Never more than 16,777,216 bytes are read.
QResult<std::optional<std::string>> read_codex_global_state(const fs::path& codex_dir);

// The string elements of the top-level member "pinned-thread-ids" (the last one when given twice)
// when it is an array; other elements are ignored. The text must be one JSON document (RFC 8259,
// no byte-order mark, nesting at most 1,024 deep) followed by nothing but white space; otherwise
// a Json error. A top-level value that is not an object, or a missing member, pins nothing.
QResult<PinSet> parse_codex_global_state_pins(std::string_view text);

// Scanner form of both: any failure gives no pins.
PinSet scan_codex_file_pins(const fs::path& codex_dir);

// The session index "session_index.jsonl" of `codex_dir`, read to its end (a read failure or a
// line that is not valid UTF-8 stops the reading; what was read stays). A line counts when it is a
// JSON object whose "id" is a string and whose "thread_name" is a string that clean_title makes a
// title; lines over 1 MiB are skipped.
TitleIndex scan_codex_title_index(const fs::path& codex_dir);

// The index rule for one usable line: a new id is added; an existing entry is replaced when the
// line's updated_at is greater than or equal to the entry's, compared byte by byte.
void merge_title_index_entry(TitleIndex& index, std::string id, TitleIndexEntry entry);

// Sets `pinned` from the pin set and replaces titles from the index; order and all else unchanged.
void apply_codex_bookkeeping(std::vector<SessionRecord>& records, const PinSet& pins, const TitleIndex& index);

}  // namespace kestrove
