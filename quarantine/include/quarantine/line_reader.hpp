#pragma once
// A bounded reader of JSON-lines files. It reads through the current platform in fixed-size chunks,
// checks every byte it reads for valid UTF-8 (also the bytes of lines it reads past), and never
// keeps more of one line than the caller's limit for that read, so a file made of one huge line
// costs no more memory than the limit. It reads only, and never more than its byte limit of the
// file.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kestrove {

// The chunk size of the reads (larger chunks cut the per-byte cost of page-cache reads, down to
// about 256 KiB; the limits of what is read and kept do not depend on it).
inline constexpr std::size_t kLineReaderChunk = 256 * 1024;
inline constexpr std::uint64_t kNoByteLimit = std::numeric_limits<std::uint64_t>::max();

// The first bytes of an open file, read once and then shared by every reader of that descriptor,
// so that a small file is read by a single call however many readers look at it. The buffer is
// kept from one file to the next.
class FileStart {
 public:
  // One read of at most `size` bytes at the start of the file. `reported_size` is the size the
  // file's metadata gave: a short read that ends exactly there is taken as the end of the file.
  SysStatus read(int fd, std::size_t size, std::uint64_t reported_size);
  // Bytes [0, size) of the file.
  std::string_view bytes() const { return {buf_.get(), size_}; }
  // The file ended there when it was read.
  bool whole_file() const { return whole_file_; }

 private:
  friend class LineReader;
  // The read buffer of the readers of this start, kept from file to file: they take turns with
  // it, and one made while another still holds it gets a buffer of its own (nullptr here).
  char* lend(std::size_t size) const;
  void give_back() const { lent_ = false; }

  std::unique_ptr<char[]> buf_;  // not zeroed: only the bytes read are ever looked at
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  bool whole_file_ = false;
  mutable std::unique_ptr<char[]> reader_buf_;
  mutable std::size_t reader_capacity_ = 0;
  mutable bool lent_ = false;
};

// A read buffer and a line store kept from one file to the next, so that reading the many files of
// a scan allocates nothing per file. One reader at a time uses it.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

 private:
  friend class LineReader;
  std::unique_ptr<char[]> buf_;  // not zeroed: only the bytes read are ever looked at
  std::size_t capacity_ = 0;
  std::string carry_;
  bool lent_ = false;
};

// One line as the reader hands it out.
struct LineView {
  // The kept bytes: the whole line (line feed included when there is one) when it fits the limit,
  // else only its first `keep_limit` bytes. Valid until the next call on the reader.
  std::string_view bytes;
  // The full length of the line in bytes, line feed included.
  std::uint64_t length = 0;
  // The line was longer than the limit: `bytes` holds only its beginning.
  bool truncated() const { return length > bytes.size(); }
};

class LineReader {
 public:
  enum class Result { Line, End, Failed };

