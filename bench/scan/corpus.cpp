// Writes a deterministic, real-shaped corpus of Claude Code and Codex session files into a fake
// home folder, for the scan benchmark. Content comes from pre-built text pools sliced at safe
// boundaries, so generation runs at close to the disk's write speed.
//
// usage: kestrove_bench_scan_corpus --scale full|smoke --out DIR [--threads N]
//        kestrove_bench_scan_corpus --scale full|smoke --describe
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// describe() prints this first, so changing it changes the description string even when every
// Params value stays the same.
constexpr int kGeneratorVersion = 1;

// kFull and kSmoke fill these fields by position, so reordering or inserting a field silently
// shifts every later value in both tables unless a type clash stops it.
struct Params {
  const char* name;
  int claude_sessions;          // top-level session files, special ones included
  // Number of project folders; pick_project spreads the sessions over them.
  int claude_projects;
  double claude_median_kib;     // ordinary files: log-normal size
  // Spread of the log-normal size: one standard deviation up multiplies the median by exp(sigma),
  // about 2.46 for sigma 0.9.
  double claude_sigma;
  // Applied in KiB before the conversion to bytes, cutting off the long tail of the log-normal.
  double claude_max_kib;
  int base64_one_in;            // one file in N holds a large base64 image result
  // Inclusive byte range, drawn with Rng::range, for the base64 payload of the single image line.
  std::uint64_t base64_min, base64_max;
  int title_one_in;             // one file in N has a title line past line 256
  int huge_files;               // files over 100 MB, the first with one giant line
  // Inclusive byte range for each huge file's size target.
  std::uint64_t huge_min, huge_max;
  std::uint64_t single_line_bytes;  // one file that is a single line
  // Live rollouts under sessions/; codex_archived adds its count on top.
  int codex_sessions;
  int codex_archived;
  double codex_median_kib;
  double codex_sigma;
  double codex_max_kib;
  std::uint64_t meta_min, meta_max;  // session_meta first line size
  // How many of the first live rollouts take a size from codex_huge_min..codex_huge_max instead of
  // the log-normal.
  int codex_huge_files;
  std::uint64_t codex_huge_min, codex_huge_max;
};

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

// Read in Params order: 10,000 sessions over 80 projects; median 120 KiB, sigma 0.9, capped at 20
// MiB; a 1–5 MiB image in one file of 30; a late title in one of 10; 4 huge files from just over
// 100 MiB to 160 MiB; a 700 MiB single-line file; 3,000 live plus 40 archived rollouts with median
// 250 KiB, sigma 0.8 and a 50 MiB cap; first lines of 10–300 KiB; and 3 huge rollouts of 200–400
// MiB.
constexpr Params kFull{"full",  10000, 80,  120.0, 0.9, 20 * 1024.0, 30, 1 * MiB, 5 * MiB, 10, 4,
                       100 * MiB + 1, 160 * MiB, 700 * MiB, 3000, 40, 250.0, 0.8, 50 * 1024.0,
                       10 * KiB, 300 * KiB, 3, 200 * MiB, 400 * MiB};
// The same fields at small sizes: 80 sessions over 6 projects, one huge file of 1–1.5 MiB, a 3 MiB
// single line, 40 live plus 4 archived rollouts, and one huge rollout of exactly 2 MiB.
constexpr Params kSmoke{"smoke", 80, 6, 12.0, 0.8, 200.0, 10, 64 * KiB, 256 * KiB, 8, 1,
                        1 * MiB, 1 * MiB + 512 * KiB, 3 * MiB, 40, 4, 20.0, 0.6, 200.0,
                        10 * KiB, 40 * KiB, 1, 2 * MiB, 2 * MiB};

// Formats every field into one line for --describe. snprintf cuts anything past the 1024-byte
// buffer instead of overflowing it.
std::string describe(const Params& p) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "version=%d scale=%s claude=%d projects=%d median_kib=%.1f sigma=%.2f max_kib=%.0f "
                "base64_one_in=%d base64=%llu-%llu title_one_in=%d huge=%d:%llu-%llu single_line=%llu "
                "codex=%d archived=%d codex_median_kib=%.1f codex_sigma=%.2f codex_max_kib=%.0f "
                "meta=%llu-%llu codex_huge=%d:%llu-%llu",
                kGeneratorVersion, p.name, p.claude_sessions, p.claude_projects, p.claude_median_kib,
                p.claude_sigma, p.claude_max_kib, p.base64_one_in, (unsigned long long)p.base64_min,
                (unsigned long long)p.base64_max, p.title_one_in, p.huge_files,
                (unsigned long long)p.huge_min, (unsigned long long)p.huge_max,
                (unsigned long long)p.single_line_bytes, p.codex_sessions, p.codex_archived,
                p.codex_median_kib, p.codex_sigma, p.codex_max_kib, (unsigned long long)p.meta_min,
                (unsigned long long)p.meta_max, p.codex_huge_files, (unsigned long long)p.codex_huge_min,
                (unsigned long long)p.codex_huge_max);
  return buf;
}

// Prints errno's text, so it must run right after the failing call, before anything else can
// change errno; make_dirs copies its error_code into errno for this reason.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "corpus: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// ---- deterministic randomness -------------------------------------------------------------------

