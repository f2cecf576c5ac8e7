/*
 * Parses Python call arguments into per-parameter slots and converts Python objects into the
 * core's types, raising TypeErrors worded like CPython's own. parse binds positional arguments
 * first, then keywords by name, and then reports missing required ones. Each convert overload
 * returns false with an exception set, which lets callers chain the overloads with && and ||. The
 * sequence conversions test against g_sequence_abc, so load_conversion_types must run at module
 * initialisation before any argument other than a list or tuple is converted. prefix_type_error
 * adds the parameter's name to a conversion's TypeError.
 */
#include "python/arguments.hpp"

#include <string_view>

#include "python/ref.hpp"

namespace vorl::py {

namespace detail {
namespace {

// Example: n 1 gives "1 required positional argument", and n 2 gives "2 required positional
// arguments".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// quoted_list joins names as 'a', 'a' and 'b', or 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator depends on the count: two names are joined by " and " alone, while three or
    // more get ", " with ", and " before the last.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

bool too_many_positional(const char* name, std::size_t count, std::size_t required, Py_ssize_t given) {
  // Example: count 3 and required 1 give "takes from 1 to 3 positional arguments"; count 2 and
  // required 2 give "takes 2 positional arguments".
  std::string takes = required == count ? std::to_string(count)
                                        : "from " + std::to_string(required) + " to " + std::to_string(count);
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional arguments but %zd %s given", name, takes.c_str(), given,
               given == 1 ? "was" : "were");
  return false;
}

// bind_keyword places one keyword argument into its slot.
bool bind_keyword(const char* name, std::span<const char* const> names, PyObject* key, PyObject* value,
                  std::span<PyObject*> out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // PyUnicode_CompareWithASCIIString returns 0 on a match; the names are searched in order, one
    // by one.
    if (PyUnicode_CompareWithASCIIString(key, names[i]) != 0) continue;
    // A slot that is already filled, by a positional argument or an earlier keyword, gives
    // CPython's "multiple values" error.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name, names[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  // %U formats the key object itself, so the message shows the unknown keyword exactly as it was
  // passed.
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
  return false;
}

}  // namespace

bool parse(const char* name, std::span<const char* const> names, std::size_t required, std::size_t positional,
           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* kwargs, std::span<PyObject*> out) {
  // This check comes before any copying, so out is never written past its positional part.
  // Example: positional 2 and nargs 3 give "takes 2 positional arguments but 3 were given".
  if (static_cast<std::size_t>(nargs) > positional) return too_many_positional(name, positional, required, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      // Vectorcall stores the keyword values right after the positional ones, so the value for the
      // k-th name is args[nargs + k].
      if (!bind_keyword(name, names, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(name, names, key, value, out)) return false;
    }
  }
  // Only the first `required` slots are checked, and every missing name is gathered so that one
  // message lists them all.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %s: %s", name,
                 plural(missing.size(), "required positional argument").c_str(), quoted_list(missing).c_str());
    return false;
  }
  return true;
}

std::nullptr_t refuse_arguments(const std::string& display, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // With no names and no positional parameters, any positional argument raises the too-many error
  // and any keyword raises the unexpected-keyword error.
  parse(display.c_str(), {}, 0, 0, args, nargs, kwnames, nullptr, {});
  return nullptr;
}

bool prefix_type_error(const char* parameter) {
  // Only TypeErrors are reworded; any other exception stays as it was. The function returns false
  // either way, so that `convert(...) || prefix_type_error(...)` stays false.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  // Taking the raised exception clears it, so the TypeError formatted below replaces it rather
  // than stacking on it.
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref text = Ref::steal(PyObject_Str(error.get()));
  if (!text) return false;
  // Example: a conversion error "'int' object cannot be converted to 'PyString'" for parameter
  // target becomes "argument 'target': 'int' object cannot be converted to 'PyString'".
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter, text.get());
  return false;
}

}  // namespace detail

namespace {

bool cannot_convert(PyObject* object, const char* target) {
  // If the qualified name cannot be had, that failure's own exception is left set instead.
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), target);
  return false;
}

