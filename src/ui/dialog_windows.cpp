// The delete and purge confirmations, the progress window and the About window.
#include <imgui.h>

#include <fmt/format.h>

#include "quarantine/jsonl_scanner.hpp"
#include "ui/filter.hpp"
#include "ui/format.hpp"
#include "ui/theme.hpp"
#include "ui/views.hpp"
#include "ui/widgets.hpp"
#include "ui/windows.hpp"

namespace kestrove {

namespace ui {

namespace {

// Same 88×30 size as plain_88, so the Cancel and confirm buttons line up as a pair.
ButtonLook danger_look() {
  ButtonLook look;
  look.fill = kDanger;
  look.text_color = kWhite;
  look.size = ImVec2(88, 30);
  return look;
}

ButtonLook plain_88() {
  ButtonLook look;
  look.size = ImVec2(88, 30);
  return look;
}

// Measures in the current font, so a FontScope opened before the call also governs the centring.
void centred_label(std::string_view key, std::string_view text, std::optional<std::uint32_t> color = std::nullopt) {
  centre_next(ImGui::CalcTextSize(text.data(), text.data() + text.size()).x);
  label(key, text, color);
}

// keep picks recoverable or permanent wording. Both buttons are drawn before either click is acted
// on, so the pair keeps its layout in the frame of the click. Cancel only hides the dialog;
// confirm hands over to start_delete.
void draw_delete_confirm_body(MainApp& app, bool keep) {
  KeyScope scope("delete_confirm");
  vspace(12 - ImGui::GetStyle().ItemSpacing.y);
  {
    FontScope font(14);
    centred_label("sentence", keep ? "删除后可在“已删除”中恢复。" : "这些会话不会保留恢复副本。", 0x4B525C);
  }
  vspace(22 - ImGui::GetStyle().ItemSpacing.y);
  const bool cancel = button("cancel", "取消", true, {}, plain_88());
  ImGui::SameLine(0, 8);
  const bool confirm = button("confirm", keep ? "删除" : "永久删除", true, {}, danger_look());
  if (cancel) app.show_delete_confirm = false;
  if (confirm) app.start_delete();
}

// index is used unchecked, so it must be valid in app.deleted. A title-less entry is captioned by
// its short session id.
void draw_purge_confirm_body(MainApp& app, std::size_t index) {
  KeyScope scope("purge_confirm");
  const Manifest& m = app.deleted[index].manifest;
  const std::string caption = m.title.empty() ? fmt::format("会话 {}", short_id(m.session_id)) : m.title;
  vspace(8 - ImGui::GetStyle().ItemSpacing.y);
  {
    // The caption is cut to the content width and centred by the smaller of that width and its own
    // width, so a long caption starts at the left edge.
    const float width = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
    const float w = std::min(width, ImGui::CalcTextSize(caption.c_str()).x);
    centre_next(w);
    cut_text("caption", caption, width);
  }
  vspace(6 - ImGui::GetStyle().ItemSpacing.y);
  centred_label("warning", "此操作无法恢复。", kPurgeText);
  vspace(20 - ImGui::GetStyle().ItemSpacing.y);
  const bool cancel = button("cancel", "取消", true, {}, plain_88());
  ImGui::SameLine(0, 8);
  const bool confirm = button("confirm", "彻底删除", true, {}, danger_look());
  // Cancel discards the pending purge and returns before the confirm check.
  if (cancel) {
    app.pending_purge.reset();
    return;
  }
  if (confirm) app.purge_entry(index);
}

void draw_progress_body(const ProgressUpdate& p) {
  KeyScope scope("progress");
  vspace(8 - ImGui::GetStyle().ItemSpacing.y);
  centred_label("phase", progress_phase_text(p.phase));
  vspace(9 - ImGui::GetStyle().ItemSpacing.y);
  // The fraction is clamped to 0..1 both for the 380-wide bar and for the value reported to the
  // probe.
  const float f = progress_fraction(p.done, p.total);
  centre_next(380);
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, rgbv(kAccent));
  ImGui::ProgressBar(std::clamp(f, 0.0f, 1.0f), ImVec2(380, 0), "");
  ImGui::PopStyleColor();
  probe_last("bar", true, fmt::format("{}", std::clamp(f, 0.0f, 1.0f)));
  {
    FontScope small(kSmall);
    centred_label("count", progress_count_text(p.done, p.total));
  }
  // A long label is shown cut to 48 characters; hovering shows it in full.
  if (!p.label.empty()) {
    vspace(7 - ImGui::GetStyle().ItemSpacing.y);
    const std::string shown = truncate_chars(p.label, 48);
    centred_label("label", shown);
    hover_text("label", p.label);
  }
  vspace(8 - ImGui::GetStyle().ItemSpacing.y);
  FontScope small(kSmall);
  centred_label("warning", "请勿在操作完成前启动对应 Agent 或关闭本程序。");
}

// Returns true only on a Close button press; the title-bar close is handled by the caller through
// its open flag.
bool draw_about_body() {
  KeyScope scope("about");
  {
    Frame badge(ImVec2(13, 10), kPrimary, std::nullopt, 10);
    label("ks", "KS", kWhite, 21);
  }
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  label("name", "Kestrove", 0x2A303A, 20);
  label("tagline", "AI 会话管理工具", 0x69707A);
  ImGui::EndGroup();
  vspace(12 - ImGui::GetStyle().ItemSpacing.y);
  ImGui::Separator();
  vspace(8 - ImGui::GetStyle().ItemSpacing.y);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14, 3.5f));
  if (ImGui::BeginTable("about", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    static constexpr const char* rows[][2] = {
        {"版本", "0.7.9"}, {"构建", "development"}, {"平台", "Linux x86_64 · C++20 · Dear ImGui · OpenGL 3"}};
    for (const auto& row : rows) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      // Names are drawn with an empty key, and each value is keyed by its row name, so the three
      // value keys differ.
      label("", row[0], 0x6E757F);
      ImGui::TableSetColumnIndex(1);
      label(row[0], row[1]);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  vspace(18 - ImGui::GetStyle().ItemSpacing.y);
  label("rights", "© 2026 Kestrove 开发者。保留所有权利。", 0x7D838C, kSmall);
  vspace(8 - ImGui::GetStyle().ItemSpacing.y);
  // Right-aligns by the Close button's width so the button ends at the right edge.
  align_right(button_width("关闭"));
  return button("close", "关闭", true);
}

}  // namespace

}  // namespace ui