std::uint64_t splitmix(std::uint64_t& x) {
  // Advances the caller's variable by a fixed step and returns a mixed copy of it, so repeated
  // calls on one variable give a stream of well-spread values.
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Each project list, session file, pool set and bookkeeping pass gets its own generator from
// seed_for, so the output does not depend on which worker thread ran first.
class Rng {
 public:
  // The four state words are four successive splitmix outputs from the seed, so neighbouring seeds
  // still give unrelated states.
  explicit Rng(std::uint64_t seed) {
    for (auto& w : s_) w = splitmix(seed);
  }
  // The result comes from s_[1] before the state is stirred. Changing the order of the xor and
  // shift steps would change every generated file.
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // [lo, hi]
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return hi <= lo ? lo : lo + next() % (hi - lo + 1); }
  // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1) in which every value
  // is exactly representable.
  double unit() { return double(next() >> 11) * 0x1.0p-53; }
  // A zero or negative n always gives false; otherwise the chance is about 1/n, so one_in(20) is
  // true about 5 percent of the time.
  bool one_in(int n) { return n > 0 && next() % std::uint64_t(n) == 0; }
  // Box–Muller turns two uniforms into one standard normal value. u1 is held above 1e-12 because
  // log(0) is infinite.
  double normal() {
    const double u1 = std::max(unit(), 1e-12), u2 = unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  // Returns the median when the normal value is 0; with median 120, sigma 0.9 and a normal value
  // of 1 it gives 120*e^0.9, about 295.
  double log_normal(double median, double sigma) { return median * std::exp(sigma * normal()); }
  // Uniform in log space, so log_uniform(40, 1500) is as likely to fall below the geometric mean
  // (about 245) as above it. lo must be above zero for its log to be finite.
  std::uint64_t log_uniform(std::uint64_t lo, std::uint64_t hi) {
    const double l = std::log(double(lo)), h = std::log(double(hi));
    return std::uint64_t(std::exp(l + (h - l) * unit()));
  }

 private:
  // A shift by 64 is undefined, so k must stay within 1..63; the callers pass 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// Streams are keyed by (kind, index): 1 for the project list, 2 for write_claude_session, 3 and 4
// for live and archived write_codex_session, 5 for the bookkeeping and 99 for the pools. The same
// pair always gives the same seed.
std::uint64_t seed_for(std::uint64_t kind, std::uint64_t index) {
  // The multiplied kind and the shifted index are xored into a fixed start value, and two splitmix
  // rounds then push nearby pairs apart.
  std::uint64_t x = 0x6b657374726f7665ULL ^ (kind * 0x100000001b3ULL) ^ (index << 20);
  splitmix(x);
  return splitmix(x);
}

constexpr char kHex[] = "0123456789abcdef";

// Fills the 32 hex positions from two 64-bit draws, 16 nibbles each, and leaves dashes at 8, 13,
// 18 and 23.
std::string uuid_v4(Rng& rng) {
  std::string out(36, '-');
  std::uint64_t a = rng.next(), b = rng.next();
  int k = 0;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // The first 16 digits come from a and the rest from b. Each digit takes the low nibble and
    // then shifts the word right by 4.
    std::uint64_t& w = k < 16 ? a : b;
    out[i] = kHex[w & 15];
    w >>= 4;
    ++k;
  }
  // Position 14 holds the version digit. Position 19 gets 8, 9, a or b from a third draw.
  out[14] = '4';
  out[19] = kHex[8 + (rng.next() & 3)];
  return out;
}

// Version 7: the first 48 bits are the creation time in milliseconds.
std::string uuid_v7(Rng& rng, std::int64_t unix_ms) {
  // Starts from a version 4 text, so the random tail is already in place, then overwrites the
  // leading 12 hex digits.
  std::string out = uuid_v4(rng);
  char head[13];
  // Twelve hex digits hold 48 bits. For example, unix_ms 255 gives "0000000000ff": the first group
  // becomes "00000000" and the second "00ff".
  std::snprintf(head, sizeof head, "%012llx", (unsigned long long)unix_ms);
  std::memcpy(out.data(), head, 8);
  std::memcpy(out.data() + 9, head + 8, 4);
  // Overwrites the '4' that uuid_v4 stamped.
  out[14] = '7';
  return out;
}

// ---- time texts ---------------------------------------------------------------------------------

struct Civil {
  // Broken-down UTC time; ms is the millisecond part.
  int y, m, d, hh, mm, ss, ms;
};

// Expects a non-negative unix_ms, since truncating division would give negative remainders; every
// caller passes a time at or after kEpochMs.
Civil civil_from_ms(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  const int ms = int(unix_ms % 1000);
  std::int64_t days = secs / 86400;
  // Seconds into the day. For example, unix_ms 3723004 gives secs 3723, ms 4 and rem 3723, which
  // is 01:02:03.004.
  std::int64_t rem = secs % 86400;
  // Howard Hinnant's days-to-civil.
  days += 719468;
  const std::int64_t era = days / 146097;
  const unsigned doe = unsigned(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March here (mp 0 becomes month 3 below), so February falls last in the
  // shifted year. That is why months 1 and 2 add one to the year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int y = int(yoe + era * 400 + (m <= 2));
  return Civil{y, int(m), int(d), int(rem / 3600), int(rem % 3600 / 60), int(rem % 60), ms};
}

// Always appends 24 characters ending in "T01:02:03.004Z" form; the 32-byte buffer holds them plus
// the terminator.
void append_iso(std::string& out, std::int64_t unix_ms) {
  const Civil c = civil_from_ms(unix_ms);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.y, c.m, c.d, c.hh, c.mm,
                              c.ss, c.ms);
  out.append(buf, std::size_t(n));
}

// ---- text pools ---------------------------------------------------------------------------------

// A pool of JSON-string-safe text with the offsets where it may be cut (never inside a character
// or an escape sequence).
struct Pool {
  // Holds only JSON-string-safe bytes, so any slice can be pasted between quotes unchanged.
  std::string text;
  // Ascending offsets, each a valid place to start or end a slice. They are 32-bit, and the 8 MiB
  // pools stay far inside that range.
  std::vector<std::uint32_t> cuts;

  // The start is a cut from the first half of the cuts, and the end snaps forward to the first cut
  // at or past start+length. A slice is therefore usually a little longer than asked, and shorter
  // only when the text runs out. For example, start 5000 with length 100 ends at the first cut at
  // or after 5100. The pool needs at least two cuts.
  std::string_view slice(Rng& rng, std::size_t length) const {
    if (length == 0) return {};
    // Capped at half the pool, so that a start in the first half of the cuts leaves enough text
    // for most requests.
    length = std::min<std::size_t>(length, text.size() / 2);
    const std::size_t start_idx = rng.next() % (cuts.size() / 2);
    const std::size_t start = cuts[start_idx];
    // lower_bound is valid here because the cuts were pushed in increasing order.
    auto it = std::lower_bound(cuts.begin() + long(start_idx), cuts.end(), std::uint32_t(start + length));
    // With no cut left, the slice runs to the end of the text.
    const std::size_t end = it == cuts.end() ? text.size() : *it;
    return std::string_view(text).substr(start, end - start);
  }
};

// None of these words holds a quote or a backslash, so make_word_pool can place them in JSON text
// without escaping.
constexpr const char* kWords[] = {
    "the", "build", "fails", "on", "ci", "because", "parser", "test", "is", "flaky", "when", "cache",
    "misses", "retry", "logic", "uploader", "should", "back", "off", "after", "timeout", "config",
    "file", "path", "module", "function", "returns", "error", "value", "null", "pointer", "thread",
    "lock", "mutex", "queue", "request", "response", "header", "token", "session", "database",
    "index", "query", "migration", "schema", "column", "table", "row", "commit", "branch", "merge",
    "rebase", "diff", "patch", "review", "comment", "refactor", "rename", "extract", "inline",
    "struct", "class", "method", "field", "type", "template", "compile", "link", "warning", "flag",
    "option", "argument", "default", "optional", "vector", "map", "string", "buffer", "stream",
    "read", "write", "open", "close", "flush", "sync", "async", "await", "promise", "future", "loop",
    "event", "handler", "callback", "signal", "process", "child", "exit", "status", "code", "log",
    "trace", "debug", "release", "benchmark", "latency", "throughput", "memory", "leak", "allocator",
    "let's", "check", "whether", "this", "works", "I", "think", "we", "need", "to", "update", "add",
    "remove", "fix", "the", "tests", "first", "then", "run", "make", "and", "see", "what", "happens",
    "src/net/uploader.cpp", "include/app/config.hpp", "std::vector<int>", "CMakeLists.txt",
    "--verbose", "HTTP/1.1", "200", "404", "0x7ffd", "42", "v2.1.39", "main", "feature/retry"};

// Every character here is three bytes in UTF-8. make_cjk_pool relies on this when it divides the
// length by three and copies three bytes at a time.
constexpr const char* kCjk =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经"
    "十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形"
    "相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展"
    "五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战"
    "先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白"
    "教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且"
    "究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值"
    "号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严";

// A cut goes before every word, so slices start and end on word starts and never inside the
// escapes that the separators add.
Pool make_word_pool(Rng& rng, std::size_t bytes) {
  Pool p;
  p.text.reserve(bytes + 64);
  p.cuts.reserve(bytes / 4);
  std::size_t in_sentence = 0;
  while (p.text.size() < bytes) {
    p.cuts.push_back(std::uint32_t(p.text.size()));
    const char* w = kWords[rng.next() % std::size(kWords)];
    // No space follows a separator, because in_sentence was reset to 0.
    if (in_sentence > 0) p.text.push_back(' ');
    p.text.append(w);
    // A fresh threshold from 6 to 17 is drawn after every word, and the sentence ends once its
    // word count exceeds the value drawn.
    if (++in_sentence > 6 + rng.next() % 12) {
      in_sentence = 0;
      const auto r = rng.next() % 10;
      // Separators are written as JSON escapes (backslash-n, backslash-t, backslash-quote), so the
      // text stays valid inside a JSON string. Their chances are 6, 2, 1 and 1 in 10.
      p.text.append(r < 6 ? ". " : r < 8 ? ".\\n" : r < 9 ? ":\\n\\t" : " \\\"ok\\\". ");
    }
  }
  return p;
}

// A cut goes before each three-byte character, so no slice splits one.
Pool make_cjk_pool(Rng& rng, std::size_t bytes) {
  Pool p;
  const std::size_t chars = std::strlen(kCjk) / 3;
  p.text.reserve(bytes + 64);
  p.cuts.reserve(bytes / 3);
  std::size_t run = 0;
  while (p.text.size() < bytes) {
    p.cuts.push_back(std::uint32_t(p.text.size()));
    // A random character index times three is the byte offset of a whole character.
    p.text.append(kCjk + 3 * (rng.next() % chars), 3);
    if (++run > 8 + rng.next() % 20) {
      run = 0;
      const auto r = rng.next() % 8;
      // The full-width comma and stop are three-byte characters too, and the newline is an escape,
      // as in the word pool.
      p.text.append(r < 4 ? "，" : r < 6 ? "。" : r < 7 ? "。\\n" : " API ");
    }
  }
  return p;
}

// Each generated log line is one piece with a cut at its start. Lines end in a backslash-n escape,
// not a real line feed, so a slice never breaks a JSONL line.
Pool make_output_pool(Rng& rng, std::size_t bytes) {
  Pool p;
  p.text.reserve(bytes + 256);
  p.cuts.reserve(bytes / 40);
  // 256 bytes holds the longest template with its largest numbers.
  char buf[256];
  while (p.text.size() < bytes) {
    p.cuts.push_back(std::uint32_t(p.text.size()));
    const auto r = rng.next() % 6;
    int n = 0;
    if (r == 0)
      n = std::snprintf(buf, sizeof buf, "src/module_%llu/file_%llu.cpp:%llu:%llu: error: expected ';' before '}' token\\n",
                        (unsigned long long)(rng.next() % 40), (unsigned long long)(rng.next() % 200),
                        (unsigned long long)(rng.next() % 3000), (unsigned long long)(rng.next() % 80));
    else if (r == 1)
      n = std::snprintf(buf, sizeof buf, "[%3llu/%3llu] Building CXX object quarantine/CMakeFiles/lib.dir/src/x%llu.cpp.o\\n",
                        (unsigned long long)(rng.next() % 400), 400ULL, (unsigned long long)(rng.next() % 999));
    else if (r == 2)
      n = std::snprintf(buf, sizeof buf, "    %llu | \\tif (value == nullptr) { return \\\"none\\\"; }\\n",
                        (unsigned long long)(rng.next() % 5000));
    else if (r == 3)
      n = std::snprintf(buf, sizeof buf, "-rw-r--r-- 1 ana ana %8llu Jan %2llu 10:%02llu data_%llu.json\\n",
                        (unsigned long long)(rng.next() % 10000000), (unsigned long long)(1 + rng.next() % 28),
                        (unsigned long long)(rng.next() % 60), (unsigned long long)(rng.next() % 1000));
    else if (r == 4)
      n = std::snprintf(buf, sizeof buf, "[ RUN      ] Suite%llu.Case%llu\\n[       OK ] Suite%llu.Case%llu (%llu ms)\\n",
                        (unsigned long long)(rng.next() % 50), (unsigned long long)(rng.next() % 90),
                        (unsigned long long)(rng.next() % 50), (unsigned long long)(rng.next() % 90),
                        (unsigned long long)(rng.next() % 900));
    else
      n = std::snprintf(buf, sizeof buf, "+  auto result = scan_%llu(path, options);\\n-  auto result = scan(path);\\n",
                        (unsigned long long)(rng.next() % 100));
    // n is the formatted length, so only the bytes actually written are appended.
    p.text.append(buf, std::size_t(n));
  }
  return p;
}

// Not a Pool, because base64 has no escapes or multibyte characters and every offset is a valid
// cut; callers still take offsets in multiples of 4.
std::string make_base64_pool(Rng& rng, std::size_t bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The length is rounded down to a multiple of 4, so the text is whole base64 quads.
  std::string out(bytes & ~std::size_t(3), 'A');
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t w = rng.next();
    // Each draw gives eight characters of 6 bits each, using 48 of its 64 bits.
    for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k, w >>= 6) out[i + k] = kB64[w & 63];
  }
  return out;
}

