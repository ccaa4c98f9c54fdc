#pragma once
// A path held as its text. An `fs::path` builds the list of its components when it is made, which
// for a walk or a scan of many small files costs more than the files themselves; a `PathText`
// keeps the bytes alone, in one allocation that its copies share (the text never changes), so the
// many records that name one folder hold it once and a record is cheap to copy. Callers make an
// `fs::path` where they need one (the conversion is implicit); comparisons with an `fs::path` are
// those of `fs::path`.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace kestrove {

namespace fs = std::filesystem;

class PathText {
 public:
  PathText() noexcept = default;
  PathText(std::string_view text) : block_(make(text)) {}
  PathText(const std::string& text) : PathText(std::string_view(text)) {}
  PathText(const char* text) : PathText(std::string_view(text)) {}
  PathText(const fs::path& path) : PathText(std::string_view(path.native())) {}
  PathText(const PathText& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PathText(PathText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  PathText& operator=(PathText other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~PathText() { release(block_); }

  std::string_view native() const noexcept {
    return block_ != nullptr ? std::string_view(chars(block_), block_->size) : std::string_view();
  }
  // Ends with a NUL byte (a path with a NUL inside is refused where it is used).
  const char* c_str() const noexcept { return block_ != nullptr ? chars(block_) : ""; }
  std::string string() const { return std::string(native()); }
  bool empty() const noexcept { return block_ == nullptr; }
  fs::path path() const { return fs::path(native()); }
  operator fs::path() const { return path(); }
  fs::path parent_path() const { return path().parent_path(); }
  fs::path filename() const { return path().filename(); }

  friend bool operator==(const PathText& a, const PathText& b) { return a.block_ == b.block_ || a.path() == b.path(); }
  friend bool operator==(const PathText& a, const fs::path& b) { return a.path() == b; }
  friend fs::path operator/(const PathText& a, const fs::path& b) { return a.path() / b; }
  // Printed as a path is (quoted).
  template <class Stream>
  friend Stream& operator<<(Stream& out, const PathText& p) {
    out << p.path();
    return out;
  }

 private:
  // The header of the one allocation; the text and a NUL byte follow it.
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t size;
  };
  static char* chars(Block* block) noexcept { return reinterpret_cast<char*>(block + 1); }
  static Block* make(std::string_view text) {
    if (text.empty()) return nullptr;
    void* raw = ::operator new(sizeof(Block) + text.size() + 1);
    Block* block = ::new (raw) Block{{1}, text.size()};
    std::memcpy(chars(block), text.data(), text.size());
    chars(block)[text.size()] = '\0';
    return block;
  }
  static void release(Block* block) noexcept {
    if (block != nullptr && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block->~Block();
      ::operator delete(block);
    }
  }

  Block* block_ = nullptr;  // null for the empty path
};

}  // namespace kestrove
