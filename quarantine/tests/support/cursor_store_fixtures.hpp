#pragma once
// A Cursor profile for store tests: the global state.vscdb in a fake home, composers whose values
// cover every storage class, a transcript folder with nested, empty and oddly named files, the
// session record the scanner would bind to it, and deterministic dumps to compare before and after.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/session.hpp"
#include "support/cursor_fixtures.hpp"
#include "support/fake_home.hpp"

namespace kestrove::test {

// Keys below composer `id` holding one value of each storage class and edge: TEXT JSON, a
// 100 KB BLOB, -1, INT64_MIN, INT64_MAX, 1, 1.0, 0.0, -0.0, NULL, '', x'', TEXT "a\0b", x'31',
// non-ASCII text, and keys ordered by bytes (é, z, Z).
std::vector<std::string> add_every_storage_class(CursorDbBuilder& b, std::string_view id);
// The key of one of the values above: "int-1", "int-min", "int-max", "int-one", "real-one",
// "real-zero", "real-negzero", "null", "empty-text", "empty-blob", "nul-text", "blob-31",
// "big-blob", "text-json", "non-ascii".
std::string value_key(std::string_view id, std::string_view name);

class CursorStoreProfile {
 public:
  explicit CursorStoreProfile(JournalMode journal = JournalMode::Rollback, const CursorDbLayout& layout = {});

  FakeHome& home() { return home_; }
  fs::path global_storage() const { return home_.cursor_global_storage(); }
  fs::path database() const { return global_storage() / "state.vscdb"; }
  fs::path projects() const { return home_.cursor_projects(); }
  // The builder stays open until close_builder (tests write through it, then close it).
  CursorDbBuilder& db() { return *builder_; }
  void close_builder() { builder_.reset(); }

  // A transcript folder for `id` in project "projA": <id>.jsonl, a/b.txt, an empty file and a
  // file named "c\d.txt". Returns the canonical folder.
  fs::path add_transcript(std::string_view id);
  // The record the scanner binds to composer `id`.
  SessionRecord record(std::string_view id, std::optional<fs::path> transcript_dir = std::nullopt) const;
  // A payload path inside a fresh entry folder below the fake home.
  fs::path payload_path(std::string_view name = "entry");

 private:
  FakeHome home_;
  std::optional<CursorDbBuilder> builder_;
};

// "key|typeof|hex" of every cursorDiskKV row and every composerHeaders column, ordered; never the
// file bytes (checkpoints change those).
std::string kv_dump(const fs::path& database);
// The same dump without the rows of composer `id` (its keys and header row).
std::string kv_dump_without(const fs::path& database, const std::vector<std::string>& keys, std::string_view id);

// Every file below a folder (relative path with "/") with its contents, links and folders left out.
std::map<std::string, std::string> tree_files(const fs::path& root);

// The last-write time (nanoseconds since 1970) of every file below a folder, as `tree_files` lists them.
std::map<std::string, std::int64_t> tree_mtimes(const fs::path& root);

// Runs test-only SQL with bound text parameters on a new connection; throws on failure.
void exec_bound(const fs::path& database, const char* sql, const std::vector<std::string>& params = {});

// The record as a scan right now binds it: the database's and the log's identities as they are.
SessionRecord scanned_record(const CursorStoreProfile& profile, std::string_view id,
                             std::optional<fs::path> transcript_dir = std::nullopt);

// A stored-to-be composer I: every storage class, a header, neighbours, a second composer J, and
// a transcript folder for I (unless `transcript` is false). The builder is closed.
struct CursorCase {
  explicit CursorCase(JournalMode journal = JournalMode::Wal, bool transcript = true, bool header = true);
  SessionRecord record() const { return scanned_record(profile, id, transcript); }
  fs::path store() { return profile.home().local() / "Kestrove" / "cursor"; }
  std::string dump() const { return kv_dump(profile.database()); }
  std::string dump_without_composer() const { return kv_dump_without(profile.database(), keys, id); }

  const std::string id = test_uuid(1);
  CursorStoreProfile profile;
  std::vector<std::string> keys;
  std::optional<fs::path> transcript;
  std::map<std::string, std::string> transcript_files;  // empty without a transcript
  std::map<std::string, std::int64_t> transcript_times;  // two days old, each its own
};

// Runs a function when a named step is reached (before passing it on to the platform below).
class StepHooks : public ForwardingPlatform {
 public:
  explicit StepHooks(Platform& base) : ForwardingPlatform(base) {}
  std::map<std::string, std::function<void()>, std::less<>> at;
  void crash_point(std::string_view name) override {
    if (auto it = at.find(name); it != at.end()) it->second();
    ForwardingPlatform::crash_point(name);
  }
};

// Whether another descriptor of the folder could take its lock now (flock, without waiting).
bool folder_lock_is_free(const fs::path& folder);

}  // namespace kestrove::test
