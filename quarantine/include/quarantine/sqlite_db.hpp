#pragma once
// A thin owner of SQLite connections and statements. Every connection has extended result codes
// and a busy timeout, is opened without SQLite's own mutex and by an absolute name that must be
// valid text (never a URI: a name beginning with "file:" would be parsed as one).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrove {

enum class SqliteOpen : std::uint8_t { ReadOnly, ReadWrite, ReadWriteCreate };

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Fails (with SQLite's message, or "invalid database path") when the path is not absolute, not
  // valid UTF-8, contains NUL, or SQLite cannot open it.
  static Expected<SqliteDb, std::string> open(const fs::path& path, SqliteOpen mode, int busy_timeout_ms = 5000);

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // SQLite's message for the last failure on this connection.
  std::string last_error() const;
  // Runs SQL text without results; the text is always the program's own.
  Expected<void, std::string> exec(const char* sql);
  void close();

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStmt {
 public:
  SqliteStmt() = default;
  ~SqliteStmt();
  SqliteStmt(SqliteStmt&& other) noexcept : st_(other.st_) { other.st_ = nullptr; }
  SqliteStmt& operator=(SqliteStmt&& other) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;

  static Expected<SqliteStmt, std::string> prepare(const SqliteDb& db, std::string_view sql);

  sqlite3_stmt* handle() const { return st_; }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  void reset();

  // Numbered parameters start at 1.
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, const void* data, std::size_t size);
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);

  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Text of a column (no conversion when the type is text; callers check the type first).
  std::string_view column_text(int column) const;
  std::string_view column_blob(int column) const;
  int column_bytes(int column) const;

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace kestrove
