/*
 * Implements Ed25519 signing and verification over libsodium, plus a key store that wraps signing
 * in guards. ed25519_sign expands the seed, hashes the nonce input and the data into r, computes R
 * = r*B and then S = r + k*a, keeping each secret intermediate in a Wiped so it is zeroed on every
 * exit, including a throw. SoftwareKeyStore::sign first checks that its public key matches the
 * copy inside the secret key, then draws 16 noise bytes from the platform, signs through the
 * overridable hedged_signature, and verifies the result before returning it. Each guard failure
 * returns an error and, with fort_knox set, also writes an alert through the platform.
 */
#include "signing/keystore.hpp"

#include <sodium.h>

#include <type_traits>

#include "records/fault.hpp"
#include "records/hashing.hpp"

namespace vorl {
namespace {

// The store can be used with an injected platform, so it cannot rely on the system platform having
// initialised libsodium. sodium_init is idempotent; the static makes repeat calls one load.
void require_sodium() {
  // The local static is initialised once, even with concurrent callers; if sodium_init fails,
  // ready stays false and every later call throws.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw InternalFault("libsodium could not be initialised");
}

// Wiped holds a secret intermediate and zeroes it however its scope is left.
template <class T>
struct Wiped {
  // sodium_memzero overwrites the raw bytes without running any destructor, which is only sound
  // for trivially copyable types.
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};
  Wiped() = default;
  // Copying is deleted, so a secret cannot be duplicated into a second object through Wiped.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(&value, sizeof value); }
};

using Scalar = std::array<std::uint8_t, 32>;

constexpr std::string_view kLabel = "ed25519-hedged";

// The first 8 bytes of a key, signature or hash: enough to recognise it in a report without
// disclosing it.
std::string prefix_hex(std::span<const std::uint8_t> bytes) { return to_hex(bytes.first(8)); }

void sha512_update(crypto_hash_sha512_state& state, std::span<const std::uint8_t> bytes) {
  crypto_hash_sha512_update(&state, bytes.data(), bytes.size());
}

}  // namespace

// Token returns its detail unchanged; the throw after the switch is reached only for a value
// outside the enum.
std::string CryptoError::kind_text() const {
  switch (kind) {
    case CryptoErrorKind::KeyGeneration: return "Failed to generate keypair: " + detail;
    case CryptoErrorKind::SigningFailed: return "Failed to sign data: " + detail;
    case CryptoErrorKind::VerificationFailed: return "Failed to verify signature: " + detail;
    case CryptoErrorKind::InvalidSignature: return "Invalid signature";
    case CryptoErrorKind::InvalidKeyFormat: return "Invalid key format: " + detail;
    case CryptoErrorKind::KeyMismatch:
      return "CRITICAL: PublicKey mismatch detected - potential key leakage attack blocked";
    case CryptoErrorKind::FaultAttack:
      return "CRITICAL SECURITY FAULT: Verify-after-sign failed - potential fault attack detected";
    case CryptoErrorKind::InvalidState: return "Invalid state: " + detail;
    case CryptoErrorKind::Token: return detail;
  }
  throw InternalFault("unknown crypto error kind");
}

std::string CryptoError::python_text() const {
  switch (kind) {
    case CryptoErrorKind::KeyGeneration: return "Key generation failed: " + detail;
    case CryptoErrorKind::SigningFailed: return "Signature generation failed: " + detail;
    case CryptoErrorKind::VerificationFailed: return "Signature verification failed: " + detail;
    case CryptoErrorKind::InvalidSignature: return "Invalid cryptographic signature detected";
    case CryptoErrorKind::InvalidKeyFormat: return "Invalid key format: " + detail;
    case CryptoErrorKind::KeyMismatch: return "PublicKey-SecretKey mismatch detected (P0: key leakage attack blocked)";
    case CryptoErrorKind::FaultAttack: return "CRITICAL SECURITY FAULT: Verify-after-sign failed (P2: fault attack detected)";
    case CryptoErrorKind::InvalidState: return "Invalid state: " + detail;
    case CryptoErrorKind::Token: return detail;
  }
  throw InternalFault("unknown crypto error kind");
}

// The length check runs before require_sodium, so a 63-byte signature gives VerificationFailed
// with detail "Invalid signature" without touching libsodium, while any 64-byte signature that
// fails gives InvalidSignature with an empty detail.
std::expected<void, CryptoError> verify_ed25519(const PublicKey& public_key, std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> signature) {
  // libsodium reads exactly 64 bytes from the signature pointer and checks no length itself.
  if (signature.size() != Signature{}.size()) {
    return std::unexpected(CryptoError{CryptoErrorKind::VerificationFailed, "Invalid signature"});
  }
  require_sodium();
  if (crypto_sign_verify_detached(signature.data(), data.data(), data.size(), public_key.data()) != 0) {
    return std::unexpected(CryptoError{CryptoErrorKind::InvalidSignature, {}});
  }
  return {};
}

