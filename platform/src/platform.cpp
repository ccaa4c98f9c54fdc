/*
 * Provides the platform layer's shared helpers and the ForwardingPlatform decorator. The helpers
 * turn OS error codes into text, and convert between Unix time, 100-nanosecond ticks offset by
 * kFiletimeUnixEpoch, and milliseconds. They also name each PlatformOp and check or lossily repair
 * UTF-8 byte strings. Each ForwardingPlatform method first asks the overridable intercept() hook,
 * which can fail the call by returning an errno. Otherwise the call passes unchanged to base_, and
 * descriptor-relative calls are reported with a path rebuilt from /proc/self/fd. FileHandle owns
 * one descriptor and closes it through current_platform(), so a forwarding platform installed as
 * current sees those closes too.
 */
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "platform/platform.hpp"

namespace kestrove {

// Appends the numeric code to the system message, e.g. code 2 gives the message followed by " (os
// error 2)".
std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf, which is why its result,
  // not buf, is copied.
  const char* text = ::strerror_r(code, buf, sizeof buf);  // GNU form
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::int64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  // Computed in 128 bits so seconds near the int64 limits cannot overflow before clamping;
  // nanoseconds are truncated to whole 100 ns ticks, e.g. seconds 1 and nanoseconds 250 give
  // 10000002 ticks plus kFiletimeUnixEpoch.
  __int128 ft = static_cast<__int128>(seconds) * 10000000 + nanoseconds / 100 + kFiletimeUnixEpoch;
  // Out-of-range results saturate at the int64 limits instead of wrapping.
  if (ft > INT64_MAX) return INT64_MAX;
  if (ft < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(ft);
}

std::uint64_t millis_from_filetime(std::int64_t filetime) {
  // Times before the Unix epoch have no unsigned millisecond value and become 0.
  if (filetime < kFiletimeUnixEpoch) return 0;
  // Each millisecond is 10000 ticks of 100 ns, so kFiletimeUnixEpoch + 25000 gives 2, with the
  // remainder dropped.
  return static_cast<std::uint64_t>(filetime - kFiletimeUnixEpoch) / 10000;
}

std::string_view platform_op_name(PlatformOp op) {
  // Indexed by the enumerator's value, so the names must stay in the enum's declaration order.
  static constexpr std::string_view names[] = {
      "lstat", "stat",  "realpath", "list_dir", "open",  "read",  "write",  "fstat",
      "fsync", "fsync_dir", "set_mtime", "close", "mkdir", "rmdir", "unlink", "rename",
      "rename_noreplace", "link", "readlink", "random", "open_dir", "lock", "set_mode"};
  // Fails the build when the table and the enum differ in length, as long as SetMode stays the
  // last enumerator.
  static_assert(std::size(names) == static_cast<std::size_t>(PlatformOp::SetMode) + 1);
  return names[static_cast<std::size_t>(op)];
}

// --- UTF-8 ---------------------------------------------------------------------------------

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Reads bytes as unsigned so the range tests below compare 0x80..0xFF correctly.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // Bytes left from i, used to reject sequences cut off by the end of the input.
  std::size_t n = s.size() - i;
  // Lead bytes 0xC0 and 0xC1 could only encode ASCII in overlong form, so two-byte leads start at
  // 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    // After E0 the second byte must be at least A0, else the three bytes are an overlong encoding
    // of a smaller code point.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    // F0 followed by less than 0x90 is overlong, and F4 followed by more than 0x8F goes past
    // U+10FFFF, the last code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  // Continuation bytes 0x80..0xBF and leads 0xF5 and above never start a sequence.
  return 0;
}

// Length of the maximal prefix of an invalid sequence at s[i] (at least 1), as the Unicode
// "substitution of maximal subparts" practice counts it.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need = 0;
  // lo and hi bound the second byte only, narrowed for the same leads that utf8_sequence
  // restricts.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // k counts the lead plus each accepted byte, stopping at the first byte that cannot continue: E0
  // A0 41 returns 2 and F0 80 returns 1, so the stopping byte is examined again as a new start; E2
  // 82 at the very end returns 2.
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x & 0xC0) != 0x80) break;
  }
  // Called only where utf8_sequence rejected s[i], so k never exceeds need and the run is never a
  // complete valid sequence.
  return k;
}
}  // namespace

// Empty input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Valid input comes back byte for byte; bytes 61 FF 62 become 61, one replacement character, 62,
// and E0 A0 41 becomes one replacement character followed by 41.
std::string os_str_to_owned_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole; each invalid run becomes one replacement character.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n > 0) {
      i += n;
    } else {
      out.append(bytes.substr(run, i - run)).append("\xEF\xBF\xBD");
      i += invalid_run(bytes, i);
      run = i;
    }
  }
  // Copies the valid tail after the last invalid run, or the whole input when none was found.
  out.append(bytes.substr(run));
  return out;
}

// --- ForwardingPlatform ----------------------------------------------------------------------

