// Conversions of results to Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::py {

PyObject* to_python(std::string_view text);
PyObject* to_python_bytes(std::span<const std::uint8_t> bytes);
PyObject* to_python_hex(std::span<const std::uint8_t> bytes);
PyObject* to_python(std::uint64_t value);
PyObject* to_python_bool(bool value);
PyObject* to_python(const std::vector<std::string>& texts);

// U128 is the compiler's unsigned 128-bit integer (__extension__ keeps -Wpedantic quiet about it).
__extension__ typedef unsigned __int128 U128;

// to_python_u128 is value as a Python int, all 128 bits of it.
PyObject* to_python_u128(U128 value);

}  // namespace vorl::py
