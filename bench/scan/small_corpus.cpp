// Writes many small Claude Code session files (a few hundred bytes each) into one project folder
// of a fake home folder, for the per-file cost of the scan benchmark. Deterministic; one file in 50
// carries a custom title.
//
// usage: kestrove_bench_scan_small_corpus --files N --out DIR
//        kestrove_bench_scan_small_corpus --files N --describe
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// Printed by --describe together with the file count and the title rate.
constexpr int kVersion = 1;
// A file whose index is a multiple of this gets a custom-title record; with --files 120, indices
// 0, 50 and 100 get one, so main writes claude_pinned 3.
constexpr int kTitleOneIn = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "small corpus: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Adds a fixed step to the state and mixes the result. The state is taken by reference, so
// repeated calls on one variable give a sequence, and equal starting states give equal sequences.
std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The seed is a copy, so one seed always yields one id. The first 16 hex digits are a's low
// nibbles and the next 16 are b's, which fills the 36 characters minus the four dashes.
std::string uuid_v4(std::uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t a = splitmix(seed), b = splitmix(seed);
  std::string out(36, '-');
  int k = 0;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    std::uint64_t& w = k < 16 ? a : b;
    out[i] = kHex[w & 15];
    w >>= 4;
    ++k;
  }
  // Fixes the version-4 shape after filling: position 14 becomes '4' and position 19 one of 8, 9,
  // a or b, from a third draw.
  out[14] = '4';
  out[19] = kHex[8 + (splitmix(seed) & 3)];
  return out;
}

// Loops because write may take fewer bytes than asked; EINTR retries, and any other error ends the
// process.
void write_all(int fd, std::string_view s, const fs::path& path) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write " + path.string());
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Builds the JSONL text: a user record, an assistant record and, for every kTitleOneIn-th index, a
// custom-title record, each ending in a newline. The message uuid comes from seed i*7+1, so it is
// the same on every run.
std::string session_text(const std::string& id, int i) {
  const std::string n = std::to_string(i);
  std::string s;
  s.append("{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/ana/src/small\",")
      .append("\"sessionId\":\"").append(id).append("\",\"version\":\"2.1.3\",\"type\":\"user\",")
      .append("\"message\":{\"role\":\"user\",\"content\":\"Rename the helper in module ").append(n)
      .append("\"},\"uuid\":\"").append(uuid_v4(std::uint64_t(i) * 7 + 1)).append("\"}\n");
  s.append("{\"type\":\"assistant\",\"sessionId\":\"").append(id)
      .append("\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Done.\"}]}}\n");
  if (i % kTitleOneIn == 0) {
    s.append("{\"type\":\"custom-title\",\"customTitle\":\"Keep ").append(n).append("\",\"sessionId\":\"").append(id).append("\"}\n");
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long files = -1;
  bool describe = false;
  fs::path out;
  // An unknown argument, or a flag with no value after it, sets files to -1, which leads to the
  // usage text and exit code 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      // atol gives 0 for text that is not a number, so such a count writes zero files instead of
      // failing.
      files = std::atol(argv[++i]);
    } else if (a == "--describe") {
      describe = true;
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      files = -1;
      break;
    }
  }
  if (files < 0 || (!describe && out.empty())) {
    std::fprintf(stderr, "usage: kestrove_bench_scan_small_corpus --files N (--describe | --out DIR)\n");
    return 2;
  }
  // --describe prints the parameters and writes nothing, even when --out is also given.
  if (describe) {
    std::printf("version=%d files=%ld title_one_in=%d\n", kVersion, files, kTitleOneIn);
    return 0;
  }
  const fs::path project = out / "home" / ".claude" / "projects" / "-home-ana-src-small";
  std::error_code ec;
  fs::create_directories(project, ec);
  if (ec) die("mkdir " + project.string());
  long pinned = 0;
  for (long i = 0; i < files; ++i) {
    // Shifting i by 16 and XORing it into a fixed constant gives each index below 2^48 its own
    // seed, so the file names are the same on every run.
    const std::string id = uuid_v4(0x736d616c6cULL ^ (std::uint64_t(i) << 16));
    const fs::path path = project / (id + ".jsonl");
    // O_TRUNC makes a second run over the same DIR rewrite the files instead of adding to them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + path.string());
    write_all(fd, session_text(id, int(i)), path);
    if (::close(fd) != 0) die("close " + path.string());
    // Uses the same condition as session_text, so pinned equals the number of files that hold a
    // custom-title record.
    if (i % kTitleOneIn == 0) ++pinned;
  }
  // Records the totals that a scan of the fake home should report.
  FILE* e = std::fopen((out / "expected.txt").c_str(), "w");
  if (!e) die("expected.txt");
  std::fprintf(e, "claude_sessions %ld\nclaude_pinned %ld\n", files, pinned);
  if (std::fclose(e) != 0) die("expected.txt");
  return 0;
}
