/*
 * Tests of the real platform layer's file operations, tree walk and folder lookup, run against
 * real files on disk. Each test builds a Scratch, which makes a unique folder under /tmp and
 * removes it again when the test ends, and then mostly calls real_platform() directly. The walk
 * failure test instead installs a ForwardingPlatform through ScopedPlatform, so that listing one
 * chosen folder fails while every other call goes through. The folder tests change HOME and the
 * XDG variables and put back the values they found.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/walk.hpp"

namespace kestrove {
namespace {

// Owns one fresh folder for a single test; write() creates any missing parent folders before it
// writes the file's bytes.
class Scratch {
 public:
  Scratch() {
    std::string t = "/tmp/kestrove-platform-XXXXXX";
    // mkdtemp fills in the six X's in place inside t's buffer; on failure the process stops rather
    // than running a test against a path that was never made.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    // Canonical form resolves /tmp if it is a link, so paths the tests compare or make relative
    // match the ones the platform reports.
    path_ = fs::canonical(t);
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const fs::path& p) const { return path_ / p; }
  const fs::path& path() const { return path_; }
  void write(const fs::path& rel, std::string_view content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

TEST(PlatformFiles, OpenRefusesWhatIsNotARegularFile) {
  Scratch s;
  s.write("f", "x");
  // The FIFO has no writer, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
  fs::create_symlink(s / "f", s / "link");
  Platform& p = real_platform();

  // A FIFO must neither block the open nor be accepted.
  auto fifo = p.open_file(s / "fifo", OpenMode::Read);
  ASSERT_FALSE(fifo);
  auto dir = p.open_file(s.path(), OpenMode::Read);
  ASSERT_FALSE(dir);
  auto nofollow = p.open_file(s / "link", OpenMode::ReadNoFollow);
  ASSERT_FALSE(nofollow);
  // ReadNoFollow on a symbolic link fails with ELOOP instead of opening the link's target.
  EXPECT_EQ(nofollow.error().code, ELOOP);
  auto followed = p.open_file(s / "link", OpenMode::Read);
  ASSERT_TRUE(followed);
  (void)p.close(*followed);
}

TEST(PlatformFiles, ReadAtLeavesTheOffsetAloneAndWritableOpensBlockAgain) {
  Scratch s;
  s.write("f", "0123456789");
  Platform& p = real_platform();
  for (OpenMode mode : {OpenMode::Read, OpenMode::ReadNoFollow, OpenMode::ReadWrite}) {
    auto fd = p.open_file(s / "f", mode);
    ASSERT_TRUE(fd);
    // A descriptor that can write loses the open's O_NONBLOCK; a read-only one keeps it (no call
    // for a flag that reads of a regular file ignore). Nothing else of the flags changed.
    const int fl = ::fcntl(*fd, F_GETFL);
    EXPECT_EQ(fl & O_NONBLOCK, mode == OpenMode::ReadWrite ? 0 : O_NONBLOCK);
    EXPECT_EQ(fl & O_ACCMODE, mode == OpenMode::ReadWrite ? O_RDWR : O_RDONLY);
    char buf[8] = {};
    // Four bytes from offset 6 of "0123456789" are "6789".
    auto n = p.read_at(*fd, buf, 4, 6);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "6789");
    ASSERT_TRUE(p.read_at(*fd, buf, 4, 10));
    // An offset equal to the file size (10) reads 0 bytes, which counts as end of file and not as
    // an error.
    EXPECT_EQ(*p.read_at(*fd, buf, 4, 10), 0u);
    // The descriptor's own offset is still at the start.
    n = p.read(*fd, buf, 3);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "012");
    (void)p.close(*fd);
  }
  auto fd = p.open_file(s / "f", OpenMode::CreateOrTruncate);
  ASSERT_TRUE(fd);
  // CreateOrTruncate gives a write-only descriptor that does not keep O_NONBLOCK.
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_WRONLY);
  (void)p.close(*fd);
}

TEST(PlatformFiles, CreateNewNeverOpensAnExistingFileAndIsPrivate) {
  Scratch s;
  s.write("exists", "old");
  Platform& p = real_platform();
  auto again = p.open_file(s / "exists", OpenMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);

  auto fd = p.open_file(s / "new", OpenMode::CreateNew);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(p.write_all(*fd, "abc", 3));
  ASSERT_TRUE(p.fsync(*fd));
  ASSERT_TRUE(p.close(*fd));
  struct stat st {};
  ASSERT_EQ(::stat((s / "new").c_str(), &st), 0);
  // A file made by CreateNew allows access to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Folders made by mkdir are owner-only as well, 0700.
  ASSERT_TRUE(p.mkdir(s / "d"));
  ASSERT_EQ(::stat((s / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PlatformFiles, RenameNoReplaceKeepsAnExistingTarget) {
  Scratch s;
  s.write("a", "new");
  s.write("b", "precious");
  Platform& p = real_platform();
  // The rename is refused with EEXIST, and the target keeps its old content.
  auto r = p.rename_noreplace(s / "a", s / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
  std::ifstream in(s / "b");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
  ASSERT_TRUE(p.rename_noreplace(s / "a", s / "c"));
  EXPECT_FALSE(fs::exists(s / "a"));
  EXPECT_TRUE(fs::exists(s / "c"));
}

TEST(PlatformFiles, SetMtimeAndMetadataAgree) {
  Scratch s;
  s.write("f", "12345");
  Platform& p = real_platform();
  auto fd = p.open_file(s / "f", OpenMode::ReadWrite);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(p.set_mtime(*fd, 1700000000, 123456789));
  (void)p.close(*fd);
  auto m = p.lstat(s / "f");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 5u);
  // 1700000000 s and 123456789 ns become 1700000000123 ms: the nanoseconds are cut down to whole
  // milliseconds, 123.
  EXPECT_EQ(m->mtime_filetime, filetime_from_unix(1700000000, 123456789));
  EXPECT_EQ(millis_from_filetime(m->mtime_filetime), 1700000000123u);
}

TEST(PlatformFiles, SetModeSetsExactlyTheGivenBitsWhateverTheMask) {
  Scratch s;
  s.write("f", "12345");
  Platform& p = real_platform();
  // With umask 077, any call that applied the mask would strip the group and other bits from 0644
  // or 0755, so the exact results show that set_mode ignores it.
  const mode_t old_mask = ::umask(077);
  for (std::uint32_t mode : {0644u, 0600u, 0755u, 0640u, 0444u}) {  // read-only last: it is opened for writing
    auto fd = p.open_file(s / "f", OpenMode::ReadWrite);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(p.set_mode(*fd, mode));
    (void)p.close(*fd);
    auto m = p.lstat(s / "f");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mode & 07777, mode);
    EXPECT_TRUE(m->is_regular());
  }
  ::umask(old_mask);
}

// The change time is the system's own: every call that reads metadata reports it, and a time set
// back to an old value moves it forward.
TEST(PlatformFiles, MetadataCarriesTheChangeTime) {
  Scratch s;
  s.write("f", "12345");
  Platform& p = real_platform();
  auto fd = p.open_file(s / "f", OpenMode::ReadWrite);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(p.set_mtime(*fd, 1000000000, 0));
  struct stat st {};
  ASSERT_EQ(::stat((s / "f").c_str(), &st), 0);
  // Setting the time updates the change time to the present, which is well after the old mtime of
  // 1000000000.
  EXPECT_GT(st.st_ctim.tv_sec, 1000000000);
  auto dir = p.open_dir(s.path());
  ASSERT_TRUE(dir);
  // All four ways of reading metadata (by path, following links, by descriptor and relative to a
  // folder) report the same change time.
  for (auto m : {p.lstat(s / "f"), p.stat(s / "f"), p.fstat(*fd), p.lstat_at(*dir, "f")}) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ctime_sec, st.st_ctim.tv_sec);
    EXPECT_EQ(m->ctime_nsec, st.st_ctim.tv_nsec);
    EXPECT_EQ(m->mtime_sec, 1000000000);
  }
  (void)p.close(*fd);
  (void)p.close(*dir);
}

TEST(PlatformWalk, NeverFollowsLinksAndSkipsWhatFails) {
  Scratch s;
  s.write("root/a/one.jsonl", "1");
  s.write("root/b/two.jsonl", "2");
  s.write("outside/secret.jsonl", "3");
  fs::create_directory_symlink(s / "outside", s / "root/link");

  // A forwarding platform that cannot list folder a.
  struct Failing : ForwardingPlatform {
    fs::path bad;
    int intercept(PlatformOp op, const fs::path& first, const fs::path&) override {
      // A nonzero return is the errno the forwarded call fails with; 0 lets the call reach the
      // real platform.
      return op == PlatformOp::ListDir && first == bad ? EACCES : 0;
    }
  } failing;
  failing.bad = s / "root/a";
  ScopedPlatform scoped(failing);

  std::vector<std::string> seen;
  std::vector<fs::path> errors;
  walk_tree(
      s / "root", [&](const WalkEntry& e) {
        seen.push_back(e.path.path().lexically_relative(s / "root").string());
        return true;
      },
      [&](const fs::path& dir, SysError) { errors.push_back(dir); });
  std::sort(seen.begin(), seen.end());
  // "a" is still reported even though listing it fails. "link" is reported but not entered, so
  // nothing from "outside" appears.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b/two.jsonl", "link"}));
  // The error callback gets exactly one call, for the folder that could not be listed.
  EXPECT_EQ(errors, std::vector<fs::path>{s / "root/a"});
}

TEST(PlatformWalk, EntersEachFolderWhereItIsListed) {
  Scratch s;
  s.write("root/a/inner", "1");
  s.write("root/b", "2");
  s.write("root/c/inner", "3");
  auto listing = real_platform().list_dir(s / "root");
  ASSERT_TRUE(listing);
  // Expected: pre-order in the file system's own listing order.
  std::vector<std::string> expected;
  for (const auto& e : *listing) {
    expected.push_back(e.name);
    // "b" is a plain file; only "a" and "c" are folders holding an "inner".
    if (e.name != "b") expected.push_back(e.name + "/inner");
  }
  std::vector<std::string> seen;
  std::vector<fs::path> paths;
  walk_tree(s / "root", [&](const WalkEntry& e) {
    seen.push_back(e.path.path().lexically_relative(s / "root").string());
    paths.push_back(e.path);
    return true;
  });
  EXPECT_EQ(seen, expected);
  // Each path is the folder joined to the name, also under a root given with a final separator.
  std::vector<fs::path> joined;
  // Appending "" gives the root a trailing separator, and the paths must still come out the same
  // as in the first walk.
  walk_tree(s.path() / "root" / "", [&](const WalkEntry& e) {
    joined.push_back(e.path);
    // No doubled separator: each path is exactly its parent joined to the entry's name.
    EXPECT_EQ(e.path.native(), (e.path.parent_path() / std::string(e.name)).native());
    return true;
  });
  EXPECT_EQ(joined, paths);
}

TEST(PlatformWalk, RemoveTreeUnlinksLinksWithoutEnteringThem) {
  Scratch s;
  s.write("tree/x/y.txt", "1");
  s.write("keep/important.txt", "2");
  fs::create_directory_symlink(s / "keep", s / "tree/x/to-keep");
  // The link inside the tree is removed as a link, so the folder it points to keeps its file.
  ASSERT_TRUE(remove_tree(s / "tree"));
  EXPECT_FALSE(fs::exists(s / "tree"));
  EXPECT_TRUE(fs::exists(s / "keep/important.txt"));
}

TEST(PlatformFiles, PathsWithANulByteAreRefused) {
  Scratch s;
  s.write("dir/f", "x");
  // The system would see only "dir": every operation must refuse, not act on another path.
  fs::path nul = s / std::string("dir\0/f", 6);
  Platform& p = real_platform();
  EXPECT_EQ(p.lstat(nul).error().code, EINVAL);
  EXPECT_EQ(p.stat(nul).error().code, EINVAL);
  EXPECT_EQ(p.realpath(nul).error().code, EINVAL);
  EXPECT_EQ(p.list_dir(nul).error().code, EINVAL);
  EXPECT_EQ(p.open_file(nul, OpenMode::Read).error().code, EINVAL);
  EXPECT_EQ(p.unlink(nul).error().code, EINVAL);
  EXPECT_EQ(p.rmdir(nul).error().code, EINVAL);
  EXPECT_EQ(p.rename(s / "dir/f", nul).error().code, EINVAL);
  EXPECT_EQ(p.rename_noreplace(nul, s / "g").error().code, EINVAL);
  EXPECT_FALSE(remove_tree(nul));
  // The real file next to the truncated path is untouched.
  EXPECT_TRUE(fs::exists(s / "dir/f"));
}

TEST(PlatformFolders, TemporaryFallbackIsPrivate) {
  auto t = real_platform().temp_dir();
  ASSERT_TRUE(t.has_value());
  EXPECT_NE(*t, fs::path("/tmp"));
  struct stat st {};
  // The folder may not exist yet, so its checks run only when lstat finds it.
  if (::lstat(t->c_str(), &st) == 0) {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    // Neither the group nor others may write to it.
    EXPECT_EQ(st.st_mode & 022, 0u);
  }
}

TEST(PlatformFolders, TemporaryFolderIsOurOwnInsideThePrivateRuntimeFolder) {
  char tmpl[] = "/tmp/krv-runtime-XXXXXX";
  // mkdtemp creates the folder with mode 0700, so it counts as private.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path run(tmpl);
  const char* old_run = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_run = old_run ? old_run : "";
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  auto t = real_platform().temp_dir();
  // A runtime folder others may write to is not used; the per-uid fallback is.
  ::chmod(run.c_str(), 0777);
  auto shared = real_platform().temp_dir();
  // The environment is restored before any ASSERT can return early, so a failure does not leak the
  // changed variable into later tests.
  if (old_run) ::setenv("XDG_RUNTIME_DIR", saved_run.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // The folder's metadata is read before remove_all deletes the whole runtime folder.
  bool made = ::lstat((run / "Kestrove").c_str(), &st) == 0;
  fs::remove_all(run);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, run / "Kestrove");
  ASSERT_TRUE(made);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(shared.has_value());
  // The fallback is a folder under /tmp named after the user's uid.
  EXPECT_EQ(*shared, fs::path("/tmp") / ("kestrove-" + std::to_string(::getuid())));
}

TEST(PlatformFolders, KnownFoldersFollowTheEnvironment) {
  // Only reads the environment: nothing under the real home is touched.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
  const char* old_data = std::getenv("XDG_DATA_HOME");
  std::string saved_cfg = old_cfg ? old_cfg : "", saved_data = old_data ? old_data : "";
  ::setenv("HOME", "/fake/home", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("XDG_DATA_HOME", "/fake/data", 1);
  Platform& p = real_platform();
  EXPECT_EQ(p.home_dir(), fs::path("/fake/home"));
  EXPECT_EQ(p.roaming_app_data(), fs::path("/fake/home/.config"));
  EXPECT_EQ(p.local_app_data(), fs::path("/fake/data"));
  ::setenv("HOME", old_home.c_str(), 1);
  if (old_cfg) ::setenv("XDG_CONFIG_HOME", saved_cfg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  if (old_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrove
