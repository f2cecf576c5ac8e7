// ByteWriter: the byte layouts that hashes and signatures cover are built with it, so that every
// layout writes integers and length prefixes the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorl {

// ByteWriter appends little-endian integers and length-prefixed byte strings to a buffer reserved
// in advance.
class ByteWriter {
 public:
  explicit ByteWriter(std::size_t size) { out_.reserve(size); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // sized writes the length of bytes as a u64, then the bytes.
  void sized(std::span<const std::uint8_t> bytes) {
    u64(bytes.size());
    raw(bytes);
  }

  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> out_;
};

}  // namespace vorl
