// Instances of the module's classes: their layout and lifetime, the borrow adapters, and the one set
// of templates through which every function CPython calls is registered.
//
// Every entry point (method, static method, module function, getter, and the tp_new, tp_repr,
// tp_str, tp_hash, tp_richcompare, mp_length and tp_dealloc slots) is built by a template in this
// file that runs the implementation wholly inside the guard, argument parsing included. Binding
// files never write a PyMethodDef, PyGetSetDef or PyType_Slot by hand; a test lints the sources for
// that.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "python/borrow.hpp"
#include "python/errors.hpp"
#include "python/guard.hpp"
#include "python/ref.hpp"
#include "python/results.hpp"
#include "records/siphash.hpp"

namespace vorl::py {

// Literal carries a string as a template argument (a class or method name).
template <std::size_t N>
struct Literal {
  char chars[N];
  constexpr Literal(const char (&text)[N]) {  // implicit: PyClass<V, "Name">
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
};

// PyClass<Value, "Name"> describes one Python class: the C++ value an instance holds, the class
// name, and its type object while the module is alive.
template <class V, Literal Name>
struct PyClass {
  using Value = V;
  static constexpr const char* name = Name.chars;
  static inline PyTypeObject* type = nullptr;
};

// Object<C> is the layout of an instance of the class described by C (a PyClass).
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

// is_instance reports whether object is an instance of C's type.
template <class C>
bool is_instance(PyObject* object) {
  return PyObject_TypeCheck(object, C::type);
}

// Access says which borrow a call takes of its object.
enum class Access { Shared, Exclusive };

// with_borrow runs f(value) while self is borrowed as access says; null with RuntimeError on a
// borrow conflict. It does not guard: it runs inside an entry point, which does.
template <class C, Access A = Access::Shared, class F>
PyObject* with_borrow(PyObject* self, F&& f) {
  Borrow borrow;
  bool taken = A == Access::Shared ? borrow.shared(object_of<C>(self)->borrow)
                                   : borrow.exclusive(object_of<C>(self)->borrow);
  if (!taken) return nullptr;
  return f(value_of<C>(self));
}

template <class C, class F>
PyObject* with_shared(PyObject* self, F&& f) {
  return with_borrow<C, Access::Shared>(self, std::forward<F>(f));
}

template <class C, class F>
PyObject* with_exclusive(PyObject* self, F&& f) {
  return with_borrow<C, Access::Exclusive>(self, std::forward<F>(f));
}

namespace detail {
// refuse_arguments raises the parser's messages for a callable without parameters that was given
// some; display is "Class.method" or a function's name.
std::nullptr_t refuse_arguments(const std::string& display, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
}  // namespace detail

// Display names as the argument messages show them: "Class.method", or a function's bare name.
template <class C, Literal Method>
std::string display_name() {
  return std::string(C::name) + "." + Method.chars;
}

// ---------------------------------------------------------------------------------------------
// Entry points. The *_entry functions are what CPython calls; each is noexcept and guarded.

// FastcallImpl is a method or function with parameters: it parses its own arguments.
using FastcallImpl = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <FastcallImpl F>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] { return F(self, args, nargs, kwnames); });
}

// A callable without parameters still goes through the parser's rules: any argument is refused with
// the same messages as for callables with parameters. The common call with none costs one test.
template <class C, auto F, Literal Method, Access A>
PyObject* nullary_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    if (PyVectorcall_NARGS(nargs) != 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
      return detail::refuse_arguments(display_name<C, Method>(), args, PyVectorcall_NARGS(nargs), kwnames);
    }
    return with_borrow<C, A>(self, F);
  });
}

// F() -> PyObject*, called on the class or the module; Display() is its name in messages.
template <auto F, auto Display>
PyObject* nullary_static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    if (PyVectorcall_NARGS(nargs) != 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
      return detail::refuse_arguments(Display(), args, PyVectorcall_NARGS(nargs), kwnames);
    }
    return F();
  });
}

template <class C, auto F>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return guarded([&] { return with_shared<C>(self, F); });
}

template <class C, auto F>
PyObject* reader_slot_entry(PyObject* self) noexcept {
  return guarded([&] { return with_shared<C>(self, F); });
}

// F(const Value&) returns the 32 bytes that Python's hash() is computed from (SipHash-1-3 under the
// zero key, so equal in every process).
template <class C, auto F>
Py_hash_t hash_entry(PyObject* self) noexcept {
  return guarded<Py_hash_t>(
      [&]() -> Py_hash_t {
        Borrow borrow;
        if (!borrow.shared(object_of<C>(self)->borrow)) return -1;
        return python_hash_of_32(F(value_of<C>(self)));
      },
      -1);
}

// F(const Value&) -> Py_ssize_t, the object's len(), under a shared borrow; -1 with an exception
// set on failure.
template <class C, auto F>
Py_ssize_t length_entry(PyObject* self) noexcept {
  return guarded<Py_ssize_t>(
      [&]() -> Py_ssize_t {
        Borrow borrow;
        if (!borrow.shared(object_of<C>(self)->borrow)) return -1;
        return F(value_of<C>(self));
      },
      -1);
}

// Equality from a predicate over two values; NotImplemented for other types and for ordering.
template <class C, auto Equal>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) noexcept {
  return guarded([&]() -> PyObject* {
    if ((op != Py_EQ && op != Py_NE) || !is_instance<C>(other)) Py_RETURN_NOTIMPLEMENTED;
    Borrow mine, theirs;
    if (!mine.shared(object_of<C>(self)->borrow)) return nullptr;
    if (self != other && !theirs.shared(object_of<C>(other)->borrow)) return nullptr;
    bool eq = Equal(value_of<C>(self), value_of<C>(other));
    return to_python_bool(op == Py_EQ ? eq : !eq);
  });
}