int ForwardingPlatform::intercept(PlatformOp, const fs::path&, const fs::path&) { return 0; }

namespace {
// Passed where a call has no path, or as the second path of one-path calls, so intercept always
// receives two references.
const fs::path kNoPath;
}

// A nonzero errno from intercept fails the call with that code, and base_ is then not called at
// all.
#define KESTROVE_INTERCEPT(op, a, b)            \
  do {                                          \
    if (int e_ = intercept((op), (a), (b)); e_) \
      return sys_error(e_);                     \
  } while (0)

SysStatus ForwardingPlatform::random_bytes(void* buffer, std::size_t size) {
  KESTROVE_INTERCEPT(PlatformOp::Random, kNoPath, kNoPath);
  return base_.random_bytes(buffer, size);
}
SysResult<FileMeta> ForwardingPlatform::lstat(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::Lstat, p, kNoPath);
  return base_.lstat(p);
}
SysResult<FileMeta> ForwardingPlatform::stat(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::Stat, p, kNoPath);
  return base_.stat(p);
}
SysResult<fs::path> ForwardingPlatform::realpath(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::Realpath, p, kNoPath);
  return base_.realpath(p);
}
SysResult<std::vector<DirEntry>> ForwardingPlatform::list_dir(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::ListDir, p, kNoPath);
  return base_.list_dir(p);
}
SysResult<fs::path> ForwardingPlatform::readlink(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::Readlink, p, kNoPath);
  return base_.readlink(p);
}
SysResult<int> ForwardingPlatform::open_file(const fs::path& p, OpenMode mode) {
  KESTROVE_INTERCEPT(PlatformOp::Open, p, kNoPath);
  return base_.open_file(p, mode);
}
SysResult<std::size_t> ForwardingPlatform::read(int fd, void* buffer, std::size_t size) {
  KESTROVE_INTERCEPT(PlatformOp::Read, kNoPath, kNoPath);
  return base_.read(fd, buffer, size);
}
// Positioned reads share PlatformOp::Read with plain reads, so a hook cannot tell them apart by
// op.
SysResult<std::size_t> ForwardingPlatform::read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  KESTROVE_INTERCEPT(PlatformOp::Read, kNoPath, kNoPath);
  return base_.read_at(fd, buffer, size, offset);
}
SysStatus ForwardingPlatform::write_all(int fd, const void* buffer, std::size_t size) {
  KESTROVE_INTERCEPT(PlatformOp::Write, kNoPath, kNoPath);
  return base_.write_all(fd, buffer, size);
}
SysResult<FileMeta> ForwardingPlatform::fstat(int fd) {
  KESTROVE_INTERCEPT(PlatformOp::Fstat, kNoPath, kNoPath);
  return base_.fstat(fd);
}
SysStatus ForwardingPlatform::fsync(int fd) {
  KESTROVE_INTERCEPT(PlatformOp::Fsync, kNoPath, kNoPath);
  return base_.fsync(fd);
}
SysStatus ForwardingPlatform::set_mtime(int fd, std::int64_t s, std::int64_t ns) {
  KESTROVE_INTERCEPT(PlatformOp::SetMtime, kNoPath, kNoPath);
  return base_.set_mtime(fd, s, ns);
}
SysStatus ForwardingPlatform::set_mode(int fd, std::uint32_t bits) {
  KESTROVE_INTERCEPT(PlatformOp::SetMode, kNoPath, kNoPath);
  return base_.set_mode(fd, bits);
}
// Callers such as FileHandle::close have already given up the descriptor, so an injected failure
// must not leave it open.
SysStatus ForwardingPlatform::close(int fd) {
  if (int e = intercept(PlatformOp::Close, kNoPath, kNoPath)) {
    (void)base_.close(fd);  // never leak the descriptor, even when the close is made to fail
    return sys_error(e);
  }
  return base_.close(fd);
}
SysStatus ForwardingPlatform::fsync_dir(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::FsyncDir, p, kNoPath);
  return base_.fsync_dir(p);
}
SysStatus ForwardingPlatform::mkdir(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::Mkdir, p, kNoPath);
  return base_.mkdir(p);
}
SysStatus ForwardingPlatform::rmdir(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::Rmdir, p, kNoPath);
  return base_.rmdir(p);
}
SysStatus ForwardingPlatform::unlink(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::Unlink, p, kNoPath);
  return base_.unlink(p);
}
SysStatus ForwardingPlatform::rename(const fs::path& from, const fs::path& to) {
  KESTROVE_INTERCEPT(PlatformOp::Rename, from, to);
  return base_.rename(from, to);
}
SysStatus ForwardingPlatform::rename_noreplace(const fs::path& from, const fs::path& to) {
  KESTROVE_INTERCEPT(PlatformOp::RenameNoReplace, from, to);
  return base_.rename_noreplace(from, to);
}
SysStatus ForwardingPlatform::link(const fs::path& from, const fs::path& to) {
  KESTROVE_INTERCEPT(PlatformOp::Link, from, to);
  return base_.link(from, to);
}

