#pragma once
// The one error type of the store. The path and identity checks that every write relies on are in
// path_checks.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/platform.hpp"
#include "quarantine/session.hpp"

namespace kestrove {

enum class ErrorKind : std::uint8_t {
  NotExclusive = 0,
  OutsideAllowedRoot,
  SourceChanged,
  ReparseOrLink,
  RestoreTargetExists,
  VerifyFailed,
  AlreadyPurged,
  CursorRunning,
  CursorStateUnknown,
  CursorSchemaUnsupported,
  CursorPinned,
  CodexPinned,
  CursorRecordsChanged,
  CursorRestoreTargetExists,
  Io,
  Json,
  Sqlite,
};
inline constexpr std::size_t kErrorKindCount = 17;

class QuarantineError {
 public:
  QuarantineError() = default;
  // One of the fourteen kinds with a fixed text.
  QuarantineError(ErrorKind kind) : kind_(kind) {}  // NOLINT: errors are built from kinds everywhere

  static QuarantineError io_errno(int code);           // "<strerror> (os error N)"
  static QuarantineError io(std::string message);      // the store's own texts
  static QuarantineError json(std::string message, std::uint64_t line = 0, std::uint64_t column = 0);
  static QuarantineError sqlite(std::string message);

  ErrorKind kind() const { return kind_; }
  // The display text: the fixed text of kinds 0 to 13, else the wrapped error's text.
  std::string message() const;
  // For wrapped errors: the errno of an operating-system Io error, else 0.
  int os_code() const { return os_code_; }

  friend bool operator==(const QuarantineError&, const QuarantineError&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Io;
  std::string text_;
  int os_code_ = 0;
};

// The fixed text of kinds 0 to 13 (empty for the wrapped kinds).
std::string_view error_kind_text(ErrorKind kind);

template <class T>
using QResult = Expected<T, QuarantineError>;
using QStatus = Expected<void, QuarantineError>;

inline Unexpected<QuarantineError> fail(QuarantineError e) { return {std::move(e)}; }
inline Unexpected<QuarantineError> fail(ErrorKind k) { return {QuarantineError(k)}; }
inline Unexpected<QuarantineError> fail_errno(int code) { return {QuarantineError::io_errno(code)}; }

}  // namespace kestrove
