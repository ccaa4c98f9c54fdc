/*
 * Implements Platform on Linux with POSIX calls and returns every failure as an errno in SysResult
 * or SysStatus. Each call that takes a path refuses a path holding a NUL byte with EINVAL before
 * the system sees it, and each *_at call accepts only a single name component. Files are opened
 * through open_checked, which confirms after the open that the descriptor names a regular file.
 * Listings go through list_owned_fd, which takes over the descriptor it is given. current_platform
 * returns the platform installed in an atomic pointer, or else the single LinuxPlatform that
 * real_platform creates once and never destroys.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/platform.hpp"

namespace kestrove {
namespace {

// Devices, FIFOs and sockets all come out as Other.
FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

FileMeta meta_of(const struct stat& st) {
  FileMeta m;
  m.kind = kind_of(st.st_mode);
  // st_size is signed; a negative value is stored as 0 instead of wrapping to a huge unsigned
  // size.
  m.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  m.mtime_sec = st.st_mtim.tv_sec;
  m.mtime_nsec = st.st_mtim.tv_nsec;
  m.mtime_filetime = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  m.ctime_sec = st.st_ctim.tv_sec;
  m.ctime_nsec = st.st_ctim.tv_nsec;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  // The whole st_mode, type bits included, not only the permissions.
  m.mode = st.st_mode;
  m.link_count = st.st_nlink;
  return m;
}

// The system reads a path only up to a NUL byte, so such a path would name another file than the
// one the caller checked.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// Expands to a return statement, so it fits only functions that return SysResult or SysStatus; the
// do/while(0) keeps it one statement after an if.
#define KESTROVE_REFUSE_NUL(p) \
  do {                         \
    if (has_nul(p)) return sys_error(EINVAL); \
  } while (0)

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Only an absolute value counts: an unset, empty or relative variable gives nullopt, so callers
  // fall back to the next source.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// A folder we may keep private files in: ours, a real folder, not writable by others.
bool is_private_dir(const fs::path& p) {
  struct stat st {};
  // lstat, so a link at p is reported as a link and fails the directory test.
  if (::lstat(p.c_str(), &st) != 0) return false;
  // 022 selects the group and other write bits: mode 0755 passes, 0775 fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

std::optional<fs::path> private_dir(const fs::path& p) {
  // EEXIST is accepted, and the existing folder then has to pass the same owner and mode check as
  // a new one.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!is_private_dir(p)) return std::nullopt;
  return p;
}

class LinuxPlatform final : public Platform {
 public:
  std::optional<fs::path> home_dir() override {
    // HOME wins when it is absolute; otherwise the password entry of the real uid is used.
    if (auto h = absolute_env("HOME")) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* out = nullptr;
    // getpwuid_r returns 0 with out left null when there is no entry, so both are checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
    if (out->pw_dir == nullptr || out->pw_dir[0] != '/') return std::nullopt;
    return fs::path(out->pw_dir);
  }
  std::optional<fs::path> roaming_app_data() override {
    if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
  }
  std::optional<fs::path> local_app_data() override {
    if (auto p = absolute_env("XDG_DATA_HOME")) return p;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
  }
  std::optional<fs::path> temp_dir() override {
    // Our own folder inside the runtime folder, when that one is private itself.
    if (auto run = absolute_env("XDG_RUNTIME_DIR"); run && is_private_dir(*run)) {
      if (auto ours = private_dir(*run / "Kestrove")) return ours;
    }
    return private_dir(fs::path("/tmp") / ("kestrove-" + std::to_string(::getuid())));
  }
  std::optional<std::string> env(const char* name) override {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  fs::path proc_root() override { return "/proc"; }

  // Reads the clock once through now_unix, so both forms come from one reading.
  std::int64_t now_filetime() override {
    std::int64_t s = 0, ns = 0;
    now_unix(s, ns);
    return filetime_from_unix(s, ns);
  }
  void now_unix(std::int64_t& seconds, std::int64_t& nanoseconds) override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    seconds = ts.tv_sec;
    nanoseconds = ts.tv_nsec;
  }
  SysStatus random_bytes(void* buffer, std::size_t size) override {
    auto* p = static_cast<unsigned char*>(buffer);
    // getrandom can return fewer bytes than asked; the pointer moves on and the rest is requested
    // again.
    while (size > 0) {
      ssize_t n = ::getrandom(p, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys_error(errno);
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  SysResult<FileMeta> lstat(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return sys_error(errno);
    return meta_of(st);
  }
  SysResult<FileMeta> stat(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return sys_error(errno);
    return meta_of(st);
  }
  SysResult<fs::path> realpath(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    // An empty path gives ENOENT before any system call.
    if (path.empty()) return sys_error(ENOENT);
    // A null buffer makes realpath allocate the result with malloc; it is copied into a path and
    // freed.
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return sys_error(errno);
    fs::path out(r);
    std::free(r);
    return out;
  }
  SysResult<std::vector<DirEntry>> list_dir(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    // O_NOFOLLOW makes a link at the last component fail (ELOOP or ENOTDIR) instead of listing its
    // target.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return sys_error(errno);
    return list_owned_fd(fd);
  }
  SysResult<fs::path> readlink(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    // readlink adds no NUL and cuts a long target short without an error, so the buffer has one
    // byte more than PATH_MAX, and a result that fills it is reported as ENAMETOOLONG.
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return sys_error(errno);
    if (static_cast<std::size_t>(n) >= buf.size()) return sys_error(ENAMETOOLONG);
    return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
  }

  SysResult<int> open_file(const fs::path& path, OpenMode mode) override {
    KESTROVE_REFUSE_NUL(path);
    return open_checked(AT_FDCWD, path.c_str(), mode);
  }
  SysResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return sys_error(errno);
    }
  }
  SysResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) override {
    // off_t is signed; a larger offset would turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return sys_error(EINVAL);
    for (;;) {
      ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return sys_error(errno);
    }
  }
  SysStatus write_all(int fd, const void* buffer, std::size_t size) override {
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys_error(errno);
      }
      // A write of zero bytes for a nonzero size would repeat without end, so it is reported as
      // EIO.
      if (n == 0) return sys_error(EIO);
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  SysResult<FileMeta> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error(errno);
    return meta_of(st);
  }
  SysStatus fsync(int fd) override {
    if (::fsync(fd) != 0) return sys_error(errno);
    return {};
  }
  SysStatus set_mtime(int fd, std::int64_t seconds, std::int64_t nanoseconds) override {
    // times[0] is the access time, which UTIME_OMIT leaves unchanged; times[1] sets the last-write
    // time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    if (::futimens(fd, times) != 0) return sys_error(errno);
    return {};
  }
  SysStatus set_mode(int fd, std::uint32_t mode) override {
    // The mask keeps the permission bits plus setuid, setgid and sticky, and drops any file-type
    // bits.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return sys_error(errno);
    return {};
  }
  SysStatus close(int fd) override {
    // The descriptor is gone after close whatever it returns; EINTR is not retried.
    if (::close(fd) != 0 && errno != EINTR) return sys_error(errno);
    return {};
  }

  SysStatus fsync_dir(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    // Unlike open_dir, this open has no O_NOFOLLOW, so a link to a folder syncs its target.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sys_error(errno);
    int rc = ::fsync(fd);
    // errno is saved first because close can overwrite it.
    int e = errno;
    ::close(fd);
    if (rc != 0 && e != EINVAL) return sys_error(e);  // some file systems cannot sync folders
    return {};
  }
  SysStatus mkdir(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    if (::mkdir(path.c_str(), 0700) != 0) return sys_error(errno);
    return {};
  }
  SysStatus rmdir(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    if (::rmdir(path.c_str()) != 0) return sys_error(errno);
    return {};
  }
  SysStatus unlink(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);

    if (::unlink(path.c_str()) != 0) return sys_error(errno);
    return {};
  }
  SysStatus rename(const fs::path& from, const fs::path& to) override {
    KESTROVE_REFUSE_NUL(from);
    KESTROVE_REFUSE_NUL(to);

    if (::rename(from.c_str(), to.c_str()) != 0) return sys_error(errno);
    return {};
  }
  SysStatus rename_noreplace(const fs::path& from, const fs::path& to) override {
    KESTROVE_REFUSE_NUL(from);
    KESTROVE_REFUSE_NUL(to);

    return rename_noreplace_impl(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
  }
  SysStatus link(const fs::path& from, const fs::path& to) override {
    KESTROVE_REFUSE_NUL(from);
    KESTROVE_REFUSE_NUL(to);

    if (::link(from.c_str(), to.c_str()) != 0) return sys_error(errno);
    return {};
  }
  SysResult<int> open_dir(const fs::path& path) override {
    KESTROVE_REFUSE_NUL(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_error(errno);
    return fd;
  }
  SysResult<FileMeta> lstat_at(int dir_fd, std::string_view name) override {
    std::string n;
    // single_name copies the view into a std::string, which gives the system call a NUL-terminated
    // name.
    if (!single_name(name, n)) return sys_error(EINVAL);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW gives lstat behaviour relative to dir_fd.
    if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
    return meta_of(st);
  }
  SysResult<int> open_at(int dir_fd, std::string_view name, OpenMode mode) override {
    std::string n;
    if (!single_name(name, n)) return sys_error(EINVAL);
    return open_checked(dir_fd, n.c_str(), mode);
  }
  SysStatus mkdir_at(int dir_fd, std::string_view name) override {
    std::string n;
    if (!single_name(name, n)) return sys_error(EINVAL);
    if (::mkdirat(dir_fd, n.c_str(), 0700) != 0) return sys_error(errno);
    return {};
  }
  SysResult<int> open_dir_at(int dir_fd, std::string_view name) override {
    std::string n;
    if (!single_name(name, n)) return sys_error(EINVAL);
    int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_error(errno);
    return fd;
  }
  SysResult<std::vector<DirEntry>> list_dir_fd(int dir_fd) override {
    // A descriptor of its own: the listing moves its offset and closedir closes it.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sys_error(errno);
    return list_owned_fd(fd);
  }
  SysStatus unlink_at(int dir_fd, std::string_view name) override {
    std::string n;
    if (!single_name(name, n)) return sys_error(EINVAL);
    if (::unlinkat(dir_fd, n.c_str(), 0) != 0) return sys_error(errno);
    return {};
  }
  SysStatus rmdir_at(int dir_fd, std::string_view name) override {
    std::string n;
    if (!single_name(name, n)) return sys_error(EINVAL);
    // AT_REMOVEDIR makes unlinkat remove an empty folder, as rmdir does.
    if (::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR) != 0) return sys_error(errno);
    return {};
  }
  SysStatus rename_noreplace_at(int from_dir, std::string_view from, int to_dir, std::string_view to) override {
    std::string f, t;
    if (!single_name(from, f) || !single_name(to, t)) return sys_error(EINVAL);
    return rename_noreplace_impl(from_dir, f.c_str(), to_dir, t.c_str());
  }
  SysStatus fsync_dir_fd(int dir_fd) override {
    // Tolerates EINVAL in the same way as fsync_dir.
    if (::fsync(dir_fd) != 0 && errno != EINVAL) return sys_error(errno);  // some file systems cannot sync folders
    return {};
  }
  SysStatus lock_exclusive(int fd) override {
    // flock blocks until the lock is granted; an interruption by a signal starts the wait again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return sys_error(errno);
    }
    return {};
  }
  void crash_point(std::string_view) override {}

 private:
  // A single component: not empty, no '/', no NUL, not "." or "..".
  static bool single_name(std::string_view name, std::string& out) {
    // For example, "a/b", "." and ".." are refused, while "x.jsonl" and "..." pass.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      return false;
    }
    out.assign(name);
    return true;
  }

  // Lists the folder of `fd` and closes it.
  static SysResult<std::vector<DirEntry>> list_owned_fd(int fd) {
    // On success the DIR owns fd and closedir closes it; on failure fd is closed here, so the
    // descriptor is always consumed.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int e = errno;
      ::close(fd);
      return sys_error(e);
    }
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on error, so errno is cleared before each call to
      // tell the two apart.
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (d == nullptr) {
        int e = errno;
        ::closedir(dir);
        if (e != 0) return sys_error(e);
        return out;
      }
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      DirEntry e;
      e.name = d->d_name;
      // Some file systems report DT_UNKNOWN; that and every other type become Other, which tells
      // callers to lstat.
      switch (d->d_type) {
        case DT_REG: e.hint = FileKind::Regular; break;
        case DT_DIR: e.hint = FileKind::Directory; break;
        case DT_LNK: e.hint = FileKind::Symlink; break;
        default: e.hint = FileKind::Other; break;
      }
      out.push_back(std::move(e));
    }
  }

  static SysResult<int> open_checked(int dir_fd, const char* name, OpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY | O_NONBLOCK; break;
      case OpenMode::ReadNoFollow: flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW; break;
      case OpenMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
      // CreateOrTruncate and ReadWrite also open non-blocking, so a FIFO at the name does not hold
      // up the open; once the file is known to be regular, the flag is cleared below.
      case OpenMode::CreateOrTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK; break;
      case OpenMode::ReadWrite: flags |= O_RDWR | O_NOFOLLOW | O_NONBLOCK; break;
    }
    // The mode 0600 applies only when O_CREAT creates the file, and the umask still narrows it.
    int fd = ::openat(dir_fd, name, flags, 0600);
    if (fd < 0) return sys_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return sys_error(e);
    }
    // A folder gives EISDIR and any other non-regular kind gives EINVAL; the descriptor is closed
    // before returning.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return sys_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // A read-only descriptor keeps O_NONBLOCK: reads of a regular file ignore it, and opening
    // without it would block on a FIFO put in the file's place since the caller's metadata read.
    // Writes block normally once we know it is a regular file. The status flags are the ones just
    // given (F_SETFL ignores the access mode and the creation flags), so no F_GETFL.
    const bool read_only = mode == OpenMode::Read || mode == OpenMode::ReadNoFollow;
    if ((flags & O_NONBLOCK) && !read_only) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }

  static SysStatus rename_noreplace_impl(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
    int e = errno;
    // Only EINVAL or ENOSYS, meaning the flag or the call is unsupported, leads to the fallback;
    // any other error, EEXIST included, is returned as it is.
    if (e != EINVAL && e != ENOSYS) return sys_error(e);
    // No RENAME_NOREPLACE here: a file can still be moved without replacing by link + unlink.
    struct stat st {};
    if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
    // Only a regular file can take the link route; a folder, link or other kind gets the original
    // renameat2 error.
    if (!S_ISREG(st.st_mode)) return sys_error(e);
    // linkat fails with EEXIST when the target exists, which keeps the no-replace rule even
    // against a target created at the last moment.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return sys_error(errno);
    if (::unlinkat(from_dir, from, 0) != 0) {
      int ue = errno;
      ::unlinkat(to_dir, to, 0);
      return sys_error(ue);
    }
    return {};
  }
};

#undef KESTROVE_REFUSE_NUL

// Null means nothing is installed and the real platform is in use.
std::atomic<Platform*> g_current{nullptr};

}  // namespace

Platform& real_platform() {
  static LinuxPlatform* p = new LinuxPlatform();  // never destroyed: detached threads may use it
  return *p;
}

Platform& current_platform() {
  // The acquire load pairs with the release store in set_current_platform, so a reader sees the
  // installed platform fully built.
  Platform* p = g_current.load(std::memory_order_acquire);
  return p != nullptr ? *p : real_platform();
}

void set_current_platform(Platform* platform) { g_current.store(platform, std::memory_order_release); }

// Saves what was installed (null for the real platform) and restores it in the destructor, so
// scopes nest when they end in reverse order.
ScopedPlatform::ScopedPlatform(Platform& platform) : previous_(g_current.load(std::memory_order_acquire)) {
  set_current_platform(&platform);
}
ScopedPlatform::~ScopedPlatform() { set_current_platform(previous_); }

}  // namespace kestrove
