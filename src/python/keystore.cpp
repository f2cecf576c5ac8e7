// Python classes of the key stores: SoftwareKeyStore (key generation and a fixed representation;
// nothing of its keys is readable from Python) and Pkcs11KeyStore (a key pair in a PKCS#11 token,
// whose secret never enters the process). Either can be handed to a signer as key_store=, and
// shared by several.
#include <sodium.h>

#include "python/classes.hpp"
#include "python/gil.hpp"

namespace vorl::py {
namespace {

// The new software store goes into a shared_ptr, so the Python object and every signer given it as
// key_store= can own it together.
PyObject* generate() {
  return wrap<SoftwareKeyStoreClass>(std::shared_ptr<vorl::SoftwareKeyStore>(vorl::SoftwareKeyStore::generate()));
}

// The text is one constant: the store's contents are never consulted.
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

// ---- Pkcs11KeyStore

using Pkcs11Factory = std::expected<std::shared_ptr<vorl::Pkcs11KeyStore>, CryptoError> (*)(
    const vorl::Pkcs11Location&, std::string_view, Platform&);

// open_with serves both open and create, which differ only in their parameter table and in the
// factory that opens or makes the key pair. The four arguments convert, in order, into the module
// path, token label, key label and PIN.
template <std::size_t N>
PyObject* open_with(const Parameters<N>& p, Pkcs11Factory factory, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  Arguments<N> a;
  vorl::Pkcs11Location location;
  std::string pin;
  if (!a.from_fastcall(p, args, nargs, kwnames) ||
      !convert_arguments(p, a, location.module_path, location.token_label, location.key_label, pin)) {
    return nullptr;
  }
  // Loading the module and talking to the token can block, so the factory runs without the
  // interpreter lock; it reads only the local copies, never a Python object.
  auto store = without_gil([&] { return factory(location, pin, system_platform()); });
  // The PIN copy is wiped as soon as the factory returns, on success and on failure alike, before
  // any exception is raised.
  sodium_memzero(pin.data(), pin.size());
  // A failed open or create returns the CryptoError, and raise_error turns it into the module's
  // CryptoError.
  if (!store) return raise_error(store.error());
  return wrap<Pkcs11KeyStoreClass>(std::move(*store));
}

// kOpen and kCreate share the four parameter names and differ only in the function name they
// carry.
constexpr Parameters<4> kOpen{"Pkcs11KeyStore.open", {"module", "token_label", "key_label", "pin"}};
constexpr Parameters<4> kCreate{"Pkcs11KeyStore.create", {"module", "token_label", "key_label", "pin"}};

PyObject* open_store(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with(kOpen, &vorl::Pkcs11KeyStore::open, args, nargs, kwnames);
}

PyObject* create_store(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with(kCreate, &vorl::Pkcs11KeyStore::create, args, nargs, kwnames);
}

PyObject* pkcs11_public_key(Pkcs11KeyStoreClass::Value& store) { return to_python_bytes(store->public_key()); }

constexpr Parameters<1> kSign{"Pkcs11KeyStore.sign", {"data"}};

// Arguments are collected before the borrow, but converted to bytes inside it, so the signing sees
// a private copy of data.
PyObject* sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kSign, args, nargs, kwnames)) return nullptr;
  return with_shared<Pkcs11KeyStoreClass>(self, [&](Pkcs11KeyStoreClass::Value& store) -> PyObject* {
    std::vector<std::uint8_t> data;
    if (!convert_arguments(kSign, a, data)) return nullptr;
    // The store is shared and safe across threads; this call keeps it alive while it waits.
    std::shared_ptr<vorl::Pkcs11KeyStore> held = store;
    // Only the held shared_ptr and the local vector are used here, so a token that is slow or
    // stuck blocks this thread alone.
    auto signature = without_gil([&] { return held->sign(data); });
    // A token failure, or a signature that does not verify, comes back as an error and leaves as a
    // CryptoError.
    if (!signature) return raise_error(signature.error());
    return to_python_bytes(*signature);
  });
}

constexpr Parameters<2> kVerify{"Pkcs11KeyStore.verify", {"data", "signature"}};

PyObject* verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  if (!a.from_fastcall(kVerify, args, nargs, kwnames)) return nullptr;
  return with_shared<Pkcs11KeyStoreClass>(self, [&](Pkcs11KeyStoreClass::Value& store) -> PyObject* {
    std::vector<std::uint8_t> data, signature;
    // Both byte strings are copied out of their Python objects before the lock is released.
    if (!convert_arguments(kVerify, a, data, signature)) return nullptr;
    // The check is Ed25519 on private copies, under the public key the store keeps in the process.
    std::shared_ptr<vorl::Pkcs11KeyStore> held = store;
    auto verified = without_gil([&] { return held->verify(data, signature); });
    // A signature that does not check out surfaces only as this exception.
    if (!verified) return raise_error(verified.error());
    // Success returns None rather than True, so a caller who ignores the result still sees a bad
    // signature as a raised error.
    Py_RETURN_NONE;
  });
}

