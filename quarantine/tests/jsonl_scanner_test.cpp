/*
 * Checks the session scanner from its lowest layer up. First the line reader: chunk sizes, byte
 * limits, UTF-8 checks, a FileStart shared by several readers, a ReadBuffer kept from file to
 * file, and long lines kept, cut or given up. Then the JSON line contract and its trimmed parses,
 * the text helpers behind titles, short ids and labels, and whole scans over a FakeHome whose
 * clock can be moved and whose platform operations can be counted, recorded or made to fail. Many
 * tests compare a fast form with a plain one: each vector width against one byte at a time, one
 * pass against separate passes, skipping against filtering every line. Files are built to sit on
 * each limit and one byte either side of it.
 */
#include "jsonl_scanner_internal.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "quarantine/path_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <thread>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/line_reader.hpp"
#include "support/alloc_probe.hpp"
#include "support/fake_home.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using nlohmann::json;
using test::FakeHome;
using test::kFiletimePerSecond;

// Three fixed session ids shared by the tests. Each one ends the name of the file it is written
// to, so the scanner can compare the name with the id inside the file.
const std::string kId1 = "019c9612-a22c-77d3-a924-4d85d3c1daf8";
const std::string kId2 = "5d0f3c1e-8a2b-4c6d-9e7f-0a1b2c3d4e5f";
const std::string kId3 = "a3c9e1f2-6d4b-4a7e-8c2f-1b9d0e3f4a55";

// Builds a first line in the rollout shape: a session_meta object whose payload carries the id and
// the working folder. The scan takes the session id and project path from this payload, so tests
// vary only those two.
std::string codex_meta(const std::string& id, const std::string& cwd = "/home/ana/src/app") {
  return json{{"timestamp", "2026-02-14T09:30:12.512Z"},
              {"type", "session_meta"},
              {"payload", {{"id", id}, {"cwd", cwd}, {"originator", "codex_cli_rs"}}}}
      .dump();
}

// Builds a user line in the projects shape, with sessionId, cwd and a message whose content is
// plain text. The same line serves as a first line, because it names the session, and as a title
// source, because its text is a question.
std::string claude_user(const std::string& sid, const std::string& text, const std::string& cwd = "/home/ana/src/app") {
  return json{{"parentUuid", nullptr}, {"cwd", cwd},          {"sessionId", sid},
              {"type", "user"},        {"message", {{"role", "user"}, {"content", text}}}}
      .dump();
}

// A line that holds none of the marks the title and working-folder searches look for. The counter
// i makes each filler differ, and runs of fillers push a later line past a line window.
std::string filler(int i) {
  return json{{"timestamp", "2026-02-14T09:30:12.512Z"},
              {"type", "event_msg"},
              {"payload", {{"type", "token_count"}, {"n", i}}}}
      .dump();
}

// Puts a line feed after every line, so the last line is always finished; tests that want an
// unfinished last line append it separately.
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Linear lookup by id that returns the first match, or nullptr when the id is absent; tests
// compare the result with nullptr to ask whether a file was listed.
const SessionRecord* find(const std::vector<SessionRecord>& rs, std::string_view id) {
  for (const auto& r : rs)
    if (r.session_id == id) return &r;
  return nullptr;
}

// Discovers the source's roots and scans them with the default way of reading files, so each scan
// test covers the whole path from discovery to sorted records.
std::vector<SessionRecord> scan(AgentSource source) { return scan_jsonl_roots(discover_roots(source)); }

// The tests' random numbers (a 64-bit linear congruential generator), and text drawn from an
// alphabet by them (32 picks: an alphabet shorter than that favours its first characters).
std::uint64_t next_random(std::uint64_t& state) {
  // Multiplies and adds modulo 2^64 through unsigned wrap-around. The high bits vary most, which
  // is why callers shift right instead of masking low bits.
  state = state * 6364136223846793005u + 1442695040888963407u;
  return state;
}
std::string random_text(std::uint64_t& state, std::size_t length, std::string_view alphabet) {
  std::string text(length, ' ');
  // The top five bits give 0 to 31 before the modulo. With the 32-character alphabet of the
  // text-facts test every character is equally likely; a 21-character alphabet sees its first 11
  // characters twice as often as the rest.
  for (char& c : text) c = alphabet[static_cast<std::size_t>(next_random(state) >> 59) % alphabet.size()];
  return text;
}

// --- Line reader -----------------------------------------------------------------------------

struct ReadAll {
  // Bytes kept of each line, at most keep of them.
  std::vector<std::string> lines;
  // Full length of each line as the reader counted it; it is larger than the kept bytes when a
  // line was cut.
  std::vector<std::uint64_t> lengths;
  // Result that ended the loop: End when the data ran out cleanly, Failed otherwise.
  LineReader::Result last = LineReader::Result::End;
  // Error code the reader reports after the loop; 0 when nothing failed.
  int error = 0;
  // Largest number of bytes the reader held at once; only read_all fills it in.
  std::size_t max_held = 0;
};

// Opens the file without following links and calls next(keep) until a result is not Line. If the
// open fails, a test failure is recorded and an empty result comes back, so the caller's
// comparisons fail instead of crashing.
ReadAll read_all(const fs::path& file, std::size_t keep, std::size_t chunk, std::uint64_t limit = kNoByteLimit) {
  auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
  EXPECT_TRUE(handle);
  ReadAll out;
  if (!handle) return out;
  // A reader with a buffer of its own: limit ends the data after that many bytes, and chunk sets
  // the size of each read.
  LineReader reader(handle->fd(), limit, chunk);
  for (;;) {
    LineView line;
    out.last = reader.next(keep, line);
    if (out.last != LineReader::Result::Line) break;
    out.lines.emplace_back(line.bytes);
    out.lengths.push_back(line.length);
  }
  // Taken after the loop, so the failure that ended it is captured.
  out.error = reader.error();
  out.max_held = reader.max_held_bytes();
  return out;
}

// Each case must split the same way at 16, 17 and the default chunk size. Chunk edges land on
// different bytes for each size, including edges inside multi-byte characters.
TEST(LineReader, SplitsLinesTheSameWayWhateverTheChunkSize) {
  test::TempDir dir;
  // Multi-byte characters straddle 16-byte chunk edges; the last line has no line feed.
  const std::string long_line = std::string(37, 'x') + "é€😀" + std::string(20, 'y') + "\n";
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {"\n"}},
      {"a\n\nb", {"a\n", "\n", "b"}},
      {"{\"t\":\"é€😀\"}\r\nlast", {"{\"t\":\"é€😀\"}\r\n", "last"}},
      {long_line + long_line + "z", {long_line, long_line, "z"}},
  };
  // The sizes put chunk edges in different places. For example, the second long_line starts at
  // byte 67, so its four-byte emoji at bytes 109 to 112 straddles the 16-byte edge at 112, while
  // the default chunk holds it whole.
  for (std::size_t chunk : {std::size_t{16}, std::size_t{17}, kLineReaderChunk}) {
    for (const auto& c : cases) {
      test::write_file(dir / "f.jsonl", c.content);
      // keep is 1 MiB, more than any case needs, so every line comes back whole and its length
      // equals its size.
      auto got = read_all(dir / "f.jsonl", 1 << 20, chunk);
      // Every case ends as End, including the empty file and a last line without a line feed.
      EXPECT_EQ(got.last, LineReader::Result::End) << chunk << " " << c.content;
      EXPECT_EQ(got.lines, c.lines) << chunk << " " << c.content;
      for (std::size_t i = 0; i < got.lines.size(); ++i) EXPECT_EQ(got.lengths[i], c.lines[i].size());
    }
  }
}

// Same loop as read_all, but on a reader the caller built, so a test can give it a shared
// FileStart or a kept ReadBuffer; max_held is not recorded.
ReadAll drain(LineReader& reader, std::size_t keep) {
  ReadAll out;
  for (;;) {
    LineView line;
    out.last = reader.next(keep, line);
    if (out.last != LineReader::Result::Line) break;
    out.lines.emplace_back(line.bytes);
    out.lengths.push_back(line.length);
  }
  out.error = reader.error();
  return out;
}

TEST(LineReader, ReadersSharingTheStartOfAFileSeeWhatAFreshReaderSees) {
  FakeHome home;
  const std::string crossing = std::string(14, 'a') + "€" + std::string(30, 'b') + "\n";  // € at bytes 14-16
  // An invalid byte must fail a shared reader exactly as it fails a fresh one.
  const std::string contents[] = {std::string(100, 'x') + "\n" + crossing, "", crossing + "tail\n", "one\ntwo",
                                  "ok\n" + std::string(20, 'q') + "\xFF\n"};
  FileStart start;  // one for every file, as a scan keeps it: nothing of an earlier file may show
  for (const std::string& content : contents) {
    fs::path file = home.write(home.root() / "f.jsonl", content);
    // Starts of 15 and 16 bytes end inside the three-byte euro sign of a leading crossing line;
    // the default chunk holds these small files whole.
    for (std::size_t start_size : {std::size_t{15}, std::size_t{16}, kLineReaderChunk}) {
      // The metadata's size, and a size that is wrong (as some file systems report 0).
      for (std::uint64_t reported : {std::uint64_t{content.size()}, std::uint64_t{0}}) {
        // A limit of 20 bytes ends the data early, inside the first line of most cases, so the
        // start must respect the limit as well.
        for (std::uint64_t limit : {kNoByteLimit, std::uint64_t{20}}) {
          const std::string what = std::to_string(content.size()) + " bytes, start " + std::to_string(start_size) +
                                   ", reported " + std::to_string(reported) + ", limit " + std::to_string(limit);
          // Reference reader: its own buffer, 16-byte chunks and the same limit, with no FileStart
          // involved.
          const ReadAll fresh = read_all(file, 100, 16, limit);
          auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
          ASSERT_TRUE(handle);
          // The start is read again for each combination and replaces whatever the previous file
          // left in it.
          ASSERT_TRUE(start.read(handle->fd(), start_size, reported));
          // Three readers on one start must each see the whole file, so building or draining a
          // reader must not use up or change the shared start.
          for (int reader_no = 0; reader_no < 3; ++reader_no) {
            LineReader reader(handle->fd(), start, limit, 16);
            const ReadAll shared = drain(reader, 100);
            EXPECT_EQ(shared.lines, fresh.lines) << what;
            EXPECT_EQ(shared.lengths, fresh.lengths) << what;
            EXPECT_EQ(shared.last, fresh.last) << what;
            EXPECT_EQ(shared.error, fresh.error) << what;
          }
        }
      }
    }
  }
}

TEST(LineReader, ASmallFileIsReadOnceForAllItsReaders) {
  FakeHome home;
  fs::path file = home.write(home.root() / "f.jsonl", "{\"a\":1}\n{\"b\":2}\n");
  auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
  ASSERT_TRUE(handle);
  // Reads are counted from here, so the FileStart read itself is part of the single read the test
  // allows.
  const int before = home.platform().count(PlatformOp::Read);
  FileStart start;
  // Given the true size of a file smaller than the chunk, the start holds the whole file and knows
  // it. Readers then need no read of their own, not even to find the end.
  ASSERT_TRUE(start.read(handle->fd(), kLineReaderChunk, fs::file_size(file)));
  EXPECT_TRUE(start.whole_file());
  for (int i = 0; i < 3; ++i) {
    LineReader reader(handle->fd(), start);
    EXPECT_EQ(drain(reader, 100).lines.size(), 2u);
  }
  // One read in all, for the start and three readers together.
  EXPECT_EQ(home.platform().count(PlatformOp::Read) - before, 1);
}

// A reader on a buffer kept from file to file reads what a fresh reader reads, whatever size the
// metadata gave; with the right size a file smaller than the chunk takes a single read. A reader
// made while another holds the buffer reads with a buffer of its own.
TEST(LineReader, AKeptBufferReadsWhatAFreshReaderReads) {
  FakeHome home;
  const std::string crossing = std::string(14, 'a') + "€" + std::string(30, 'b') + "\n";
  const std::string contents[] = {std::string(100, 'x') + "\n" + crossing, "", "\n", crossing + "tail\n", "one\ntwo",
                                  "ok\n" + std::string(20, 'q') + "\xFF\n", std::string(40, 'z') + "\xE2\x82"};
  // One buffer kept across all files, sizes and chunks. Bytes left over from a longer earlier file
  // must never show up in a later, shorter one.
  ReadBuffer kept;
  for (const std::string& content : contents) {
    fs::path file = home.write(home.root() / "f.jsonl", content);
    const ReadAll fresh = read_all(file, 100, 16);
    for (std::size_t chunk : {std::size_t{16}, std::size_t{17}, kLineReaderChunk}) {
      // Reported sizes: exact, zero, half, and five past the end. The reader must find the end
      // from the reads themselves, not from this number.
      for (std::uint64_t reported : {std::uint64_t{content.size()}, std::uint64_t{0},
                                     std::uint64_t{content.size() / 2}, std::uint64_t{content.size() + 5}}) {
        const std::string what = std::to_string(content.size()) + " bytes, chunk " + std::to_string(chunk) +
                                 ", reported " + std::to_string(reported);
        auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
        ASSERT_TRUE(handle);
        // Read count before this reader, for the single-read check below.
        const int reads_before = home.platform().count(PlatformOp::Read);
        LineReader reader(handle->fd(), kept, reported, chunk);
        const ReadAll got = drain(reader, 100);
        EXPECT_EQ(got.lines, fresh.lines) << what;
        EXPECT_EQ(got.lengths, fresh.lengths) << what;
        EXPECT_EQ(got.last, fresh.last) << what;
        EXPECT_EQ(got.error, fresh.error) << what;
        // One read is promised only when the size is right and the file fits in a chunk. For
        // example, the 7-byte file with one and two and chunk 16 takes one read at reported size
        // 7; at 0 or 3 it may take more.
        if (reported == content.size() && content.size() < chunk) {
          EXPECT_EQ(home.platform().count(PlatformOp::Read) - reads_before, 1) << what;
        }
        // Another reader while this one holds the buffer.
        LineReader second(handle->fd(), kept, reported, chunk);
        // reader is still alive and holds kept, so second must read with a buffer of its own and
        // still yield the same lines.
        EXPECT_EQ(drain(second, 100).lines, fresh.lines) << what;
      }
    }
  }
}

