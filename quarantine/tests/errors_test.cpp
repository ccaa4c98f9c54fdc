// Error texts, file identities, the containment rule and the store's path checks, on real files in
// a temporary folder (links via symlink(), a FIFO via mkfifo) and with injected failures.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "quarantine/errors.hpp"
#include "quarantine/path_checks.hpp"
#include "quarantine/sqlite_db.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::TempDir;
using test::TestPlatform;
using test::write_file;

// One second in FILETIME's 100-nanosecond ticks; a millisecond is therefore 10000 ticks.
constexpr std::int64_t kSecond = 10000000;  // FILETIME units

// The kind of a failure; a success gives a value no kind has.
constexpr auto kSucceeded = static_cast<ErrorKind>(255);
// Lets one EXPECT_EQ compare the outcome of any check, success included, against an expected kind.
ErrorKind kind_of(const QStatus& s) { return s ? kSucceeded : s.error().kind(); }

// ASSERT_EQ inside a void helper returns only from the helper, so the calling test goes on after a
// failure.
void make_symlink(const fs::path& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// --- error texts ----------------------------------------------------------------------------

TEST(ErrorTexts, FixedTextsAreExactAndIndexedByKind) {
  struct Case {
    ErrorKind kind;
    std::string_view text;
    std::size_t bytes;
  };
  // Listed in enum order. The loop checks that each kind's numeric value equals its position, so
  // these fourteen kinds are the enum's first values, in this order.
  const Case cases[] = {
      {ErrorKind::NotExclusive, "该会话不是可安全处理的独占文件", 45},
      {ErrorKind::OutsideAllowedRoot, "源文件超出允许的数据目录", 36},
      {ErrorKind::SourceChanged, "源文件已经变化，请重新扫描", 39},
      {ErrorKind::ReparseOrLink, "路径包含符号链接或重解析目标", 42},
      {ErrorKind::RestoreTargetExists, "恢复目标已经存在，未覆盖任何文件", 48},
      {ErrorKind::VerifyFailed, "隔离内容校验失败", 24},
      {ErrorKind::AlreadyPurged, "隔离内容已经永久删除，无法恢复", 45},
      {ErrorKind::CursorRunning, "请先完全退出 Cursor 后再操作", 38},
      {ErrorKind::CursorStateUnknown, "无法确认 Cursor 是否已退出，已安全停止", 53},
      {ErrorKind::CursorSchemaUnsupported, "Cursor 数据库结构不受当前版本支持", 46},
      {ErrorKind::CursorPinned, "Cursor 会话已经置顶，已自动锁定", 43},
      {ErrorKind::CodexPinned, "ChatGPT / Codex 会话已经置顶，已自动锁定", 52},
      {ErrorKind::CursorRecordsChanged, "Cursor 会话关联记录不完整或已变化", 46},
      {ErrorKind::CursorRestoreTargetExists, "Cursor 会话恢复目标已经存在", 37},
  };
  ASSERT_EQ(std::size(cases), 14u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    // A QuarantineError built from a kind alone takes that kind's fixed text. For example, the
    // VerifyFailed text is eight CJK characters of three UTF-8 bytes each, hence 24.
    QuarantineError e(c.kind);
    EXPECT_EQ(e.message(), c.text) << i;
    // The byte length pins full-width commas and ASCII spaces around Latin words.
    EXPECT_EQ(e.message().size(), c.bytes) << i;
  }
  // Io and Sqlite have no fixed text; their messages come from what they wrap, as the next test
  // shows.
  EXPECT_EQ(error_kind_text(ErrorKind::Io), "");
  EXPECT_EQ(error_kind_text(ErrorKind::Sqlite), "");
}

TEST(ErrorTexts, WrappedKindsShowTheirOwnText) {
  // io_errno takes the system's text for the code and appends the code in parentheses; ENOENT is 2
  // on Linux, and the code stays available through os_code.
  QuarantineError os = QuarantineError::io_errno(ENOENT);
  EXPECT_EQ(os.kind(), ErrorKind::Io);
  EXPECT_EQ(os.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.os_code(), ENOENT);

  // Texts given directly pass through unchanged, with os_code 0 since no system call failed.
  for (const char* own : {"source still exists after quarantine", "source still exists after permanent deletion",
                          "Codex global state exceeds the safety limit", "batch worker stopped unexpectedly"}) {
    QuarantineError e = QuarantineError::io(own);
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(), own);
    EXPECT_EQ(e.os_code(), 0);
  }

  // A line and column are appended when given. A line of 0 means no position, so the column 9 is
  // dropped as well.
  EXPECT_EQ(QuarantineError::json("syntax error", 3, 7).message(), "syntax error at line 3 column 7");
  EXPECT_EQ(QuarantineError::json("unexpected end", 0, 9).message(), "unexpected end");
  EXPECT_EQ(QuarantineError::json("x").kind(), ErrorKind::Json);

  QuarantineError sql = QuarantineError::sqlite("database is locked");
  EXPECT_EQ(sql.kind(), ErrorKind::Sqlite);
  EXPECT_EQ(sql.message(), "database is locked");
  // Text from data is kept as it is, never formatted.
  EXPECT_EQ(QuarantineError::sqlite("{} %s {0").message(), "{} %s {0");
}

