// Arguments: the one parser every constructor, method and function with parameters uses, and the
// conversions of Python objects to the core's types, with the module's exact error messages.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/object.hpp"

namespace vorl::py {

// Parameters describes a callable's parameters: its display name ("Class.method",
// "Class.__new__" or a function's name), parameter names in order, how many are required, and how
// many may be given by position: the parameters after those are keyword-only, so that an optional
// parameter added to an existing callable leaves its positional form and messages as they were.
template <std::size_t N>
struct Parameters {
  const char* name;
  std::array<const char*, N> names;
  std::size_t required = N;
  std::size_t positional = N;
};

namespace detail {
bool parse(const char* name, std::span<const char* const> names, std::size_t required, std::size_t positional,
           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* kwargs, std::span<PyObject*> out);
bool prefix_type_error(const char* parameter);
bool check_sequence(PyObject* object);
}  // namespace detail

// Arguments<N> holds the objects bound to each parameter (borrowed; null where not given).
template <std::size_t N>
struct Arguments {
  std::array<PyObject*, N> slots{};

  // from_fastcall binds vectorcall arguments: positional ones, then keyword names and values.
  [[nodiscard]] bool from_fastcall(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return detail::parse(p.name, p.names, p.required, p.positional, args, PyVectorcall_NARGS(nargs), kwnames, nullptr,
                         slots);
  }

  // from_tuple binds tp_new / tp_call style arguments.
  [[nodiscard]] bool from_tuple(const Parameters<N>& p, PyObject* args, PyObject* kwargs) {
    return detail::parse(p.name, p.names, p.required, p.positional, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                         nullptr, kwargs, slots);
  }
};

// load_conversion_types fetches the Python types the conversions test against (once, when the
// module initialises; false with an exception set on failure); release_conversion_types drops them
// when the module's interpreter finalises.
[[nodiscard]] bool load_conversion_types();
void release_conversion_types();

// Each convert sets a Python exception and returns false on failure.

[[nodiscard]] bool convert(PyObject* object, std::string& out);                 // text
[[nodiscard]] bool convert(PyObject* object, std::vector<std::uint8_t>& out);   // byte string
[[nodiscard]] bool convert(PyObject* object, std::vector<std::string>& out);    // sequence of texts
[[nodiscard]] bool convert(PyObject* object, std::uint8_t& out);
[[nodiscard]] bool convert(PyObject* object, std::uint32_t& out);
[[nodiscard]] bool convert(PyObject* object, std::uint64_t& out);
[[nodiscard]] bool convert(PyObject* object, double& out);
[[nodiscard]] bool convert(PyObject* object, bool& out);  // exactly a bool: no int, no truthiness
// FilePath is a path the module opens: a str, or an os.PathLike whose __fspath__ gives a str.
// Anything else is refused like a text ("'{type}' object cannot be converted to 'PyString'"); a
// bytes path, given directly or by __fspath__, is refused too, with a word on what to pass instead,
// as the core's paths are text.
struct FilePath {
  std::string text;
};
[[nodiscard]] bool convert(PyObject* object, FilePath& out);
// None, or a value converted as above.
[[nodiscard]] bool convert(PyObject* object, std::optional<std::string>& out);
[[nodiscard]] bool convert(PyObject* object, std::optional<std::vector<std::uint8_t>>& out);

// for_each_item applies each(item) to the items of a sequence argument in order, stopping at the
// first false. A str is refused with "Can't extract `str` to `Vec`", and anything but a list, a
// tuple or a collections.abc.Sequence with "'{type}' object cannot be converted to 'Sequence'".
template <class Each>
[[nodiscard]] bool for_each_item(PyObject* object, Each&& each) {
  if (!detail::check_sequence(object)) return false;
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!each(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// unpack_pair borrows the two items of a tuple that holds exactly two. Anything but a tuple is
// refused with "'{type}' object cannot be converted to 'PyTuple'", a tuple of another length with
// "expected tuple of length 2, but got tuple of length {n}".
[[nodiscard]] bool unpack_pair(PyObject* object, PyObject*& first, PyObject*& second);

// copy_exact copies a converted byte string into a fixed-size array when the lengths match; it
// raises nothing, so each caller reports a wrong length in its own words.
template <std::size_t N>
[[nodiscard]] bool copy_exact(const std::vector<std::uint8_t>& bytes, std::array<std::uint8_t, N>& out) {
  if (bytes.size() != N) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

// Arg<C> is an argument that must be an instance of C; it holds a shared borrow while it lives.
template <class C>
struct Arg {
  PyObject* object = nullptr;
  Borrow borrow;

  typename C::Value& value() const { return value_of<C>(object); }
};

// not_an_instance raises "'{type}' object cannot be converted to '{class}'".
bool not_an_instance(PyObject* object, const char* class_name);

template <class C>
[[nodiscard]] bool convert(PyObject* object, Arg<C>& out) {
  if (!is_instance<C>(object)) return not_an_instance(object, C::name);
  if (!out.borrow.shared(object_of<C>(object)->borrow)) return false;
  out.object = object;
  return true;
}

// convert_arguments converts the given arguments in declaration order; a parameter that was not
// given keeps the value its output already holds (its default). A TypeError from a conversion is
// re-raised as "argument '{parameter}': {message}".
template <std::size_t N, class... T>
[[nodiscard]] bool convert_arguments(const Parameters<N>& p, const Arguments<N>& a, T&... out) {
  static_assert(sizeof...(T) == N, "one output per parameter");
  std::size_t i = 0;
  auto one = [&](auto& target) {
    std::size_t index = i++;
    PyObject* object = a.slots[index];
    if (object == nullptr) return true;
    return convert(object, target) || detail::prefix_type_error(p.names[index]);
  };
  return (one(out) && ...);
}

}  // namespace vorl::py