// `next_whole` gives a line longer than the chunk whole when it fits the limit (read again from
// the file) and no bytes when it does not; lengths, line ends and failures are those of `next`.
TEST(LineReader, ALongLineIsKeptWholeOrNotAtAll) {
  FakeHome home;
  // Line sizes are 6, 41, 29, 101 and 4 bytes: three are longer than the 16-byte chunk, and the
  // last one is unfinished.
  const std::string lines_in[] = {"short\n", std::string(40, 'a') + "\n", std::string(25, 'b') + "€\n",
                                  std::string(100, 'c') + "\n", "tail"};
  std::string content;
  for (const auto& l : lines_in) content += l;
  fs::path file = home.write(home.root() / "f.jsonl", content);
  // At limit 41 the 41-byte line fits exactly and the 101-byte one does not. At limit 10 only
  // lines no longer than a chunk keep their bytes.
  for (std::size_t limit : {std::size_t{10}, std::size_t{41}, std::size_t{50}, std::size_t{200}}) {
    for (bool kept_buffer : {false, true}) {
      auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
      ASSERT_TRUE(handle);
      FileStart start;
      ReadBuffer buffer;
      // An 8-byte start takes the 6-byte first line and two bytes of the second, so the
      // start-based reader has to carry on from the file mid-line.
      ASSERT_TRUE(start.read(handle->fd(), 8, content.size()));
      std::optional<LineReader> reader;
      if (kept_buffer) {
        reader.emplace(handle->fd(), buffer, content.size(), 16);
      } else {
        // The start-based reader has no byte limit; the kept-buffer reader is told the true size
        // instead.
        reader.emplace(handle->fd(), start, kNoByteLimit, 16);
      }
      for (const auto& want : lines_in) {
        LineView line;
        // Every line comes back as Line whether or not its bytes are kept, and length is always
        // the full size.
        ASSERT_EQ(reader->next_whole(limit, line), LineReader::Result::Line) << limit;
        EXPECT_EQ(line.length, want.size()) << limit;
        // Bytes are expected when the line fits the limit or fits in a chunk. At limit 41, for
        // example, the 41-byte line is read again whole, while the 101-byte line comes back with
        // no bytes and length 101.
        if (want.size() <= limit || want.size() <= 16) {
          EXPECT_EQ(line.bytes, want.substr(0, std::min(want.size(), limit))) << limit;
        } else {
          EXPECT_TRUE(line.bytes.empty()) << limit;
        }
      }
      LineView line;
      EXPECT_EQ(reader->next_whole(limit, line), LineReader::Result::End);
    }
  }
  // A bad byte in a long line, and a failed read of a line read again, fail as `next` does.
  fs::path bad = home.write(home.root() / "bad.jsonl", "ok\n" + std::string(50, 'x') + "\xFF" + std::string(10, 'y') + "\n");
  // The bad line is 62 bytes. At limit 10 it is not kept but still checked; at limit 100 it is
  // read again whole. Both runs fail with EILSEQ after the first line.
  for (std::size_t limit : {std::size_t{10}, std::size_t{100}}) {
    auto handle = FileHandle::open(bad, OpenMode::ReadNoFollow);
    ASSERT_TRUE(handle);
    ReadBuffer buffer;
    LineReader reader(handle->fd(), buffer, fs::file_size(bad), 16);
    LineView line;
    ASSERT_EQ(reader.next_whole(limit, line), LineReader::Result::Line);
    EXPECT_EQ(reader.next_whole(limit, line), LineReader::Result::Failed);
    EXPECT_EQ(reader.error(), EILSEQ);
  }
  // The last read before the 41-byte line comes back is the one that reads it again.
  int reads_for_two_lines = 0;
  for (bool fault : {false, true}) {
    auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
    ASSERT_TRUE(handle);
    ReadBuffer buffer;
    LineReader reader(handle->fd(), buffer, content.size(), 16);
    const int before = home.platform().count(PlatformOp::Read);
    // Only in the second pass, once the clean pass has set reads_for_two_lines.
    if (fault) home.platform().fail_nth(PlatformOp::Read, reads_for_two_lines, EIO);
    LineView line;
    ASSERT_EQ(reader.next_whole(200, line), LineReader::Result::Line);
    if (!fault) {
      ASSERT_EQ(reader.next_whole(200, line), LineReader::Result::Line);
      EXPECT_EQ(line.bytes, lines_in[1]);
      reads_for_two_lines = home.platform().count(PlatformOp::Read) - before;
    } else {
      // The failed second read of the 41-byte line comes back as Failed with the read's error, not
      // as a line without bytes.
      EXPECT_EQ(reader.next_whole(200, line), LineReader::Result::Failed);
      EXPECT_EQ(reader.error(), EIO);
    }
  }
}

// `next_up_to` reads a line up to its limit as `next` does; of a longer one it reads at most a
// chunk past the limit, and the reader is spent.
TEST(LineReader, ALineBeyondTheLimitIsGivenUpAChunkPastIt) {
  FakeHome home;
  // Line sizes are 8, 1001 and 5 bytes; the 8-byte start holds exactly the first line.
  fs::path file = home.write(home.root() / "f.jsonl", "{\"a\":1}\n" + std::string(1000, 'x') + "\nnext\n");
  for (bool kept_buffer : {false, true}) {
    auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
    ASSERT_TRUE(handle);
    FileStart start;
    ReadBuffer buffer;
    ASSERT_TRUE(start.read(handle->fd(), 8, fs::file_size(file)));
    std::optional<LineReader> reader;
    if (kept_buffer) {
      reader.emplace(handle->fd(), buffer, fs::file_size(file), 16);
    } else {
      reader.emplace(handle->fd(), start, kNoByteLimit, 16);
    }
    LineView line;
    // The first line fits the 100-byte limit and comes back whole.
    ASSERT_EQ(reader->next_up_to(100, line), LineReader::Result::Line);
    EXPECT_EQ(line.bytes, "{\"a\":1}\n");
    ASSERT_EQ(reader->next_up_to(100, line), LineReader::Result::Line);
    // length is how far the reader got, from 101 up to one chunk past the limit, not the line's
    // real 1001 bytes.
    EXPECT_GT(line.length, 100u);
    EXPECT_LE(line.length, 100u + 16u);
    EXPECT_TRUE(line.bytes.empty());
    // Reading stops early: at most the 8-byte start, the 100-byte limit and two chunks, well below
    // the file's 1014 bytes.
    EXPECT_LE(reader->bytes_read(), 8u + 100u + 2 * 16u);
    // After giving up, the reader is spent: every later call fails with ECANCELED instead of
    // resuming in the middle of a line.
    EXPECT_EQ(reader->next(100, line), LineReader::Result::Failed);
    EXPECT_EQ(reader->error(), ECANCELED);
  }
}

TEST(LineReader, InvalidUtf8FailsAtTheLineThatHoldsIt) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string bad_line;
  } cases[] = {
      {"overlong", "a\xC0\x80z\n"},
      {"surrogate", "a\xED\xA0\x80z\n"},
      {"beyond U+10FFFF", "a\xF4\x90\x80\x80z\n"},
      {"stray continuation", "a\x80z\n"},
      {"cut at the end of the file", "a\xE2\x82"},
      // A bad byte deep in a line longer than the limit: still checked while it is read past.
      {"inside a line read past", std::string(150000, 'q') + "\xFF" + std::string(50000, 'q') + "\n"},
  };
  // Each bad line sits between two good lines. Only the first line comes back, and nothing after
  // the bad one is ever yielded.
  for (std::size_t chunk : {std::size_t{16}, kLineReaderChunk}) {
    for (const auto& c : cases) {
      test::write_file(dir / "f.jsonl", "good\n" + c.bad_line + "after\n");
      auto got = read_all(dir / "f.jsonl", 100, chunk);
      EXPECT_EQ(got.last, LineReader::Result::Failed) << c.name;
      EXPECT_EQ(got.error, EILSEQ) << c.name;
      EXPECT_EQ(got.lines, std::vector<std::string>{"good\n"}) << c.name;
    }
  }
}

TEST(LineReader, ByteLimitEndsTheDataAndMayCutACharacter) {
  test::TempDir dir;
  // The first line is 14 bytes with its line feed.
  test::write_file(dir / "f.jsonl", "0123456789abc\nnext\n");
  // Limit 10 ends the data inside the first line. The cut part comes back as a line without a line
  // feed, and reading ends as End, not as a failure.
  auto cut = read_all(dir / "f.jsonl", 100, 16, 10);
  EXPECT_EQ(cut.last, LineReader::Result::End);
  EXPECT_EQ(cut.lines, std::vector<std::string>{"0123456789"});

  // Limit 14 takes exactly the first line and its line feed; the second line lies beyond the data.
  auto whole = read_all(dir / "f.jsonl", 100, 16, 14);
  EXPECT_EQ(whole.lines, std::vector<std::string>{"0123456789abc\n"});

  test::write_file(dir / "g.jsonl", "012345678€\n");  // the euro sign takes bytes 10 to 12
  // Limit 11 keeps two of the euro sign's three bytes, so the cut leaves a broken character and
  // the read fails with EILSEQ. The cut at 10 above fell between characters and did not fail.
  auto split = read_all(dir / "g.jsonl", 100, 16, 11);
  EXPECT_EQ(split.last, LineReader::Result::Failed);
  EXPECT_EQ(split.error, EILSEQ);
}

TEST(LineReader, AFiftyMegabyteLineIsReadPastHoldingNoMoreThanTheLimit) {
  test::TempDir dir;
  // 50 MiB, with the last byte turned into the line feed, so the line is exactly size bytes long.
  const std::size_t size = 50u << 20;
  std::string big(size, 'a');
  big.back() = '\n';
  test::write_file(dir / "big.jsonl", big + "tail\n");
  // Frees the test's own 50 MiB copy before reading.
  big.clear();
  big.shrink_to_fit();

  auto handle = FileHandle::open(dir / "big.jsonl", OpenMode::ReadNoFollow);
  ASSERT_TRUE(handle);
  // Default reader: its own buffer, no byte limit and the default chunk.
  LineReader reader(handle->fd());
  LineView line;
  ASSERT_EQ(reader.next(kParseLineLimit, line), LineReader::Result::Line);
  EXPECT_EQ(line.length, size);
  EXPECT_TRUE(line.truncated());
  // Only kParseLineLimit bytes of the 50 MiB line are kept.
  EXPECT_EQ(line.bytes.size(), kParseLineLimit);
  ASSERT_EQ(reader.next(kParseLineLimit, line), LineReader::Result::Line);
  EXPECT_EQ(line.bytes, "tail\n");
  EXPECT_EQ(reader.next(kParseLineLimit, line), LineReader::Result::End);
  // The reader never held more than the parse limit while it read past the long line.
  EXPECT_LE(reader.max_held_bytes(), kParseLineLimit);
  // Every byte was read: the long line plus the five bytes of the tail line.
  EXPECT_EQ(reader.bytes_read(), size + 5);
}

TEST(LineReader, AReadFailureIsReportedAndSticks) {
  FakeHome home;
  fs::path file = home.write(home.root() / "f.jsonl", "one\ntwo\n");
  auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
  ASSERT_TRUE(handle);
  // The very first read fails.
  home.platform().fail_nth(PlatformOp::Read, 1, EIO);
  LineReader reader(handle->fd());
  LineView line;
  EXPECT_EQ(reader.next(100, line), LineReader::Result::Failed);
  EXPECT_EQ(reader.error(), EIO);
  // A failed reader stays failed; the next call does not try the read again.
  EXPECT_EQ(reader.next(100, line), LineReader::Result::Failed);
}

// Lines holding "ab" (the candidate of these tests), as a reader that skips the others yields them.
ReadAll read_candidates(const fs::path& file, std::size_t chunk) {
  // Alternates skip_to_candidate, which moves to the next line the finder matches, with next,
  // which returns that line. The loop ends on the first result that is not Line, and keeps the
  // reader's error the way read_all does.
  auto handle = FileHandle::open(file, OpenMode::ReadNoFollow);
  EXPECT_TRUE(handle);
  ReadAll out;
  if (!handle) return out;
  LineReader reader(handle->fd(), kNoByteLimit, chunk);
  // The finder gets a byte range and returns the first match in it, or nullptr; passing the range
  // length to memmem keeps the search inside the bytes shown.
  auto find_ab = [](const char* p, const char* end) -> const char* {
    return static_cast<const char*>(::memmem(p, static_cast<std::size_t>(end - p), "ab", 2));
  };
  for (;;) {
    out.last = reader.skip_to_candidate(find_ab);
    if (out.last != LineReader::Result::Line) break;
    LineView line;
    out.last = reader.next(100, line);
    if (out.last != LineReader::Result::Line) break;
    // A line longer than the chunk comes back unsearched; the caller looks at it.
    if (line.bytes.find("ab") == std::string_view::npos) continue;
    out.lines.emplace_back(line.bytes);
    out.lengths.push_back(line.length);
  }
  out.error = reader.error();
  return out;
}

TEST(LineReader, SkippingToCandidatesYieldsTheLinesAFilterWouldKeep) {
  test::TempDir dir;
  struct Case {
    std::string name, content;
  } cases[] = {
      {"none", "xx\nyy\nzz\n"},
      {"first and last", "ab\nxx\nyyab"},
      {"straddles every chunk size", std::string(13, 'x') + "\n" + std::string(2, 'y') + "ab" + std::string(20, 'z') + "\n"},
      {"two in a line", "xabab\nab\n\n\nqab\n"},
      {"longer than the chunk", std::string(40, 'x') + "ab" + std::string(40, 'y') + "\n" + std::string(50, 'z') + "\nab\n"},
      {"long line without", std::string(70, 'x') + "\nab\n"},
      {"multi-byte characters around", "€€€€€a\n€€ab€€€€€€€€\n€\n"},
      {"invalid byte in a skipped line", "ab\n" + std::string(20, 'x') + "\xFF\nab\n"},
      {"invalid byte after the last candidate", "ab\nxx\n\xC3"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "f.jsonl", c.content);
    for (std::size_t chunk : {std::size_t{16}, std::size_t{17}, std::size_t{23}, kLineReaderChunk}) {
      // Expected: every line read one by one, those holding the candidate kept.
      ReadAll plain = read_all(dir / "f.jsonl", 100, chunk);
      ReadAll expected;
      for (std::size_t i = 0; i < plain.lines.size(); ++i) {
        if (plain.lines[i].find("ab") == std::string::npos) continue;
        expected.lines.push_back(plain.lines[i]);
        expected.lengths.push_back(plain.lengths[i]);
      }
      // got must match the filtered plain read, including its last result and error. Skipping must
      // therefore still fail at an invalid byte in a line it passes over, as in the case with an
      // invalid byte after the last candidate.
      ReadAll got = read_candidates(dir / "f.jsonl", chunk);
      EXPECT_EQ(got.lines, expected.lines) << c.name << ", chunk " << chunk;
      EXPECT_EQ(got.lengths, expected.lengths) << c.name << ", chunk " << chunk;
      EXPECT_EQ(got.last, plain.last) << c.name << ", chunk " << chunk;
      EXPECT_EQ(got.error, plain.error) << c.name << ", chunk " << chunk;
    }
  }
}

