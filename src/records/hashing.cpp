// The low-level SHA256_* functions are deprecated in OpenSSL 3 in favour of EVP, but they remain part
// of libcrypto, run the same SHA-extension code, and skip EVP's provider dispatch, which costs more
// than the compression itself on short inputs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "records/hashing.hpp"

#include <openssl/sha.h>

#include "records/fault.hpp"

namespace vorl {
namespace {

[[noreturn]] void hashing_failed() { throw InternalFault("SHA-256 computation failed"); }

void sha256_into(std::span<const std::uint8_t> data, std::uint8_t* out) {
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 || SHA256_Final(out, &ctx) != 1) {
    hashing_failed();
  }
}

SHA256_CTX* context(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

}  // namespace

static_assert(sizeof(SHA256_CTX) == 112 && alignof(SHA256_CTX) <= 8, "Sha256::state_ must hold a SHA256_CTX");

Sha256::Sha256() {
  if (SHA256_Init(context(state_)) != 1) hashing_failed();
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (SHA256_Update(context(state_), data.data(), data.size()) != 1) hashing_failed();
}

Hash Sha256::finish() {
  Hash out;
  if (SHA256_Final(out.data(), context(state_)) != 1 || SHA256_Init(context(state_)) != 1) hashing_failed();
  return out;
}

Hash sha256(std::span<const std::uint8_t> data) {
  Hash out;
  sha256_into(data, out.data());
  return out;
}

void sha256_64(std::span<const std::uint8_t, 64> data, std::span<std::uint8_t, 32> out) {
  sha256_into(data, out.data());
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace vorl
