// Python class SoftwareKeyStore: key generation and a fixed representation. Nothing of the keys is
// readable from Python.
#include "classes.hpp"

namespace vorl::py {
namespace {

PyObject* generate() { return wrap<SoftwareKeyStoreClass>(vorl::SoftwareKeyStore::generate()); }

PyObject* repr(const SoftwareKeyStoreClass::Value&) { return to_python("SoftwareKeyStore(type='Ed25519')"); }

PyMethodDef kMethods[] = {
    nullary_static<SoftwareKeyStoreClass, generate, "generate">("generate()\n--\n\nGenerate a new Ed25519 keypair"),
    kEndMethods,
};

PyType_Slot kSlots[] = {
    slot::doc("Software-based KeyStore"),
    slot::no_constructor<SoftwareKeyStoreClass>(),
    slot::dealloc<SoftwareKeyStoreClass>(),
    slot::methods(kMethods),
    slot::repr<SoftwareKeyStoreClass, repr>(),
    slot::kEnd,
};

}  // namespace

PyTypeObject* software_key_store_type() { return type_for<SoftwareKeyStoreClass>(kSlots); }

}  // namespace vorl::py
