// Whether the writer's and the action hash's hand-tuned pieces pay on the paths that use them: each
// one against the plain code it replaced, in one process, on the genome seal at 10^6 rules, the
// decision hash and the action hash.
//
//   cmake -S . -B build/bench -G Ninja -DVORL_BUILD_BENCH=ON && cmake --build build/bench -j2
//   build/bench/bench_micro_choices [seal] [decision] [action] [--quick]   (all when none is named)
//
// What is compared:
// - escape scan: the writer's string escape test, a block-wise scan sixteen bytes at a time (with
//   overlapping pieces and word tests for short texts), against a byte-by-byte loop and against
//   the sixteen-byte blocks alone with a byte loop for the tail. The library has only one scan, so
//   all run here in a copy of the writer's string path; that copy, run with the library's own scan,
//   is also timed against the library to show it is faithful.
// - read-ahead: string_array asking for the texts eight ahead of the one being written, against a
//   plain loop of string_value calls on the library's writer.
// - action hash sinks: action_hash() (encodings up to 4 KiB written on the stack and hashed in one
//   call, longer ones streamed into SHA-256 through a small staging buffer) against the plain path,
//   sha256(encode_action()), and against streaming at every size; and the stack encoding with the
//   hand-rolled two-block copies of short fields it once had, against the library's memcpy.
//
// All arms run in every round, in an order that rotates from round to round, on the thread's CPU
// clock, so that drift in the machine's speed and other work on its two cores affect them alike.
// Each line is the median of the per-round ratios, with their range (min-max) over the rounds.
// Every arm's result is checked against the library's before anything is timed.
//
// --quick runs one round on a tenth of the data: meant for `valgrind --tool=callgrind`, whose
// instruction counts per arm (the bench_arm_* functions, inclusive) are a noise-free second opinion.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "batch/audit_decision.hpp"
#include "records/byte_writer.hpp"
#include "records/compact_json.hpp"
#include "genome/daveda.hpp"
#include "records/hashing.hpp"
#include "records/proof.hpp"

namespace {

int g_rounds = 11;
std::size_t g_scale = 1;  // data is divided by this under --quick

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_micro_choices: %s\n", what);
  std::exit(1);
}

double thread_seconds() {
  timespec now;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) fail("no thread CPU clock");
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

volatile std::uint8_t g_sink;

// Arms: named bodies, each timed over one round. run_arms returns the seconds of every arm in every
// round, times[arm][round].
struct Arm {
  const char* name;
  std::function<void()> body;
};

std::vector<std::vector<double>> run_arms(const std::vector<Arm>& arms) {
  std::vector<std::vector<double>> times(arms.size());
  for (int round = 0; round < g_rounds; ++round) {
    for (std::size_t k = 0; k < arms.size(); ++k) {
      std::size_t arm = (k + static_cast<std::size_t>(round)) % arms.size();
      double start = thread_seconds();
      arms[arm].body();
      times[arm].push_back(thread_seconds() - start);
    }
  }
  return times;
}

// report prints arm a against arm b: how many times slower a is than b, as the median of the
// per-round ratios and their range, with each side's median cost per call.
void report(const std::vector<Arm>& arms, const std::vector<std::vector<double>>& times, std::size_t a,
            std::size_t b, std::size_t calls) {
  std::vector<double> ratios;
  for (int round = 0; round < g_rounds; ++round) ratios.push_back(times[a][round] / times[b][round]);
  std::sort(ratios.begin(), ratios.end());
  auto median_ns = [&](std::size_t arm) {
    std::vector<double> t = times[arm];
    std::sort(t.begin(), t.end());
    return t[t.size() / 2] * 1e9 / static_cast<double>(calls);
  };
  std::printf("  %-34s / %-34s %6.3fx  (%.3f-%.3f)  %12.1f ns / %12.1f ns\n", arms[a].name, arms[b].name,
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), median_ns(a), median_ns(b));
}

// ---- The two escape scans. ------------------------------------------------------------------

