// The Cursor delete benchmark's two halves.
//
//   --generate --out DIR --rows N --keys K --value-bytes B
//     Writes DIR/home: a global state.vscdb in WAL mode (as Cursor keeps it) with N unrelated
//     cursorDiskKV rows of 100 bytes, one composer of K keys with B-byte values, its header row,
//     and a transcript folder of two files.
//   --run --out DIR --runs R
//     Quarantines that composer R times (restoring it after each run, timed too) with $HOME and
//     $XDG_CONFIG_HOME pointing into DIR/home, and prints "name value" lines: the median of each
//     phase (between the quarantine's named steps), of the whole quarantine and of the restore,
//     the largest value and the peak memory of the process.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/restore.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The composer that generate writes rows for and that scanned_record names, so both halves of the
// benchmark must use this same id to find each other's data.
constexpr const char* kComposerId = "0b7e6c2a-5d41-4f3e-9a8b-2c1d0e9f8a7b";

// Every failure goes through here and exits with status 1, so a failed run never reaches the
// printf lines at the end of run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cursor-delete: %s\n", what.c_str());
  std::exit(1);
}

// On failure the message is the SQL text followed by the library's error text, or nothing after
// the colon when none was given.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string(sql) + ": " + (err ? err : ""));
}

// Reset first so one prepared insert serves every row; SQLITE_STATIC has the library use these
// buffers without copying, which holds because each call rebinds both parameters before its step
// reads them. Any result but SQLITE_DONE exits.
void put(sqlite3_stmt* st, const std::string& key, const std::string& value) {
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_DONE) die("insert failed");
}

// The folder under home/.config; run later points $XDG_CONFIG_HOME at that same home/.config.
fs::path global_storage(const fs::path& home) { return home / ".config" / "Cursor" / "User" / "globalStorage"; }
// One folder named by the composer id; scanned_record canonicalises it, which throws if generate
// has not created it.
fs::path transcript_dir(const fs::path& home) {
  return home / ".cursor" / "projects" / "bench" / "agent-transcripts" / kComposerId;
}

// Removes any earlier home first, so each generate starts from an empty tree and rows from an
// older corpus cannot remain.
void generate(const fs::path& out, long rows, long keys, long value_bytes) {
  const fs::path home = out / "home";
  fs::remove_all(home);
  fs::create_directories(global_storage(home));
  sqlite3* db = nullptr;
  if (sqlite3_open((global_storage(home) / "state.vscdb").c_str(), &db) != SQLITE_OK) die("cannot create the database");
  // Set before any table exists; the WAL journal mode is kept in the database file, so later
  // connections open it with a log as well.
  exec(db, "PRAGMA journal_mode=WAL");
  // A repeated key replaces the earlier row instead of failing the insert.
  exec(db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  exec(db, "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  exec(db,
       "CREATE TABLE composerHeaders (composerId TEXT PRIMARY KEY, workspaceId TEXT, createdAt INTEGER, "
       "lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, recency INTEGER, checkpointAt INTEGER, "
       "value TEXT)");
  // All inserts share one transaction; outside one, each insert would commit on its own, which
  // makes tens of thousands of rows slow.
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO cursorDiskKV(key, value) VALUES (?1, ?2)", -1, &st, nullptr);
  const std::string filler(100, 'f');
  // Large enough for the longest filler key: "bubbleId:" (9) + 8 hex digits + "-0000-4000-8000-"
  // (16) + 12 digits + ":" makes 46 characters, plus the digits of i.
  char key[96];
  // Other composers' rows, spread on both sides of the measured one's keys.
  for (long i = 0; i < rows; ++i) {
    // Multiplying and keeping the low 32 bits scatters the hex prefix of successive rows, so
    // sorted as text the filler keys fall both before and after the measured composer's
    // "bubbleId:<id>" keys; i = 0 gives "00000000".
    const unsigned long spread = (static_cast<unsigned long>(i) * 2654435761UL) & 0xFFFFFFFFUL;
    // The trailing ":<i>" makes each filler key distinct on its own.
    std::snprintf(key, sizeof key, "bubbleId:%08lx-0000-4000-8000-%012ld:%ld", spread, i % 4096, i);
    put(st, key, filler);
  }
  const std::string id = kComposerId;
  // One buffer of value_bytes 'v' characters is the value of composerData and of every bubble row.
  const std::string value(static_cast<std::size_t>(value_bytes), 'v');
  put(st, "composerData:" + id, value);
  // composerData counts as one of the K keys, so bubbles start at 1: --keys 10 writes composerData
  // plus 9 bubble rows.
  for (long i = 1; i < keys; ++i) {
    // Zero-padding to 8 digits makes the bubble keys sort in numeric order, e.g. "00000001" before
    // "00000010".
    std::snprintf(key, sizeof key, "%08ld", i);
    put(st, "bubbleId:" + id + ":" + key, value);
  }
  sqlite3_finalize(st);
  // The composer's single header row; every column but the id is a literal, so each generate
  // writes the same header.
  sqlite3_prepare_v2(db,
                     "INSERT INTO composerHeaders(composerId, workspaceId, createdAt, lastUpdatedAt, isArchived, "
                     "isSubagent, recency, checkpointAt, value) VALUES (?1, NULL, 1717236000000, 1717239600000, 0, 0, "
                     "1, NULL, '{\"name\":\"bench\"}')",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_DONE) die("header insert failed");
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);  // the last connection: checkpoints and removes the log

  const fs::path dir = transcript_dir(home);
  fs::create_directories(dir);
  // Two transcript files: the id's .jsonl with one line and a 4096-byte notes.txt; each temporary
  // stream is closed at the end of its statement.
  std::ofstream(dir / (id + ".jsonl")) << "{\"role\":\"user\",\"message\":{\"content\":\"bench\"}}\n";
  std::ofstream(dir / "notes.txt") << std::string(4096, 'n');
}

