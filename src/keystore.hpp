// KeyStore: one Ed25519 key pair held in memory, signing with a key-consistency guard and
// verify-after-sign, and verification. CryptoError is the error value of signing and verification,
// reused by other units for their own state failures (InvalidState).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform.hpp"

namespace vorl {

enum class CryptoErrorKind {
  KeyGeneration,
  SigningFailed,
  VerificationFailed,
  InvalidSignature,
  InvalidKeyFormat,
  KeyMismatch,
  FaultAttack,
  InvalidState,
};

// CryptoError carries a kind and, for the kinds that have one, a detail text.
struct CryptoError {
  CryptoErrorKind kind;
  std::string detail;

  // kind_text is the text used inside the system, behind another unit's prefix
  // ("Failed to sign data: ...", "Invalid signature", ...).
  std::string kind_text() const;
  // python_text is the CryptoError message when the error is raised directly
  // ("Signature generation failed: ...", "Invalid cryptographic signature detected", ...).
  std::string python_text() const;

  bool operator==(const CryptoError&) const = default;
};

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// KeyStore is the interface every signing owner holds its keys through.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // sign returns a 64-byte signature of data, or KeyMismatch / FaultAttack.
  [[nodiscard]] virtual std::expected<Signature, CryptoError> sign(std::span<const std::uint8_t> data) const = 0;

  // verify checks signature over data with this store's public key: VerificationFailed("Invalid
  // signature") when the signature is not 64 bytes long, InvalidSignature for any other failure.
  [[nodiscard]] virtual std::expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                                                std::span<const std::uint8_t> signature) const = 0;

  // public_key returns a copy of the 32-byte public key.
  virtual PublicKey public_key() const = 0;

  // describe names the store: "SoftwareKeyStore(<label>:<16 hex of the public key>:FortKnox:ENABLED)".
  virtual std::string describe() const = 0;
};

// verify_ed25519 is plain RFC 8032 verification under an explicit public key, with the same two
// error kinds as KeyStore::verify.
[[nodiscard]] std::expected<void, CryptoError> verify_ed25519(const PublicKey& public_key,
                                                              std::span<const std::uint8_t> data,
                                                              std::span<const std::uint8_t> signature);

}  // namespace vorl
