// Writes a deterministic, real-shaped Cursor profile for the Cursor scan benchmark: the global
// state.vscdb (WAL mode, closed cleanly) with composer headers, composerData values and bubble
// rows interleaved as Cursor writes them, workspace databases with pins, and transcript folders.
//
// usage: kestrove_bench_cursor_corpus --scale full|smoke --out DIR
//        kestrove_bench_cursor_corpus --scale full|smoke --describe
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Printed first by describe, so comparing two descriptions also compares this number.
constexpr int kGeneratorVersion = 1;

struct Params {
  const char* name;
  int kv_rows;           // cursorDiskKV rows in all
  int composers;         // composerHeaders rows
  int subagents;         // of those, hidden sub-agent composers
  int other_rows;        // keys of other kinds (agentKv:blob:...)
  int bubble_bytes;      // average bubble value size
  // Both ends inclusive, drawn with Rng::range for each composerData value.
  int data_min, data_max;  // composerData value size range (TEXT)
  // The first (transcripts - transcript_only) use existing composers' ids; the rest get ids of
  // their own.
  int transcripts;       // transcript folders, most with a header
  int transcript_only;   // of those, without a header
  int workspaces;        // workspace databases, each pinning one composer
  int global_pins;
};

// With full: fixed rows are 3 * 1500 + 2000 = 6500, so 200000 - 6500 = 193500 bubble rows;
// generate also needs subagents + transcripts - transcript_only and subagents + 3 * global_pins +
// workspaces to stay within composers (300 and 120 here, against 1500).
constexpr Params kFull{"full", 200000, 1500, 50, 2000, 10400, 2000, 60000, 300, 50, 40, 10};
// With smoke: 3 * 60 + 50 = 230 fixed rows and 2770 bubbles; the id indexes reach 20 and 14,
// within 60 composers.
constexpr Params kSmoke{"smoke", 3000, 60, 4, 50, 2000, 500, 4000, 20, 4, 4, 2};

// One line of every parameter; snprintf truncates at 512 bytes.
std::string describe(const Params& p) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "version=%d scale=%s kv_rows=%d composers=%d subagents=%d other=%d bubble=%d data=%d-%d "
                "transcripts=%d transcript_only=%d workspaces=%d global_pins=%d",
                kGeneratorVersion, p.name, p.kv_rows, p.composers, p.subagents, p.other_rows, p.bubble_bytes,
                p.data_min, p.data_max, p.transcripts, p.transcript_only, p.workspaces, p.global_pins);
  return buf;
}

// xorshift64*: deterministic across runs.
struct Rng {
  // A fixed starting state, so every generate with the same Params draws the same numbers and
  // writes the same keys and values, as long as the order of draws below stays unchanged.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  // Inclusive at both ends: range(1, 3) yields 1, 2 or 3; hi must not be below lo, or the modulus
  // becomes zero.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
};

// Draws two numbers per call, which shifts every later draw; the third group starts with '4' and
// the fourth with 8, 9, a or b, and the 36 characters plus the terminator fit in 40.
std::string uuid(Rng& rng) {
  char b[40];
  std::uint64_t a = rng.next(), c = rng.next();
  std::snprintf(b, sizeof b, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | (c >> 48 & 0x3fff)), static_cast<unsigned long long>(c & 0xffffffffffffull));
  return b;
}

// A pool of JSON-safe text to slice values from.
std::string make_pool(Rng& rng, std::size_t size) {
  // Exactly 16 words, matching the % 16 below.
  static const char* words[] = {"the",  "retry", "upload", "parser", "build", "test",  "function", "return",
                                "const", "error", "value",  "import", "cursor", "agent", "session", "diff"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[rng.next() % 16];
    // Each separator takes a draw of its own; about one in nine is ". ".
    out += (rng.next() % 9 == 0) ? ". " : " ";
  }
  // The loop overshoots by at most one word and separator, which the reserve of size + 16 covers;
  // resize trims to exactly size.
  out.resize(size);
  return out;
}

