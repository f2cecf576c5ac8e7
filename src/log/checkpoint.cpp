/*
 * Builds, parses, signs, cosigns and verifies checkpoint notes. A note is a body holding an
 * origin, a decimal tree size, a base64 root hash and any extension lines, then a blank line, then
 * signature lines of the form "em dash, space, key name, space, base64 of a 4-byte key ID and the
 * signature". A Checkpoint builds its body_ once with make_body, from its own fields. sign,
 * verify, cosign and verify_cosignature all work over those body_ bytes; cosignatures sign
 * cosignature_message of a time and the body. Parsing and key checks accept only one spelling of
 * each value, so any text that is accepted rebuilds to the same bytes.
 */
#include "log/checkpoint.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace vorl {
namespace {

// The prefix every signature line must start with and that NoteSignature::line writes;
// remove_prefix drops all of its bytes.
constexpr std::string_view kEmDashSpace = "\xE2\x80\x94 ";  // U+2014 and a space
// The start of a cosignature message; cosignature_message appends the decimal time, a newline and
// the body.
constexpr std::string_view kCosignatureHeader = "cosignature/v1\ntime ";
// A decoded signature line starts with a 4-byte big-endian key ID; a cosignature's signature bytes
// are an 8-byte time followed by a 64-byte Ed25519 signature.
constexpr std::size_t kKeyIdBytes = 4;
constexpr std::size_t kTimeBytes = 8;
constexpr std::size_t kEd25519SignatureBytes = 64;

// Errors from parsing carry no nested signing error, hence std::nullopt.
CheckpointError malformed(std::string text) {
  return {CheckpointError::Kind::Malformed, "Malformed checkpoint: " + std::move(text), std::nullopt};
}

CheckpointError invalid_key(std::string text) {
  return {CheckpointError::Kind::InvalidKey, "Invalid verifier key: " + std::move(text), std::nullopt};
}

std::string line_text(std::size_t line) { return "line " + std::to_string(line) + ": "; }

// utf8_sequence_length returns the length of the well-formed UTF-8 sequence at the start of text
// (no overlong forms, no surrogates, nothing past U+10FFFF), or 0 if there is none.
std::size_t utf8_sequence_length(std::string_view text) {
  // text must not be empty, since byte(0) is read unconditionally; each caller passes a suffix
  // that starts before the end of its text.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length;
  // The narrowed second-byte ranges refuse overlong and out-of-range forms. E0 with low A0 refuses
  // E0 80 80 (an overlong U+0000). ED with high 9F refuses surrogates. F0 with low 90 refuses
  // overlong four-byte forms. F4 with high 8F refuses anything past U+10FFFF. C0, C1, F5 to FF and
  // bare continuation bytes fall to the else branch and give 0.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of text fails here, before any byte past the end is read.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// first_invalid_utf8 is the offset of the first byte of text that does not start a well-formed
// UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  // The walk steps a whole sequence at a time, so continuation bytes are checked only as part of
  // their leading byte; a stray continuation byte is reported at its own offset.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

// Works on bytes, so it catches the ASCII controls and DEL; bytes from 0x80 up are parts of UTF-8
// sequences and are left to the UTF-8 checks.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// decode_code_point reads the well-formed sequence of the given length at the start of text.
char32_t decode_code_point(std::string_view text, std::size_t length) {
  // length must come from utf8_sequence_length. The masks drop the length bits of the first byte
  // and the 10 prefix of each continuation byte; for example, C3 A9 gives (0x03 << 6) | 0x29 =
  // 0xE9.
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// is_unicode_space: the white space of Unicode (category Zs, the line and paragraph separators, and
// the ASCII and Latin-1 spacing controls).
bool is_unicode_space(char32_t c) {
  // valid_key_name uses this to refuse any space in a name, because a space separates the key name
  // from the base64 in a signature line.
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// valid_line tells whether text may be one line of a note body: non-empty, well-formed UTF-8
// without control characters (the newline among them).
bool valid_line(std::string_view text) {
  // Also caps the line at kMaxNoteLineBytes, the same limit Checkpoint::parse applies to each line
  // it reads.
  return !text.empty() && text.size() <= kMaxNoteLineBytes && first_invalid_utf8(text) == std::string_view::npos &&
         std::none_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // sodium_base64_ENCODED_LEN counts room for the NUL that sodium_bin2base64 writes, so the string
  // is trimmed by one afterwards.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// decode_base64 reads standard, padded base64 in its one canonical spelling: a text that decodes
// but is not what encoding its bytes gives (unused bits set) is refused, so that no two texts
// stand for the same bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Padded base64 always comes in groups of 4 characters, so other lengths fail early. An empty
  // text is refused, so nothing decodes to zero bytes. 3 bytes per group is the most a padded text
  // can give.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // With no characters to ignore, end must reach the end of text; any trailing character that is
  // not base64 makes the decode fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  // Re-encoding catches set unused bits. For example, "AB==" decodes to the single byte 00, but
  // encoding that byte gives "AA==", so "AB==" is refused.
  if (base64(out) != text) return std::nullopt;
  return out;
}

// The key ID is written most significant byte first, so 0x01020304 becomes "01020304", matching
// the order read_be32 reads.
std::string hex8(std::uint32_t key_id) {
  std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(key_id >> 24), static_cast<std::uint8_t>(key_id >> 16),
                                    static_cast<std::uint8_t>(key_id >> 8), static_cast<std::uint8_t>(key_id)};
  return to_hex(bytes);
}

// Reads the first four bytes as big-endian; callers make sure there are at least four.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// parse_size reads a tree size: decimal digits, no sign, no leading zero (but "0" itself).
std::expected<std::uint64_t, CheckpointError> parse_size(std::string_view text) {
  // Only digits pass, so "", "+5", "-5" and " 5" are refused before from_chars sees them.
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::unexpected(malformed(line_text(2) + "the tree size is not a decimal number"));
  // "0" is allowed but "007" is not, so each size has exactly one spelling and make_body's
  // std::to_string reproduces it.
  if (text.size() > 1 && text[0] == '0') {
    return std::unexpected(malformed(line_text(2) + "the tree size has a leading zero"));
  }
  std::uint64_t size = 0;
  // A value above 2^64-1, such as "18446744073709551616", makes from_chars report an out-of-range
  // error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(malformed(line_text(2) + "the tree size does not fit in 64 bits"));
  }
  return size;
}

// parse_signature_line reads one signature line (newline excluded), number line of the note.
std::expected<NoteSignature, CheckpointError> parse_signature_line(std::string_view text, std::size_t line) {
  if (!text.starts_with(kEmDashSpace)) {
    return std::unexpected(malformed(line_text(line) + "a signature line must start with an em dash and a space"));
  }
  text.remove_prefix(kEmDashSpace.size());
  // The first space splits the line. Names cannot hold a space and base64 has none, so a second
  // space ends up in encoded and fails decoding.
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    return std::unexpected(malformed(line_text(line) + "a signature line needs a key name, a space and a signature"));
  }
  std::string_view name = text.substr(0, space);
  std::string_view encoded = text.substr(space + 1);
  if (!valid_key_name(name)) return std::unexpected(malformed(line_text(line) + "the key name is not valid"));
  std::optional<std::vector<std::uint8_t>> bytes = decode_base64(encoded);
  if (!bytes) return std::unexpected(malformed(line_text(line) + "the signature is not valid base64"));
  // More than 4 bytes are required so that something follows the key ID; the exact signature
  // length is checked later by verify and verify_cosignature.
  if (bytes->size() <= kKeyIdBytes) {
    return std::unexpected(malformed(line_text(line) + "the signature is too short to hold a key ID"));
  }
  return NoteSignature{std::string(name), read_be32(*bytes),
                       std::vector<std::uint8_t>(bytes->begin() + kKeyIdBytes, bytes->end())};
}

// Each body line ends with a newline, so the body's last byte is a newline; text() adds one more
// newline to make the blank line.
std::string make_body(std::string_view origin, std::uint64_t size, const Hash& root,
                      const std::vector<std::string>& extensions) {
  std::string body;
  body.append(origin).append("\n").append(std::to_string(size)).append("\n").append(base64(root)).append("\n");
  for (const std::string& line : extensions) body.append(line).append("\n");
  return body;
}

// signed_by finds the signature line of name with key_id.
const NoteSignature* signed_by(const std::vector<NoteSignature>& signatures, std::string_view name,
                               std::uint32_t key_id) {
  // A match needs both the name and the key ID. The first match is returned; parse and cosign keep
  // at most one line per pair.
  auto found = std::find_if(signatures.begin(), signatures.end(),
                            [&](const NoteSignature& s) { return s.name == name && s.key_id == key_id; });
  return found == signatures.end() ? nullptr : &*found;
}

// Views the text's bytes without copying, so the span is valid only while that text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The key ID is the first 4 bytes, big-endian, of SHA-256 over the name, a newline, the algorithm
// byte and the key. kNoteEd25519 and kNoteCosignatureV1 give one name and key two different IDs,
// so signed_by keeps a key's note signature apart from its cosignature.
std::uint32_t note_key_id(std::string_view name, std::uint8_t algorithm, const PublicKey& public_key) {
  Sha256 hasher;
  hasher.update(name);
  const std::array<std::uint8_t, 2> separator{'\n', algorithm};
  hasher.update(separator);
  hasher.update(public_key);
  return read_be32(hasher.finish());
}

bool valid_key_name(std::string_view name) {
  // Names are refused if they contain '+' (the separator in VerifierKey text), white space (the
  // separator in signature lines) or control characters, including DEL.
  if (name.empty() || name.size() > kMaxNoteLineBytes) return false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t length = utf8_sequence_length(name.substr(i));
    if (length == 0) return false;
    char32_t c = decode_code_point(name.substr(i), length);
    if (c == U'+' || c < 0x20 || c == 0x7F || is_unicode_space(c)) return false;
    i += length;
  }
  return true;
}

