#pragma once
// The atlas grows with the texts. ImGui 1.86 draws only the glyphs an atlas was built with, so the
// sizes that draw data (titles, project labels and paths at the body size, the status line at the
// small size) are rebuilt between frames with the characters that scan results, the deleted list,
// the status line and typed texts bring and the atlas lacks. Each character is asked for once: one the fonts
// do not hold keeps the fallback glyph and never asks again.
#include <bitset>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/settings.hpp"

namespace kestrove {

struct AppServices;
class MainApp;

// Code points asked for, per size that draws data. Plain bits (no ImGui allocation), so a scan
// thread fills its own. Only the Basic Multilingual Plane: ImWchar is 16 bits in this build.
struct GlyphWish {
  std::bitset<0x10000> body;
  std::bitset<0x10000> small;

  // Every non-ASCII character of a UTF-8 text, decoded as ImGui decodes it for drawing.
  void add(std::string_view text, bool small_size = false);
  bool any() const { return body.any() || small.any(); }
};

// What texts asked for since the window last looked. Any thread adds; the window thread takes.
class GlyphRequests {
 public:
  // A whole result at once, so one result asks for at most one rebuild.
  void add(const GlyphWish& wish);
  bool pending() const;
  GlyphWish take();

 private:
  mutable std::mutex mutex_;
  GlyphWish wish_;
  bool pending_ = false;
};

// Makes the scan and the store listing ask for the characters of what they return (titles,
// project labels, paths and ids, at the body size). The scan's wrapper runs on its scan thread.
void ask_for_result_texts(AppServices& services, std::shared_ptr<GlyphRequests> requests);

class FontGrowth {
 public:
  // Reads the data sizes' ranges from the current context's atlas. Without the CJK font ("system-
  // cjk" at the body size) nothing is ever rebuilt.
  FontGrowth();
  FontGrowth(const FontGrowth&) = delete;
  FontGrowth& operator=(const FontGrowth&) = delete;

  // After a frame, on the window thread: the characters of the status line (small size) and, at
  // the body size, of the store folders (the effective ones and the settings window's draft), the
  // first-run root and the search text, when they changed since the last call. The atlas holds
  // what typing brings after one rebuild per new character.
  void watch(const MainApp& app, GlyphRequests& requests);

  // Whether the frame in `data` drew the fallback glyph of a data size: a text whose characters
  // were asked for too late for it (the caller grows the atlas and draws the frame again).
  bool drew_missing(const ImDrawData* data) const;

  // The content scale changed: every size rasterised anew for `scale` pixels per point, the
  // characters it holds kept. An atlas too large to upload keeps the old raster (drawn at the same
  // sizes in points). True when it was rebuilt and uploaded.
  bool rescale(float scale, int max_texture_px, const std::function<void()>& upload);

  // Window thread, between frames: the atlas unlocked and no draw data left to render with the
  // old texture. When `requests` holds characters a data size was never built with, rebuilds the
  // atlas once with all of them and calls `upload` to replace the texture. An atlas wider or higher
  // than `max_texture_px` could not be uploaded (every text would vanish): the previous ranges are
  // built again, and those characters keep the fallback glyph. True when the atlas was rebuilt.
  bool grow(GlyphRequests& requests, int max_texture_px, const std::function<void()>& upload);

 private:
  struct Size {
    float px = 0;
    bool enabled = false;
    ImFontGlyphRangesBuilder asked;  // built with, or asked for once
    ImVector<ImWchar> owned;         // the ranges the atlas now points to, once grown
    const ImWchar* ranges = nullptr;
  };
  static bool take_new(Size& size, const std::bitset<0x10000>& wish);
  static void point_to(Size& size, const ImWchar* ranges);

  Size body_;
  Size small_;
  std::string status_seen_;
  // The texts watch() reads at the body size, as last seen: two storage folders per source (the
  // settings' and the draft's), the root text and the search.
  static constexpr std::size_t kBodyTexts = 2 * kStoreFolderFields.size() + 2;
  std::string body_seen_[kBodyTexts];
};

}  // namespace kestrove
