// Removal and creation below a held folder: links are removed as links and never entered, a
// missing name is already removed, new files are private and keep a given time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarantine/held_folder.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::TempDir;

TEST(HeldFolder, RemovingATreeRemovesLinksAsLinksAndNothingTheyLeadTo) {
  TempDir dir;
  test::write_file(dir / "outside" / "keep.txt", "keep");
  test::write_file(dir / "held" / "tree" / "a" / "b.txt", "b");
  test::write_file(dir / "held" / "tree" / "top.txt", "t");
  fs::create_directory_symlink(dir / "outside", dir / "held" / "tree" / "a" / "to-outside");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "held" / "tree" / "file-link");
  auto held = FileHandle::open_dir(dir / "held");
  ASSERT_TRUE(held);
  ASSERT_TRUE(remove_tree_at(held->fd(), "tree").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "held" / "tree")));
  EXPECT_EQ(test::read_file(dir / "outside" / "keep.txt"), "keep");
  // Already gone is removed.
  EXPECT_TRUE(remove_tree_at(held->fd(), "tree").has_value());
  // A link at the top name goes as a link.
  fs::create_directory_symlink(dir / "outside", dir / "held" / "top-link");
  ASSERT_TRUE(remove_tree_at(held->fd(), "top-link").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "held" / "top-link")));
  EXPECT_EQ(test::read_file(dir / "outside" / "keep.txt"), "keep");
}

// Whatever the walk accepts (a payload is built from it) the removal can take away again, or a
// staged folder of the deepest kind would stop every purge.
TEST(HeldFolder, ATreeTheWalkAcceptsAtItsDeepestIsRemoved) {
  TempDir dir;
  fs::path deepest = dir / "held" / "tree";
  for (int level = 1; level < 256; ++level) deepest /= "d";  // "tree" and 255 folders below it
  test::write_file(deepest / "f.txt", "f");
  {
    auto tree = FileHandle::open_dir(dir / "held" / "tree");
    ASSERT_TRUE(tree);
    int files = 0;
    auto walked = walk_folder_at(tree->fd(), [&](const HeldEntry& e) -> QStatus {
      files += e.meta.is_regular() ? 1 : 0;
      return {};
    });
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    EXPECT_EQ(files, 1);
  }
  auto held = FileHandle::open_dir(dir / "held");
  ASSERT_TRUE(held);
  auto removed = remove_tree_at(held->fd(), "tree");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "held" / "tree")));
}

TEST(HeldFolder, FoldersAreEnteredOnlyThroughTheirOwnName) {
  TempDir dir;
  test::write_file(dir / "outside" / "keep.txt", "keep");
  fs::create_directories(dir / "held");
  fs::create_directory_symlink(dir / "outside", dir / "held" / "link");
  auto held = FileHandle::open_dir(dir / "held");
  ASSERT_TRUE(held);
  auto link = open_folder_at(held->fd(), "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind(), ErrorKind::ReparseOrLink);
  auto made = make_folder_at(held->fd(), "new");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(folder_is_at(held->fd(), "new", made->fd()));
  EXPECT_FALSE(folder_is_at(held->fd(), "link", made->fd()));
  auto again = make_folder_at(held->fd(), "new");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_code(), EEXIST);

  const FileTime old{1700000000, 123456789};
  ASSERT_TRUE(write_new_file_at(made->fd(), "f.txt", "abc", old).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "held" / "new" / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, old.seconds);
  EXPECT_EQ(st.st_mtim.tv_nsec, old.nanoseconds);
  EXPECT_EQ(test::read_file(dir / "held" / "new" / "f.txt"), "abc");
  // Never over an existing file, never through a link.
  EXPECT_FALSE(write_new_file_at(made->fd(), "f.txt", "x", std::nullopt).has_value());
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "held" / "new" / "l");
  EXPECT_FALSE(write_new_file_at(made->fd(), "l", "x", std::nullopt).has_value());
  EXPECT_EQ(test::read_file(dir / "outside" / "keep.txt"), "keep");
}

}  // namespace
}  // namespace kestrove
