#include "quarantine/strict_json.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kestrove {
namespace {

using json = nlohmann::json;

constexpr std::size_t kReadBufferSize = 8 * 1024;

// Line and column (1-based) of the byte at `offset`.
std::pair<std::uint64_t, std::uint64_t> position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const auto line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const auto line_start = before.rfind('\n');
  return {line, offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1};
}

// nlohmann's parse errors read "[json.exception.parse_error.101] parse error at line L, column C:
// <what>". Its column is lost when the lexer steps back over a line feed, so the position is
// counted here from the byte offset (the count of bytes read, the last of them the bad one).
QuarantineError parse_error_of(const json::parse_error& e, std::string_view text) {
  const std::string what = e.what();
  const auto at = what.find("at line ");
  const auto colon = at == std::string::npos ? std::string::npos : what.find(": ", at);
  std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
  const std::size_t read = std::min<std::size_t>(e.byte, text.size());
  auto [line, column] = position_of(text, read == 0 ? 0 : read - 1);
  return QuarantineError::json(std::move(message), line, column);
}

// Finds the first key given twice in one object. Only the keys of the objects still open are
// kept, and each event costs the same whatever came before it, so the pass is linear.
class DuplicateKeyFinder : public json::json_sax_t {
 public:
  explicit DuplicateKeyFinder(DuplicateKeys scope) : scope_(scope) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (scope_ == DuplicateKeys::Anywhere || depth_ == 0) {
      open_.emplace_back();
      tracked_.push_back(true);
    } else {
      tracked_.push_back(false);
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (!tracked_.back()) return true;
    if (open_.back().insert(k).second) return true;
    duplicate = k;
    return false;  // the first one found is reported; the rest need not be read
  }
  bool end_object() override {
    if (tracked_.back()) open_.pop_back();
    tracked_.pop_back();
    --depth_;
    return true;
  }
  // Arrays hold no keys: only the depth counts, for the top-level rule.
  bool start_array(std::size_t) override {
    tracked_.push_back(false);
    ++depth_;
    return true;
  }
  bool end_array() override {
    tracked_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<std::string> duplicate;

 private:
  DuplicateKeys scope_;
  std::size_t depth_ = 0;
  std::vector<bool> tracked_;  // per open container: are its keys checked
  std::vector<std::unordered_set<std::string>> open_;
};

std::string size_text(std::size_t limit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

Unexpected<SmallFileFailure> small_failure(SmallFileFailure::Stage stage, QuarantineError error) {
  return {SmallFileFailure{stage, std::move(error)}};
}

}  // namespace

QResult<json> parse_strict_json(std::string_view text, DuplicateKeys duplicates) {
  // The parser would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(QuarantineError::json("a byte-order mark is not allowed", 1, 1));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto [line, column] = position_of(text, nul);
    return fail(QuarantineError::json("a NUL byte is not allowed", line, column));
  }
  json value;
  try {
    value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::parse_error& e) {
    return fail(parse_error_of(e, text));
  } catch (const json::exception& e) {
    return fail(QuarantineError::json(e.what()));
  }
  // The tree keeps the last of two equal keys; a second pass over the now valid text finds them.
  DuplicateKeyFinder finder(duplicates);
  (void)json::sax_parse(text.begin(), text.end(), &finder, json::input_format_t::json, /*strict=*/true,
                        /*ignore_comments=*/false);
  if (finder.duplicate) return fail(QuarantineError::json("key \"" + *finder.duplicate + "\" given twice"));
  return value;
}

Expected<std::string, SmallFileFailure> read_small_file(const fs::path& path, std::size_t limit, std::string_view what) {
  using Stage = SmallFileFailure::Stage;
  Platform& p = current_platform();
  const auto too_large = [&] { return QuarantineError::json(std::string(what) + " is larger than " + size_text(limit)); };
  auto meta = p.stat(path);
  if (!meta) return small_failure(Stage::Metadata, QuarantineError::io_errno(meta.error().code));
  if (!meta->is_regular()) return small_failure(Stage::Metadata, ErrorKind::ReparseOrLink);
  if (meta->size > limit) return small_failure(Stage::TooLarge, too_large());
  auto file = FileHandle::open(path, OpenMode::Read);
  if (!file) return small_failure(Stage::Open, QuarantineError::io_errno(file.error().code));
  std::string text;
  text.reserve(static_cast<std::size_t>(meta->size));
  char buffer[kReadBufferSize];
  for (;;) {
    auto n = p.read(file->fd(), buffer, sizeof buffer);
    if (!n) return small_failure(Stage::Read, QuarantineError::io_errno(n.error().code));
    if (*n == 0) return text;
    // It grew since its size was read: nothing beyond the limit is kept.
    if (*n > limit - text.size()) return small_failure(Stage::Read, too_large());
    text.append(buffer, *n);
  }
}

}  // namespace kestrove
