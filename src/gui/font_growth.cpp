/*
 * Collects the non-ASCII characters that texts will need and grows the ImGui font atlas to hold
 * them. GlyphWish bit sets are filled wherever text arrives and are merged into the mutex-guarded
 * GlyphRequests: by the wrapped scan and listing services on their own threads, and by watch() on
 * the window thread. On the window thread, grow() takes the merged wish and adds each size's new
 * characters to its range builder. It then rebuilds and uploads the atlas, restoring the old
 * ranges when the texture would be too large. drew_missing() lets the caller notice a frame drawn
 * with fallback glyphs and draw it again after growing.
 */
#include "gui/font_growth.hpp"

#include <imgui_internal.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "app/main_app.hpp"
#include "gui/gui_setup.hpp"

namespace kestrove {

void GlyphWish::add(std::string_view text, bool small_size) {
  std::bitset<0x10000>& bits = small_size ? small : body;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {  // ASCII: every size holds it
      ++p;
      continue;
    }
    unsigned int c = 0;
    // ImTextCharFromUtf8 returns the bytes consumed; a non-positive count still advances one byte,
    // so malformed input always makes progress. Code points above 0xFFFF are dropped.
    const int n = ImTextCharFromUtf8(&c, p, end);
    p += n > 0 ? n : 1;
    if (c < 0x10000) bits.set(c);
  }
}

void GlyphRequests::add(const GlyphWish& wish) {
  // An empty wish leaves pending_ untouched, so it never triggers a rebuild.
  if (!wish.any()) return;
  std::lock_guard lock(mutex_);
  wish_.body |= wish.body;
  wish_.small |= wish.small;
  pending_ = true;
}

bool GlyphRequests::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

GlyphWish GlyphRequests::take() {
  std::lock_guard lock(mutex_);
  // The copy and the reset happen under one lock, so a wish added concurrently lands either in
  // this result or in the next one.
  GlyphWish out = wish_;
  wish_ = GlyphWish{};
  pending_ = false;
  return out;
}

namespace {

// What a row of either list shows: title, project label and path, the file's path, the id.
void add_row(GlyphWish& wish, std::string_view title, std::string_view label, const std::optional<fs::path>& project,
             const fs::path& file, std::string_view id) {
  wish.add(title);
  wish.add(label);
  if (project) wish.add(project->native());
  wish.add(file.native());
  wish.add(id);
}

}  // namespace

void ask_for_result_texts(AppServices& services, std::shared_ptr<GlyphRequests> requests) {
  // Each wrapper is installed only when its service is set. The inner function moves into the
  // wrapper, which shares ownership of requests.
  if (services.scan_source) {
    services.scan_source = [inner = std::move(services.scan_source), requests](AgentSource source) {
      ScanOutput out = inner(source);
      // The wish is handed over before the result is sent, so the atlas can grow before the frame
      // that shows it.
      GlyphWish wish;
      for (const auto& r : out.sessions)
        add_row(wish, r.title, r.project_label, r.project_path, r.source_path, r.session_id);
      requests->add(wish);
      return out;
    };
  }
  if (services.list_quarantine) {
    services.list_quarantine = [inner = std::move(services.list_quarantine), requests](const fs::path& root) {
      std::vector<Manifest> out = inner(root);
      GlyphWish wish;
      for (const auto& m : out) add_row(wish, m.title, m.project_label, m.project_path, m.source, m.session_id);
      requests->add(wish);
      return out;
    };
  }
}

namespace {

// Converts the config's pixel size back to points through the raster scale and allows 0.01 of
// float rounding.
bool of_size(const ImFontConfig& c, float points) { return std::abs(c.SizePixels / font_raster_scale() - points) < 0.01f; }

}  // namespace

FontGrowth::FontGrowth() {
  body_.px = kBodyFontPx;
  small_.px = kSmallFontPx;
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (Size* size : {&body_, &small_}) {
    // The first non-merged config at this size decides. If it is the CJK font with ranges, the
    // size is enabled and its builder starts from those ranges; otherwise the size stays disabled.
    for (const ImFontConfig& c : atlas->ConfigData) {
      if (c.MergeMode || !of_size(c, size->px)) continue;
      if (std::strcmp(c.Name, "system-cjk") == 0 && c.GlyphRanges) {
        size->enabled = true;
        size->ranges = c.GlyphRanges;
        size->asked.AddRanges(c.GlyphRanges);
      }
      break;
    }
  }
}

