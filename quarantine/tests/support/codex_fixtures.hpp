#pragma once
// ChatGPT / Codex bookkeeping files for tests: a real state_N.sqlite with a threads table (WAL
// mode by default, as ChatGPT / Codex keeps it), the global state file and the session index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kestrove::test {

struct CodexThreadRow {
  std::string id;
  std::optional<std::int64_t> is_pinned = 0;  // none: NULL
};

struct CodexStateDbOptions {
  bool wal = true;               // journal_mode=WAL (closed cleanly, so no -wal is left)
  bool is_pinned_column = true;  // threads without is_pinned when false
  bool threads_table = true;
};

// Writes `path` (folders made) with a threads table shaped like ChatGPT / Codex's; values bound.
void write_codex_state_db(const fs::path& path, const std::vector<CodexThreadRow>& rows, const CodexStateDbOptions& options = {});
// Runs one statement on an existing database (the program's own test SQL, no values from data).
void exec_sql(const fs::path& path, const char* sql);

// {"pinned-thread-ids":[...],"thread-titles":{...}} with the given ids as JSON strings.
std::string global_state_json(const std::vector<std::string>& pinned_ids);
// A document padded with spaces after it to exactly `size` bytes.
std::string padded_to(std::string document, std::size_t size);

// One session index line: {"id":..,"thread_name":..,"updated_at":..} (updated_at left out when none).
std::string index_line(std::string_view id, std::string_view thread_name, std::optional<std::string_view> updated_at);

}  // namespace kestrove::test