// The quotes and backslashes that would break the JSON never occur in the pool, so slices are
// embedded as they are.
std::string json_text(const std::string& pool, Rng& rng, std::size_t size, std::string_view kind) {
  std::string head = "{\"_v\":3,\"type\":\"" + std::string(kind) + "\",\"text\":\"";
  // Leaves room for the closing quote and brace so the value is exactly size characters: for
  // "checkpoint" the head is 36, so size 300 gives a body of 262; sizes at or below head + 2 get a
  // 1-character body and come out longer.
  std::size_t body = size > head.size() + 2 ? size - head.size() - 2 : 1;
  // The body must be shorter than the 4 MiB pool; the largest requested here is about 60000.
  std::size_t off = rng.next() % (pool.size() - body);
  return head + pool.substr(off, body) + "\"}";
}

// SQLITE_DONE and SQLITE_ROW count as success so step results pass too; with no handle the message
// comes from the result code alone, as after a close.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

// Owns one prepared statement and finalizes it when it goes out of scope.
struct Insert {
  Insert(sqlite3* db, const char* sql) : db(db) { check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql); }
  ~Insert() { sqlite3_finalize(st); }
  // SQLITE_TRANSIENT has the library copy the text, so temporaries such as "composerData:" + id
  // can be bound.
  void text(int i, std::string_view t) { sqlite3_bind_text64(st, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8); }
  // Bindings persist across reset, so each row must rebind every parameter it changes.
  void run() {
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3* db;
  sqlite3_stmt* st = nullptr;
};

// Journaling and syncing are off while the corpus is written, for speed; finish_db switches to WAL
// afterwards.
sqlite3* create_db(const fs::path& path, bool kv_tables) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
  exec(db, "PRAGMA journal_mode=OFF");
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  if (kv_tables) {
    exec(db, "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    exec(db,
         "CREATE TABLE composerHeaders (composerId TEXT PRIMARY KEY, workspaceId TEXT, createdAt INTEGER, "
         "lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, recency INTEGER, checkpointAt INTEGER, "
         "value TEXT)");
  }
  return db;
}

