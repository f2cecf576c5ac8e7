// The binding toolkit every class shares: borrow flags, instance layout and lifetime, the argument
// parser, conversions, and the guard that keeps C++ exceptions from crossing into CPython.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "fault.hpp"
#include "ref.hpp"
#include "siphash.hpp"

namespace vorl::py {

// ---- Guard -------------------------------------------------------------------------------------

// raise_from_current_exception turns the C++ exception in flight into the internal-fault exception.
void raise_from_current_exception();

// guarded runs f and returns its result; a C++ exception becomes the internal fault and `failed`.
template <class R = PyObject*, class F>
R guarded(F&& f, R failed = R{}) noexcept {
  try {
    return f();
  } catch (...) {
    raise_from_current_exception();
    return failed;
  }
}

// ---- Borrow flags ------------------------------------------------------------------------------

// BorrowFlag counts shared borrows (> 0) or marks one exclusive borrow (-1).
struct BorrowFlag {
  Py_ssize_t state = 0;
};

// Borrow holds one borrow of an object until it dies. Taking it fails with RuntimeError on a
// conflict: "Already borrowed" for an exclusive borrow, "Already mutably borrowed" for a shared one.
class Borrow {
 public:
  Borrow() = default;
  Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  ~Borrow() { release(); }

  [[nodiscard]] bool shared(BorrowFlag& flag);
  [[nodiscard]] bool exclusive(BorrowFlag& flag);

 private:
  void release();
  BorrowFlag* flag_ = nullptr;
  bool exclusive_ = false;
};

// ---- Instances ---------------------------------------------------------------------------------

// Object<C> is the layout of an instance of the class described by C, where C provides
// `using Value`, `static constexpr const char* name` and `static inline PyTypeObject* type`.
template <class C>
struct Object {
  PyObject_HEAD
  BorrowFlag borrow;
  typename C::Value value;
};

template <class C>
Object<C>* object_of(PyObject* self) {
  return reinterpret_cast<Object<C>*>(self);
}

template <class C>
typename C::Value& value_of(PyObject* self) {
  return object_of<C>(self)->value;
}

// wrap makes a new instance of C whose value is built from args; null with an exception set on
// failure.
template <class C, class... Args>
PyObject* wrap(Args&&... args) {
  PyTypeObject* type = C::type;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    new (&object_of<C>(self)->value) typename C::Value(std::forward<Args>(args)...);
  } catch (...) {
    // The value was never built, so the type's dealloc must not run: undo tp_alloc by hand.
    type->tp_free(self);
    Py_DECREF(type);
    throw;
  }
  return self;
}

// dealloc destroys the value and frees the instance; the instance held a reference to its heap type.
template <class C>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  using Value = typename C::Value;
  object_of<C>(self)->value.~Value();
  type->tp_free(self);
  Py_DECREF(type);
}

// with_shared runs f(value) under a shared borrow of self, inside the guard.
template <class C, class F>
PyObject* with_shared(PyObject* self, F&& f) {
  return guarded([&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.shared(object_of<C>(self)->borrow)) return nullptr;
    return f(value_of<C>(self));
  });
}

// with_exclusive runs f(value) under an exclusive borrow of self, inside the guard.
template <class C, class F>
PyObject* with_exclusive(PyObject* self, F&& f) {
  return guarded([&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.exclusive(object_of<C>(self)->borrow)) return nullptr;
    return f(value_of<C>(self));
  });
}

// reader adapts F(const Value&) -> PyObject* into a METH_NOARGS method, a getter, or a tp_repr /
// tp_str slot; each runs under a shared borrow.
template <class C, auto F>
PyObject* reader(PyObject* self, PyObject* = nullptr) {
  return with_shared<C>(self, F);
}
template <class C, auto F>
PyObject* getter(PyObject* self, void*) {
  return with_shared<C>(self, F);
}
template <class C, auto F>
PyObject* repr_slot(PyObject* self) {
  return with_shared<C>(self, F);
}

// hash_slot is a tp_hash computing Python's hash of the 32 bytes F(value) returns (SipHash-1-3
// under the zero key, so equal in every process).
template <class C, auto F>
Py_hash_t hash_slot(PyObject* self) {
  return guarded<Py_hash_t>(
      [&]() -> Py_hash_t {
        Borrow borrow;
        if (!borrow.shared(object_of<C>(self)->borrow)) return -1;
        return python_hash_of_32(F(value_of<C>(self)));
      },
      -1);
}

