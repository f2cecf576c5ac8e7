// SipHash-1-3 under an all-zero key: the value behind Python's hash() of actions and proofs, fixed
// so that hashes are equal in every process.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorl {

// siphash13_zero_key hashes data with SipHash-1-3 (one compression round, three finalization
// rounds) under the key 0.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> data);

// python_hash_of_32 is the Python hash of a 32-byte value: SipHash-1-3 over its length (8 bytes
// LE) followed by the bytes, read as signed, with -1 turned into -2.
std::int64_t python_hash_of_32(const std::array<std::uint8_t, 32>& bytes);

}  // namespace vorl