struct Pools {
  Pool words, cjk, output;
  std::string base64;
};

// Built once on first use under the language's thread-safe static initialization. One generator
// feeds all four pools in turn, so reordering the builds changes every pool.
const Pools& pools() {
  static const Pools p = [] {
    Rng rng(seed_for(99, 0));
    Pools out;
    out.words = make_word_pool(rng, 8 * MiB);
    out.cjk = make_cjk_pool(rng, 8 * MiB);
    out.output = make_output_pool(rng, 8 * MiB);
    out.base64 = make_base64_pool(rng, 6 * MiB);
    return out;
  }();
  return p;
}

// Prose: two parts in five Chinese.
std::string_view prose(Rng& rng, std::size_t length) {
  // The pool choice and the slice both draw from the caller's generator, so the text depends on
  // that generator's position.
  return (rng.next() % 100 < 40 ? pools().cjk : pools().words).slice(rng, length);
}

// What a tool printed: build logs and listings, or a document read back (two in five Chinese).
std::string_view output_text(Rng& rng, std::size_t length) {
  // Same as prose, but the non-Chinese side comes from the log-line pool.
  return (rng.next() % 100 < 40 ? pools().cjk : pools().output).slice(rng, length);
}

// At most `limit` bytes of pool text, never ending inside a character or an escape sequence.
std::string_view safe_prefix(std::string_view text, std::size_t limit) {
  // Meant for pool text, where an escape is one backslash plus one character.
  if (text.size() <= limit) return text;
  // Steps back over UTF-8 continuation bytes (top bits 10) so the cut falls before a lead byte.
  // For example, with a three-byte character at 1999–2001 and limit 2000, k moves to 1999 and the
  // prefix ends at byte 1998.
  std::size_t k = limit;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  // A prefix ending just after a backslash would leave half an escape, so that backslash is
  // dropped as well.
  if (k > 0 && text[k - 1] == '\\') --k;
  return text.substr(0, k);
}

// ---- file writing -------------------------------------------------------------------------------

class Writer {
 public:
  // O_TRUNC makes a rerun into the same folder replace the file. The reserve leaves room past a
  // full chunk for large single appends such as base64 pieces.
  explicit Writer(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) die("open " + path.string());
    buf_.reserve(kChunk + 8 * MiB);
  }
  // Callers close a Writer by ending its scope before set_mtime, because any write after the time
  // is set would change it.
  ~Writer() {
    flush();
    if (::close(fd_) != 0) die("close " + path_.string());
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // written_ counts bytes handed in, not bytes already on disk; after the final flush it equals
  // the file size.
  void add(std::string_view s) {
    buf_.append(s);
    written_ += s.size();
    if (buf_.size() >= kChunk) flush();
  }
  // A complete line (the text must not hold a line feed); counts it.
  void line(std::string_view s) {
    // The line feed goes through add, so written() includes it.
    add(s);
    add("\n");
    ++lines_;
  }
  std::uint64_t written() const { return written_; }
  std::uint64_t lines() const { return lines_; }

 private:
  // Flush threshold: data reaches the file in pieces of at least 4 MiB, except for the last piece.
  static constexpr std::size_t kChunk = 4 * MiB;
  // write may accept fewer bytes than asked, so the loop advances an offset; on EINTR it retries
  // the same piece.
  void flush() {
    std::size_t off = 0;
    while (off < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("write " + path_.string());
      }
      off += std::size_t(n);
    }
    buf_.clear();
  }
  fs::path path_;
  int fd_ = -1;
  std::string buf_;
  std::uint64_t written_ = 0, lines_ = 0;
};

// Sets both access and modification time. The extra 123456 ns gives a sub-millisecond part; a
// millisecond part of 999 gives 999123456 ns, still under one second.
void set_mtime(const fs::path& path, std::int64_t unix_ms) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = unix_ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (unix_ms % 1000) * 1000000 + 123456;
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) die("utimensat " + path.string());
}

// A folder that already exists is not an error. On failure the code is copied into errno so die
// can print its text.
void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    errno = ec.value();
    die("mkdir " + dir.string());
  }
}

// ---- Claude Code --------------------------------------------------------------------------------

// About a year of activity ending well before any benchmark run, so every file reads as idle.
constexpr std::int64_t kEpochMs = 1735689600000LL;  // 2025-01-01T00:00:00Z
// 330 days in milliseconds; start times are drawn within this span after kEpochMs.
constexpr std::int64_t kSpanMs = 330LL * 86400 * 1000;

struct ClaudeProject {
  std::string folder;  // the cwd with every non-alphanumeric character replaced by '-'
  std::string cwd;
};