// ---- VerifierKey

std::expected<VerifierKey, CheckpointError> VerifierKey::for_key(std::string_view name, const PublicKey& public_key) {
  // The stored key ID is computed with kNoteEd25519, the algorithm byte that parse checks for and
  // text writes.
  if (!valid_key_name(name)) return std::unexpected(invalid_key("the key name is not valid"));
  return VerifierKey{std::string(name), note_key_id(name, kNoteEd25519, public_key), public_key};
}

std::expected<VerifierKey, CheckpointError> VerifierKey::parse(std::string_view text) {
  // The name holds no '+' and the key ID is 8 digits; base64 may hold '+', so it is what is left.
  std::size_t plus = text.find('+');
  if (plus == std::string_view::npos || text.size() < plus + 10 || text[plus + 9] != '+') {
    return std::unexpected(invalid_key("expected <name>+<8 hex digits of the key ID>+<base64 key>"));
  }
  std::string_view name = text.substr(0, plus);
  std::string_view id_text = text.substr(plus + 1, 8);
  std::string_view key_text = text.substr(plus + 10);
  if (!valid_key_name(name)) return std::unexpected(invalid_key("the key name is not valid"));
  bool hex = std::all_of(id_text.begin(), id_text.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::unexpected(invalid_key("the key ID is not 8 lower-case hex digits"));
  std::optional<std::vector<std::uint8_t>> key = decode_base64(key_text);
  if (!key) return std::unexpected(invalid_key("the key is not valid base64"));
  // A decoded key must be 33 bytes: the algorithm byte kNoteEd25519 followed by the 32-byte
  // Ed25519 public key.
  if (key->size() != 1 + sizeof(PublicKey) || (*key)[0] != kNoteEd25519) {
    return std::unexpected(invalid_key("the key is not an Ed25519 key (0x01 and 32 bytes)"));
  }
  VerifierKey out{std::string(name), 0, {}};
  std::copy(key->begin() + 1, key->end(), out.public_key.begin());
  out.key_id = note_key_id(name, kNoteEd25519, out.public_key);
  // The key ID is recomputed from the name and key, so a text whose stated ID does not match them
  // is refused rather than taken as given.
  if (hex8(out.key_id) != id_text) return std::unexpected(invalid_key("the key ID does not match the name and key"));
  return out;
}

std::string VerifierKey::text() const {
  // The inverse of parse: the algorithm byte and the key in base64, with the name and the 8 hex
  // digits of the ID in front.
  std::array<std::uint8_t, 1 + sizeof(PublicKey)> key{kNoteEd25519};
  std::copy(public_key.begin(), public_key.end(), key.begin() + 1);
  return name + "+" + hex8(key_id) + "+" + base64(key);
}

// ---- NoteSignature

std::string NoteSignature::line() const {
  // The same layout parse_signature_line reads: the 4-byte big-endian key ID, then the signature
  // bytes, all in base64 after the em dash prefix, ending with a newline.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(key_id >> 24), static_cast<std::uint8_t>(key_id >> 16),
                                  static_cast<std::uint8_t>(key_id >> 8), static_cast<std::uint8_t>(key_id)};
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  return std::string(kEmDashSpace) + name + " " + base64(bytes) + "\n";
}