SysResult<int> ForwardingPlatform::open_dir(const fs::path& p) {
  KESTROVE_INTERCEPT(PlatformOp::OpenDir, p, kNoPath);
  return base_.open_dir(p);
}
SysResult<FileMeta> ForwardingPlatform::lstat_at(int dir_fd, std::string_view name) {
  // Hooks see the folder's current path joined to the name; this costs one /proc readlink per
  // call, even when intercept ignores paths.
  KESTROVE_INTERCEPT(PlatformOp::Lstat, descriptor_path(dir_fd) / name, kNoPath);
  return base_.lstat_at(dir_fd, name);
}
SysResult<int> ForwardingPlatform::open_at(int dir_fd, std::string_view name, OpenMode mode) {
  KESTROVE_INTERCEPT(PlatformOp::Open, descriptor_path(dir_fd) / name, kNoPath);
  return base_.open_at(dir_fd, name, mode);
}
SysStatus ForwardingPlatform::mkdir_at(int dir_fd, std::string_view name) {
  KESTROVE_INTERCEPT(PlatformOp::Mkdir, descriptor_path(dir_fd) / name, kNoPath);
  return base_.mkdir_at(dir_fd, name);
}
SysResult<int> ForwardingPlatform::open_dir_at(int dir_fd, std::string_view name) {
  KESTROVE_INTERCEPT(PlatformOp::OpenDir, descriptor_path(dir_fd) / name, kNoPath);
  return base_.open_dir_at(dir_fd, name);
}
SysResult<std::vector<DirEntry>> ForwardingPlatform::list_dir_fd(int dir_fd) {
  KESTROVE_INTERCEPT(PlatformOp::ListDir, descriptor_path(dir_fd), kNoPath);
  return base_.list_dir_fd(dir_fd);
}
SysStatus ForwardingPlatform::unlink_at(int dir_fd, std::string_view name) {
  KESTROVE_INTERCEPT(PlatformOp::Unlink, descriptor_path(dir_fd) / name, kNoPath);
  return base_.unlink_at(dir_fd, name);
}
SysStatus ForwardingPlatform::rmdir_at(int dir_fd, std::string_view name) {
  KESTROVE_INTERCEPT(PlatformOp::Rmdir, descriptor_path(dir_fd) / name, kNoPath);
  return base_.rmdir_at(dir_fd, name);
}
SysStatus ForwardingPlatform::rename_noreplace_at(int from_dir, std::string_view from, int to_dir,
                                                  std::string_view to) {
  // Both sides are rebuilt this way, so a hook can match on either the source or the destination.
  KESTROVE_INTERCEPT(PlatformOp::RenameNoReplace, descriptor_path(from_dir) / from, descriptor_path(to_dir) / to);
  return base_.rename_noreplace_at(from_dir, from, to_dir, to);
}
SysStatus ForwardingPlatform::fsync_dir_fd(int dir_fd) {
  KESTROVE_INTERCEPT(PlatformOp::FsyncDir, descriptor_path(dir_fd), kNoPath);
  return base_.fsync_dir_fd(dir_fd);
}
SysStatus ForwardingPlatform::lock_exclusive(int fd) {
  KESTROVE_INTERCEPT(PlatformOp::Lock, descriptor_path(fd), kNoPath);
  return base_.lock_exclusive(fd);
}

#undef KESTROVE_INTERCEPT

// Asks the kernel through /proc/self/fd which path the descriptor names now, so the result follows
// renames of an opened folder.
fs::path descriptor_path(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminator and a full buffer may mean truncation, so a failure or a full
  // buffer falls back to the /proc link text itself.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return fs::path(link);
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

// --- FileHandle ------------------------------------------------------------------------------

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Self-move is a no-op; without the check the descriptor would be closed and then taken back.
  if (this != &other) {
    // Closes through current_platform(), so a hook may fail the close; the error is dropped
    // because assignment cannot report it.
    if (fd_ >= 0) (void)current_platform().close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  // Errors are dropped here; call close() to see them.
  if (fd_ >= 0) (void)current_platform().close(fd_);
}

SysResult<FileHandle> FileHandle::open(const fs::path& path, OpenMode mode) {
  auto fd = current_platform().open_file(path, mode);
  // Only the code is carried over into a fresh error.
  if (!fd) return sys_error(fd.error().code);
  return FileHandle(*fd);
}

SysResult<FileHandle> FileHandle::open_dir(const fs::path& path) {
  auto fd = current_platform().open_dir(path);
  if (!fd) return sys_error(fd.error().code);
  return FileHandle(*fd);
}

SysStatus FileHandle::close() {
  if (fd_ < 0) return {};
  // release() clears fd_ first, so the destructor will not close the descriptor again even when
  // this close fails.
  return current_platform().close(release());
}

}  // namespace kestrove
