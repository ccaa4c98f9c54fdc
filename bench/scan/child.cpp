// The scanning side of the scan benchmark: scans Claude Code, then Codex, in the home folder the
// caller gives through $HOME, and prints what it found, how long each took, the bytes it read and
// its own peak memory, one "name value" pair a line.
//
// usage: kestrove_bench_scan_child [--threads N]   (N threads read the files; 0, the default: the
//        scan's own choice, as the window makes it)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/proc_io.hpp"
#include "quarantine/codex_scan.hpp"

namespace {

std::size_t count_pinned(const kestrove::ScanOutput& out) {
  std::size_t n = 0;
  for (const auto& r : out.sessions) n += r.pinned ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  kestrove::ScanOptions options;
  if (argc == 3 && std::strcmp(argv[1], "--threads") == 0) {
    options.threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: kestrove_bench_scan_child [--threads N]\n");
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const kestrove::ScanOutput claude = kestrove::scan_source(kestrove::AgentSource::ClaudeCode, options);
  const auto t1 = clock::now();
  const kestrove::ScanOutput codex = kestrove::scan_source(kestrove::AgentSource::Codex, options);
  const auto t2 = clock::now();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("claude_sessions %zu\nclaude_pinned %zu\nclaude_total_bytes %llu\nclaude_seconds %.3f\n",
              claude.sessions.size(), count_pinned(claude), static_cast<unsigned long long>(claude.total_bytes),
              secs(t1 - t0));
  std::printf("codex_sessions %zu\ncodex_pinned %zu\ncodex_total_bytes %llu\ncodex_seconds %.3f\n",
              codex.sessions.size(), count_pinned(codex), static_cast<unsigned long long>(codex.total_bytes),
              secs(t2 - t1));
  std::printf("scan_seconds %.3f\nrchar %lld\npeak_rss_kib %ld\nthreads %u\n", secs(t2 - t0),
              kestrove::bench::proc_self_rchar(), usage.ru_maxrss,
              options.threads == 0 ? kestrove::default_scan_threads() : options.threads);
  return 0;
}
