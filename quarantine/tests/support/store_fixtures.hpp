#pragma once
// Test vocabulary for the store: session records built from real files the way a scan builds them,
// pins of the ChatGPT / Codex home, entries and manifests on disk, and a child process that runs
// one operation and may be stopped at a named step.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/batch.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/session.hpp"
#include "support/fake_home.hpp"

namespace kestrove::test {

// Two UUID-shaped ids used across the store tests.
inline constexpr std::string_view kCodexId = "019c9612-a22c-77d3-a924-4d85d3c1daf8";
inline constexpr std::string_view kClaudeId = "5b1f1b2e-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

// The record a scan makes of one session file below `root`: canonical paths, identity and last
// activity from the file's metadata, exclusive, Ready, not pinned.
SessionRecord record_for_file(AgentSource agent, const fs::path& root, const fs::path& file, std::string_view id);

// Writes a session into the fake home and returns its record.
SessionRecord add_codex_record(FakeHome& home, std::string_view id = kCodexId, const CodexSessionOptions& options = {});
SessionRecord add_claude_record(FakeHome& home, std::string_view id = kClaudeId, std::string_view project = "-home-ana-src-app",
                                const ClaudeSessionOptions& options = {});

// Pins in the fake home's .codex: the global state file (raw text) and a state_N.sqlite database
// with a threads table (`is_pinned` column left out when `with_is_pinned` is false).
void write_global_state(FakeHome& home, std::string_view text);
void write_global_state_pins(FakeHome& home, const std::vector<std::string>& ids);
struct ThreadRow {
  std::string id;
  std::optional<std::string> is_pinned_sql;  // a SQL literal ("1", "0", "NULL", "'yes'"); none: column default
};
void write_state_db(FakeHome& home, int number, const std::vector<ThreadRow>& rows, bool with_is_pinned = true);

// A store root below the fake home's temporary folder.
fs::path store_root_of(FakeHome& home);

// store_root/quarantine/<id>.
fs::path entry_dir_of(const fs::path& store_root, const Manifest& manifest);
// The entry folders of a store root (whatever they hold).
std::vector<fs::path> entry_dirs(const fs::path& store_root);

// The listed manifest of a session, if any.
std::optional<Manifest> listed_entry(const fs::path& store_root, std::string_view session_id);

// Rewrites an entry's manifest.json: `edit` gets the current text and returns the new one.
void corrupt_manifest(const fs::path& entry_dir, const std::function<std::string(std::string)>& edit);
// Replaces the first occurrence of `from` in the text (a failed test when it is not there).
std::string replace_once(std::string text, std::string_view from, std::string_view to);

// The session file is where the scan saw it, with these bytes.
void expect_intact_at_source(const SessionRecord& record, std::string_view content);
// The session is gone from its place.
void expect_gone_from_source(const SessionRecord& record);
// The entry holds a payload with these bytes whose digest is the manifest's.
void expect_payload_holds(const fs::path& store_root, const Manifest& manifest, std::string_view content);
// Nothing of the session was lost: it is intact at its source, or a listed entry whose state is
// `preparing` or `quarantined` holds it byte for byte.
void expect_not_lost(const fs::path& store_root, const SessionRecord& record, std::string_view content);

// Runs `body` in a forked child and returns its exit code (-signal when it was killed). The child
// ends with 0 after `body` returns; `body` may end it earlier (a crash point).
int run_in_child(const std::function<void()>& body);
// n empty JSON objects joined by commas: "{},{},...,{}" (3n - 1 bytes).
std::string empty_json_objects(std::size_t n);

// Runs `body` in a forked child that SIGALRM ends after `seconds`; returns what `body` returned, or
// -SIGALRM when the time ran out. A reader that is far too slow then fails instead of stalling.
int run_in_child_within(unsigned seconds, const std::function<int()>& body);

// Forked children that start together: each waits until `open` is called, then runs its body and
// ends with 0 (the body may end it earlier with its own code).
class StartGate {
 public:
  StartGate();
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  // Returns the child's pid.
  int start_child(const std::function<void()>& body);
  void open();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};
// Waits for a child: its exit code, or -signal when it was killed.
int wait_child(int pid);

// A delete batch run to its end on this thread, as the window's coordinator runs it: every
// progress message and the one result.
struct BatchRun {
  std::vector<ProgressUpdate> progress;
  OperationResult result;
};
BatchRun run_batch_to_end(std::vector<SessionRecord> sessions, const fs::path& store_root, bool keep_copies,
                          AgentSource source);

// Every file below a folder, relative, sorted (to compare "nothing changed" snapshots).
std::vector<std::string> tree_listing(const fs::path& folder);

}  // namespace kestrove::test
