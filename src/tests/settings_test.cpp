/*
 * Tests how the settings file is parsed, serialised, loaded and saved, and how a single data root
 * is derived from the three tool folders. FakeHome redirects the local data folder and supplies a
 * platform layer that can record calls or fail the nth call of one operation, so tests can check
 * which system calls a load or save makes. Loading returns plain settings: every invalid,
 * oversized or non-regular file shown here yields AppSettings::for_root(std::nullopt). A save that
 * fails at any step leaves the previous file readable.
 */
#include "app/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "app/paths.hpp"
#include "support/fake_home.hpp"
#include "support/store_fixtures.hpp"

namespace kestrove {
namespace {

using test::FakeHome;

// A case without flags expects root_confirmed false and keep true; the array form holds three
// paths, then root_confirmed, then keep_recovery_copies, each flag optional.
TEST(SettingsParse, ValidAndInvalidFiles) {
  struct Case {
    std::string text;
    bool valid;
    bool root_confirmed = false;
    bool keep = true;
  };
  // Object keys may come in any order, and unknown keys are skipped whatever they hold, even a
  // repeated key inside them; a repeated top-level key is rejected.
  const std::string three = R"("codex": "/s/a", "claude": "/s/b", "cursor": "/s/c")";
  // Rejected below: a byte-order mark, a null or non-boolean flag, anything after the value but
  // JSON whitespace (form feed is not JSON whitespace), a missing or non-string path, arrays of
  // two or six values, and a top-level value that is neither object nor array.
  const std::vector<Case> cases = {
      {"{" + three + "}", true},
      {"{" + three + R"(, "root_confirmed": true, "keep_recovery_copies": false})", true, true, false},
      {"{" + three + R"(, "extra": {"codex": 1, "codex": 2}})" + " \t\r\n", true},
      {R"({"cursor": "/s/c", "keep_recovery_copies": false, "claude": "/s/b", "codex": "/s/a"})", true, false, false},
      {R"(["/s/a", "/s/b", "/s/c", true])", true, true, true},
      {R"(["/s/a", "/s/b", "/s/c", true, false])", true, true, false},
      {R"(["/s/a", "/s/b", "/s/c"])", true},
      {"\xEF\xBB\xBF{" + three + "}", false},
      {"{" + three + R"(, "codex": "/x"})", false},
      {"{" + three + R"(, "root_confirmed": null})", false},
      {"{" + three + R"(, "keep_recovery_copies": 1})", false},
      {"{" + three + "} x", false},
      {"{" + three + "}\f", false},
      {"{" + three + "} {}", false},
      {R"({"codex": "/s/a", "claude": "/s/b"})", false},
      {R"({"codex": null, "claude": "/s/b", "cursor": "/s/c"})", false},
      {R"({"codex": 3, "claude": "/s/b", "cursor": "/s/c"})", false},
      {R"(["/s/a", "/s/b"])", false},
      {R"(["/s/a", "/s/b", "/s/c", true, true, true])", false},
      {R"(["/s/a", "/s/b", "/s/c", null])", false},
      {R"("just a string")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_settings(c.text);
    ASSERT_EQ(s.has_value(), c.valid);
    if (!s) continue;
    EXPECT_EQ(s->codex, fs::path("/s/a"));
    EXPECT_EQ(s->claude, fs::path("/s/b"));
    EXPECT_EQ(s->cursor, fs::path("/s/c"));
    EXPECT_EQ(s->root_confirmed, c.root_confirmed);
    EXPECT_EQ(s->keep_recovery_copies, c.keep);
  }
}

// A NUL byte is never JSON: the parser took it for the end of the text and read what came before.
TEST(SettingsParse, ANulByteMakesTheFileInvalid) {
  // The NUL sits after the object, at the very end, after trailing whitespace, and inside a string
  // value.
  const std::string nul(1, '\0');
  const std::string three = R"({"codex":"","claude":"","cursor":""})";
  for (const std::string& text : {three + nul + "anything", three + nul, three + "\n" + nul,
                                  R"({"codex":"/s/a)" + nul + R"(","claude":"","cursor":""})"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(parse_settings(text), std::nullopt);
  }
}

// Many small objects are read in time linear in the file's size: the fuzzer's 100,000 empty objects
// in one array (300 KB) took half a minute at start-up, and the most the size limit lets in takes
// minutes that way. Read in a child with a time cap, so a slow reader fails.
TEST(SettingsLoad, ManyEmptyObjectsAreReadInLinearTime) {
  FakeHome home;
  const fs::path path = *settings_path();
  const std::string fuzzed = std::string("[").append(test::empty_json_objects(100000)).append("]");
  const std::string head = R"({"codex": "/f/a", "claude": "/f/b", "cursor": "/f/c", "extra": [)";
  // The division leaves room for the head, three bytes per object and the closing "]}", so the
  // text stays within the limit, as the next line checks.
  const std::string largest = std::string(head).append(test::empty_json_objects((kSettingsSizeLimit - head.size() - 2) / 3)).append("]}");
  ASSERT_LE(largest.size(), kSettingsSizeLimit);
  // Runs in a child with a 30-second cap; the child returns 0 on success and 1 or 2 for a wrong
  // result.
  const int code = test::run_in_child_within(30, [&] {
    home.write(path, fuzzed);  // an array of more than five values: invalid
    // An invalid file falls back to the defaults rather than reporting an error.
    if (load_settings(std::nullopt) != AppSettings::for_root(std::nullopt)) return 1;
    home.write(path, largest);
    return load_settings(std::nullopt).codex == fs::path("/f/a") ? 0 : 2;
  });
  // A child stopped by the alarm comes back as -SIGALRM, which the message tells apart from a
  // wrong result.
  EXPECT_EQ(code, 0) << (code == -SIGALRM ? "not read within 30 s" : "read wrongly");
}

// Over 1 MiB settings.json is invalid, as its metadata shows before any open: the file is never
// read whole (a 50 MB file took 1.1 GB), and nothing but a regular file is opened.
TEST(SettingsLoad, OnlyARegularFileOfAtMostOneMebibyteIsOpened) {
  FakeHome home;
  const fs::path path = *settings_path();
  const std::string valid = R"({"codex": "/f/a", "claude": "/f/b", "cursor": "/f/c", "root_confirmed": true})";
  const AppSettings defaults = AppSettings::for_root(std::nullopt);
  auto padded = [&](std::size_t size) {
    std::string text = valid;
    text.resize(size, ' ');
    return text;
  };
  auto opened = [&] {
    for (const auto& op : home.platform().recorded())
      if (op.op == PlatformOp::Open && op.first == path) return true;
    return false;
  };

  // Exactly at the limit, the file is still read.
  home.write(path, padded(kSettingsSizeLimit));
  EXPECT_TRUE(load_settings(std::nullopt).root_confirmed);

  // Recording starts after the first load, so opened() sees only the loads below.
  home.platform().record = true;
  home.write(path, padded(kSettingsSizeLimit + 1));
  EXPECT_EQ(load_settings(std::nullopt), defaults);
  EXPECT_FALSE(opened());

  // A 50 MB file of "[]," over and over (sparse past its first MiB).
  std::string brackets;
  while (brackets.size() < kSettingsSizeLimit) brackets += "[],";
  home.write(path, brackets);
  // Extends the file to 50 MB with zero bytes after the written part.
  ASSERT_EQ(::truncate(path.c_str(), 50'000'000), 0);
  EXPECT_EQ(load_settings(std::nullopt), defaults);
  EXPECT_FALSE(opened());

  fs::remove(path);
  // A FIFO in place of the file: opening one for reading waits for a writer, so it must be turned
  // away by its type before any open.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_settings(std::nullopt), defaults);
  EXPECT_FALSE(opened());
}

TEST(SettingsWrite, GoldenBytesAndRoundTrip) {
  AppSettings s;
  s.codex = "/s/chatgpt-codex";
  s.claude = "/s/with \"quote\" and \\ back";
  s.cursor = "/s/游标";
  s.root_confirmed = true;
  s.keep_recovery_copies = false;
  // The expected text has two-space indentation, this fixed key order, no trailing newline,
  // escaped quote and backslash, and non-ASCII UTF-8 kept as raw bytes.
  auto text = serialize_settings(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"codex\": \"/s/chatgpt-codex\",\n"
            "  \"claude\": \"/s/with \\\"quote\\\" and \\\\ back\",\n"
            "  \"cursor\": \"/s/游标\",\n"
            "  \"root_confirmed\": true,\n"
            "  \"keep_recovery_copies\": false\n"
            "}");
  // Parsing the serialised text gives back equal settings.
  EXPECT_EQ(parse_settings(*text), s);

  // A lone 0xFF byte is never valid UTF-8, so serialising fails with an error instead of producing
  // text.
  s.cursor = "/s/\xff";
  auto bad = serialize_settings(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

TEST(SettingsLoad, Precedence) {
  const std::string file = R"({"codex": "/f/a", "claude": "/f/b", "cursor": "/f/c", "root_confirmed": true, "keep_recovery_copies": false})";
  // --data-dir replaces everything the file said, keep_recovery_copies included.
  auto with_dir = effective_settings(fs::path("/d"), file);
  // Each folder is the data dir joined with a fixed name per tool, whatever the file held.
  EXPECT_EQ(with_dir.codex, fs::path("/d/chatgpt-codex"));
  EXPECT_EQ(with_dir.claude, fs::path("/d/claude-code"));
  EXPECT_EQ(with_dir.cursor, fs::path("/d/cursor"));
  EXPECT_TRUE(with_dir.root_confirmed);
  EXPECT_TRUE(with_dir.keep_recovery_copies);
  // An empty --data-dir gives relative folders, confirmed.
  auto empty_dir = effective_settings(fs::path(""), std::nullopt);
  EXPECT_EQ(empty_dir.codex, fs::path("chatgpt-codex"));
  EXPECT_TRUE(empty_dir.root_confirmed);

  auto from_file = effective_settings(std::nullopt, file);
  EXPECT_EQ(from_file.codex, fs::path("/f/a"));
  EXPECT_TRUE(from_file.root_confirmed);
  EXPECT_FALSE(from_file.keep_recovery_copies);

  // FakeHome must exist before the defaults are computed, since their root lies under its local
  // folder.
  FakeHome home;
  // A file that fails to parse is treated like no file.
  auto defaults = effective_settings(std::nullopt, std::string("{broken"));
  EXPECT_EQ(defaults, AppSettings::for_root(std::nullopt));
  EXPECT_EQ(defaults.codex, home.local() / "Kestrove" / "data" / "chatgpt-codex");
  EXPECT_FALSE(defaults.root_confirmed);
  EXPECT_TRUE(defaults.keep_recovery_copies);
}

TEST(SettingsLoad, ReadsTheFileUnderLocalData) {
  FakeHome home;
  auto path = settings_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.local() / "Kestrove" / "settings.json");
  // The array form with a fourth value sets root_confirmed.
  home.write(*path, R"(["/f/a", "/f/b", "/f/c", true])");
  auto s = load_settings(std::nullopt);
  EXPECT_EQ(s.codex, fs::path("/f/a"));
  EXPECT_TRUE(s.root_confirmed);
  // A folder in place of the file counts as missing.
  fs::remove(*path);
  fs::create_directories(*path);
  EXPECT_EQ(load_settings(std::nullopt), AppSettings::for_root(std::nullopt));
}

TEST(SettingsSave, CreatesFoldersWritesPrivatelyAndRenamesOverTheOld) {
  FakeHome home;
  AppSettings s = AppSettings::for_root(fs::path("/r"));
  s.root_confirmed = true;
  // Recording covers only this save, so the operations checked below are its own.
  home.platform().record = true;
  ASSERT_TRUE(save_settings(s));
  auto path = *settings_path();
  EXPECT_EQ(parse_settings(test::read_file(path)), s);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary file is gone once the rename has replaced the old file.
  EXPECT_FALSE(fs::exists(path.parent_path() / "settings.json.tmp"));

  // The old file is never removed first: write, flush, then one rename over it.
  std::vector<PlatformOp> durable;
  // Only writes, flushes, renames and unlinks decide what could be left on disk, so every other
  // operation is filtered out.
  for (const auto& op : home.platform().recorded())
    if (op.op == PlatformOp::Write || op.op == PlatformOp::Fsync || op.op == PlatformOp::Rename || op.op == PlatformOp::Unlink)
      durable.push_back(op.op);
  EXPECT_EQ(durable, (std::vector<PlatformOp>{PlatformOp::Write, PlatformOp::Fsync, PlatformOp::Rename}));
}

TEST(SettingsSave, FailuresLeaveTheOldSettings) {
  FakeHome home;
  AppSettings old_s = AppSettings::for_root(fs::path("/old"));
  old_s.root_confirmed = true;
  ASSERT_TRUE(save_settings(old_s));
  AppSettings new_s = AppSettings::for_root(fs::path("/new"));
  // Open, write, flush and rename each fail once in turn, on top of the file saved above.
  for (PlatformOp op : {PlatformOp::Open, PlatformOp::Write, PlatformOp::Fsync, PlatformOp::Rename}) {
    SCOPED_TRACE(std::string(platform_op_name(op)));
    // Fails the first call of this operation with EIO; the call after the save clears it, so the
    // reload and the next round run normally.
    home.platform().fail_nth(op, 1, EIO);
    auto saved = save_settings(new_s);
    home.platform().fail_nth(op, 0, 0);
    ASSERT_FALSE(saved);
    // The OS error code, 5 for EIO on Linux, is carried into the message.
    EXPECT_NE(saved.error().message().find("(os error 5)"), std::string::npos);
    EXPECT_EQ(load_settings(std::nullopt), old_s);
  }
  // A non-UTF-8 folder writes nothing at all.
  new_s.claude = "/new/\xc3";
  auto bad = save_settings(new_s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(load_settings(std::nullopt), old_s);
  // No parent folder: the documented text.
  auto no_parent = save_settings_to("/", new_s);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "invalid settings path");
}

TEST(SettingsSave, NoKnownFolderMeansNoSettings) {
  FakeHome home;
  // With neither the local nor the temporary folder known, there is no settings path, and saving
  // fails with the same text as a parentless path.
  home.platform().local.reset();
  home.platform().temp.reset();
  EXPECT_FALSE(settings_path());
  auto saved = save_settings(AppSettings::for_root(fs::path("/r")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "invalid settings path");
}

TEST(Paths, ParentAndComponents) {
  // parent_of ignores trailing slashes, repeated slashes and "." components; the root, "//" and
  // the empty path have no parent, and a bare name has the empty parent.
  EXPECT_EQ(parent_of("/s/a"), fs::path("/s"));
  EXPECT_EQ(parent_of("/s/b/"), fs::path("/s"));
  EXPECT_EQ(parent_of("/s//c/."), fs::path("/s"));
  EXPECT_EQ(parent_of("/a"), fs::path("/"));
  EXPECT_EQ(parent_of("chatgpt-codex"), fs::path(""));
  EXPECT_FALSE(parent_of("/"));
  EXPECT_FALSE(parent_of("//"));
  EXPECT_FALSE(parent_of(""));
  // same_components compares component by component, case-sensitively, without resolving "..", and
  // a relative path never equals an absolute one.
  EXPECT_TRUE(same_components("/s//a/./", "/s/a"));
  EXPECT_FALSE(same_components("/S/a", "/s/a"));
  EXPECT_FALSE(same_components("/s/../a", "/a"));
  EXPECT_FALSE(same_components("s/a", "/s/a"));
}

TEST(Settings, RootText) {
  FakeHome home;
  const fs::path recommended = default_data_root();
  EXPECT_EQ(recommended, home.local() / "Kestrove" / "data");
  auto with = [](fs::path a, fs::path b, fs::path c) {
    AppSettings s;
    s.codex = a;
    s.claude = b;
    s.cursor = c;
    return s;
  };
  // All three parents are /s once redundant and trailing slashes are ignored, so that is the root
  // text.
  EXPECT_EQ(root_text_for(with("/s/a", "/s/b/", "/s//c"), recommended), "/s");
  EXPECT_EQ(root_text_for(AppSettings::for_root(fs::path("/store")), recommended), "/store");
  // When the parents differ, even only by case, or a folder has no parent, the recommended root is
  // shown instead.
  EXPECT_EQ(root_text_for(with("/s/a", "/t/b", "/s/c"), recommended), recommended.native());
  EXPECT_EQ(root_text_for(with("/", "/b", "/c"), recommended), recommended.native());
  EXPECT_EQ(root_text_for(with("/S/a", "/s/b", "/s/c"), recommended), recommended.native());
  // Each of the three parents counts: the one that differs or is missing may be any of them.
  EXPECT_EQ(root_text_for(with("/s/a", "/s/b", "/t/c"), recommended), recommended.native());
  EXPECT_EQ(root_text_for(with("/s/a", "/s/b", "/S/c"), recommended), recommended.native());
  EXPECT_EQ(root_text_for(with("/s/a", "/", "/s/c"), recommended), recommended.native());
  EXPECT_EQ(root_text_for(with("/s/a", "/s/b", "/"), recommended), recommended.native());
  // Relative single folders (an empty --data-dir) have the empty parent.
  EXPECT_EQ(root_text_for(AppSettings::for_root(fs::path("")), recommended), "");
}

}  // namespace
}  // namespace kestrove
