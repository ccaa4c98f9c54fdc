// The scanner's look at raw line bytes before any parse: the few marks that can make a line
// matter, found many places at a time.
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "jsonl_scanner_internal.hpp"

namespace kestrove {

namespace {

// The marks of `m`, tested exactly at one place of `s`.
struct Marks {
  std::string_view s;
  LineMarks m;
  bool title_at(std::size_t i) const {
    if (i + 6 > s.size() || std::memcmp(s.data() + i, "Title\"", 6) != 0) return false;
    return (i >= 7 && std::memcmp(s.data() + i - 7, "\"custom", 7) == 0) ||
           (i >= 3 && std::memcmp(s.data() + i - 3, "\"ai", 3) == 0);
  }
  bool user_at(std::size_t i) const { return i + 6 <= s.size() && std::memcmp(s.data() + i, "\"user\"", 6) == 0; }
  bool cwd_at(std::size_t i) const { return i + 5 <= s.size() && std::memcmp(s.data() + i, "\"cwd\"", 5) == 0; }
  bool escape_at(std::size_t i) const {
    const char* p = s.data() + i;
    return i + 6 <= s.size() && p[0] == '\\' && p[1] == 'u' && p[2] == '0' && p[3] == '0' && p[4] >= '4' && p[4] <= '7';
  }
  bool any_at(std::size_t i) const {
    return title_at(i) ||
           (m.in_window && (escape_at(i) || (m.want_user && user_at(i)) || (m.want_cwd && cwd_at(i))));
  }
  // The first place `mask` marks from `base` on where a mark begins, as a bit number; `width`
  // when there is none.
  unsigned first_in(std::size_t base, std::uint64_t mask, unsigned width) const {
    for (; mask != 0; mask &= mask - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(mask));
      if (any_at(base + bit)) return bit;
    }
    return width;
  }
};

// The bytes a vector form reads beyond the places it looks at: a mark's second byte lies up to
// five places after its first.
constexpr std::size_t kLookahead = 5;

// The mark sets a vector loop is made for, so that its body holds only the compares of its set.
enum MarkSet : unsigned { kTitleOnly = 0, kWindow = 1, kUser = 2, kCwd = 4 };
[[maybe_unused]] constexpr unsigned mark_set(const LineMarks& m) {
  return m.in_window ? kWindow | (m.want_user ? kUser : 0u) | (m.want_cwd ? kCwd : 0u) : kTitleOnly;
}

// Each vector form gives, for the 64 places from `p` on, a bit for each place where a mark of
// `Set` may begin (its first byte and one other match: `Title"` a capital T with a quote five
// places on, an escape a backslash and "u", "user" a quote, "u" and a quote, "cwd" a quote, "c"
// and a quote four places on) and, with `LineFeeds`, a bit for each line feed. They read
// p[0, 64 + 5).
struct Places {
  std::uint64_t hits;
  std::uint64_t line_feeds;
};

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i load32(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
__attribute__((target("avx2"))) inline __m256i is32(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
__attribute__((target("avx2"))) inline std::uint64_t mask32(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

template <unsigned Set, bool LineFeeds>
__attribute__((target("avx2"))) inline Places places_avx2(const char* p) {
  Places out{0, 0};
  for (int half = 0; half < 2; ++half, p += 32) {
    const __m256i at0 = load32(p), at1 = load32(p + 1), at5 = load32(p + 5);
    const __m256i quote5 = is32(at5, '"');
    __m256i hits = _mm256_and_si256(is32(at0, 'T'), quote5);
    if constexpr ((Set & kWindow) != 0) {
      const __m256i u1 = is32(at1, 'u');
      hits = _mm256_or_si256(hits, _mm256_and_si256(is32(at0, '\\'), u1));
      if constexpr ((Set & kUser) != 0) {
        hits = _mm256_or_si256(hits, _mm256_and_si256(is32(at0, '"'), _mm256_and_si256(u1, quote5)));
      }
      if constexpr ((Set & kCwd) != 0) {
        hits = _mm256_or_si256(hits, _mm256_and_si256(is32(at0, '"'), _mm256_and_si256(is32(at1, 'c'), is32(load32(p + 4), '"'))));
      }
    }
    out.hits |= mask32(hits) << (32 * half);
    if constexpr (LineFeeds) out.line_feeds |= mask32(is32(at0, '\n')) << (32 * half);
  }
  return out;
}

__attribute__((target("avx512bw"))) inline __m512i load64(const char* at) { return _mm512_loadu_si512(at); }
__attribute__((target("avx512bw"))) inline std::uint64_t is64(__m512i v, char c) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
}

template <unsigned Set, bool LineFeeds>
__attribute__((target("avx512bw"))) inline Places places_avx512(const char* p) {
  const __m512i at0 = load64(p), at1 = load64(p + 1), at5 = load64(p + 5);
  const std::uint64_t quote5 = is64(at5, '"');
  std::uint64_t hits = is64(at0, 'T') & quote5;
  if constexpr ((Set & kWindow) != 0) {
    const std::uint64_t u1 = is64(at1, 'u');
    hits |= is64(at0, '\\') & u1;
    if constexpr ((Set & kUser) != 0) hits |= is64(at0, '"') & u1 & quote5;
    if constexpr ((Set & kCwd) != 0) hits |= is64(at0, '"') & is64(at1, 'c') & is64(load64(p + 4), '"');
  }
  return {hits, LineFeeds ? is64(at0, '\n') : 0};
}

// The blocks of `for_each_block` on one vector form, in a function of its target so that the form
// and `block` are inlined into the loop; `block` is called only for a block that holds a place.
template <unsigned Set, bool LineFeeds, class Block>
__attribute__((target("avx2"))) std::size_t avx2_blocks(std::string_view s, Block& block) {
  std::size_t i = 0;
  for (; i + 64 + kLookahead <= s.size(); i += 64) {
    const Places places = places_avx2<Set, LineFeeds>(s.data() + i);
    if ((places.hits | places.line_feeds) != 0 && !block(i, 64u, places.hits, places.line_feeds)) break;
  }
  return i;
}

template <unsigned Set, bool LineFeeds, class Block>
__attribute__((target("avx512bw"))) std::size_t avx512_blocks(std::string_view s, Block& block) {
  std::size_t i = 0;
  for (; i + 64 + kLookahead <= s.size(); i += 64) {
    const Places places = places_avx512<Set, LineFeeds>(s.data() + i);
    if ((places.hits | places.line_feeds) != 0 && !block(i, 64u, places.hits, places.line_feeds)) break;
  }
  return i;
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
bool has_avx512() {
  static const bool avx512 = __builtin_cpu_supports("avx512bw");
  return avx512;
}

template <unsigned Set, bool LineFeeds, class Block>
std::size_t wide_blocks(std::string_view s, TitleFilterWidth width, Block& block) {
  if (width == TitleFilterWidth::Widest && has_avx512()) return avx512_blocks<Set, LineFeeds>(s, block);
  if (width == TitleFilterWidth::Widest || width == TitleFilterWidth::ThirtyTwo) {
    if (has_avx2()) return avx2_blocks<Set, LineFeeds>(s, block);
  }
  return 0;
}
#endif

#if defined(__SSE2__)
inline __m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
inline __m128i is16(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// The 16 places from `p` on, as the wider forms see them; reads p[0, 16 + 5).
inline Places places_sse2(const char* p, const LineMarks m) {
  const __m128i at0 = load16(p), at1 = load16(p + 1), at5 = load16(p + 5);
  const __m128i quote5 = is16(at5, '"');
  __m128i hits = _mm_and_si128(is16(at0, 'T'), quote5);
  if (m.in_window) {
    const __m128i u1 = is16(at1, 'u');
    hits = _mm_or_si128(hits, _mm_and_si128(is16(at0, '\\'), u1));
    if (m.want_user) hits = _mm_or_si128(hits, _mm_and_si128(is16(at0, '"'), _mm_and_si128(u1, quote5)));
    if (m.want_cwd) hits = _mm_or_si128(hits, _mm_and_si128(is16(at0, '"'), _mm_and_si128(is16(at1, 'c'), is16(load16(p + 4), '"'))));
  }
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(hits)), static_cast<std::uint32_t>(_mm_movemask_epi8(is16(at0, '\n')))};
}
#endif

// Calls `block(i, width, places, line_feeds)` for the blocks of places from 0 on that the widest
// allowed vector form covers and that hold a place (or, with `LineFeeds`, a line feed), while it
// returns true; returns the first place not covered (or the block where `block` stopped).
template <bool LineFeeds, class Block>
std::size_t for_each_block(std::string_view s, const LineMarks m, TitleFilterWidth width, Block&& block) {
  std::size_t i = 0;
  bool stopped = false;
  auto step = [&](std::size_t at, unsigned w, std::uint64_t hits, std::uint64_t line_feeds) {
    stopped = !block(at, w, hits, line_feeds);
    return !stopped;
  };
#if defined(__x86_64__)
  if (width != TitleFilterWidth::Sixteen && width != TitleFilterWidth::OneByOne) {
    switch (mark_set(m)) {
      case kTitleOnly:
        i = wide_blocks<kTitleOnly, LineFeeds>(s, width, step);
        break;
      case kWindow:
        i = wide_blocks<kWindow, LineFeeds>(s, width, step);
        break;
      case kWindow | kUser:
        i = wide_blocks<kWindow | kUser, LineFeeds>(s, width, step);
        break;
      case kWindow | kCwd:
        i = wide_blocks<kWindow | kCwd, LineFeeds>(s, width, step);
        break;
      default:
        i = wide_blocks<kWindow | kUser | kCwd, LineFeeds>(s, width, step);
        break;
    }
    if (stopped) return i;
  }
#endif
#if defined(__SSE2__)
  if (width != TitleFilterWidth::OneByOne) {
    for (; i + 16 + kLookahead <= s.size(); i += 16) {
      const Places places = places_sse2(s.data() + i, m);
      if (!step(i, 16u, places.hits, LineFeeds ? places.line_feeds : 0)) break;
    }
  }
#endif
  return i;
}

}  // namespace

// Whether a line of the title search is worth parsing: its raw text holds "customTitle" or
// "aiTitle" with their quotes or, inside the window, the string "user" with its quotes (while
// `want_user`: every user-message test needs it) or an escaped letter, which can spell either
// (an escaped letter after an escaped backslash counts too: such a line is parsed to no effect).
// One pass over the line: a two-byte filter on many places at a time finds the few worth
// comparing; their capital T and "\u" are rare in these files.
bool title_line_worth_parsing(std::string_view s, bool in_window, bool want_user, TitleFilterWidth width) {
  const Marks marks{s, LineMarks{in_window, want_user, false}};
  bool found = false;
  std::size_t i = for_each_block<false>(s, marks.m, width, [&](std::size_t at, unsigned w, std::uint64_t hits, std::uint64_t) {
    found = hits != 0 && marks.first_in(at, hits, w) != w;
    return !found;
  });
  if (found) return true;
  for (; i < s.size(); ++i) {
    if (marks.any_at(i)) return true;
  }
  return false;
}

QuietLines quiet_lines(std::string_view s, const LineMarks& m, std::uint64_t max_lines, std::uint64_t max_bytes,
                       TitleFilterWidth width) {
  const Marks marks{s, m};
  QuietLines q;
  // The line that ends with the line feed at `at`, when the limits let it pass.
  const auto pass = [&](std::size_t at) {
    if (q.lines == max_lines || at + 1 > max_bytes) {
      q.stop = true;
      return false;
    }
    ++q.lines;
    q.bytes = at + 1;
    return true;
  };
  std::size_t i = for_each_block<true>(s, m, width, [&](std::size_t at, unsigned w, std::uint64_t hits, std::uint64_t lf) {
    const unsigned first = hits != 0 ? marks.first_in(at, hits, w) : w;
    // The line feeds before the first mark end lines that hold none.
    std::uint64_t ends = first != w ? lf & ((std::uint64_t{1} << first) - 1) : lf;
    if (ends != 0) {
      const auto count = static_cast<std::uint64_t>(__builtin_popcountll(ends));
      const std::size_t last = at + 63 - static_cast<std::size_t>(__builtin_clzll(ends));
      if (q.lines + count <= max_lines && last + 1 <= max_bytes) {
        q.lines += count;
        q.bytes = last + 1;
      } else {
        for (; ends != 0; ends &= ends - 1) {
          if (!pass(at + static_cast<std::size_t>(__builtin_ctzll(ends)))) return false;
        }
      }
    }
    if (first != w) q.stop = true;
    return !q.stop;
  });
  if (q.stop) return q;
  for (; i < s.size(); ++i) {
    if (s[i] == '\n') {
      if (!pass(i)) return q;
    } else if (marks.any_at(i)) {
      q.stop = true;
      return q;
    }
  }
  return q;
}

namespace {

#if defined(__x86_64__)
// The AVX2 blocks of `json_text_facts`: the places of NUL bytes and of a backslash followed by
// "u" and "d" or "D". Reads s[i, i + 34) per block.
__attribute__((target("avx2"))) std::size_t json_facts_avx2(std::string_view s, JsonTextFacts& facts) {
  const char* const data = s.data();
  std::size_t i = 0;
  __m256i nul = _mm256_setzero_si256(), escape = _mm256_setzero_si256();
  for (; i + 32 + 2 <= s.size(); i += 32) {
    const __m256i at0 = load32(data + i);
    nul = _mm256_or_si256(nul, is32(at0, '\0'));
    const __m256i d = is32(_mm256_or_si256(load32(data + i + 2), _mm256_set1_epi8(0x20)), 'd');
    escape = _mm256_or_si256(escape, _mm256_and_si256(_mm256_and_si256(is32(at0, '\\'), is32(load32(data + i + 1), 'u')), d));
  }
  facts.nul = mask32(nul) != 0;
  facts.surrogate_escape = mask32(escape) != 0;
  return i;
}
#endif

}  // namespace

JsonTextFacts json_text_facts(std::string_view s, TitleFilterWidth width) {
  JsonTextFacts facts;
  std::size_t i = 0;
#if defined(__x86_64__)
  if ((width == TitleFilterWidth::Widest || width == TitleFilterWidth::ThirtyTwo) && has_avx2()) {
    i = json_facts_avx2(s, facts);
  }
#endif
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\0') facts.nul = true;
    if (c == '\\' && i + 2 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
      facts.surrogate_escape = true;
    }
  }
  return facts;
}

const char* find_title_candidate(const char* p, const char* end, TitleFilterWidth width) {
  constexpr std::string_view kTail = "Title\"";
  const std::string_view s(p, static_cast<std::size_t>(end - p));
  const char* found = nullptr;
  // Past the window only `Title"` counts; its first byte and its quote are what the vector forms
  // look for.
  const LineMarks m{false, false, false};
  std::size_t i = for_each_block<false>(s, m, width, [&](std::size_t at, unsigned, std::uint64_t hits, std::uint64_t) {
    for (; hits != 0; hits &= hits - 1) {
      const char* c = p + at + static_cast<std::size_t>(__builtin_ctzll(hits));
      if (std::memcmp(c, kTail.data(), kTail.size()) == 0) {
        found = c;
        return false;
      }
    }
    return true;
  });
  if (found != nullptr) return found;
  for (p += i; static_cast<std::size_t>(end - p) >= kTail.size(); ++p) {
    p = static_cast<const char*>(std::memchr(p, 'T', static_cast<std::size_t>(end - p) - (kTail.size() - 1)));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p + 1, kTail.data() + 1, kTail.size() - 1) == 0) return p;
  }
  return nullptr;
}

}  // namespace kestrove
