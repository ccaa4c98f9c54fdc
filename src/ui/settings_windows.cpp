// The first-run root window and the storage settings window.
#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "platform/platform.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "ui/format.hpp"
#include "ui/theme.hpp"
#include "ui/views.hpp"
#include "ui/widgets.hpp"
#include "ui/windows.hpp"

namespace kestrove {

namespace ui {

namespace {

// display_text is applied to the native path string before it is shown or compared.
std::string path_text(const fs::path& p) { return display_text(p.native()); }

void draw_root_setup_body(MainApp& app) {
  KeyScope scope("root_setup");
  // Header: the glyph beside a heading and a line.
  ImGui::BeginGroup();
  label("glyph", "▣", kAccent, 34);
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::BeginGroup();
  label("heading", "选择可恢复数据的存储位置", kStrong, kHeading);
  label("intro", "删除的会话会先安全复制到这里，并按会话来源自动分开。");
  ImGui::EndGroup();
  vspace(14 - ImGui::GetStyle().ItemSpacing.y);

  const std::string trimmed(trim_white_space(app.root_text));
  // Continue needs an explicit choice and a trimmed text that starts with '/'. A prefilled path
  // alone does not enable it.
  const bool valid = app.root_choice_made && is_absolute_text(trimmed);
  {
    Frame frame(ImVec2(14, 11), 0xF7F9FC, 0xD3D9E0, 5, 560, "choice_frame");
    label("choice_caption", app.root_choice_made ? "已选择" : "推荐位置", kStrong);
    label("choice", trimmed);
  }
  vspace(10 - ImGui::GetStyle().ItemSpacing.y);
  if (button("recommended", "使用推荐位置", true)) {
    // The recommended path counts as a choice at once.
    app.root_text = path_text(default_data_root());
    app.root_choice_made = true;
  }
  ImGui::SameLine();
  if (button("choose", "选择其他文件夹…", true)) {
    std::optional<fs::path> start;
    // The dialog starts in the typed folder when there is one. The result arrives later through
    // the RootChoice target, not in this frame.
    if (!trimmed.empty()) start = fs::path(trimmed);
    app.open_folder_dialog(FolderTarget::RootChoice, AgentSource::Codex, "选择 Kestrove 隔离根目录", start);
  }
  vspace(14 - ImGui::GetStyle().ItemSpacing.y);
  ImGui::Separator();

  ImGui::AlignTextToFramePadding();
  label("local_only", "所有数据仅保存在本机", 0x2A7050);
  ImGui::SameLine();
  align_right(button_width("继续"));
  ButtonLook primary;
  primary.fill = kPrimary;
  primary.text_color = kWhite;
  // A failed save sets the status and returns. The window stays open and app.settings stays
  // unchanged.
  if (button("continue", "继续", valid, {}, primary)) {
    AppSettings s = AppSettings::for_root(fs::path(trimmed));
    s.root_confirmed = true;
    if (auto saved = save_settings(s); !saved) {
      app.status = fmt::format("根目录设置保存失败：{}", saved.error().message());
      return;
    }
    // On success the live settings and the draft take the same value, and the deleted list is
    // reloaded from the new root.
    app.settings = s;
    app.settings_draft = s;
    app.deleted = load_deleted_records(s, app.services);
    // lists_revision is bumped because the deleted records were just replaced.
    ++app.lists_revision;
    app.show_root_setup = false;
    app.status = "隔离根目录已设置；目录将在首次删除时创建";
  }
}

// Every folder must start with '/'. Then each pair is checked once (i < j) with same_components,
// so any two matching folders reject the draft.
bool folders_valid(const AppSettings& d) {
  for (const auto& row : kStoreFolderFields)
    if (!is_absolute_text((d.*row.folder).native())) return false;
  for (std::size_t i = 0; i < kStoreFolderFields.size(); ++i)
    for (std::size_t j = i + 1; j < kStoreFolderFields.size(); ++j)
      if (same_components(d.*kStoreFolderFields[i].folder, d.*kStoreFolderFields[j].folder)) return false;
  return true;
}

void draw_settings_body(MainApp& app) {
  KeyScope scope("settings");
  label("heading", "可恢复数据存储", kStrong, kHeading);
  label("intro", "为每个会话来源指定独立文件夹。应用只在执行删除时创建和写入这些目录。");
  vspace(10 - ImGui::GetStyle().ItemSpacing.y);
  {
    Frame frame(ImVec2(12, 10), 0xF7F8FA, 0xDCE0E5, 4);
    // This checkbox edits only the draft. Nothing takes effect until Save.
    checkbox("keep", "删除时保留可恢复副本（推荐）", &app.settings_draft.keep_recovery_copies, true);
    FontScope small(kSmall);
    label("keep_note", app.settings_draft.keep_recovery_copies ? "删除的会话会进入“已删除”，之后可以恢复。"
                                                               : "关闭后，新删除的会话将永久删除，不进入“已删除”。");
    label("scope_note", "此设置同时适用于 ChatGPT / Codex、Claude Code 和 Cursor。");
  }
  vspace(12 - ImGui::GetStyle().ItemSpacing.y);
  if (button("choose_root", "统一选择新的根目录…", true)) {
    app.open_folder_dialog(FolderTarget::DraftRoot, AgentSource::Codex, "选择隔离根目录", std::nullopt);
  }
  vspace(8 - ImGui::GetStyle().ItemSpacing.y);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 5));
  for (const auto& row : kStoreFolderFields) {
    const std::string label_text(agent_label(row.source));
    KeyScope row_scope(label_text);
    // A pointer to member selects this source's folder inside the draft, so the Change button and
    // the shown text refer to the same field.
    fs::path& folder = app.settings_draft.*row.folder;
    const std::string shown = path_text(folder);
    {
      // The row spans the window; its button sits at the frame's right margin.
      const float content_right = ImGui::GetWindowContentRegionMax().x;
      // The frame spans the content width less 24.
      Frame frame(ImVec2(12, 9), 0xF7F8FA, 0xDCE0E5, 4, content_right - ImGui::GetWindowContentRegionMin().x - 24,
                  "frame");
      ImGui::BeginGroup();
      reserve_width(570);
      label("source", label_text, kStrong);
      label("folder", truncate_chars(shown, 72), 0x555B64);
      hover_text("folder", shown);
      ImGui::EndGroup();
      ImGui::SameLine();
      const float group_top = ImGui::GetItemRectMin().y;
      const float group_h = ImGui::GetItemRectSize().y;
      // The button sits 12 in from the right edge, but never left of where the group ended, so a
      // long folder text pushes it right instead of overlapping.
      const float x = std::max(ImGui::GetCursorPosX(), content_right - 12 - button_width("更改…"));
      ImGui::SetCursorPosX(x);
      // The button is centred vertically against the two-line group beside it.
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x,
                                       group_top + (group_h - ImGui::GetFrameHeight()) / 2));
      // The source number makes each row's "change" button a distinct ImGui item.
      ImGui::PushID(static_cast<int>(row.source));
      if (button("change", "更改…", true)) {
        std::optional<fs::path> start;
        if (!folder.empty()) start = folder;
        app.open_folder_dialog(FolderTarget::DraftFolder, row.source, fmt::format("选择 {} 隔离目录", label_text), start);
      }
      // This keeps the group height as the row's bottom, so the button does not grow the frame.
      limit_group_bottom(group_top + group_h);
      ImGui::PopID();
    }
  }
  ImGui::PopStyleVar();
  ImGui::Separator();

  if (button("recommended", "恢复推荐设置", true)) {
    // Resetting to the recommended root also marks the draft as confirmed.
    app.settings_draft = AppSettings::for_root(default_data_root());
    app.settings_draft.root_confirmed = true;
  }
  ImGui::SameLine();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  align_right(button_width("取消") + gap + button_width("保存"));
  // Both buttons are drawn before either is acted on, so a return on failure cannot leave one of
  // them undrawn.
  const bool cancel = button("cancel", "取消", true);
  ImGui::SameLine();
  const bool save = button("save", "保存", true);
  if (cancel) {
    // Cancel throws the draft away by copying the live settings back.
    app.settings_draft = app.settings;
    app.show_settings = false;
  }
  if (save) {
    // An invalid draft keeps the window open with a status message.
    if (!folders_valid(app.settings_draft)) {
      app.status = "设置未保存：三个目录必须是不同的绝对路径";
      return;
    }
    app.settings_draft.root_confirmed = true;
    if (auto saved = save_settings(app.settings_draft); !saved) {
      app.status = fmt::format("设置保存失败：{}", saved.error().message());
      return;
    }
    // Only a successful save commits the draft and reloads the deleted records from the new
    // locations.
    app.settings = app.settings_draft;
    app.deleted = load_deleted_records(app.settings, app.services);
    ++app.lists_revision;
    app.status = "隔离存储位置已保存";
    app.show_settings = false;
  }
}

}  // namespace

}  // namespace ui

