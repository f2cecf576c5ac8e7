// CompactJsonWriter: the compact JSON text that the genome hash and the decision hash are computed
// over. The bytes are a hashing contract, so the rules are fixed: no whitespace anywhere; strings
// escape only the quotation mark, the backslash and characters below U+0020 (\b \t \n \f \r by name,
// the rest as \u00xx) and keep everything else, '/', U+007F and non-ASCII included, as raw UTF-8;
// integers in plain decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorl {

// JsonUint is the widest integer the writer takes: decision times are nanoseconds in 128 bits.
// (__extension__ keeps -Wpedantic quiet about the compiler's 128-bit type.)
__extension__ typedef unsigned __int128 JsonUint;

// CompactJsonWriter appends compact JSON to one string: its own, or a caller's buffer that is
// reused from call to call so that writing allocates nothing once the buffer has grown. It trusts
// its caller to open and close containers in order and to give each key a value.
class CompactJsonWriter {
 public:
  // CompactJsonWriter writes into a string of its own.
  CompactJsonWriter() = default;
  // CompactJsonWriter appends to out, which must outlive the writer.
  explicit CompactJsonWriter(std::string& out) : out_(&out) {}
  // The writer points at its own string, so it is neither copied nor moved.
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
  // uint_value writes an unsigned integer in plain decimal, up to the 39 digits of 2^128 - 1.
  void uint_value(JsonUint value);
  // null_value writes null.
  void null_value();

  // text is the JSON written so far (with whatever the caller's buffer held before).
  const std::string& text() const { return *out_; }
  // take hands over the JSON text, leaving the writer empty.
  std::string take() && { return std::move(*out_); }

 private:
  // Every value and member after the first in its container is preceded by a comma.
  void separate() {
    if (needs_comma_) *out_ += ',';
  }
  void open(char bracket) {
    separate();
    *out_ += bracket;
    needs_comma_ = false;
  }
  void close(char bracket) {
    *out_ += bracket;
    needs_comma_ = true;
  }
  void append_string(std::string_view text);
  void append_uint(JsonUint value);

  std::string own_;
  std::string* out_ = &own_;
  bool needs_comma_ = false;
};

}  // namespace vorl