// Seeded with kind 1, so every run gives the same list, and the first entries match between the
// two scales.
std::vector<ClaudeProject> claude_projects(int count) {
  std::vector<ClaudeProject> out;
  Rng rng(seed_for(1, 0));
  constexpr const char* kNames[] = {"ledger", "viewer", "api", "billing", "infra", "docs", "web",
                                    "mobile", "search", "etl", "agent", "tools", "kernel", "ui"};
  for (int i = 0; i < count; ++i) {
    // The index suffix keeps every cwd distinct even when names repeat.
    std::string cwd = "/home/ana/src/" + std::string(kNames[rng.next() % std::size(kNames)]) + "-" + std::to_string(i);
    // Projects 3, 10, 17 and so on get a nested path. Their folder then ends in
    // "-3-packages-core-lib", because '/' and '_' both become '-'.
    if (i % 7 == 3) cwd += "/packages/core_lib";
    std::string folder = cwd;
    for (char& c : folder)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    out.push_back({folder, cwd});
  }
  return out;
}

// Which project a session lands in: the first project holds a twentieth of all sessions (500 of
// 10,000), the rest spread with a skew.
std::size_t pick_project(Rng& rng, std::size_t projects) {
  // With fewer than two projects no draw is made, and every session goes to project 0.
  if (projects < 2 || rng.one_in(20)) return 0;
  const double u = rng.unit();
  // Squaring u skews picks toward low indexes: with 80 projects, u 0.5 gives 0.25*79 = 19.75, so
  // project 20. The modulo keeps the result within 1..projects-1.
  return 1 + std::size_t(u * u * double(projects - 1)) % (projects - 1);
}

// Builds one line at a time in scratch, so each returned reference is valid only until the next
// call and must be written first. t and last_uuid carry the session's clock and parent chain from
// line to line.
struct ClaudeLines {
  Rng& rng;
  const std::string& session;
  const std::string& cwd;
  std::int64_t t;
  std::string last_uuid;
  std::string scratch;

  // Opens the JSON object without closing it, so tail must follow. The first message line gets a
  // null parent because last_uuid starts empty.
  void head(std::string& s, const char* type, bool with_cwd = true) {
    s.append("{\"parentUuid\":");
    if (last_uuid.empty()) s.append("null");
    else s.append("\"").append(last_uuid).append("\"");
    s.append(",\"isSidechain\":false,\"userType\":\"external\"");
    // with_cwd false produces the lines that lack the working folder.
    if (with_cwd) s.append(",\"cwd\":\"").append(cwd).append("\"");
    s.append(",\"sessionId\":\"").append(session).append("\",\"version\":\"2.1.39\",\"gitBranch\":\"main\",\"type\":\"");
    s.append(type).append("\"");
  }
  // Gives the line a fresh uuid, which the next head uses as its parent, and moves the clock 0.5
  // to 90 seconds forward before stamping it.
  void tail(std::string& s) {
    last_uuid = uuid_v4(rng);
    s.append(",\"uuid\":\"").append(last_uuid).append("\",\"timestamp\":\"");
    t += std::int64_t(rng.range(500, 90000));
    append_iso(s, t);
    s.append("\"}");
  }

