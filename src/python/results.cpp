/*
 * Turns C++ values into new Python references for the bindings: strings, byte spans, hex text,
 * 64-bit and 128-bit integers, booleans and string lists. Each one returns null with a Python
 * error set when CPython fails. The list and 128-bit builders hold their intermediate objects in
 * Ref, so every early return releases them.
 */
#include "python/results.hpp"

#include "records/hashing.hpp"
#include "python/ref.hpp"

namespace vorl::py {

PyObject* to_python(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_python_bytes(std::span<const std::uint8_t> bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* to_python_hex(std::span<const std::uint8_t> bytes) { return to_python(to_hex(bytes)); }

PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* to_python_bool(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

PyObject* to_python(const std::vector<std::string>& texts) {
  // PyList_SET_ITEM steals each item. If an item fails midway, the Ref frees the list together
  // with the items already stored in it.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = to_python(texts[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Example: 2^64 + 5 splits into high 1 and low 5, giving (1 << 64) | 5. Values below 2^64 take the
// single-call path.
PyObject* to_python_u128(U128 value) {
  auto low = static_cast<std::uint64_t>(value);
  auto high = static_cast<std::uint64_t>(value >> 64);
  if (high == 0) return to_python(low);
  // CPython has no public constructor from 128 bits: (high << 64) | low.
  Ref high_part = Ref::steal(to_python(high));
  Ref shift = Ref::steal(PyLong_FromLong(64));
  if (!high_part || !shift) return nullptr;
  Ref shifted = Ref::steal(PyNumber_Lshift(high_part.get(), shift.get()));
  Ref low_part = Ref::steal(to_python(low));
  if (!shifted || !low_part) return nullptr;
  return PyNumber_Or(shifted.get(), low_part.get());
}

}  // namespace vorl::py