// --- JSON contract and text rules ------------------------------------------------------------

TEST(JsonLine, OneContractForEveryLine) {
  // Arrays nested 1,024 deep are the deepest the contract accepts; 1,025 fails.
  const std::string deep_ok = std::string(1024, '[') + std::string(1024, ']');
  const std::string deep_bad = std::string(1025, '[') + std::string(1025, ']');
  struct Case {
    std::string name, text;
    bool parses;
  } cases[] = {
      {"object with line feed", "{\"a\":1}\n", true},
      {"surrounding white space", "  {\"a\":1} \r\n", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"trailing text", "{\"a\":1} x", false},
      {"empty", "", false},
      {"cut", "{\"a\":", false},
      {"nesting of 1024", deep_ok, true},
      {"nesting of 1025", deep_bad, false},
      {"brackets inside strings do not nest", "[\"" + std::string(3000, '[') + "\\\"" + std::string(3000, '{') + "\"]", true},
      {"comments are not JSON", "{\"a\":1 /* c */}", false},
      {"a big integer does not lift the nesting limit",
       std::string(1025, '[') + "123456789012345678901234567890" + std::string(1025, ']'), false},
      {"a big integer within the limit", "[" + std::string(1000, '[') + "123456789012345678901234567890" +
                                             std::string(1000, ']') + "]", true},
      {"control character in a string", "{\"a\":\"x\ty\"}", false},
      {"lone high surrogate escape", "{\"a\":\"\\ud800\"}", true},
      {"lone low surrogate escape", "{\"a\":\"x\\udc00y\"}", true},
      {"two high surrogates", "[\"\\ud83d\\ud83d\\ude00\"]", true},
      {"escaped backslash before u", "[\"\\\\ud800\"]", true},
      {"broken escape", "[\"\\ud8\"]", false},
      {"NUL after the document", std::string("{\"a\":1}\0 x", 11), false},
      {"NUL as white space", std::string("{\"a\":1}\0", 8), false},
      {"NUL after a big integer", "{\"a\":1234567890123456789012345678901234567890}" + std::string(1, '\0') + "}", false},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), false},
      {"300-digit integer", "{\"n\":" + std::string(300, '7') + "}", true},
      {"400-digit integer", "{\"n\":" + std::string(400, '7') + ",\"m\":-" + std::string(400, '7') + "}", true},
      {"exponent beyond a double", "[1e400,-2.5E+999999999999]", true},
      {"malformed big number", "[0" + std::string(30, '1') + "]", false},
      {"big integer with a bad fraction", "[" + std::string(30, '1') + ".]", false},
      {"1024 arrays around a value", std::string(1024, '[') + "1" + std::string(1024, ']'), true},
      {"1025 arrays around a value", std::string(1025, '[') + "1" + std::string(1025, ']'), false},
      {"1024 objects around a value", [] {
         std::string t;
         for (int i = 0; i < 1024; ++i) t += "{\"a\":";
         return t + "null" + std::string(1024, '}');
       }(), true},
  };
  // has_value only says whether the line parsed; the checks of values follow.
  for (const auto& c : cases) EXPECT_EQ(parse_json_line(c.text).has_value(), c.parses) << c.name;

  // With a duplicate member, the last value wins, which is why 2 is expected.
  auto dup = parse_json_line(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["a"], 2);
  // A 30-digit integer fits no integer type, so it comes back as a floating-point number instead
  // of failing.
  auto big = parse_json_line("123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
  // Beyond a double a number is still a number (its value is not used).
  auto huge = parse_json_line("[" + std::string(400, '9') + ",\"" + std::string(400, '9') + "\"]");
  ASSERT_TRUE(huge);
  EXPECT_TRUE((*huge)[0].is_number());
  EXPECT_EQ((*huge)[1], std::string(400, '9'));  // digits inside a string stay as they are
  // A lone surrogate reads as U+FFFD; a pair stays the character it encodes.
  auto cut = parse_json_line(R"(["Fix \ud83d", "\udc00x", "\ud83d\ud83d\ude00", "\\ud800"])");
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, json({"Fix \xEF\xBF\xBD", "\xEF\xBF\xBDx", "\xEF\xBF\xBD\xF0\x9F\x98\x80", "\\ud800"}));
  // Numbers keep the kinds a plain parse of the same text gives.
  for (auto text : {"1", "-1", "18446744073709551615", "1.5", "1e3", "0"}) {
    auto v = parse_json_line(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->type(), json::parse(text).type()) << text;
    EXPECT_EQ(*v, json::parse(text)) << text;
  }
  // A nested object with arrays, null, true and an escaped line feed must parse to the same value
  // json::parse gives.
  auto nested = parse_json_line(R"({"payload":{"id":"x","list":[1,{"k":null,"b":true}],"s":"é\n"}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, json::parse(R"({"payload":{"id":"x","list":[1,{"k":null,"b":true}],"s":"é\n"}})"));
}

// The scan keeps only the members it reads; a line must still be JSON exactly when the whole
// parse says so, whatever the members it leaves out hold.
TEST(JsonLine, KeptMembersParseAsTheWholeLineDoes) {
  // deep(n) is n nested arrays; inside the top-level object that makes n + 1 levels.
  auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string texts[] = {
      R"({"parentUuid":null,"cwd":"/w","sessionId":"s","type":"user","message":{"role":"user","content":"hi"},"uuid":"u"})",
      R"({"type":"session_meta","payload":{"id":"x","cwd":"/c"},"extra":[1,2,{"a":3}]})",
      R"({"toolUseResult":)" + deep(1023) + R"(,"type":"user"})",   // 1,024 levels in a left-out member
      R"({"toolUseResult":)" + deep(1024) + R"(,"type":"user"})",   // 1,025
      R"({"toolUseResult":[)" + std::string(1023, '{') + R"(]})",   // not JSON at all
      R"({"toolUseResult":)" + std::string(400, '9') + R"(,"cwd":"/big"})",  // a big number left out
      R"({"type":"a","x":1,"type":"b"})",
      R"({"x":1,"y":2})",
      "[1,2]",
      "\"text\"",
  };
  // For each text the kept parse must succeed exactly when the whole parse does, even though it
  // drops members such as toolUseResult whose nesting or numbers decide whether the line is valid.
  for (const auto& text : texts) {
    auto whole = parse_json_line(text);
    auto kept = parse_json_line_kept(text, is_scanned_member);
    ASSERT_EQ(kept.has_value(), whole.has_value()) << text.substr(0, 80);
    if (!whole) continue;
    // A text that is not an object has no members to drop, so both parses must give the same
    // value.
    if (!whole->is_object()) {
      EXPECT_EQ(*kept, *whole);
      continue;
    }
    // Every member the predicate keeps must be present with the same value; dropped members are
    // not checked.
    for (const auto& [name, value] : whole->items()) {
      const json* k = json_member(*kept, name);
      if (is_scanned_member(name)) {
        ASSERT_NE(k, nullptr) << name;
        EXPECT_EQ(*k, value) << name;
      }
    }
  }
  // Duplicate members keep the last value in the kept parse too.
  EXPECT_EQ(parse_json_line_kept(R"({"type":"a","x":1,"type":"b"})", is_scanned_member)->at("type"), "b");
  // uuid is not a scanned member, so the kept parse has nothing under that name.
  EXPECT_EQ(json_member(*parse_json_line_kept(texts[0], is_scanned_member), "uuid"), nullptr);
}

// The scan's parse also leaves out what "payload" and "message" hold beyond the members the
// sources read there; every source still reads the same from it as from the whole parse, and it is
// JSON exactly when the whole parse says so (nesting in what it leaves out counts).
TEST(JsonLine, TheScannedParseKeepsWhatEverySourceReads) {
  auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string texts[] = {
      R"({"type":"session_meta","payload":{"id":"x","cwd":"/c","base_instructions":{"text":"long"},"git":{}}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Hi"}],"id":1}})",
      R"({"type":"user","cwd":"/w","sessionId":"s","message":{"role":"user","content":"Asked","model":"m","usage":{}}})",
      R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>Q</user_query>"}],"id":"m"}})",
      R"({"type":"user","content":{"text":"Top"},"message":"not an object"})",
      R"({"payload":{"role":"user","role":"assistant","x":1},"payload":{"id":"second"}})",
      R"({"payload":{"extra":)" + deep(1022) + R"(},"type":"x"})",  // 1,024 levels, one left out
      R"({"payload":{"extra":)" + deep(1023) + R"(},"type":"x"})",  // 1,025
      R"({"message":{"extra":)" + std::string(600, '9') + R"(,"role":"user","content":"Big number"}})",
      R"({"message":{"content":"Cut")",
      R"([{"payload":{"id":"in an array"}}])",
  };
  for (const auto& text : texts) {
    const auto whole = parse_json_line(text);
    const auto scanned = parse_scanned_line(text);
    ASSERT_EQ(scanned.has_value(), whole.has_value()) << text.substr(0, 80);
    if (!whole) continue;
    // For each source, the session metadata and user message read from the trimmed parse must
    // equal those read from the whole parse, including the cases where neither finds anything.
    for (auto source : {AgentSource::Codex, AgentSource::ClaudeCode, AgentSource::Cursor}) {
      const SessionSource& src = session_source(source);
      // Root and file path are fixed, so only the line's content changes the result.
      const auto meta_whole = src.session_meta("/r", PathText("/r/p/x.jsonl"), *whole);
      const auto meta_scanned = src.session_meta("/r", PathText("/r/p/x.jsonl"), *scanned);
      ASSERT_EQ(meta_scanned.has_value(), meta_whole.has_value()) << text.substr(0, 80);
      if (meta_whole) {
        EXPECT_EQ(meta_scanned->session_id, meta_whole->session_id);
        EXPECT_EQ(meta_scanned->project_path, meta_whole->project_path);
        EXPECT_EQ(meta_scanned->project_label, meta_whole->project_label);
      }
      const json* user_whole = src.user_message(*whole);
      const json* user_scanned = src.user_message(*scanned);
      ASSERT_EQ(user_scanned != nullptr, user_whole != nullptr) << text.substr(0, 80);
      if (user_whole != nullptr) {
        EXPECT_EQ(*user_scanned, *user_whole);
      }
    }
    // The top-level names the scan reads directly must match as well, whether present or absent.
    for (const char* name : {"cwd", "customTitle", "aiTitle", "sessionId", "type", "role"}) {
      const json* w = json_member(*whole, name);
      const json* k = json_member(*scanned, name);
      ASSERT_EQ(k != nullptr, w != nullptr) << name;
      if (w != nullptr) {
        EXPECT_EQ(*k, *w) << name;
      }
    }
  }
  // base_instructions, a payload member no source reads, is dropped by the scanned parse.
  EXPECT_EQ(json_member(*json_member(*parse_scanned_line(texts[0]), "payload"), "base_instructions"), nullptr);
}

// One pass tells a NUL byte and a possible surrogate escape, the same at every width as byte by
// byte.
TEST(JsonLine, TextFactsAreTheSameAtEveryWidth) {
  std::uint64_t state = 0x853C49E6748FEA9Bu;
  // Mostly spaces, so that texts without a NUL or an escape are common too.
  const std::string alphabet = std::string("\\udD[{a\"") + '\0' + std::string(23, ' ');
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 0 to 127.
    const std::size_t length = static_cast<std::size_t>(next_random(state) >> 57);
    std::string text = random_text(state, length, alphabet);
    // A surrogate escape's start in a quarter of them, in either case, sometimes cut by the end.
    if (n % 4 == 0) text.insert(static_cast<std::size_t>(state % (text.size() + 1)), n % 8 == 0 ? "\\uD" : "\\ud");
    JsonTextFacts want;
    // Reference, byte by byte: compare is nonzero when fewer than three bytes remain, so an escape
    // start cut by the end does not count.
    for (std::size_t i = 0; i < text.size(); ++i) {
      want.nul = want.nul || text[i] == '\0';
      want.surrogate_escape = want.surrogate_escape || text.compare(i, 3, "\\ud") == 0 || text.compare(i, 3, "\\uD") == 0;
    }
    // Every width must agree with the reference exactly.
    for (auto width : {TitleFilterWidth::OneByOne, TitleFilterWidth::ThirtyTwo, TitleFilterWidth::Widest}) {
      const JsonTextFacts got = json_text_facts(text, width);
      ASSERT_EQ(got.nul, want.nul) << n;
      ASSERT_EQ(got.surrogate_escape, want.surrogate_escape) << n;
    }
  }
}

TEST(JsonLine, NestingHalfAMillionDeepIsRejectedWithoutRecursion) {
  // 500,000 arrays inside two objects, far past kJsonMaxDepth.
  std::string line = "{\"message\":{\"content\":" + std::string(500000, '[') + std::string(500000, ']') + "}}";
  // The depth check must answer without crashing on 500,000 levels, and the parse must then refuse
  // the line.
  EXPECT_TRUE(json_nesting_exceeds(line, kJsonMaxDepth));
  EXPECT_FALSE(parse_json_line(line));
}

TEST(CleanTitle, Table) {
  // 160 one-byte characters: the longest title kept whole.
  const std::string c160(160, 'a');
  std::string cjk160;
  // 160 three-byte characters, 480 bytes in all: the limit counts characters, not bytes.
  for (int i = 0; i < 160; ++i) cjk160 += "标";
  struct Case {
    std::string name, text;
    std::optional<std::string> title;
  } cases[] = {
      {"plain", "Fix the flaky parser test", "Fix the flaky parser test"},
      {"marker in any case on any line", "first\nsee <Environment_Context> here", std::nullopt},
      {"every marker", "<recommended_plugins>", std::nullopt},
      {"codex internal", "x <codex_internal_context y", std::nullopt},
      {"browser", "<in-app-browser-context a=1>", std::nullopt},
      {"timestamp", "a\n<TIMESTAMP>", std::nullopt},
      {"files mentioned", "# Files mentioned by the user:\n\nsrc/a.c", std::nullopt},
      {"tag, skills heading, spaced words", "<user_query>\n## SKILLS list\n \t three   words\t\there  ",
       "three words here"},
      {"agents heading", "# AGENTS.md instructions for /x\n\n<INSTRUCTIONS>\nKeep tests fast\n</INSTRUCTIONS>",
       "Keep tests fast"},
      {"carriage returns", "\r\n  \r\nhello\r\n", "hello"},
      {"unicode white space trims and joins", "\u3000\u00A0a\u2003\u2003b\u3000", "a b"},
      {"zero-width space is not white space", "\u200Bx", "\u200Bx"},
      {"nothing but tags", "<a>\n<b c>\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"exactly 160", c160, c160},
      {"161 cut to 160 and an ellipsis", c160 + "b", c160 + "…"},
      {"cut at a space", c160 + " b", c160 + "…"},
      {"160 CJK characters kept", cjk160, cjk160},
      {"161 CJK characters cut", cjk160 + "字", cjk160 + "…"},
      {"format characters kept as text", "%s%s%n {0}{", "%s%s%n {0}{"},
  };
  // clean_title drops tag lines, marker lines and headings, joins white space (Unicode spaces
  // included), and cuts past 160 characters with an ellipsis after trimming. Any marker anywhere
  // means no title. For example, 160 a's, a space and a b give the 160 a's and the ellipsis, with
  // the space dropped.
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.text), c.title) << c.name;
}