// The library's block-wise scan, copied from src/records/compact_json.cpp.
namespace blockwise {

typedef unsigned char Block __attribute__((vector_size(16)));

bool is_escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

Block escape_lanes(const char* p) {
  Block block;
  std::memcpy(&block, p, sizeof block);
  return (block < 0x20) | (block == '"') | (block == '\\');
}

std::array<std::uint64_t, 2> halves_of(Block lanes) {
  std::array<std::uint64_t, 2> halves;
  std::memcpy(halves.data(), &lanes, sizeof halves);
  return halves;
}

bool any_lane(Block lanes) {
  auto [low, high] = halves_of(lanes);
  return (low | high) != 0;
}

std::size_t first_lane(Block lanes) {
  auto [low, high] = halves_of(lanes);
  auto first_in = [](std::uint64_t half) { return static_cast<std::size_t>(std::countr_zero(half)) / 8; };
  return low != 0 ? first_in(low) : 8 + first_in(high);
}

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

bool any_needs_escape(const char* p, std::size_t n) {
  if (n >= 16) {
    for (; n > 64; p += 16, n -= 16) {
      if (any_lane(escape_lanes(p))) return true;
    }
    return any_lane(escape_lanes(p) | escape_lanes(p + std::min<std::size_t>(16, n - 16)) |
                    escape_lanes(p + std::min<std::size_t>(32, n - 16)) | escape_lanes(p + n - 16));
  }
  if (n >= 8) return any_escape_in_word(load<std::uint64_t>(p)) || any_escape_in_word(load<std::uint64_t>(p + n - 8));
  if (n >= 4) return any_escape_in_word(load<std::uint32_t>(p) | (load<std::uint32_t>(p + n - 4) << 32));
  if (n == 0) return false;
  std::uint64_t word = 0x6161616161000000ULL | static_cast<unsigned char>(p[0]) |
                       (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
                       (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  return any_escape_in_word(word);
}

const char* find_escape(const char* p, const char* end) {
  if (!any_needs_escape(p, static_cast<std::size_t>(end - p))) return end;
  for (; end - p >= 16; p += 16) {
    if (Block lanes = escape_lanes(p); any_lane(lanes)) return p + first_lane(lanes);
  }
  while (p != end && !is_escaped(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace blockwise

// The block test alone: sixteen bytes at a time while that many remain, then byte by byte, without
// the overlapping pieces and word tests that make short texts cost a fixed handful of instructions.
namespace blocks_then_bytes {

const char* find_escape(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    if (blockwise::Block lanes = blockwise::escape_lanes(p); blockwise::any_lane(lanes)) {
      return p + blockwise::first_lane(lanes);
    }
  }
  while (p != end && !blockwise::is_escaped(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace blocks_then_bytes

// The plain scan: one byte at a time.
namespace bytewise {

const char* find_escape(const char* p, const char* end) {
  while (p != end && !blockwise::is_escaped(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace bytewise

// ---- A copy of the writer's string path, with the scan as a parameter. ----------------------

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

// ScanWriter mirrors CompactJsonWriter (text-keeping into a caller's string, or streaming into a
// digest through the same staging buffer) for the calls the seal and the decision make.
template <const char* (*FindEscape)(const char*, const char*)>
class ScanWriter {
 public:
  explicit ScanWriter(std::string& out) : out_(&out) {}
  explicit ScanWriter(vorl::Sha256& digest) : digest_(&digest), flush_at_(vorl::CompactJsonWriter::kStagingBytes) {
    own_.reserve(vorl::CompactJsonWriter::kStagingBytes + 64);
  }

  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void key(std::string_view name) {
    write_string(name);
    *out_ += ':';
    needs_comma_ = false;
    flush_if_full();
  }
  void string_value(std::string_view text) {
    write_string(text);
    needs_comma_ = true;
    flush_if_full();
  }
  void string_or_null(const std::optional<std::string>& text) {
    if (text) {
      string_value(*text);
    } else {
      separate();
      *out_ += "null";
      needs_comma_ = true;
      flush_if_full();
    }
  }
  void uint_value(vorl::JsonUint value) {
    if (value > std::numeric_limits<std::uint64_t>::max()) fail("the copy writes 64-bit integers only");
    separate();
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(value)).ptr;
    out_->append(digits, end);
    needs_comma_ = true;
    flush_if_full();
  }
  vorl::Hash finish() {
    flush();
    return digest_->finish();
  }

 private:
  void separate() {
    if (needs_comma_) *out_ += ',';
  }
  void open(char bracket) {
    separate();
    *out_ += bracket;
    needs_comma_ = false;
    flush_if_full();
  }
  void close(char bracket) {
    *out_ += bracket;
    needs_comma_ = true;
    flush_if_full();
  }
  void flush_if_full() {
    if (out_->size() >= flush_at_) flush();
  }
  void flush() {
    digest_->update(*out_);
    out_->clear();
  }
  void append(std::string_view bytes) {
    if (bytes.size() >= flush_at_) {
      flush();
      digest_->update(bytes);
      return;
    }
    out_->append(bytes);
    flush_if_full();
  }
  void write_string(std::string_view text) {
    const char* end = text.data() + text.size();
    const char* first_escape = FindEscape(text.data(), end);
    if (first_escape == end && text.size() < vorl::CompactJsonWriter::kStagingBytes) {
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
    const char* p = text.data();
    for (const char* stop = first_escape;; stop = FindEscape(p, end)) {
      append({p, static_cast<std::size_t>(stop - p)});
      if (stop == end) break;
      append(escape_of(static_cast<unsigned char>(*stop)));
      p = stop + 1;
    }
    *out_ += '"';
  }

  std::string own_;
  std::string* out_ = &own_;
  vorl::Sha256* digest_ = nullptr;
  std::size_t flush_at_ = std::numeric_limits<std::size_t>::max();
  bool needs_comma_ = false;
};

using BlockwiseWriter = ScanWriter<blockwise::find_escape>;
using BlocksThenBytesWriter = ScanWriter<blocks_then_bytes::find_escape>;
using BytewiseWriter = ScanWriter<bytewise::find_escape>;

// ---- Genome seal. ----------------------------------------------------------------------------

// Rules of 20 to 60 characters from a fixed stream; one in 64 carries a quote, a backslash or a
// control character. With non_ascii, about one character in four is a two- or three-byte one.
std::vector<std::string> make_rules(std::size_t count, bool non_ascii) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:/-";
  static constexpr const char* kWide[] = {"\xc3\xa9", "\xc3\xbc", "\xc3\xa3", "\xd0\xb4", "\xe6\x97\xa5", "\xe2\x82\xac"};
  static constexpr char kSpecials[] = "\"\\\n\t\x01";
  std::uint64_t state = 0x243f6a8885a308d3ULL;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  std::vector<std::string> rules(count);
  for (std::string& rule : rules) {
    std::size_t length = 20 + next() % 41;
    for (std::size_t i = 0; i < length; ++i) {
      if (non_ascii && next() % 4 == 0) {
        rule += kWide[next() % std::size(kWide)];
      } else {
        rule += kLetters[next() % (sizeof kLetters - 1)];
      }
    }
    if (next() % 64 == 0) {
      std::size_t at = next() % rule.size();
      while ((static_cast<unsigned char>(rule[at]) & 0xc0) == 0x80) --at;  // not inside a character
      rule.insert(rule.begin() + static_cast<std::ptrdiff_t>(at), kSpecials[next() % (sizeof kSpecials - 1)]);
    }
  }
  return rules;
}

// The arms, each a function of its own so that callgrind reports them separately.
__attribute__((noinline)) vorl::Hash bench_arm_seal_library(std::span<const std::string> rules) {
  vorl::Sha256 digest;
  vorl::CompactJsonWriter json(digest);
  json.string_array(rules);
  return json.finish();
}

__attribute__((noinline)) vorl::Hash bench_arm_seal_library_no_read_ahead(std::span<const std::string> rules) {
  vorl::Sha256 digest;
  vorl::CompactJsonWriter json(digest);
  json.begin_array();
  for (const std::string& rule : rules) json.string_value(rule);
  json.end_array();
  return json.finish();
}

template <class Writer>
__attribute__((noinline)) vorl::Hash seal_with(std::span<const std::string> rules) {
  vorl::Sha256 digest;
  Writer json(digest);
  json.begin_array();
  for (const std::string& rule : rules) json.string_value(rule);
  json.end_array();
  return json.finish();
}

__attribute__((noinline)) vorl::Hash bench_arm_seal_copy_blockwise(std::span<const std::string> rules) {
  return seal_with<BlockwiseWriter>(rules);
}

__attribute__((noinline)) vorl::Hash bench_arm_seal_copy_blocks_then_bytes(std::span<const std::string> rules) {
  return seal_with<BlocksThenBytesWriter>(rules);
}

__attribute__((noinline)) vorl::Hash bench_arm_seal_copy_bytewise(std::span<const std::string> rules) {
  return seal_with<BytewiseWriter>(rules);
}

void bench_seal_on(const char* label, const std::vector<std::string>& rules) {
  const vorl::Hash expected = bench_arm_seal_library(rules);
  if (vorl::to_hex(expected) != vorl::hash_rules(rules)) fail("the library arm is not hash_rules");
  std::vector<Arm> arms = {
      {"library (read-ahead, blockwise)", [&] { g_sink = bench_arm_seal_library(rules)[0]; }},
      {"library, no read-ahead", [&] { g_sink = bench_arm_seal_library_no_read_ahead(rules)[0]; }},
      {"copy, blockwise scan", [&] { g_sink = bench_arm_seal_copy_blockwise(rules)[0]; }},
      {"copy, bytewise scan", [&] { g_sink = bench_arm_seal_copy_bytewise(rules)[0]; }},
      {"copy, blocks then bytes", [&] { g_sink = bench_arm_seal_copy_blocks_then_bytes(rules)[0]; }},
  };
  if (bench_arm_seal_library_no_read_ahead(rules) != expected || bench_arm_seal_copy_blockwise(rules) != expected ||
      bench_arm_seal_copy_bytewise(rules) != expected || bench_arm_seal_copy_blocks_then_bytes(rules) != expected) {
    fail("a seal arm hashed different text");
  }
  std::size_t bytes = 0;
  for (const std::string& rule : rules) bytes += rule.size();
  std::printf("genome seal, %s: %zu rules, %zu bytes of rule text, %d rounds\n", label, rules.size(), bytes, g_rounds);
  auto times = run_arms(arms);
  report(arms, times, 0, 1, 1);  // read-ahead against none
  report(arms, times, 3, 2, 1);  // bytewise against blockwise
  report(arms, times, 4, 2, 1);  // the block test alone against blockwise
  report(arms, times, 2, 1, 1);  // the copy against the library it copies
}

void bench_seal() {
  const std::size_t count = 1'000'000 / g_scale;
  {
    std::vector<std::string> rules = make_rules(count, false);
    bench_seal_on("ASCII", rules);
    // The same rules in an order unrelated to where their texts were allocated: the case read-ahead
    // is for, where the next text is not where the hardware's own prefetcher looks.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::uint64_t state = 7;
    for (std::size_t i = count; i > 1; --i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::swap(order[i - 1], order[(state >> 33) % i]);
    }
    std::vector<std::string> shuffled;
    shuffled.reserve(count);
    for (std::size_t i : order) shuffled.push_back(std::move(rules[i]));
    rules.clear();
    rules.shrink_to_fit();
    // Moving keeps each long text's allocation; short ones live inside the string itself.
    bench_seal_on("ASCII, texts scattered in memory", shuffled);
  }
  bench_seal_on("non-ASCII", make_rules(count, true));
}

// ---- Decision hash. --------------------------------------------------------------------------

template <class Writer>
vorl::Hash decision_hash_with(const vorl::AuditDecision& decision, std::string& buffer) {
  buffer.clear();
  Writer json(buffer);
  json.begin_object();
  json.key("id");
  json.string_value(decision.id);
  json.key("timestamp_ns");
  json.uint_value(decision.timestamp_ns);
  json.key("action_type");
  json.string_value(vorl::decision_type_name(decision.verdict));
  json.key("action");
  json.string_value(decision.action);
  json.key("rule_applied");
  json.string_or_null(decision.rule_applied);
  json.key("violation_count");
  json.uint_value(decision.violation_count);
  json.key("metadata");
  json.string_or_null(decision.metadata);
  json.end_object();
  return vorl::sha256(buffer);
}

__attribute__((noinline)) void bench_arm_decision_library(const std::vector<vorl::AuditDecision>& decisions) {
  for (const auto& d : decisions) g_sink = vorl::decision_hash(d)[0];
}

__attribute__((noinline)) void bench_arm_decision_copy_blockwise(const std::vector<vorl::AuditDecision>& decisions) {
  thread_local std::string buffer;
  for (const auto& d : decisions) g_sink = decision_hash_with<BlockwiseWriter>(d, buffer)[0];
}

__attribute__((noinline)) void bench_arm_decision_copy_blocks_then_bytes(
    const std::vector<vorl::AuditDecision>& decisions) {
  thread_local std::string buffer;
  for (const auto& d : decisions) g_sink = decision_hash_with<BlocksThenBytesWriter>(d, buffer)[0];
}

__attribute__((noinline)) void bench_arm_decision_copy_bytewise(const std::vector<vorl::AuditDecision>& decisions) {
  thread_local std::string buffer;
  for (const auto& d : decisions) g_sink = decision_hash_with<BytewiseWriter>(d, buffer)[0];
}

// Decisions as a batch auditor makes them: a UUID id, an action line of 20 to 60 characters, and a
// rule on one in three.
std::vector<vorl::AuditDecision> make_decisions(std::size_t count, bool non_ascii) {
  std::vector<std::string> actions = make_rules(count, non_ascii);
  std::vector<vorl::AuditDecision> decisions;
  decisions.reserve(count);
  char id[40];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(id, sizeof id, "%08zx-1c2d-4e5f-8a9b-%012zx", i * 2654435761u % 0xffffffffu, i * 40503u);
    auto type = static_cast<vorl::DecisionType>(i % 4);
    decisions.emplace_back(id, type, actions[i]);
    if (i % 3 == 0) decisions.back().rule_applied = actions[(i * 7) % count];
    decisions.back().violation_count = static_cast<std::uint32_t>(i % 5);
  }
  return decisions;
}

void bench_decision_on(const char* label, const std::vector<vorl::AuditDecision>& decisions) {
  std::string buffer;
  for (const auto& d : decisions) {
    vorl::Hash expected = vorl::decision_hash(d);
    if (decision_hash_with<BlockwiseWriter>(d, buffer) != expected ||
        decision_hash_with<BytewiseWriter>(d, buffer) != expected ||
        decision_hash_with<BlocksThenBytesWriter>(d, buffer) != expected) {
      fail("a decision arm hashed different text");
    }
  }
  std::vector<Arm> arms = {
      {"library (blockwise)", [&] { bench_arm_decision_library(decisions); }},
      {"copy, blockwise scan", [&] { bench_arm_decision_copy_blockwise(decisions); }},
      {"copy, bytewise scan", [&] { bench_arm_decision_copy_bytewise(decisions); }},
      {"copy, blocks then bytes", [&] { bench_arm_decision_copy_blocks_then_bytes(decisions); }},
  };
  std::printf("decision hash, %s: %zu decisions per round, %d rounds (ns per decision)\n", label, decisions.size(),
              g_rounds);
  auto times = run_arms(arms);
  report(arms, times, 2, 1, decisions.size());  // bytewise against blockwise
  report(arms, times, 3, 1, decisions.size());  // the block test alone against blockwise
  report(arms, times, 1, 0, decisions.size());  // the copy against the library
}

void bench_decision() {
  const std::size_t count = 100'000 / g_scale;
  bench_decision_on("ASCII", make_decisions(count, false));
  bench_decision_on("non-ASCII", make_decisions(count, true));
}

// ---- Action hash sinks. ----------------------------------------------------------------------

// The canonical encoding as the library writes it, for any output.
template <class Out>
void write_action(Out& out, const vorl::Action& action) {
  vorl::FieldWriter w(out);
  vorl::write_action_type(w, action.action_type);
  w.sized(vorl::as_bytes(action.target));
  w.u8(action.payload ? 1 : 0);
  if (action.payload) w.sized(*action.payload);
  w.u8(action.metadata ? 1 : 0);
  if (action.metadata) w.sized(vorl::as_bytes(*action.metadata));
}

// The stack encoding as the library once wrote it: fields of 4 to 32 bytes moved as two
// overlapping blocks rather than by a call to memcpy (the library now calls memcpy for all).
template <std::size_t Block>
void copy_as_two_blocks(std::uint8_t* to, std::span<const std::uint8_t> from) {
  std::array<std::uint8_t, Block> head, tail;
  std::memcpy(head.data(), from.data(), Block);
  std::memcpy(tail.data(), from.data() + from.size() - Block, Block);
  std::memcpy(to, head.data(), Block);
  std::memcpy(to + from.size() - Block, tail.data(), Block);
}

class ShortCopyOutput {
 public:
  explicit ShortCopyOutput(std::uint8_t* buffer) : next_(buffer) {}
  void raw(std::span<const std::uint8_t> bytes) {
    std::size_t n = bytes.size();
    if (n >= 16 && n <= 32) {
      copy_as_two_blocks<16>(next_, bytes);
    } else if (n >= 8 && n < 16) {
      copy_as_two_blocks<8>(next_, bytes);
    } else if (n >= 4 && n < 8) {
      copy_as_two_blocks<4>(next_, bytes);
    } else if (n != 0) {
      std::memcpy(next_, bytes.data(), n);
    }
    next_ += n;
  }

 private:
  std::uint8_t* next_;
};

// The library's streaming sink, copied from src/records/proof.cpp: small fields gathered on the
// stack, a field as large as the buffer handed to SHA-256 from where it lies.
class StreamOutput {
 public:
  void raw(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > staged_.size() - used_) {
      flush();
      if (bytes.size() >= staged_.size()) {
        digest_.update(bytes);
        return;
      }
    }
    if (bytes.empty()) return;
    std::memcpy(staged_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  vorl::Hash finish() {
    flush();
    return digest_.finish();
  }

 private:
  void flush() {
    digest_.update({staged_.data(), used_});
    used_ = 0;
  }
  vorl::Sha256 digest_;
  std::array<std::uint8_t, 256> staged_;
  std::size_t used_ = 0;
};

__attribute__((noinline)) vorl::Hash bench_arm_action_stream(const vorl::Action& action) {
  StreamOutput out;
  write_action(out, action);
  return out.finish();
}

__attribute__((noinline)) vorl::Hash bench_arm_action_library(const vorl::Action& action) {
  return vorl::action_hash(action);
}

__attribute__((noinline)) vorl::Hash bench_arm_action_vector(const vorl::Action& action) {
  return vorl::sha256(vorl::encode_action(action));
}

__attribute__((noinline)) vorl::Hash bench_arm_action_stack_short_copies(const vorl::Action& action) {
  std::array<std::uint8_t, 4096> encoded;
  std::size_t size = vorl::encoded_action_size(action);
  if (size > encoded.size()) fail("too large for the stack arm");
  ShortCopyOutput out(encoded.data());
  write_action(out, action);
  return vorl::sha256({encoded.data(), size});
}

void bench_action() {
  struct Case {
    const char* label;
    vorl::Action action;
    std::size_t calls;
  };
  auto with_payload = [](std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    vorl::Action action = vorl::Action::write_file("/srv/data/output.bin", std::move(payload));
    action.metadata = R"({"agent":"bench","attempt":1})";
    return action;
  };
  Case cases[] = {
      {"delete, 16 B target", vorl::Action::delete_file("/tmp/userdata.db"), 200'000 / g_scale},
      {"write, 1 KiB payload", with_payload(1024), 50'000 / g_scale},
      {"write, 1 MiB payload", with_payload(1 << 20), std::max<std::size_t>(1, 40 / g_scale)},
  };
  for (const Case& c : cases) {
    const vorl::Action& action = c.action;
    const vorl::Hash expected = vorl::sha256(vorl::encode_action(action));
    std::vector<Arm> arms = {
        {"action_hash (library sinks)",
         [&] {
           for (std::size_t i = 0; i < c.calls; ++i) g_sink = bench_arm_action_library(action)[0];
         }},
        {"sha256(encode_action())",
         [&] {
           for (std::size_t i = 0; i < c.calls; ++i) g_sink = bench_arm_action_vector(action)[0];
         }},
        {"streamed at every size",
         [&] {
           for (std::size_t i = 0; i < c.calls; ++i) g_sink = bench_arm_action_stream(action)[0];
         }},
    };
    if (bench_arm_action_stream(action) != expected) fail("the streaming arm hashed different bytes");
    bool small = vorl::encoded_action_size(action) <= 4096;
    if (small) {
      if (bench_arm_action_stack_short_copies(action) != expected) fail("the short-copy arm hashed different bytes");
      arms.push_back({"stack, two-block short copies", [&] {
                        for (std::size_t i = 0; i < c.calls; ++i) {
                          g_sink = bench_arm_action_stack_short_copies(action)[0];
                        }
                      }});
    }
    if (bench_arm_action_library(action) != expected) fail("action_hash differs from its encoding's hash");
    std::printf("action hash, %s: %zu calls per round, %d rounds (ns per call)\n", c.label, c.calls, g_rounds);
    auto times = run_arms(arms);
    report(arms, times, 1, 0, c.calls);  // one plain path against the library's sinks
    report(arms, times, 2, 0, c.calls);  // streaming alone against the library's sinks
    if (small) report(arms, times, 3, 0, c.calls);  // hand-rolled short copies against memcpy
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> wanted;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quick") {
      g_rounds = 1;
      g_scale = 10;
    } else {
      wanted.push_back(arg);
    }
  }
  auto run = [&](std::string_view name) { return wanted.empty() || std::ranges::find(wanted, name) != wanted.end(); };
  if (run("seal")) bench_seal();
  if (run("decision")) bench_decision();
  if (run("action")) bench_action();
  return 0;
}