// --- identity -------------------------------------------------------------------------------

TEST(FileIdentityRule, MillisecondsFromLastWriteTime) {
  struct Case {
    std::int64_t filetime;
    unsigned __int128 millis;
  };
  // The cases trace the rule: ticks since the Unix epoch, divided by 10000 and rounded down, and 0
  // for any time before the epoch. For example, epoch + 19999 ticks is 1.9999 ms, giving 1, and
  // epoch + 5000 gives 0. INT64_MAX still fits because the result is an unsigned 128-bit value.
  const Case cases[] = {
      {kFiletimeUnixEpoch - 1, 0},          // before 1970
      {INT64_MIN, 0},                       // far before
      {kFiletimeUnixEpoch, 0},              // the epoch itself
      {kFiletimeUnixEpoch + 5000, 0},       // 00:00:00.0005
      {kFiletimeUnixEpoch + 10000, 1},      // 00:00:00.001
      {kFiletimeUnixEpoch + 19999, 1},      // rounded down
      {kFiletimeUnixEpoch + 86400 * kSecond, 86400000},
      {INT64_MAX, static_cast<unsigned __int128>((INT64_MAX - kFiletimeUnixEpoch) / 10000)},
  };
  for (const Case& c : cases) {
    // Only the time varies between cases; size 42 must pass through unchanged.
    FileMeta meta;
    meta.kind = FileKind::Regular;
    meta.size = 42;
    meta.mtime_filetime = c.filetime;
    FileIdentity id = identity_from_meta(meta);
    EXPECT_TRUE(id.modified_millis == c.millis) << c.filetime;
    EXPECT_EQ(id.size, 42u);
  }
}

TEST(FileIdentityRule, OnlyRegularFilesHaveAnIdentity) {
  TempDir dir;
  write_file(dir / "f.jsonl", "0123456789");
  // 1234 * 10000 ticks after the epoch, so the expected millis is 1234.
  test::set_file_mtime_filetime(dir / "f.jsonl", kFiletimeUnixEpoch + 1234 * 10000);
  // A hard link names the same regular file, with the same size and time, so its identity compares
  // equal.
  ASSERT_EQ(::link((dir / "f.jsonl").c_str(), (dir / "hard.jsonl").c_str()), 0);
  fs::create_directory(dir / "folder");
  make_symlink(dir / "f.jsonl", dir / "link.jsonl");
  make_symlink(dir / "folder", dir / "link-to-folder");
  make_fifo(dir / "fifo.jsonl");

  auto id = file_identity(dir / "f.jsonl");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size, 10u);
  EXPECT_TRUE(id->modified_millis == 1234);

  auto hard = file_identity(dir / "hard.jsonl");
  ASSERT_TRUE(hard);
  EXPECT_EQ(*hard, *id);

  // Only a regular file has an identity. A folder, a FIFO and links are all refused as
  // ReparseOrLink, and even the link to a regular file is not followed.
  for (const char* name : {"folder", "link.jsonl", "link-to-folder", "fifo.jsonl"}) {
    auto r = file_identity(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::ReparseOrLink) << name;
  }
  // A missing path is an Io error carrying ENOENT, not a link refusal.
  auto missing = file_identity(dir / "missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(LinkTest, KindMustMatchWhatIsExpected) {
  struct Case {
    FileKind kind;
    ExpectKind expect;
    bool ok;
  };
  // Only Regular passes for File and only Directory for Folder. A Symlink is refused for both, so
  // the check never looks through a link.
  const Case cases[] = {
      {FileKind::Regular, ExpectKind::File, true},    {FileKind::Directory, ExpectKind::File, false},
      {FileKind::Symlink, ExpectKind::File, false},   {FileKind::Other, ExpectKind::File, false},
      {FileKind::Directory, ExpectKind::Folder, true}, {FileKind::Regular, ExpectKind::Folder, false},
      {FileKind::Symlink, ExpectKind::Folder, false}, {FileKind::Other, ExpectKind::Folder, false},
  };
  for (const Case& c : cases) {
    FileMeta meta;
    meta.kind = c.kind;
    QStatus s = check_link_test(meta, c.expect);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << static_cast<int>(c.kind) << "/" << static_cast<int>(c.expect);
    if (!s) {
      EXPECT_EQ(s.error().kind(), ErrorKind::ReparseOrLink);
    }
  }
}