// Leaves the database marked as WAL, as the scan will meet it, with no log file on disk.
void finish_db(sqlite3* db) {
  exec(db, "PRAGMA journal_mode=WAL");  // kept in the file; the close below removes the log
  check(sqlite3_close(db), nullptr, "close");
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

int generate(const Params& p, const fs::path& out) {
  Rng rng;
  const fs::path home = out / "home";
  const fs::path user = home / ".config" / "Cursor" / "User";
  // 4 << 20 is 4194304 characters; slices taken at next() % 4000000 with at most 900 characters
  // stay inside it.
  const std::string pool = make_pool(rng, 4 << 20);

  std::vector<std::string> ids;
  for (int n = 0; n < p.composers; ++n) ids.push_back(uuid(rng));
  std::vector<std::string> transcript_ids;
  // The first subagents ids are the hidden sub-agents, so headered transcripts take the ids after
  // them: ids[50] to ids[299] with full.
  for (int n = 0; n < p.transcripts - p.transcript_only; ++n) transcript_ids.push_back(ids[static_cast<std::size_t>(p.subagents + n)]);
  for (int n = 0; n < p.transcript_only; ++n) transcript_ids.push_back(uuid(rng));

  // Rows per composer: composerData, composerVirtualRowHeights, one checkpointId, then bubbles.
  const int fixed = 3 * p.composers + p.other_rows;
  const int bubbles = p.kv_rows - fixed;
  // Each composer's range(1, 2 * bubbles / composers) needs an upper bound of at least 1.
  if (bubbles < p.composers) {
    std::fprintf(stderr, "too few rows for the composers\n");
    return 1;
  }

  sqlite3* db = create_db(user / "globalStorage" / "state.vscdb", true);
  exec(db, "BEGIN");
  {
  // The braces around these statements finalize them before COMMIT and the close; sqlite3_close
  // returns SQLITE_BUSY while a prepared statement is alive, which check would turn into an exit.
  Insert kv(db, "INSERT INTO cursorDiskKV (key, value) VALUES (?1, ?2)");
  // ?4 fills both lastUpdatedAt and recency; isArchived and checkpointAt are literals.
  Insert header(db,
                "INSERT INTO composerHeaders (composerId, workspaceId, createdAt, lastUpdatedAt, isArchived, "
                "isSubagent, recency, checkpointAt, value) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?4, NULL, ?6)");
  const std::int64_t base_ms = 1767225600000;  // 2026-01-01
  int bubbles_left = bubbles;
  int other_left = p.other_rows;
  for (int n = 0; n < p.composers; ++n) {
    const std::string& id = ids[static_cast<std::size_t>(n)];
    // Composers are created an hour apart and updated 1 to 86400 seconds later.
    const std::int64_t created = base_ms + static_cast<std::int64_t>(n) * 3600000;
    const std::int64_t updated = created + rng.range(1, 86400) * 1000LL;
    // Two pool slices of 40 and 300 characters plus the fixed text fit in 2048; snprintf truncates
    // anything longer.
    char value[2048];
    std::snprintf(value, sizeof value,
                  "{\"composerId\":\"%s\",\"name\":\"Session %d: %s\",\"type\":\"head\",\"unifiedMode\":\"agent\","
                  "\"forceMode\":\"edit\",\"hasUnreadMessages\":false,\"createdAt\":%lld,\"lastUpdatedAt\":%lld,"
                  "\"subtitle\":\"%s\",\"filesChangedCount\":%d,\"workspaceIdentifier\":{\"id\":\"ws%04d\","
                  "\"uri\":{\"fsPath\":\"/home/ana/src/proj-%d\",\"scheme\":\"file\",\"path\":\"/home/ana/src/proj-%d\"}}}",
                  id.c_str(), n, pool.substr(rng.next() % 4000000, 40).c_str(), static_cast<long long>(created),
                  static_cast<long long>(updated), pool.substr(rng.next() % 4000000, 300).c_str(), n % 17, n % 40, n % 40,
                  n % 40);
    header.text(1, id);
    header.text(2, "ws" + std::to_string(n % 40));
    sqlite3_bind_int64(header.st, 3, created);
    sqlite3_bind_int64(header.st, 4, updated);
    // The first subagents composers are the hidden ones, which is why pins and transcripts take
    // ids from index subagents on.
    sqlite3_bind_int64(header.st, 5, n < p.subagents ? 1 : 0);
    header.text(6, value);
    header.run();

    // The three fixed rows per composer that the count in fixed assumes.
    kv.text(1, "composerData:" + id);
    kv.text(2, json_text(pool, rng, static_cast<std::size_t>(rng.range(p.data_min, p.data_max)), "composer"));
    kv.run();
    kv.text(1, "composerVirtualRowHeights:" + id);
    kv.text(2, "[48,96,120,64,64,240]");
    kv.run();
    kv.text(1, "checkpointId:" + id + ":" + uuid(rng));
    kv.text(2, json_text(pool, rng, 300, "checkpoint"));
    kv.run();
    // Between 1 and twice the average, capped by what is left; the last composer takes the
    // remainder, so exactly bubbles rows are written and kv_rows holds in total. With full the
    // draw is range(1, 258).
    const int mine = n == p.composers - 1 ? bubbles_left : std::min(bubbles_left, rng.range(1, 2 * bubbles / p.composers));
    for (int b = 0; b < mine; ++b) {
      kv.text(1, "bubbleId:" + id + ":" + uuid(rng));
      kv.text(2, json_text(pool, rng, static_cast<std::size_t>(rng.range(p.bubble_bytes / 2, p.bubble_bytes * 3 / 2)), "bubble"));
      kv.run();
    }
    bubbles_left -= mine;
    // With full, 2000 / 1500 + 1 = 2 rows each, so the first 1000 composers take all 2000 and the
    // rest take none; with smoke the first 50 get one each.
    const int others = n == p.composers - 1 ? other_left : std::min(other_left, p.other_rows / p.composers + 1);
    for (int o = 0; o < others; ++o) {
      kv.text(1, "agentKv:blob:" + uuid(rng) + uuid(rng));
      kv.text(2, json_text(pool, rng, 2000, "blob"));
      kv.run();
    }
    other_left -= others;
  }
  std::string pins = "[";
  // Every third id from index subagents: with full, ids[50], ids[53] up to ids[77].
  for (int n = 0; n < p.global_pins; ++n) pins += (n ? ",\"" : "\"") + ids[static_cast<std::size_t>(p.subagents + 3 * n)] + "\"";
  pins += "]";
  // One pinned-composers key and one unrelated key.
  Insert item(db, "INSERT INTO ItemTable (key, value) VALUES (?1, ?2)");
  item.text(1, "cursor/pinnedComposers");
  item.text(2, pins);
  item.run();
  item.text(1, "workbench.panel.composerChatViewPane");
  item.text(2, "{\"collapsed\":false}");
  item.run();
  }
  exec(db, "COMMIT");
  finish_db(db);

  // Each folder name is 32 hex digits from two draws; the workspace's pin takes the id after the
  // global pins' range, ids[80] onwards with full.
  for (int w = 0; w < p.workspaces; ++w) {
    char hex[40];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(rng.next()),
                  static_cast<unsigned long long>(rng.next()));
    fs::path folder = user / "workspaceStorage" / hex;
    write_text(folder / "workspace.json", "{\"folder\":\"file:///home/ana/src/proj-" + std::to_string(w) + "\"}");
    sqlite3* ws = create_db(folder / "state.vscdb", false);
    {
      Insert wi(ws, "INSERT INTO ItemTable (key, value) VALUES (?1, ?2)");
      wi.text(1, "cursor/pinnedComposers");
      wi.text(2, "[\"" + ids[static_cast<std::size_t>(p.subagents + 3 * p.global_pins + w)] + "\"]");
      wi.run();
      wi.text(1, "workbench.explorer.treeViewState");
      wi.text(2, json_text(pool, rng, 4000, "tree"));
      wi.run();
    }
    // Even-numbered workspaces stay in WAL mode and odd ones switch to the DELETE journal mode, so
    // the corpus holds databases of both kinds.
    if (w % 2 == 0) {
      finish_db(ws);
    } else {
      exec(ws, "PRAGMA journal_mode=DELETE");
      check(sqlite3_close(ws), nullptr, "close");
    }
  }

  for (std::size_t t = 0; t < transcript_ids.size(); ++t) {
    const std::string& id = transcript_ids[t];
    std::string text;
    // Ten user lines of 120 pool characters alternate with ten assistant lines of 900.
    for (int line = 0; line < 20; ++line) {
      if (line % 2 == 0) {
        text += "{\"role\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"<user_query>\\n" +
                pool.substr(rng.next() % 4000000, 120) + "\\n</user_query>\"}]}}\n";
      } else {
        text += "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
                pool.substr(rng.next() % 4000000, 900) + "\"}]}}\n";
      }
    }
    // Projects cycle through 40 folders by transcript index, each transcript in a folder named by
    // its id.
    write_text(home / ".cursor" / "projects" / ("home-ana-src-proj-" + std::to_string(t % 40)) / "agent-transcripts" / id /
                   (id + ".jsonl"),
               text);
  }

  // What the scan must find: every non-sub-agent header plus the transcripts without one.
  const int sessions = p.composers - p.subagents + p.transcript_only;
  // With full, sessions is 1500 - 50 + 50 = 1500 and pinned is 10 + 40 = 50.
  const int pinned = p.global_pins + p.workspaces;
  char expected[256];
  std::snprintf(expected, sizeof expected, "cursor_sessions %d\ncursor_pinned %d\ncursor_kv_rows %d\n", sessions, pinned,
                p.kv_rows);
  // The cursor_sessions and cursor_pinned lines use the names the scan child prints, so the two
  // outputs can be compared line by line.
  write_text(out / "expected.txt", expected);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Params* p = nullptr;
  const char* out = nullptr;
  bool describe_only = false;
  // Options may come in any order; an unknown argument, or one missing its value, clears the scale
  // and leads to the usage message.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--scale" && i + 1 < argc) {
      std::string_view s = argv[++i];
      // An unknown scale name clears the choice, though a later --scale can set it again.
      p = s == "full" ? &kFull : s == "smoke" ? &kSmoke : nullptr;
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--describe") {
      describe_only = true;
    } else {
      p = nullptr;
      break;
    }
  }
  // --describe needs only a scale; writing needs --out as well. Exit status 2 marks a usage error.
  if (p == nullptr || (!describe_only && out == nullptr)) {
    std::fprintf(stderr, "usage: kestrove_bench_cursor_corpus --scale full|smoke (--out DIR | --describe)\n");
    return 2;
  }
  if (describe_only) {
    std::printf("%s\n", describe(*p).c_str());
    return 0;
  }
  return generate(*p, out);
}
