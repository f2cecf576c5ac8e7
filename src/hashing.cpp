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

// Each thread keeps one context for reuse. A Sha256 borrows it while alive; sha256() uses it in
// place unless a Sha256 holds it.
struct ContextHolder {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool lent = false;
  ~ContextHolder();
};

// The calling thread's holder, reached through a plain pointer so that each hash costs one
// thread-local read rather than a guarded lookup of an object with a destructor.
thread_local ContextHolder* t_holder = nullptr;

ContextHolder::~ContextHolder() {
  EVP_MD_CTX_free(ctx);
  ctx = nullptr;  // a hash during the rest of thread exit gets a context of its own
  t_holder = nullptr;
}

ContextHolder& thread_holder() {
  if (t_holder == nullptr) [[unlikely]] {
    thread_local ContextHolder holder;
    t_holder = &holder;
  }
  return *t_holder;
}

[[noreturn]] void hashing_failed() { throw InternalFault("SHA-256 computation failed"); }

Hash final_digest(EVP_MD_CTX* ctx) {
  Hash out;
  unsigned int out_len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &out_len) != 1 || out_len != out.size()) hashing_failed();
  return out;
}

}  // namespace

Sha256::Sha256() {
  ContextHolder& holder = thread_holder();
  if (holder.ctx != nullptr && !holder.lent) {
    holder.lent = true;
    ctx_ = holder.ctx;
    lent_flag_ = &holder.lent;
  } else {
    ctx_ = EVP_MD_CTX_new();
    lent_flag_ = nullptr;
    if (ctx_ == nullptr) hashing_failed();
  }
}

Sha256::~Sha256() {
  if (lent_flag_ != nullptr) {
    *lent_flag_ = false;
  } else {
    EVP_MD_CTX_free(ctx_);
  }
}

// The context is initialised on first use rather than by the constructor or by finish, so that
// finishing a message costs no initialisation nobody asked for.
void Sha256::begin() {
  if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) hashing_failed();
  started_ = true;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!started_) begin();
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) hashing_failed();
}

Hash Sha256::finish() {
  if (!started_) begin();
  started_ = false;
  return final_digest(ctx_);
}

Hash sha256(std::span<const std::uint8_t> data) {
  ContextHolder& holder = thread_holder();
  EVP_MD_CTX* ctx = holder.ctx;
  if (ctx == nullptr || holder.lent) {
    Sha256 digest;
    digest.update(data);
    return digest.finish();
  }
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) {
    hashing_failed();
  }
  return final_digest(ctx);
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
