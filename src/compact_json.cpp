#include "compact_json.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "fault.hpp"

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

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7f * kEveryByte;
constexpr std::uint64_t kHigh = 0x80 * kEveryByte;

// The high bit of each byte of word that is zero. Exact per byte: no carry crosses into a
// neighbour, so the lowest flagged byte is found the same way on either byte order.
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return ~(((word & kLow7) + kLow7) | word) & kHigh; }

// The high bit of each byte of word that needs an escape: below 0x20, '"' or '\\'.
constexpr std::uint64_t escape_bytes(std::uint64_t word) {
  std::uint64_t controls = ~(((word & kLow7) + (0x80 - 0x20) * kEveryByte) | word) & kHigh;
  return controls | zero_bytes(word ^ ('"' * kEveryByte)) | zero_bytes(word ^ ('\\' * kEveryByte));
}

// The position of the first flagged byte of a non-zero escape_bytes result, in memory order.
std::size_t first_flagged(std::uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(flags)) / 8;
  }
}

std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// find_escape returns the first byte of [p, end) that needs an escape, or end. Eight bytes are
// tested at a time; a tail of fewer than eight is tested as the last eight bytes of the text, whose
// leading bytes are already known to need none. Texts shorter than eight bytes go byte by byte.
const char* find_escape(const char* p, const char* end) {
  if (end - p < 8) {
    while (p != end && escape_of(static_cast<unsigned char>(*p)).empty()) ++p;
    return p;
  }
  for (; end - p >= 8; p += 8) {
    if (std::uint64_t flags = escape_bytes(load_word(p))) return p + first_flagged(flags);
  }
  if (p == end) return end;
  const char* last = end - 8;
  std::uint64_t flags = escape_bytes(load_word(last));
  return flags != 0 ? last + first_flagged(flags) : end;
}

}  // namespace

CompactJsonWriter::CompactJsonWriter(Sha256& digest) : digest_(&digest), flush_at_(kStagingBytes) {
  out_.reserve(kStagingBytes + 64);
}

void CompactJsonWriter::key(std::string_view name) {
  separate();
  append_string(name);
  out_ += ':';
  needs_comma_ = false;
  flush_if_full();
}

void CompactJsonWriter::string_value(std::string_view text) {
  separate();
  append_string(text);
  needs_comma_ = true;
  flush_if_full();
}

void CompactJsonWriter::string_array(std::span<const std::string> texts) {
  // How many texts ahead to ask for: enough to cover the memory's latency, few enough that the
  // fetched lines are still cached when their turn comes.
  constexpr std::size_t kReadAhead = 16;
  begin_array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i + kReadAhead < texts.size()) __builtin_prefetch(texts[i + kReadAhead].data());
    string_value(texts[i]);
  }
  end_array();
}

void CompactJsonWriter::uint_value(JsonUint value) {
  separate();
  append_uint(value);
  needs_comma_ = true;
  flush_if_full();
}

void CompactJsonWriter::null_value() {
  separate();
  out_ += "null";
  needs_comma_ = true;
  flush_if_full();
}

const std::string& CompactJsonWriter::text() const {
  if (digest_ != nullptr) throw InternalFault("a streaming JSON writer keeps no text");
  return out_;
}

std::string CompactJsonWriter::take() && {
  if (digest_ != nullptr) throw InternalFault("a streaming JSON writer keeps no text");
  return std::move(out_);
}

Hash CompactJsonWriter::finish() {
  if (digest_ == nullptr) throw InternalFault("a text-keeping JSON writer has no digest");
  flush();
  needs_comma_ = false;
  return digest_->finish();
}

void CompactJsonWriter::flush() {
  digest_->update(out_);
  out_.clear();
}

// append copies bytes into the text; in a streaming writer, a run longer than the staging buffer
// goes to the digest straight from where it lies.
void CompactJsonWriter::append(std::string_view bytes) {
  if (bytes.size() >= flush_at_) {
    flush();
    digest_->update(bytes);
    return;
  }
  out_.append(bytes);
  flush_if_full();
}

void CompactJsonWriter::append_string(std::string_view text) {
  out_ += '"';
  // Copy runs of bytes that need no escape in one append; rules and ids are mostly such runs.
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* stop = find_escape(p, end);
    append({p, static_cast<std::size_t>(stop - p)});
    if (stop == end) break;
    append(escape_of(static_cast<unsigned char>(*stop)));
    p = stop + 1;
  }
  out_ += '"';
}

void CompactJsonWriter::append_uint(JsonUint value) {
  constexpr std::uint64_t kTenPow19 = 10'000'000'000'000'000'000ULL;
  if (value <= std::numeric_limits<std::uint64_t>::max()) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(value)).ptr;
    out_.append(digits, end);
    return;
  }
  // Wider values: the leading digits, then the low 19 digits zero-padded.
  append_uint(value / kTenPow19);
  char low[19];
  std::memset(low, '0', sizeof low);
  auto low_value = static_cast<std::uint64_t>(value % kTenPow19);
  for (int i = 18; low_value != 0; --i, low_value /= 10) low[i] = static_cast<char>('0' + low_value % 10);
  out_.append(low, sizeof low);
}

}  // namespace vorl
