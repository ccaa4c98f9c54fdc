// Writes relative to an open folder, and the entry lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace kestrove {
namespace {

// A fresh folder per test, removed with all its contents afterwards; the path is made canonical so
// it compares equal to paths the platform reports, such as descriptor_path results.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string t = "/tmp/kestrove-dirfd-XXXXXX";
    // Aborts because no test can go on without its folder.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = fs::canonical(t);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const fs::path& rel, std::string_view content) const {
    // Creates missing parent folders so nested names such as d/sub/one can be written in one call.
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << content;
  }
};

// open_dir takes a real folder but refuses a symlink as the last component and a regular file; for
// the link, either ELOOP or ENOTDIR is accepted.
TEST(PlatformDirHandles, OpenDirRefusesAFinalLinkAndAFile) {
  Scratch s;
  fs::create_directory(s.path / "real");
  fs::create_directory_symlink(s.path / "real", s.path / "link");
  s.write("file", "x");
  Platform& p = real_platform();
  auto real = FileHandle::open_dir(s.path / "real");
  ASSERT_TRUE(real);
  auto link = p.open_dir(s.path / "link");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().code == ELOOP || link.error().code == ENOTDIR);
  auto file = p.open_dir(s.path / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, ENOTDIR);
}

// A folder below an open folder is entered only when it is a folder at that name, and its listing
// comes from the descriptor, not from a path that may lead elsewhere by now.
TEST(PlatformDirHandles, FoldersBelowAnOpenFolderAreOpenedAndListedByHandle) {
  Scratch s;
  s.write("d/sub/one", "1");
  s.write("d/sub/two", "2");
  s.write("d/file", "x");
  s.write("elsewhere/other", "y");
  fs::create_directory_symlink(s.path / "elsewhere", s.path / "d" / "link");
  Platform& p = real_platform();
  auto dir = FileHandle::open_dir(s.path / "d");
  ASSERT_TRUE(dir);
  auto link = p.open_dir_at(dir->fd(), "link");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().code == ELOOP || link.error().code == ENOTDIR);
  EXPECT_EQ(p.open_dir_at(dir->fd(), "file").error().code, ENOTDIR);
  // A name that climbs out of the folder is refused with EINVAL rather than followed.
  EXPECT_EQ(p.open_dir_at(dir->fd(), "../elsewhere").error().code, EINVAL);
  auto sub = p.open_dir_at(dir->fd(), "sub");
  ASSERT_TRUE(sub);
  FileHandle held(*sub);
  // The folder moves away and a link takes its name: the descriptor still lists the folder.
  fs::rename(s.path / "d" / "sub", s.path / "moved");
  fs::create_directory_symlink(s.path / "elsewhere", s.path / "d" / "sub");
  auto names = [&] {
    auto listed = p.list_dir_fd(held.fd());
    std::vector<std::string> out;
    if (listed) {
      for (const DirEntry& e : *listed) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two"}));
  // Listing twice must give the same names, so a listing must not leave the descriptor unable to
  // list again.
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two"})) << "a second listing of the same descriptor";
}

TEST(PlatformDirHandles, NamesMustBeOneComponent) {
  Scratch s;
  fs::create_directory(s.path / "d");
  s.write("d/f", "x");
  s.write("outside", "y");
  Platform& p = real_platform();
  auto dir = FileHandle::open_dir(s.path / "d");
  ASSERT_TRUE(dir);
  // Built with an explicit length so the embedded NUL stays inside the name instead of ending it.
  const std::string nul("a\0b", 3);
  // Each bad name, the empty one included, must give EINVAL from every call that takes a name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("../outside"), std::string_view("x/y"), std::string_view(nul)}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(p.lstat_at(dir->fd(), bad).error().code, EINVAL);
    EXPECT_EQ(p.open_at(dir->fd(), bad, OpenMode::Read).error().code, EINVAL);
    EXPECT_EQ(p.unlink_at(dir->fd(), bad).error().code, EINVAL);
    EXPECT_EQ(p.rmdir_at(dir->fd(), bad).error().code, EINVAL);
    EXPECT_EQ(p.mkdir_at(dir->fd(), bad).error().code, EINVAL);
    EXPECT_EQ(p.rename_noreplace_at(dir->fd(), "f", dir->fd(), bad).error().code, EINVAL);
  }
  // Both files survive, so no bad name reached outside the folder or removed the file inside it.
  EXPECT_TRUE(fs::exists(s.path / "outside"));
  EXPECT_TRUE(fs::exists(s.path / "d/f"));
}

