// SHA-256 and SHA-512, and the lower-case hex text of byte strings.
//
// SHA-256 sits on the hot path (action hashes, decision hashes, Merkle nodes), so it goes through
// OpenSSL's libcrypto, which uses the CPU's SHA extensions where present. The choice lives here only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The digest context type of libcrypto, kept opaque so that this header pulls in no OpenSSL header.
struct evp_md_ctx_st;

namespace vorl {

using Hash = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// Sha256 computes one SHA-256 digest over data handed over piece by piece, so that a message never
// has to be assembled in memory first. The first hasher alive on a thread borrows that thread's
// reusable context and allocates nothing; a hasher created while another is alive on the same
// thread gets a context of its own. A hasher stays on the thread that created it.
class Sha256 {
 public:
  // Sha256 starts an empty message.
  Sha256();
  ~Sha256();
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
  void begin();

  evp_md_ctx_st* ctx_;
  bool* lent_flag_;  // the thread context's "in use" flag when borrowed, null when the context is ours
  bool started_ = false;
};

// sha256 returns the SHA-256 digest of data.
Hash sha256(std::span<const std::uint8_t> data);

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
