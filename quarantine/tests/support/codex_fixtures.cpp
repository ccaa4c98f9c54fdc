/*
 * Builds test fixtures: a SQLite database with a threads table, a global state JSON document,
 * padded copies of a document and one-line index records. write_codex_state_db and exec_sql open
 * the file, run statements and close it, turning any SQLite failure into std::runtime_error.
 * exec_sql opens without the create flag, so it works only on a database that already exists, such
 * as one write_codex_state_db made. The JSON helpers use ordered_json so keys come out in
 * insertion order and the text is the same from run to run.
 */
#include "support/codex_fixtures.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kestrove::test {

namespace {

// SQLITE_DONE and SQLITE_ROW also pass, since sqlite3_step reports success with them. With a null
// db it falls back to sqlite3_errstr, as after close when no handle remains to ask.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

}  // namespace

void exec_sql(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  // The message is copied before sqlite3_close invalidates the handle and its error text; a failed
  // open can still leave a handle whose message says why.
  std::string err = db ? sqlite3_errmsg(db) : "open failed";
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("exec_sql: " + err);
}

void write_codex_state_db(const fs::path& path, const std::vector<CodexThreadRow>& rows, const CodexStateDbOptions& o) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
  if (o.wal) check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal");
  // With threads_table off, the result is a database file with no tables, for tests of a store
  // that lacks the table.
  if (o.threads_table) {
    const char* ddl = o.is_pinned_column
                          ? "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, "
                            "updated_at INTEGER, cwd TEXT, title TEXT, archived INTEGER NOT NULL DEFAULT 0, "
                            "is_pinned INTEGER DEFAULT 0)"
                          : "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, "
                            "updated_at INTEGER, cwd TEXT, title TEXT, archived INTEGER NOT NULL DEFAULT 0)";
    check(sqlite3_exec(db, ddl, nullptr, nullptr, nullptr), db, "create");
    const char* ins = o.is_pinned_column
                          ? "INSERT INTO threads (id, rollout_path, cwd, title, is_pinned) VALUES (?1, ?2, ?3, ?4, ?5)"
                          : "INSERT INTO threads (id, rollout_path, cwd, title) VALUES (?1, ?2, ?3, ?4)";
    for (const CodexThreadRow& r : rows) {
      sqlite3_stmt* st = nullptr;
      check(sqlite3_prepare_v2(db, ins, -1, &st, nullptr), db, "prepare");
      sqlite3_bind_text(st, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
      std::string rollout = "/home/ana/.codex/sessions/rollout-" + r.id + ".jsonl";
      sqlite3_bind_text(st, 2, rollout.data(), static_cast<int>(rollout.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, "/home/ana/src/app", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, "thread", -1, SQLITE_STATIC);
      // A row without is_pinned gets an explicit NULL, which overrides the column's DEFAULT 0, so
      // tests can tell a missing flag from a false one.
      if (o.is_pinned_column) {
        if (r.is_pinned) sqlite3_bind_int64(st, 5, *r.is_pinned);
        else sqlite3_bind_null(st, 5);
      }
      // The statement is finalized before check can throw, so a failed insert does not leave it
      // open.
      int rc = sqlite3_step(st);
      sqlite3_finalize(st);
      check(rc, db, "insert");
    }
  }
  // nullptr is passed because once close has run, the handle can no longer supply an error
  // message.
  check(sqlite3_close(db), nullptr, "close");
}

std::string global_state_json(const std::vector<std::string>& pinned_ids) {
  nlohmann::ordered_json doc;
  doc["electron-main-window-bounds"] = {{"x", 10}, {"y", 20}, {"width", 1280}, {"height", 800}};
  doc["pinned-thread-ids"] = pinned_ids;
  doc["thread-titles"] = nlohmann::ordered_json::object();
  // For ids {"a","b"} the titles object becomes {"a":"pinned a","b":"pinned b"}; a duplicate id
  // appears twice in the array but only once among the titles.
  for (const auto& id : pinned_ids) doc["thread-titles"][id] = "pinned " + id;
  return doc.dump();
}

std::string padded_to(std::string document, std::size_t size) {
  if (document.size() > size) throw std::runtime_error("document larger than the padded size");
  // Pads with spaces, which JSON treats as whitespace, so the result still parses; a 3-byte
  // document padded to 5 gains two spaces, and equal sizes add none.
  document.append(size - document.size(), ' ');
  return document;
}

std::string index_line(std::string_view id, std::string_view thread_name, std::optional<std::string_view> updated_at) {
  nlohmann::ordered_json line;
  line["id"] = id;
  line["thread_name"] = thread_name;
  // Without updated_at, the key is left out entirely rather than written as null.
  if (updated_at) line["updated_at"] = *updated_at;
  return line.dump();
}

}  // namespace kestrove::test
