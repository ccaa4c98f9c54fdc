// Quarantine benchmark: the store's per-session work against the shell pipeline that does the same
// work (cp, sync, b3sum of source and copy, rm), on the same file system, in the same run; the
// batch runner with its two worker counts; and the BLAKE3 hash alone against single-threaded b3sum.
//
// Everything happens below the work folder given on the command line: a fake home (the platform's
// known folders point there) holds Claude Code session files, which are found by the scanner and
// then quarantined into a store beside it. The real home folder is never touched.
//
// Exit status: 0 whether or not the targets are met; 1 when an operation fails or a digest
// disagrees with b3sum (the code is broken).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "quarantine/batch.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/codex_scan.hpp"
#include "quarantine/sqlite_db.hpp"
#include "quarantine/manifest.hpp"

namespace fs = std::filesystem;
using namespace kestrove;
using Clock = std::chrono::steady_clock;

namespace {

// Known folders inside the work folder; everything else is the real platform.
class BenchPlatform : public ForwardingPlatform {
 public:
  explicit BenchPlatform(fs::path work) : work_(std::move(work)) {}
  std::optional<fs::path> home_dir() override { return work_ / "home"; }
  std::optional<fs::path> roaming_app_data() override { return work_ / "config"; }
  std::optional<fs::path> local_app_data() override { return work_ / "data"; }
  std::optional<fs::path> temp_dir() override { return work_ / "tmp"; }
  std::optional<std::string> env(const char*) override { return std::nullopt; }

 private:
  fs::path work_;
};

struct SizeClass {
  std::string name;
  std::size_t count;
  std::uint64_t bytes;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quarantine benchmark: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string session_id_for(std::size_t class_index, std::size_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "5d2e8f1a-7c3b-4d9e-a%03zu-%012zu", class_index, i);
  return buf;
}

// A Claude Code session of exactly `bytes` bytes (at least 2 KiB): a user message line, then
// assistant lines of about 1 KiB, the last one padded to the exact size.
void write_session(const fs::path& path, const std::string& id, std::uint64_t bytes) {
  const std::string cwd = "/home/ana/src/bench";
  // The first line must carry the session id (a leading summary line would make it no session).
  std::string head;
  head += R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":")" + cwd + R"(","sessionId":")" +
          id + R"(","version":"2.1.39","gitBranch":"main","type":"user","message":{"role":"user","content":"Measure how long a quarantine takes"},"uuid":"7e0c3d9a-1b2f-4e5d-8a6c-9f0e1d2c3b4a","timestamp":"2026-02-14T09:30:12.000Z"})";
  head += '\n';
  std::string line = R"({"parentUuid":"7e0c3d9a-1b2f-4e5d-8a6c-9f0e1d2c3b4a","cwd":")" + cwd + R"(","sessionId":")" + id +
                     R"(","type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")";
  while (line.size() < 1000) line += "The copy is verified before the source is removed. ";
  line += R"("}]}})";
  line += '\n';

  // One block of whole lines, written again and again.
  std::string block;
  while (block.size() + line.size() <= (1u << 20)) block += line;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot create " + path.string());
  std::uint64_t left = bytes;
  auto put = [&](std::string_view s) {
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
    left -= s.size();
  };
  put(head);
  const std::string_view pad_open = R"({"type":"assistant","pad":")";
  const std::string_view pad_close = "\"}\n";
  const std::uint64_t tail_min = pad_open.size() + pad_close.size();
  while (left >= block.size() + tail_min) put(block);
  while (left >= line.size() + tail_min) put(line);
  std::string tail(pad_open);
  tail.append(left - tail_min, 'x');
  tail += pad_close;
  put(tail);
  out.close();
  if (!out) die("cannot write " + path.string());
  // An hour old, so the scanner does not take it for a session in use.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path, old);
}

fs::path projects_dir(const fs::path& work) { return work / "home" / ".claude" / "projects" / "-home-ana-src-bench"; }

std::vector<fs::path> make_sessions(const fs::path& work, std::size_t class_index, const SizeClass& c) {
  fs::create_directories(projects_dir(work));
  std::vector<fs::path> files;
  files.reserve(c.count);
  for (std::size_t i = 0; i < c.count; ++i) {
    const std::string id = session_id_for(class_index, i);
    fs::path path = projects_dir(work) / (id + ".jsonl");
    write_session(path, id, c.bytes);
    files.push_back(path);
  }
  ::sync();  // the timed work starts with clean sources in the page cache
  return files;
}

