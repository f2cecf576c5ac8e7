#include "records/proof.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "records/byte_writer.hpp"
#include "records/fault.hpp"

namespace vorl {
namespace {

// Writes into a buffer the caller has sized from encoded_action_size. Plain memcpy: copying short
// fields as two overlapping blocks instead was measured to gain nothing on the action hash.
class FixedOutput {
 public:
  explicit FixedOutput(std::span<std::uint8_t> buffer) : next_(buffer.data()), end_(buffer.data() + buffer.size()) {}
  void raw(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(end_ - next_)) throw InternalFault("action encoding outgrew its size");
    if (!bytes.empty()) std::memcpy(next_, bytes.data(), bytes.size());  // an empty vector may have no storage
    next_ += bytes.size();
  }

 private:
  std::uint8_t* next_;
  std::uint8_t* end_;
};

// Hashes an encoding without ever holding it whole. Small fields are gathered in a buffer on the
// stack, since each hand-over to SHA-256 has a fixed cost; a field too large for the buffer goes to
// SHA-256 straight from where it lies. With a 1 MiB payload it is 1.06x faster (1.05-1.07) than
// sha256(encode_action()), and it never copies the payload (bench/bench_micro_choices.cpp).
class DigestOutput {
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

  Hash finish() {
    flush();
    return digest_.finish();
  }

 private:
  void flush() {
    digest_.update({staged_.data(), used_});
    used_ = 0;
  }

  Sha256 digest_;
  std::array<std::uint8_t, 256> staged_;
  std::size_t used_ = 0;
};

// Encodings up to this size are written out on the stack and hashed in one call. Measured
// (bench/bench_micro_choices.cpp, median of 11 alternating rounds): for a delete of a 16-byte
// target this is 1.13x faster (1.12-1.16) than sha256(encode_action()) and 1.06x (1.04-1.06) than
// streaming through DigestOutput; with a 1 KiB payload, 1.03x faster than either.
constexpr std::size_t kSmallEncoding = 4096;

// The canonical action encoding, field by field, in the order the action hash covers them.
template <class Out>
void write_action(Out& out, const Action& action) {
  FieldWriter w(out);
  write_action_type(w, action.action_type);
  w.sized(as_bytes(action.target));
  w.u8(action.payload ? 1 : 0);
  if (action.payload) w.sized(*action.payload);
  w.u8(action.metadata ? 1 : 0);
  if (action.metadata) w.sized(as_bytes(*action.metadata));
}

// Decodes one UTF-8 scalar starting at text[i]; the text comes from Python or a JSON parser, so it
// is valid UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i++]);
  if (b < 0x80) return b;
  int extra = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
  char32_t cp = b & (0x3f >> extra);
  for (int k = 0; k < extra && i < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3f);
  return cp;
}

// Characters shown as \u{..} in debug text: controls, and invisible format characters that could
// disguise a target (soft hyphen, zero-width and bidirectional marks, separators, BOM).
bool is_non_printable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff;
}

std::string hex_code_point(char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[cp & 0xf]);
    cp >>= 4;
  } while (cp != 0);
  return digits;
}

}  // namespace

std::size_t encoded_action_size(const Action& action) {
  std::size_t size = 4 + 8 + action.target.size() + 1 + 1;
  if (action.action_type.kind == ActionKind::Custom) size += 8 + action.action_type.custom_name.size();
  if (action.payload) size += 8 + action.payload->size();
  if (action.metadata) size += 8 + action.metadata->size();
  return size;
}

std::vector<std::uint8_t> encode_action(const Action& action) {
  try {
    ByteBuffer out(encoded_action_size(action));
    write_action(out, action);
    return std::move(out).take();
  } catch (const std::bad_alloc&) {
    throw InternalFault("Action serialization failed - this indicates extreme memory exhaustion (OOM)");
  }
}

Hash action_hash(const Action& action) {
  std::size_t size = encoded_action_size(action);
  if (size <= kSmallEncoding) {
    std::array<std::uint8_t, kSmallEncoding> encoded;
    FixedOutput out({encoded.data(), size});
    write_action(out, action);
    return sha256({encoded.data(), size});
  }
  DigestOutput out;
  write_action(out, action);
  return out.finish();
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_non_printable(cp)) {
          out += "\\u{" + hex_code_point(cp) + "}";
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string kind_debug_form(const ActionType& type) {
  switch (type.kind) {
    case ActionKind::Delete: return "Delete";
    case ActionKind::Write: return "Write";
    case ActionKind::Read: return "Read";
    case ActionKind::Execute: return "Execute";
    case ActionKind::Network: return "Network";
    case ActionKind::Custom: return "Custom(" + quote_debug(type.custom_name) + ")";
  }
  throw InternalFault("unknown action kind");
}

std::string action_description(const Action& action) {
  std::string out = "Action { action_type: " + kind_debug_form(action.action_type) +
                    ", target: " + quote_debug(action.target) + ", payload: ";
  if (action.payload) {
    out += "Some([";
    for (std::size_t i = 0; i < action.payload->size(); ++i) {
      if (i != 0) out += ", ";
      out += std::to_string((*action.payload)[i]);
    }
    out += "])";
  } else {
    out += "None";
  }
  out += ", metadata: ";
  out += action.metadata ? "Some(" + quote_debug(*action.metadata) + ")" : "None";
  out += " }";
  return out;
}

IntegrityProof create_proof(const Action& action, std::string genome_hash, std::uint64_t ttl,
                            Platform& platform) {
  IntegrityProof proof;
  platform.random_bytes(proof.nonce);
  proof.timestamp = unix_seconds(platform);
  proof.ttl = ttl;
  proof.action_hash = action_hash(action);
  proof.action_type = action.action_type;
  proof.genome_hash = std::move(genome_hash);
  proof.status = StatusOk{};
  return proof;
}

std::vector<std::uint8_t> proof_signing_data(const IntegrityProof& proof) {
  ByteWriter w(80 + proof.genome_hash.size());
  w.raw(proof.nonce);
  w.u64(proof.timestamp);
  w.u64(proof.ttl);
  w.raw(proof.action_hash);
  w.raw(as_bytes(proof.genome_hash));
  return std::move(w).take();
}

bool proof_is_expired(const IntegrityProof& proof, std::uint64_t now) {
  std::uint64_t deadline = proof.timestamp + proof.ttl;
  if (deadline < proof.timestamp) return false;  // beyond the end of u64 time: never expires
  return now > deadline;
}

std::optional<std::string> proof_denial_reason(const IntegrityProof& proof) {
  if (std::holds_alternative<StatusOk>(proof.status)) return std::nullopt;
  if (std::holds_alternative<StatusTampered>(proof.status)) return "Proof was tampered with";
  return std::get<StatusFailed>(proof.status).reason;
}

std::optional<std::string> rfc3339_utc(std::uint64_t seconds) {
  // Civil date from days since the epoch (Howard Hinnant's days_from_civil inverse).
  if (seconds > kLatestRfc3339Seconds) return std::nullopt;
  std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  std::uint64_t rem = seconds % 86400;
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu+00:00", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(rem / 3600), static_cast<unsigned long long>(rem / 60 % 60),
                static_cast<unsigned long long>(rem % 60));
  return std::string(buf);
}

}  // namespace vorl
