// The byte layouts that hashes and signatures cover are written with FieldWriter, so that every
// layout writes integers and length prefixes the same way: little-endian, lengths as u64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace vorl {

// FieldWriter writes fixed-width and length-prefixed fields into any byte output with a
// raw(span) member; the output decides whether the bytes are kept, copied or hashed.
template <class Out>
class FieldWriter {
 public:
  explicit FieldWriter(Out& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.raw({&v, 1}); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void raw(std::span<const std::uint8_t> bytes) { out_.raw(bytes); }
  // sized writes the length of bytes as a u64, then the bytes.
  void sized(std::span<const std::uint8_t> bytes) {
    u64(bytes.size());
    raw(bytes);
  }

 private:
  void le(std::uint64_t v, std::size_t width) {
    std::uint8_t bytes[8];
    for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.raw({bytes, width});
  }
  Out& out_;
};

// ByteBuffer keeps the bytes in a vector reserved in advance.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t size) { bytes_.reserve(size); }
  void raw(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::size_t at = bytes_.size();
    bytes_.resize(at + bytes.size());
    std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
  }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// ByteWriter writes fields into a buffer of its own, reserved in advance.
class ByteWriter : public ByteBuffer, public FieldWriter<ByteBuffer> {
 public:
  explicit ByteWriter(std::size_t size) : ByteBuffer(size), FieldWriter<ByteBuffer>(static_cast<ByteBuffer&>(*this)) {}
  using FieldWriter<ByteBuffer>::raw;
};

}  // namespace vorl
