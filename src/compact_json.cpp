#include "compact_json.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace vorl {
namespace {

// The escape for a byte that cannot stand for itself inside a string, or an empty view when it can.
std::string_view escape_of(unsigned char c) {
  static constexpr std::string_view kControls[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  if (c < 0x20) return kControls[c];
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  return {};
}

}  // namespace

void CompactJsonWriter::key(std::string_view name) {
  separate();
  append_string(name);
  *out_ += ':';
  needs_comma_ = false;
}

void CompactJsonWriter::string_value(std::string_view text) {
  separate();
  append_string(text);
  needs_comma_ = true;
}

void CompactJsonWriter::uint_value(JsonUint value) {
  separate();
  append_uint(value);
  needs_comma_ = true;
}

void CompactJsonWriter::null_value() {
  separate();
  *out_ += "null";
  needs_comma_ = true;
}

void CompactJsonWriter::append_string(std::string_view text) {
  std::string& out = *out_;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Copy runs of bytes that need no escape in one append; rules and ids are mostly such runs.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view escape = escape_of(static_cast<unsigned char>(text[i]));
    if (escape.empty()) continue;
    out.append(text, run_start, i - run_start);
    out += escape;
    run_start = i + 1;
  }
  out.append(text, run_start);
  out += '"';
}

void CompactJsonWriter::append_uint(JsonUint value) {
  constexpr std::uint64_t kTenPow19 = 10'000'000'000'000'000'000ULL;
  if (value <= std::numeric_limits<std::uint64_t>::max()) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(value)).ptr;
    out_->append(digits, end);
    return;
  }
  // Wider values: the leading digits, then the low 19 digits zero-padded.
  append_uint(value / kTenPow19);
  char low[19];
  std::memset(low, '0', sizeof low);
  auto low_value = static_cast<std::uint64_t>(value % kTenPow19);
  for (int i = 18; low_value != 0; --i, low_value /= 10) low[i] = static_cast<char>('0' + low_value % 10);
  out_->append(low, sizeof low);
}

}  // namespace vorl
