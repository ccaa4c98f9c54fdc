#include "quarantine/db_rules.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_set>

namespace kestrove {

namespace {

constexpr std::string_view kStatePrefix = "state_";
constexpr std::string_view kStateSuffix = ".sqlite";

// The name-and-kind rule shared by both forms; `meta_error` receives an lstat errno, if any.
std::optional<StateDbCandidate> candidate_rule(const fs::path& folder, const DirEntry& entry, int& meta_error) {
  // Reset first so callers see 0 whenever no lstat ran or it succeeded.
  meta_error = 0;
  // Names that are not valid UTF-8 are skipped without an error.
  if (!is_valid_utf8(entry.name)) return std::nullopt;
  auto number = state_db_number(entry.name);
  if (!number) return std::nullopt;
  fs::path path = folder / entry.name;
  // The listing's kind is trusted when it gives one, which saves a metadata call per entry.
  FileKind kind = entry.hint;
  if (kind == FileKind::Other) {
    // The listing did not say (or it is a FIFO, socket or device): look at the entry itself.
    auto meta = current_platform().lstat(path);
    if (!meta) {
      meta_error = meta.error().code;
      return std::nullopt;
    }
    // lstat does not follow links, so a link named like a state database is never taken as a
    // regular file.
    kind = meta->kind;
  }
  if (kind != FileKind::Regular) return std::nullopt;
  return StateDbCandidate{*number, std::move(path)};
}

// Accepts only non-empty ASCII letters, digits and underscores: "threads" passes, while "a b" or
// "t;x" fail, because the name is spliced into SQL text.
bool is_constant_table_name(std::string_view table) {
  if (table.empty()) return false;
  for (char c : table) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct ColumnRead {
  std::unordered_set<std::string> names;
  std::optional<std::string> error;  // prepare or step failure
  bool prepared = false;
};

ColumnRead read_column_names(const SqliteDb& db, std::string_view table) {
  if (!is_constant_table_name(table)) std::abort();  // only the program's own names reach SQL text
  ColumnRead out;
  std::string sql = "PRAGMA table_info(";
  sql += table;
  sql += ")";
  auto stmt = SqliteStmt::prepare(db, sql);
  if (!stmt) {
    out.error = stmt.error();
    return out;
  }
  out.prepared = true;
  for (;;) {
    int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out.error = db.last_error();
      break;
    }
    // Column 1 of table_info is the column name; values that are not text are skipped.
    if (stmt->column_type(1) == SQLITE_TEXT) out.names.emplace(stmt->column_text(1));
  }
  return out;
}

bool has_all(const std::unordered_set<std::string>& names, std::span<const std::string_view> required) {
  // An empty set fails even when nothing is required, because a missing table gives table_info no
  // rows.
  if (names.empty()) return false;
  for (std::string_view r : required) {
    if (!names.contains(std::string(r))) return false;
  }
  return true;
}

}  // namespace

// Worked cases: "state_5.sqlite" gives 5, "state_+7.sqlite" gives 7, "state_.sqlite" and
// "state_+.sqlite" give nothing, and "state_4294967296.sqlite" gives nothing because it exceeds
// UINT32_MAX.
std::optional<std::uint32_t> state_db_number(std::string_view name) {
  if (!name.starts_with(kStatePrefix) || !name.ends_with(kStateSuffix)) return std::nullopt;
  // Keeps the length subtraction below from wrapping when the prefix and suffix checks pass on a
  // name too short to hold both.
  if (name.size() < kStatePrefix.size() + kStateSuffix.size()) return std::nullopt;
  std::string_view digits = name.substr(kStatePrefix.size(), name.size() - kStatePrefix.size() - kStateSuffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;  // checked per digit, so no overflow of value
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<StateDbCandidate> scan_state_db_candidate(const fs::path& folder, const DirEntry& entry) {
  int meta_error = 0;
  return candidate_rule(folder, entry, meta_error);
}

QResult<std::optional<StateDbCandidate>> codex_state_db_candidate(const fs::path& folder, const DirEntry& entry) {
  int meta_error = 0;
  // meta_error is non-zero only when lstat ran and failed, and the candidate is then empty.
  auto candidate = candidate_rule(folder, entry, meta_error);
  // An entry that vanished since the listing is simply not there; any other failure could hide
  // the database that pins the session.
  if (meta_error != 0 && meta_error != ENOENT && meta_error != ENOTDIR) return fail_errno(meta_error);
  // Reached with no candidate for ENOENT or ENOTDIR, so the caller treats the entry as absent.
  return candidate;
}

void StateDbChoice::offer(StateDbCandidate candidate) {
  // With >=, an equal number replaces the earlier one; offers of 2, 9 and 4 leave 9 chosen.
  if (!chosen_ || candidate.number >= chosen_->number) chosen_ = std::move(candidate);
}

bool scan_table_has_columns(const SqliteDb& db, std::string_view table, std::span<const std::string_view> required) {
  ColumnRead read = read_column_names(db, table);
  // Only a prepare failure answers false here; a step error keeps the names read so far and checks
  // them.
  if (!read.prepared) return false;
  return has_all(read.names, required);
}

bool scan_table_has_columns(const SqliteDb& db, std::string_view table, std::initializer_list<std::string_view> required) {
  return scan_table_has_columns(db, table, std::span<const std::string_view>(required.begin(), required.size()));
}

QResult<bool> table_has_columns(const SqliteDb& db, std::string_view table, std::span<const std::string_view> required) {
  ColumnRead read = read_column_names(db, table);
  // Any prepare or step error is returned, even if the names read so far would have satisfied the
  // check.
  if (read.error) return fail(QuarantineError::sqlite(*read.error));
  return has_all(read.names, required);
}

QResult<bool> table_has_columns(const SqliteDb& db, std::string_view table, std::initializer_list<std::string_view> required) {
  return table_has_columns(db, table, std::span<const std::string_view>(required.begin(), required.size()));
}

}  // namespace kestrove
