#pragma once
// Colours and sizes the views share.
#include <cstdint>

namespace kestrove::ui {

inline constexpr std::uint32_t kStrong = 0x14171B;  // the strong text style
inline constexpr std::uint32_t kPanelFill = 0xFAFBFC;
inline constexpr std::uint32_t kBandFill = 0xF6F8FB;
inline constexpr std::uint32_t kAccent = 0x2D72BE;   // selected tabs and combo entries
inline constexpr std::uint32_t kPrimary = 0x2468B4;  // bulk and "继续"
inline constexpr std::uint32_t kDanger = 0xBE3F36;   // confirm buttons
inline constexpr std::uint32_t kLink = 0x2666AE;     // row buttons
inline constexpr std::uint32_t kPurgeText = 0xB14137;
inline constexpr std::uint32_t kWhite = 0xFFFFFF;
inline constexpr std::uint32_t kWindowBorder = 0xBCC2CA;

inline constexpr float kRowHeight = 40;
inline constexpr float kHeaderHeight = 32;
inline constexpr float kBandHeight = 42;
inline constexpr float kStatusHeight = 24;

// The menu bar plus its separator plus the toolbar band.
float top_panel_height();

}  // namespace kestrove::ui