void draw_delete_confirm_window(MainApp& app) {
  using namespace ui;
  KeyScope scope("win");
  const bool keep = app.settings.keep_recovery_copies;
  // Counted, not collected: the records are copied once, on the confirming click.
  const std::size_t n = view_lists().actionable_selected_count(app);
  // The id after ### keeps one window while the count in the title changes.
  const std::string title =
      keep ? fmt::format("删除 {} 个会话？###delete_confirm", n) : fmt::format("永久删除 {} 个会话？###delete_confirm", n);
  if (begin_fixed_window("delete_confirm", title.c_str(), 420, 145, nullptr, true)) draw_delete_confirm_body(app, keep);
  // The probe receives the visible title, without the ### id suffix.
  probe_rect("delete_confirm/title", ImVec2(0, 0), ImVec2(0, 0), true, title.substr(0, title.find("###")));
  end_window("delete_confirm");
}

void draw_purge_confirm_window(MainApp& app, std::size_t index) {
  using namespace ui;
  KeyScope scope("win");
  if (begin_fixed_window("purge_confirm", "彻底删除此会话？", 420, 175, nullptr, true)) draw_purge_confirm_body(app, index);
  end_window("purge_confirm");
}

void draw_progress_window(MainApp& app) {
  using namespace ui;
  KeyScope scope("win");
  // Before any progress arrives, the window shows an empty label, 0 done of 1, and CheckingState,
  // so the fraction is taken over a total of 1 instead of 0.
  const ProgressUpdate p = app.progress.value_or(ProgressUpdate{"", 0, 1, ProgressPhase::CheckingState});
  if (begin_fixed_window("progress", "正在删除会话", 440, 180, nullptr, true)) draw_progress_body(p);
  end_window("progress");
}

void draw_about_window(MainApp& app) {
  using namespace ui;
  KeyScope scope("win");
  bool open = true;
  bool pressed = false;
  if (begin_fixed_window("about", "关于 Kestrove", 480, 245, &open, false)) pressed = draw_about_body();
  end_window("about");
  // The window stays shown only while neither its title-bar close cleared open nor its Close
  // button was pressed.
  app.show_about = open && !pressed;
}

}  // namespace kestrove