Signature ed25519_sign(const SecretKey& secret_key, const NonceDerivation& nonce,
                       std::span<const std::uint8_t> data) {
  require_sodium();
  // The public key used in k below comes from the secret key's own last 32 bytes, not from a
  // separately stored copy.
  const auto seed = std::span(secret_key).first<32>();
  const auto public_key = std::span(secret_key).last<32>();

  // Expanded key: its first half, clamped, is the secret scalar a; its second half is RFC 8032's
  // nonce key.
  Wiped<std::array<std::uint8_t, 64>> expanded;
  crypto_hash_sha512(expanded.value.data(), seed.data(), seed.size());
  // RFC 8032 clamping: clear the low three bits, clear bit 255 and set bit 254 of the scalar.
  expanded.value[0] &= 248;
  expanded.value[31] &= 127;
  expanded.value[31] |= 64;

  // r = SHA-512(nonce input || data) mod L.
  Wiped<crypto_hash_sha512_state> state;
  Wiped<std::array<std::uint8_t, 64>> digest;
  Wiped<Scalar> r;
  crypto_hash_sha512_init(&state.value);
  // The hedged input is noise, then the whole 64-byte expanded key, then data; the deterministic
  // path uses only the expanded key's second half before data.
  if (const auto* hedged = std::get_if<HedgedNonce>(&nonce)) {
    sha512_update(state.value, hedged->noise);
    sha512_update(state.value, expanded.value);
  } else {
    sha512_update(state.value, std::span(expanded.value).last<32>());
  }
  sha512_update(state.value, data);
  crypto_hash_sha512_final(&state.value, digest.value.data());
  // Reduces the 64-byte digest modulo the group order L into a 32-byte scalar.
  crypto_core_ed25519_scalar_reduce(r.value.data(), digest.value.data());

  // R = r*B. A zero r would make S = k*a and give the secret scalar away, so such a signature is
  // never produced (SHA-512 reaching it is a 2^-252 event).
  Signature signature;
  // R is written straight into the signature's first 32 bytes; S fills the last 32 at the end.
  if (crypto_scalarmult_ed25519_base_noclamp(signature.data(), r.value.data()) != 0) {
    throw InternalFault("Ed25519 signing nonce reduced to zero");
  }

  // k = SHA-512(R || A || data) mod L; S = r + k*a mod L.
  Scalar k;
  // The same Wiped state is reinitialised and reused, so it is zeroed once when the function
  // returns.
  crypto_hash_sha512_init(&state.value);
  sha512_update(state.value, std::span(signature).first<32>());
  sha512_update(state.value, public_key);
  sha512_update(state.value, data);
  crypto_hash_sha512_final(&state.value, digest.value.data());
  crypto_core_ed25519_scalar_reduce(k.data(), digest.value.data());

  Wiped<Scalar> ka;
  // expanded's first 32 bytes are the clamped scalar a; the product is reduced modulo L.
  crypto_core_ed25519_scalar_mul(ka.value.data(), k.data(), expanded.value.data());
  crypto_core_ed25519_scalar_add(signature.data() + 32, r.value.data(), ka.value.data());
  return signature;
}

// The seed and the derived secret key live only in Wiped locals and are zeroed when generate
// returns; from_parts copies the secret into the store.
std::unique_ptr<SoftwareKeyStore> SoftwareKeyStore::generate(Platform& platform) {
  require_sodium();
  Wiped<std::array<std::uint8_t, 32>> seed;
  platform.random_bytes(seed.value);
  Wiped<SecretKey> secret_key;
  PublicKey public_key;
  if (crypto_sign_seed_keypair(public_key.data(), secret_key.value.data(), seed.value.data()) != 0) {
    throw InternalFault("Ed25519 key pair derivation failed");
  }
  return from_parts(secret_key.value, public_key, true, platform);
}

std::unique_ptr<SoftwareKeyStore> SoftwareKeyStore::from_parts(const SecretKey& secret_key,
                                                               const PublicKey& public_key, bool fort_knox,
                                                               Platform& platform) {
  // new is used because the constructor is protected, which std::make_unique cannot reach.
  return std::unique_ptr<SoftwareKeyStore>(new SoftwareKeyStore(secret_key, public_key, fort_knox, platform));
}

