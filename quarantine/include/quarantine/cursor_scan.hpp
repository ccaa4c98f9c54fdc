#pragma once
// The Cursor scanner: transcripts below ~/.cursor/projects merged with the composer headers of
// Cursor's global database into one record per composer, each bound to the database so that the
// store can later remove a composer's rows and transcripts together. Only reads; a read-only open
// of a WAL-mode database may leave an empty "-wal" and a "-shm" behind, which the identity checks
// treat as absent.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "quarantine/cursor_db.hpp"
#include "quarantine/cursor_probe.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "quarantine/session.hpp"
#include "quarantine/sqlite_db.hpp"

namespace kestrove {

inline constexpr std::string_view kCursorGlobalLabel = "Cursor 全局";
inline constexpr std::string_view kComposerHeaderQuerySql =
    "SELECT composerId, workspaceId, createdAt, lastUpdatedAt, value, length(value) FROM composerHeaders "
    "WHERE coalesce(isSubagent, 0) = 0";
inline constexpr std::string_view kComposerDataLengthSql = "SELECT length(value) FROM cursorDiskKV WHERE key = ?1";

// Cursor's folders, built from the known folders and never made canonical here.
struct CursorFolders {
  fs::path home;
  fs::path projects_root;      // home/.cursor/projects
  fs::path global_storage;     // roaming/Cursor/User/globalStorage
  fs::path workspace_storage;  // roaming/Cursor/User/workspaceStorage
  fs::path database;           // global_storage/state.vscdb
  fs::path wal;                // global_storage/state.vscdb-wal
};
// None without a home; the roaming folder defaults to home/AppData/Roaming when it cannot be had.
std::optional<CursorFolders> cursor_folders();

// One usable composerHeaders row.
struct ComposerSummary {
  std::string composer_id;
  std::string title;          // cleaned "name", or empty
  std::string project_label;  // from the workspace identifier, or "Cursor 全局"
  std::optional<fs::path> project_path;
  std::int64_t created = 0;       // FILETIME
  std::int64_t last_updated = 0;  // FILETIME
  std::uint64_t bytes = 0;        // length(value), later plus the composerData value length
  friend bool operator==(const ComposerSummary&, const ComposerSummary&) = default;
};

// Milliseconds since 1970 to FILETIME; absent, not positive or too large gives 1970-01-01.
std::int64_t cursor_millis_to_filetime(std::optional<std::int64_t> millis);

// The next usable row of the header query, skipping rows of unexpected types; none when the rows
// are exhausted or a step fails.
std::optional<ComposerSummary> read_composer_summary(SqliteStmt& header_rows);

// SQLite's length() of the key's value when it is an integer above 0, else 0 (also on failure).
std::uint64_t composer_data_len(const SqliteDb& db, std::string_view key);

// The "composerData:" value lookups of one scan, each by the rule of composer_data_len. A lookup
// that fails on a busy database has waited the whole busy timeout for a lock another process
// holds; every later lookup of the scan adds 0 at once rather than wait again (one wait per
// composer would make a scan of a large profile look hung).
class ComposerDataLengths {
 public:
  // `db` is the scan's open connection to `database`; connections of its own get the timeout.
  ComposerDataLengths(const SqliteDb& db, fs::path database, int busy_timeout_ms = 5000);
  // Adds each summary's value length (saturating). The first lookup runs alone on `db`; the rest
  // are shared out over a few read-only connections of their own, each on its own thread, `db`
  // taking a share too; a share whose connection cannot be had is done on `db`.
  void add_to(std::vector<ComposerSummary>& summaries);
  // The value length for one composer id, on `db`.
  std::uint64_t operator()(std::string_view id);
  // Lookups run so far (those skipped after a busy one not counted).
  std::size_t lookups() const { return lookups_.load(); }
  // Lookups, and statements prepared on connections of their own, that failed on a busy database:
  // each waited the busy timeout.
  std::size_t busy_waits() const { return busy_waits_.load(); }
  // Finalises the statement on `db`; the lookups add 0 from then on.
  void finish() { main_.stmt = SqliteStmt(); }

 private:
  struct Lookup {
    SqliteStmt stmt;
    std::string key;
  };
  bool prepare(const SqliteDb& conn, Lookup& lookup);
  std::uint64_t run(Lookup& lookup, std::string_view id);
  void waited();

  fs::path database_;
  int busy_timeout_ms_;
  Lookup main_;
  std::atomic<bool> busy_{false};
  std::atomic<std::size_t> lookups_{0};
  std::atomic<std::size_t> busy_waits_{0};
};

// The Cursor records and the total size of the projects, global storage and workspace storage
// folders. The probe is asked once, before any database is read.
ScanOutput scan_cursor();

}  // namespace kestrove