TEST(MessageText, Table) {
  // nest(n) wraps a string in n arrays; message_text follows arrays down but gives up somewhere
  // between 100 and 200 levels.
  auto nest = [](int depth) { return std::string(depth, '[') + "\"deep\"" + std::string(depth, ']'); };
  struct Case {
    std::string json;
    std::optional<std::string> text;
  } cases[] = {
      {R"("hello")", "hello"},
      {R"("")", ""},
      {R"([5, "s"])", "s"},
      {R"(["", "x"])", ""},
      {R"([{"type":"tool_result","content":[{"type":"text","text":"inner"}]}])", "inner"},
      {R"({"text":5,"content":"y"})", "y"},
      {R"({"text":"t","content":"y"})", "t"},
      {R"({"type":"image"})", std::nullopt},
      {R"(42)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"([])", std::nullopt},
      {nest(100), "deep"},
      {nest(200), std::nullopt},  // gives up instead of recursing on
  };
  // A string comes back as it is. An array gives its first string, even an empty one. An object
  // prefers a string text member over content. Values with no text give nullopt.
  for (const auto& c : cases) EXPECT_EQ(message_text(json::parse(c.json)), c.text) << c.json;
}

TEST(ShortIdAndFallback, Table) {
  struct Case {
    std::string id, short_form;
  } cases[] = {
      {"abc", "abc"},
      {kId1, "019c9612"},
      {"12345678", "12345678"},
      {"1234567é", "1234567é"},  // 9 bytes, the ninth continues a character
      {"12345678é", "12345678"},
      {"", ""},
  };
  // short_id keeps the first eight bytes but never ends inside a character. The 9-byte 1234567é
  // stays whole because its ninth byte continues the é, while 12345678é loses the whole é.
  for (const auto& c : cases) {
    EXPECT_EQ(short_id(c.id), c.short_form) << c.id;
    // The fallback title is a fixed prefix, a space and the short form; an empty id leaves the
    // prefix and the space alone.
    EXPECT_EQ(fallback_title(c.id), "未命名会话 " + c.short_form) << c.id;
  }
}

TEST(PathText, LastComponentTable) {
  struct Case {
    std::string path;
    std::optional<std::string> last;
  } cases[] = {
      {"/home/ana/src/app", "app"}, {"/home/ana/src/app/", "app"}, {"/", std::nullopt},
      {"", std::nullopt},           {"/a/..", std::nullopt},       {"/a/.", "a"},
      {"C:\\", std::nullopt},       {"C:", std::nullopt},          {"C:\\work\\viewer", "viewer"},
      {"relative", "relative"},     {"/x/a b ", "a b "},
  };
  // Trailing separators are ignored, and both slash and backslash separate. Roots, empty paths,
  // bare drive letters and a path ending in .. give no name; a trailing dot is dropped, so /a/.
  // gives a.
  for (const auto& c : cases) EXPECT_EQ(last_path_component_text(c.path), c.last) << c.path;
}

TEST(Times, RecentActivityUsesCheckedArithmetic) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // now comes from the fake clock, so the cases do not depend on the real time.
  const std::int64_t now = test::fake_now_filetime();
  struct Case {
    std::int64_t t, now;
    bool recent;
  } cases[] = {
      {now - kRecentActivityFiletime, now, false},
      {now - kRecentActivityFiletime + 1, now, true},
      {now, now, true},
      {now + 1, now, true},
      {kMin, kMax, false},
      {kMax, kMin, true},
      {kMin, kMin, true},
      {0, kMax, false},
  };
  // Recent means less than kRecentActivityFiletime before now, or any time after it: exactly the
  // window back is not recent, one unit less is. kMin against kMax counts as far in the past and
  // kMax against kMin as the future, so the difference never wraps.
  for (const auto& c : cases) EXPECT_EQ(is_recent_activity(c.t, c.now), c.recent) << c.t << " " << c.now;
  // saturating_add stops at the unsigned maximum instead of wrapping.
  EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max() - 1, 5), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

// --- The scan over a fake home ---------------------------------------------------------------

TEST(JsonlScan, ListsSessionsOfEachSourceWithTheirFields) {
  FakeHome home;
  test::CodexSessionOptions codex;
  codex.user_messages = {"Fix the flaky parser test", "and the other one"};
  fs::path codex_file = home.add_codex_session(kId1, codex);

  test::ClaudeSessionOptions claude;
  claude.cwd = "/home/ana/src/ledger";
  claude.user_messages = {"Explain the CI build failure"};
  fs::path claude_file = home.add_claude_session("-home-ana-src-ledger", kId2, claude);

  test::CursorTranscriptOptions cursor;
  cursor.user_queries = {"Add retry logic to the uploader"};
  fs::path cursor_file = home.add_cursor_transcript("home-ana-src-app", kId3, cursor);
  // A 1000-byte attachment in the transcript's folder counts toward the session's size.
  home.write(cursor_file.parent_path() / "attachments" / "img.png", std::string(1000, 'p'));

  auto codex_records = scan(AgentSource::Codex);
  ASSERT_EQ(codex_records.size(), 1u);
  const SessionRecord& c = codex_records[0];
  struct stat st {};
  // lstat gives the size the record must report, both as identity and as bytes.
  ASSERT_EQ(::lstat(codex_file.c_str(), &st), 0);
  EXPECT_EQ(c.agent, AgentSource::Codex);
  EXPECT_EQ(c.session_id, kId1);
  EXPECT_EQ(c.title, "Fix the flaky parser test");  // the injected context before it is passed over
  EXPECT_EQ(c.project_label, "app");
  EXPECT_EQ(c.project_path, fs::path("/home/ana/src/app"));
  EXPECT_FALSE(c.pinned);
  EXPECT_EQ(c.source_path, codex_file);
  EXPECT_EQ(c.allowed_root, home.codex_sessions());
  // The identity pairs the size with the modification time in milliseconds; the helper's default
  // time is an hour before the fake now.
  EXPECT_EQ(c.source_identity.size, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(c.source_identity.modified_millis, millis_from_filetime(home.now() - 3600 * kFiletimePerSecond));
  EXPECT_EQ(c.last_activity, home.now() - 3600 * kFiletimePerSecond);
  EXPECT_EQ(c.bytes, static_cast<std::uint64_t>(st.st_size));
  // This session's file is its own, so the record is exclusive, Ready and actionable.
  EXPECT_TRUE(c.exclusive);
  EXPECT_EQ(c.protection, ProtectionState::Ready);
  EXPECT_FALSE(c.cursor);
  EXPECT_TRUE(is_actionable(c));

  auto claude_records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(claude_records.size(), 1u);
  const SessionRecord& k = claude_records[0];
  EXPECT_EQ(k.title, "Explain the CI build failure");  // the caveat line before it is a tag
  EXPECT_EQ(k.project_label, "ledger");
  EXPECT_EQ(k.project_path, fs::path("/home/ana/src/ledger"));
  EXPECT_EQ(k.source_path, claude_file);
  EXPECT_EQ(k.allowed_root, home.claude_projects());
  EXPECT_TRUE(k.exclusive);
  EXPECT_FALSE(k.pinned);

  auto cursor_records = scan(AgentSource::Cursor);
  ASSERT_EQ(cursor_records.size(), 1u);
  const SessionRecord& u = cursor_records[0];
  EXPECT_EQ(u.session_id, kId3);
  EXPECT_EQ(u.title, "Add retry logic to the uploader");
  // A transcript's project label is its folder name as it stands.
  EXPECT_EQ(u.project_label, "home-ana-src-app");
  // Transcripts are not exclusive, and so not actionable.
  EXPECT_FALSE(u.exclusive);
  EXPECT_FALSE(is_actionable(u));
  EXPECT_EQ(u.bytes, fs::file_size(cursor_file) + 1000);  // the whole transcript folder
}

TEST(JsonlScan, ArchivedRolloutsAreListedAndSortedNewestFirst) {
  FakeHome home;
  test::CodexSessionOptions old_one;
  old_one.archived = true;
  old_one.mtime = home.now() - 86400 * kFiletimePerSecond;
  home.add_codex_session(kId2, old_one);
  home.add_codex_session(kId1);
  // Roots come in a fixed order: the live sessions folder first, then the archived one.
  auto roots = discover_roots(AgentSource::Codex);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].folder, home.codex_sessions());
  EXPECT_EQ(roots[1].folder, home.codex_archived());
  // Records of both roots are sorted together, newest first; the archived session is a day old, so
  // it comes second.
  auto records = scan_jsonl_roots(roots);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].session_id, kId1);
  EXPECT_EQ(records[1].session_id, kId2);
  EXPECT_EQ(records[1].allowed_root, home.codex_archived());
}

TEST(JsonlScan, OnlyFilesNamedDotJsonlOutsideSubagentFoldersAreRead) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "p";
  struct Case {
    fs::path path;
    std::string id;
    bool listed;
  } cases[] = {
      {p / "a.jsonl", "a", true},
      {p / "b.b.jsonl", "b.b", true},
      {p / "c.JSONL", "c", false},
      {p / ".jsonl", ".jsonl", false},
      {p / "d", "d", false},
      {p / "e.jsonl.bak", "e.jsonl", false},
      {p / "s" / "subagents" / "f.jsonl", "f", false},
      {p / "SubAgents" / "g.jsonl", "g", false},
      {p / "x" / "y" / "SUBAGENTS" / "z" / "h.jsonl", "h", false},
      {p / "x" / "y" / "i.jsonl", "i", true},
  };
  // Each file holds a user line whose sessionId is the id the test looks for if the file is
  // listed.
  for (const auto& c : cases) home.write(c.path, claude_user(c.id, "hello") + "\n");
  test::ClaudeSessionOptions with_agents;
  with_agents.subagents = 2;
  home.add_claude_session("q", kId1, with_agents);

  auto records = scan(AgentSource::ClaudeCode);
  // A file is listed exactly when its name ends in lower-case .jsonl with a nonempty stem, and no
  // folder on the way is named subagents in any case.
  for (const auto& c : cases) EXPECT_EQ(find(records, c.id) != nullptr, c.listed) << c.path;
  EXPECT_TRUE(find(records, kId1));
  // The session with two sub-agents counts once; its sub-agent files are not listed.
  EXPECT_EQ(records.size(), 4u);  // a, b.b, i and the session with sub-agents
}

TEST(JsonlScan, FirstLineRules) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "p";
  // Builds a first line of exactly content_bytes bytes, line feed not included. depth adds an n
  // member holding depth nested arrays, which with the object makes depth + 1 levels.
  auto padded = [](const std::string& id, std::size_t content_bytes, std::size_t depth = 0) {
    std::string head = "{\"sessionId\":\"" + id + "\",\"pad\":\"";
    std::string nest_open = depth ? ",\"n\":" + std::string(depth, '[') : "";
    std::string nest_close = depth ? std::string(depth, ']') : "";
    std::string tail = "\"" + nest_open + nest_close + "}";
    return head + std::string(content_bytes - head.size() - tail.size(), 'x') + tail;
  };
  // kFirstLineLimit bytes is the longest first line accepted; the line feed is not counted.
  const std::size_t mib = kFirstLineLimit;
  struct Case {
    std::string id, content;
    bool listed;
  } cases[] = {
      {"exact", padded("exact", mib) + "\n", true},  // only the line feed lies beyond the limit
      {"under", padded("under", mib - 1) + "\n", true},
      {"over", padded("over", mib + 1) + "\n", false},
      {"empty", "", false},
      {"bad-utf8", "{\"sessionId\":\"bad-utf8\",\"x\":\"\xC3\x28\"}\n", false},
      {"bom", "\xEF\xBB\xBF" + claude_user("bom", "hi") + "\n", false},
      {"not-json", "sessionId: not-json\n" + claude_user("not-json", "hi") + "\n", false},
      {"nest-1024", padded("nest-1024", 5000, 1023) + "\n", true},
      {"nest-1025", padded("nest-1025", 5000, 1024) + "\n", false},
      {"summary-first", "{\"type\":\"summary\",\"summary\":\"s\"}\n" + claude_user("summary-first", "hi") + "\n", false},
      {"no-line-feed", claude_user("no-line-feed", "hi"), true},
  };
  // Each file is named after its id, so find can tell whether it was listed.
  for (const auto& c : cases) home.write(p / (c.id + ".jsonl"), c.content);
  auto records = scan(AgentSource::ClaudeCode);
  // A file is listed only when its first line is valid JSON within the limits and names a session;
  // a good second line does not make up for a bad first one.
  for (const auto& c : cases) EXPECT_EQ(find(records, c.id) != nullptr, c.listed) << c.id;
}

TEST(JsonlScan, RecentFilesAreActiveByThePlatformClock) {
  FakeHome home;
  struct Case {
    std::string id;
    std::int64_t age;  // FILETIME units before now; negative: in the future
    ProtectionState protection;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000600", 600 * kFiletimePerSecond, ProtectionState::Ready},
      {"00000000-0000-0000-0000-000000000599", 600 * kFiletimePerSecond - 1, ProtectionState::Active},
      {"00000000-0000-0000-0000-000000000000", 0, ProtectionState::Active},
      {"00000000-0000-0000-0000-00000000f00d", -86400 * kFiletimePerSecond, ProtectionState::Active},
      {"00000000-0000-0000-0000-000000086400", 86400 * kFiletimePerSecond, ProtectionState::Ready},
  };
  // Each session's modification time is age units before the fake now.
  for (const auto& c : cases) {
    test::ClaudeSessionOptions o;
    o.mtime = home.now() - c.age;
    o.user_messages = {"hi"};
    home.add_claude_session("p", c.id, o);
  }
  auto records = scan(AgentSource::ClaudeCode);
  for (const auto& c : cases) {
    const SessionRecord* r = find(records, c.id);
    ASSERT_TRUE(r) << c.id;
    // Less than 600 seconds old, or in the future, is Active: age 600 s is Ready, and 600 s less
    // one unit is Active.
    EXPECT_EQ(r->protection, c.protection) << c.id;
    EXPECT_EQ(r->last_activity, home.now() - c.age) << c.id;
  }
  // The same files judged an hour later are all past the 600 seconds except the future one.
  home.set_now(home.now() + 3600 * kFiletimePerSecond);
  for (const auto& r : scan(AgentSource::ClaudeCode)) {
    bool future = r.session_id == cases[3].id;
    EXPECT_EQ(r.protection, future ? ProtectionState::Active : ProtectionState::Ready) << r.session_id;
  }
}

