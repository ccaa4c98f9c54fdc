// bench/bulk-restore: "恢复所选" over a long session list.
//   kestrove_bench_bulk_restore run WORK ENTRIES REPS N...
//       for each N and each repetition: a fresh home below WORK with ENTRIES Claude Code sessions
//       moved into a fresh store by the library, a MainApp over that store with N other sessions
//       listed, every entry selected in the deleted view; then the bulk button's step is timed:
//       the restore of the listed selected entries, the selection emptied and the lists the next
//       frame shows rebuilt. Prints the median of each N, also of the time outside the store's
//       restores (the list's part; the rest is the disk's), and, last, the ratio of the largest
//       N's median to the smallest's: "bulk_restore_<N/1000>k_vs_<M/1000>k <ratio>".
//   kestrove_bench_bulk_restore home DIR LISTED DELETED
//       a home for trying the window by hand: DIR/home with LISTED + DELETED Claude Code session
//       files, of which DELETED are then moved into the store DIR/data (run the window with
//       HOME=DIR/home XDG_DATA_HOME=DIR/local XDG_CONFIG_HOME=DIR/config --data-dir DIR/data).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/main_app.hpp"
#include "quarantine/codex_scan.hpp"
#include "quarantine/file_store.hpp"
#include "ui/filter.hpp"

namespace {

using namespace kestrove;

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string session_id(long long n) {
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", static_cast<unsigned>(n * 2654435761u), n % 65536,
                     n % 4096, (n / 7) % 4096, n);
}

constexpr const char* kTitles[] = {"整理 CSV 导入脚本", "Refactor the settings loader", "为登录页面添加单元测试",
                                   "Fix flaky CI test", "把配置迁移到新的目录结构"};

// One Claude Code session file as the assistant writes it, last written `age` seconds ago.
bool write_session(const fs::path& folder, const std::string& id, long long n, long long age) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / (id + ".jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    const std::string title = fmt::format("{} {}", kTitles[n % 5], n);
    out << R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/home/ana/src/app","sessionId":")"
        << id << R"(","version":"2.1.39","gitBranch":"main","type":"user","message":{"role":"user","content":")"
        << title << R"("},"uuid":"7e0c3d9a-1b2f-4e5d-8a6c-9f0e1d2c3b4a","timestamp":"2026-02-14T09:30:12.000Z"})" << '\n'
        << R"({"parentUuid":"7e0c3d9a-1b2f-4e5d-8a6c-9f0e1d2c3b4a","isSidechain":false,"userType":"external","cwd":"/home/ana/src/app","sessionId":")"
        << id
        << R"(","version":"2.1.39","gitBranch":"main","type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"好的，我先看一下现有的实现，然后逐步修改。"}]},"uuid":"0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d","timestamp":"2026-02-14T09:30:20.000Z"})"
        << '\n';
    if (!out) return false;
  }
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age;
  times[1] = times[0];
  return utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

// Points the program's folders into `root`: the home, its data and its config folders.
void use_home(const fs::path& root) {
  std::error_code ec;
  for (const char* sub : {"home", "local", "config"}) fs::create_directories(root / sub, ec);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "local").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
}

fs::path claude_folder(const fs::path& root, const char* project) {
  return root / "home" / ".claude" / "projects" / project;
}

// Writes `count` session files into the project and moves them into the store's Claude Code
// folder with the library, as a delete keeping copies does. The number moved.
int store_sessions(const fs::path& root, const fs::path& data, long long first, int count) {
  const fs::path folder = claude_folder(root, "-home-ana-src-deleted");
  for (int i = 0; i < count; ++i)
    if (!write_session(folder, session_id(first + i), first + i, 7200 + i)) return -1;
  ScanOutput scan = scan_source(AgentSource::ClaudeCode);
  int moved = 0;
  for (const auto& r : scan.sessions) {
    if (!fs::path(r.source_path.native()).parent_path().filename().native().ends_with("deleted")) continue;
    auto m = quarantine_file_session(data / "claude-code", r);
    if (!m) {
      std::fprintf(stderr, "quarantine of %s failed: %s\n", r.session_id.c_str(), m.error().message().c_str());
      return -1;
    }
    ++moved;
  }
  return moved;
}

// A listed row as the scan makes it, spread over the last 90 days.
SessionRecord listed_row(const fs::path& root, long long n, std::int64_t now_filetime) {
  SessionRecord r;
  r.agent = AgentSource::ClaudeCode;
  r.session_id = session_id(1000000000LL + n);
  r.title = fmt::format("{} {}", kTitles[n % 5], n);
  r.project_label = "-home-ana-src-app";
  r.project_path = fs::path("/home/ana/src/app");
  r.allowed_root = (root / "home" / ".claude" / "projects").native();
  r.source_path = (claude_folder(root, "-home-ana-src-app") / (r.session_id + ".jsonl")).native();
  r.bytes = 900 + static_cast<std::uint64_t>(n % 5000);
  r.source_identity = FileIdentity{1700000000000ULL + static_cast<std::uint64_t>(n), r.bytes};
  r.last_activity = now_filetime - (n * 7776000LL / 100000 % 7776000LL) * 10000000LL - n % 10000000LL;
  r.exclusive = true;
  r.protection = ProtectionState::Ready;
  return r;
}

