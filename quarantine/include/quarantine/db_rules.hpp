#pragma once
// Two rules that the scanners and the store's checks must apply identically: which file in the
// ".codex" folder is ChatGPT / Codex's state database, and whether a table of an assistant's
// database has every column the program needs. Each rule is written once; the scanner's form skips
// what it cannot read, the store's form reports it as a QuarantineError. Nothing here writes.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "platform/platform.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/sqlite_db.hpp"

namespace kestrove {

// The number N of a name "state_" N ".sqlite" (exact case): one or more ASCII digits, optionally
// after a single "+", leading zeros allowed, at most 4,294,967,295. Anything else: none.
std::optional<std::uint32_t> state_db_number(std::string_view name);

struct StateDbCandidate {
  std::uint32_t number = 0;
  fs::path path;  // folder / entry name
  friend bool operator==(const StateDbCandidate&, const StateDbCandidate&) = default;
};

// Scanner form, for one entry of a listing of `folder`: the name must be valid text and follow the
// name rule, and the entry itself (a final link not followed) must be a regular file: a folder, a
// link, a FIFO, socket or device is none. An entry whose metadata cannot be read is none.
std::optional<StateDbCandidate> scan_state_db_candidate(const fs::path& folder, const DirEntry& entry);

// Store form: the same rule, but metadata that cannot be read (other than the entry having gone
// meanwhile) is an Io error rather than "not a candidate".
QResult<std::optional<StateDbCandidate>> codex_state_db_candidate(const fs::path& folder, const DirEntry& entry);

// Keeps the candidate with the highest number; of equal numbers the later one offered wins.
class StateDbChoice {
 public:
  void offer(StateDbCandidate candidate);
  const std::optional<StateDbCandidate>& chosen() const { return chosen_; }

 private:
  std::optional<StateDbCandidate> chosen_;
};

// `table` must be one of the program's own constant table names (letters, digits, "_"); it goes
// into the SQL text unquoted. Anything else is a broken invariant and ends the process.
//
// Scanner form: false when "PRAGMA table_info" cannot be prepared or gives no column (the table
// does not exist); a failing step ends the reading and the names read so far count. True exactly
// when every required name is a column (case-sensitive; extra columns do not matter).
bool scan_table_has_columns(const SqliteDb& db, std::string_view table, std::span<const std::string_view> required);
bool scan_table_has_columns(const SqliteDb& db, std::string_view table, std::initializer_list<std::string_view> required);

// Store form: the same answer, but a statement that cannot be prepared or a failing step is a
// Sqlite error.
QResult<bool> table_has_columns(const SqliteDb& db, std::string_view table, std::span<const std::string_view> required);
QResult<bool> table_has_columns(const SqliteDb& db, std::string_view table, std::initializer_list<std::string_view> required);

}  // namespace kestrove