SoftwareKeyStore::SoftwareKeyStore(const SecretKey& secret_key, const PublicKey& public_key, bool fort_knox,
                                   Platform& platform)
    : secret_key_(secret_key), public_key_(public_key), fort_knox_(fort_knox), platform_(platform) {
  require_sodium();
}

// Only the secret key is wiped; the public key is not secret.
SoftwareKeyStore::~SoftwareKeyStore() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

// The consistency check runs before any noise is drawn, so a mismatched store consumes no
// randomness.
std::expected<Signature, CryptoError> SoftwareKeyStore::sign(std::span<const std::uint8_t> data) const {
  if (!keys_consistent()) {
    if (fort_knox_) alert_key_mismatch();
    return std::unexpected(CryptoError{CryptoErrorKind::KeyMismatch, {}});
  }
  std::array<std::uint8_t, 16> noise;
  platform_.random_bytes(noise);
  Signature signature = hedged_signature(noise, data);
  // An std::expected holding an error converts to false, so any failure of the fresh signature, of
  // either error kind, is refused.
  if (!verify_ed25519(public_key_, data, signature)) {
    if (fort_knox_) alert_fault_attack(data, signature);
    return std::unexpected(CryptoError{CryptoErrorKind::FaultAttack, {}});
  }
  return signature;
}

std::expected<void, CryptoError> SoftwareKeyStore::verify(std::span<const std::uint8_t> data,
                                                          std::span<const std::uint8_t> signature) const {
  return verify_ed25519(public_key_, data, signature);
}

PublicKey SoftwareKeyStore::public_key() const { return public_key_; }

// With fort_knox set, this gives "SoftwareKeyStore(ed25519-hedged:" followed by 16 hex digits for
// the key's first 8 bytes and ":FortKnox:ENABLED)".
std::string SoftwareKeyStore::describe() const {
  return "SoftwareKeyStore(" + std::string(kLabel) + ":" + prefix_hex(public_key_) + ":FortKnox:" +
         (fort_knox_ ? "ENABLED" : "DISABLED") + ")";
}

Signature SoftwareKeyStore::hedged_signature(std::span<const std::uint8_t, 16> noise,
                                             std::span<const std::uint8_t> data) const {
  // HedgedNonce only views noise, so noise has to outlive this call; the caller's array does.
  return ed25519_sign(secret_key_, HedgedNonce{noise}, data);
}

// The public key embedded in the secret key's last 32 bytes must equal public_key_; otherwise sign
// refuses with KeyMismatch.
bool SoftwareKeyStore::keys_consistent() const {
  // sodium_memcmp visits every byte and branches only on the combined result, so the time taken
  // says nothing about where the two copies differ.
  return sodium_memcmp(std::span(secret_key_).last<32>().data(), public_key_.data(), public_key_.size()) == 0;
}

// The alert carries only a fixed text and the time, nothing from either key.
void SoftwareKeyStore::alert_key_mismatch() const {
  platform_.write_stderr(
      "[VORL_DAVEDA_SECURITY_ALERT] PublicKey mismatch detected!\n"
      "This indicates a critical security fault or active attack.\n"
      "Timestamp: " +
      system_time_debug(platform_) + "\n");
}

void SoftwareKeyStore::alert_fault_attack(std::span<const std::uint8_t> data, const Signature& rejected) const {
  alert_verify_after_sign_failure(platform_, data, rejected, public_key_);
}

// The data is shown only as a prefix of its SHA-256, and the signature and key only by their first
// 8 bytes.
void alert_verify_after_sign_failure(Platform& platform, std::span<const std::uint8_t> data,
                                     const Signature& rejected, const PublicKey& public_key) {
  platform.write_stderr(
      "[VORL_DAVEDA_CRITICAL_FAULT] Verify-after-sign FAILED!\n"
      "Data hash prefix: " +
      prefix_hex(sha256(data)) +
      "... (first 8 bytes only)\n"
      "Signature prefix: " +
      prefix_hex(rejected) +
      "... (first 8 bytes only)\n"
      "PublicKey prefix: " +
      prefix_hex(public_key) +
      "... (first 8 bytes only)\n"
      "Timestamp: " +
      system_time_debug(platform) +
      "\n"
      "This may indicate:\n"
      "- RAM bit flip (cosmic ray, hardware fault)\n"
      "- Voltage glitching attack\n"
      "- Fault injection attack\n"
      "REFUSING TO RETURN POTENTIALLY INVALID SIGNATURE.\n");
}

}  // namespace vorl
