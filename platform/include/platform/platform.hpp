#pragma once
// The platform layer: every file-system access, the known folders, the clock, random bytes and the
// process listing go through `Platform`. The library and the application use `current_platform()`;
// tests install their own for the process (usually a `ForwardingPlatform` subclass that injects
// faults, records durable operations, supplies a fake home folder and clock, or stops the process at
// a named step).
//
// Errors are errno values, turned into text once by `os_error_text`. No call follows a final link
// unless its name says so.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace kestrove {

namespace fs = std::filesystem;

// An errno value from the operating system.
struct SysError {
  int code = 0;
};

template <class T>
using SysResult = Expected<T, SysError>;
using SysStatus = Expected<void, SysError>;

inline Unexpected<SysError> sys_error(int code) { return {SysError{code}}; }

// strerror text followed by " (os error N)".
std::string os_error_text(int code);

// 100-nanosecond units since 1601-01-01 UTC.
inline constexpr std::int64_t kFiletimeUnixEpoch = 116444736000000000LL;

// Converts a POSIX time to a FILETIME; saturates at the int64 range instead of overflowing.
std::int64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds);
// Milliseconds since 1970 from a FILETIME, rounded down; 0 for times before 1970.
std::uint64_t millis_from_filetime(std::int64_t filetime);

enum class FileKind : std::uint8_t { Regular, Directory, Symlink, Other };

struct FileMeta {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_filetime = 0;  // last-write time as FILETIME
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  // Status-change time: set by the system on every write, rename or time change, and by no caller,
  // so it tells a rewrite that kept the old last-write time.
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint64_t link_count = 0;

  bool is_regular() const { return kind == FileKind::Regular; }
  bool is_directory() const { return kind == FileKind::Directory; }
  bool is_symlink() const { return kind == FileKind::Symlink; }
};

struct DirEntry {
  std::string name;  // raw bytes of the name
  // What readdir reported; Other when it did not say. Callers that care lstat the entry.
  FileKind hint = FileKind::Other;
};

// Open modes of `Platform::open_file`. Every open is O_CLOEXEC.
enum class OpenMode : std::uint8_t {
  // O_RDONLY | O_NONBLOCK; the file must be regular (checked with fstat after the open). The
  // descriptor stays non-blocking, which reads of a regular file ignore.
  Read,
  // As Read, with O_NOFOLLOW: a final link fails with ELOOP.
  ReadNoFollow,
  // O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600: a new file, never an existing one.
  CreateNew,
  // O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode 0600.
  CreateOrTruncate,
  // O_RDWR on an existing regular file (O_NOFOLLOW).
  ReadWrite,
};

// The operations a test can intercept, in the order they are declared below.
enum class PlatformOp : std::uint8_t {
  Lstat,
  Stat,
  Realpath,
  ListDir,
  Open,
  Read,
  Write,
  Fstat,
  Fsync,
  FsyncDir,
  SetMtime,
  Close,
  Mkdir,
  Rmdir,
  Unlink,
  Rename,
  RenameNoReplace,
  Link,
  Readlink,
  Random,
  OpenDir,
  Lock,
  SetMode,
};
std::string_view platform_op_name(PlatformOp op);

class Platform {
 public:
  virtual ~Platform() = default;

  // Known folders. None means "cannot be had".
  virtual std::optional<fs::path> home_dir() = 0;          // user profile
  virtual std::optional<fs::path> roaming_app_data() = 0;  // $XDG_CONFIG_HOME or home/.config
  virtual std::optional<fs::path> local_app_data() = 0;    // $XDG_DATA_HOME or home/.local/share
  // A private per-user temporary folder ($XDG_RUNTIME_DIR/Kestrove, else /tmp/kestrove-<uid>, made
  // 0700 and checked to be owned by the user and not writable by others). Never the shared /tmp.
  virtual std::optional<fs::path> temp_dir() = 0;
  // The value of an environment variable the program reads itself.
  virtual std::optional<std::string> env(const char* name) = 0;
  // Where the process table is read from (normally "/proc").
  virtual fs::path proc_root() = 0;

  // The precise current time as FILETIME, and as POSIX seconds and nanoseconds.
  virtual std::int64_t now_filetime() = 0;
  virtual void now_unix(std::int64_t& seconds, std::int64_t& nanoseconds) = 0;
  // Fills the buffer from the system's random source.
  virtual SysStatus random_bytes(void* buffer, std::size_t size) = 0;