TEST(JsonlScan, TimesFarFromNowDoNotOverflow) {
  FakeHome home;
  test::ClaudeSessionOptions past;
  // A time long before the Unix epoch: the scan must carry it without overflow.
  past.mtime = test::filetime_of_unix_seconds(-315619200);  // 1960
  home.add_claude_session("p", kId1, past);
  test::ClaudeSessionOptions future;
  future.mtime = test::filetime_of_unix_seconds(13569465600);  // 2400
  home.add_claude_session("p", kId2, future);
  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 2u);
  // Newest first: the far-future file sorts first and counts as Active.
  EXPECT_EQ(records[0].session_id, kId2);
  EXPECT_EQ(records[0].protection, ProtectionState::Active);
  EXPECT_EQ(records[1].protection, ProtectionState::Ready);
  // A time before the Unix epoch gives 0 milliseconds, not a negative or wrapped value.
  EXPECT_EQ(records[1].source_identity.modified_millis, 0u);
}

TEST(JsonlScan, NamesThatDoNotMatchTheIdAreUnverifiedAtAnyAge) {
  FakeHome home;
  test::CodexSessionOptions renamed;
  // A -copy after the id means the file name no longer ends with the id.
  renamed.file_name = "rollout-2026-02-14T09-30-12-" + kId1 + "-copy.jsonl";
  home.add_codex_session(kId1, renamed);
  // An id one character shorter than the others; its record must also be Unverified and not
  // exclusive.
  const std::string short_id35 = kId2.substr(0, 35);
  home.add_codex_session(short_id35);
  const std::string suffix_match = kId3;
  test::CodexSessionOptions free_prefix;
  // Any prefix before the id is accepted, as long as the stem ends with it.
  free_prefix.file_name = "anything-" + suffix_match + ".jsonl";
  home.add_codex_session(suffix_match, free_prefix);

  test::ClaudeSessionOptions mismatch;
  // The line names kId3 while the file is named after kId1; the record takes kId3 and is
  // Unverified.
  mismatch.line_session_id = kId3;
  home.add_claude_session("p", kId1, mismatch);

  auto codex = scan(AgentSource::Codex);
  ASSERT_EQ(codex.size(), 3u);
  // Unverified records are never exclusive.
  for (const auto& id : {kId1, short_id35}) {
    const SessionRecord* r = find(codex, id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->protection, ProtectionState::Unverified) << id;
    EXPECT_FALSE(r->exclusive) << id;
  }
  EXPECT_EQ(find(codex, suffix_match)->protection, ProtectionState::Ready);
  EXPECT_TRUE(find(codex, suffix_match)->exclusive);

  auto claude = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].session_id, kId3);
  EXPECT_EQ(claude[0].protection, ProtectionState::Unverified);
  EXPECT_FALSE(claude[0].exclusive);
}

TEST(JsonlScan, AnEmptyCodexIdIsListedButUnverified) {
  FakeHome home;
  test::CodexSessionOptions o;
  o.user_messages = {"Question without an id"};
  home.add_codex_session("", o);  // rollout-...-.jsonl: every stem ends with the empty id
  auto records = scan(AgentSource::Codex);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, "");
  EXPECT_EQ(records[0].title, "Question without an id");
  EXPECT_EQ(records[0].protection, ProtectionState::Unverified);
  EXPECT_FALSE(records[0].exclusive);
  EXPECT_FALSE(is_actionable(records[0]));
  // The fallback for an empty id is the prefix and a trailing space.
  EXPECT_EQ(fallback_title(""), "未命名会话 ");
}

TEST(JsonlScan, ClaudeTitleLinesAnywhereInTheFile) {
  FakeHome home;
  // Writes a file whose first line is a question. Each numbered pair in at (in ascending order)
  // puts its line at that position, and fillers fill every other position up to total.
  auto file_with = [&](const std::string& id, const std::vector<std::pair<int, std::string>>& at, int total) {
    std::vector<std::string> ls{claude_user(id, "first question")};
    std::size_t next = 0;
    for (int i = 2; i <= total; ++i) {
      if (next < at.size() && at[next].first == i) {
        ls.push_back(at[next++].second);
      } else {
        ls.push_back(filler(i));
      }
    }
    home.write(home.claude_projects() / "p" / (id + ".jsonl"), lines(ls));
  };
  auto custom = [](const std::string& t) { return json{{"type", "custom-title"}, {"customTitle", t}}.dump(); };
  auto ai = [](const std::string& t) { return json{{"type", "ai-title"}, {"aiTitle", t}}.dump(); };
  const std::string a = "00000000-0000-0000-0000-00000000000a", b = "00000000-0000-0000-0000-00000000000b",
                    c = "00000000-0000-0000-0000-00000000000c", d = "00000000-0000-0000-0000-00000000000d",
                    e = "00000000-0000-0000-0000-00000000000e", f = "00000000-0000-0000-0000-00000000000f";
  // A custom title far into the file still counts: custom titles are found anywhere, and they pin
  // the session.
  file_with(a, {{5000, custom("Release notes")}}, 5001);
  // Of two custom titles, the later one wins.
  file_with(b, {{300, custom("Old name")}, {6000, custom("New name")}}, 6001);
  // A custom title that cleans to nothing leaves the first question as the title and does not pin.
  file_with(c, {{5000, custom("<only a tag>")}}, 5001);
  // An ai title gives the title but does not pin.
  file_with(d, {{4000, ai("Diagnosing a CI failure")}}, 4001);
  // Beyond the window: a nested or unquoted name is not a title line; user messages do not count.
  file_with(e, {{3000, json{{"message", {{"customTitle", "nested"}}}}.dump()},
                {3001, "{\"type\":\"x\",\"note\":\"customTitle: unquoted\"}"}},
            3002);
  // File f: the first question cleans to nothing, and the real question comes after 299 fillers,
  // past the window, so the title falls back.
  home.write(home.claude_projects() / "p" / (f + ".jsonl"),
             lines({claude_user(f, "<only a tag>")}) + [&] {
               std::string s;
               for (int i = 2; i <= 300; ++i) s += filler(i) + "\n";
               return s + claude_user(f, "late question") + "\n";
             }());

  auto records = scan(AgentSource::ClaudeCode);
  struct Expect {
    std::string id, title;
    bool pinned;
  } expect[] = {
      {a, "Release notes", true},
      {b, "New name", true},
      {c, "first question", false},
      {d, "Diagnosing a CI failure", false},
      {e, "first question", false},
      {f, "未命名会话 00000000", false},
  };
  // A pinned session is never actionable.
  for (const auto& x : expect) {
    const SessionRecord* r = find(records, x.id);
    ASSERT_TRUE(r) << x.id;
    EXPECT_EQ(r->title, x.title) << x.id;
    EXPECT_EQ(r->pinned, x.pinned) << x.id;
    EXPECT_FALSE(x.pinned && is_actionable(*r)) << x.id;
  }
}

TEST(JsonlScan, EscapedNamesCountInsideTheWindowOnly) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "p";
  // Inside the window an escaped letter spells the member name or the word "user" just as well.
  home.write(p / (kId1 + ".jsonl"),
             lines({claude_user(kId1, "<tag>"), R"({"type":"\u0075ser","message":{"content":"Escaped question"}})",
                    R"({"type":"x","\u0063ustomTitle":"Escaped title"})"}));
  // kId2 has only the escaped user line, so the escaped question becomes its title. kId1 also has
  // an escaped custom title, which wins and pins.
  home.write(p / (kId2 + ".jsonl"), lines({claude_user(kId2, "<tag>"),
                                           R"({"type":"\u0075ser","message":{"content":"Escaped question"}})"}));
  // Beyond the window only the quoted names themselves make a line worth parsing.
  std::vector<std::string> ls{claude_user(kId3, "question")};
  // 299 fillers put the escaped title past the line window, where only the literal quoted name
  // makes a line worth parsing.
  for (int i = 2; i <= 300; ++i) ls.push_back(filler(i));
  ls.push_back(R"({"type":"x","\u0063ustomTitle":"Too late"})");
  home.write(p / (kId3 + ".jsonl"), lines(ls));

  auto records = scan(AgentSource::ClaudeCode);
  EXPECT_EQ(find(records, kId1)->title, "Escaped title");
  EXPECT_TRUE(find(records, kId1)->pinned);
  EXPECT_EQ(find(records, kId2)->title, "Escaped question");
  EXPECT_EQ(find(records, kId3)->title, "question");
  EXPECT_FALSE(find(records, kId3)->pinned);
}

TEST(JsonlScan, WhatMakesALineWorthParsingIsSeenAtEveryPlaceInIt) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "p";
  struct Kind {
    std::string name, line, title;
    bool pinned;
  } kinds[] = {
      {"custom", R"("customTitle":"Custom title")", "Custom title", true},
      {"ai", R"("aiTitle":"Ai title")", "Ai title", false},
      {"user", R"("type":"user","message":{"content":"Asked question"})", "Asked question", false},
      {"escaped", R"("\u0063ustomTitle":"Escaped title")", "Escaped title", true},
  };
  // The second line, of one length, has the part that counts at every offset from its start to
  // its end.
  std::vector<std::pair<std::string, const Kind*>> files;
  // 41 offsets for each of four kinds. The two pads always add up to 40 spaces, so every second
  // line has the same length while its marked part moves one byte at a time across any vector
  // edge.
  for (const Kind& kind : kinds) {
    for (int pad = 0; pad <= 40; ++pad) {
      char id[37];
      // The id carries the pad in its fourth group and the kind's index in its last, so every file
      // gets a distinct 36-character id.
      std::snprintf(id, sizeof id, "00000000-0000-0000-%04d-%012d", pad, static_cast<int>(&kind - kinds));
      home.write(p / (std::string(id) + ".jsonl"),
                 lines({claude_user(id, "<tag>"), "{\"a\":\"" + std::string(pad, ' ') + "\"," + kind.line + ",\"b\":\"" +
                                                      std::string(40 - pad, ' ') + "\"}"}));
      files.emplace_back(id, &kind);
    }
  }
  auto records = scan(AgentSource::ClaudeCode);
  // Each file must get its kind's title and pinning, wherever the mark sits.
  for (const auto& [id, kind] : files) {
    const SessionRecord* r = find(records, id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->title, kind->title) << kind->name << " " << id;
    EXPECT_EQ(r->pinned, kind->pinned) << kind->name << " " << id;
  }
}

// The wide forms of the line filter agree with the one-at-a-time form on every line: each mark
// (and each near miss) at every place of lines of every length up to several vector widths, in
// and past the window, and on random text made of the marks' own bytes.
TEST(JsonlScan, TheLineFilterGivesTheSameAnswerAtEveryWidth) {
  // Real marks, plus near misses that differ from them by a byte, so a wide form that matches too
  // loosely or too strictly is caught.
  const std::string marks[] = {R"("customTitle")", R"("aiTitle")", R"("user")",  R"(\u0063)", R"(\u0041)",
                               R"(Title")",        R"(xTitle")",    R"("usex")",  R"(\u0030)", R"(\u00)"};
  std::size_t checked = 0;
  // Checks each width against OneByOne for both window states and both user settings, counting
  // each combination.
  auto agree = [&](const std::string& line) {
    for (bool in_window : {false, true}) {
      for (bool want_user : {false, true}) {
        const bool one = title_line_worth_parsing(line, in_window, want_user, TitleFilterWidth::OneByOne);
        ASSERT_EQ(title_line_worth_parsing(line, in_window, want_user, TitleFilterWidth::Sixteen), one)
            << line << " window " << in_window << " user " << want_user;
        ASSERT_EQ(title_line_worth_parsing(line, in_window, want_user, TitleFilterWidth::ThirtyTwo), one)
            << line << " window " << in_window << " user " << want_user;
        ASSERT_EQ(title_line_worth_parsing(line, in_window, want_user, TitleFilterWidth::Widest), one)
            << line << " window " << in_window << " user " << want_user;
        ++checked;
      }
    }
  };
  // Each mark at every offset of lines from its own length up to 110 bytes, with the rest filled
  // with a.
  for (const std::string& mark : marks) {
    for (std::size_t length = mark.size(); length <= 110; ++length) {
      for (std::size_t at = 0; at + mark.size() <= length; ++at) {
        std::string line(length, 'a');
        line.replace(at, mark.size(), mark);
        agree(line);
      }
    }
  }
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int n = 0; n < 20000; ++n) {
    // Random lines of 40 to 103 bytes, drawn from the marks' own characters.
    const std::size_t length = static_cast<std::size_t>(next_random(state) >> 58) + 40;
    agree(random_text(state, length, "Title\"\\u0047custom ai"));
  }
  // Makes sure the loops really ran.
  EXPECT_GT(checked, 100000u);
}

