#include "records/compact_json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "records/fault.hpp"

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

// Sixteen bytes tested at once; compilers map this to the machine's vector instructions where it
// has them (SSE2 on every x86-64), and to plain integer code elsewhere.
typedef unsigned char Block __attribute__((vector_size(16)));

// Tests each of the sixteen bytes at p for needing an escape (below 0x20, '"' or '\\'): a lane of
// the result is 0xff where it does and 0 where it does not.
Block escape_lanes(const char* p) {
  Block block;
  std::memcpy(&block, p, sizeof block);
  return (block < 0x20) | (block == '"') | (block == '\\');
}

// The lanes of a test result as two 64-bit halves in memory order, each byte 0xff or 0.
std::array<std::uint64_t, 2> halves_of(Block lanes) {
  std::array<std::uint64_t, 2> halves;
  std::memcpy(halves.data(), &lanes, sizeof halves);
  return halves;
}

bool any_lane(Block lanes) {
  auto [low, high] = halves_of(lanes);
  return (low | high) != 0;
}

// The position of the first flagged lane of a test result with at least one.
std::size_t first_lane(Block lanes) {
  auto [low, high] = halves_of(lanes);
  auto first_in = [](std::uint64_t half) {
    if constexpr (std::endian::native == std::endian::little) {
      return static_cast<std::size_t>(std::countr_zero(half)) / 8;
    } else {
      return static_cast<std::size_t>(std::countl_zero(half)) / 8;
    }
  };
  return low != 0 ? first_in(low) : 8 + first_in(high);
}

// The same test for eight bytes held in an integer, each byte tested without carries between them.
bool any_escape_in_word(std::uint64_t word) {
  constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7f * kEveryByte;
  constexpr std::uint64_t kHigh = 0x80 * kEveryByte;
  auto zero_bytes = [](std::uint64_t w) { return ~(((w & kLow7) + kLow7) | w) & kHigh; };
  std::uint64_t controls = ~(((word & kLow7) + (0x80 - 0x20) * kEveryByte) | word) & kHigh;
  return (controls | zero_bytes(word ^ ('"' * kEveryByte)) | zero_bytes(word ^ ('\\' * kEveryByte))) != 0;
}

