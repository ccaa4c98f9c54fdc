/*
 * Encodes an RGBA image as an uncompressed 32-bit BMP and writes it to a file. size_ok bounds
 * every size field first. encode_bmp then lays out the 14-byte file header, the 40-byte info
 * header and the pixels, and write_screenshot_bmp adds only the file handling.
 */
#include "app/screenshot.hpp"

#include <limits>

#include "platform/platform.hpp"

namespace kestrove {

QuarantineError screenshot_too_large() { return QuarantineError::io("screenshot is too large"); }

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool size_ok(const Image& image, std::uint32_t& pixels_bytes) {
  const std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
  // Checked in 64 bits against each bound so that nothing wraps on the way.
  if (image.width > u32max || image.height > u32max) return false;
  unsigned __int128 area = static_cast<unsigned __int128>(image.width) * image.height;
  // The area must fit 32 bits and stay below 2^30 so that four bytes per pixel still fits. For
  // example, 1920 x 1080 is 2,073,600 pixels, or 8,294,400 bytes.
  if (area > u32max || area >= (static_cast<unsigned __int128>(1) << 30)) return false;
  std::uint64_t s = static_cast<std::uint64_t>(area) * 4;
  if (s + 54 > u32max) return false;
  pixels_bytes = static_cast<std::uint32_t>(s);
  return true;
}

}  // namespace

QResult<std::vector<std::uint8_t>> encode_bmp(const Image& image) {
  std::uint32_t s = 0;
  if (!size_ok(image, s)) return fail(screenshot_too_large());
  const auto w = static_cast<std::uint32_t>(image.width);
  const auto h = static_cast<std::uint32_t>(image.height);
  // A buffer shorter than w x h x 4 bytes is refused before any byte is copied.
  if (image.rgba.size() < static_cast<std::size_t>(s)) return fail(QuarantineError::io("screenshot image is incomplete"));
  std::vector<std::uint8_t> out;
  out.reserve(54 + static_cast<std::size_t>(s));
  out.push_back('B');
  out.push_back('M');
  put32(out, s + 54);
  put32(out, 0);
  put32(out, 54);
  put32(out, 40);
  put32(out, w);
  put32(out, h);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, s);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  // Rows go out bottom-up, as a positive BMP height requires, and each pixel is written as B, G, R
  // and 255. Rows of w x 4 bytes need no padding.
  for (std::uint32_t row = h; row-- > 0;) {
    const std::uint8_t* p = image.rgba.data() + static_cast<std::size_t>(row) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, p += 4) {
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
      out.push_back(255);
    }
  }
  return out;
}

QStatus write_screenshot_bmp(const fs::path& path, const Image& image) {
  // Built in memory and written at once: a million 4-byte writes would take about a second.
  auto bytes = encode_bmp(image);
  if (!bytes) return fail(bytes.error());
  auto fd = FileHandle::open(path, OpenMode::CreateOrTruncate);
  if (!fd) return fail_errno(fd.error().code);
  auto written = current_platform().write_all(fd->fd(), bytes->data(), bytes->size());
  // The close comes before either check, so the handle is released on every path. A write error
  // wins over a close error.
  auto closed = fd->close();
  if (!written) return fail_errno(written.error().code);
  if (!closed) return fail_errno(closed.error().code);
  return {};
}

}  // namespace kestrove
