/*
 * Writes IntegrityProof and AuditEntry as compact JSON by walking their schema descriptions at
 * compile time. A record becomes an object whose keys follow the order of
 * schema::Record<R>::kFields. Each field's value is routed by overload on its type: integers,
 * texts, byte arrays, optionals as null or left out, nested records, and variants by name. The
 * declarations at the top let the record, variant and optional overloads call one another and
 * recurse into nested types.
 */
#include "log/writer.hpp"

#include <cstddef>
#include <span>
#include <tuple>

#include "log/schema.hpp"

namespace vorl {
namespace {

// These declarations come before any definition, so the templates defined below can name overloads
// that are defined further down.
template <std::size_t N>
void write_value(CompactJsonWriter& w, const std::array<std::uint8_t, N>& bytes);
void write_value(CompactJsonWriter& w, const std::vector<std::uint8_t>& bytes);
void write_value(CompactJsonWriter& w, std::uint64_t value) { w.uint_value(value); }
void write_value(CompactJsonWriter& w, const std::string& text) { w.string_value(text); }
template <schema::IsRecord R>
void write_value(CompactJsonWriter& w, const R& record);
template <schema::IsVariant V>
void write_value(CompactJsonWriter& w, const V& value);

// Fixed arrays and vectors both go through this one span overload, so every byte string is written
// the same way, by byte_array.
void write_bytes(CompactJsonWriter& w, std::span<const std::uint8_t> bytes) { w.byte_array(bytes); }

template <std::size_t N>
void write_value(CompactJsonWriter& w, const std::array<std::uint8_t, N>& bytes) {
  write_bytes(w, bytes);
}

void write_value(CompactJsonWriter& w, const std::vector<std::uint8_t>& bytes) { write_bytes(w, bytes); }

// An absent optional value is null.
template <class T>
void write_value(CompactJsonWriter& w, const std::optional<T>& value) {
  if (value) {
    write_value(w, *value);
  } else {
    w.null_value();
  }
}

template <class R, class T>
void write_field(CompactJsonWriter& w, const R& record, const schema::Field<R, T>& field) {
  const T& value = record.*field.member;
  // Only fields with has_value() can be left out. A WhenPresent field that is empty writes neither
  // key nor value; any other empty optional writes its key, then null through the optional
  // overload.
  if constexpr (requires { value.has_value(); }) {
    if (field.presence == schema::Presence::WhenPresent && !value) return;
  }
  w.key(field.name);
  write_value(w, value);
}

template <schema::IsRecord R>
void write_value(CompactJsonWriter& w, const R& record) {
  w.begin_object();
  // The fold calls write_field once per descriptor, in the tuple's order, and that order is the
  // key order in the output.
  std::apply([&](const auto&... fields) { (write_field(w, record, fields), ...); }, schema::Record<R>::kFields);
  w.end_object();
}

template <schema::IsVariant V>
void write_value(CompactJsonWriter& w, const V& value) {
  using Form = schema::Variant<V>;
  // which() gives the index of the held alternative, and that index picks its name from kNames.
  std::string_view name = Form::kNames[Form::which(value)];
  const typename Form::Data* data = Form::data(value);
  // An alternative with no data is written as its bare name string; one with data is written as
  // the one-key object {name: data}.
  if (data == nullptr) return w.string_value(name);
  w.begin_object();
  w.key(name);
  write_value(w, *data);
  w.end_object();
}

}  // namespace

void write_proof_json(CompactJsonWriter& w, const IntegrityProof& proof) { write_value(w, proof); }

std::string proof_json(const IntegrityProof& proof) {
  CompactJsonWriter writer;
  write_proof_json(writer, proof);
  // Taking the writer as an rvalue moves its buffer out instead of copying it.
  return std::move(writer).take();
}

void write_entry_json(CompactJsonWriter& w, const AuditEntry& entry) { write_value(w, entry); }

}  // namespace vorl