// --- containment ----------------------------------------------------------------------------

TEST(Containment, ComponentWiseAndByteExact) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  const Case cases[] = {
      {"/x/data/f", "/x/data", true},
      {"/x/data", "/x/data", true},  // the root lies inside itself
      {"/x/data/a/b/c", "/x/data", true},
      {"/x/data2/f", "/x/data", false},  // a prefix of a name is not a parent
      {"/x/dat", "/x/data", false},
      {"/x", "/x/data", false},
      {"/X/data/f", "/x/data", false},  // no case folding on Linux
      {"/x/data/f", "/x/data/", true},  // a trailing separator adds no component
      {"/anything", "/", true},
      {"/x/data/f", "", false},  // no root contains nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
  }
}

TEST(Containment, CanonicalFormNeedsAnExistingPath) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  make_symlink(dir / "a", dir / "l");
  // The link l resolves to a and the ".." is folded, so the canonical path reaches a/b without the
  // link.
  EXPECT_EQ(canonical_or_none(dir / "l" / "b" / ".." / "b"), dir / "a" / "b");
  // A path that does not exist has no canonical form and gives nullopt rather than an error.
  EXPECT_EQ(canonical_or_none(dir / "missing"), std::nullopt);
}

// --- verify_source_unchanged ----------------------------------------------------------------

class VerifySource : public ::testing::Test {
 protected:
  // The recorded identity is taken after the time is set, so each test starts from a record that
  // matches the file exactly.
  void SetUp() override {
    root_ = dir_ / "sessions";
    fs::create_directories(root_ / "2026");
    file_ = root_ / "2026" / "s.jsonl";
    write_file(file_, "{\"type\":\"session_meta\"}\n");
    // Sets the time 1700000000 seconds after the Unix epoch, expressed in ticks.
    test::set_file_mtime_filetime(file_, kFiletimeUnixEpoch + 1700000000LL * kSecond);
    record_.agent = AgentSource::Codex;
    record_.source_path = file_;
    record_.allowed_root = root_;
    record_.source_identity = *file_identity(file_);
  }
  TempDir dir_;
  fs::path root_, file_;
  SessionRecord record_;
};

TEST_F(VerifySource, UnchangedFilePasses) { EXPECT_TRUE(verify_source_unchanged(record_)); }

TEST_F(VerifySource, EachFailureHasItsKind) {
  // The root gone: OutsideAllowedRoot; only the file gone: Io.
  {
    SessionRecord r = record_;
    r.allowed_root = dir_ / "gone";
    EXPECT_EQ(kind_of(verify_source_unchanged(r)), ErrorKind::OutsideAllowedRoot);
  }
  {
    SessionRecord r = record_;
    r.source_path = root_ / "2026" / "missing.jsonl";
    EXPECT_EQ(kind_of(verify_source_unchanged(r)), ErrorKind::Io);
  }
  // A file that exists but lies outside the root.
  {
    // The file exists, so the refusal comes from containment, not from a missing path.
    write_file(dir_ / "other" / "s.jsonl", "x");
    SessionRecord r = record_;
    r.source_path = dir_ / "other" / "s.jsonl";
    EXPECT_EQ(kind_of(verify_source_unchanged(r)), ErrorKind::OutsideAllowedRoot);
  }
  // The root is checked before the file: both gone gives the root's kind.
  {
    SessionRecord r = record_;
    r.allowed_root = dir_ / "gone";
    r.source_path = dir_ / "gone" / "s.jsonl";
    EXPECT_EQ(kind_of(verify_source_unchanged(r)), ErrorKind::OutsideAllowedRoot);
  }
}