void draw_root_setup_window(MainApp& app) {
  using namespace ui;
  KeyScope scope("win");
  if (begin_auto_window("root_setup", "设置隔离根目录", 620, nullptr, true)) draw_root_setup_body(app);
  end_window("root_setup");
}

void draw_folder_dialog_layer(MainApp& app) {
  // A modal layer without content: the window stays drawn, dimmed, and no control under it takes
  // a click, a key or the wheel until the dialog has closed.
  const char* id = "##folder_dialog";
  const bool open = app.folder_dialog.has_value();
  // The popup is opened once, when a dialog exists and no popup is open yet.
  if (open && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  if (!ImGui::IsPopupOpen(id)) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  // A 1×1 window with no background blocks input beneath it while drawing nothing visible.
  ImGui::SetNextWindowSize(ImVec2(1, 1));
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoNav;
  if (ImGui::BeginPopupModal(id, nullptr, flags)) {
    // Once the dialog has gone, the popup closes itself on the next frame it is drawn.
    if (!open) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}

void draw_settings_window(MainApp& app) {
  using namespace ui;
  KeyScope scope("win");
  bool open = true;
  if (begin_auto_window("settings", "删除与存储设置", 720, &open, false)) draw_settings_body(app);
  end_window("settings");
  // The close button only clears show_settings. Cancel and Save in the body clear it too.
  app.show_settings = app.show_settings && open;
}

}  // namespace kestrove
