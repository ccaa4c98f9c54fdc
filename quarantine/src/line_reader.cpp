#include "quarantine/line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <simdjson.h>

#include "platform/platform.hpp"

namespace kestrove {

namespace {

// Bytes at the end of `p` that begin a multi-byte character whose remaining bytes are not read
// yet; they are checked together with the bytes that follow.
std::size_t incomplete_tail(const char* p, std::size_t n) {
  std::size_t back = std::min<std::size_t>(n, 3);
  for (std::size_t k = 1; k <= back; ++k) {
    auto c = static_cast<unsigned char>(p[n - k]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > k ? k : 0;
  }
  return 0;
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

}  // namespace

SysStatus FileStart::read(int fd, std::size_t size, std::uint64_t reported_size) {
  size_ = 0;
  whole_file_ = false;
  if (capacity_ < size) {
    buf_.reset(new char[size]);
    capacity_ = size;
  }
  auto got = current_platform().read_at(fd, buf_.get(), size, 0);
  if (!got) return sys_error(got.error().code);
  size_ = *got;
  whole_file_ = size_ == 0 || (size_ < size && size_ == reported_size);
  return {};
}

char* FileStart::lend(std::size_t size) const {
  if (lent_) return nullptr;
  if (reader_capacity_ < size) {
    reader_buf_.reset(new char[size]);
    reader_capacity_ = size;
  }
  lent_ = true;
  return reader_buf_.get();
}

LineReader::LineReader(int fd, std::uint64_t byte_limit, std::size_t chunk)
    : fd_(fd), byte_limit_(byte_limit), capacity_(std::max<std::size_t>(chunk, 16)) {
  own_.reset(new char[capacity_]);
  buf_ = own_.get();
}

LineReader::LineReader(int fd, const FileStart& start, std::uint64_t byte_limit, std::size_t chunk)
    : fd_(fd),
      start_(&start),
      byte_limit_(byte_limit),
      // A file known to be smaller than the chunk needs no more room than itself.
      capacity_(std::max<std::size_t>(start.whole_file() ? std::min(chunk, start.bytes().size() + 1) : chunk, 16)) {
  buf_ = start.lend(capacity_);
  if (buf_ != nullptr) {
    lender_ = &start;
  } else {
    own_.reset(new char[capacity_]);
    buf_ = own_.get();
  }
}

LineReader::LineReader(int fd, ReadBuffer& buffer, std::uint64_t reported_size, std::size_t chunk)
    : fd_(fd), positional_(true), reported_size_(reported_size), byte_limit_(kNoByteLimit),
      capacity_(std::max<std::size_t>(chunk, 16)) {
  if (!buffer.lent_) {
    if (buffer.capacity_ < capacity_) {
      buffer.buf_.reset(new char[capacity_]);
      buffer.capacity_ = capacity_;
    }
    buffer.lent_ = true;
    kept_ = &buffer;
    buf_ = buffer.buf_.get();
    carry_ = &buffer.carry_;
  } else {
    own_.reset(new char[capacity_]);
    buf_ = own_.get();
  }
}

LineReader::~LineReader() {
  if (lender_ != nullptr) lender_->give_back();
  if (kept_ != nullptr) {
    kept_->carry_.clear();
    kept_->lent_ = false;
  }
}

bool LineReader::fail(int code) {
  error_ = code != 0 ? code : EIO;
  return false;
}

bool LineReader::fill() {
  std::uint64_t left = byte_limit_ - total_read_;
  if (left == 0) {
    eof_ = true;
    return true;
  }
  std::size_t want = capacity_ - end_;
  if (left < want) want = static_cast<std::size_t>(left);
  SysResult<std::size_t> got = std::size_t{0};
  bool ends_at_reported_size = false;
  if (positional_) {
    // Asking for one byte more than the metadata's size tells a file that ended there apart from
    // one that grew, without a read that returns nothing.
    if (reported_size_ >= total_read_ && reported_size_ - total_read_ < want) {
      want = static_cast<std::size_t>(reported_size_ - total_read_) + 1;
    }
    got = current_platform().read_at(fd_, buf_ + end_, want, total_read_);
    ends_at_reported_size = got && *got < want && total_read_ + *got == reported_size_;
  } else if (start_ == nullptr) {
    got = current_platform().read(fd_, buf_ + end_, want);
  } else if (total_read_ < start_->bytes().size()) {
    std::size_t n = std::min<std::size_t>(want, start_->bytes().size() - static_cast<std::size_t>(total_read_));
    std::memcpy(buf_ + end_, start_->bytes().data() + total_read_, n);
    got = n;
  } else if (!start_->whole_file()) {
    got = current_platform().read_at(fd_, buf_ + end_, want, total_read_);
  }
  if (!got) return fail(got.error().code);
  if (*got == 0 || ends_at_reported_size) eof_ = true;
  end_ += *got;
  total_read_ += *got;
  // Check the complete characters read so far in one pass; when that fails, the lines are
  // checked one by one so that the failure is reported at the line that holds it.
  std::size_t complete = eof_ ? end_ : end_ - incomplete_tail(buf_, end_);
  if (complete > valid_end_ && valid_utf8(std::string_view(buf_ + valid_end_, complete - valid_end_))) {
    valid_end_ = complete;
  }
  return true;
}

bool LineReader::check(std::size_t from, std::size_t to) {
  if (to <= valid_end_) return true;
  std::size_t start = std::max(from, valid_end_);
  if (!valid_utf8(std::string_view(buf_ + start, to - start))) return fail(EILSEQ);
  valid_end_ = to;
  return true;
}

void LineReader::keep(std::string_view piece, std::size_t keep_limit) {
  std::string& carry = *carry_;
  if (carry.size() >= keep_limit) return;
  if (carry.capacity() < keep_limit && keep_limit <= (std::size_t{64} << 20)) carry.reserve(keep_limit);
  carry.append(piece.substr(0, keep_limit - carry.size()));
  max_held_ = std::max(max_held_, carry.size());
}

LineReader::Result LineReader::next(std::size_t keep_limit, LineView& line) { return next_line(keep_limit, line, false); }

LineReader::Result LineReader::next_whole(std::size_t keep_limit, LineView& line) {
  return next_line(keep_limit, line, positional_ || start_ != nullptr);
}

LineReader::Result LineReader::next_up_to(std::size_t limit, LineView& line) {
  return next_line(limit, line, false, limit);
}

LineReader::Result LineReader::next_line(std::size_t keep_limit, LineView& line, bool read_again, std::uint64_t give_up) {
  if (error_ != 0) return Result::Failed;
  carry_->clear();
  const std::uint64_t line_offset = total_read_ - (end_ - pos_);  // where buf_[pos_] lies in the file
  std::uint64_t length = 0;
  bool spilled = false;
  for (;;) {
    char* base = buf_;
    std::size_t from = pos_ + searched_;
    const void* nl = from < end_ ? std::memchr(base + from, '\n', end_ - from) : nullptr;
    if (nl != nullptr || eof_) {
      std::size_t stop = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : end_;
      std::string_view seg(base + pos_, stop - pos_);
      if (nl == nullptr && seg.empty() && !spilled) return Result::End;
      if (!check(pos_, stop)) return Result::Failed;
      length += seg.size();
      pos_ = stop;
      searched_ = 0;
      if (spilled && read_again) {
        line.bytes = {};
        if (length <= keep_limit && !read_line_again(line_offset, length)) return Result::Failed;
        if (length <= keep_limit) line.bytes = *carry_;
      } else if (spilled) {
        keep(seg, keep_limit);
        line.bytes = *carry_;
      } else {
        line.bytes = seg.substr(0, std::min(seg.size(), keep_limit));
      }
      line.length = length;
      max_held_ = std::max(max_held_, line.bytes.size());
      return Result::Line;
    }
    // No line feed among the buffered bytes: make room and read on.
    searched_ = end_ - pos_;
    if (!make_room()) {
      // The line is longer than the chunk: check this piece, keep what the limit allows, and
      // read past the rest.
      std::size_t tail = incomplete_tail(base, end_);
      std::size_t boundary = end_ - tail;
      if (!check(0, boundary)) return Result::Failed;
      if (!read_again) keep(std::string_view(base, boundary), keep_limit);
      length += boundary;
      if (length > give_up) {
        error_ = ECANCELED;
        line.bytes = {};
        line.length = length;
        return Result::Line;
      }
      spilled = true;
      std::memmove(base, base + boundary, tail);
      end_ = tail;
      searched_ = tail;
      valid_end_ = 0;
    }
    if (!fill()) return Result::Failed;
  }
}

bool LineReader::read_line_again(std::uint64_t offset, std::uint64_t length) {
  std::string& carry = *carry_;
  carry.resize(static_cast<std::size_t>(length));
  for (std::size_t done = 0; done < carry.size();) {
    auto got = current_platform().read_at(fd_, carry.data() + done, carry.size() - done, offset + done);
    if (!got) return fail(got.error().code);
    if (*got == 0) return fail(EIO);  // the file is shorter than what was just read from it
    done += *got;
  }
  // The same bytes were checked as they went by; the file may have changed since.
  if (!valid_utf8(carry)) return fail(EILSEQ);
  max_held_ = std::max(max_held_, carry.size());
  return true;
}

bool LineReader::make_room() {
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, end_ - pos_);
    end_ -= pos_;
    valid_end_ = valid_end_ > pos_ ? valid_end_ - pos_ : 0;
    pos_ = 0;
  }
  return end_ < capacity_;
}

LineReader::Result LineReader::skip_to_candidate(CandidateFinder find) {
  // Whole lines are passed without looking for their ends one by one: the candidate search runs
  // over everything buffered, and only a hit or the end of the buffer needs a line boundary.
  return skip_lines([find](const char* begin, const char* end, bool at_end) {
    Skip skip;
    const char* hit = begin < end ? find(begin, end) : nullptr;
    if (hit != nullptr) {
      skip.stop = true;
      end = hit;
    } else if (at_end) {
      skip.pass = static_cast<std::size_t>(end - begin);
      return skip;
    }
    // Every finished line before the hit (or the unfinished last line, which may still turn out
    // to hold a candidate).
    if (const void* nl = begin < end ? ::memrchr(begin, '\n', static_cast<std::size_t>(end - begin)) : nullptr) {
      skip.pass = static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1;
    }
    return skip;
  });
}

}  // namespace kestrove