TEST_F(VerifySource, TouchedOrResizedFileIsChanged) {
  test::set_file_mtime_filetime(file_, kFiletimeUnixEpoch + 1700000001LL * kSecond);  // same size, new time
  // One second later at the same size is already a change.
  EXPECT_EQ(kind_of(verify_source_unchanged(record_)), ErrorKind::SourceChanged);

  // Restoring the time makes the record match again.
  test::set_file_mtime_filetime(file_, kFiletimeUnixEpoch + 1700000000LL * kSecond);
  ASSERT_TRUE(verify_source_unchanged(record_));
  // A change below a millisecond is not seen: the identity is milliseconds and size.
  test::set_file_mtime_filetime(file_, kFiletimeUnixEpoch + 1700000000LL * kSecond + 9999);
  // 9999 ticks is 0.9999 ms, which rounds down to the recorded millisecond.
  EXPECT_TRUE(verify_source_unchanged(record_));

  write_file(file_, "{\"type\":\"session_meta\"}\nmore\n");
  test::set_file_mtime_filetime(file_, kFiletimeUnixEpoch + 1700000000LL * kSecond);  // same time, new size
  // Same time, new size: the size alone detects the change.
  EXPECT_EQ(kind_of(verify_source_unchanged(record_)), ErrorKind::SourceChanged);
}

TEST_F(VerifySource, LinksAndFifosAreRefused) {
  // The session file replaced by a link to a file of the same content and time.
  write_file(root_ / "real.jsonl", test::read_file(file_));
  test::set_file_mtime_filetime(root_ / "real.jsonl", kFiletimeUnixEpoch + 1700000000LL * kSecond);
  fs::remove(file_);
  // The link's target has the same content and time, yet the link itself is refused rather than
  // its target compared.
  make_symlink(root_ / "real.jsonl", file_);
  EXPECT_EQ(kind_of(verify_source_unchanged(record_)), ErrorKind::ReparseOrLink);

  // A FIFO where the file was.
  fs::remove(file_);
  make_fifo(file_);
  // A FIFO at the recorded path is refused with the same kind.
  EXPECT_EQ(kind_of(verify_source_unchanged(record_)), ErrorKind::ReparseOrLink);
}

TEST_F(VerifySource, LinkedFolderInsideTheRootIsRefused) {
  // The scanner records canonical paths; a path reaching the file through a link inside the root
  // is not the path it recorded.
  make_symlink(root_ / "2026", root_ / "alias");
  SessionRecord r = record_;
  r.source_path = root_ / "alias" / "s.jsonl";
  EXPECT_EQ(kind_of(verify_source_unchanged(r)), ErrorKind::ReparseOrLink);

  // A link inside the root that leads outside it.
  write_file(dir_ / "outside" / "s.jsonl", "{\"type\":\"session_meta\"}\n");
  make_symlink(dir_ / "outside", root_ / "out");
  r.source_path = root_ / "out" / "s.jsonl";
  // Resolving root/out leaves the root, and this is reported as OutsideAllowedRoot rather than
  // ReparseOrLink. So containment of the resolved path is judged before the resolved path is
  // compared with the one given.
  EXPECT_EQ(kind_of(verify_source_unchanged(r)), ErrorKind::OutsideAllowedRoot);
}

