/*
 * Sets up a global state.vscdb inside a FakeHome for store tests and captures its state for
 * comparison. CursorCase runs the steps in order. Through the profile's builder it writes composer
 * I's values of every storage class, I's composer keys, neighbours and a second composer. It then
 * closes the builder, and optionally adds a transcript folder and stamps its file times.
 * scanned_record adds the database and log identities, as they are at the call, to the profile's
 * record. kv_dump_without, tree_files and tree_mtimes read results back through new connections or
 * directory walks, ordered so that unchanged data gives equal output.
 */
#include "support/cursor_store_fixtures.hpp"

#include "quarantine/path_checks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrove::test {

namespace {

struct NamedValue {
  const char* name;
  int type;
  std::string bytes;
  std::int64_t i = 0;
  double d = 0;
};

std::vector<NamedValue> every_value() {
  std::string big(100 * 1024, '\0');
  // A deterministic 100 KiB byte pattern that includes NUL and high bytes, so a copy that stops at
  // NUL or re-encodes text shows up.
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>((k * 131 + 7) & 0xFF);
  return {
      {"text-json", SQLITE_TEXT, "{\"text\":\"hello\"}"},
      {"big-blob", SQLITE_BLOB, big},
      {"int-1", SQLITE_INTEGER, {}, -1},
      {"int-min", SQLITE_INTEGER, {}, INT64_MIN},
      {"int-max", SQLITE_INTEGER, {}, INT64_MAX},
      {"int-one", SQLITE_INTEGER, {}, 1},
      {"real-one", SQLITE_FLOAT, {}, 0, 1.0},
      {"real-zero", SQLITE_FLOAT, {}, 0, 0.0},
      {"real-negzero", SQLITE_FLOAT, {}, 0, -0.0},
      {"null", SQLITE_NULL, {}},
      {"empty-text", SQLITE_TEXT, ""},
      {"empty-blob", SQLITE_BLOB, ""},
      {"nul-text", SQLITE_TEXT, std::string("a\0b", 3)},
      {"blob-31", SQLITE_BLOB, "1"},
      {"non-ascii", SQLITE_TEXT, "\xE4\xBC\x9A\xE8\xAF\x9D \xF0\x9F\x98\x80"},
  };
}

// Without SQLITE_OPEN_CREATE, a missing database fails instead of being created empty. The busy
// timeout waits up to 5 seconds for another connection's lock.
sqlite3* open_rw(const fs::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "open failed";
    sqlite3_close(db);
    throw std::runtime_error(msg);
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

std::string hex(const void* p, int n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const auto* b = static_cast<const unsigned char*>(p);
  for (int k = 0; k < n; ++k) {
    out.push_back(kHex[b[k] >> 4]);
    out.push_back(kHex[b[k] & 0x0F]);
  }
  return out;
}

// Storage class and exact bytes; numbers by value and bit pattern, never through a text conversion.
std::string column_text(sqlite3_stmt* st, int c) {
  int type = sqlite3_column_type(st, c);
  std::string out = std::to_string(type) + ":";
  if (type == SQLITE_INTEGER) return out + std::to_string(sqlite3_column_int64(st, c));
  if (type == SQLITE_FLOAT) {
    // A double is rendered as its 8 bytes in host order, so 0.0 and -0.0 give different strings.
    double d = sqlite3_column_double(st, c);
    return out + hex(&d, 8);
  }
  if (type == SQLITE_NULL) return out;
  const void* p = sqlite3_column_blob(st, c);
  // TEXT and BLOB both become hex of their bytes. A zero-length value has a null pointer and
  // renders as the code alone: "3:" for '' and "4:" for x''.
  return out + (p ? hex(p, sqlite3_column_bytes(st, c)) : "");
}

}  // namespace

std::string value_key(std::string_view id, std::string_view name) {
  return "bubbleId:" + std::string(id) + ":" + std::string(name);
}

std::vector<std::string> add_every_storage_class(CursorDbBuilder& b, std::string_view id) {
  std::vector<std::string> keys;
  std::string sid(id);
  keys.push_back("composerData:" + sid);
  b.put_text(keys.back(), "{\"composerId\":\"" + sid + "\"}");
  for (const NamedValue& v : every_value()) {
    keys.push_back(value_key(id, v.name));
    switch (v.type) {
      case SQLITE_TEXT: b.put_text(keys.back(), v.bytes); break;
      case SQLITE_BLOB: b.put_blob(keys.back(), v.bytes); break;
      case SQLITE_INTEGER: b.put_int(keys.back(), v.i); break;
      case SQLITE_FLOAT: b.put_real(keys.back(), v.d); break;
      default: b.put_null(keys.back()); break;
    }
  }
  // Sorted by bytes these come out Z, z, then é, because char_traits<char> compares as unsigned
  // char and é starts with 0xC3.
  for (const char* tail : {"\xC3\xA9", "z", "Z"}) {
    keys.push_back("checkpointId:" + sid + ":" + tail);
    b.put_text(keys.back(), tail);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The journal argument overrides layout.journal. home_ is declared before builder_, so the fake
// home exists when the builder creates the database.
CursorStoreProfile::CursorStoreProfile(JournalMode journal, const CursorDbLayout& layout) {
  CursorDbLayout l = layout;
  l.journal = journal;
  builder_.emplace(database(), l);
}

fs::path CursorStoreProfile::add_transcript(std::string_view id) {
  CursorTranscriptOptions options;
  options.user_queries = {"fix the ledger"};
  fs::path file = home_.add_cursor_transcript("projA", id, options);
  fs::path dir = file.parent_path();
  home_.write(dir / "a" / "b.txt", "nested\n");
  home_.write(dir / "empty.txt", "");
  // On POSIX the backslash is an ordinary character, so this is one file, not a nested path.
  home_.write(dir / "c\\d.txt", "backslash\n");
  return fs::canonical(dir);
}

SessionRecord CursorStoreProfile::record(std::string_view id, std::optional<fs::path> transcript_dir) const {
  SessionRecord r;
  r.agent = AgentSource::Cursor;
  r.session_id = std::string(id);
  r.title = "Add retry logic";
  r.source_path = database();
  r.allowed_root = global_storage();
  // source_identity and the log identity stay unset here; scanned_record fills them in.
  r.cursor = CursorStoreContext{std::nullopt, database(), global_storage(), projects(), std::move(transcript_dir)};
  return r;
}

// Creates the entry folder on each call, but not the payload file.
fs::path CursorStoreProfile::payload_path(std::string_view name) {
  fs::path dir = home_.root() / "store" / "quarantine" / std::string(name);
  fs::create_directories(dir);
  return dir / "cursor-session.sqlite";
}

std::string kv_dump_without(const fs::path& database, const std::vector<std::string>& keys, std::string_view id) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<cannot open>";
  }
  std::string out;
  // A table that cannot be queried prints "<no table>" in place of its rows, so a missing table
  // still changes the dump.
  auto run = [&](const char* sql, bool kv) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      out += "<no table>\n";
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        line += column_text(st, c) + "|";
      }
      bool skip = false;
      // Only TEXT keys listed in keys are dropped. A BLOB key with the same bytes stays, as does
      // any key not listed.
      if (kv && sqlite3_column_type(st, 0) == SQLITE_TEXT) {
        std::string key(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        skip = std::find(keys.begin(), keys.end(), key) != keys.end();
      }
      // For composerHeaders and ItemTable, a row whose first column is TEXT equal to id is left
      // out; an empty id drops nothing.
      if (!kv && !id.empty() && sqlite3_column_type(st, 0) == SQLITE_TEXT &&
          std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == id) {
        skip = true;
      }
      if (!skip) out += line + "\n";
    }
    sqlite3_finalize(st);
  };
  out += "kv\n";
  // Ordering by key, type and value rather than rowid keeps the dump equal when the same rows are
  // rewritten in another order.
  run("SELECT key, typeof(value), value FROM cursorDiskKV ORDER BY key, typeof(value), value", true);
  out += "headers\n";
  run("SELECT * FROM composerHeaders ORDER BY composerId, value", false);
  out += "items\n";
  run("SELECT key, value FROM ItemTable ORDER BY key", false);
  sqlite3_close(db);
  return out;
}

