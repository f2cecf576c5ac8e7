// The audit log's entry: an action, its integrity proof and the decision taken, tied into a hash
// chain; the log's error kinds and limits; and the reader's entry points (reader.cpp drives the JSON
// reader, reader_engine.cpp enforces the format, schema.hpp describes the records).
//
// The reader checks the whole format as it streams: integers where integers belong (no sign,
// fraction or exponent), byte values 0..255, exactly 32 bytes in hashes and nonces, every record in
// object form (keys in any order, unknown keys skipped, none repeated) or array form (values in
// field order, exact count), the spellings of every variant, and valid UTF-8 without lone
// surrogates. A log that breaks any rule is refused whole, with a description that names the entry,
// the field and the line and column where the fault was found.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/hashing.hpp"
#include "signing/keystore.hpp"
#include "records/proof.hpp"

namespace vorl {

// AuditEntry is one link of the log: the action, the proof issued for it and the decision, stamped
// with the entry's position and time, linked to the entry before it by prev_hash, carrying its own
// chain hash, its signature and the public key that made it. Fields are in the order of the entry's
// array form, which has no signer: only the object form carries one.
struct AuditEntry {
  std::uint64_t index = 0;
  std::uint64_t timestamp = 0;
  Action action;
  IntegrityProof proof;
  Decision decision;
  Hash prev_hash{};
  Hash current_hash{};
  std::vector<std::uint8_t> signature;
  std::optional<PublicKey> signer;

  bool operator==(const AuditEntry&) const = default;
};

// AuditLogError is why the audit log could not be read or checked.
struct AuditLogError {
  // Io: the log file could not be opened, locked, written or synced, or it changed under the logger;
  // text is the operating system's error text or says what happened.
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  // Parse: the content is not a valid log, or reading it failed midway; description says where and
  // what.
  struct Parse {
    std::string description;
    bool operator==(const Parse&) const = default;
  };
  // ChainBroken: the entry at position index breaks the chain: its prev_hash, its recomputed chain
  // hash or its index is not what it must be. expected is what the entries and fields give, found
  // is what the entry holds.
  struct ChainBroken {
    std::uint64_t index;
    Hash expected;
    Hash found;
    bool operator==(const ChainBroken&) const = default;
  };
  // InvalidSignature: the signature of the entry at index does not verify.
  struct InvalidSignature {
    std::uint64_t index;
    std::optional<PublicKey> signer;  // the key the entry names, if any
    bool operator==(const InvalidSignature&) const = default;
  };
  // UntrustedSigner: the entry at index is signed by a key outside the trusted set (signer, as the
  // entry names it), or names no signer and verifies under none of the trusted keys.
  struct UntrustedSigner {
    std::uint64_t index;
    std::optional<PublicKey> signer;
    bool operator==(const UntrustedSigner&) const = default;
  };
  // ProofMismatch: the proof the entry at index embeds is not signed by a trusted genome key
  // (foreign_action false), or was issued for another action than the entry's.
  struct ProofMismatch {
    std::uint64_t index;
    bool foreign_action;
    Hash proof_action_hash;
    Hash entry_action_hash;
    bool operator==(const ProofMismatch&) const = default;
  };
  // Crypto: the key store refused an operation on the log's behalf.
  struct Crypto {
    CryptoError error;
    bool operator==(const Crypto&) const = default;
  };
  // Unconfirmed: the entry is in the log, but a step after writing it failed, so its durability or
  // the file's state is not known; text says which step. The entry must not be appended again.
  struct Unconfirmed {
    std::string text;
    bool operator==(const Unconfirmed&) const = default;
  };
  // Interrupted: a wait for the log's lock was interrupted by a signal whose handler asked to stop
  // (the Python layer has its exception set already); nothing was written.
  struct Interrupted {
    bool operator==(const Interrupted&) const = default;
  };

  // Stopped: the caller's progress callback asked to stop the check after done entries; the caller
  // knows why (in Python, the exception the callback raised).
  struct Stopped {
    std::uint64_t done;
    bool operator==(const Stopped&) const = default;
  };

  // NotExtended: the log is not an extension of a checkpoint kept from it: text says what was found
  // ("log has 3 entries, fewer than the checkpoint's 5").
  struct NotExtended {
    std::string text;
    bool operator==(const NotExtended&) const = default;
  };

  std::variant<Io, Parse, ChainBroken, InvalidSignature, Crypto, UntrustedSigner, ProofMismatch, Unconfirmed,
               Interrupted, Stopped, NotExtended>
      kind;

  // message is the text of the raised exception: "IO error in audit log: <text>", "Serialization
  // error in audit log: <description>", "Audit chain integrity broken at index N: expected [1, 2,
  // ...], found [...]", "Invalid signature at audit log index N", "Cryptographic error in audit
  // log: <kind text>", "Untrusted signer at audit log index N: signed by <64 hex>, which is not a
  // trusted key" (or "...: the entry names no signer and no trusted key verifies its signature"),
  // "Forged proof at audit log index N: the proof is not signed by a trusted genome key", "Forged
  // proof at audit log index N: the proof was issued for action hash <hex>, the entry's action hashes
  // to <hex>", "IO error in audit log: written, but not confirmed on disk: <text>", "interrupted",
  // "Audit log check stopped after N entries", or a NotExtended's text.
  std::string message() const;

  bool operator==(const AuditLogError&) const = default;
};

// kAuditLogReadBufferSize is the size of the one buffer a log file is streamed through.
inline constexpr std::size_t kAuditLogReadBufferSize = 8192;

// Limits that keep a hostile or damaged file from costing unbounded memory, each far above what a
// real log holds. kMaxJsonStringBytes bounds one string or key as written in the text (escapes
// counted as written); kMaxEntryBytes bounds the text of one entry; kMaxLogTailBytes bounds what may
// follow a log's last entry (whitespace, the closing bracket, whitespace), which an append saves
// before it overwrites it.
inline constexpr std::size_t kMaxJsonStringBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxEntryBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxLogTailBytes = std::size_t{64} << 10;

// parse_audit_log parses a complete log held in memory: one JSON array of entries, then nothing but
// whitespace. It refuses the whole text with a Parse error at the first fault. Entry numbers in
// the description count from 0 in file order, whatever the entries' own "index" says.
[[nodiscard]] std::expected<std::vector<AuditEntry>, AuditLogError> parse_audit_log(std::string_view text);

// load_audit_log reads the log file at path. A path whose metadata cannot be read (typically: it
// does not exist) gives an empty log and nothing is created. A path that exists but cannot be
// opened read-only gives Io. Otherwise the file is parsed as parse_audit_log does, streamed through
// one buffer of kAuditLogReadBufferSize bytes; a read error midway is a Parse error. A path holding
// a NUL character names no file and so gives an empty log. The file is read under a shared lock,
// after any append in progress; loading never writes, and an interrupted append is read as the log
// was before it (journal.hpp).
[[nodiscard]] std::expected<std::vector<AuditEntry>, AuditLogError> load_audit_log(std::string_view path);

// parse_proof_json reads a text holding one integrity proof in the log's proof record form (object
// or array), then nothing but whitespace, with the same checks as the log reader. A fault gives the
// reader's description of it, located in the text.
[[nodiscard]] std::expected<IntegrityProof, std::string> parse_proof_json(std::string_view text);

}  // namespace vorl