TEST_F(VerifySource, InjectedFailuresReportTheirStep) {
  TestPlatform platform;
  ScopedPlatform scope(platform);
  // The first lstat call fails with EIO; the error keeps the Io kind and the injected code.
  platform.fail_nth(PlatformOp::Lstat, 1, EIO);
  auto s = verify_source_unchanged(record_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  EXPECT_EQ(s.error().os_code(), EIO);

  // Realpath of the root failing means the root contains nothing; of the file it is Io.
  platform.fail_nth(PlatformOp::Realpath, 1, EACCES);
  EXPECT_EQ(kind_of(verify_source_unchanged(record_)), ErrorKind::OutsideAllowedRoot);
  // Failing the second realpath, the file's, gives Io, so the root is resolved before the file.
  platform.fail_nth(PlatformOp::Realpath, 2, EACCES);
  EXPECT_EQ(kind_of(verify_source_unchanged(record_)), ErrorKind::Io);
}

// --- verify_cursor_db_unchanged -------------------------------------------------------------

class VerifyCursorDb : public ::testing::Test {
 protected:
  // The database is 4096 bytes of filler, not a SQLite file; only its identity and its place are
  // checked here.
  void SetUp() override {
    global_ = dir_ / "Cursor" / "User" / "globalStorage";
    fs::create_directories(global_);
    write_file(global_ / "state.vscdb", std::string(4096, 'd'));
    ctx_.database = global_ / "state.vscdb";
    ctx_.global_storage_root = global_;
    ctx_.projects_root = dir_ / "projects";
    // Captured as at scan time; the checks below compare against it.
    db_identity_ = *file_identity(ctx_.database);
  }
  fs::path wal() const { return global_ / "state.vscdb-wal"; }
  TempDir dir_;
  fs::path global_;
  CursorStoreContext ctx_;
  FileIdentity db_identity_;
};

TEST_F(VerifyCursorDb, WriteAheadLogAtScanAndNow) {
  // A log of 8272 bytes at 1700000000000 ms. Each log written below gets 1700000000 s in ticks,
  // the same millisecond, so a log of 8272 bytes now matches it.
  const FileIdentity present{1700000000000, 8272};
  struct Case {
    const char* name;
    std::optional<FileIdentity> at_scan;
    int now;  // -1 absent, 0 empty regular file, >0 that many bytes (time of `present`)
    bool ok;
  };
  // The cases trace the rule: an absent log and an empty one count the same, both at scan and now.
  // A log with content must keep its exact size and millisecond time, so appearing, vanishing,
  // growing, being touched or being emptied is a change.
  const Case cases[] = {
      {"absent, absent", std::nullopt, -1, true},
      {"absent, appeared", std::nullopt, 8272, false},
      {"present, gone", present, -1, false},
      {"present, same", present, 8272, true},
      {"present, grew", present, 9000, false},
      {"present, touched", FileIdentity{1700000000001, 8272}, 8272, false},
      // A read-only open of a WAL database leaves an empty log: it counts as absent.
      {"absent, empty now", std::nullopt, 0, true},
      {"empty at scan, absent", FileIdentity{1700000000000, 0}, -1, true},
      {"present, emptied", present, 0, false},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // The error_code form keeps removing an already absent log from throwing.
    fs::remove(wal(), ec);
    if (c.now >= 0) {
      write_file(wal(), std::string(static_cast<std::size_t>(c.now), 'w'));
      test::set_file_mtime_filetime(wal(), kFiletimeUnixEpoch + 1700000000LL * kSecond);
    }
    ctx_.wal_identity = c.at_scan;
    QStatus s = verify_cursor_db_unchanged(db_identity_, ctx_);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (!s) {
      // Every mismatch of the log reports SourceChanged.
      EXPECT_EQ(s.error().kind(), ErrorKind::SourceChanged) << c.name;
    }
  }
}

TEST_F(VerifyCursorDb, DatabaseAndRootFailures) {
  FileIdentity other = db_identity_;
  other.size += 1;
  // One byte more, or one millisecond later, in the database's identity is a change.
  EXPECT_EQ(kind_of(verify_cursor_db_unchanged(other, ctx_)), ErrorKind::SourceChanged);
  FileIdentity touched = db_identity_;
  touched.modified_millis += 1;
  EXPECT_EQ(kind_of(verify_cursor_db_unchanged(touched, ctx_)), ErrorKind::SourceChanged);

  CursorStoreContext gone = ctx_;
  gone.global_storage_root = dir_ / "nowhere";
  // A storage root that does not exist contains nothing, so the result is OutsideAllowedRoot.
  EXPECT_EQ(kind_of(verify_cursor_db_unchanged(db_identity_, gone)), ErrorKind::OutsideAllowedRoot);

  CursorStoreContext missing = ctx_;
  missing.database = global_ / "missing.vscdb";
  // A missing database file with the root in place is Io.
  EXPECT_EQ(kind_of(verify_cursor_db_unchanged(db_identity_, missing)), ErrorKind::Io);

  // A database outside the folder it should be in.
  write_file(dir_ / "elsewhere.vscdb", std::string(4096, 'd'));
  CursorStoreContext outside = ctx_;
  outside.database = dir_ / "elsewhere.vscdb";
  // The identity is the file's own, so only its place can fail the check.
  EXPECT_EQ(kind_of(verify_cursor_db_unchanged(*file_identity(outside.database), outside)),
            ErrorKind::OutsideAllowedRoot);

  // The log is a folder, or a link: its own check fails.
  fs::create_directory(wal());
  EXPECT_EQ(kind_of(verify_cursor_db_unchanged(db_identity_, ctx_)), ErrorKind::ReparseOrLink);
  fs::remove(wal());
  write_file(dir_ / "w", "frames");
  make_symlink(dir_ / "w", wal());
  EXPECT_EQ(kind_of(verify_cursor_db_unchanged(db_identity_, ctx_)), ErrorKind::ReparseOrLink);
  fs::remove(wal());

  // The database replaced by a link to an identical file.
  fs::rename(ctx_.database, global_ / "real.vscdb");
  make_symlink(global_ / "real.vscdb", ctx_.database);
  // The same content and identity lie behind the link, yet the link is refused.
  EXPECT_EQ(kind_of(verify_cursor_db_unchanged(db_identity_, ctx_)), ErrorKind::ReparseOrLink);
}

TEST_F(VerifyCursorDb, UnreadableLogIsAnErrorNotAbsent) {
  TestPlatform platform;
  ScopedPlatform scope(platform);
  // Only stat calls on the log's path fail, so the database's own checks pass and the error can
  // come only from the log.
  platform.fail_nth(PlatformOp::Stat, 1, EACCES, [&](const fs::path& p) { return p == wal(); });
  auto s = verify_cursor_db_unchanged(db_identity_, ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  // A log that cannot be examined is reported with its code rather than treated as absent and
  // passed.
  EXPECT_EQ(s.error().os_code(), EACCES);
}

TEST_F(VerifyCursorDb, ReadOnlyOpenOfWalDatabaseStillPasses) {
  // A real WAL-mode database closed cleanly has no log; a read-only open creates an empty one.
  fs::remove(ctx_.database);
  {
    // Written in WAL mode and closed cleanly; the clean close removes the log, as the next
    // assertion checks.
    auto db = SqliteDb::open(ctx_.database, SqliteOpen::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE ItemTable (key TEXT, value BLOB);"
                         "INSERT INTO ItemTable VALUES ('k', 'v');"));
  }
  ASSERT_FALSE(fs::exists(wal()));
  FileIdentity scanned = *file_identity(ctx_.database);
  ctx_.wal_identity = std::nullopt;
  {
    auto db = SqliteDb::open(ctx_.database, SqliteOpen::ReadOnly);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("SELECT count(*) FROM ItemTable"));
  }
  // The read-only open left an empty log behind, where the scan saw none.
  ASSERT_TRUE(fs::exists(wal()));
  EXPECT_EQ(fs::file_size(wal()), 0u);
  EXPECT_TRUE(verify_cursor_db_unchanged(scanned, ctx_));

  // Read now, the empty log gives a success holding no identity, the same as an absent log.
  auto now = cursor_wal_identity_now(global_);
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->has_value());
}

