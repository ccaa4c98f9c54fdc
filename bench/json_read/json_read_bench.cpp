// Times the readers of the program's own JSON files on the shapes that once took minutes: many
// empty objects in one array, up to the 1 MiB size limit. Best of several runs, with the peak
// resident memory of the process. Target: each read well under a second.
//
// Exit status: 0 whether or not the target is met; 1 when a reader gives a wrong answer.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "app/settings.hpp"
#include "quarantine/manifest.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

// n empty objects joined by commas, between `before` and `after`.
std::string wrapped(std::string_view before, std::size_t n, std::string_view after) {
  std::string out(before);
  out.reserve(before.size() + n * 3 + after.size());
  for (std::size_t i = 0; i < n; ++i) out.append(i == 0 ? "{}" : ",{}");
  out.append(after);
  return out;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "json_read: %s\n", what);
  std::exit(1);
}

// Best of `runs`; `body` returns whether the reader's answer was right.
double best_seconds(int runs, const std::function<bool()>& body) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    const bool right = body();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!right) die("a reader gave a wrong answer");
  }
  return best;
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) die("cannot write the work files");
}

Manifest sample_manifest() {
  Manifest m;
  m.operation_id = *Uuid::parse("10000000-0000-4000-8000-000000000001");
  m.created_at = {1772366400, 0};
  m.state = ManifestState::Quarantined;
  m.agent = AgentSource::ClaudeCode;
  m.session_id = "5f0c2a1e-8d3b-4c7a-9e61-0b2f4d6a8c10";
  m.source = "/home/ana/.claude/projects/p/5f0c2a1e-8d3b-4c7a-9e61-0b2f4d6a8c10.jsonl";
  m.allowed_root = "/home/ana/.claude/projects";
  m.blake3 = std::string(64, 'a');
  m.payload = "payload.jsonl";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--smoke") smoke = true;
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
  }
  if (work.empty()) {
    std::fprintf(stderr, "usage: kestrove_bench_json_read --work DIR [--smoke]\n");
    return 2;
  }
  const int runs = smoke ? 1 : 5;

  // The manifests: one array of empty objects (not a manifest) and a valid one whose unknown
  // member holds as many objects as fit, each in its own entry of a store.
  const std::string shape = wrapped("{\"x\":[", 349522, "]}");
  const Manifest m = sample_manifest();
  std::string valid = *manifest_json_text(m) + "\n";
  const std::size_t fit = (kManifestSizeLimit - valid.size() - 16) / 3;
  valid.replace(valid.find("  \"bytes\""), 9, wrapped("  \"x\": [", fit, "],\n  \"bytes\""));
  if (shape.size() > kManifestSizeLimit || valid.size() > kManifestSizeLimit) die("a file is over the limit");
  const fs::path store = work / "store";
  write_file(store / "quarantine" / "20000000-0000-4000-8000-000000000002" / "manifest.json", shape);
  write_file(store / "quarantine" / m.operation_id.str() / "manifest.json", valid);

  // The settings: the fuzzer's 100,000 objects (300 KB) and the most the limit lets in.
  const std::string fuzzed = wrapped("[", 100000, "]");
  const std::string head = R"({"codex": "/f/a", "claude": "/f/b", "cursor": "/f/c", "extra": [)";
  const std::string largest = wrapped(head, (kSettingsSizeLimit - head.size() - 2) / 3, "]}");

  struct Row {
    const char* name;
    std::size_t bytes;
    double seconds;
  };
  const Row rows[] = {
      {"parse_manifest_bare_array", shape.size(), best_seconds(runs, [&] { return !parse_manifest(shape); })},
      {"parse_manifest_valid_1mib", valid.size(),
       best_seconds(runs, [&] { auto r = parse_manifest(valid); return r && *r == m; })},
      {"list_quarantine_both", shape.size() + valid.size(),
       best_seconds(runs, [&] { auto l = list_quarantine(store); return l.size() == 1 && l[0] == m; })},
      {"parse_settings_fuzzed_300k", fuzzed.size(), best_seconds(runs, [&] { return !parse_settings(fuzzed); })},
      {"parse_settings_valid_1mib", largest.size(),
       best_seconds(runs, [&] { auto s = parse_settings(largest); return s && s->codex == "/f/a"; })},
  };
  double slowest = 0;
  for (const Row& r : rows) {
    std::printf("%-28s %8.2f KiB %8.3f s  (target: well under 1 s)\n", r.name, static_cast<double>(r.bytes) / 1024,
                r.seconds);
    slowest = std::max(slowest, r.seconds);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak_rss_mib %.1f\n", static_cast<double>(usage.ru_maxrss) / 1024);
  std::printf("slowest_read_seconds %.3f\n", slowest);
  return 0;
}