// The records of the fake home's sessions of a source, as the scan makes them.
std::vector<SessionRecord> scan_sessions(std::size_t expected, AgentSource source = AgentSource::ClaudeCode) {
  std::vector<SessionRecord> records = scan_source(source).sessions;
  if (records.size() != expected) {
    die("the scan found " + std::to_string(records.size()) + " sessions, expected " + std::to_string(expected));
  }
  for (const SessionRecord& r : records) {
    if (!is_actionable(r)) die("a generated session is not actionable: " + r.session_id);
  }
  return records;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

int run_shell(const std::string& script) {
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) die("waitpid failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double time_store_serial(const fs::path& store, const std::vector<SessionRecord>& records) {
  const auto start = Clock::now();
  for (const SessionRecord& r : records) {
    QResult<Manifest> m = quarantine_file_session(store, r);
    if (!m) die("quarantine_file_session failed for " + r.session_id + ": " + m.error().message());
  }
  return seconds_since(start);
}

// The same work by the shell, one file at a time: copy, flush the copy, hash both, remove.
double time_pipeline(const std::vector<fs::path>& files, const fs::path& target_dir) {
  fs::create_directories(target_dir);
  const fs::path list = target_dir.parent_path() / "pipeline-files.txt";
  {
    std::ofstream out(list);
    for (const fs::path& f : files) out << f.string() << '\n';
  }
  const std::string script = "set -e; while IFS= read -r f; do c='" + target_dir.string() +
                             "'/\"${f##*/}\"; cp \"$f\" \"$c\"; sync \"$c\"; "
                             "b3sum --no-mmap --num-threads 1 \"$f\" \"$c\" >/dev/null; rm \"$f\"; done < '" +
                             list.string() + "'";
  const auto start = Clock::now();
  const int rc = run_shell(script);
  const double t = seconds_since(start);
  if (rc != 0) die("the shell pipeline failed with status " + std::to_string(rc));
  fs::remove(list);
  return t;
}

double time_batch(const fs::path& store, std::vector<SessionRecord> records, bool keep_copies) {
  auto [ptx, prx] = make_channel<ProgressUpdate>();
  auto [rtx, rrx] = make_channel<OperationResult>();
  const std::size_t n = records.size();
  BatchRequest request{std::move(ptx), std::move(rtx), std::move(records), store, keep_copies,
                       AgentSource::ClaudeCode};
  const auto start = Clock::now();
  std::thread coordinator(run_batch, std::move(request));
  std::optional<OperationResult> result = rrx.recv();
  const double t = seconds_since(start);
  coordinator.join();
  if (!result || result->items.size() != n) die("run_batch sent no complete result");
  for (const ItemOutcome& item : result->items) {
    if (item.error) die("run_batch failed for " + item.session_id + ": " + *item.error);
  }
  std::size_t progress = 0;
  while (prx.try_recv()) ++progress;
  if (progress != n + 1) die("run_batch sent " + std::to_string(progress) + " progress messages");
  return t;
}

std::optional<std::string> b3sum_hex(const fs::path& file) {
  const std::string cmd = "b3sum --no-mmap --num-threads 1 --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// ChatGPT / Codex rollouts of about 4 KiB with the assistant's bookkeeping beside them: a global
// state of `state_bytes` (pins of other threads and many titles) and a state database listing every
// thread unpinned. Each quarantine reads both, twice, which is what this measures.
void make_codex_home(const fs::path& work, std::size_t count, std::size_t state_bytes) {
  const fs::path codex = work / "home" / ".codex";
  const fs::path day = codex / "sessions" / "2026" / "02" / "14";
  fs::create_directories(day);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "019c9612-a22c-77d3-a924-%012zu", i);
    ids.emplace_back(id);
    const fs::path path = day / ("rollout-2026-02-14T09-30-12-" + ids.back() + ".jsonl");
    std::string text = R"({"timestamp":"2026-02-14T09:30:12.512Z","type":"session_meta","payload":{"id":")" +
                       ids.back() +
                       R"(","timestamp":"2026-02-14T09:30:12.512Z","cwd":"/home/ana/src/app","originator":"codex_cli_rs","cli_version":"0.98.0","source":"cli","model_provider":"openai"}})"
                       "\n";
    text += R"({"timestamp":"2026-02-14T09:30:13.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Find the slow test"}]}})"
            "\n";
    const std::string filler =
        R"({"timestamp":"2026-02-14T09:30:14.000Z","type":"event_msg","payload":{"type":"agent_message","message":"Looking at the test runner output for the slowest cases first."}})"
        "\n";
    while (text.size() + filler.size() <= 4096) text += filler;
    std::ofstream(path, std::ios::binary) << text;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  std::string state = R"({"pinned-thread-ids":[)";
  for (int i = 0; i < 100; ++i) state += (i ? ",\"" : "\"") + std::string("0190aaaa-bbbb-7ccc-8ddd-") + std::to_string(100000000000 + i) + "\"";
  state += R"(],"thread-titles":{)";
  for (std::size_t i = 0; state.size() < state_bytes; ++i) {
    state += (i ? ",\"" : "\"") + std::string("0190eeee-ffff-7000-8111-") + std::to_string(100000000000 + i) +
             R"(":"Title of an older thread that is not in this batch")";
  }
  state += "}}";
  std::ofstream(codex / ".codex-global-state.json", std::ios::binary) << state;

  auto db = SqliteDb::open(codex / "state_5.sqlite", SqliteOpen::ReadWriteCreate);
  if (!db) die("cannot create the state database: " + db.error());
  if (!db->exec("CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, title TEXT, "
                "archived INTEGER NOT NULL DEFAULT 0, is_pinned INTEGER NOT NULL DEFAULT 0); BEGIN")) {
    die("cannot fill the state database: " + db->last_error());
  }
  auto insert = SqliteStmt::prepare(*db, "INSERT INTO threads (id, rollout_path, title) VALUES (?1, ?2, ?3)");
  if (!insert) die("cannot fill the state database: " + insert.error());
  for (const std::string& id : ids) {
    insert->reset();
    insert->bind_text(1, id);
    insert->bind_text(2, (day / ("rollout-2026-02-14T09-30-12-" + id + ".jsonl")).string());
    insert->bind_text(3, "Find the slow test");
    if (insert->step() != 101 /* SQLITE_DONE */) die("cannot fill the state database: " + db->last_error());
  }
  if (!db->exec("COMMIT")) die("cannot fill the state database: " + db->last_error());
  db->close();
  ::sync();
}