  // Content is a plain string here; user_blocks puts the same kind of text into an array with one
  // text block.
  const std::string& user_text(std::size_t length) {
    scratch.clear();
    head(scratch, "user");
    scratch.append(",\"message\":{\"role\":\"user\",\"content\":\"");
    scratch.append(prose(rng, length));
    scratch.append("\"}");
    tail(scratch);
    return scratch;
  }
  const std::string& user_blocks(std::size_t length) {
    scratch.clear();
    head(scratch, "user");
    scratch.append(",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"");
    scratch.append(prose(rng, length));
    scratch.append("\"}]}");
    tail(scratch);
    return scratch;
  }
  // A fixed notice line marked isMeta, which turn writes before a command pair.
  const std::string& meta_caveat() {
    scratch.clear();
    head(scratch, "user");
    scratch.append(",\"message\":{\"role\":\"user\",\"content\":\"Caveat: The messages below were generated by the user "
                   "while running local commands. DO NOT respond to these messages or otherwise consider them in "
                   "your response unless the user explicitly asks you to.\"},\"isMeta\":true");
    tail(scratch);
    return scratch;
  }
  // With output true, 100 to 3000 bytes of log text are wrapped in the stdout tags; with false,
  // the fixed command line is written.
  const std::string& command(bool output) {
    scratch.clear();
    head(scratch, "user");
    if (output) {
      scratch.append(",\"message\":{\"role\":\"user\",\"content\":\"<local-command-stdout>");
      scratch.append(pools().output.slice(rng, rng.range(100, 3000)));
      scratch.append("</local-command-stdout>\"}");
    } else {
      scratch.append(",\"message\":{\"role\":\"user\",\"content\":\"<command-name>/context</command-name>\\n"
                     "<command-message>context</command-message>\\n<command-args></command-args>\"}");
    }
    tail(scratch);
    return scratch;
  }
  // Blocks go in the order thinking, text, tool_use, each left out when its length or flag is
  // zero. first decides where the commas go.
  const std::string& assistant(std::size_t thinking, std::size_t text, bool tool) {
    scratch.clear();
    head(scratch, "assistant");
    scratch.append(",\"message\":{\"id\":\"msg_01");
    for (int i = 0; i < 22; ++i) scratch.push_back(kHex[rng.next() & 15]);
    scratch.append("\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-opus-4-5\",\"content\":[");
    bool first = true;
    if (thinking > 0) {
      scratch.append("{\"type\":\"thinking\",\"thinking\":\"").append(prose(rng, thinking));
      // The signature is 344 base64 characters, starting at a multiple of 4 no more than 16384
      // bytes into the pool.
      scratch.append("\",\"signature\":\"").append(std::string_view(pools().base64).substr(rng.range(0, 4096) * 4, 344)).append("\"}");
      first = false;
    }
    if (text > 0) {
      if (!first) scratch.push_back(',');
      scratch.append("{\"type\":\"text\",\"text\":\"").append(prose(rng, text)).append("\"}");
      first = false;
    }
    if (tool) {
      if (!first) scratch.push_back(',');
      // The tool id is a fresh random number and does not match the id in the tool_result that
      // follows.
      scratch.append("{\"type\":\"tool_use\",\"id\":\"toolu_01abc").append(std::to_string(rng.next() % 1000000));
      scratch.append("\",\"name\":\"Bash\",\"input\":{\"command\":\"make -C build test -j8 2>&1 | tail -");
      scratch.append(std::to_string(rng.range(20, 400))).append("\",\"description\":\"Run the tests\"}}");
    }
    scratch.append("],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":");
    scratch.append(std::to_string(rng.range(3, 90000)));
    scratch.append(",\"cache_creation_input_tokens\":1204,\"cache_read_input_tokens\":51234,\"output_tokens\":");
    scratch.append(std::to_string(rng.range(1, 4000))).append(",\"service_tier\":\"standard\"}},\"requestId\":\"req_011C");
    for (int i = 0; i < 20; ++i) scratch.push_back(kHex[rng.next() & 15]);
    scratch.append("\"");
    tail(scratch);
    return scratch;
  }
  // The output goes into content in full and again, cut to 2000 bytes by safe_prefix, into
  // toolUseResult.stdout, so large outputs are partly written twice.
  const std::string& tool_result(std::size_t length) {
    scratch.clear();
    head(scratch, "user");
    scratch.append(",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_01abc");
    scratch.append(std::to_string(rng.next() % 1000000)).append("\",\"type\":\"tool_result\",\"content\":\"");
    const std::string_view out = output_text(rng, length);
    scratch.append(out).append("\",\"is_error\":false}]},\"toolUseResult\":{\"stdout\":\"");
    scratch.append(safe_prefix(out, 2000));
    scratch.append("\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}");
    tail(scratch);
    return scratch;
  }
  // A screenshot returned by a tool: one line of `length` bytes of base64 (plus the JSON around it).
  void image_result(Writer& w, std::uint64_t length) {
    // The opening part goes out through add with no line feed, so the payload and the closing part
    // join it on one line. The payload is streamed from the pool because it can reach hundreds of
    // MiB.
    scratch.clear();
    head(scratch, "user");
    scratch.append(",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_01img");
    scratch.append(std::to_string(rng.next() % 1000000));
    scratch.append("\",\"type\":\"tool_result\",\"content\":[{\"type\":\"image\",\"source\":{\"type\":\"base64\","
                   "\"media_type\":\"image/png\",\"data\":\"");
    w.add(scratch);
    const std::string& b64 = pools().base64;
    // Rounded down to a multiple of 4 so the payload stays whole base64 quads.
    length &= ~std::uint64_t(3);
    while (length > 0) {
      // Offsets are multiples of 4 in the first half of the pool, so each piece is at least half
      // the pool, about 3 MiB; a 5 MiB payload therefore takes two pieces at most.
      const std::size_t off = rng.range(0, b64.size() / 8) * 4;
      const std::size_t n = std::min<std::uint64_t>(length, b64.size() - off);
      w.add(std::string_view(b64).substr(off, n));
      length -= n;
    }
    scratch.clear();
    scratch.append("\"}}]}]}");
    tail(scratch);
    // line appends the closing part and the line feed, and counts the whole giant line as one
    // line.
    w.line(scratch);
  }
  // A hook progress line, chained into the parent chain like a message.
  const std::string& progress() {
    scratch.clear();
    head(scratch, "progress");
    scratch.append(",\"data\":{\"type\":\"hook_progress\",\"hookEvent\":\"SessionStart\",\"hookName\":\"SessionStart:startup\","
                   "\"command\":\"${CLAUDE_PLUGIN_ROOT}/hooks/session-start.sh\"},\"parentToolUseID\":\"");
    scratch.append(uuid_v4(rng)).append("\",\"toolUseID\":\"").append(uuid_v4(rng)).append("\"");
    tail(scratch);
    return scratch;
  }
  // Has no sessionId, cwd or uuid, and leaves t and the parent chain unchanged.
  const std::string& summary() {
    scratch.clear();
    scratch.append("{\"type\":\"summary\",\"summary\":\"").append(prose(rng, rng.range(20, 90)));
    scratch.append("\",\"leafUuid\":\"").append(uuid_v4(rng)).append("\"}");
    return scratch;
  }
  // Stamps the current t without advancing it.
  const std::string& snapshot() {
    scratch.clear();
    scratch.append("{\"type\":\"file-history-snapshot\",\"messageId\":\"").append(uuid_v4(rng));
    scratch.append("\",\"snapshot\":{\"messageId\":\"").append(uuid_v4(rng));
    scratch.append("\",\"trackedFileBackups\":{},\"timestamp\":\"");
    append_iso(scratch, t);
    scratch.append("\"},\"isSnapshotUpdate\":false}");
    return scratch;
  }
  // A custom title is the one write_claude_session counts as pinned. Both kinds carry the session
  // id but no uuid.
  const std::string& title(bool custom) {
    scratch.clear();
    if (custom) {
      scratch.append("{\"type\":\"custom-title\",\"customTitle\":\"").append(prose(rng, rng.range(8, 60)));
    } else {
      scratch.append("{\"type\":\"ai-title\",\"aiTitle\":\"").append(prose(rng, rng.range(8, 60)));
    }
    scratch.append("\",\"sessionId\":\"").append(session).append("\"}");
    return scratch;
  }

  // One exchange: a few lines of typical size.
  void turn(Writer& w) {
    // Out of 16: 1 gives the caveat and command triple, 4 put a user message before the reply, and
    // the other 11 start directly with the assistant.
    const auto r = rng.next() % 16;
    if (r == 0) {
      w.line(meta_caveat());
      w.line(command(false));
      w.line(command(true));
      return;
    }
    if (r < 5) w.line(rng.one_in(2) ? user_text(rng.log_uniform(40, 1500)) : user_blocks(rng.log_uniform(40, 1500)));
    // Two replies in three call a tool, and only those are followed by a result of 200 to 30000
    // bytes.
    const bool tool = rng.next() % 3 != 0;
    w.line(assistant(rng.one_in(2) ? rng.log_uniform(100, 3000) : 0, rng.log_uniform(30, 2000), tool));
    if (tool) w.line(tool_result(rng.log_uniform(200, 30000)));
  }
  // A short line, to give a file many lines for little size.
  void short_line(Writer& w) {
    // Used once the size target is met but a late title is still pending, to add lines at little
    // cost in size.
    if (rng.one_in(2)) w.line(progress());
    else w.line(assistant(0, rng.range(20, 120), false));
  }
};

// Atomic because the parallel_for workers update them without a lock.
struct ClaudeTotals {
  std::atomic<std::uint64_t> records{0}, pinned{0}, files{0}, bytes{0};
};

// Ordinary sizes come from the log-normal and Huge sizes from huge_min..huge_max. HugeLine is a
// huge file holding one giant line, and SingleLine is a file that is one image line only.
enum class ClaudeKind { Ordinary, Huge, HugeLine, SingleLine };

// Every value comes from the index's own seed, drawn in a fixed order: id, project, optional
// file-name id, start time, then the lines. Adding a draw anywhere changes all later output for
// that file.
void write_claude_session(const fs::path& root, const Params& p, int index, ClaudeKind kind,
                          const std::vector<ClaudeProject>& projects, ClaudeTotals& totals,
                          std::vector<fs::path>* big_files, std::mutex& big_mutex) {
  Rng rng(seed_for(2, std::uint64_t(index)));
  const std::string id = uuid_v4(rng);
  const std::size_t proj = pick_project(rng, projects.size());
  // A few session files lie directly in the projects folder (label "default").
  const bool direct = index % 997 == 13;
  const fs::path dir = direct ? root : root / projects[proj].folder;
  // Now and then the file name differs from the id inside (a copied session).
  const bool renamed = index % 211 == 7;
  // Indexes 7, 218, 429 and so on give the file a second uuid as its name, while the lines keep
  // id.
  const std::string file_id = renamed ? uuid_v4(rng) : id;
  const fs::path path = dir / (file_id + ".jsonl");
  const std::int64_t start = kEpochMs + std::int64_t(rng.next() % std::uint64_t(kSpanMs));

  // L and the code below draw from the same generator, so the interleaving of their draws is part
  // of the output.
  ClaudeLines L{rng, id, projects[proj].cwd, start, {}, {}};
  // record says whether the file should appear as a session, and pinned whether it got a custom
  // title; both feed ClaudeTotals.
  bool record = true, pinned = false;
  {
    // Scoped so the file is closed before set_mtime runs.
    Writer w(path);
    if (kind == ClaudeKind::SingleLine) {
      // One message line with a huge screenshot inside: the first line is over the 1 MiB limit.
      L.image_result(w, p.single_line_bytes);
      // The file is still counted in files and bytes, but not as a session.
      record = false;
    } else {
      // The first line: mostly a message; newer versions start with hook progress lines; some
      // files start with a summary or a snapshot line and carry no id there (no record).
      const auto first = rng.next() % 100;
      // Out of 100: 0–2 start with a summary, 3–4 with a snapshot, 5–14 with two progress lines,
      // and 15 and up with the message directly. Values 5–7 also get the cwd-less line after their
      // progress lines.
      if (first < 3) {
        w.line(L.summary());
        record = false;
      } else if (first < 5) {
        w.line(L.snapshot());
        record = false;
      } else if (first < 15) {
        w.line(L.progress());
        w.line(L.progress());
      }
      if (first >= 5 && first < 8) {
        // cwd missing from line 1; the folder search finds it on line 2.
        L.scratch.clear();
        L.head(L.scratch, "user", false);
        L.scratch.append(",\"message\":{\"role\":\"user\",\"content\":\"").append(prose(rng, 200)).append("\"}");
        L.tail(L.scratch);
        w.line(L.scratch);
      }
      // Every file except the single-line one then has an ordinary user message that carries cwd.
      w.line(L.user_text(rng.log_uniform(30, 800)));

      std::uint64_t target;
      if (kind == ClaudeKind::Huge || kind == ClaudeKind::HugeLine) {
        target = rng.range(p.huge_min, p.huge_max);
      } else {
        // For example, at smoke scale with a normal value of 0 the target is 12 KiB, 12288 bytes.
        target = std::uint64_t(std::min(rng.log_normal(p.claude_median_kib, p.claude_sigma), p.claude_max_kib) * KiB);
      }
      // title_line is a 1-based line number from 257 to 400, or 0 when there is no late title.
      const bool title_late = rng.one_in(p.title_one_in);
      const std::uint64_t title_line = title_late ? rng.range(257, 400) : 0;
      const bool early_ai = rng.one_in(8);
      // Only ordinary files get an image. image_at is the line count, 2 to 40, at which it is
      // inserted.
      const bool image = kind == ClaudeKind::Ordinary && rng.one_in(p.base64_one_in);
      const std::uint64_t image_at = image ? rng.range(2, 40) : 0;
      bool title_done = false, image_done = false;
      // The giant line takes every byte still missing to reach the target, so the loop below runs
      // on only for a late title.
      if (kind == ClaudeKind::HugeLine) {
        // A giant line right after the opening message: the title search must not hold it.
        L.image_result(w, target - w.written());
      }
      // Keeps going until the size target is met and any late title is written, so a small file
      // with a late title grows past its target.
      while (w.written() < target || (title_late && !title_done)) {
        if (image && !image_done && w.lines() >= image_at) {
          L.image_result(w, rng.range(p.base64_min, p.base64_max));
          image_done = true;
        }
        // Fires only when a pass starts with exactly 5 lines written; a turn that jumps from 4 to
        // 6 lines skips it.
        if (early_ai && w.lines() == 5) w.line(L.title(false));
        if (title_late && !title_done && w.lines() + 1 >= title_line) {
          const bool custom = rng.next() % 3 != 0;
          w.line(L.title(custom));
          // Only a custom title pins the session.
          pinned = pinned || custom;
          // Sometimes renamed again later.
          if (custom && rng.one_in(4)) w.line(L.title(true));
          title_done = true;
          // Skips the turn for this pass, so the next pass checks against the new line count.
          continue;
        }
        if (w.written() >= target) L.short_line(w);
        else L.turn(w);
      }
    }
    // written() already includes any bytes still in the buffer, so this is the final file size.
    totals.bytes += w.written();
  }
  // The file's modification time is the last message's time.
  set_mtime(path, L.t);
  // One ordinary file in 20 gets a transcript in a folder named after the file id. It is not
  // counted in files or bytes, and its time is left as written.
  if (rng.one_in(20) && kind == ClaudeKind::Ordinary) {
    // A sub-agent transcript beside the session (never a session of its own).
    const fs::path sub = dir / file_id / "subagents";
    make_dirs(sub);
    Writer w(sub / ("agent-a" + std::to_string(rng.next() % 100000) + ".jsonl"));
    // S restarts the clock at start with a new parent chain, but keeps drawing from the same
    // generator.
    ClaudeLines S{rng, id, projects[proj].cwd, start, {}, {}};
    const std::uint64_t size = rng.log_uniform(8 * KiB, 80 * KiB);
    while (w.written() < size) S.turn(w);
  }
  // files counts every top-level file; records and pinned count only files expected as sessions,
  // so a pinned file with no record is left out.
  if (record) ++totals.records;
  if (record && pinned) ++totals.pinned;
  ++totals.files;
  // Only these two kinds are linked into the bigline home. The mutex guards the shared vector
  // against concurrent workers.
  if (kind == ClaudeKind::SingleLine || kind == ClaudeKind::HugeLine) {
    std::lock_guard lock(big_mutex);
    big_files->push_back(path);
  }
}

// ---- Codex --------------------------------------------------------------------------------------

struct CodexThread {
  // A version 7 uuid built from created_ms.
  std::string id;
  fs::path path;
  // In milliseconds; the bookkeeping stores them as seconds.
  std::int64_t created_ms = 0, updated_ms = 0;
  std::string cwd;
  std::string title;
};

// Works like ClaudeLines: s is rebuilt on every call, so each returned reference is valid only
// until the next call.
struct CodexLines {
  Rng& rng;
  std::int64_t t;
  std::string s;

  // Clears s and moves the clock 0.2 to 30 seconds forward before stamping the line.
  void head(const char* type) {
    s.clear();
    s.append("{\"timestamp\":\"");
    t += std::int64_t(rng.range(200, 30000));
    append_iso(s, t);
    s.append("\",\"type\":\"").append(type).append("\",\"payload\":");
  }
  // The payload's timestamp equals the outer one, because t does not move again.
  const std::string& meta(const std::string& id, const std::string& cwd, std::uint64_t size) {
    head("session_meta");
    s.append("{\"id\":\"").append(id).append("\",\"timestamp\":\"");
    append_iso(s, t);
    s.append("\",\"cwd\":\"").append(cwd);
    s.append("\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.98.0\",\"instructions\":null,\"source\":\"cli\","
             "\"model_provider\":\"openai\",\"base_instructions\":{\"text\":\"");
    // Leaves about 200 bytes for the git block that follows so the line ends near size. For
    // example, size 10240 with s at 400 bytes gives room 9640. When size is too small for that, 64
    // bytes are used.
    const std::size_t room = size > s.size() + 200 ? size - s.size() - 200 : 64;
    // The slice can run past room up to the next cut, so the line may exceed size by a word.
    s.append(pools().words.slice(rng, room));
    s.append("\"},\"git\":{\"commit_hash\":\"");
    for (int i = 0; i < 40; ++i) s.push_back(kHex[rng.next() & 15]);
    s.append("\",\"branch\":\"main\",\"repository_url\":\"git@github.com:ana/app.git\"}}}");
    return s;
  }
  const std::string& user_item(std::string_view text) {
    head("response_item");
    s.append("{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"");
    s.append(text).append("\"}]}}");
    return s;
  }
  // cwd goes into the text as it is, so it must already be JSON-escaped.
  const std::string& environment(const std::string& cwd) {
    std::string text = "<environment_context>\\n  <cwd>" + cwd +
                       "</cwd>\\n  <approval_policy>on-request</approval_policy>\\n  <sandbox_mode>workspace-write"
                       "</sandbox_mode>\\n  <shell>bash</shell>\\n</environment_context>";
    return user_item(text);
  }
  const std::string& agents_md(const std::string& cwd) {
    std::string text = "# AGENTS.md instructions for " + cwd + "\\n\\n<INSTRUCTIONS>\\n";
    text.append(pools().words.slice(rng, rng.range(500, 6000)));
    text.append("\\n</INSTRUCTIONS>");
    return user_item(text);
  }
  // The event form of the user's words; the caller also writes user_item with the same text.
  const std::string& event_user(std::string_view text) {
    head("event_msg");
    s.append("{\"type\":\"user_message\",\"message\":\"").append(text).append("\",\"images\":[]}}");
    return s;
  }
  const std::string& turn_context(const std::string& cwd) {
    head("turn_context");
    s.append("{\"cwd\":\"").append(cwd).append("\",\"approval_policy\":\"on-request\",\"sandbox_policy\":{\"mode\":"
                                              "\"workspace-write\"},\"model\":\"gpt-5-codex\",\"effort\":\"medium\","
                                              "\"summary\":\"auto\"}}");
    return s;
  }
  // Summary prose plus 800 to 12000 base64 bytes, starting within the first 400000 bytes of the
  // pool.
  const std::string& reasoning() {
    head("response_item");
    s.append("{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"");
    s.append(prose(rng, rng.log_uniform(50, 1500)));
    s.append("\"}],\"content\":null,\"encrypted_content\":\"");
    s.append(std::string_view(pools().base64).substr(rng.range(0, 100000) * 4, rng.range(200, 3000) * 4));
    s.append("\"}}");
    return s;
  }
  const std::string& function_call() {
    head("response_item");
    s.append("{\"type\":\"function_call\",\"name\":\"shell\",\"arguments\":\"{\\\"command\\\":[\\\"bash\\\",\\\"-lc\\\","
             "\\\"rg -n scan src | head -");
    s.append(std::to_string(rng.range(10, 500)));
    s.append("\\\"],\\\"workdir\\\":\\\"/home/ana/src\\\"}\",\"call_id\":\"call_");
    for (int i = 0; i < 24; ++i) s.push_back(kHex[rng.next() & 15]);
    s.append("\"}}");
    return s;
  }
  // The output field holds JSON that is itself inside a JSON string, so the pool text is escaped a
  // second time.
  const std::string& function_output(std::uint64_t length) {
    head("response_item");
    s.append("{\"type\":\"function_call_output\",\"call_id\":\"call_");
    for (int i = 0; i < 24; ++i) s.push_back(kHex[rng.next() & 15]);
    s.append("\",\"output\":\"{\\\"output\\\":\\\"");
    // The tool's output is itself JSON inside the string: escape the pool's escapes once more.
    const std::string_view text = output_text(rng, length);
    // For example, a backslash-quote escape in the pool becomes backslash, backslash, backslash,
    // quote. All other bytes, multibyte ones included, pass through unchanged.
    for (char c : text) {
      if (c == '\\' || c == '"') s.push_back('\\');
      s.push_back(c);
    }
    s.append("\\\",\\\"metadata\\\":{\\\"exit_code\\\":0,\\\"duration_seconds\\\":0.4}}\"}}");
    return s;
  }
  const std::string& assistant() {
    head("response_item");
    s.append("{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"");
    s.append(prose(rng, rng.log_uniform(50, 3000))).append("\"}]}}");
    return s;
  }
  const std::string& token_count() {
    head("event_msg");
    s.append("{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":");
    s.append(std::to_string(rng.range(1000, 900000)));
    s.append(",\"cached_input_tokens\":3072,\"output_tokens\":812,\"reasoning_output_tokens\":448,\"total_tokens\":");
    s.append(std::to_string(rng.range(1000, 900000))).append("}},\"rate_limits\":null}}");
    return s;
  }
  // With big_output 0 the output is 300 to 20000 bytes; any other value forces that size.
  void turn(Writer& w, std::uint64_t big_output) {
    w.line(reasoning());
    w.line(function_call());
    w.line(function_output(big_output ? big_output : rng.log_uniform(300, 20000)));
    if (rng.one_in(3)) w.line(assistant());
    if (rng.one_in(2)) w.line(token_count());
  }
};

// Live and archived rollouts use seed kinds 3 and 4, so index 0 of each differs. created_ms drives
// the id, the file name and, for live rollouts, the folder.
CodexThread write_codex_session(const fs::path& codex, const Params& p, int index, bool archived, bool huge,
                                std::atomic<std::uint64_t>& bytes) {
  Rng rng(seed_for(archived ? 4 : 3, std::uint64_t(index)));
  CodexThread th;
  th.created_ms = kEpochMs + std::int64_t(rng.next() % std::uint64_t(kSpanMs));
  th.id = uuid_v7(rng, th.created_ms);
  const Civil c = civil_from_ms(th.created_ms);
  char name[96];
  // The creation time uses '-' in place of ':' and ends in '-', so the id follows directly.
  std::snprintf(name, sizeof name, "rollout-%04d-%02d-%02dT%02d-%02d-%02d-", c.y, c.m, c.d, c.hh, c.mm, c.ss);
  fs::path dir;
  if (archived) {
    dir = codex / "archived_sessions";
  } else {
    char sub[32];
    std::snprintf(sub, sizeof sub, "%04d/%02d/%02d", c.y, c.m, c.d);
    // Live rollouts go into year/month/day folders; archived ones lie flat in one folder.
    dir = codex / "sessions" / sub;
  }
  make_dirs(dir);
  th.path = dir / (std::string(name) + th.id + ".jsonl");
  th.cwd = "/home/ana/src/app-" + std::to_string(rng.next() % 60);
  // The C++ literal leaves two backslashes in the string at each place, which is the JSON-escaped
  // form of one backslash.
  if (index % 113 == 5) th.cwd = "C:\\\\work\\\\viewer";
  // Drawn before the file is opened; the same text is written twice below, as an event and as a
  // message.
  const std::string_view ask = prose(rng, rng.log_uniform(20, 400));
  th.title = std::string(prose(rng, rng.range(10, 60)));

  CodexLines L{rng, th.created_ms, {}};
  {
    Writer w(th.path);
    // The first line's size is drawn on a log scale from meta_min..meta_max.
    w.line(L.meta(th.id, th.cwd, rng.log_uniform(p.meta_min, p.meta_max)));
    w.line(L.environment(th.cwd));
    if (rng.one_in(2)) w.line(L.agents_md(th.cwd));
    w.line(L.event_user(ask));
    w.line(L.user_item(ask));
    w.line(L.turn_context(th.cwd));
    const std::uint64_t target =
        huge ? rng.range(p.codex_huge_min, p.codex_huge_max)
             : std::uint64_t(std::min(rng.log_normal(p.codex_median_kib, p.codex_sigma), p.codex_max_kib) * KiB);
    while (w.written() < target) {
      // Huge rollouts use outputs of 200 KiB to 2 MiB per turn, so they reach their target in far
      // fewer lines.
      L.turn(w, huge ? rng.log_uniform(200 * KiB, 2 * MiB) : 0);
      // After a turn, one time in 12, another user message follows in both forms.
      if (rng.one_in(12)) {
        const std::string_view more = prose(rng, rng.log_uniform(20, 300));
        w.line(L.event_user(more));
        w.line(L.user_item(more));
      }
    }
    // Shared by all workers, hence atomic.
    bytes += w.written();
  }
  // The last line's time, stored for the database and matched by the file's modification time.
  th.updated_ms = L.t;
  set_mtime(th.path, L.t);
  return th;
}

// Any error ends the process with sqlite's message.
void sql_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "corpus: sqlite: %s\n", err ? err : "?");
    std::exit(1);
  }
}

// The bookkeeping beside the rollouts: state database with pins, global state file, session index.
std::size_t write_codex_bookkeeping(const fs::path& codex, const std::vector<CodexThread>& threads) {
  // One generator serves the whole pass: database pins, log rows, global pins and index lines draw
  // from it in that order.
  Rng rng(seed_for(5, 0));
  // Marks a thread pinned by either source, so a thread pinned in both counts once in the result.
  std::vector<bool> pinned(threads.size(), false);
  sqlite3* db = nullptr;
  const fs::path db_path = codex / "state_5.sqlite";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "corpus: cannot create %s\n", db_path.c_str());
    std::exit(1);
  }
  // The TRUNCATE checkpoint at the end moves the log's contents into the database file and empties
  // the log.
  sql_exec(db, "PRAGMA journal_mode=WAL");
  sql_exec(db,
           "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL, "
           "updated_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT 'cli', model_provider TEXT, cwd TEXT, "
           "title TEXT, sandbox_policy TEXT, approval_mode TEXT, tokens_used INTEGER NOT NULL DEFAULT 0, "
           "archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER, git_sha TEXT, git_branch TEXT, "
           "is_pinned INTEGER NOT NULL DEFAULT 0)");
  sql_exec(db, "CREATE TABLE logs (id INTEGER PRIMARY KEY, ts INTEGER, level TEXT, message TEXT)");
  // One transaction around all inserts, so the rows commit together instead of once per row.
  sql_exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO threads (id, rollout_path, created_at, updated_at, cwd, title, archived, is_pinned) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &st, nullptr);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const CodexThread& th = threads[i];
    const bool pin = rng.one_in(50);
    pinned[i] = pinned[i] || pin;
    // With SQLITE_STATIC, sqlite uses these buffers without copying; they belong to threads, which
    // outlives each step.
    sqlite3_bind_text(st, 1, th.id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, th.path.c_str(), -1, SQLITE_STATIC);
    // Times are stored as whole seconds.
    sqlite3_bind_int64(st, 3, th.created_ms / 1000);
    sqlite3_bind_int64(st, 4, th.updated_ms / 1000);
    sqlite3_bind_text(st, 5, th.cwd.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, th.title.c_str(), -1, SQLITE_STATIC);
    // The archived flag comes from whether the path contains the archived_sessions folder.
    sqlite3_bind_int(st, 7, th.path.string().find("archived_sessions") != std::string::npos ? 1 : 0);
    sqlite3_bind_int(st, 8, pin ? 1 : 0);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "corpus: insert: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    // reset lets the statement run again, and the next binds replace the old values.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "INSERT INTO logs (ts, level, message) VALUES (?1, 'INFO', ?2)", -1, &st, nullptr);
  // Six log rows per thread, e.g. 3040 threads at full scale give 18240 rows, with ts rising one
  // second per row from kEpochMs.
  for (std::size_t i = 0; i < threads.size() * 6; ++i) {
    const std::string_view msg = pools().words.slice(rng, rng.range(40, 400));
    sqlite3_bind_int64(st, 1, kEpochMs / 1000 + std::int64_t(i));
    // msg points into the static pool, which lives for the whole run.
    sqlite3_bind_text(st, 2, msg.data(), int(msg.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sql_exec(db, "COMMIT");
  sql_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);

  {
    // Written with add, not line, because the file is one JSON object that ends with its own line
    // feed.
    Writer w(codex / ".codex-global-state.json");
    std::string s = "{\"pinned-thread-ids\":[";
    bool first = true;
    for (std::size_t i = 0; i < threads.size(); ++i) {
      // One thread in 150 is pinned here, on top of the database pins.
      if (!rng.one_in(150)) continue;
      pinned[i] = true;
      if (!first) s.push_back(',');
      s.append("\"").append(threads[i].id).append("\"");
      first = false;
    }
    s.append("],\"thread-titles\":{");
    // Every third thread from index 0 gets a title entry; titles are pool text and need no
    // escaping.
    for (std::size_t i = 0; i < threads.size(); i += 3) {
      if (i) s.push_back(',');
      s.append("\"").append(threads[i].id).append("\":\"").append(threads[i].title).append("\"");
    }
    s.append("},\"window-state\":{\"x\":120,\"y\":80,\"width\":1440,\"height\":900},\"recent-workspaces\":[");
    // 200 fixed workspace paths, whatever the thread count.
    for (int i = 0; i < 200; ++i) s.append(i ? "," : "").append("\"/home/ana/src/app-" + std::to_string(i) + "\"");
    s.append("]}\n");
    w.add(s);
  }
  {
    Writer w(codex / "session_index.jsonl");
    std::string s;
    for (std::size_t i = 0; i < threads.size(); ++i) {
      // One thread in three gets no index line.
      if (rng.one_in(3)) continue;
      // emit reuses s and draws a fresh name each time, so a thread's two lines name it
      // differently.
      const auto emit = [&](std::int64_t at) {
        s.clear();
        s.append("{\"id\":\"").append(threads[i].id).append("\",\"thread_name\":\"");
        s.append(prose(rng, rng.range(10, 80))).append("\",\"updated_at\":\"");
        append_iso(s, at);
        s.append("\"}");
        w.line(s);
      };
      // The first line carries the thread's last update time.
      emit(threads[i].updated_ms);
      if (rng.one_in(10)) emit(threads[i].updated_ms + 60000);  // renamed later, appended
    }
  }
  // Threads pinned in the database, the global state, or both.
  return std::size_t(std::count(pinned.begin(), pinned.end(), true));
}

// ---- driver -------------------------------------------------------------------------------------

template <class F>
void parallel_for(int count, int threads, F f) {
  // A shared counter hands out indexes, so a thread that finishes small files early takes more of
  // them; each index runs exactly once.
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // Each thread stops once fetch_add passes count. f must allow concurrent calls.
      for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) f(i);
    });
  // Joining before returning keeps next and f, which the workers capture by reference, alive while
  // they run.
  for (auto& th : pool) th.join();
}

