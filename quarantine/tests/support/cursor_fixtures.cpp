/*
 * Builds SQLite databases with ItemTable, cursorDiskKV and composerHeaders tables for tests, and
 * reads them back. CursorDbBuilder opens one connection in its constructor and creates the tables
 * the layout asks for. Each put_* call then prepares, binds and steps its own statement through
 * the local Stmt helper, so values never enter SQL text; add_composer and add_neighbours are built
 * on those calls. The connection stays open until close() or the destructor runs. dump_database
 * uses a separate read-only connection to render every row for before-and-after comparisons.
 */
#include "support/cursor_fixtures.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kestrove::test {

namespace {

// SQLITE_DONE and SQLITE_ROW count as success so one helper can check both prepare and step
// results; with no handle it falls back to the generic text for the code.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

// Owns one prepared statement for a scope. The constructor throws if preparing fails, and the
// destructor finalizes the statement on every path, including when a step throws.
struct Stmt {
  Stmt(sqlite3* db, const char* sql) : db_(db) { check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql); }
  ~Stmt() { sqlite3_finalize(st); }
  // An empty view may have a null data pointer, and binding a null pointer gives SQL NULL, so ""
  // is passed to keep an empty TEXT value. SQLITE_TRANSIENT makes SQLite copy the bytes, so the
  // view need not outlive the call.
  void text(int i, std::string_view t) { sqlite3_bind_text64(st, i, t.empty() ? "" : t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8); }
  void blob(int i, std::string_view b) {
    // A zero-length zeroblob keeps empty input as an empty BLOB rather than NULL.
    if (b.empty()) sqlite3_bind_zeroblob(st, i, 0);
    else sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_TRANSIENT);
  }
  void run() { check(sqlite3_step(st), db_, "step"); }
  sqlite3* db_;
  sqlite3_stmt* st = nullptr;
};

// Returns JSON-like text of exactly n bytes when n is 11 or more: the 9-byte prefix is padded with
// letters until two bytes remain for the closing quote and brace. For n = 200, padding stops at
// 198 and the result ends at 200. Seed 'c' (99) at size 9 gives letter index 108 % 26 = 4, which
// is 'e'. For n from 1 to 10 the text is cut to n bytes, and n = 0 returns all 11 bytes.
std::string filler(std::size_t n, char seed) {
  std::string s = "{\"text\":\"";
  while (s.size() + 2 < n) s.push_back(static_cast<char>('a' + (seed + s.size()) % 26));
  s += "\"}";
  if (s.size() > n && n > 0) s.resize(n);
  return s;
}

}  // namespace

CursorDbBuilder::CursorDbBuilder(const fs::path& path, const CursorDbLayout& layout) : path_(path) {
  fs::create_directories(path.parent_path());
  check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db_, "open");
  exec(layout.journal == JournalMode::Wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  exec("PRAGMA synchronous=OFF");  // a test fixture needs no durability
  // With unique keys, inserting an existing key replaces the earlier row instead of failing, so a
  // repeated put keeps only the last value. Without them, both rows stay.
  std::string uniq = layout.unique_keys ? " UNIQUE ON CONFLICT REPLACE" : "";
  if (layout.item_table) exec(("CREATE TABLE ItemTable (key TEXT" + uniq + ", value BLOB)").c_str());
  if (layout.kv_table) {
    // With kv_value_column off the column is named data, and every put_* call then throws because
    // its INSERT names value.
    exec(("CREATE TABLE cursorDiskKV (key TEXT" + uniq + (layout.kv_value_column ? ", value BLOB)" : ", data BLOB)")).c_str());
  }
  if (layout.headers_table) {
    // checkpointAt is optional and add_composer never fills it, so its INSERT works with both
    // layouts.
    std::string ddl = std::string("CREATE TABLE composerHeaders (composerId TEXT") + (layout.unique_keys ? " PRIMARY KEY" : "") +
                      ", workspaceId TEXT, createdAt INTEGER, lastUpdatedAt INTEGER, isArchived INTEGER, "
                      "isSubagent INTEGER, recency INTEGER" +
                      (layout.checkpoint_at_column ? ", checkpointAt INTEGER" : "") + ", value TEXT)";
    exec(ddl.c_str());
  }
}

CursorDbBuilder::~CursorDbBuilder() { close(); }