// collections.abc.Sequence, fetched when the module initialises. Importing it at first use instead
// would run the import (which can release the interpreter lock) in the middle of a conversion.
PyObject* g_sequence_abc = nullptr;

// ItemByItem tells the caller to fall back to converting the object like any other sequence.
enum class ViewCopy { Copied, ItemByItem, Failed };

// copy_byte_view copies a one-dimensional view of unsigned bytes. Any other view converts item by
// item like any other sequence. The buffer is requested through the buffer protocol, which refuses
// a released view (its memory may be gone) with ValueError.
ViewCopy copy_byte_view(PyObject* object, std::vector<std::uint8_t>& out) {
  Py_buffer view;
  // Asking for the format and strides lets the function see and route views it cannot copy at
  // once, such as strided ones, instead of having the request refused for them.
  if (PyObject_GetBuffer(object, &view, PyBUF_FORMAT | PyBUF_STRIDES) < 0) return ViewCopy::Failed;
  // Only a contiguous one-dimensional view in format "B" is copied in one step. A view cast to
  // 'H', or a slice taken with [::2], goes item by item.
  bool plain_bytes = view.ndim == 1 && view.format != nullptr && std::string_view(view.format) == "B" &&
                     PyBuffer_IsContiguous(&view, 'C');
  if (plain_bytes) {
    auto* data = static_cast<const std::uint8_t*>(view.buf);
    out.assign(data, data + view.len);
  }
  // The view is released on both outcomes, after the copy and before returning.
  PyBuffer_Release(&view);
  return plain_bytes ? ViewCopy::Copied : ViewCopy::ItemByItem;
}

// convert_range reads an int (directly or through __index__) that must lie in [0, max].
bool convert_range(PyObject* object, unsigned long long max, unsigned long long& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  int overflow = 0;
  // The AndOverflow form reports values beyond long long through overflow rather than through an
  // exception, so they get the same message as other out-of-range values.
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  // Negative values and values that are too large raise the same OverflowError. Example: 256 or -1
  // with max 0xff.
  if (overflow != 0 || value < 0 || static_cast<unsigned long long>(value) > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<unsigned long long>(value);
  return true;
}

}  // namespace

namespace detail {

bool check_sequence(PyObject* object) {
  // str is rejected first: it is a Sequence and would otherwise be split into its characters.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  // Lists and tuples are accepted without the isinstance call.
  if (PyList_Check(object) || PyTuple_Check(object)) return true;
  // g_sequence_abc must already be loaded. A result of -1 means isinstance itself raised, and that
  // exception is left set.
  int is_sequence = PyObject_IsInstance(object, g_sequence_abc);
  if (is_sequence < 0) return false;
  // A memoryview of more than one dimension registers as a sequence but cannot be iterated.
  bool flat = !PyMemoryView_Check(object) || PyMemoryView_GET_BUFFER(object)->ndim == 1;
  // A Sequence that is not flat falls to cannot_convert: a two-dimensional memoryview gives
  // "'memoryview' object cannot be converted to 'Sequence'".
  return (is_sequence != 0 && flat) || cannot_convert(object, "Sequence");
}

}  // namespace detail

bool load_conversion_types() {
  Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return false;
  // This new reference stays in the global until release_conversion_types clears it.
  g_sequence_abc = PyObject_GetAttrString(module.get(), "Sequence");
  return g_sequence_abc != nullptr;
}

void release_conversion_types() { Py_CLEAR(g_sequence_abc); }

bool not_an_instance(PyObject* object, const char* class_name) { return cannot_convert(object, class_name); }

bool convert(PyObject* object, std::string& out) {
  // Any str, including a subclass, is accepted. With the size taken explicitly, the text may hold
  // NUL characters.
  if (!PyUnicode_Check(object)) return cannot_convert(object, "PyString");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* object, FilePath& out) {
  auto refuse_bytes = [](PyObject* path) {
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(path)));
    if (!qualname) return false;
    PyErr_Format(PyExc_TypeError,
                 "'%U' object cannot be converted to 'PyString' (a path is a str or an os.PathLike giving a str; "
                 "os.fsdecode() turns a bytes path into one)",
                 qualname.get());
    return false;
  };
  // A str goes straight through; only non-str objects reach the os.PathLike path below.
  if (PyUnicode_Check(object)) return convert(object, out.text);
  if (PyBytes_Check(object)) return refuse_bytes(object);
  // PyOS_FSPath's own TypeError would not name what the module accepts; only a type with
  // __fspath__ is handed to it.
  if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__") == 0) {
    return cannot_convert(object, "PyString");
  }
  Ref path = Ref::steal(PyOS_FSPath(object));
  if (!path) return false;
  // bytes returned by __fspath__ are refused with the same advice as a bytes path passed directly.
  if (PyBytes_Check(path.get())) return refuse_bytes(path.get());
  return convert(path.get(), out.text);
}

bool convert(PyObject* object, std::optional<std::string>& out) {
  // None disengages the optional. Any other value engages it and is converted like a plain value.
  if (object == Py_None) {
    out.reset();
    return true;
  }
  return convert(object, out.emplace());
}

bool convert(PyObject* object, std::optional<std::vector<std::uint8_t>>& out) {
  if (object == Py_None) {
    out.reset();
    return true;
  }
  return convert(object, out.emplace());
}

bool convert(PyObject* object, std::vector<std::uint8_t>& out) {
  // The vector is cleared first, so the item-by-item fallback appends to an empty vector.
  out.clear();
  if (PyBytes_Check(object)) {
    auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    out.assign(data, data + PyBytes_GET_SIZE(object));
    return true;
  }
  if (PyByteArray_Check(object)) {
    auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
    out.assign(data, data + PyByteArray_GET_SIZE(object));
    return true;
  }
  if (PyMemoryView_Check(object)) {
    ViewCopy copied = copy_byte_view(object, out);
    // Copied and Failed return at once; only ItemByItem goes on to the generic loop.
    if (copied != ViewCopy::ItemByItem) return copied == ViewCopy::Copied;
  }
  // Example: [1, 2, 255] gives three bytes, while [1, 256] stops at 256 with OverflowError from
  // convert_range.
  return for_each_item(object, [&](PyObject* item) {
    std::uint8_t byte = 0;
    if (!convert(item, byte)) return false;
    out.push_back(byte);
    return true;
  });
}

bool convert(PyObject* object, std::vector<std::string>& out) {
  out.clear();
  return for_each_item(object, [&](PyObject* item) {
    std::string text;
    if (!convert(item, text)) return false;
    out.push_back(std::move(text));
    return true;
  });
}

bool convert(PyObject* object, std::uint8_t& out) {
  unsigned long long value = 0;
  // Each element must be from 0 to 255.
  if (!convert_range(object, 0xff, value)) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

bool convert(PyObject* object, std::uint32_t& out) {
  unsigned long long value = 0;
  if (!convert_range(object, 0xffffffff, value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool convert(PyObject* object, std::uint64_t& out) {
  // The full unsigned 64-bit range does not fit convert_range's signed read, so this overload
  // relies on PyLong_AsUnsignedLongLong to raise OverflowError for negative or too-large values.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All ones is also a valid value (2^64 - 1), so the sentinel counts as an error only when an
  // exception is set.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert(PyObject* object, bool& out) {
  // Only True and False are accepted: 1, 0 and other truthy or falsy objects are refused.
  if (!PyBool_Check(object)) return cannot_convert(object, "PyBool");
  out = object == Py_True;
  return true;
}

bool unpack_pair(PyObject* object, PyObject*& first, PyObject*& second) {
  // Only a real tuple is accepted; a list of two items is refused.
  if (!PyTuple_Check(object)) return cannot_convert(object, "PyTuple");
  if (PyTuple_GET_SIZE(object) != 2) {
    PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(object));
    return false;
  }
  first = PyTuple_GET_ITEM(object, 0);
  second = PyTuple_GET_ITEM(object, 1);
  return true;
}

bool convert(PyObject* object, double& out) {
  // PyFloat_AsDouble takes floats and objects with __float__ or __index__; -1.0 is also a real
  // value, so PyErr_Occurred decides.
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

}  // namespace vorl::py
