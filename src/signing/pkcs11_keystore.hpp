// Pkcs11KeyStore: an Ed25519 key pair that lives in a PKCS#11 token (a hardware security module, a
// cloud KMS's PKCS#11 library, SoftHSM2), reached through the module the user names. The secret key
// never enters this process: the token signs (CKM_EDDSA, deterministic per RFC 8032), and every
// signature it returns is verified under the token's public key before it is handed out.
//
// A module, once loaded, stays loaded and initialised for the life of the process: several stores
// may share it, and unloading a library whose threads or exit handlers may still run is not safe.
// Each store owns one session, used under the store's mutex. After fork() a child initialises the
// module again and opens, logs into and searches its own session before its first operation, as
// PKCS#11 requires of a child; the parent's handles are never used there.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "signing/keystore.hpp"
#include "records/platform.hpp"

namespace vorl {

// Pkcs11Location names a key pair: the module's file path, the token's label and the label both
// halves of the key pair carry.
struct Pkcs11Location {
  std::string module_path;
  std::string token_label;
  std::string key_label;
};

// parse_ed25519_point reads an Ed25519 public key from a CKA_EC_POINT value: a DER OCTET STRING
// holding 32 bytes (04 20 ...), as PKCS#11 3.0 says, or the 32 bytes alone, as some tokens store it.
std::optional<PublicKey> parse_ed25519_point(std::span<const std::uint8_t> value);

class Pkcs11Module;

class Pkcs11KeyStore : public KeyStore {
 public:
  // open loads the module (once per process), finds the token by label, logs in as the user with pin
  // and finds the key pair by label. Errors are CryptoError Token with a text that names what failed
  // (module not loadable, not a PKCS#11 module, token not found, wrong PIN, key not found, mechanism
  // not supported) and never the PIN. platform receives the verify-after-sign alert and must outlive
  // the store.
  [[nodiscard]] static std::expected<std::shared_ptr<Pkcs11KeyStore>, CryptoError> open(
      const Pkcs11Location& location, std::string_view pin, Platform& platform = system_platform());

  // create generates a new key pair in the token (CKM_EC_EDWARDS_KEY_PAIR_GEN, Ed25519; the secret
  // half private, sensitive and not extractable), then opens it. A key labelled as asked that is
  // already in the token is refused, so an identity is never shadowed by a second one.
  [[nodiscard]] static std::expected<std::shared_ptr<Pkcs11KeyStore>, CryptoError> create(
      const Pkcs11Location& location, std::string_view pin, Platform& platform = system_platform());

  Pkcs11KeyStore(const Pkcs11KeyStore&) = delete;
  Pkcs11KeyStore& operator=(const Pkcs11KeyStore&) = delete;

  // ~Pkcs11KeyStore closes the store's session (in the process that opened it) and wipes the PIN.
  ~Pkcs11KeyStore() override;

  // sign has the token sign data, then verifies the signature under the public key; one that does
  // not verify is reported as the software store reports it and refused with FaultAttack. A token
  // failure is a Token error ("... token removed ..." when the token is gone).
  [[nodiscard]] std::expected<Signature, CryptoError> sign(std::span<const std::uint8_t> data) const override;
  [[nodiscard]] std::expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                                        std::span<const std::uint8_t> signature) const override;
  PublicKey public_key() const override { return public_key_; }
  // describe is "Pkcs11KeyStore(<token label>/<key label>:<16 hex of the public key>)".
  std::string describe() const override;

  const Pkcs11Location& location() const { return location_; }

 protected:
  // A store is built unconnected, then attached: open does both, and a test subclass can too.
  Pkcs11KeyStore(Pkcs11Location location, std::string pin, Platform& platform);

  // attach loads the module and connects: the session, the login and the key pair.
  [[nodiscard]] std::expected<void, CryptoError> attach();

  // token_signature is the signing step before the guard. It is virtual only so that a test
  // subclass can corrupt its result and watch verify-after-sign refuse it.
  virtual std::expected<Signature, CryptoError> token_signature(std::span<const std::uint8_t> data) const;

 private:
  struct Session;

  // connect opens, logs into and searches a session in this process; the caller holds mutex_.
  [[nodiscard]] std::expected<void, CryptoError> connect() const;
  // ready makes sure the session belongs to this process and is open; the caller holds mutex_.
  [[nodiscard]] std::expected<void, CryptoError> ready() const;
  void disconnect() const;

  std::shared_ptr<Pkcs11Module> module_;
  Pkcs11Location location_;
  std::string pin_;
  Platform& platform_;
  // Set by the first connect, inside open, and never changed after: later connects only compare.
  mutable PublicKey public_key_{};
  mutable std::mutex mutex_;
  mutable std::unique_ptr<Session> session_;
};

}  // namespace vorl
