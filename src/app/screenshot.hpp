#pragma once
// The preview screenshot as a 32-bit BMP file.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/frame_io.hpp"
#include "quarantine/errors.hpp"

namespace kestrove {

namespace fs = std::filesystem;

// Io "screenshot is too large".
QuarantineError screenshot_too_large();
// The whole file: 54 header bytes, then the rows bottom-up as B, G, R, 255. Too large unless
// w x h fits 32 bits and is below 2^30, and the file size fits 32 bits.
QResult<std::vector<std::uint8_t>> encode_bmp(const Image& image);
// Checks the size before the file is touched, creates or truncates it and writes it; the file is
// closed after a failed write too, keeping what was written.
QStatus write_screenshot_bmp(const fs::path& path, const Image& image);

}  // namespace kestrove