// no_constructor is the tp_new of classes that only the module creates.
template <class C>
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  return raise_builtin(PyExc_TypeError, std::string("No constructor defined for ") + C::name);
}

// is_instance reports whether object is an instance of C's type.
template <class C>
bool is_instance(PyObject* object) {
  return PyObject_TypeCheck(object, C::type);
}

// make_type creates an immutable heap type named "builtins.<name>" from slots (null with an
// exception set on failure). Immutable, so that no Python code can replace a method of a security
// class, such as ProofAuditor.verify_proof, for every caller in the process.
PyTypeObject* make_type(const char* name, std::size_t basic_size, PyType_Slot* slots);

// type_for returns C's type, creating it from slots on first use.
template <class C>
PyTypeObject* type_for(PyType_Slot* slots) {
  if (C::type == nullptr) C::type = make_type(C::name, sizeof(Object<C>), slots);
  return C::type;
}

// ---- Argument parsing --------------------------------------------------------------------------

// Parameters describes a callable's parameters: its display name ("Class.method",
// "Class.__new__" or a function's name), parameter names in order, and how many are required.
template <std::size_t N>
struct Parameters {
  const char* name;
  std::array<const char*, N> names;
  std::size_t required = N;
};

namespace detail {
bool parse(const char* name, std::span<const char* const> names, std::size_t required, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, PyObject* kwargs, std::span<PyObject*> out);
bool prefix_type_error(const char* parameter);
}  // namespace detail

// Arguments<N> holds the objects bound to each parameter (borrowed; null where not given).
template <std::size_t N>
struct Arguments {
  std::array<PyObject*, N> slots{};

  // from_fastcall binds vectorcall arguments (METH_FASTCALL | METH_KEYWORDS).
  [[nodiscard]] bool from_fastcall(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return detail::parse(p.name, p.names, p.required, args, PyVectorcall_NARGS(nargs), kwnames, nullptr, slots);
  }

  // from_tuple binds tp_new / tp_call style arguments.
  [[nodiscard]] bool from_tuple(const Parameters<N>& p, PyObject* args, PyObject* kwargs) {
    return detail::parse(p.name, p.names, p.required, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr,
                         kwargs, slots);
  }
};

// ---- Conversions -------------------------------------------------------------------------------
// Each convert sets a Python exception and returns false on failure.

[[nodiscard]] bool convert(PyObject* object, std::string& out);                 // text
[[nodiscard]] bool convert(PyObject* object, std::vector<std::uint8_t>& out);   // byte string
[[nodiscard]] bool convert(PyObject* object, std::vector<std::string>& out);    // sequence of texts
[[nodiscard]] bool convert(PyObject* object, std::vector<std::vector<std::uint8_t>>& out);
[[nodiscard]] bool convert(PyObject* object, std::uint8_t& out);
[[nodiscard]] bool convert(PyObject* object, std::uint32_t& out);
[[nodiscard]] bool convert(PyObject* object, std::uint64_t& out);
[[nodiscard]] bool convert(PyObject* object, double& out);
// Any object at all: the argument is taken as it is.
[[nodiscard]] inline bool convert(PyObject* object, PyObject*& out) {
  out = object;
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

// ---- Results -----------------------------------------------------------------------------------

PyObject* to_python(std::string_view text);
PyObject* to_python_bytes(std::span<const std::uint8_t> bytes);
PyObject* to_python_hex(std::span<const std::uint8_t> bytes);
PyObject* to_python(std::uint64_t value);
PyObject* to_python_bool(bool value);
PyObject* to_python(const std::vector<std::string>& texts);

// richcompare_eq implements == / != from an equality predicate and NotImplemented otherwise.
template <class C, class Eq>
PyObject* richcompare_eq(PyObject* self, PyObject* other, int op, Eq&& equal) {
  if ((op != Py_EQ && op != Py_NE) || !is_instance<C>(other)) Py_RETURN_NOTIMPLEMENTED;
  Borrow mine, theirs;
  if (!mine.shared(object_of<C>(self)->borrow)) return nullptr;
  if (self != other && !theirs.shared(object_of<C>(other)->borrow)) return nullptr;
  bool eq = equal(value_of<C>(self), value_of<C>(other));
  return to_python_bool(op == Py_EQ ? eq : !eq);
}

}  // namespace vorl::py
