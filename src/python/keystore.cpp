// Python class SoftwareKeyStore: key generation and a fixed representation. Nothing of the keys is
// readable from Python.
#include "classes.hpp"

namespace vorl::py {
namespace {

PyObject* generate(PyObject*, PyObject*) {
  return guarded([] { return wrap<SoftwareKeyStoreClass>(vorl::SoftwareKeyStore::generate()); });
}

PyObject* repr(PyObject*) { return to_python("SoftwareKeyStore(type='Ed25519')"); }

PyMethodDef kMethods[] = {
    {"generate", generate, METH_NOARGS | METH_STATIC, "generate()\n--\n\nGenerate a new Ed25519 keypair"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Software-based KeyStore")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor<SoftwareKeyStoreClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<SoftwareKeyStoreClass>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* software_key_store_type() { return type_for<SoftwareKeyStoreClass>(kSlots); }

}  // namespace vorl::py
