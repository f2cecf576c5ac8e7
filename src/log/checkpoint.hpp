// Checkpoints of the transparency log: a signed note whose body names the log (its origin), the
// size of its Merkle tree and the tree's root hash, signed by the log's key and cosigned by
// witnesses.
//
// The text form, byte for byte:
//
//   <origin>\n
//   <tree size in decimal, no leading zeros>\n
//   <base64 of the 32-byte root hash>\n
//   <extension line>\n ...               (optional, kept as read)
//   \n
//   — <key name> <base64(key ID || signature)>\n ...   (one line per signature, "— " is U+2014 and a space)
//
// The log's signature is Ed25519 over the body (everything before the blank line, final newline
// included); its key ID is the first 4 bytes of SHA-256(name || "\n" || 0x01 || public key). A
// witness's cosignature is Ed25519 over "cosignature/v1\ntime <unix seconds>\n" followed by the body;
// its line carries key ID || 8-byte big-endian time || signature, with the key ID taken over
// name || "\n" || 0x04 || public key. The verifier key string names a log key in one word:
// "<name>+<8 lower-case hex digits of the key ID>+<base64(0x01 || public key)>".
//
// Parsing is strict: text that does not have exactly this form is refused with a message that says
// what is wrong, so that a parsed checkpoint prints back to the very bytes it was read from.
// Signature lines by keys the reader does not know are kept and printed back as they were.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/hashing.hpp"
#include "signing/keystore.hpp"

namespace vorl {

// CheckpointError is why a checkpoint could not be read, made or verified.
struct CheckpointError {
  enum class Kind {
    Malformed,     // the note text, or an origin, name or extension given to sign, is not well-formed
    InvalidKey,    // a verifier key string or a public key is not well-formed
    NoSignature,   // the note carries no signature line by the key asked for
    BadSignature,  // the line by that key is there, and its signature does not verify
    Signing,       // the key store refused to sign (crypto holds its error)
  };
  Kind kind;
  std::string message;
  std::optional<CryptoError> crypto;

  bool operator==(const CheckpointError&) const = default;
};

// Limits of the reader: a note longer than kMaxNoteBytes, a line longer than kMaxNoteLineBytes
// (newline excluded) or more than kMaxNoteSignatures signature lines is refused.
inline constexpr std::size_t kMaxNoteBytes = 1 << 20;
inline constexpr std::size_t kMaxNoteLineBytes = 4096;
inline constexpr std::size_t kMaxNoteSignatures = 100;

// The algorithm bytes that key IDs and verifier keys are computed over.
inline constexpr std::uint8_t kNoteEd25519 = 0x01;
inline constexpr std::uint8_t kNoteCosignatureV1 = 0x04;

// note_key_id is the first 4 bytes of SHA-256(name || "\n" || algorithm || public key), read as a
// big-endian number.
std::uint32_t note_key_id(std::string_view name, std::uint8_t algorithm, const PublicKey& public_key);

// valid_key_name tells whether name may name a key: non-empty UTF-8 without Unicode white space
// and without '+'.
bool valid_key_name(std::string_view name);

// VerifierKey is a log's Ed25519 public key with the name its signature lines carry.
struct VerifierKey {
  std::string name;
  std::uint32_t key_id = 0;
  PublicKey public_key{};

  // for_key names public_key; InvalidKey if name is not a valid key name.
  static std::expected<VerifierKey, CheckpointError> for_key(std::string_view name, const PublicKey& public_key);
  // parse reads "<name>+<hex key ID>+<base64(0x01 || key)>"; InvalidKey saying what is wrong,
  // including a key ID that does not match the name and key.
  static std::expected<VerifierKey, CheckpointError> parse(std::string_view text);
  // text is the verifier key string.
  std::string text() const;

  bool operator==(const VerifierKey&) const = default;
};

// NoteSignature is one signature line: the key name, the key ID, and the bytes after the key ID
// (a 64-byte Ed25519 signature for a log key, time and signature for a cosignature, anything of at
// least one byte for a key this reader does not know).
struct NoteSignature {
  std::string name;
  std::uint32_t key_id = 0;
  std::vector<std::uint8_t> signature;

  // line is the signature line, newline included.
  std::string line() const;

  bool operator==(const NoteSignature&) const = default;
};

// Checkpoint is one signed checkpoint: its body and its signature lines, in the order read or added.
class Checkpoint {
 public:
  // parse reads a signed checkpoint note; Malformed with a message that names the fault (and the
  // line, counted from 1) when the text is not exactly of the form above. It checks no signature.
  static std::expected<Checkpoint, CheckpointError> parse(std::string_view text);

  // sign makes the checkpoint of a tree of size leaves with root hash root for the log named
  // origin, signed by key_store under key_name (the origin when not given). Malformed when origin,
  // key_name or an extension line cannot appear in a note; Signing when the store refuses. The
  // store signs the body once: a PKCS#11 token key signs here too.
  static std::expected<Checkpoint, CheckpointError> sign(std::string_view origin, std::uint64_t size,
                                                         const Hash& root, const KeyStore& key_store,
                                                         std::optional<std::string_view> key_name = std::nullopt,
                                                         const std::vector<std::string>& extensions = {});

  // cosign returns this checkpoint with the cosignature of the witness key in key_store, named
  // witness_name, at time (Unix seconds) added: replacing an earlier line by the same witness key,
  // else after the existing lines. Malformed for an invalid name or too many signatures, Signing when
  // the store refuses.
  std::expected<Checkpoint, CheckpointError> cosign(const KeyStore& key_store, std::string_view witness_name,
                                                    std::uint64_t time) const;

  // verify checks the log signature by key: NoSignature when no line has its name and key ID,
  // BadSignature when that line's signature does not verify over the body.
  std::expected<void, CheckpointError> verify(const VerifierKey& key) const;

  // verify_cosignature checks the cosignature of the witness public_key named witness_name and
  // returns the time it carries: NoSignature or BadSignature as verify; InvalidKey for a name that
  // cannot name a key.
  std::expected<std::uint64_t, CheckpointError> verify_cosignature(const PublicKey& public_key,
                                                                   std::string_view witness_name) const;

  const std::string& origin() const { return origin_; }
  std::uint64_t size() const { return size_; }
  const Hash& root_hash() const { return root_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  const std::vector<NoteSignature>& signatures() const { return signatures_; }

  // body is the signed text: the checkpoint's lines, each ending in a newline.
  const std::string& body() const { return body_; }
  // text is the whole signed note: body, blank line, signature lines.
  std::string text() const;

  bool operator==(const Checkpoint&) const = default;

 private:
  Checkpoint(std::string origin, std::uint64_t size, const Hash& root, std::vector<std::string> extensions);

  std::string origin_;
  std::uint64_t size_ = 0;
  Hash root_{};
  std::vector<std::string> extensions_;
  std::string body_;
  std::vector<NoteSignature> signatures_;
};

// cosignature_message is what a witness signs: "cosignature/v1\ntime <time>\n" followed by body.
std::string cosignature_message(std::uint64_t time, std::string_view body);

}  // namespace vorl
