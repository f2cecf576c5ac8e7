// Pkcs11KeyStore: reading the token's public point, and the verify-after-sign guard on a token key.
// The token tests need the SoftHSM2 token the test command makes (VORL_TEST_PKCS11_MODULE and
// SOFTHSM2_CONF set) and are skipped without it.
#include "signing/pkcs11_keystore.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <vector>

#include "fake_platform.hpp"
#include "records/hashing.hpp"

namespace vorl {
namespace {

// parse_ed25519_point accepts a 32-byte key either bare or wrapped as a DER OCTET STRING: tag
// 0x04, length 0x20 = 32, then the key. The key bytes 1 to 32 are just a recognisable pattern.
TEST(Ed25519PointTest, AcceptsTheDerOctetStringAndTheBareKey) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  std::vector<std::uint8_t> der{0x04, 0x20};
  der.insert(der.end(), key.begin(), key.end());
  PublicKey expected;
  std::copy(key.begin(), key.end(), expected.begin());
  EXPECT_EQ(parse_ed25519_point(der), expected);
  EXPECT_EQ(parse_ed25519_point(key), expected);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> value;
  };
  // Each refused case breaks one rule. The BIT STRING tag is 0x03, the declared length 0x21 does
  // not match the content, and 0x39 declares 57 bytes, padded here to 59 in total.
  std::vector<Case> refused = {
      {"empty", {}},
      {"31 bytes", std::vector<std::uint8_t>(key.begin(), key.end() - 1)},
      {"33 bytes", [&] { auto v = key; v.push_back(0); return v; }()},
      {"a BIT STRING, not an OCTET STRING", [&] { auto v = der; v[0] = 0x03; return v; }()},
      {"a length that is not 32", [&] { auto v = der; v[1] = 0x21; return v; }()},
      {"an Ed448 point", [] { std::vector<std::uint8_t> v{0x04, 0x39}; v.resize(59, 7); return v; }()},
  };
  for (const Case& c : refused) EXPECT_EQ(parse_ed25519_point(c.value), std::nullopt) << c.what;
}

// The test command's token; see tests/python/support/softhsm.py.
std::optional<Pkcs11Location> test_token() {
  const char* module = std::getenv("VORL_TEST_PKCS11_MODULE");
  // Returns no location unless both environment variables are set, and the token test then skips.
  if (module == nullptr || std::getenv("SOFTHSM2_CONF") == nullptr) return std::nullopt;
  std::random_device random;
  // The last field takes two random numbers, so separate calls are unlikely to share a value.
  return Pkcs11Location{module, "vorl-test", "cpp-" + std::to_string(random()) + "-" + std::to_string(random())};
}

constexpr std::string_view kPin = "4711-test-pin";

// A token store whose signature is hit by a fault on its way back: one bit of S flips.
class BitFlippingTokenStore : public Pkcs11KeyStore {
 public:
  // Builds the store with the test PIN but creates nothing. The test binds it to the key that
  // create made through attach, which the using-declaration makes public.
  BitFlippingTokenStore(const Pkcs11Location& location, Platform& platform)
      : Pkcs11KeyStore(location, std::string(kPin), platform) {}

  using Pkcs11KeyStore::attach;
  // Mutable because token_signature is const. It keeps the flipped signature so the test can
  // rebuild the exact alert text.
  mutable Signature last_returned{};

 protected:
  std::expected<Signature, CryptoError> token_signature(std::span<const std::uint8_t> data) const override {
    auto signature = Pkcs11KeyStore::token_signature(data);
    // Byte 40 lies in the second 32 bytes of the 64-byte signature, that is, in S. Only a
    // successful result is altered, and an error passes through unchanged.
    if (signature) (*signature)[40] ^= 0x01;
    if (signature) last_returned = *signature;
    return signature;
  }
};

TEST(Pkcs11KeyStoreTest, TokenSignaturesVerifyAndAFaultyOneIsRefusedWithTheAlert) {
  auto location = test_token();
  if (!location) GTEST_SKIP() << "no test token (run through scripts/test.sh)";
  FakePlatform platform;
  auto created = Pkcs11KeyStore::create(*location, kPin, platform);
  ASSERT_TRUE(created.has_value()) << created.error().detail;
  const std::array<std::uint8_t, 3> data{'a', 'b', 'c'};
  auto signature = (*created)->sign(data);
  ASSERT_TRUE(signature.has_value()) << signature.error().detail;
  EXPECT_TRUE((*created)->verify(data, *signature).has_value());
  // A signature that verifies writes nothing to stderr.
  EXPECT_TRUE(platform.stderr_writes.empty());

  BitFlippingTokenStore faulty(*location, platform);
  ASSERT_TRUE(faulty.attach().has_value());
  // An equal public key shows that the faulty store is attached to the same token key.
  EXPECT_EQ(faulty.public_key(), (*created)->public_key());
  auto refused = faulty.sign(data);
  ASSERT_FALSE(refused.has_value());
  // sign checks its own signature, so the flipped one yields the fault error kind with an empty
  // detail instead of a signature.
  EXPECT_EQ(refused.error(), (CryptoError{CryptoErrorKind::FaultAttack, ""}));
  // The alert is the software key store's, word for word.
  FakePlatform reference;
  alert_verify_after_sign_failure(reference, data, faulty.last_returned, faulty.public_key());
  EXPECT_EQ(platform.stderr_writes, reference.stderr_writes);
  // Exactly one stderr write, the alert, is made on the refusal.
  ASSERT_EQ(platform.stderr_writes.size(), 1u);
  EXPECT_TRUE(platform.stderr_writes[0].starts_with("[VORL_DAVEDA_CRITICAL_FAULT] Verify-after-sign FAILED!\n"));
}

}  // namespace
}  // namespace vorl
