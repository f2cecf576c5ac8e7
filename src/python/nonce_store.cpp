// Python class MemoryNonceStore: a store of its own that can only be queried.
#include "classes.hpp"

namespace vorl::py {
namespace {

constexpr Parameters<0> kNew{"MemoryNonceStore.__new__", {}};

PyObject* construct(PyObject* args, PyObject* kwargs) {
  Arguments<0> a;
  if (!a.from_tuple(kNew, args, kwargs)) return nullptr;
  return wrap<MemoryNonceStoreClass>();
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

PyObject* repr(const vorl::MemoryNonceStore&) { return to_python("MemoryNonceStore(persistent=false)"); }

PyMethodDef kMethods[] = {
    method<contains>("contains", "contains($self, nonce)\n--\n\nCheck if a nonce exists"),
    kEndMethods,
};

PyType_Slot kSlots[] = {
    slot::doc("MemoryNonceStore()\n--\n\nIn-memory nonce store"),
    slot::constructor<construct>(),
    slot::dealloc<MemoryNonceStoreClass>(),
    slot::methods(kMethods),
    slot::repr<MemoryNonceStoreClass, repr>(),
    slot::kEnd,
};

}  // namespace

PyTypeObject* memory_nonce_store_type() { return type_for<MemoryNonceStoreClass>(kSlots); }

}  // namespace vorl::py
