// Instances of the module's classes: their layout and lifetime, the adapters that run a method
// under a borrow and the guard, and heap type creation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <utility>

#include "borrow.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "ref.hpp"
#include "results.hpp"
#include "siphash.hpp"

namespace vorl::py {

// ClassName carries a class's name as a template argument.
template <std::size_t N>
struct ClassName {
  char chars[N];
  constexpr ClassName(const char (&name)[N]) {  // implicit: PyClass<V, "Name">
    for (std::size_t i = 0; i < N; ++i) chars[i] = name[i];
  }
};

// PyClass<Value, "Name"> describes one Python class: the C++ value an instance holds, the class
// name, and its type object once created.
template <class V, ClassName Name>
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

// dealloc destroys the value and frees the instance; the instance held a reference to its heap type.
template <class C>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  using Value = typename C::Value;
  object_of<C>(self)->value.~Value();
  type->tp_free(self);
  Py_DECREF(type);
}

// with_borrow runs f(value) inside the guard while self is borrowed the way take borrows it.
template <class C, class F>
PyObject* with_borrow(PyObject* self, bool (Borrow::*take)(BorrowFlag&), F&& f) {
  return guarded([&]() -> PyObject* {
    Borrow borrow;
    if (!(borrow.*take)(object_of<C>(self)->borrow)) return nullptr;
    return f(value_of<C>(self));
  });
}

// with_shared runs f(value) under a shared borrow of self, for calls that only read.
template <class C, class F>
PyObject* with_shared(PyObject* self, F&& f) {
  return with_borrow<C>(self, &Borrow::shared, std::forward<F>(f));
}

// with_exclusive runs f(value) under an exclusive borrow of self, for calls that change it.
template <class C, class F>
PyObject* with_exclusive(PyObject* self, F&& f) {
  return with_borrow<C>(self, &Borrow::exclusive, std::forward<F>(f));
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
