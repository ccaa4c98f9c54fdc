#pragma once
// Lower-case hexadecimal text of raw bytes (digests, ids).
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrove {

inline std::string lower_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    hex[2 * i] = kHex[bytes[i] >> 4];
    hex[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace kestrove
