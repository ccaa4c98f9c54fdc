/*
 * Checks encode_bmp byte for byte against hand-built expected output, its size limit, and how
 * write_screenshot_bmp creates, overwrites or declines to create a file. The expected pixels are
 * 32-bit blue, green, red, alpha with alpha always 255, and the bottom row comes first.
 */
#include "app/screenshot.hpp"

#include <gtest/gtest.h>

#include "support/test_platform.hpp"

namespace kestrove {
namespace {

// Builds the 54-byte header the encoder must write: "BM", file size, pixel offset 54, a 40-byte
// info header, width, positive height, one plane, 32 bits, pixel byte count, and zeros elsewhere,
// all little-endian.
std::vector<std::uint8_t> header(std::uint32_t w, std::uint32_t h) {
  std::uint32_t s = w * h * 4;
  auto le = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  };
  std::vector<std::uint8_t> out{'B', 'M'};
  for (auto part : {le(s + 54), le(0), le(54), le(40), le(w), le(h)}) out.insert(out.end(), part.begin(), part.end());
  out.insert(out.end(), {1, 0, 32, 0});
  for (auto part : {le(0), le(s), le(0), le(0), le(0), le(0)}) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(EncodeBmp, GoldenOneAndFourPixels) {
  auto one = encode_bmp(Image{1, 1, {10, 20, 30, 40}});
  ASSERT_TRUE(one);
  auto want = header(1, 1);
  // RGBA 10,20,30,40 becomes BGRA 30,20,10 with alpha 255, so the file is 54 + 4 = 58 bytes.
  want.insert(want.end(), {30, 20, 10, 255});
  EXPECT_EQ(*one, want);
  EXPECT_EQ(one->size(), 58u);

  // Rows bottom-up: the bottom row comes first in the file.
  auto four = encode_bmp(Image{2, 2, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}});
  ASSERT_TRUE(four);
  want = header(2, 2);
  want.insert(want.end(), {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255});
  EXPECT_EQ(*four, want);
}

TEST(EncodeBmp, SizeLimits) {
  // Checked before any pixel is looked at, so no image memory is needed.
  EXPECT_EQ(encode_bmp(Image{40000, 30000, {}}).error().message(), "screenshot is too large");
  // 1,073,741,811 × 4 + 54 = 4,294,967,298 does not fit the 32-bit file size field; 1,073,741,810
  // gives 4,294,967,294, which does.
  EXPECT_EQ(encode_bmp(Image{1073741811, 1, {}}).error().message(), "screenshot is too large");
  // Rejected although width × height is zero, so more than the pixel count is checked.
  EXPECT_EQ(encode_bmp(Image{std::size_t(1) << 32, 0, {}}).error().message(), "screenshot is too large");
  // 1,073,741,810 pixels pass the size check (the image here is empty, so it stops after it).
  auto at_limit = encode_bmp(Image{1073741810, 1, {}});
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error().message(), "screenshot is too large");
}

TEST(WriteScreenshotBmp, WritesOrFailsWithoutAFile) {
  test::TempDir dir;
  Image img{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(write_screenshot_bmp(dir / "a.bmp", img));
  // 54 header bytes plus 2 × 1 × 4 pixel bytes.
  EXPECT_EQ(fs::file_size(dir / "a.bmp"), 62u);
  test::write_file(dir / "b.bmp", std::string(1000, 'x'));
  ASSERT_TRUE(write_screenshot_bmp(dir / "b.bmp", img));  // truncated
  EXPECT_EQ(fs::file_size(dir / "b.bmp"), 62u);
  EXPECT_FALSE(write_screenshot_bmp(dir / "missing" / "c.bmp", img));
  EXPECT_FALSE(write_screenshot_bmp("", img));
  // Encoding fails before anything is opened, so no file is left behind.
  EXPECT_FALSE(write_screenshot_bmp(dir / "d.bmp", Image{40000, 30000, {}}));
  EXPECT_FALSE(fs::exists(dir / "d.bmp"));
}

}  // namespace
}  // namespace kestrove
