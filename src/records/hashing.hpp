// SHA-256 and SHA-512, and the lower-case hex text of byte strings.
//
// SHA-256 sits on the hot path (action hashes, decision hashes, Merkle nodes), so it goes through
// OpenSSL's libcrypto, which uses the CPU's SHA extensions where present. The choice lives here only.
// Measured on 64- and 150-byte inputs, libcrypto's low-level SHA256_Init/Update/Final on a stack
// context beats EVP with a reused context by about 30% and the one-shot SHA256() (which fetches
// the digest on every call in OpenSSL 3) by about 3.5x; all of them use the SHA extensions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorl {

using Hash = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// Sha256 computes one SHA-256 digest over data handed over piece by piece, so that a message never
// has to be assembled in memory first. Its state lives inside the object: it allocates nothing.
class Sha256 {
 public:
  // Sha256 starts an empty message.
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // update appends data to the message.
  void update(std::span<const std::uint8_t> data);
  // update appends a text's UTF-8 bytes to the message.
  void update(std::string_view text) { update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }

  // finish returns the digest of everything appended since the start; the hasher then starts a new,
  // empty message.
  Hash finish();

 private:
  // libcrypto's SHA256_CTX, held as bytes so that this header pulls in no OpenSSL header.
  alignas(8) unsigned char state_[112];
};

// sha256 returns the SHA-256 digest of data.
Hash sha256(std::span<const std::uint8_t> data);

// sha256_64 writes the SHA-256 digest of exactly 64 bytes to out: a Merkle node is the hash of two
// 32-byte children side by side, and hashing straight from and into a tree's own buffer copies
// nothing.
void sha256_64(std::span<const std::uint8_t, 64> data, std::span<std::uint8_t, 32> out);

// sha256 of a text's UTF-8 bytes.
inline Hash sha256(std::string_view text) {
  return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// to_hex renders bytes as lower-case hexadecimal, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// as_bytes views a text's UTF-8 bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vorl