void FontGrowth::watch(const MainApp& app, GlyphRequests& requests) {
  // The storage folders of the settings and of the draft, then the root text and the search.
  std::array<const std::string*, kBodyTexts> texts;
  std::size_t n = 0;
  for (const AppSettings* s : {&app.settings, &app.settings_draft})
    for (const auto& row : kStoreFolderFields) texts[n++] = &(s->*row.folder).native();
  texts[n++] = &app.root_text;
  texts[n++] = &app.search;
  bool changed = app.status != status_seen_;
  for (std::size_t i = 0; i < std::size(texts); ++i) changed = changed || *texts[i] != body_seen_[i];
  // When neither the status nor any watched text changed, no wish is added, so an idle frame costs
  // only comparisons.
  if (!changed) return;
  GlyphWish wish;
  if (app.status != status_seen_) {
    status_seen_ = app.status;
    wish.add(status_seen_, true);
  }
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (*texts[i] == body_seen_[i]) continue;
    body_seen_[i] = *texts[i];
    wish.add(body_seen_[i]);
  }
  requests.add(wish);
}

bool FontGrowth::drew_missing(const ImDrawData* data) const {
  if (!data) return false;
  // A glyph's quad starts at its (U0, V0) corner; no other glyph shares it.
  ImVec2 fallback[2];
  int n = 0;
  for (const Size* size : {&body_, &small_}) {
    if (!size->enabled) continue;
    const ImFont* font = ui_font(size->px);
    // Only enabled sizes that have a font with a fallback glyph contribute, so n is at most 2.
    if (font && font->FallbackGlyph) fallback[n++] = ImVec2(font->FallbackGlyph->U0, font->FallbackGlyph->V0);
  }
  // Checks every vertex of every draw list and stops at the first UV that equals a fallback
  // corner.
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      for (int i = 0; i < n; ++i)
        if (v.uv.x == fallback[i].x && v.uv.y == fallback[i].y) return true;
  return false;
}

bool FontGrowth::rescale(float scale, int max_texture_px, const std::function<void()>& upload) {
  if (!rescale_font_atlas(scale, max_texture_px)) return false;
  if (upload) upload();
  return true;
}

bool FontGrowth::take_new(Size& size, const std::bitset<0x10000>& wish) {
  if (!size.enabled || wish.none()) return false;
  bool grown = false;
  for (std::size_t c = 0; c < wish.size(); ++c) {
    // A character is marked asked once, so one the fonts lack never causes another rebuild.
    if (wish.test(c) && !size.asked.GetBit(c)) {
      size.asked.SetBit(c);
      grown = true;
    }
  }
  return grown;
}

void FontGrowth::point_to(Size& size, const ImWchar* ranges) {
  size.ranges = ranges;
  // The CJK font and the fallbacks merged into it share the size's ranges.
  for (ImFontConfig& c : ImGui::GetIO().Fonts->ConfigData)
    if (of_size(c, size.px)) c.GlyphRanges = ranges;
}

bool FontGrowth::grow(GlyphRequests& requests, int max_texture_px, const std::function<void()>& upload) {
  if (!requests.pending()) return false;
  const GlyphWish wish = requests.take();
  Size* const sizes[] = {&body_, &small_};
  const std::bitset<0x10000>* const wishes[] = {&wish.body, &wish.small};
  bool grown[2] = {false, false};
  // The ranges in use stay alive until the atlas no longer needs them.
  ImVector<ImWchar> previous[2];
  const ImWchar* previous_ranges[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    Size& s = *sizes[i];
    grown[i] = take_new(s, *wishes[i]);
    if (!grown[i]) continue;
    previous_ranges[i] = s.ranges;
    previous[i].swap(s.owned);
    s.asked.BuildRanges(&s.owned);
    point_to(s, s.owned.Data);
  }
  if (!grown[0] && !grown[1]) return false;

  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const bool fits = atlas->Build() && atlas->TexWidth <= max_texture_px && atlas->TexHeight <= max_texture_px;
  // On a failed or too-large build, each grown size gets its old vector and pointer back and the
  // atlas is rebuilt. asked keeps the new bits, so those characters are not requested again.
  if (!fits) {
    for (int i = 0; i < 2; ++i) {
      if (!grown[i]) continue;
      sizes[i]->owned.swap(previous[i]);
      point_to(*sizes[i], previous_ranges[i]);
    }
    atlas->Build();
  }
  // The atlas was rebuilt in either branch, so the texture is always uploaded again.
  if (upload) upload();
  return true;
}

}  // namespace kestrove
