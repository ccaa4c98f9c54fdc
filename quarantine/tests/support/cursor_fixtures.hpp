#pragma once
// Cursor's databases for tests: a builder that writes a real-shaped state.vscdb (global or
// workspace) through SQLite with bound values, composers with their keys and neighbour keys that
// must never be taken for them, pins, and a dump used to prove a database was left unchanged.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kestrove::test {

enum class JournalMode : std::uint8_t { Wal, Rollback };

struct CursorDbLayout {
  JournalMode journal = JournalMode::Wal;
  bool item_table = true;
  bool kv_table = true;
  bool kv_value_column = true;      // cursorDiskKV without "value" when false
  bool headers_table = true;
  bool checkpoint_at_column = true; // composerHeaders without "checkpointAt" when false
  bool unique_keys = true;          // UNIQUE key / PRIMARY KEY composerId, as Cursor has them
};

// A composer as Cursor stores it.
struct ComposerFixture {
  std::string id;
  std::optional<std::string> name = "Add retry logic";
  std::optional<std::string> uri_fs_path = "/home/ana/src/ledger";  // workspaceIdentifier.uri.fsPath
  std::optional<std::string> config_fs_path;                        // workspaceIdentifier.configPath.fsPath
  std::optional<std::int64_t> created_ms = 1717236000000;
  std::optional<std::int64_t> last_updated_ms = 1717239600000;
  std::optional<std::int64_t> is_subagent = 0;
  bool header = true;                         // a composerHeaders row
  std::optional<std::string> raw_header_value;  // replaces the generated header JSON
  std::size_t composer_data_bytes = 200;      // "composerData:" value (TEXT); 0: no such key
  bool composer_data_blob = false;            // store composerData as a BLOB
  bool virtual_row_heights = true;
  int bubbles = 3;
  bool range_extras = true;  // checkpointId, codeBlockPartialInlineDiffFates, ofsContent keys
};

class CursorDbBuilder {
 public:
  // Creates a new database at `path` (folders made) with the layout's tables.
  explicit CursorDbBuilder(const fs::path& path, const CursorDbLayout& layout = {});
  ~CursorDbBuilder();
  CursorDbBuilder(const CursorDbBuilder&) = delete;
  CursorDbBuilder& operator=(const CursorDbBuilder&) = delete;

  sqlite3* handle() const { return db_; }
  const fs::path& path() const { return path_; }

  // Test-only SQL text, never built from data.
  void exec(const char* sql);
  void put_text(std::string_view key, std::string_view value);
  void put_blob(std::string_view key, std::string_view bytes);
  void put_int(std::string_view key, std::int64_t value);
  void put_real(std::string_view key, double value);
  void put_null(std::string_view key);
  // A row whose key is a BLOB (never a composer's key, whatever its bytes).
  void put_blob_key(std::string_view key_bytes, std::string_view value);
  void put_item(std::string_view key, std::string_view value);
  // ItemTable "cursor/pinnedComposers" as given (JSON text), or as a BLOB.
  void set_pins_text(std::string_view json);
  void set_pins_blob(std::string_view json);

  // The header row JSON Cursor writes for a composer.
  static std::string header_value(const ComposerFixture& composer);
  // Writes the composer's header and keys; returns the keys written, sorted.
  std::vector<std::string> add_composer(const ComposerFixture& composer);
  // Keys that sit near composer `id`'s keys and are never collected for it: a composer whose id
  // extends this one, other case, a BLOB key, other prefixes, other kinds of keys.
  void add_neighbours(std::string_view id);

  // Closes the connection (also done by the destructor); with WAL, the last close checkpoints and
  // removes the -wal file.
  void close();

 private:
  void put(std::string_view key, int type, std::string_view text, std::int64_t i, double d);

  fs::path path_;
  sqlite3* db_ = nullptr;
};

// Every row of every table of a database with its storage class, for "left unchanged" checks.
std::string dump_database(const fs::path& path);

// A lower-case version-4 UUID made from a number (deterministic).
std::string test_uuid(std::uint32_t n);

}  // namespace kestrove::test