// Exit code 2 for bad arguments.
int usage() {
  std::fprintf(stderr, "usage: kestrove_bench_scan_corpus --scale full|smoke (--describe | --out DIR [--threads N])\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Params* p = nullptr;
  bool describe_only = false;
  fs::path out;
  // hardware_concurrency may report 0, so the default is clamped to 1..8.
  int threads = int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--scale" && i + 1 < argc) {
      const std::string_view s = argv[++i];
      // An unknown scale name fails at once.
      p = s == "full" ? &kFull : s == "smoke" ? &kSmoke : nullptr;
      if (!p) return usage();
    } else if (a == "--describe") {
      describe_only = true;
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      // A zero, negative or non-numeric count becomes 1.
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      return usage();
    }
  }
  if (!p) return usage();
  // --describe needs only --scale and writes no files.
  if (describe_only) {
    std::printf("%s\n", describe(*p).c_str());
    return 0;
  }
  if (out.empty()) return usage();

  // Builds the pools on this thread before any worker starts, so no worker waits on the static
  // initialization.
  pools();
  const fs::path home = out / "home";
  const fs::path projects_root = home / ".claude" / "projects";
  const std::vector<ClaudeProject> projects = claude_projects(p->claude_projects);
  // All project folders, and projects_root with them, exist before the workers write into them.
  for (const auto& pr : projects) make_dirs(projects_root / pr.folder);

  // The special files take the first indexes: the single-line file, then the huge ones (the first
  // of which holds one giant line).
  ClaudeTotals claude;
  std::vector<fs::path> big;
  std::mutex big_mutex;
  // At full scale, index 0 is the single-line file, 1 the giant-line huge file, 2–4 the other huge
  // files and the rest ordinary. At smoke scale, index 1 is the only huge file and also the
  // giant-line one.
  parallel_for(p->claude_sessions, threads, [&](int i) {
    ClaudeKind kind = ClaudeKind::Ordinary;
    if (i == 0 && p->single_line_bytes > 0) kind = ClaudeKind::SingleLine;
    else if (i >= 1 && i <= p->huge_files) kind = i == 1 ? ClaudeKind::HugeLine : ClaudeKind::Huge;
    write_claude_session(projects_root, *p, i, kind, projects, claude, &big, big_mutex);
  });

  const fs::path codex = home / ".codex";
  make_dirs(codex / "sessions");
  make_dirs(codex / "archived_sessions");
  // One slot per rollout, live first, then archived. Each worker fills only its own slot, so no
  // lock is needed.
  std::vector<CodexThread> codex_threads(std::size_t(p->codex_sessions + p->codex_archived));
  std::atomic<std::uint64_t> codex_bytes{0};
  parallel_for(int(codex_threads.size()), threads, [&](int i) {
    const bool archived = i >= p->codex_sessions;
    // Archived indexes count from 0 again; seed kind 4 keeps them apart from live ones.
    const int index = archived ? i - p->codex_sessions : i;
    // Only the first codex_huge_files live rollouts are huge.
    const bool huge = !archived && index < p->codex_huge_files;
    codex_threads[std::size_t(i)] = write_codex_session(codex, *p, index, archived, huge, codex_bytes);
  });
  // Runs after every rollout exists, since it needs each path and final updated_ms.
  const std::size_t codex_pinned = write_codex_bookkeeping(codex, codex_threads);

  // A second home holding only the files with giant lines (hard links), to measure the scanner's
  // memory on them alone.
  const fs::path big_projects = out / "home-bigline" / ".claude" / "projects" / "-home-ana-src-bigline";
  // Hard links need the same filesystem as out/home. link fails if the name already exists, as on
  // a rerun into the same folder, and die then ends the run.
  make_dirs(big_projects);
  for (const fs::path& f : big) {
    // File names are uuids, so links from different project folders do not collide.
    const fs::path link = big_projects / f.filename();
    if (::link(f.c_str(), link.c_str()) != 0) die("link " + link.string());
  }

  // claude_sessions counts only files expected as sessions, while claude_files counts every
  // top-level file.
  FILE* e = std::fopen((out / "expected.txt").c_str(), "w");
  if (!e) die("expected.txt");
  std::fprintf(e, "claude_files %llu\nclaude_sessions %llu\nclaude_pinned %llu\nclaude_bytes_written %llu\n",
               (unsigned long long)claude.files.load(), (unsigned long long)claude.records.load(),
               (unsigned long long)claude.pinned.load(), (unsigned long long)claude.bytes.load());
  std::fprintf(e, "codex_sessions %llu\ncodex_pinned %llu\ncodex_bytes_written %llu\n",
               (unsigned long long)codex_threads.size(), (unsigned long long)codex_pinned,
               (unsigned long long)codex_bytes.load());
  // 2 at both scales: the single-line file and the giant-line file.
  std::fprintf(e, "bigline_files %llu\n", (unsigned long long)big.size());
  if (std::fclose(e) != 0) die("expected.txt");
  return 0;
}