// The time of every named step of one quarantine.
class StepClock : public kestrove::ForwardingPlatform {
 public:
  // Names and times in call order; run puts a "start" entry in before the quarantine so the first
  // phase is measured from the call.
  std::vector<std::pair<std::string, Clock::time_point>> steps;
  // Only records the step and its time; the base class is not called here.
  void crash_point(std::string_view name) override { steps.emplace_back(std::string(name), Clock::now()); }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the upper middle for an even count, e.g. {1,2,3,4} gives 3; an empty list gives 0, so a
// phase whose step was never reached prints 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Builds by hand the record a scan would hand to the quarantine, taking the database and log
// identities at call time; run calls it afresh each iteration, after the previous restore, so they
// describe the files as they then are.
kestrove::SessionRecord scanned_record(const fs::path& home) {
  kestrove::SessionRecord r;
  r.agent = kestrove::AgentSource::Cursor;
  r.session_id = kComposerId;
  r.title = "bench";
  const fs::path gs = global_storage(home);
  r.source_path = gs / "state.vscdb";
  r.allowed_root = gs;
  auto identity = kestrove::file_identity(r.source_path);
  if (!identity) die("database identity: " + identity.error().message());
  r.source_identity = *identity;
  auto wal = kestrove::cursor_wal_identity_now(gs);
  if (!wal) die("log identity: " + wal.error().message());
  // fs::canonical throws when the transcript folder does not exist, i.e. when generate has not
  // been run for this DIR.
  r.cursor = kestrove::CursorStoreContext{*wal, r.source_path, gs, home / ".cursor" / "projects",
                                          fs::canonical(transcript_dir(home))};
  return r;
}

void run(const fs::path& out, int runs) {
  // Absolute so the environment values below do not depend on the working directory.
  const fs::path home = fs::absolute(out / "home");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  // The benchmark measures the store, not the process table.
  kestrove::set_cursor_probe([] { return kestrove::CursorRunState::NotRunning; });
  const fs::path store = out / "store";
  // Cleared once per invocation; every iteration then quarantines into and restores from this same
  // store.
  fs::remove_all(store);

  // Phases between consecutive named steps; the first from the call.
  const std::vector<std::pair<const char*, const char*>> phases = {
      {"checks", "cursor_quarantine.after_entry_dir"},
      {"payload", "cursor_quarantine.after_payload"},
      {"manifest", "cursor_quarantine.after_preparing_manifest"},
      {"staging", "cursor_quarantine.after_stage_rename"},
      {"delete_begin", "cursor_delete.after_begin"},
      {"delete_compare", "cursor_delete.before_commit"},
      {"delete_commit", "cursor_delete.after_commit"},
      {"finish", "cursor_quarantine.after_quarantined_manifest"},
  };
  // Keyed by phase name; a run in which a step was not reached adds no sample to that phase.
  std::map<std::string, std::vector<double>> phase_times;
  std::vector<double> totals, restores;
  // Holds the manifest's byte count from the last run.
  std::uint64_t payload_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const kestrove::SessionRecord record = scanned_record(home);
    StepClock clock;
    // The scope lives only inside this lambda, so the step clock is installed for the quarantine
    // alone and is gone before the restore below is timed.
    kestrove::QResult<kestrove::Manifest> m = [&] {
      kestrove::ScopedPlatform scope(clock);
      const auto t0 = Clock::now();
      clock.steps.emplace_back("start", t0);
      auto result = kestrove::quarantine_cursor_session(store, record, *record.cursor, false, kestrove::ComposerIdSet{});
      totals.push_back(seconds(Clock::now() - t0));
      return result;
    }();
    if (!m) die("quarantine: " + m.error().message());
    payload_bytes = m->bytes;
    // Each phase spans from the previous step found; when a step is missing that phase is skipped
    // and the next one covers both, e.g. without after_payload the manifest phase also holds the
    // payload's time.
    Clock::time_point previous = clock.steps.front().second;
    for (const auto& [phase, step] : phases) {
      // find_if takes the first step of that name.
      auto it = std::find_if(clock.steps.begin(), clock.steps.end(), [&](const auto& s) { return s.first == step; });
      if (it == clock.steps.end()) continue;
      phase_times[phase].push_back(seconds(it->second - previous));
      previous = it->second;
    }
    // The restore puts the composer back, so the next iteration quarantines the same rows again;
    // its time is recorded before a failure exits.
    const auto r0 = Clock::now();
    auto back = kestrove::restore(store, *m);
    restores.push_back(seconds(Clock::now() - r0));
    if (!back) die("restore: " + back.error().message());
  }
  for (const auto& [phase, step] : phases) {
    (void)step;
    std::printf("phase_%s_seconds %.6f\n", phase, median(phase_times[phase]));
  }
  rusage usage{};
  // ru_maxrss is the peak resident size over the whole process, all iterations included, in
  // kilobytes on Linux.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("payload_bytes %llu\n", static_cast<unsigned long long>(payload_bytes));
  std::printf("restore_seconds %.6f\n", median(restores));
  std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
  std::printf("quarantine_seconds %.6f\n", median(totals));
}

// The first "name value" pair wins; the fallback applies when the name is absent or is the last
// argument, and strtol turns a non-numeric value into 0.
long number_arg(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

// die never returns, so a missing name needs no return value.
std::string text_arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  die(std::string("missing ") + name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: --generate|--run --out DIR ...");
  // --out is required in both modes and is read before the mode is checked, so "--generate"
  // without it stops with "missing --out".
  const fs::path out = text_arg(argc, argv, "--out");
  if (std::strcmp(argv[1], "--generate") == 0) {
    // Defaults: 10000 filler rows, 10 composer keys, 200-byte values.
    generate(out, number_arg(argc, argv, "--rows", 10000), number_arg(argc, argv, "--keys", 10),
             number_arg(argc, argv, "--value-bytes", 200));
    return 0;
  }
  if (std::strcmp(argv[1], "--run") == 0) {
    run(out, static_cast<int>(number_arg(argc, argv, "--runs", 5)));
    return 0;
  }
  die("usage: --generate|--run --out DIR ...");
}
