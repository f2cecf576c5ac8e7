#include "hashing.hpp"

#include <openssl/evp.h>

#include "fault.hpp"

namespace vorl {
namespace {

// The digest is fetched once per process; each thread reuses one context, so hashing allocates
// nothing after its first call on a thread.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw InternalFault("OpenSSL has no SHA-256 implementation");
    return fetched;
  }();
  return md;
}

struct ContextHolder {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ContextHolder() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Hash sha256(std::span<const std::uint8_t> data) {
  thread_local ContextHolder holder;
  Hash out;
  unsigned int out_len = 0;
  if (holder.ctx == nullptr || EVP_DigestInit_ex2(holder.ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(holder.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(holder.ctx, out.data(), &out_len) != 1 || out_len != out.size()) {
    throw InternalFault("SHA-256 computation failed");
  }
  return out;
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