// ---- Checkpoint

Checkpoint::Checkpoint(std::string origin, std::uint64_t size, const Hash& root, std::vector<std::string> extensions)
    : origin_(std::move(origin)),
      size_(size),
      root_(root),
      extensions_(std::move(extensions)),
      body_(make_body(origin_, size_, root_, extensions_)) {}

std::expected<Checkpoint, CheckpointError> Checkpoint::parse(std::string_view text) {
  // The size cap comes first, so every later scan is bounded by kMaxNoteBytes.
  if (text.size() > kMaxNoteBytes) {
    return std::unexpected(malformed("the note is longer than " + std::to_string(kMaxNoteBytes) + " bytes"));
  }
  // UTF-8 is checked once for the whole note; the per-line checks below look only at length and
  // control characters.
  if (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    return std::unexpected(malformed("not valid UTF-8 (byte " + std::to_string(bad) + ")"));
  }
  // blank is the offset of the first pair of newlines; its first newline ends the last body line.
  std::size_t blank = text.find("\n\n");
  if (blank == std::string_view::npos) {
    return std::unexpected(malformed("no blank line between the body and the signatures"));
  }
  // Because the text ends with a newline, the find in the split loop always finds one and never
  // returns npos, and no empty piece follows the last line.
  if (!text.ends_with('\n')) return std::unexpected(malformed("the last line does not end with a newline"));

  // Every line, newline excluded, with its number counted from 1.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    std::size_t number = lines.size() + 1;
    if (line.size() > kMaxNoteLineBytes) {
      return std::unexpected(
          malformed(line_text(number) + "longer than " + std::to_string(kMaxNoteLineBytes) + " bytes"));
    }
    // Newlines have already been split off, so any control character left, a tab for example, is
    // refused.
    if (std::any_of(line.begin(), line.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
      return std::unexpected(malformed(line_text(number) + "a control character"));
    }
    lines.push_back(line);
    start = end + 1;
  }

  // The body ends at the first blank line; no body line is empty but the origin of a note that
  // starts with a newline.
  std::size_t body_lines = static_cast<std::size_t>(std::count(text.begin(), text.begin() + blank + 1, '\n'));
  // body_lines counts the newlines up to the first one of the pair. For "o\n5\nR\n\n...", blank is
  // 5, and the newlines at 1, 3 and 5 give 3 body lines. A text starting with "\n\n" gives an
  // empty origin and is refused here.
  if (lines[0].empty()) return std::unexpected(malformed(line_text(1) + "the origin is empty"));
  // Fewer than 3 body lines means the size or the root is missing; past this check, lines[1] and
  // lines[2] exist.
  if (body_lines < 3) {
    return std::unexpected(malformed("the body must hold an origin, a tree size and a root hash, each on a line"));
  }
  auto size = parse_size(lines[1]);
  if (!size) return std::unexpected(size.error());
  std::optional<std::vector<std::uint8_t>> root_bytes = decode_base64(lines[2]);
  if (!root_bytes || root_bytes->size() != sizeof(Hash)) {
    return std::unexpected(malformed(line_text(3) + "the root hash is not the base64 of 32 bytes"));
  }
  Hash root;
  std::copy(root_bytes->begin(), root_bytes->end(), root.begin());
  Checkpoint checkpoint(std::string(lines[0]), *size, root,
                        std::vector<std::string>(lines.begin() + 3, lines.begin() + body_lines));

  // lines[body_lines] is the blank line; the signature lines follow it.
  if (lines.size() == body_lines + 1) return std::unexpected(malformed("no signature lines after the blank line"));
  // The signature lines are every line after the body and the one blank line.
  if (lines.size() - body_lines - 1 > kMaxNoteSignatures) {
    return std::unexpected(malformed("more than " + std::to_string(kMaxNoteSignatures) + " signatures"));
  }
  for (std::size_t i = body_lines + 1; i < lines.size(); ++i) {
    // A second empty line, including one from a note ending in two newlines, is refused here, so
    // the separator stays the only blank line.
    if (lines[i].empty()) return std::unexpected(malformed(line_text(i + 1) + "an empty line among the signatures"));
    auto signature = parse_signature_line(lines[i], i + 1);
    if (!signature) return std::unexpected(signature.error());
    // Duplicate lines with the same name and key ID are refused, which keeps lookups through
    // signed_by unambiguous.
    if (signed_by(checkpoint.signatures_, signature->name, signature->key_id) != nullptr) {
      return std::unexpected(malformed(line_text(i + 1) + "a second signature by the same key"));
    }
    checkpoint.signatures_.push_back(std::move(*signature));
  }
  return checkpoint;
}

