// Times the bounded line reader over one real-shaped JSON-lines file (mixed ASCII and CJK text,
// short message lines and long tool-output lines), with the chunk sizes under consideration, and a
// plain read + line-feed count as the floor. Warm cache: the file is read once before timing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "quarantine/line_reader.hpp"

namespace {

using kestrove::FileHandle;
using kestrove::LineReader;
using kestrove::LineView;
using kestrove::OpenMode;

std::string make_line(unsigned& seed, std::size_t target) {
  static const char* words[] = {"parser", "build", "测试", "失败", "render", "\\u001b[31m", "日志", "function"};
  std::string text;
  while (text.size() < target) {
    seed = seed * 1103515245u + 12345u;
    text += words[(seed >> 16) % 8];
    text += ' ';
  }
  return "{\"type\":\"assistant\",\"sessionId\":\"5d0f3c1e-8a2b-4c6d-9e7f-0a1b2c3d4e5f\",\"message\":{\"content\":\"" +
         text + "\"}}\n";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads every line of the file as the title search does; returns seconds (best of `runs`).
double time_reader(const std::string& path, std::size_t chunk, int runs, std::uint64_t& lines) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto handle = FileHandle::open(path, OpenMode::ReadNoFollow);
    if (!handle) std::abort();
    auto t0 = std::chrono::steady_clock::now();
    LineReader reader(handle->fd(), kestrove::kNoByteLimit, chunk);
    LineView line;
    lines = 0;
    while (reader.next(kestrove::kParseLineLimit, line) == LineReader::Result::Line) ++lines;
    if (reader.error() != 0) std::abort();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

double time_floor(const std::string& path, int runs) {
  double best = 1e9;
  std::vector<char> buf(1 << 16);
  for (int r = 0; r < runs; ++r) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto t0 = std::chrono::steady_clock::now();
    std::size_t count = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      for (const char* p = buf.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + n - p)));) {
        ++count;
        ++p;
      }
    }
    ::close(fd);
    if (count == 0) std::abort();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--work" && i + 1 < argc) work = argv[++i];
    if (a == "--smoke") smoke = true;
  }
  if (work.empty()) {
    std::fprintf(stderr, "usage: kestrove_bench_line_reader --work DIR [--smoke]\n");
    return 2;
  }
  const std::size_t size = smoke ? (16u << 20) : (512u << 20);
  const int runs = smoke ? 2 : 5;
  const std::string path = work + "/session.jsonl";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unsigned seed = 7;
    std::size_t written = 0;
    std::string chunk;
    int i = 0;
    while (written < size) {
      // Mostly message lines of 200 B to 4 KiB, now and then tool output of 100 KiB to 2 MiB.
      std::size_t target = (++i % 97 == 0) ? (100u << 10) + (seed % (2u << 20)) : 200 + (seed % 4000);
      chunk += make_line(seed, target);
      if (chunk.size() > (4u << 20)) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
        written += chunk.size();
        chunk.clear();
      }
    }
    ::close(fd);
  }
  std::uint64_t lines = 0;
  time_floor(path, 1);  // warm the cache
  double floor = time_floor(path, runs);
  double small = time_reader(path, 8 * 1024, runs, lines);
  double large = time_reader(path, 64 * 1024, runs, lines);
  double huge = time_reader(path, 256 * 1024, runs, lines);
  double mb = static_cast<double>(size) / (1 << 20);
  std::printf("file_mib %.0f\nlines %llu\n", mb, static_cast<unsigned long long>(lines));
  std::printf("floor_read_memchr_mib_per_s %.0f\n", mb / floor);
  std::printf("reader_8k_mib_per_s %.0f\nreader_64k_mib_per_s %.0f\nreader_256k_mib_per_s %.0f\n", mb / small,
              mb / large, mb / huge);
  std::printf("chunk64k_vs_chunk8k %.2f\n", large / small);
  return 0;
}