// --- relative_path_string -------------------------------------------------------------------

TEST(RelativePathString, SlashesAndRefusals) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Backslashes become slashes before the path is judged, so "..\a" is refused like "../a". A
  // leading "./" is kept as written, and every refusal is OutsideAllowedRoot.
  const Case cases[] = {
      {"a/b/c.jsonl", "a/b/c.jsonl"},
      {"a\\b\\c.jsonl", "a/b/c.jsonl"},
      {"./a", "./a"},
      {"c.jsonl", "c.jsonl"},
      {"C:a", "C:a"},  // no drive prefixes on Linux: an ordinary name
      {"", std::nullopt},
      {"../a", std::nullopt},
      {"a/../../b", std::nullopt},
      {"/a", std::nullopt},
      // "\" is a name byte on Linux; after the replacement these would step out of the folder.
      {"..\\a", std::nullopt},
      {"\\a", std::nullopt},
      {"a\\..\\..\\b", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = relative_path_string(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().kind(), ErrorKind::OutsideAllowedRoot) << c.in;
    }
  }
  // Names that are not valid UTF-8 become U+FFFD in the text.
  auto lossy = relative_path_string(fs::path(std::string("a/\xff.jsonl")));
  ASSERT_TRUE(lossy);
  // 0xFF alone is not UTF-8 and becomes EF BF BD, the UTF-8 bytes of U+FFFD.
  EXPECT_EQ(*lossy, "a/\xEF\xBF\xBD.jsonl");
}