// The representation names where the key lives and never the PIN.
PyObject* pkcs11_repr(Pkcs11KeyStoreClass::Value& store) {
  // The location is the one the store was opened with; the PIN is not part of it.
  const vorl::Pkcs11Location& where = store->location();
  Ref module = Ref::steal(to_python(where.module_path));
  Ref token = Ref::steal(to_python(where.token_label));
  Ref key = Ref::steal(to_python(where.key_label));
  // A failed conversion leaves its exception set, and the Refs drop whichever strings were made.
  if (!module || !token || !key) return nullptr;
  // %R formats each string with repr, so the labels appear quoted and escaped.
  return PyUnicode_FromFormat("Pkcs11KeyStore(module=%R, token_label=%R, key_label=%R, type='Ed25519')",
                              module.get(), token.get(), key.get());
}

PyMethodDef kPkcs11Methods[] = {
    static_method<open_store>("open",
                        "open(module, token_label, key_label, pin)\n--\n\n"
                        "Open an Ed25519 key pair kept in a PKCS#11 token\n\n"
                        "# Arguments\nmodule: The file path of the PKCS#11 module (library)\n"
                        "token_label: The label of the token\nkey_label: The label of the key pair\n"
                        "pin: The user PIN of the token\n\n"
                        "# Raises\nCryptoError: If the module cannot be loaded, the token or the key is not found, "
                        "the PIN is wrong or the token does not offer Ed25519"),
    static_method<create_store>("create",
                          "create(module, token_label, key_label, pin)\n--\n\n"
                          "Generate a new Ed25519 key pair in a PKCS#11 token and open it\n\n"
                          "The secret key is made in the token as sensitive and not extractable; a key with the "
                          "same label\nmust not exist yet.\n\n"
                          "# Raises\nCryptoError: As open, or if the label is taken or the token cannot generate "
                          "the key"),
    nullary<Pkcs11KeyStoreClass, pkcs11_public_key, "public_key">(
        "public_key($self)\n--\n\nGet the key pair's 32-byte Ed25519 public key"),
    method<sign>("sign",
                 "sign($self, data)\n--\n\nSign data in the token (Ed25519, deterministic)\n\n"
                 "The signature is verified under the public key before it is returned.\n\n"
                 "# Raises\nCryptoError: If the token fails or the signature does not verify"),
    method<verify>("verify",
                   "verify($self, data, signature)\n--\n\nVerify an Ed25519 signature under the public key\n\n"
                   "# Raises\nCryptoError: If the signature is invalid"),
    kEndMethods,
};

// With no constructor, Python gets a Pkcs11KeyStore only from open or create.
PyType_Slot kPkcs11Slots[] = {
    slot::doc("Ed25519 key pair kept in a PKCS#11 token; the secret key never leaves the token"),
    slot::no_constructor<Pkcs11KeyStoreClass>(),
    slot::dealloc<Pkcs11KeyStoreClass>(),
    slot::methods(kPkcs11Methods),
    slot::repr<Pkcs11KeyStoreClass, pkcs11_repr>(),
    slot::kEnd,
};

}  // namespace

// None leaves out.store empty, meaning no key store. Either store class puts its shared value into
// out.store, and any other object is refused with a TypeError that names its type.
bool convert(PyObject* object, KeyStoreArg& out) {
  if (object == Py_None) return true;
  if (is_instance<SoftwareKeyStoreClass>(object)) {
    Borrow borrow;
    // The shared borrow must be obtainable before the value is copied; if it cannot be had, the
    // conversion fails.
    if (!borrow.shared(object_of<SoftwareKeyStoreClass>(object)->borrow)) return false;
    out.store = value_of<SoftwareKeyStoreClass>(object);
    return true;
  }
  if (is_instance<Pkcs11KeyStoreClass>(object)) {
    Borrow borrow;
    if (!borrow.shared(object_of<Pkcs11KeyStoreClass>(object)->borrow)) return false;
    out.store = value_of<Pkcs11KeyStoreClass>(object);
    return true;
  }
  // PyType_GetQualName returns a new reference, held by the Ref; null means an exception is
  // already set.
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'SoftwareKeyStore' or 'Pkcs11KeyStore'",
               qualname.get());
  return false;
}

// Each function hands its class's slot table to type_for.
PyTypeObject* software_key_store_type() { return type_for<SoftwareKeyStoreClass>(kSlots); }

PyTypeObject* pkcs11_key_store_type() { return type_for<Pkcs11KeyStoreClass>(kPkcs11Slots); }

}  // namespace vorl::py
