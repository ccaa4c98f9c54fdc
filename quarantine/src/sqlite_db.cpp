/*
 * Wraps a SQLite connection and its prepared statements as move-only owners of the raw handles.
 * SqliteDb::open checks the path and opens it with flags chosen from the mode, then turns on
 * extended result codes and a busy timeout. SqliteStmt::prepare compiles SQL against a SqliteDb's
 * handle. Each owner frees its handle in its destructor, and in move assignment before it takes
 * the other's handle, which leaves the source null. A statement is used by binding parameters,
 * stepping, reading columns and then resetting, all on the same handle.
 */
#include "quarantine/sqlite_db.hpp"

#include <sqlite3.h>

namespace kestrove {

SqliteDb::~SqliteDb() { close(); }

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    // The current handle is released first so that assigning over an open database does not leak
    // it; the self check stops a self-move from closing the handle it would keep.
    close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

void SqliteDb::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Expected<SqliteDb, std::string> SqliteDb::open(const fs::path& path, SqliteOpen mode, int busy_timeout_ms) {
  const std::string& name = path.native();
  // Relative paths are refused, and so are embedded NULs, since c_str() would cut the name short
  // there, and names that are not UTF-8, the encoding sqlite3_open_v2 expects.
  if (!path.is_absolute() || name.find('\0') != std::string::npos || !is_valid_utf8(name)) {
    return unexpected(std::string("invalid database path"));
  }
  // NOMUTEX opens the connection without SQLite's own serialization, so one connection must not be
  // used by two threads at once.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case SqliteOpen::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case SqliteOpen::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case SqliteOpen::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  SqliteDb out;
  out.db_ = db;  // closed by `out` on every path, a failed open included
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that holds the message; the generic text for the
    // code is used only when no handle was allocated.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return unexpected(std::move(msg));
  }
  // Extended codes make step() and the other calls return the detailed result codes instead of
  // only the primary ones.
  sqlite3_extended_result_codes(db, 1);
  // Another connection's lock is waited on for up to busy_timeout_ms before a call fails with a
  // busy code.
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return out;
}

std::string SqliteDb::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no database"; }

Expected<void, std::string> SqliteDb::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // sqlite3_exec allocates the message, so it is copied into msg and then freed; freeing a null
    // pointer does nothing.
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return unexpected(std::move(msg));
  }
  return {};
}

SqliteStmt::~SqliteStmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& other) noexcept {
  if (this != &other) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = other.st_;
    other.st_ = nullptr;
  }
  return *this;
}

Expected<SqliteStmt, std::string> SqliteStmt::prepare(const SqliteDb& db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  // SQL that is only whitespace or comments succeeds with a null statement, and it is treated as a
  // failure here; the text is whatever the connection last reported.
  if (rc != SQLITE_OK || st == nullptr) {
    if (st != nullptr) sqlite3_finalize(st);
    return unexpected(db.last_error());
  }
  SqliteStmt out;
  out.st_ = st;
  return out;
}

int SqliteStmt::step() { return sqlite3_step(st_); }
void SqliteStmt::reset() {
  // reset rewinds the statement for another run, and clear_bindings then sets every parameter back
  // to NULL so no value from the last run carries over.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}
void SqliteStmt::bind_text(int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive the
  // bind; parameter indexes start at 1.
  sqlite3_bind_text64(st_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void SqliteStmt::bind_blob(int i, const void* data, std::size_t size) {
  sqlite3_bind_blob64(st_, i, data, size, SQLITE_TRANSIENT);
}
void SqliteStmt::bind_int64(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
void SqliteStmt::bind_null(int i) { sqlite3_bind_null(st_, i); }
int SqliteStmt::column_type(int c) const { return sqlite3_column_type(st_, c); }
std::int64_t SqliteStmt::column_int64(int c) const { return sqlite3_column_int64(st_, c); }
double SqliteStmt::column_double(int c) const { return sqlite3_column_double(st_, c); }
// The text is fetched before its byte count so that the length matches the converted value; a NULL
// column gives an empty view, and the view lasts only until the next step, reset or finalize.
std::string_view SqliteStmt::column_text(int c) const {
  const unsigned char* p = sqlite3_column_text(st_, c);
  int n = sqlite3_column_bytes(st_, c);
  return p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}
std::string_view SqliteStmt::column_blob(int c) const {
  const void* p = sqlite3_column_blob(st_, c);
  int n = sqlite3_column_bytes(st_, c);
  return p != nullptr ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}
int SqliteStmt::column_bytes(int c) const { return sqlite3_column_bytes(st_, c); }

}  // namespace kestrove