// --- folder checks --------------------------------------------------------------------------

class FolderChecks : public ::testing::Test {
 protected:
  // Each test gets projects/app with an agent-transcripts folder beneath it.
  void SetUp() override {
    projects_ = dir_ / "projects";
    fs::create_directories(projects_ / "app" / "agent-transcripts");
  }
  TempDir dir_;
  fs::path projects_;
};

TEST_F(FolderChecks, StagedFolder) {
  // A staged folder's name is kStagedPrefix followed by a UUID.
  const std::string good = std::string(kStagedPrefix) + "7d3c1f2e-0b7a-4c11-9a55-3f1e2d4c5b6a";
  fs::create_directories(projects_ / "app" / good);
  fs::create_directories(projects_ / "app" / ".krv-quarantine");
  write_file(projects_ / "app" / (good + "-file"), "not a folder");
  fs::create_directories(dir_ / "outside" / good);
  // A link with a staged-looking name, pointing at the real staged folder.
  make_symlink(projects_ / "app" / good, projects_ / "app" / (good + "-link"));

  struct Case {
    fs::path staged;
    fs::path root;
    std::optional<ErrorKind> error;
  };
  // Only a real folder inside the projects root passes. A file or a link with a staged name is
  // ReparseOrLink. A name without the full prefix, a folder outside the root, or a root that does
  // not exist is OutsideAllowedRoot. A missing entry is Io.
  const Case cases[] = {
      {projects_ / "app" / good, projects_, std::nullopt},
      {projects_ / "app" / (good + "-file"), projects_, ErrorKind::ReparseOrLink},
      {projects_ / "app" / (good + "-link"), projects_, ErrorKind::ReparseOrLink},
      {projects_ / "app" / ".krv-quarantine", projects_, ErrorKind::OutsideAllowedRoot},  // prefix without its hyphen
      {dir_ / "outside" / good, projects_, ErrorKind::OutsideAllowedRoot},
      {projects_ / "app" / (good + "-missing"), projects_, ErrorKind::Io},
      {projects_ / "app" / good, dir_ / "no-projects", ErrorKind::OutsideAllowedRoot},
  };
  for (const Case& c : cases) {
    QStatus s = validate_staged_dir(c.staged, c.root);
    if (!c.error) {
      EXPECT_TRUE(s) << c.staged;
    } else {
      ASSERT_FALSE(s) << c.staged;
      EXPECT_EQ(s.error().kind(), *c.error) << c.staged;
    }
  }
}