// The bulk pass over window lines stops where a look at each line would: at the first line that
// holds a mark (for the title search or, while it runs, the working-folder search), or where the
// window's line or byte limit would be passed. Every width agrees, on each mark (and near miss) at
// every place of lines around the vector widths and on random text of the marks' own bytes.
TEST(JsonlScan, QuietLinesEndWhereALookAtEachLineWould) {
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  // Reference for quiet_lines, one line at a time. It stops at the first line worth parsing in the
  // window, or holding the quoted cwd name when that is wanted. An unfinished last line ends
  // without a stop. Otherwise a line counts, unless max_lines lines are already counted or it
  // would end past max_bytes. With max_bytes 21, the first 21-byte line counts; with 20, it stops
  // before that line.
  auto by_line = [](std::string_view s, const LineMarks& m, std::uint64_t max_lines, std::uint64_t max_bytes) {
    QuietLines q;
    for (std::size_t start = 0;;) {
      const std::size_t lf = s.find('\n', start);
      const std::string_view line = s.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf + 1 - start);
      if (title_line_worth_parsing(line, true, m.want_user, TitleFilterWidth::OneByOne) ||
          (m.want_cwd && line.find("\"cwd\"") != std::string_view::npos)) {
        q.stop = true;
        return q;
      }
      if (lf == std::string_view::npos) return q;  // unfinished: it may go on in the file
      if (q.lines == max_lines || lf + 1 > max_bytes) {
        q.stop = true;
        return q;
      }
      ++q.lines;
      // bytes is the offset just past the line feed of the last counted line.
      q.bytes = lf + 1;
      start = lf + 1;
    }
  };
  std::size_t checked = 0;
  auto agree = [&](const std::string& text) {
    // Limits: none, and ones that end at, just before and just after some line ends.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> limits{{kAny, kAny}, {0, kAny}, {1, kAny}, {3, kAny}, {kAny, 0}};
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      for (std::uint64_t bytes : {at, at + 1, at + 2}) limits.emplace_back(kAny, bytes);
      // Stops adding limits once the list has more than 14 entries.
      if (limits.size() > 14) break;
    }
    for (int flags = 0; flags < 4; ++flags) {
      // The flags give all four combinations of wanting the user mark and wanting the cwd mark.
      const LineMarks m{true, (flags & 1) != 0, (flags & 2) != 0};
      for (const auto& [max_lines, max_bytes] : limits) {
        const QuietLines want = by_line(text, m, max_lines, max_bytes);
        for (auto width : {TitleFilterWidth::OneByOne, TitleFilterWidth::Sixteen, TitleFilterWidth::ThirtyTwo,
                           TitleFilterWidth::Widest}) {
          const QuietLines got = quiet_lines(text, m, max_lines, max_bytes, width);
          ASSERT_EQ(got.bytes, want.bytes) << text << " flags " << flags << " width " << int(width);
          ASSERT_EQ(got.lines, want.lines) << text << " flags " << flags << " width " << int(width);
          ASSERT_EQ(got.stop, want.stop) << text << " flags " << flags << " width " << int(width);
        }
        ++checked;
      }
    }
  };
  const std::string marks[] = {R"("customTitle")", R"("aiTitle")", R"("user")", R"("cwd")", R"(\u0063)", R"(\u0041)",
                               R"(Title")",        R"(xTitle")",    R"("usex")", R"("cwx")", R"(\u0030)", R"(\u00)"};
  for (const std::string& mark : marks) {
    for (std::size_t length = mark.size(); length <= 75; ++length) {
      for (std::size_t at = 0; at + mark.size() <= length; ++at) {
        // Quiet lines before it, the mark's line, and one after it.
        std::string text = std::string(20, 'q') + "\n" + std::string(12, 'r') + "\n";
        std::string line(length, 'a');
        line.replace(at, mark.size(), mark);
        agree(text + line + "\nzz\n");
        agree(text + line);  // unfinished
      }
    }
  }
  std::uint64_t state = 0x2545F4914F6CDD1Du;
  // Random texts of 10 to 137 bytes; line feeds among the picks break them into several lines.
  for (int n = 0; n < 6000; ++n) {
    const std::size_t length = static_cast<std::size_t>(next_random(state) >> 57) + 10;
    agree(random_text(state, length, "Title\"\\u0047cwd custom ai\n\n"));
  }
  EXPECT_GT(checked, 100000u);
}

// Past the window the skip looks for `Title"` only: every width finds its first place, wholly
// inside the bytes it is shown.
TEST(JsonlScan, TheTitleCandidateIsFoundAtEveryWidth) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 0 to 255.
    const std::size_t length = static_cast<std::size_t>(next_random(state) >> 56);
    std::string text = random_text(state, length, "Title\"T \"\nxxxxxxxxxxxxxxxxxxxxxxx");
    // A third of the texts get a match inserted at a random place, so found and not-found cases
    // are both common.
    if (n % 3 == 0) text.replace(static_cast<std::size_t>(state % (text.size() + 1)), 0, "Title\"");
    // Reference from memmem, nullptr when there is no match; every width must return the same
    // pointer.
    const char* want = static_cast<const char*>(::memmem(text.data(), text.size(), "Title\"", 6));
    for (auto width : {TitleFilterWidth::OneByOne, TitleFilterWidth::Sixteen, TitleFilterWidth::ThirtyTwo,
                       TitleFilterWidth::Widest}) {
      ASSERT_EQ(find_title_candidate(text.data(), text.data() + text.size(), width), want) << text;
    }
  }
}

// The one pass over a file and the separate passes (first line, working folder, title search,
// each with its own limits) give the same records, on files made to sit on every limit the two
// treat differently: the first line's 1 MiB, the working folder's 2 MiB clip and 256 lines, the
// title window, the parse limit, the read chunk, invalid bytes before and after the working folder.
TEST(JsonlScan, OnePassAndSeparatePassesGiveTheSameRecords) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "p";
  int n = 0;
  // Gives each file a new 36-character id ending in a 12-digit counter.
  auto id = [&] {
    char buf[37];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n++);
    return std::string(buf);
  };
  // A line of exactly `size` bytes, its line feed included.
  auto padded = [](std::size_t size, const std::string& head = "{\"pad\":\"", const std::string& tail = "\"}") {
    std::string line = head + std::string(size - head.size() - tail.size() - 1, 'x') + tail + "\n";
    return line;
  };
  const std::string custom = json{{"type", "custom-title"}, {"customTitle", "Kept"}}.dump() + "\n";
  // Writes a projects file. Its first line is either a question with a cwd (cwd_first) or a bare
  // sessionId and type line with none, and the body follows it.
  auto claude = [&](const std::string& body_after_first, bool cwd_first = false) {
    const std::string sid = id();
    const std::string first = cwd_first ? claude_user(sid, "question") + "\n"
                                        : json{{"sessionId", sid}, {"type", "user"}}.dump() + "\n";
    home.write(p / (sid + ".jsonl"), first + body_after_first);
  };
  // A user line naming /srv/work/far as its working folder; its sessionId x does not matter after
  // the first line.
  const std::string cwd_line = claude_user("x", "Asked", "/srv/work/far") + "\n";
  // Sizes around the working-folder clip: 40 before it, one before it, at it and one after it.
  for (std::size_t around : {kCwdSearchBytes - 40, kCwdSearchBytes - 1, kCwdSearchBytes, kCwdSearchBytes + 1}) {
    // The working folder's line ending near the clip, and a line across it with none before.
    claude(padded(around - 60 - cwd_line.size()) + cwd_line + custom);
    // A second shape: a 300-byte line crosses the clip and the cwd line lies beyond it.
    claude(padded(around - 60) + padded(300) + cwd_line);
  }
  // Line sizes around the read chunk and around the parse limit.
  for (std::size_t size : {kLineReaderChunk - 1, kLineReaderChunk, kLineReaderChunk + 1, kParseLineLimit,
                           kParseLineLimit + 1}) {
    claude(padded(size, "{\"customTitle\":\"Long ", "\"}") + cwd_line);
    // A long line, then a line with a euro sign after thirty y's, then the cwd.
    claude(padded(size) + "{\"x\":\"" + std::string(30, 'y') + "€\"}\n" + cwd_line, true);
  }
  for (int fillers : {253, 254, 255, 300}) {                 // the working folder on line 255 to 302
    std::string many;
    for (int i = 0; i < fillers; ++i) many += filler(i) + "\n";
    claude(many + cwd_line + custom);
  }
  // A working folder on a line across the clip, where the clip cuts white space, a character or
  // an invalid byte, or falls just before one.
  const std::size_t first_size = json{{"sessionId", std::string(36, '0')}, {"type", "user"}}.dump().size() + 1;
  for (const std::string& after : {std::string("  "), std::string("€"), std::string("\xFF")}) {
    for (std::size_t before_clip : {0, 1}) {
      const std::string head = padded(1000);
      const std::string cut = "{\"cwd\":\"/srv/cut\"}";
      // The spaces make the bytes before after total kCwdSearchBytes minus before_clip. The clip
      // therefore falls just before after, or one byte into it, for example after the first byte
      // of the euro sign.
      const std::size_t spaces = kCwdSearchBytes - before_clip - first_size - head.size() - cut.size();
      claude(head + cut + std::string(spaces, ' ') + after + "   \n" + custom);
    }
  }
  claude("{\"x\":\"\xFF\"}\n" + cwd_line + custom);            // invalid before the working folder
  claude(cwd_line + "{\"x\":\"\xC3\"}\n" + custom, false);     // invalid after it
  claude(cwd_line + custom + "{\"x\":\"\xC3", true);           // cut at the end
  // A cwd name spelled with an escape.
  claude(std::string("{\"\\u0063wd\":\"/escaped\"}\n") + custom);
  // Empty lines and a lone carriage return before the cwd line.
  claude("\n\r\n" + cwd_line);
  // First lines at 1 MiB, with and without a working folder on them.
  for (std::size_t size : {kFirstLineLimit - 1, kFirstLineLimit, kFirstLineLimit + 1}) {
    const std::string sid = id();
    // A first line that names its own cwd, sized around the first-line limit, with the cwd line
    // after it.
    home.write(p / (sid + ".jsonl"), padded(size, "{\"sessionId\":\"" + sid + "\",\"cwd\":\"/first\",\"p\":\"") + cwd_line);
  }
  // Codex windows: lines and bytes at their limits, a title line on either side.
  for (int lines_before : {254, 255, 256}) {
    // lines_before fillers, then a line with a custom title, landing on either side of the line
    // window.
    test::CodexSessionOptions o;
    for (int i = 0; i < lines_before; ++i) o.extra_lines.push_back(filler(i));
    o.extra_lines.push_back(json{{"type", "x"}, {"customTitle", "Window edge"}}.dump());
    home.add_codex_session(id(), o);
  }
  for (std::size_t size : {kTitleWindowBytes - 300, kTitleWindowBytes - 200}) {
    test::CodexSessionOptions o;
    // A padding line without its line feed, sized so the ai title line falls near the end of the
    // byte window.
    o.extra_lines.push_back(padded(size).substr(0, size - 1));
    o.extra_lines.push_back(json{{"type", "x"}, {"aiTitle", "Byte edge"}}.dump());
    // An invalid last line, so both ways of reading must handle a failure after the title the same
    // way.
    o.extra_lines.push_back("{\"x\":\"\xFF\"}");
    home.add_codex_session(id(), o);
  }
  test::CursorTranscriptOptions transcript;
  transcript.user_queries = {"Make the build green"};
  home.add_cursor_transcript("proj", id(), transcript);

  for (auto source : {AgentSource::ClaudeCode, AgentSource::Codex, AgentSource::Cursor}) {
    const auto roots = discover_roots(source);
    // Same roots, two ways of reading. The records must be equal one by one and in the same order.
    const auto one = scan_jsonl_roots(roots, FileReads::OnePassFirst);
    const auto separate = scan_jsonl_roots(roots, FileReads::SeparatePasses);
    ASSERT_EQ(one.size(), separate.size()) << static_cast<int>(source);
    if (source == AgentSource::ClaudeCode) {
      // At least 25 projects files must be listed, so the cases above really reach the comparison.
      EXPECT_GE(one.size(), 25u);
    }
    for (std::size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(one[i], separate[i]) << one[i].source_path.native() << " " << one[i].title << " / " << separate[i].title;
    }
    EXPECT_FALSE(one.empty());
  }
}

// The one pass reads each byte of a session file once: a small file in one read, and a Codex file
// whose first line is longer than the first read in reads of the whole chunk.
TEST(JsonlScan, OnePassReadsEachByteOnce) {
  FakeHome home;
  home.add_claude_session("p", kId1);
  test::CodexSessionOptions o;
  // A first line of more than 300,000 bytes.
  o.first_line = json{{"type", "session_meta"},
                      {"payload", {{"id", kId2}, {"cwd", "/w"}, {"instructions", std::string(300000, 'i')}}}}.dump();
  o.extra_lines.push_back(std::string(100000, ' '));
  const fs::path codex = home.add_codex_session(kId2, o);
  // The file stays under two chunks, so reading each byte once means two reads.
  ASSERT_LT(fs::file_size(codex), 2 * kLineReaderChunk);

  const int claude_before = home.platform().count(PlatformOp::Read);
  ASSERT_EQ(scan(AgentSource::ClaudeCode).size(), 1u);
  // The small projects file takes one read for everything the scan looks at.
  EXPECT_EQ(home.platform().count(PlatformOp::Read) - claude_before, 1);
  const int codex_before = home.platform().count(PlatformOp::Read);
  auto records = scan(AgentSource::Codex);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, kId2);
  // Two reads for the whole rollout file: nothing is read twice, although its first line is longer
  // than the first read.
  EXPECT_EQ(home.platform().count(PlatformOp::Read) - codex_before, 2);
}

TEST(JsonlScan, AReadFailureInTheClaudeTitleSearchLeavesTheSessionUnverified) {
  FakeHome home;
  // A custom title on line 2 and a byte that is not UTF-8 on line 10.
  std::vector<std::string> ls{claude_user(kId1, "question"),
                              json{{"type", "custom-title"}, {"customTitle", "Keep me"}}.dump()};
  for (int i = 3; i < 10; ++i) ls.push_back(filler(i));
  ls.push_back("{\"type\":\"assistant\",\"x\":\"\xFF\"}");
  home.write(home.claude_projects() / "p" / (kId1 + ".jsonl"), lines(ls));
  // The second file: its first line and working folder are read, then a read past the start
  // of the file fails before its custom title is reached.
  test::ClaudeSessionOptions titled;
  // 3000 fillers put the custom title well past the first read.
  for (int i = 0; i < 3000; ++i) titled.extra_lines.push_back(filler(i));
  titled.extra_lines.push_back(json{{"type", "custom-title"}, {"customTitle", "Also keep"}}.dump());
  fs::path second = home.add_claude_session("p", kId2, titled);
  ASSERT_GT(fs::file_size(second), kLineReaderChunk);  // more than the first read takes
  bool in_second = false;
  int reads = 0;
  // Each Open notes whether it opened the second file. Inside that file, every read after the
  // first fails with EIO; returning 0 lets an operation proceed.
  home.platform().fault = [&](PlatformOp op, const fs::path& path, const fs::path&) {
    if (op == PlatformOp::Open) in_second = path == second;
    if (op == PlatformOp::Read && in_second && ++reads > 1) return EIO;
    return 0;
  };

  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 2u);
  // A failure anywhere in the title search throws away any title already found. Both sessions fall
  // back to the id title, are not pinned, and stay Unverified and not actionable.
  for (const auto& r : records) {
    EXPECT_EQ(r.title, fallback_title(r.session_id));
    EXPECT_FALSE(r.pinned);
    EXPECT_EQ(r.protection, ProtectionState::Unverified);
    EXPECT_FALSE(is_actionable(r));
  }
  // Exactly two reads of the second file: the first succeeded, and the one that failed ended the
  // search.
  EXPECT_EQ(reads, 2);
  // The same file read without a fault keeps its custom title.
  home.platform().fault = nullptr;
  auto again = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(again.size(), 2u);
  for (const auto& r : again) {
    if (r.session_id == kId2) {
      EXPECT_EQ(r.title, "Also keep");
    }
  }
}