  // Metadata of the path itself (a final link is not followed) or of what it names.
  virtual SysResult<FileMeta> lstat(const fs::path& path) = 0;
  virtual SysResult<FileMeta> stat(const fs::path& path) = 0;
  // Canonical form: every link and relative part resolved. A missing path has none.
  virtual SysResult<fs::path> realpath(const fs::path& path) = 0;
  // The names in a folder, "." and ".." left out, in the order the file system gives them.
  virtual SysResult<std::vector<DirEntry>> list_dir(const fs::path& path) = 0;
  virtual SysResult<fs::path> readlink(const fs::path& path) = 0;

  // File descriptors.
  virtual SysResult<int> open_file(const fs::path& path, OpenMode mode) = 0;
  // Reads up to `size` bytes; 0 at end of file. EINTR is retried inside.
  virtual SysResult<std::size_t> read(int fd, void* buffer, std::size_t size) = 0;
  // As `read`, at a given offset, leaving the descriptor's own offset alone: several readers can
  // share one descriptor. Intercepted as Read.
  virtual SysResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) = 0;
  // Writes all bytes or fails.
  virtual SysStatus write_all(int fd, const void* buffer, std::size_t size) = 0;
  virtual SysResult<FileMeta> fstat(int fd) = 0;
  virtual SysStatus fsync(int fd) = 0;
  // Sets the last-write time (access time left alone).
  virtual SysStatus set_mtime(int fd, std::int64_t seconds, std::int64_t nanoseconds) = 0;
  // Sets the permission bits (the low 12 bits of `bits`) of an open file (fchmod).
  virtual SysStatus set_mode(int fd, std::uint32_t bits) = 0;
  virtual SysStatus close(int fd) = 0;

  // Folders and names.
  virtual SysStatus fsync_dir(const fs::path& path) = 0;
  virtual SysStatus mkdir(const fs::path& path) = 0;  // mode 0700
  virtual SysStatus rmdir(const fs::path& path) = 0;
  virtual SysStatus unlink(const fs::path& path) = 0;
  // Replaces an existing target atomically.
  virtual SysStatus rename(const fs::path& from, const fs::path& to) = 0;
  // Fails with EEXIST when the target exists, even when it appears at the last moment. Where the
  // file system lacks the flag, a file is linked and then unlinked; a folder gets EINVAL.
  virtual SysStatus rename_noreplace(const fs::path& from, const fs::path& to) = 0;
  virtual SysStatus link(const fs::path& from, const fs::path& to) = 0;

  // Folder handles. A write that must land in a checked folder opens that folder once and acts
  // relative to the descriptor, so a folder swapped for a link after the check is never entered.
  // O_RDONLY | O_DIRECTORY | O_NOFOLLOW: a final link fails (ELOOP or ENOTDIR).
  virtual SysResult<int> open_dir(const fs::path& path) = 0;
  // The *_at calls take a single name component inside the open folder (no '/', not "." or
  // ".."); anything else is EINVAL. None follows a final link.
  virtual SysResult<FileMeta> lstat_at(int dir_fd, std::string_view name) = 0;
  virtual SysResult<int> open_at(int dir_fd, std::string_view name, OpenMode mode) = 0;
  virtual SysStatus mkdir_at(int dir_fd, std::string_view name) = 0;  // mode 0700
  // A folder inside the open folder (O_RDONLY | O_DIRECTORY | O_NOFOLLOW): a link at the name
  // fails (ELOOP or ENOTDIR) instead of being entered. Intercepted as OpenDir.
  virtual SysResult<int> open_dir_at(int dir_fd, std::string_view name) = 0;
  // The names in the open folder, as `list_dir` gives them; the descriptor stays open and its
  // offset is not used. Intercepted as ListDir.
  virtual SysResult<std::vector<DirEntry>> list_dir_fd(int dir_fd) = 0;
  virtual SysStatus unlink_at(int dir_fd, std::string_view name) = 0;
  virtual SysStatus rmdir_at(int dir_fd, std::string_view name) = 0;
  // renameat2 RENAME_NOREPLACE between two open folders (link + unlink for a file where the flag
  // is missing, as `rename_noreplace`).
  virtual SysStatus rename_noreplace_at(int from_dir, std::string_view from, int to_dir, std::string_view to) = 0;
  // Flushes an open folder (file systems that cannot sync folders are not an error).
  virtual SysStatus fsync_dir_fd(int dir_fd) = 0;
  // An exclusive advisory lock (flock) on the open file or folder; waits until it is had. It
  // ends when the descriptor is closed. A second lock on another descriptor of the same file,
  // even in this process, waits for the first.
  virtual SysStatus lock_exclusive(int fd) = 0;

  // A named step of a multi-step write was reached. Does nothing in the real platform; crash
  // tests end the process here.
  virtual void crash_point(std::string_view name) = 0;
};

// The real Linux implementation.
Platform& real_platform();

// The platform the library uses. Install a replacement before starting any thread that uses it.
Platform& current_platform();
void set_current_platform(Platform* platform);  // nullptr restores the real one