// NewImpl builds an instance from tp_new's arguments.
using NewImpl = PyObject* (*)(PyObject* args, PyObject* kwargs);

template <NewImpl F>
PyObject* new_entry(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return F(args, kwargs); });
}

template <class C>
PyObject* no_constructor_entry(PyTypeObject*, PyObject*, PyObject*) noexcept {
  return guarded([] { return raise_builtin(PyExc_TypeError, std::string("No constructor defined for ") + C::name); });
}

// dealloc destroys the value and frees the instance, which held a reference to its heap type. A
// destructor has nowhere to report a failure to, so one is reported as unraisable.
template <class C>
void dealloc_entry(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  int destroyed = guarded<int>(
      [&] {
        using Value = typename C::Value;
        object_of<C>(self)->value.~Value();
        return 0;
      },
      -1);
  // The instance is half destroyed, so the report names its type, not the instance.
  if (destroyed < 0) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  type->tp_free(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------
// Registrations: the only way binding files describe methods, properties and slots.

inline constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// method: an instance method with parameters, F(self, args, nargs, kwnames).
template <FastcallImpl F>
PyMethodDef method(const char* name, const char* doc) {
  return {name, as_cfunction(fastcall_entry<F>), kFastcall, doc};
}

// static_method: a static method with parameters, F(nullptr, args, nargs, kwnames).
template <FastcallImpl F>
PyMethodDef static_method(const char* name, const char* doc) {
  return {name, as_cfunction(fastcall_entry<F>), kFastcall | METH_STATIC, doc};
}

// nullary: an instance method without parameters, F(Value&) -> PyObject*, under the given borrow.
template <class C, auto F, Literal Name, Access A = Access::Shared>
PyMethodDef nullary(const char* doc) {
  return {Name.chars, as_cfunction(nullary_method_entry<C, F, Name, A>), kFastcall, doc};
}

// nullary_static: a static method without parameters, F() -> PyObject*.
template <class C, auto F, Literal Name>
PyMethodDef nullary_static(const char* doc) {
  return {Name.chars, as_cfunction(nullary_static_entry<F, display_name<C, Name>>), kFastcall | METH_STATIC, doc};
}

template <Literal Name>
std::string bare_name() {
  return Name.chars;
}

// nullary_function: a module function without parameters, F() -> PyObject*.
template <auto F, Literal Name>
PyMethodDef nullary_function(const char* doc) {
  return {Name.chars, as_cfunction(nullary_static_entry<F, bare_name<Name>>), kFastcall, doc};
}

inline constexpr PyMethodDef kEndMethods{nullptr, nullptr, 0, nullptr};

// property: a read-only property, F(const Value&) -> PyObject*, under a shared borrow.
template <class C, auto F>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, getter_entry<C, F>, nullptr, doc, nullptr};
}

inline constexpr PyGetSetDef kEndProperties{nullptr, nullptr, nullptr, nullptr, nullptr};

namespace slot {

inline PyType_Slot doc(const char* text) { return {Py_tp_doc, const_cast<char*>(text)}; }
inline PyType_Slot methods(PyMethodDef* table) { return {Py_tp_methods, table}; }
inline PyType_Slot properties(PyGetSetDef* table) { return {Py_tp_getset, table}; }

template <NewImpl F>
PyType_Slot constructor() {
  return {Py_tp_new, reinterpret_cast<void*>(new_entry<F>)};
}
template <class C>
PyType_Slot no_constructor() {
  return {Py_tp_new, reinterpret_cast<void*>(no_constructor_entry<C>)};
}
template <class C>
PyType_Slot dealloc() {
  return {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<C>)};
}
// repr and str: F(const Value&) -> PyObject* under a shared borrow.
template <class C, auto F>
PyType_Slot repr() {
  return {Py_tp_repr, reinterpret_cast<void*>(reader_slot_entry<C, F>)};
}
template <class C, auto F>
PyType_Slot str() {
  return {Py_tp_str, reinterpret_cast<void*>(reader_slot_entry<C, F>)};
}
template <class C, auto F>
PyType_Slot hash32() {
  return {Py_tp_hash, reinterpret_cast<void*>(hash_entry<C, F>)};
}
// length: len(), F(const Value&) -> Py_ssize_t under a shared borrow.
template <class C, auto F>
PyType_Slot length() {
  return {Py_mp_length, reinterpret_cast<void*>(length_entry<C, F>)};
}
template <class C, auto Equal>
PyType_Slot equality() {
  return {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_entry<C, Equal>)};
}

inline constexpr PyType_Slot kEnd{0, nullptr};

}  // namespace slot

// make_type creates an immutable heap type named "builtins.<name>" from slots (null with an
// exception set on failure). Immutable, so that no Python code can replace a method of a security
// class, such as ProofAuditor.verify_proof, for every caller in the process.
PyTypeObject* make_type(const char* name, std::size_t basic_size, PyType_Slot* slots);

// remember_type records where a class keeps its type, so that forget_types can release them all when
// the module's interpreter finalises.
void remember_type(PyTypeObject** type);
void forget_types();

// type_for returns C's type, creating it from slots on first use.
template <class C>
PyTypeObject* type_for(PyType_Slot* slots) {
  if (C::type == nullptr) {
    C::type = make_type(C::name, sizeof(Object<C>), slots);
    if (C::type != nullptr) remember_type(&C::type);
  }
  return C::type;
}

}  // namespace vorl::py
