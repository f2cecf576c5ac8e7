/*
 * Computes SipHash-1-3 from a fixed starting state and uses it to reproduce Python's hash of a
 * 32-byte value. State holds the four lanes; compress folds one 8-byte little-endian word in with
 * a single round. siphash13_zero_key feeds every full word, then one last word built from the
 * leftover bytes and the length, then runs three finishing rounds and XORs the lanes together.
 */
#include "records/siphash.hpp"

#include <bit>
#include <cstring>

namespace vorl {
namespace {

struct State {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> data) {
  State s;  // the key is zero, so the initial constants are used unmixed
  std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le64(data.data() + i, 8));
  // The leftover bytes fill the low end and the length goes in the top byte, so only its low 8
  // bits count: 11 bytes give one full word, then the last 3 bytes with 11 << 56.
  std::uint64_t last = load_le64(data.data() + full, data.size() - full) | (static_cast<std::uint64_t>(data.size()) << 56);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::int64_t python_hash_of_32(const std::array<std::uint8_t, 32>& bytes) {
  // Zero-initialised, so the length's upper seven bytes are 0 and the 32 data bytes follow at
  // offset 8, 40 bytes in all.
  std::array<std::uint8_t, 40> input{};
  input[0] = 32;  // the length as a little-endian u64
  std::memcpy(input.data() + 8, bytes.data(), bytes.size());
  auto h = static_cast<std::int64_t>(siphash13_zero_key(input));
  return h == -1 ? -2 : h;
}

}  // namespace vorl