std::int64_t now_filetime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return kFiletimeUnixEpoch + static_cast<std::int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

struct Timing {
  double ms = -1;        // the bulk button's step
  double store_ms = 0;   // of which inside the store's restores (the disk's part)
};

// One timed bulk restore of `entries` entries with `listed` sessions in the list; ms < 0 when it
// went wrong.
Timing one_run(const fs::path& root, int entries, int listed) {
  Timing timing;
  use_home(root);
  const fs::path data = root / "data";
  if (store_sessions(root, data, 0, entries) != entries) return timing;

  AppServices services = AppServices::real();
  services.scan_source = [](AgentSource) { return ScanOutput{}; };  // the list below is the one shown
  services.restore = [inner = services.restore, &timing](const fs::path& store, const Manifest& m) {
    const long long t0 = monotonic_ns();
    auto out = inner(store, m);
    timing.store_ms += static_cast<double>(monotonic_ns() - t0) / 1e6;
    return out;
  };
  MainApp app(services, nullptr, data, false, std::nullopt, false, {"kestrove"});
  const std::int64_t now = now_filetime();
  app.sessions.reserve(static_cast<std::size_t>(listed));
  for (int i = 0; i < listed; ++i) app.sessions.push_back(listed_row(root, i, now));
  sort_sessions(app.sessions);
  app.current_source = AgentSource::ClaudeCode;
  app.view = ListView::Deleted;
  ui::ViewLists lists;
  lists.build(app);
  if (lists.listed.size() != static_cast<std::size_t>(entries)) {
    std::fprintf(stderr, "the deleted view lists %zu entries, not %d\n", lists.listed.size(), entries);
    return timing;
  }
  ui::select_ids(lists.view_ids, app.selected);  // "全选"

  const long long t0 = monotonic_ns();
  ui::restore_selected_listed(app, lists.listed);
  lists.build(app);  // what the next frame shows
  const long long t1 = monotonic_ns();

  std::size_t restored = 0;
  for (const auto& d : app.deleted) restored += d.manifest.state == ManifestState::Restored;
  const bool ordered = std::is_sorted(app.sessions.begin(), app.sessions.end(), [](const auto& a, const auto& b) {
    return a.last_activity > b.last_activity;
  });
  if (restored != static_cast<std::size_t>(entries) || app.sessions.size() != static_cast<std::size_t>(listed + entries) ||
      !ordered || !lists.listed.empty() || !app.selected.empty()) {
    std::fprintf(stderr, "bulk restore: %zu of %d restored, %zu rows, ordered %d; status: %s\n", restored, entries,
                 app.sessions.size(), ordered, app.status.c_str());
    return timing;
  }
  timing.ms = static_cast<double>(t1 - t0) / 1e6;
  return timing;
}

std::string size_name(int n) { return n % 1000 == 0 ? fmt::format("{}k", n / 1000) : std::to_string(n); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const fs::path& work, int entries, int reps, const std::vector<int>& sizes) {
  std::vector<std::vector<double>> ms(sizes.size());
  std::vector<std::vector<double>> app_ms(sizes.size());
  int serial = 0;
  // The sizes take turns, so a change of the machine's load falls on all of them.
  for (int rep = 0; rep < reps; ++rep) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      const fs::path root = work / fmt::format("run-{}", serial++);
      const Timing t = one_run(root, entries, sizes[s]);
      std::error_code ec;
      fs::remove_all(root, ec);
      if (t.ms < 0) return 1;
      ms[s].push_back(t.ms);
      app_ms[s].push_back(t.ms - t.store_ms);
      std::printf("run %d: %d entries with %d listed: %.1f ms (%.1f ms outside the store's restores)\n", rep + 1,
                  entries, sizes[s], t.ms, t.ms - t.store_ms);
      std::fflush(stdout);
    }
  }
  // Outside the store's restores is the list work that a longer list could make dearer; the store's
  // part is the disk's and follows the machine's load.
  for (std::size_t s = 0; s < sizes.size(); ++s)
    std::printf("bulk_restore_%s_outside_store_ms %.1f\n", size_name(sizes[s]).c_str(), median(app_ms[s]));
  std::vector<double> medians;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    medians.push_back(median(ms[s]));
    std::printf("bulk_restore_%s_ms %.1f (%.2f ms per entry)\n", size_name(sizes[s]).c_str(), medians.back(),
                medians.back() / entries);
  }
  std::printf("bulk_restore_%s_vs_%s %.2f\n", size_name(sizes.back()).c_str(), size_name(sizes.front()).c_str(),
              medians.back() / medians.front());
  return 0;
}

int home(const fs::path& root, int listed, int deleted) {
  use_home(root);
  if (store_sessions(root, root / "data", 0, deleted) != deleted) return 1;
  const fs::path folder = claude_folder(root, "-home-ana-src-app");
  for (int i = 0; i < listed; ++i)
    if (!write_session(folder, session_id(1000000000LL + i), i, 7200 + static_cast<long long>(i) * 60)) return 1;
  std::printf("%s: %d sessions listed, %d in the store\n", root.c_str(), listed, deleted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc >= 6) {
    std::vector<int> sizes;
    for (int i = 5; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    return run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), sizes);
  }
  if (mode == "home" && argc == 5) return home(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s run WORK ENTRIES REPS N... | home DIR LISTED DELETED\n", argv[0]);
  return 2;
}
