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
#include <variant>

#include "records/platform.hpp"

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
  Token,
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

using SecretKey = std::array<std::uint8_t, 64>;  // seed || public key, as RFC 8032 stores it

// HedgedNonce derives the per-signature secret nonce from SHA-512(noise || expanded key || data).
// The noise makes every nonce fresh, which defeats fault attacks on deterministic signing; the
// expanded key keeps the nonce secret and unique even if the random source is weak.
struct HedgedNonce {
  std::span<const std::uint8_t, 16> noise;
};

// Rfc8032Nonce derives the nonce from SHA-512(second half of the expanded key || data), RFC 8032's
// deterministic nonce. Only tests use it, to check the signer against RFC 8032's known answers.
struct Rfc8032Nonce {};

using NonceDerivation = std::variant<HedgedNonce, Rfc8032Nonce>;

// ed25519_sign computes an RFC 8032 Ed25519 signature of data under secret_key, with the nonce
// derived as nonce says. Apart from the nonce every step is RFC 8032's, so the result verifies under
// standard verification. Temporary secrets are wiped before it returns.
[[nodiscard]] Signature ed25519_sign(const SecretKey& secret_key, const NonceDerivation& nonce,
                                     std::span<const std::uint8_t> data);

// alert_verify_after_sign_failure reports on standard error, through platform, a signature that did
// not verify under public_key right after it was made: the "[VORL_DAVEDA_CRITICAL_FAULT]" alert with
// the first 8 bytes of the data's SHA-256, the signature and the key, and the time.
void alert_verify_after_sign_failure(Platform& platform, std::span<const std::uint8_t> data,
                                     const Signature& rejected, const PublicKey& public_key);

// SoftwareKeyStore is the KeyStore that holds its key pair in process memory. It signs with a hedged
// nonce, guarded before by a constant-time key-consistency check and after by verifying its own
// signature; with fort_knox set, either guard's failure is reported on standard error.
class SoftwareKeyStore : public KeyStore {
 public:
  // generate creates a store with a fresh key pair from 32 random seed bytes, fort_knox set. The
  // store keeps using platform (signing noise, alert times and texts), so platform must outlive it.
  static std::unique_ptr<SoftwareKeyStore> generate(Platform& platform = system_platform());

  // from_parts builds a store from explicit keys. It exists for tests, which use it to build a
  // store whose public key does not match its secret key; generate is the only way in production.
  static std::unique_ptr<SoftwareKeyStore> from_parts(const SecretKey& secret_key, const PublicKey& public_key,
                                                      bool fort_knox, Platform& platform);

  SoftwareKeyStore(const SoftwareKeyStore&) = delete;
  SoftwareKeyStore& operator=(const SoftwareKeyStore&) = delete;

  // ~SoftwareKeyStore wipes the secret key.
  ~SoftwareKeyStore() override;

  // sign, verify, public_key and describe behave as KeyStore says; describe's label is "ed25519-hedged".
  [[nodiscard]] std::expected<Signature, CryptoError> sign(std::span<const std::uint8_t> data) const override;
  [[nodiscard]] std::expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                                        std::span<const std::uint8_t> signature) const override;
  PublicKey public_key() const override;
  std::string describe() const override;

 protected:
  // SoftwareKeyStore is protected so that only the factories above and test subclasses create one.
  SoftwareKeyStore(const SecretKey& secret_key, const PublicKey& public_key, bool fort_knox, Platform& platform);

  // hedged_signature is the signing step between the two guards. It is virtual only so that a test
  // subclass can corrupt its result and watch verify-after-sign refuse it.
  virtual Signature hedged_signature(std::span<const std::uint8_t, 16> noise,
                                     std::span<const std::uint8_t> data) const;

 private:
  [[nodiscard]] bool keys_consistent() const;
  void alert_key_mismatch() const;
  void alert_fault_attack(std::span<const std::uint8_t> data, const Signature& rejected) const;

  SecretKey secret_key_;
  PublicKey public_key_;  // a second copy, checked against the one inside secret_key_ before signing
  bool fort_knox_;
  Platform& platform_;
};

}  // namespace vorl