std::expected<Checkpoint, CheckpointError> Checkpoint::sign(std::string_view origin, std::uint64_t size,
                                                            const Hash& root, const KeyStore& key_store,
                                                            std::optional<std::string_view> key_name,
                                                            const std::vector<std::string>& extensions) {
  // The same rules parse applies to the origin and extension lines are checked here, before
  // anything is signed.
  if (!valid_line(origin)) {
    return std::unexpected(malformed("the origin must be one non-empty line of UTF-8 without control characters"));
  }
  // The key name defaults to the origin. The origin passed valid_line but may still hold a space
  // or '+', so it is checked again as a key name.
  std::string_view name = key_name.value_or(origin);
  if (!valid_key_name(name)) {
    return std::unexpected(malformed("the key name must be non-empty UTF-8 without white space or '+'"));
  }
  for (const std::string& line : extensions) {
    if (!valid_line(line)) {
      return std::unexpected(
          malformed("an extension line must be one non-empty line of UTF-8 without control characters"));
    }
  }
  Checkpoint checkpoint(std::string(origin), size, root, extensions);
  // Only body_ is signed, never the signature lines; the key ID comes from the store's public key
  // with kNoteEd25519.
  auto signature = key_store.sign(bytes_of(checkpoint.body_));
  if (!signature) {
    return std::unexpected(CheckpointError{CheckpointError::Kind::Signing,
                                           "Could not sign the checkpoint: " + signature.error().kind_text(),
                                           signature.error()});
  }
  checkpoint.signatures_.push_back(NoteSignature{std::string(name),
                                                 note_key_id(name, kNoteEd25519, key_store.public_key()),
                                                 std::vector<std::uint8_t>(signature->begin(), signature->end())});
  return checkpoint;
}

