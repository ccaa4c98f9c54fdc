/*
 * Maps each ErrorKind to its message. Kinds ordered before Io take fixed text from a table indexed
 * by the enum's value; Io, Json and Sqlite carry text built by their factory functions.
 */
#include "quarantine/errors.hpp"

#include <iterator>

namespace kestrove {

namespace {

// Indexed by ErrorKind; the wrapped kinds show their own text.
constexpr std::string_view kFixedTexts[] = {
    "该会话不是可安全处理的独占文件",
    "源文件超出允许的数据目录",
    "源文件已经变化，请重新扫描",
    "路径包含符号链接或重解析目标",
    "恢复目标已经存在，未覆盖任何文件",
    "隔离内容校验失败",
    "隔离内容已经永久删除，无法恢复",
    "请先完全退出 Cursor 后再操作",
    "无法确认 Cursor 是否已退出，已安全停止",
    "Cursor 数据库结构不受当前版本支持",
    "Cursor 会话已经置顶，已自动锁定",
    "ChatGPT / Codex 会话已经置顶，已自动锁定",
    "Cursor 会话关联记录不完整或已变化",
    "Cursor 会话恢复目标已经存在",
};
// The table's length must equal Io's value, so every kind before Io has a text and adding a kind
// without one fails to compile.
static_assert(std::size(kFixedTexts) == static_cast<std::size_t>(ErrorKind::Io));
// Sqlite must stay the last kind.
static_assert(static_cast<std::size_t>(ErrorKind::Sqlite) + 1 == kErrorKindCount);

}  // namespace

std::string_view error_kind_text(ErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // An index past the table yields an empty view.
  return i < std::size(kFixedTexts) ? kFixedTexts[i] : std::string_view();
}

QuarantineError QuarantineError::io_errno(int code) {
  QuarantineError e(ErrorKind::Io);
  e.text_ = os_error_text(code);
  // The raw errno is kept next to its text.
  e.os_code_ = code;
  return e;
}

QuarantineError QuarantineError::io(std::string message) {
  QuarantineError e(ErrorKind::Io);
  e.text_ = std::move(message);
  return e;
}

QuarantineError QuarantineError::json(std::string message, std::uint64_t line, std::uint64_t column) {
  QuarantineError e(ErrorKind::Json);
  e.text_ = std::move(message);
  // A line of 0 means there is no position, and the column is added only together with a line.
  if (line != 0) {
    e.text_ += " at line ";
    e.text_ += std::to_string(line);
    e.text_ += " column ";
    e.text_ += std::to_string(column);
  }
  return e;
}

QuarantineError QuarantineError::sqlite(std::string message) {
  QuarantineError e(ErrorKind::Sqlite);
  e.text_ = std::move(message);
  return e;
}

std::string QuarantineError::message() const {
  // Relies on the enum order: every kind below Io has a fixed text.
  if (kind_ < ErrorKind::Io) return std::string(error_kind_text(kind_));
  return text_;
}

}  // namespace kestrove