// Installs a platform for the lifetime of the object.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& platform);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

// Forwards every call to another platform (the real one by default). Tests override what they
// need; `intercept` sees every file operation first and may fail it with an errno.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& base = real_platform()) : base_(base) {}
  // Copying would forward to the copied object's base and silently skip its overrides.
  ForwardingPlatform(const ForwardingPlatform&) = delete;
  ForwardingPlatform& operator=(const ForwardingPlatform&) = delete;

  // Called before each file operation with its paths (`second` for renames and links, else
  // empty). Return an errno to fail the operation without performing it, 0 to go on.
  virtual int intercept(PlatformOp op, const fs::path& first, const fs::path& second);

  std::optional<fs::path> home_dir() override { return base_.home_dir(); }
  std::optional<fs::path> roaming_app_data() override { return base_.roaming_app_data(); }
  std::optional<fs::path> local_app_data() override { return base_.local_app_data(); }
  std::optional<fs::path> temp_dir() override { return base_.temp_dir(); }
  std::optional<std::string> env(const char* name) override { return base_.env(name); }
  fs::path proc_root() override { return base_.proc_root(); }
  std::int64_t now_filetime() override { return base_.now_filetime(); }
  void now_unix(std::int64_t& s, std::int64_t& ns) override { base_.now_unix(s, ns); }
  SysStatus random_bytes(void* buffer, std::size_t size) override;

  SysResult<FileMeta> lstat(const fs::path& path) override;
  SysResult<FileMeta> stat(const fs::path& path) override;
  SysResult<fs::path> realpath(const fs::path& path) override;
  SysResult<std::vector<DirEntry>> list_dir(const fs::path& path) override;
  SysResult<fs::path> readlink(const fs::path& path) override;
  SysResult<int> open_file(const fs::path& path, OpenMode mode) override;
  SysResult<std::size_t> read(int fd, void* buffer, std::size_t size) override;
  SysResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) override;
  SysStatus write_all(int fd, const void* buffer, std::size_t size) override;
  SysResult<FileMeta> fstat(int fd) override;
  SysStatus fsync(int fd) override;
  SysStatus set_mtime(int fd, std::int64_t seconds, std::int64_t nanoseconds) override;
  SysStatus set_mode(int fd, std::uint32_t bits) override;
  SysStatus close(int fd) override;
  SysStatus fsync_dir(const fs::path& path) override;
  SysStatus mkdir(const fs::path& path) override;
  SysStatus rmdir(const fs::path& path) override;
  SysStatus unlink(const fs::path& path) override;
  SysStatus rename(const fs::path& from, const fs::path& to) override;
  SysStatus rename_noreplace(const fs::path& from, const fs::path& to) override;
  SysStatus link(const fs::path& from, const fs::path& to) override;
  // The *_at calls are intercepted as their path forms (open_at as Open, unlink_at as Unlink, …)
  // with the folder's current path joined to the name, so faults and records name real paths.
  SysResult<int> open_dir(const fs::path& path) override;
  SysResult<FileMeta> lstat_at(int dir_fd, std::string_view name) override;
  SysResult<int> open_at(int dir_fd, std::string_view name, OpenMode mode) override;
  SysStatus mkdir_at(int dir_fd, std::string_view name) override;
  SysResult<int> open_dir_at(int dir_fd, std::string_view name) override;
  SysResult<std::vector<DirEntry>> list_dir_fd(int dir_fd) override;
  SysStatus unlink_at(int dir_fd, std::string_view name) override;
  SysStatus rmdir_at(int dir_fd, std::string_view name) override;
  SysStatus rename_noreplace_at(int from_dir, std::string_view from, int to_dir, std::string_view to) override;
  SysStatus fsync_dir_fd(int dir_fd) override;
  SysStatus lock_exclusive(int fd) override;
  void crash_point(std::string_view name) override { base_.crash_point(name); }

 protected:
  Platform& base() { return base_; }

 private:
  Platform& base_;
};

// The path an open descriptor names now (from /proc/self/fd); for diagnostics and test hooks only,
// never for a decision.
fs::path descriptor_path(int fd);

// An open descriptor of the current platform, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  static SysResult<FileHandle> open(const fs::path& path, OpenMode mode);
  // A folder handle (`Platform::open_dir`).
  static SysResult<FileHandle> open_dir(const fs::path& path);

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close's error (a write's data can fail to reach the disk there).
  SysStatus close();

 private:
  int fd_ = -1;
};

// Text of a file or folder name: invalid UTF-8 sequences become U+FFFD.
std::string os_str_to_owned_lossy(std::string_view bytes);
inline std::string path_to_lossy(const fs::path& path) { return os_str_to_owned_lossy(path.native()); }
// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace kestrove