// Idempotent: the handle is nulled after closing, so a later call, such as the destructor's, does
// nothing.
void CursorDbBuilder::close() {
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

void CursorDbBuilder::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = std::string(sql) + ": " + (err ? err : "?");
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// Binds ?2 by the requested storage class from the matching argument. Any other type code binds
// NULL, which is how put_null works.
void CursorDbBuilder::put(std::string_view key, int type, std::string_view text, std::int64_t i, double d) {
  Stmt s(db_, "INSERT INTO cursorDiskKV (key, value) VALUES (?1, ?2)");
  s.text(1, key);
  switch (type) {
    case SQLITE_TEXT: s.text(2, text); break;
    case SQLITE_BLOB: s.blob(2, text); break;
    case SQLITE_INTEGER: sqlite3_bind_int64(s.st, 2, i); break;
    case SQLITE_FLOAT: sqlite3_bind_double(s.st, 2, d); break;
    default: sqlite3_bind_null(s.st, 2); break;
  }
  s.run();
}

void CursorDbBuilder::put_text(std::string_view key, std::string_view value) { put(key, SQLITE_TEXT, value, 0, 0); }
void CursorDbBuilder::put_blob(std::string_view key, std::string_view bytes) { put(key, SQLITE_BLOB, bytes, 0, 0); }
void CursorDbBuilder::put_int(std::string_view key, std::int64_t value) { put(key, SQLITE_INTEGER, {}, value, 0); }
void CursorDbBuilder::put_real(std::string_view key, double value) { put(key, SQLITE_FLOAT, {}, 0, value); }
void CursorDbBuilder::put_null(std::string_view key) { put(key, SQLITE_NULL, {}, 0, 0); }

// Binding the key as a BLOB gives a row whose key bytes can equal a composer key while its storage
// class differs.
void CursorDbBuilder::put_blob_key(std::string_view key_bytes, std::string_view value) {
  Stmt s(db_, "INSERT INTO cursorDiskKV (key, value) VALUES (?1, ?2)");
  s.blob(1, key_bytes);
  s.text(2, value);
  s.run();
}

void CursorDbBuilder::put_item(std::string_view key, std::string_view value) {
  Stmt s(db_, "INSERT INTO ItemTable (key, value) VALUES (?1, ?2)");
  s.text(1, key);
  s.text(2, value);
  s.run();
}

void CursorDbBuilder::set_pins_text(std::string_view json) { put_item("cursor/pinnedComposers", json); }

void CursorDbBuilder::set_pins_blob(std::string_view json) {
  Stmt s(db_, "INSERT INTO ItemTable (key, value) VALUES ('cursor/pinnedComposers', ?1)");
  s.blob(1, json);
  s.run();
}

// composerId, type and unifiedMode are always present; name and createdAt appear only when set.
// workspaceIdentifier, with its fixed id, is added only when at least one of the two paths is set.
std::string CursorDbBuilder::header_value(const ComposerFixture& composer) {
  nlohmann::json v = {{"composerId", composer.id}, {"type", "head"}, {"unifiedMode", "agent"}};
  if (composer.name) v["name"] = *composer.name;
  if (composer.created_ms) v["createdAt"] = *composer.created_ms;
  nlohmann::json ws = nlohmann::json::object();
  ws["id"] = "9f1c0c6c1b5e4d2f8a7b6c5d4e3f2a1b";
  if (composer.uri_fs_path) ws["uri"] = {{"fsPath", *composer.uri_fs_path}, {"scheme", "file"}, {"path", *composer.uri_fs_path}};
  if (composer.config_fs_path) ws["configPath"] = {{"fsPath", *composer.config_fs_path}, {"scheme", "file"}};
  if (composer.uri_fs_path || composer.config_fs_path) v["workspaceIdentifier"] = ws;
  return v.dump();
}

std::vector<std::string> CursorDbBuilder::add_composer(const ComposerFixture& composer) {
  std::vector<std::string> keys;
  if (composer.header) {
    // ?4 is used twice, so recency always equals lastUpdatedAt, and isArchived is a literal 0.
    // Parameters left unbound because an optional is empty are stored as NULL.
    Stmt s(db_,
           "INSERT INTO composerHeaders (composerId, workspaceId, createdAt, lastUpdatedAt, isArchived, isSubagent, "
           "recency, value) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?4, ?6)");
    s.text(1, composer.id);
    s.text(2, "9f1c0c6c1b5e4d2f8a7b6c5d4e3f2a1b");
    if (composer.created_ms) sqlite3_bind_int64(s.st, 3, *composer.created_ms);
    if (composer.last_updated_ms) sqlite3_bind_int64(s.st, 4, *composer.last_updated_ms);
    if (composer.is_subagent) sqlite3_bind_int64(s.st, 5, *composer.is_subagent);
    // The header row is not added to the returned keys; only cursorDiskKV keys are.
    s.text(6, composer.raw_header_value ? *composer.raw_header_value : header_value(composer));
    s.run();
  }
  // A size of zero writes no composerData key at all.
  if (composer.composer_data_bytes > 0) {
    std::string key = "composerData:" + composer.id;
    std::string value = filler(composer.composer_data_bytes, 'c');
    composer.composer_data_blob ? put_blob(key, value) : put_text(key, value);
    keys.push_back(key);
  }
  if (composer.virtual_row_heights) {
    keys.push_back("composerVirtualRowHeights:" + composer.id);
    put_text(keys.back(), "[48,96,120]");
  }
  // Bubble b uses test_uuid(1000 + b), so bubble 0 gets test_uuid(1000). Each value is 120 bytes,
  // seeded by the bubble number.
  for (int b = 0; b < composer.bubbles; ++b) {
    keys.push_back("bubbleId:" + composer.id + ":" + test_uuid(static_cast<std::uint32_t>(1000 + b)));
    put_text(keys.back(), filler(120, static_cast<char>(b)));
  }
  if (composer.range_extras) {
    keys.push_back("checkpointId:" + composer.id + ":1");
    put_blob(keys.back(), std::string("\x00\x01\x02", 3));
    keys.push_back("codeBlockPartialInlineDiffFates:" + composer.id + ":1");
    put_int(keys.back(), -1);
    keys.push_back("ofsContent:" + composer.id + ":1");
    put_null(keys.back());
  }
  // std::string compares bytes, so the list follows byte-wise key order whatever the insertion
  // order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Each key differs from a real key of this composer in one way. It may have a longer id, another
// prefix spelling or case, or no ':' after the id. Others add a suffix to composerData, use a BLOB
// key, or are a kind not tied to the id.
void CursorDbBuilder::add_neighbours(std::string_view id_view) {
  std::string id(id_view);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put_text("composerData:" + id + "2", "{}");
  put_text("bubbleId:" + id + "2:x", "{}");
  put_text("checkpointId:" + id + "2:1", "{}");
  put_text("bubbleIdX:" + id + ":x", "{}");
  put_text("BUBBLEID:" + id + ":x", "{}");
  put_text("bubbleid:" + id + ":x", "{}");
  // Skipped when the id has no letters, since the upper-case key would then be a genuine bubble
  // key of this composer.
  if (upper != id) put_text("bubbleId:" + upper + ":x", "{}");
  put_text("bubbleId:" + id, "{}");  // the prefix without the closing ':'
  put_text("composerData:" + id + ":x", "{}");
  put_blob_key("bubbleId:" + id + ":blob", "{}");
  put_text("agentKv:blob:3b6a27bccebfb7d6f0b3c1e8a4f1c2d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3", "blob");
  put_text("inlineDiff:" + id, "{}");
}

// Each value is written as its storage-class code, ':', its bytes and '|', with one line per row;
// integers and reals appear as SQLite's text rendering. Tables are listed by name and rows by
// rowid.
std::string dump_database(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<cannot open>";
  }
  std::string out;
  std::vector<std::string> tables;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  for (const auto& t : tables) {
    out += "table " + t + "\n";
    std::string sql = "SELECT * FROM \"" + t + "\" ORDER BY rowid";
    sqlite3_stmt* st = nullptr;
    // A table whose SELECT cannot be prepared keeps its "table" line but lists no rows.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        int type = sqlite3_column_type(st, c);
        const void* p = type == SQLITE_NULL ? nullptr : sqlite3_column_blob(st, c);
        int n = sqlite3_column_bytes(st, c);
        out += std::to_string(type) + ":";
        if (p != nullptr) out.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
        out += "|";
      }
      out += "\n";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The first group is n times a fixed multiplier wrapped to 32 bits, and the last group is n in
// twelve hex digits. For example, n = 0 gives 00000000-7c1d-4e2a-9b3f-000000000000.
std::string test_uuid(std::uint32_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-7c1d-4e2a-9b3f-%012x", n * 2654435761u, n);
  return buf;
}

}  // namespace kestrove::test
