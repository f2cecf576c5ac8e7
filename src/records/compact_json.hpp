// CompactJsonWriter: the compact JSON text that the genome hash and the decision hash are computed
// over. The bytes are a hashing contract, so the rules are fixed: no whitespace anywhere; strings
// escape only the quotation mark, the backslash and characters below U+0020 (\b \t \n \f \r by name,
// the rest as \u00xx) and keep everything else, '/', U+007F and non-ASCII included, as raw UTF-8;
// integers in plain decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/hashing.hpp"

namespace vorl {

// JsonUint is the widest integer the writer takes: decision times are nanoseconds in 128 bits.
// (__extension__ keeps -Wpedantic quiet about the compiler's 128-bit type.)
__extension__ typedef unsigned __int128 JsonUint;

// CompactJsonWriter writes compact JSON into a string that keeps the whole text (its own, or a
// caller's buffer reused from call to call so that writing allocates nothing once it has grown), or
// through a fixed staging buffer into a SHA-256 digest, so that hashing a large document never holds
// its text in memory. It trusts its caller to open and close containers in order and to give each
// key a value.
class CompactJsonWriter {
 public:
  // kStagingBytes is how much text a streaming writer gathers before handing it to its digest.
  static constexpr std::size_t kStagingBytes = 64 * 1024;

  // CompactJsonWriter keeps the whole text, for text() and take().
  CompactJsonWriter() = default;
  // CompactJsonWriter appends the text to out, which must outlive the writer.
  explicit CompactJsonWriter(std::string& out) : out_(&out) {}
  // CompactJsonWriter streams the text into digest, for finish(). It holds at most about twice
  // kStagingBytes of text at any time, and digest must outlive it.
  explicit CompactJsonWriter(Sha256& digest);
  // The writer may point at its own string, so it is neither copied nor moved.
  CompactJsonWriter(const CompactJsonWriter&) = delete;
  CompactJsonWriter& operator=(const CompactJsonWriter&) = delete;

  // begin_array opens an array as the next value.
  void begin_array() { open('['); }
  // end_array closes the innermost array.
  void end_array() { close(']'); }
  // begin_object opens an object as the next value.
  void begin_object() { open('{'); }
  // end_object closes the innermost object.
  void end_object() { close('}'); }

  // key writes an object member's name; the next call writes its value.
  void key(std::string_view name);
  // string_value writes a string value. text must be valid UTF-8; its bytes are copied unchanged
  // apart from the escapes.
  void string_value(std::string_view text);
  // string_array writes an array of string values, reading ahead of the one being written so that
  // a long array of separately allocated texts is not held up waiting on memory.
  void string_array(std::span<const std::string> texts);
  // uint_value writes an unsigned integer in plain decimal, up to the 39 digits of 2^128 - 1.
  void uint_value(JsonUint value);
  // byte_array writes an array of the bytes' values ("[0,17,255]").
  void byte_array(std::span<const std::uint8_t> bytes);
  // null_value writes null.
  void null_value();
  // string_or_null writes an optional text: its string, or null when it is absent.
  void string_or_null(const std::optional<std::string>& text) {
    if (text) {
      string_value(*text);
    } else {
      null_value();
    }
  }

  // text is the JSON written so far (after whatever a caller's buffer held). Text-keeping writers only.
  const std::string& text() const;
  // take hands over the JSON text, leaving the writer empty. Text-keeping writers only.
  std::string take() &&;
  // finish hands the text still staged to the digest and returns the digest of all the JSON
  // written; digest and writer then start over, empty. Streaming writers only.
  Hash finish();

 private:
  // Every value and member after the first in its container is preceded by a comma.
  void separate() {
    if (needs_comma_) *out_ += ',';
  }
  void open(char bracket) {
    separate();
    *out_ += bracket;
    needs_comma_ = false;
    flush_if_full();
  }
  void close(char bracket) {
    *out_ += bracket;
    needs_comma_ = true;
    flush_if_full();
  }
  // write_string writes a quoted, escaped text, preceded by a comma when one is due.
  void write_string(std::string_view text);
  void append_uint(JsonUint value);
  void append(std::string_view bytes);
  void flush_if_full() {
    if (out_->size() >= flush_at_) flush();
  }
  void flush();

  std::string own_;
  std::string* out_ = &own_;  // the whole text, or the text staged for the digest
  Sha256* digest_ = nullptr;  // null for a text-keeping writer
  std::size_t flush_at_ = std::numeric_limits<std::size_t>::max();
  bool needs_comma_ = false;
};

}  // namespace vorl