template <class Word>
std::uint64_t load(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// any_needs_escape answers whether any byte of a text needs an escape. It reads the text in
// overlapping pieces chosen by its length alone, so that a text of up to 64 bytes, the usual size of
// rules and ids, costs a fixed handful of instructions and no branch on its contents.
// Measured (bench/bench_micro_choices.cpp, thread CPU time, median of 11 alternating rounds with
// their range): a byte-by-byte loop makes the genome seal at 10^6 rules of 20-60 characters 1.94x
// slower (1.92-1.95; 1.92x with non-ASCII text) and the decision hash 1.23x slower (1.20-1.31);
// sixteen-byte blocks with a byte loop for the tail, without these pieces, 1.43x (1.41-1.44) and
// 1.15x (1.13-1.20).
bool any_needs_escape(const char* p, std::size_t n) {
  if (n >= 16) {
    for (; n > 64; p += 16, n -= 16) {
      if (any_lane(escape_lanes(p))) return true;
    }
    // Four blocks at 0, 16, 32 and n - 16, each moved back to stay within the text.
    return any_lane(escape_lanes(p) | escape_lanes(p + std::min<std::size_t>(16, n - 16)) |
                    escape_lanes(p + std::min<std::size_t>(32, n - 16)) | escape_lanes(p + n - 16));
  }
  if (n >= 8) return any_escape_in_word(load<std::uint64_t>(p)) || any_escape_in_word(load<std::uint64_t>(p + n - 8));
  if (n >= 4) return any_escape_in_word(load<std::uint32_t>(p) | (load<std::uint32_t>(p + n - 4) << 32));
  if (n == 0) return false;
  // One to three bytes: the first, the middle and the last cover them all; the rest is letters.
  std::uint64_t word = 0x6161616161000000ULL | static_cast<unsigned char>(p[0]) |
                       (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
                       (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  return any_escape_in_word(word);
}

// find_escape returns the first byte of [p, end) that needs an escape, or end.
const char* find_escape(const char* p, const char* end) {
  if (!any_needs_escape(p, static_cast<std::size_t>(end - p))) return end;
  // There is one: find it sixteen bytes at a time while that many remain.
  for (; end - p >= 16; p += 16) {
    if (Block lanes = escape_lanes(p); any_lane(lanes)) return p + first_lane(lanes);
  }
  while (p != end && escape_of(static_cast<unsigned char>(*p)).empty()) ++p;
  return p;
}

}  // namespace

CompactJsonWriter::CompactJsonWriter(Sha256& digest) : digest_(&digest), flush_at_(kStagingBytes) {
  own_.reserve(kStagingBytes + 64);
}

void CompactJsonWriter::key(std::string_view name) {
  write_string(name);
  *out_ += ':';
  needs_comma_ = false;
  flush_if_full();
}

void CompactJsonWriter::string_value(std::string_view text) {
  write_string(text);
  needs_comma_ = true;
  flush_if_full();
}

void CompactJsonWriter::string_array(std::span<const std::string> texts) {
  // How many texts ahead to ask for: enough to cover the memory's latency, few enough that the
  // fetched lines are still cached when their turn comes. Measured against a plain loop of
  // string_value (bench/bench_micro_choices.cpp, median of 11 alternating rounds): the genome seal
  // at 10^6 rules is 1.07x faster (1.06-1.08) with texts allocated in order, 1.08x with non-ASCII
  // text, and 1.72x (1.63-1.75) when the texts lie scattered in memory.
  constexpr std::size_t kReadAhead = 8;
  begin_array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i + kReadAhead < texts.size()) {
      const std::string& ahead = texts[i + kReadAhead];
      __builtin_prefetch(ahead.data());
      __builtin_prefetch(ahead.data() + ahead.size());
    }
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

void CompactJsonWriter::byte_array(std::span<const std::uint8_t> bytes) {
  // Each byte's decimal text and a comma, from a table: byte arrays are most of an entry's text.
  static constexpr auto kDigits = [] {
    std::array<std::array<char, 4>, 256> table{};
    for (std::size_t b = 0; b < 256; ++b) {
      std::size_t n = 0;
      if (b >= 100) table[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) table[b][n++] = static_cast<char>('0' + b / 10 % 10);
      table[b][n++] = static_cast<char>('0' + b % 10);
      table[b][3] = static_cast<char>(n);
    }
    return table;
  }();
  separate();
  std::size_t at = out_->size();
  out_->resize(at + 2 + 4 * bytes.size());
  char* p = out_->data() + at;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    std::memcpy(p, kDigits[b].data(), 4);  // the length byte is overwritten by the comma
    p += kDigits[b][3];
    *p++ = ',';
  }
  if (!bytes.empty()) --p;
  *p++ = ']';
  out_->resize(static_cast<std::size_t>(p - out_->data()));
  needs_comma_ = true;
  flush_if_full();
}

void CompactJsonWriter::null_value() {
  separate();
  *out_ += "null";
  needs_comma_ = true;
  flush_if_full();
}

const std::string& CompactJsonWriter::text() const {
  if (digest_ != nullptr) throw InternalFault("a streaming JSON writer keeps no text");
  return *out_;
}

std::string CompactJsonWriter::take() && {
  if (digest_ != nullptr) throw InternalFault("a streaming JSON writer keeps no text");
  return std::move(*out_);
}

Hash CompactJsonWriter::finish() {
  if (digest_ == nullptr) throw InternalFault("a text-keeping JSON writer has no digest");
  flush();
  needs_comma_ = false;
  return digest_->finish();
}

void CompactJsonWriter::flush() {
  digest_->update(*out_);
  out_->clear();
}

// append copies bytes into the text; in a streaming writer, a run longer than the staging buffer
// goes to the digest straight from where it lies.
void CompactJsonWriter::append(std::string_view bytes) {
  if (bytes.size() >= flush_at_) {
    flush();
    digest_->update(bytes);
    return;
  }
  out_->append(bytes);
  flush_if_full();
}

void CompactJsonWriter::write_string(std::string_view text) {
  const char* end = text.data() + text.size();
  const char* first_escape = find_escape(text.data(), end);
  if (first_escape == end && text.size() < kStagingBytes) {
    // The common case, a text that needs no escape, in one write: comma, quote, text, quote.
    const std::size_t old_size = out_->size();
    const bool comma = needs_comma_;
    out_->resize_and_overwrite(old_size + text.size() + 3, [&](char* buffer, std::size_t) {
      char* next = buffer + old_size;
      if (comma) *next++ = ',';
      *next++ = '"';
      if (!text.empty()) std::memcpy(next, text.data(), text.size());
      next += text.size();
      *next++ = '"';
      return static_cast<std::size_t>(next - buffer);
    });
    return;
  }
  separate();
  *out_ += '"';
  // Runs of bytes that need no escape are copied in one append each.
  const char* p = text.data();
  for (const char* stop = first_escape;; stop = find_escape(p, end)) {
    append({p, static_cast<std::size_t>(stop - p)});
    if (stop == end) break;
    append(escape_of(static_cast<unsigned char>(*stop)));
    p = stop + 1;
  }
  *out_ += '"';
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