TEST(PlatformDirHandles, ActsInTheOpenedFolderEvenAfterItsNameIsALink) {
  Scratch s;
  fs::create_directory(s.path / "target");
  fs::create_directory(s.path / "elsewhere");
  Platform& p = real_platform();
  auto dir = FileHandle::open_dir(s.path / "target");
  ASSERT_TRUE(dir);
  // The checked folder is moved away and its name now points somewhere else.
  fs::rename(s.path / "target", s.path / "moved");
  fs::create_directory_symlink(s.path / "elsewhere", s.path / "target");

  auto fd = p.open_at(dir->fd(), "new", OpenMode::CreateNew);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(p.write_all(*fd, "abc", 3));
  ASSERT_TRUE(p.close(*fd));
  ASSERT_TRUE(p.rename_noreplace_at(dir->fd(), "new", dir->fd(), "final"));
  ASSERT_TRUE(p.fsync_dir_fd(dir->fd()));
  // The new file lands in the folder the descriptor opened, now reachable as moved, and nothing
  // appears behind the link.
  EXPECT_TRUE(fs::exists(s.path / "moved/final"));
  EXPECT_FALSE(fs::exists(s.path / "elsewhere/final"));
  auto meta = p.lstat_at(dir->fd(), "final");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->is_regular());
  EXPECT_EQ(meta->size, 3u);

  ASSERT_TRUE(p.mkdir_at(dir->fd(), "sub"));
  EXPECT_TRUE(fs::is_directory(s.path / "moved/sub"));
  ASSERT_TRUE(p.rmdir_at(dir->fd(), "sub"));
  ASSERT_TRUE(p.unlink_at(dir->fd(), "final"));
  EXPECT_TRUE(fs::is_empty(s.path / "moved"));
}

TEST(PlatformDirHandles, RenameNoReplaceAtNeverOverwrites) {
  Scratch s;
  s.write("a", "new");
  s.write("b", "old");
  Platform& p = real_platform();
  auto dir = FileHandle::open_dir(s.path);
  ASSERT_TRUE(dir);
  // The target exists, so the rename must fail with EEXIST and leave b's content as it was.
  auto r = p.rename_noreplace_at(dir->fd(), "a", dir->fd(), "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
  std::ifstream in(s.path / "b");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "old");
}

TEST(PlatformDirHandles, OpenAtDoesNotFollowALinkWhereTheModeRefusesLinks) {
  Scratch s;
  s.write("outside", "secret");
  fs::create_symlink(s.path / "outside", s.path / "link");
  Platform& p = real_platform();
  auto dir = FileHandle::open_dir(s.path);
  ASSERT_TRUE(dir);
  // ReadNoFollow fails on the link with ELOOP instead of opening the file it points to.
  EXPECT_EQ(p.open_at(dir->fd(), "link", OpenMode::ReadNoFollow).error().code, ELOOP);
  // CreateNew finds the name taken by the link and fails with EEXIST rather than creating through
  // it.
  EXPECT_EQ(p.open_at(dir->fd(), "link", OpenMode::CreateNew).error().code, EEXIST);
  auto meta = p.lstat_at(dir->fd(), "link");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->is_symlink());
}

// Two handles on the same folder in one process; the second lock_exclusive must block until the
// first handle is closed.
TEST(PlatformDirHandles, ASecondLockOnTheSameFolderWaitsForTheFirst) {
  Scratch s;
  auto first = FileHandle::open_dir(s.path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(real_platform().lock_exclusive(first->fd()));
  std::atomic<bool> had{false};
  std::thread other([&] {
    auto second = FileHandle::open_dir(s.path);
    ASSERT_TRUE(second);
    ASSERT_TRUE(real_platform().lock_exclusive(second->fd()));
    had = true;
  });
  // Gives the thread 100 ms to take the lock; had still being false shows it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(had.load());
  // Closing the first descriptor drops its lock, which lets the thread finish so join returns.
  ASSERT_TRUE(first->close());
  other.join();
  EXPECT_TRUE(had.load());
}

// The forwarding layer reports *_at calls with the folder's real path joined to the name, so
// faults and records that name paths keep working.
TEST(PlatformDirHandles, ForwardingReportsRelativeCallsAsPaths) {
  Scratch s;
  s.write("f", "x");
  // Records each op with its first path and fails every Unlink with EACCES, so the base never
  // removes the file.
  struct Recorder : ForwardingPlatform {
    std::vector<std::pair<PlatformOp, fs::path>> seen;
    int intercept(PlatformOp op, const fs::path& a, const fs::path&) override {
      seen.emplace_back(op, a);
      return op == PlatformOp::Unlink ? EACCES : 0;
    }
  } rec;
  // The test expects FileHandle::open_dir to reach rec through this scope, which is why OpenDir is
  // the first op recorded.
  ScopedPlatform scope(rec);
  auto dir = FileHandle::open_dir(s.path);
  ASSERT_TRUE(dir);
  auto r = rec.unlink_at(dir->fd(), "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EACCES);
  EXPECT_TRUE(fs::exists(s.path / "f"));
  ASSERT_GE(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].first, PlatformOp::OpenDir);
  EXPECT_EQ(rec.seen[1].first, PlatformOp::Unlink);
  // s.path is canonical, so it matches the real path that descriptor_path rebuilds from the
  // descriptor.
  EXPECT_EQ(rec.seen[1].second, s.path / "f");
}

}  // namespace
}  // namespace kestrove