// Lines as the assistants write them, through the scan itself: a first line decides whether the
// file is listed, a custom-title line whether the session is kept.
TEST(JsonlScan, JsonContractOnRealLines) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "p";
  // A first line with type, sessionId and cwd, and extra members before the closing brace.
  auto first_with = [](const std::string& id, const std::string& extra) {
    return "{\"type\":\"user\",\"sessionId\":\"" + id + "\",\"cwd\":\"/home/ana/src/app\"" + extra + "}";
  };
  // An x member of n arrays around 1; with the line's own object that is n + 1 levels.
  auto nested = [](int n) { return ",\"x\":" + std::string(n, '[') + "1" + std::string(n, ']'); };
  struct Case {
    std::string name;
    std::string first_extra;  // members added to the first line's object
    std::string after_first;  // bytes after the first line's document
    std::string title_line;   // the last line (no line feed); empty: none
    bool listed;
    std::string title;
    bool pinned;
  };
  const std::string nul(1, '\0');
  const std::string cut_emoji = "{\"type\":\"custom-title\",\"customTitle\":\"Release \\ud83d\"}";
  const std::string lone_low = "{\"type\":\"custom-title\",\"customTitle\":\"\\ude00 notes\"}";
  const std::string not_json_title = json{{"customTitle", "Not JSON"}}.dump();
  const Case cases[] = {
      {"plain", "", "", "", true, "question", false},
      {"300-digit integer", ",\"n\":" + std::string(300, '1'), "", "", true, "question", false},
      {"400-digit integer", ",\"n\":" + std::string(400, '1'), "", "", true, "question", false},
      // The line's own object is the first level.
      {"1024 levels around a value", nested(1023), "", "", true, "question", false},
      {"1025 levels around a value", nested(1024), "", "", false, "", false},
      {"NUL after the first line's document", ",\"n\":" + std::string(30, '1'), nul + "}", "", false, "", false},
      {"custom title cut inside an emoji", "", "", cut_emoji, true, "Release \xEF\xBF\xBD", true},
      {"custom title with a lone low surrogate", "", "", lone_low, true, "\xEF\xBF\xBD notes", true},
      {"custom title followed by NUL", "", "", not_json_title + nul, true, "question", false},
      {"custom title with a big integer, NUL and a brace", "", "",
       "{\"customTitle\":\"Not JSON\",\"n\":" + std::string(30, '1') + "}" + nul + "}", true, "question", false},
      {"custom title after a byte-order mark", "", "", "\xEF\xBB\xBF" + not_json_title, true, "question", false},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Ids end in a two-digit case number, so they stay 36 characters long for up to 100 cases.
    std::string id = "00000000-0000-0000-0000-0000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ids.push_back(id);
    // The first line, any bytes after its document, a question line, and then the unfinished title
    // line.
    std::string text = first_with(id, c.first_extra) + c.after_first + "\n" + claude_user(id, "question") + "\n";
    text += c.title_line;  // the last line, without a line feed
    home.write(p / (id + ".jsonl"), text);
  }
  auto records = scan(AgentSource::ClaudeCode);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const SessionRecord* r = find(records, ids[i]);
    EXPECT_EQ(r != nullptr, c.listed) << c.name;
    if (r == nullptr) continue;
    EXPECT_EQ(r->title, c.title) << c.name;
    EXPECT_EQ(r->pinned, c.pinned) << c.name;
    // A listed record is actionable exactly when it is not pinned, since none of these cases
    // leaves it Unverified.
    EXPECT_EQ(is_actionable(*r), !c.pinned) << c.name;
  }
}

// Memory running out while a line is parsed is a failed read, not a line that is not JSON: the
// title line may have been the one that keeps the session.
TEST(JsonlScan, MemoryRunningOutDuringAParseLeavesTheSessionUnverified) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "p";
  // The custom title sits in a long line: its parse needs buffers several times its size, far more
  // than any reader holds.
  std::string long_title = json{{"type", "custom-title"}, {"customTitle", "Keep me"}, {"pad", std::string(600000, 'x')}}.dump();
  home.write(p / (kId1 + ".jsonl"), lines({claude_user(kId1, "question"), long_title}));
  home.write(p / (kId2 + ".jsonl"), lines({claude_user(kId2, "question")}));

  std::vector<SessionRecord> records;
  // On a thread of its own: the parser is kept per thread, and one that longer lines grew before
  // would need no new buffers for this line.
  std::thread([&] {
    // Refuses allocations above 3 MiB while limit is in scope, which leaves too little for the
    // parse of the 600,000-byte title line.
    test::FailAllocationsAbove limit(3 << 20);
    records = scan(AgentSource::ClaudeCode);
    // The cap was really hit, so what follows comes from a refused allocation.
    EXPECT_GT(limit.refused(), 0);
  }).join();
  const SessionRecord* kept = find(records, kId1);
  ASSERT_TRUE(kept);
  // A parse that ran out of memory counts as a failed read: Unverified and the id title, not the
  // first question.
  EXPECT_EQ(kept->protection, ProtectionState::Unverified);
  EXPECT_FALSE(is_actionable(*kept));
  EXPECT_EQ(kept->title, fallback_title(kId1));
  const SessionRecord* other = find(records, kId2);
  ASSERT_TRUE(other);
  // The other file has nothing large to parse and stays Ready.
  EXPECT_EQ(other->protection, ProtectionState::Ready);

  // With memory to spare the same file is read in full.
  records = scan(AgentSource::ClaudeCode);
  EXPECT_EQ(find(records, kId1)->title, "Keep me");
  EXPECT_TRUE(find(records, kId1)->pinned);
}

TEST(JsonlScan, CodexTitlesComeOnlyFromTheWindow) {
  FakeHome home;
  // Writes a rollout file in a dated folder: the meta line first, the given line at line_no and
  // fillers elsewhere, up to total.
  auto codex_file = [&](const std::string& id, int line_no, const std::string& line, int total) {
    std::vector<std::string> ls{codex_meta(id)};
    for (int i = 2; i <= total; ++i) ls.push_back(i == line_no ? line : filler(i));
    home.write(home.codex_sessions() / "2026/02/14" / ("rollout-2026-02-14T09-30-12-" + id + ".jsonl"), lines(ls));
  };
  auto ai = json{{"type", "ai-title"}, {"aiTitle", "Window title"}}.dump();
  auto user = json{{"type", "response_item"},
                   {"payload", {{"type", "message"}, {"role", "user"}, {"content", "Late question"}}}}
                  .dump();
  const std::string a = "00000000-0000-0000-0000-000000000256", b = "00000000-0000-0000-0000-000000000257",
                    c = "00000000-0000-0000-0000-000000000300";
  // The 256th line is the last one inside the line window and the 257th is outside it; a user
  // message at the 300th line is outside too.
  codex_file(a, 256, ai, 400);
  codex_file(b, 257, ai, 400);
  codex_file(c, 300, user, 400);

  // The byte window: a title line ending exactly at byte 2,097,152 counts, one byte more does not.
  auto sized = [&](const std::string& id, std::size_t end_at) {
    std::string head = codex_meta(id) + "\n";
    std::string title_line = json{{"aiTitle", "Byte window"}, {"pad", ""}}.dump() + "\n";
    std::string pad_line = json{{"pad", ""}}.dump();
    // pad makes the head, the padding line and the title line end exactly at end_at; the padding
    // line is the empty pad line plus pad x's and its line feed.
    std::size_t pad = end_at - head.size() - title_line.size() - (pad_line.size() + 1);
    std::string filler_line = json{{"pad", std::string(pad, 'x')}}.dump() + "\n";
    home.write(home.codex_sessions() / "2026/02/15" / ("rollout-2026-02-15T09-30-12-" + id + ".jsonl"),
               head + filler_line + title_line + "{}\n");
  };
  const std::string d = "00000000-0000-0000-0000-000000002097", e = "00000000-0000-0000-0000-000000002098";
  sized(d, kTitleWindowBytes);
  // One byte past the window, the title line no longer counts.
  sized(e, kTitleWindowBytes + 1);

  auto records = scan(AgentSource::Codex);
  EXPECT_EQ(find(records, a)->title, "Window title");
  EXPECT_EQ(find(records, b)->title, fallback_title(b));
  EXPECT_EQ(find(records, c)->title, fallback_title(c));
  EXPECT_EQ(find(records, d)->title, "Byte window");
  EXPECT_EQ(find(records, e)->title, fallback_title(e));
}

TEST(JsonlScan, TitleLinesOverTheParseLimitAreNotParsed) {
  FakeHome home;
  // A custom title line of exactly the limit (line feed included) is parsed; one byte more is not.
  auto titled = [&](const std::string& id, std::size_t length) {
    std::string head = "{\"type\":\"custom-title\",\"customTitle\":\"Big title\",\"pad\":\"";
    std::string tail = "\"}\n";
    std::string line = head + std::string(length - head.size() - tail.size(), 'x') + tail;
    EXPECT_EQ(line.size(), length);
    home.write(home.claude_projects() / "p" / (id + ".jsonl"), lines({claude_user(id, "<tag>")}) + line);
  };
  // A line of exactly kParseLineLimit bytes, line feed included, is parsed; one byte more and it
  // is skipped.
  titled(kId1, kParseLineLimit);
  titled(kId2, kParseLineLimit + 1);
  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(find(records, kId1)->title, "Big title");
  EXPECT_TRUE(find(records, kId1)->pinned);
  EXPECT_EQ(find(records, kId2)->title, fallback_title(kId2));
  EXPECT_FALSE(find(records, kId2)->pinned);
  EXPECT_EQ(find(records, kId2)->protection, ProtectionState::Ready);  // a skipped line is no read failure
}

TEST(JsonlScan, RecordsOfAllRootsAreSortedTogetherAndTiesKeepTheRootOrder) {
  FakeHome home;
  const std::int64_t hour = 3600 * kFiletimePerSecond;
  const std::string a = "00000000-0000-0000-0000-00000000000a", b = "00000000-0000-0000-0000-00000000000b",
                    c = "00000000-0000-0000-0000-00000000000c", d = "00000000-0000-0000-0000-00000000000d";
  test::CodexSessionOptions o;
  o.mtime = home.now() - 3 * hour;
  home.add_codex_session(a, o);
  o.mtime = home.now() - 2 * hour;
  o.date = "2026-02-15";
  home.add_codex_session(b, o);
  o.archived = true;
  o.mtime = home.now() - hour;
  home.add_codex_session(c, o);
  o.mtime = home.now() - 3 * hour;
  home.add_codex_session(d, o);
  std::vector<std::string> order;
  for (const auto& r : scan(AgentSource::Codex)) order.push_back(r.session_id);
  // c, an hour old, comes first, then b. a and d are both three hours old, and a's live root comes
  // before d's archived root, so ties keep the order of the roots.
  EXPECT_EQ(order, (std::vector<std::string>{c, b, a, d}));
}

TEST(JsonlScan, DeeplyNestedContentCostsOnlyThatLine) {
  FakeHome home;
  std::string deep = "{\"type\":\"user\",\"sessionId\":\"" + kId1 + "\",\"message\":{\"content\":" +
                     std::string(500000, '[') + std::string(500000, ']') + "}}";
  home.write(home.claude_projects() / "p" / (kId1 + ".jsonl"),
             lines({claude_user(kId1, "<tag>"), deep, claude_user(kId1, "Later question")}));
  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 1u);
  // The deep line costs only itself; with the first question a tag, the third line's question
  // becomes the title.
  EXPECT_EQ(records[0].title, "Later question");
}

TEST(JsonlScan, ClaudeWorkingFolderComesFromTheFirstLineThatNamesOne) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "-home-ana-app";
  // kId1: a first line with a blank cwd, then a real one. Blank does not count, so the later line
  // supplies the working folder.
  home.write(p / (kId1 + ".jsonl"), lines({claude_user(kId1, "hi", "   "), claude_user(kId1, "hi", "/srv/work/ledger")}));
  // kId2 names no working folder at all.
  home.write(p / (kId2 + ".jsonl"), lines({json{{"sessionId", kId2}, {"type", "user"}}.dump()}));
  // kId3's working folder is the root, which has no last component.
  home.write(p / (kId3 + ".jsonl"), lines({claude_user(kId3, "hi", "/")}));
  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(find(records, kId1)->project_label, "ledger");
  EXPECT_EQ(find(records, kId1)->project_path, fs::path("/srv/work/ledger"));
  EXPECT_EQ(find(records, kId2)->project_label, "-home-ana-app");
  // Without a working folder there is no project path, and the label falls back to the projects
  // folder's name.
  EXPECT_FALSE(find(records, kId2)->project_path);
  // A working folder without a name keeps the folder's label but gives the path.
  EXPECT_EQ(find(records, kId3)->project_label, "-home-ana-app");
  EXPECT_EQ(find(records, kId3)->project_path, fs::path("/"));

  EXPECT_EQ(claude_find_cwd(p / (kId1 + ".jsonl")), "/srv/work/ledger");
  // A missing file gives nullopt, not an error.
  EXPECT_EQ(claude_find_cwd(p / "missing.jsonl"), std::nullopt);
  // An invalid byte before any working folder ends the search.
  home.write(p / "bad.jsonl", "{\"x\":\"\xFF\"}\n" + claude_user("bad", "hi", "/a/b") + "\n");
  EXPECT_EQ(claude_find_cwd(p / "bad.jsonl"), std::nullopt);
  // Beyond 256 lines the search gives up.
  std::string late;
  // 256 fillers push the cwd to the 257th line, one past the 256 lines the search covers.
  for (int i = 0; i < 256; ++i) late += filler(i) + "\n";
  home.write(p / "late.jsonl", late + claude_user("late", "hi", "/a/b") + "\n");
  EXPECT_EQ(claude_find_cwd(p / "late.jsonl"), std::nullopt);
}