std::expected<Checkpoint, CheckpointError> Checkpoint::cosign(const KeyStore& key_store, std::string_view witness_name,
                                                              std::uint64_t time) const {
  if (!valid_key_name(witness_name)) {
    return std::unexpected(malformed("the witness name must be non-empty UTF-8 without white space or '+'"));
  }
  // The cosignature algorithm byte gives the same key a different ID from its note-signing ID.
  std::uint32_t key_id = note_key_id(witness_name, kNoteCosignatureV1, key_store.public_key());
  const NoteSignature* earlier = signed_by(signatures_, witness_name, key_id);
  // Replacing an earlier cosignature by the same name and key does not grow the list, so the limit
  // applies only to new lines.
  if (earlier == nullptr && signatures_.size() >= kMaxNoteSignatures) {
    return std::unexpected(malformed("more than " + std::to_string(kMaxNoteSignatures) + " signatures"));
  }
  // The signed message binds the time to the body, so the time cannot be changed without breaking
  // the signature.
  std::string message = cosignature_message(time, body_);
  auto signature = key_store.sign(bytes_of(message));
  if (!signature) {
    return std::unexpected(CheckpointError{CheckpointError::Kind::Signing,
                                           "Could not cosign the checkpoint: " + signature.error().kind_text(),
                                           signature.error()});
  }
  NoteSignature line{std::string(witness_name), key_id, {}};
  // The time goes in as 8 big-endian bytes ahead of the signature; a time of 1 gives seven zero
  // bytes and then 01.
  for (int shift = 56; shift >= 0; shift -= 8) line.signature.push_back(static_cast<std::uint8_t>(time >> shift));
  line.signature.insert(line.signature.end(), signature->begin(), signature->end());

  // The copy leaves *this unchanged. earlier points into this->signatures_, and its offset indexes
  // the same position in the copy.
  Checkpoint out = *this;
  if (earlier != nullptr) {
    out.signatures_[static_cast<std::size_t>(earlier - signatures_.data())] = std::move(line);
  } else {
    out.signatures_.push_back(std::move(line));
  }
  return out;
}