TEST_F(FolderChecks, TranscriptFolder) {
  const std::string id = "b4a1c9de-5f60-4e2b-8c7d-0a1b2c3d4e5f";
  fs::path transcripts = projects_ / "app" / "agent-transcripts";
  fs::create_directories(transcripts / id);
  // The same id under a parent whose name differs only in letter case.
  fs::create_directories(projects_ / "app" / "Agent-Transcripts" / id);
  // The same id under a parent not named agent-transcripts.
  fs::create_directories(projects_ / "app" / "other" / id);
  write_file(transcripts / (id + "x"), "file");
  fs::create_directories(dir_ / "outside" / "agent-transcripts" / id);
  make_symlink(transcripts / id, transcripts / "linked");

  std::string upper = id;
  // An upper-case copy of the id. The cast through unsigned char keeps toupper defined for every
  // byte.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fs::create_directories(transcripts / upper);

  struct Case {
    fs::path folder;
    std::string id;
    std::optional<ErrorKind> error;
  };
  // The folder must be named exactly the id, sit in an agent-transcripts folder spelt in lower
  // case, and lie inside the projects root. Where the name matches the id, a file or a link is
  // refused as ReparseOrLink and a missing entry as Io.
  const Case cases[] = {
      {transcripts / id, id, std::nullopt},
      {transcripts / upper, id, ErrorKind::OutsideAllowedRoot},  // letter case matters
      {projects_ / "app" / "Agent-Transcripts" / id, id, ErrorKind::OutsideAllowedRoot},
      {projects_ / "app" / "other" / id, id, ErrorKind::OutsideAllowedRoot},
      {dir_ / "outside" / "agent-transcripts" / id, id, ErrorKind::OutsideAllowedRoot},
      {transcripts / (id + "x"), id + "x", ErrorKind::ReparseOrLink},
      {transcripts / "linked", "linked", ErrorKind::ReparseOrLink},
      {transcripts / "missing", "missing", ErrorKind::Io},
  };
  for (const Case& c : cases) {
    QStatus s = validate_transcript_dir(c.folder, projects_, c.id);
    if (!c.error) {
      EXPECT_TRUE(s) << c.folder;
    } else {
      ASSERT_FALSE(s) << c.folder;
      EXPECT_EQ(s.error().kind(), *c.error) << c.folder;
    }
  }
  // A projects root that does not exist contains nothing, even for the valid folder.
  EXPECT_EQ(kind_of(validate_transcript_dir(transcripts / id, dir_ / "gone", id)), ErrorKind::OutsideAllowedRoot);
}

TEST_F(FolderChecks, TargetWithinRoot) {
  fs::path root = dir_ / "sessions";
  fs::create_directories(root / "2026" / "02");
  fs::create_directories(dir_ / "outside");
  // A link inside the root whose target lies outside it.
  make_symlink(dir_ / "outside", root / "escape");

  struct Case {
    fs::path target;
    fs::path root;
    std::optional<ErrorKind> error;
  };
  // The cases trace the rule: walk up from the target to its nearest existing ancestor, resolve
  // it, and test containment. Missing folders below that ancestor are allowed, and an ancestor
  // reached through escape resolves outside the root. A relative target with no parent, or whose
  // every ancestor is missing, has nothing to resolve and is refused.
  const Case cases[] = {
      {root / "2026" / "02" / "s.jsonl", root, std::nullopt},
      {root / "2026" / "03" / "14" / "s.jsonl", root, std::nullopt},  // missing folders below an existing one
      {root / "s.jsonl", root, std::nullopt},
      {dir_ / "outside" / "s.jsonl", root, ErrorKind::OutsideAllowedRoot},
      {root / "escape" / "new" / "s.jsonl", root, ErrorKind::OutsideAllowedRoot},  // nearest ancestor leads out
      {root / "s.jsonl", dir_ / "gone", ErrorKind::OutsideAllowedRoot},
      {"s.jsonl", root, ErrorKind::OutsideAllowedRoot},  // no parent
      {"krv-no-such-folder-a2/x/s.jsonl", root, ErrorKind::OutsideAllowedRoot},  // every ancestor missing
  };
  for (const Case& c : cases) {
    QStatus s = validate_target_within_root(c.target, c.root);
    if (!c.error) {
      EXPECT_TRUE(s) << c.target;
    } else {
      ASSERT_FALSE(s) << c.target;
      EXPECT_EQ(s.error().kind(), *c.error) << c.target;
    }
  }

  // The target itself is not examined: an existing link at the target does not matter here.
  make_symlink(dir_ / "outside", root / "2026" / "02" / "t.jsonl");
  EXPECT_TRUE(validate_target_within_root(root / "2026" / "02" / "t.jsonl", root));

  // The nearest existing ancestor that cannot be made canonical is Io.
  TestPlatform platform;
  ScopedPlatform scope(platform);
  // The first realpath call resolves the root and the second the ancestor, so failing the second
  // gives Io.
  platform.fail_nth(PlatformOp::Realpath, 2, EIO);
  EXPECT_EQ(kind_of(validate_target_within_root(root / "2026" / "02" / "s.jsonl", root)), ErrorKind::Io);
}

}  // namespace
}  // namespace kestrove