std::string kv_dump(const fs::path& database) { return kv_dump_without(database, {}, ""); }

std::map<std::string, std::string> tree_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the separate is_symlink test is what leaves out links to
    // files.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

std::map<std::string, std::int64_t> tree_mtimes(const fs::path& root) {
  std::map<std::string, std::int64_t> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    // 10 s and 5 ns give 10000000005.
    out[fs::relative(e.path(), root).string()] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  return out;
}

// Each parameter is bound as TEXT to ?1, ?2, ... in order. The statement is stepped once, so a
// SELECT yields only its first row, and that row is discarded.
void exec_bound(const fs::path& database, const char* sql, const std::vector<std::string>& params) {
  sqlite3* db = open_rw(database);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::string msg = std::string(sql) + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(msg);
  }
  for (std::size_t k = 0; k < params.size(); ++k) {
    sqlite3_bind_text64(st, static_cast<int>(k + 1), params[k].c_str(), params[k].size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  // The message is copied before closing because the handle is gone afterwards.
  std::string msg = sqlite3_errmsg(db);
  sqlite3_close(db);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(std::string(sql) + ": " + msg);
}

SessionRecord scanned_record(const CursorStoreProfile& profile, std::string_view id,
                             std::optional<fs::path> transcript_dir) {
  SessionRecord r = profile.record(id, std::move(transcript_dir));
  auto identity = file_identity(profile.database());
  if (!identity) throw std::runtime_error("database identity: " + identity.error().message());
  r.source_identity = *identity;
  auto wal = cursor_wal_identity_now(profile.global_storage());
  if (!wal) throw std::runtime_error("log identity: " + wal.error().message());
  r.cursor->wal_identity = *wal;
  return r;
}

// id is declared before profile, so it is set before the body uses it. add_composer writes no
// composerData because add_every_storage_class already wrote that key; sort and unique merge the
// two key lists without repeats.
CursorCase::CursorCase(JournalMode journal, bool with_transcript, bool header) : profile(journal) {
  keys = add_every_storage_class(profile.db(), id);
  for (std::string& key : profile.db().add_composer(
           {.id = id, .header = header, .composer_data_bytes = 0, .bubbles = 2, .range_extras = false})) {
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  profile.db().add_neighbours(id);
  profile.db().add_composer({.id = test_uuid(2)});
  profile.db().put_item("workbench.panel", "{}");
  // The builder is closed before the transcript work, so no writing connection is open when tests
  // read the database.
  profile.close_builder();
  if (with_transcript) {
    transcript = profile.add_transcript(id);
    transcript_files = tree_files(*transcript);
    // Written two days ago, each file at its own time to the nanosecond: a restore that gives a
    // file the time of the restore shows.
    std::int64_t now_s = 0;
    std::int64_t now_ns = 0;
    real_platform().now_unix(now_s, now_ns);
    std::int64_t k = 0;
    // Files are stamped in the map's path order. The first gets now minus 172800 s with 123456789
    // ns, and each later file is one second and one nanosecond later. Access times are left as
    // they are.
    for (const auto& [relative, contents] : transcript_files) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now_s - 2 * 86400 + k), 123456789 + k}};
      ::utimensat(AT_FDCWD, (*transcript / relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
      ++k;
    }
    // Times are read back after setting, so tests compare against what the file system actually
    // stored.
    transcript_times = tree_mtimes(*transcript);
  }
}

// flock locks belong to an open file description, so a lock held through another descriptor, even
// in this process, makes this attempt fail. A lock taken here is released by close. A folder that
// cannot be opened counts as not free.
bool folder_lock_is_free(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace kestrove::test
