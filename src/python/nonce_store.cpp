// Python class MemoryNonceStore: a store of its own that can only be queried.
#include "classes.hpp"

namespace vorl::py {
namespace {

constexpr Parameters<0> kNew{"MemoryNonceStore.__new__", {}};

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Arguments<0> a;
    if (!a.from_tuple(kNew, args, kwargs)) return nullptr;
    return wrap<MemoryNonceStoreClass>();
  });
}

constexpr Parameters<1> kContains{"MemoryNonceStore.contains", {"nonce"}};

PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kContains, args, nargs, kwnames)) return nullptr;
  return with_shared<MemoryNonceStoreClass>(self, [&](vorl::MemoryNonceStore& store) -> PyObject* {
    std::vector<std::uint8_t> bytes;
    if (!convert_arguments(kContains, a, bytes)) return nullptr;
    Nonce nonce;
    if (!copy_exact(bytes, nonce)) return raise_builtin(PyExc_ValueError, "Nonce must be exactly 32 bytes");
    return to_python_bool(store.contains(nonce));
  });
}

PyObject* repr(PyObject*) { return to_python("MemoryNonceStore(persistent=false)"); }

PyMethodDef kMethods[] = {
    {"contains", reinterpret_cast<PyCFunction>(contains), METH_FASTCALL | METH_KEYWORDS,
     "contains($self, nonce)\n--\n\nCheck if a nonce exists"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("MemoryNonceStore()\n--\n\nIn-memory nonce store")},
    {Py_tp_new, reinterpret_cast<void*>(construct)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MemoryNonceStoreClass>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* memory_nonce_store_type() { return type_for<MemoryNonceStoreClass>(kSlots); }

}  // namespace vorl::py