TEST(JsonlScan, WorkingFolderSearchStopsAtTwoMegabytes) {
  FakeHome home;
  const fs::path p = home.claude_projects() / "p";
  const std::string first = json{{"sessionId", kId1}, {"type", "user"}}.dump() + "\n";
  const std::string cwd_line = json{{"cwd", "/srv/clip"}}.dump();
  // `brace_at`: the byte offset, counted from 1, of the working-folder line's closing brace.
  struct Case {
    std::size_t brace_at;
    std::optional<std::string> cwd;
  } cases[] = {
      {kCwdSearchBytes - 1, "/srv/clip"},  // the line feed is the last byte read
      {kCwdSearchBytes, "/srv/clip"},      // only the line feed lies beyond the limit
      {kCwdSearchBytes + 1, std::nullopt}, // the brace is cut off
  };
  for (const auto& c : cases) {
    const std::string pad_head = "{\"pad\":\"", pad_tail = "\"}\n";
    // pad puts the closing brace at byte brace_at, counted from 1: the first line, a pad line of
    // pad x's, then the cwd line, whose last byte is the brace.
    std::size_t pad = c.brace_at - first.size() - cwd_line.size() - pad_head.size() - pad_tail.size();
    std::string content = first + pad_head + std::string(pad, 'x') + pad_tail + cwd_line + "\n";
    // content is brace_at bytes plus the final line feed.
    ASSERT_EQ(content.size(), c.brace_at + 1);
    fs::path file = home.write(p / (kId1 + ".jsonl"), content);
    EXPECT_EQ(claude_find_cwd(file), c.cwd) << c.brace_at;
    auto records = scan(AgentSource::ClaudeCode);
    ASSERT_EQ(records.size(), 1u);
    // Without a working folder the label is the folder name p.
    EXPECT_EQ(records[0].project_label, c.cwd ? "clip" : "p") << c.brace_at;
  }
}

TEST(JsonlScan, LinksInsideTheRootAreNotFollowedButALinkedRootIs) {
  FakeHome home;
  fs::path real = home.add_claude_session("p", kId1);
  fs::create_directories(home.claude_projects() / "q");
  // A second entry for kId1 that is a link; it is not listed, so only the real file appears.
  fs::create_symlink(real, home.claude_projects() / "q" / (kId1 + ".jsonl"));
  fs::path outside_dir = home.root() / "outside" / "proj";
  home.write(outside_dir / (kId2 + ".jsonl"), claude_user(kId2, "hi") + "\n");
  // A folder link inside the root is not followed, so kId2 is never found.
  fs::create_directory_symlink(outside_dir, home.claude_projects() / "linked");

  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source_path, real);

  // A root that is itself a link is walked at its target.
  fs::path elsewhere = home.root() / "data" / "codex-sessions";
  fs::create_directories(home.codex_dir());
  home.write(elsewhere / "2026" / ("rollout-2026-02-14T09-30-12-" + kId3 + ".jsonl"), codex_meta(kId3) + "\n");
  // The rollout root itself is a link to a folder elsewhere; it is walked, and records name the
  // target.
  fs::create_directory_symlink(elsewhere, home.codex_sessions());
  auto codex = scan(AgentSource::Codex);
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].allowed_root, elsewhere);
  EXPECT_EQ(codex[0].source_path, elsewhere / "2026" / ("rollout-2026-02-14T09-30-12-" + kId3 + ".jsonl"));
}

// A platform whose canonical form of one path is another path: what a link on the way (or a
// rename during the walk) looks like to the scanner.
TEST(JsonlScan, LinksBelowTheRootAreRefusedAndEveryPathIsCanonical) {
  FakeHome home;
  fs::path a = home.add_claude_session("p", kId1);
  fs::path outside = home.write(home.root() / "outside" / (kId2 + ".jsonl"), claude_user(kId2, "hi") + "\n");
  fs::path sibling = home.write(home.home() / ".claude" / "projects2" / "s" / (kId3 + ".jsonl"),
                                claude_user(kId3, "hi") + "\n");
  // Links to a session inside the root, to a file outside it, to a folder inside the root, and to
  // a folder whose name merely begins like the root's.
  const fs::path p = home.claude_projects() / "p";
  // A link whose name differs from kId1 in its first character, so its id is another one.
  fs::create_symlink(a, p / ("a" + kId1.substr(1) + ".jsonl"));
  fs::create_symlink(outside, p / (kId2 + ".jsonl"));
  fs::create_directory_symlink(p, home.claude_projects() / "alias");
  fs::create_directory_symlink(sibling.parent_path(), home.claude_projects() / "s");
  // From here on the fake platform records every operation, for the check after the scan.
  home.platform().record = true;

  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source_path, a);
  EXPECT_EQ(records[0].source_path, fs::canonical(a));
  EXPECT_EQ(records[0].allowed_root, fs::canonical(home.claude_projects()));
  // Nothing behind a link was opened.
  for (const auto& op : home.platform().recorded()) {
    if (op.op == PlatformOp::Open) {
      // Only the real session file was opened, and under its canonical path.
      EXPECT_EQ(op.first, a);
    }
  }
}

// A user who keeps an assistant's folder on another disk reaches it through a link: the root is
// scanned where it really is, while links below it stay refused.
TEST(JsonlScan, ARootThatIsALinkIsScannedWhereItIs) {
  struct Case {
    AgentSource source;
    // Member-function pointer that gives each source's root on the FakeHome.
    fs::path (FakeHome::*root)() const;
  } cases[] = {{AgentSource::ClaudeCode, &FakeHome::claude_projects}, {AgentSource::Codex, &FakeHome::codex_sessions}};
  for (const Case& c : cases) {
    FakeHome home;
    const fs::path root = (home.*c.root)();
    const fs::path disk = home.root() / "other-disk" / "sessions";
    fs::create_directories(disk);
    fs::create_directories(root.parent_path());
    // The root becomes a link to the other disk, so sessions added below the root land in disk.
    fs::create_directory_symlink(disk, root);
    fs::path file;
    if (c.source == AgentSource::ClaudeCode) {
      file = home.add_claude_session("p", kId1);
    } else {
      file = home.add_codex_session(kId1);
    }
    // A link below the root, to a session outside it.
    fs::path outside = home.write(home.root() / "outside" / (kId2 + ".jsonl"), test::read_file(file));
    // A link next to the session, pointing to a copy outside the disk; it must be neither listed
    // nor counted.
    fs::create_symlink(outside, file.parent_path() / (kId2 + ".jsonl"));

    auto out = scan_roots_with_total(discover_roots(c.source));
    ASSERT_EQ(out.sessions.size(), 1u) << root;
    const SessionRecord& r = out.sessions[0];
    EXPECT_EQ(r.session_id, kId1);
    EXPECT_EQ(r.allowed_root, fs::canonical(disk));
    EXPECT_EQ(r.source_path, fs::canonical(file));
    EXPECT_TRUE(path_is_inside(r.source_path, fs::canonical(disk)));
    // The total counts the one real file; the link below the root adds nothing.
    EXPECT_EQ(out.total_bytes, fs::file_size(file)) << root;
    // The record's identity still matches the file it names.
    EXPECT_TRUE(verify_source_unchanged(r).has_value()) << root;
  }
}

TEST(JsonlScan, FifosAreSkippedWithoutBeingOpened) {
  FakeHome home;
  home.add_claude_session("p", kId1);
  fs::path fifo = home.claude_projects() / "p" / (kId2 + ".jsonl");
  // A FIFO with a session file's name; opening it for reading would block without a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  home.platform().record = true;
  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, kId1);
  for (const auto& op : home.platform().recorded()) EXPECT_FALSE(op.op == PlatformOp::Open && op.first == fifo);
  // The folder total leaves out the FIFO and counts only the session file.
  EXPECT_EQ(directory_total_bytes(home.claude_projects()), fs::file_size(home.claude_projects() / "p" / (kId1 + ".jsonl")));
  EXPECT_EQ(claude_find_cwd(fifo), std::nullopt);
}

TEST(JsonlScan, AFileSwappedForAFifoAfterItsMetadataReadIsRefusedWithoutBlocking) {
  FakeHome home;
  home.add_claude_session("p", kId1);
  const fs::path swapped = home.add_claude_session("p", kId2);
  // The walk has seen a regular file; right before the open it becomes a FIFO that no one writes.
  std::atomic<bool> done_swap{false};
  home.platform().fault = [&](PlatformOp op, const fs::path& path, const fs::path&) {
    // exchange makes the swap happen only once, on the first open of that path.
    if (op == PlatformOp::Open && path == swapped && !done_swap.exchange(true)) {
      fs::remove(swapped);
      if (::mkfifo(swapped.c_str(), 0600) != 0) return EIO;
    }
    return 0;
  };
  // The scan runs on another thread, so a blocking open shows up as a timeout instead of a hung
  // test.
  auto scanning = std::async(std::launch::async, [] { return scan(AgentSource::ClaudeCode); });
  if (scanning.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The open waits for a writer: be that writer, so that the scan (and the test) can end.
    const int fd = ::open(swapped.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    scanning.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "the open blocked on the FIFO";
  }
  auto records = scanning.get();
  EXPECT_TRUE(done_swap);
  ASSERT_EQ(records.size(), 1u);
  // The swapped file is refused and the other one is listed.
  EXPECT_EQ(records[0].session_id, kId1);
}

TEST(JsonlScan, AFolderThatCannotBeListedIsSkippedAndTheScanGoesOn) {
  FakeHome home;
  home.add_claude_session("p1", kId1);
  home.add_claude_session("p2", kId2);
  const fs::path blocked = home.claude_projects() / "p1";
  home.platform().fault = [&](PlatformOp op, const fs::path& path, const fs::path&) {
    // Only listing p1 fails, with EACCES.
    return op == PlatformOp::ListDir && path == blocked ? EACCES : 0;
  };
  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, kId2);
}

TEST(JsonlScan, FilesThatFailToOpenOrReadAreSkipped) {
  FakeHome home;
  fs::path a = home.add_claude_session("p", kId1);
  home.add_claude_session("p", kId2);
  home.platform().fault = [&](PlatformOp op, const fs::path& path, const fs::path&) {
    // Both opening a and resolving a's path fail.
    return (op == PlatformOp::Open || op == PlatformOp::Realpath) && path == a ? EIO : 0;
  };
  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, kId2);
}

TEST(JsonlScan, WithoutAHomeFolderThereIsNothing) {
  FakeHome home;
  home.add_codex_session(kId1);
  // The platform now reports no home folder.
  home.platform().home.reset();
  for (auto source : {AgentSource::Codex, AgentSource::ClaudeCode, AgentSource::Cursor}) {
    EXPECT_TRUE(discover_roots(source).empty());
    auto out = scan_roots_with_total(discover_roots(source));
    EXPECT_TRUE(out.sessions.empty());
    EXPECT_EQ(out.total_bytes, 0u);
  }
  // A home whose assistant folders are missing, or files where folders should be, gives no roots.
  home.platform().home = home.home();
  // A plain file where the projects folder should be.
  home.write(home.home() / ".claude" / "projects", "not a folder");
  EXPECT_TRUE(discover_roots(AgentSource::ClaudeCode).empty());
  EXPECT_TRUE(discover_roots(AgentSource::Cursor).empty());
}

TEST(JsonlScan, AScanWritesNothing) {
  FakeHome home;
  test::CodexSessionOptions codex;
  codex.user_messages = {"hi"};
  home.add_codex_session(kId1, codex);
  test::ClaudeSessionOptions claude;
  claude.custom_titles = {"Mine"};
  claude.subagents = 1;
  home.add_claude_session("p", kId2, claude);
  test::CursorTranscriptOptions cursor;
  cursor.user_queries = {"hi"};
  home.add_cursor_transcript("proj", kId3, cursor);
  home.platform().record = true;
  for (auto source : {AgentSource::Codex, AgentSource::ClaudeCode, AgentSource::Cursor}) {
    EXPECT_EQ(scan_roots_with_total(discover_roots(source)).sessions.size(), 1u);
  }
  // Every recorded operation must be one of these; anything else fails the test.
  for (const auto& op : home.platform().recorded()) {
    switch (op.op) {
      case PlatformOp::Lstat:
      case PlatformOp::Stat:
      case PlatformOp::Realpath:
      case PlatformOp::ListDir:
      case PlatformOp::Open:
      case PlatformOp::Read:
      case PlatformOp::Fstat:
      case PlatformOp::Close:
      case PlatformOp::Readlink:
      case PlatformOp::OpenDir:  // a folder opened for reading, to look at its entries
        break;
      default:
        ADD_FAILURE() << "a scan performed " << platform_op_name(op.op) << " on " << op.first;
    }
  }
}

TEST(JsonlScan, TotalsCountPlainFilesBelowTheRootsWithoutFollowingLinks) {
  FakeHome home;
  fs::path a = home.add_codex_session(kId1);
  test::CodexSessionOptions archived;
  archived.archived = true;
  fs::path b = home.add_codex_session(kId2, archived);
  // A 7-byte file that is not a session still counts toward the total.
  home.write(home.codex_sessions() / "notes.txt", std::string(7, 'n'));
  // An 11-byte sub-agent file counts too, though it is not listed.
  home.write(home.codex_sessions() / "x" / "subagents" / "agent-1.jsonl", std::string(11, 's'));
  home.write(home.root() / "big-outside", std::string(100000, 'o'));
  // A link to a 100,000-byte file: not followed and not counted.
  fs::create_symlink(home.root() / "big-outside", home.codex_sessions() / "link.jsonl");
  home.write(home.codex_dir() / "session_index.jsonl", std::string(13, 'i'));  // not below a root

  auto out = scan_roots_with_total(discover_roots(AgentSource::Codex));
  EXPECT_EQ(out.sessions.size(), 2u);
  // Both session files plus 7 and 11 bytes.
  EXPECT_EQ(out.total_bytes, fs::file_size(a) + fs::file_size(b) + 7 + 11);
  // A missing folder totals 0.
  EXPECT_EQ(directory_total_bytes(home.root() / "missing"), 0u);
  EXPECT_EQ(directory_total_bytes(home.codex_archived()), fs::file_size(b));
}

TEST(JsonlScan, SortIsStableNewestFirst) {
  std::vector<SessionRecord> rs(5);
  const std::int64_t times[] = {5, 9, 5, 1, 9};
  for (int i = 0; i < 5; ++i) {
    rs[i].session_id = std::to_string(i);
    rs[i].last_activity = times[i];
  }
  scan_sort_sessions_by_activity(rs);
  std::vector<std::string> order;
  for (const auto& r : rs) order.push_back(r.session_id);
  // Newest first, ties kept in input order: the two 9s (indices 1 and 4), the two 5s (0 and 2),
  // then the 1 (index 3).
  EXPECT_EQ(order, (std::vector<std::string>{"1", "4", "0", "2", "3"}));
}

TEST(JsonlScan, AHugeSingleLineFileIsSkippedAndTheOthersListed) {
  FakeHome home;
  // A first line of about 50 MiB, far past the first-line limit, so this file is not listed.
  std::string big = "{\"sessionId\":\"" + kId1 + "\",\"pad\":\"" + std::string(50u << 20, 'x') + "\"}\n";
  home.write(home.claude_projects() / "p" / (kId1 + ".jsonl"), big);
  big.clear();
  big.shrink_to_fit();
  home.add_claude_session("p", kId2);
  auto records = scan(AgentSource::ClaudeCode);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, kId2);
}

}  // namespace
}  // namespace kestrove