std::expected<void, CheckpointError> Checkpoint::verify(const VerifierKey& key) const {
  // A cosignature by the same key has a different key ID, so only a note signature can be found
  // here.
  const NoteSignature* line = signed_by(signatures_, key.name, key.key_id);
  if (line == nullptr) {
    return std::unexpected(CheckpointError{CheckpointError::Kind::NoSignature,
                                           "Checkpoint has no signature by " + key.name + "+" + hex8(key.key_id),
                                           std::nullopt});
  }
  // Checking the size first makes a signature of the wrong length fail as BadSignature without
  // calling verify_ed25519.
  if (line->signature.size() != kEd25519SignatureBytes ||
      !verify_ed25519(key.public_key, bytes_of(body_), line->signature)) {
    return std::unexpected(CheckpointError{CheckpointError::Kind::BadSignature,
                                           "Checkpoint signature by " + key.name + " does not verify", std::nullopt});
  }
  return {};
}

std::expected<std::uint64_t, CheckpointError> Checkpoint::verify_cosignature(const PublicKey& public_key,
                                                                             std::string_view witness_name) const {
  if (!valid_key_name(witness_name)) return std::unexpected(invalid_key("the witness name is not valid"));
  std::uint32_t key_id = note_key_id(witness_name, kNoteCosignatureV1, public_key);
  const NoteSignature* line = signed_by(signatures_, witness_name, key_id);
  if (line == nullptr) {
    return std::unexpected(CheckpointError{
        CheckpointError::Kind::NoSignature,
        "Checkpoint has no cosignature by " + std::string(witness_name) + "+" + hex8(key_id), std::nullopt});
  }
  CheckpointError bad{CheckpointError::Kind::BadSignature,
                      "Cosignature by " + std::string(witness_name) + " does not verify", std::nullopt};
  // A cosignature must be exactly 72 bytes: 8 of time and 64 of signature.
  if (line->signature.size() != kTimeBytes + kEd25519SignatureBytes) return std::unexpected(bad);
  std::uint64_t time = 0;
  // The first 8 bytes are read back as the big-endian time that cosign wrote.
  for (std::size_t i = 0; i < kTimeBytes; ++i) time = (time << 8) | line->signature[i];
  std::string message = cosignature_message(time, body_);
  // The time is rebuilt into the same message cosign signed; the verified time is returned to the
  // caller.
  if (!verify_ed25519(public_key, bytes_of(message), std::span(line->signature).subspan(kTimeBytes))) {
    return std::unexpected(bad);
  }
  return time;
}

std::string Checkpoint::text() const {
  // body_ ends with a newline, so one more newline makes the blank line; each signature line
  // brings its own newline, which gives the layout parse reads.
  std::string out = body_ + "\n";
  for (const NoteSignature& signature : signatures_) out += signature.line();
  return out;
}

// The message is the header, the decimal time, a newline and the body bytes exactly as held in
// body_.
std::string cosignature_message(std::uint64_t time, std::string_view body) {
  std::string message(kCosignatureHeader);
  message.append(std::to_string(time)).append("\n").append(body);
  return message;
}

}  // namespace vorl
