// The low-level SHA256_* functions are deprecated in OpenSSL 3 in favour of EVP, but they remain part
// of libcrypto, run the same SHA-extension code, and skip EVP's provider dispatch, which costs more
// than the compression itself on short inputs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "hashing.hpp"

#include <openssl/sha.h>

#include "fault.hpp"

namespace vorl {
namespace {

void sha256_into(std::span<const std::uint8_t> data, std::uint8_t* out) {
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 || SHA256_Final(out, &ctx) != 1) {
    throw InternalFault("SHA-256 computation failed");
  }
}

}  // namespace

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