std::string human_size(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  bool hash_only = false;  // just the hash comparison, for a quick re-run
  std::optional<fs::path> work_arg;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--hash-only") {
      hash_only = true;
    } else if (a == "--work" && i + 1 < argc) {
      work_arg = fs::path(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s --work FOLDER [--smoke] [--hash-only]\n", argv[0]);
      return 2;
    }
  }
  if (!work_arg) die("--work FOLDER is required (on the file system to measure)");
  const fs::path work = fs::absolute(*work_arg);
  remove_tree(work);
  for (const char* d : {"home", "config", "data", "tmp"}) fs::create_directories(work / d);
  const fs::path store = work / "store";
  const fs::path pipe_target = work / "pipeline-copies";

  BenchPlatform platform(fs::canonical(work));
  set_current_platform(&platform);

  const bool have_b3sum = run_shell("command -v b3sum >/dev/null") == 0;
  if (!have_b3sum) std::printf("b3sum not found: the shell comparisons are skipped\n");

  const std::vector<SizeClass> classes =
      smoke ? std::vector<SizeClass>{{"small", 20, 4096}, {"medium", 4, 1u << 20}, {"large", 2, 8u << 20}}
            : std::vector<SizeClass>{{"small", 1000, 4096}, {"medium", 200, 1u << 20}, {"large", 5, 200u << 20}};
  std::printf("quarantine benchmark%s in %s\n", smoke ? " (smoke)" : "", work.c_str());

  double last_ratio = 0.0;
  for (std::size_t ci = 0; !hash_only && ci < classes.size(); ++ci) {
    const SizeClass& c = classes[ci];
    const double n = static_cast<double>(c.count);
    std::printf("== %zu files of %s\n", c.count, human_size(c.bytes).c_str());

    make_sessions(work, ci, c);
    const double t_store = time_store_serial(store, scan_sessions(c.count));
    if (list_quarantine(store).size() != c.count) die("the store does not list every quarantined session");
    remove_tree(store);
    std::printf("  quarantine_file_session, one at a time: %8.3f s  %8.3f ms/file\n", t_store, t_store * 1e3 / n);

    if (have_b3sum) {
      std::vector<fs::path> files = make_sessions(work, ci, c);
      const double t_pipe = time_pipeline(files, pipe_target);
      remove_tree(pipe_target);
      last_ratio = t_store / t_pipe;
      std::printf("  cp + sync + b3sum x2 + rm (shell):     %8.3f s  %8.3f ms/file\n", t_pipe, t_pipe * 1e3 / n);
      std::printf("  ratio store / shell:                   %8.3f\n", last_ratio);
    }

    make_sessions(work, ci, c);
    const double t_keep = time_batch(store, scan_sessions(c.count), true);
    if (list_quarantine(store).size() != c.count) die("the batch did not store every session");
    remove_tree(store);
    std::printf("  run_batch with copies (2 workers):     %8.3f s  %8.3f ms/file\n", t_keep, t_keep * 1e3 / n);

    make_sessions(work, ci, c);
    const double t_perm = time_batch(store, scan_sessions(c.count), false);
    std::printf("  run_batch permanent (4 workers):       %8.3f s  %8.3f ms/file\n", t_perm, t_perm * 1e3 / n);
  }

  // ChatGPT / Codex sessions pay for the pin check (global state and state database, twice each).
  if (!hash_only) {
    const std::size_t count = smoke ? 20 : 1000;
    const std::size_t state_bytes = smoke ? (64u << 10) : (4u << 20);
    make_codex_home(work, count, state_bytes);
    const double t = time_batch(store, scan_sessions(count, AgentSource::Codex), true);
    if (list_quarantine(store).size() != count) die("the batch did not store every ChatGPT / Codex session");
    remove_tree(store);
    std::printf("== %zu ChatGPT / Codex sessions of 4 KiB, global state of %s, state database\n", count,
                human_size(state_bytes).c_str());
    std::printf("  run_batch with copies (2 workers):     %8.3f s  %8.3f ms/file\n", t,
                t * 1e3 / static_cast<double>(count));
  }

  // The hash alone, on a file in the page cache: the same file hashed `repeats` times in one
  // b3sum process and in a loop of blake3_file_hex; the best of three runs each.
  {
    const SizeClass& big = classes.back();
    const int repeats = 8;
    const fs::path file = work / "hash-input.jsonl";
    write_session(file, session_id_for(99, 0), big.bytes);
    QResult<std::string> ours = blake3_file_hex(file);
    if (!ours) die("blake3_file_hex failed: " + ours.error().message());
    double best_ours = 1e9;
    for (int run = 0; run < 3; ++run) {
      const auto start = Clock::now();
      for (int i = 0; i < repeats; ++i) {
        QResult<std::string> h = blake3_file_hex(file);
        if (!h || *h != *ours) die("blake3_file_hex is not stable");
      }
      best_ours = std::min(best_ours, seconds_since(start));
    }
    const double gib = static_cast<double>(big.bytes) * repeats / double(1u << 30);
    std::printf("== BLAKE3 of a %s file, %d times (page cache)\n", human_size(big.bytes).c_str(), repeats);
    std::printf("  blake3_file_hex:                       %8.3f GiB/s\n", gib / best_ours);
    if (have_b3sum) {
      std::optional<std::string> theirs = b3sum_hex(file);
      if (!theirs) die("b3sum failed");
      if (*theirs != *ours) die("blake3_file_hex disagrees with b3sum: " + *ours + " vs " + *theirs);
      // Starting a process is slow on some machines: the time b3sum needs for empty files is taken
      // off, so that the hashing itself is compared.
      const fs::path empty = work / "hash-empty";
      std::ofstream(empty).close();
      auto best_of_3 = [&](const fs::path& input) {
        std::string cmd = "b3sum --no-mmap --num-threads 1";
        for (int i = 0; i < repeats; ++i) cmd += " '" + input.string() + "'";
        cmd += " >/dev/null";
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
          const auto start = Clock::now();
          if (run_shell(cmd) != 0) die("b3sum failed");
          best = std::min(best, seconds_since(start));
        }
        return best;
      };
      const double b3sum_start = best_of_3(empty);
      const double b3sum_total = best_of_3(file);
      const double b3sum_hash = b3sum_total - b3sum_start;
      if (b3sum_hash <= 0.0) {
        std::printf("  b3sum --no-mmap --num-threads 1:       too fast to tell from its start (%.3f s)\n", b3sum_total);
      } else {
        std::printf("  b3sum --no-mmap --num-threads 1:       %8.3f GiB/s (%.3f s, of which %.3f s process start)\n",
                    gib / b3sum_hash, b3sum_total, b3sum_start);
        std::printf("  hash speed relative to b3sum:          %8.3f (target >= 0.8)\n", b3sum_hash / best_ours);
      }
    }
  }

  set_current_platform(nullptr);
  remove_tree(work);
  if (hash_only) return 0;
  if (have_b3sum) {
    std::printf("quarantine_vs_cp_b3sum %.3f\n", last_ratio);
  } else {
    std::printf("quarantine_vs_cp_b3sum nan\n");
  }
  return 0;
}