  // Reads from `fd` (not owned, not closed) at most `byte_limit` bytes of the file in all.
  explicit LineReader(int fd, std::uint64_t byte_limit = kNoByteLimit, std::size_t chunk = kLineReaderChunk);
  // Reads the file from its start, taking the bytes `start` holds from it (not owned; it must
  // outlive the reader) and the rest at their offsets, so several readers can share `fd`.
  LineReader(int fd, const FileStart& start, std::uint64_t byte_limit = kNoByteLimit,
             std::size_t chunk = kLineReaderChunk);
  // Reads the whole file by positional reads into `buffer` (not owned; it must outlive the reader,
  // and be free: one that another reader holds gets a buffer of the reader's own). `reported_size`
  // is the size the file's metadata gave: a short read that ends exactly there is taken as the end
  // of the file, so a file smaller than the chunk takes a single read.
  LineReader(int fd, ReadBuffer& buffer, std::uint64_t reported_size, std::size_t chunk = kLineReaderChunk);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line: up to and including its line feed, or up to the end of the data (the end of
  // the file or the byte limit). Line: `line` is set. End: no bytes are left. Failed: a read
  // failed or the line is not valid UTF-8 (`error()` tells which); every later call fails too.
  // A multi-byte character cut by the end of the data is invalid.
  Result next(std::size_t keep_limit, LineView& line);
  // As `next`, but a line longer than the chunk is kept only when it is no longer than
  // `keep_limit`, whole, read again from the file once its length is known; a longer one keeps no
  // bytes. Such a line is then never copied piece by piece for a cut it has no use for. (A reader
  // without positional reads keeps as `next` does.)
  Result next_whole(std::size_t keep_limit, LineView& line);
  // As `next`, but of a line longer than `limit` no more is read than the chunk beyond it: it
  // comes back with no bytes and the length counted so far (more than `limit`), and the reader
  // is spent: every later call fails (ECANCELED).
  Result next_up_to(std::size_t limit, LineView& line);

  // The first byte of the first candidate that lies wholly in [begin, end), or nullptr. A
  // candidate holds no line feed.
  using CandidateFinder = const char* (*)(const char* begin, const char* end);
  // Moves past the lines in which `find` sees no candidate, checking their bytes as `next` does,
  // so that the following `next` returns the first line that may hold one (or a line longer than
  // the chunk, which is not searched here). End: no line is left; Failed as for `next`. The
  // skipped lines are not counted anywhere: a caller that counts lines cannot use this.
  Result skip_to_candidate(CandidateFinder find);

  // What a skipper tells `skip_lines` of the buffered bytes it was shown.
  struct Skip {
    std::size_t pass = 0;  // bytes to move past: whole lines, each ending with its line feed, or
                           // at the end of the data everything shown
    bool stop = false;     // the line after those must be read by `next`
  };
  // Moves past whole lines as `skipper(begin, end, at_end)` decides, shown the buffered bytes not
  // yet passed (`at_end`: no more data follows them), checking the bytes passed as `next` does.
  // Without a stop the skipper is shown more after a read, starting with the unfinished line it
  // did not pass. Line: the skipper stopped, or a line longer than the chunk comes next (it is
  // left to `next`, unseen); End: everything was passed; Failed as for `next`.
  template <class Skipper>
  Result skip_lines(Skipper&& skipper);

  // errno of the failed read, or EILSEQ for invalid UTF-8; 0 before any failure.
  int error() const { return error_; }
  // The most bytes of one line this reader has kept at a time.
  std::size_t max_held_bytes() const { return max_held_; }
  // Bytes read from the file so far.
  std::uint64_t bytes_read() const { return total_read_; }

 private:
  bool fill();
  bool fail(int code);
  Result next_line(std::size_t keep_limit, LineView& line, bool read_again, std::uint64_t give_up = kNoByteLimit);
  // Reads file bytes [offset, offset + length) into the carry and checks them.
  bool read_line_again(std::uint64_t offset, std::uint64_t length);
  // Moves the unpassed bytes to the front of the buffer; false when they fill it (a line longer
  // than the chunk).
  bool make_room();
  // Checks that buffer bytes [from, to) are valid UTF-8, skipping what is already known valid.
  bool check(std::size_t from, std::size_t to);
  void keep(std::string_view piece, std::size_t keep_limit);

  int fd_;
  const FileStart* start_ = nullptr;  // set: positional reads after the shared start
  const FileStart* lender_ = nullptr;  // set: `buf_` is the start's reader buffer
  ReadBuffer* kept_ = nullptr;         // set: `buf_` and `carry_` are this buffer's
  bool positional_ = false;            // reads at offsets, without a shared start
  std::uint64_t reported_size_ = kNoByteLimit;
  std::uint64_t byte_limit_;
  std::unique_ptr<char[]> own_;  // the buffer when none is lent; not zeroed, as the start's
  char* buf_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;       // first unconsumed byte
  std::size_t end_ = 0;       // end of the bytes in the buffer
  std::size_t searched_ = 0;  // bytes after pos_ known to hold no line feed
  std::size_t valid_end_ = 0; // buffer bytes before this offset are known to be valid UTF-8
  bool eof_ = false;
  int error_ = 0;
  std::uint64_t total_read_ = 0;
  std::size_t max_held_ = 0;
  std::string own_carry_;
  std::string* carry_ = &own_carry_;  // the kept beginning of a line longer than the chunk
};

template <class Skipper>
LineReader::Result LineReader::skip_lines(Skipper&& skipper) {
  if (error_ != 0) return Result::Failed;
  for (;;) {
    const Skip skip = skipper(static_cast<const char*>(buf_ + pos_), static_cast<const char*>(buf_ + end_), eof_);
    if (skip.pass > 0) {
      if (!check(pos_, pos_ + skip.pass)) return Result::Failed;
      pos_ += skip.pass;
      searched_ = 0;
    }
    if (skip.stop) return Result::Line;
    if (eof_) return pos_ == end_ ? Result::End : Result::Line;
    if (!make_room()) return Result::Line;
    if (!fill()) return Result::Failed;
  }
}

}  // namespace kestrove
