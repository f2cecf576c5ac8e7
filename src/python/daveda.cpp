// Python class SealedDaveda: the sealed genome. Every operation holds the genome's lock for its whole
// duration; seal, verify_action and __exit__ take an exclusive borrow, the rest a shared one.
#include "python/classes.hpp"
#include "python/gil.hpp"

namespace vorl::py {
namespace {

using vorl::Genome;

// The parameters are rules and key_store; the docstrings show rules as the only argument that must
// be given.
constexpr Parameters<2> kNew{"SealedDaveda.__new__", {"rules", "key_store"}, 1, 1};

PyObject* construct(PyObject* args, PyObject* kwargs) {
  Arguments<2> a;
  std::vector<std::string> rules;
  KeyStoreArg key_store;
  if (!a.from_tuple(kNew, args, kwargs) || !convert_arguments(kNew, a, rules, key_store)) return nullptr;
  // With a key store, the genome signs with that shared store and the system platform. With
  // key_store None, the one-argument constructor is used, and it makes its own fresh key.
  if (key_store.store) return wrap<SealedDavedaClass>(std::move(rules), std::move(key_store.store), system_platform());
  return wrap<SealedDavedaClass>(std::move(rules));
}

PyObject* seal(Locked<Genome>& genome) {
  // Sealing runs under the genome's lock. A GenomeError of Crypto kind raises CryptoError; any
  // other kind, such as sealing twice, raises DavedaError.
  auto sealed = locked(genome, [](Genome& g) { return g.seal(); });
  if (!sealed) return raise_error(sealed.error());
  Py_RETURN_NONE;
}

// Python objects are built only after the genome's lock is released: allocating them can run a
// finaliser, and a finaliser that used the same genome would otherwise wait on the lock forever.

PyObject* is_sealed(Locked<Genome>& genome) {
  return to_python_bool(locked(genome, [](Genome& g) { return g.is_sealed(); }));
}

PyObject* rules(Locked<Genome>& genome) {
  return to_python(locked(genome, [](Genome& g) { return g.rules(); }));
}

PyObject* genome_hash(Locked<Genome>& genome) {
  // The hash is empty until the genome is sealed, and then daveda_hash returns None.
  std::optional<std::string> hash = locked(genome, [](Genome& g) { return g.genome_hash(); });
  return hash ? to_python(*hash) : Py_NewRef(Py_None);
}

PyObject* public_key(Locked<Genome>& genome) {
  return to_python_bytes(locked(genome, [](Genome& g) { return g.public_key(); }));
}

constexpr Parameters<1> kVerifyAction{"SealedDaveda.verify_action", {"action"}};

PyObject* verify_action(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kVerifyAction, args, nargs, kwnames)) return nullptr;
  // The exclusive borrow, together with the genome lock taken inside, makes this call block other
  // borrowers of the same object for its whole duration.
  return with_exclusive<SealedDavedaClass>(self, [&](Locked<Genome>& genome) -> PyObject* {
    Arg<ActionClass> action;
    if (!convert_arguments(kVerifyAction, a, action)) return nullptr;
    // Signing may wait on a token; the action is immutable, so it is read without the interpreter lock.
    auto proof = without_gil(
        [&] { return genome.with([&](Genome& g) { return g.verify_action(action.value().action); }); });
    if (!proof) return raise_error(proof.error());
    // The proof is moved into a new Proof object; the genome keeps no link to it.
    return wrap<ProofClass>(std::move(*proof));
  });
}

// set_item stores a new reference under key, consuming it.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // The value is owned even when PyDict_SetItemString fails or the value is null. A failed
  // to_python therefore gives false with its error set and nothing leaked, and on success Ref
  // drops the reference the dict does not steal.
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* diagnostics(Locked<Genome>& genome) {
  // Rules and hash are read in a single locked call, so the dict shows one consistent state even
  // if another thread seals in between.
  auto [rules, hash] = locked(genome, [](Genome& g) { return std::pair(g.rules(), g.genome_hash()); });
  Ref dict = Ref::steal(PyDict_New());
  // "sealed" is derived from whether a hash exists, not from a separate is_sealed call. The chain
  // stops at the first failure, and Ref frees the partial dict.
  if (!dict || !set_item(dict.get(), "version", to_python("1.5.0")) ||
      !set_item(dict.get(), "sealed", to_python_bool(hash.has_value())) ||
      !set_item(dict.get(), "rule_count", to_python(static_cast<std::uint64_t>(rules.size()))) ||
      !set_item(dict.get(), "rules", to_python(rules))) {
    return nullptr;
  }
  // The "daveda_hash" key is present only for a sealed genome; callers must not expect it
  // otherwise.
  if (hash && !set_item(dict.get(), "daveda_hash", to_python(*hash))) return nullptr;
  // release hands the dict's reference to the caller as the return value.
  return dict.release();
}

PyObject* repr(Locked<Genome>& genome) {
  auto [count, sealed] = locked(genome, [](Genome& g) { return std::pair(g.rules().size(), g.is_sealed()); });
  // The sealed flag is written in lowercase, as "true" or "false", not as Python's True or False.
  return to_python("SealedDaveda(rules=" + std::to_string(count) + ", sealed=" + (sealed ? "true" : "false") + ")");
}

constexpr Parameters<0> kEnter{"SealedDaveda.__enter__", {}};

PyObject* enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<0> a;
  if (!a.from_fastcall(kEnter, args, nargs, kwnames)) return nullptr;
  return with_shared<SealedDavedaClass>(self, [&](Locked<Genome>& genome) {
    locked(genome, [](Genome&) {});  // a genome whose lock broke is not handed out again
    // A new reference to self is returned, so `with daveda as d` binds the same object.
    return Py_NewRef(self);
  });
}

constexpr Parameters<3> kExit{"SealedDaveda.__exit__", {"_exc_type", "_exc_value", "_traceback"}, 0};

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a;
  if (!a.from_fastcall(kExit, args, nargs, kwnames)) return nullptr;
  // __exit__ takes the exclusive borrow and makes the same empty locked call as __enter__, so a
  // broken lock is reported when the block ends.
  return with_exclusive<SealedDavedaClass>(self, [](Locked<Genome>& genome) {
    locked(genome, [](Genome&) {});
    return Py_NewRef(Py_False);  // never swallow the exception of the with block
  });
}

PyMethodDef kMethods[] = {
    nullary<SealedDavedaClass, seal, "seal", Access::Exclusive>(
        "seal($self)\n--\n\nSeal the genome, making it immutable\n\n"
        "After sealing, the rules cannot be modified.\nThis is a cryptographically enforced guarantee.\n\n"
        "# Raises\nDavedaError: If already sealed"),
    nullary<SealedDavedaClass, is_sealed, "is_sealed">("is_sealed($self)\n--\n\nCheck if the genome is sealed"),
    nullary<SealedDavedaClass, rules, "rules">(
        "rules($self)\n--\n\nGet the genome's rules\n\n# Returns\nlist[str]: The immutable rule set"),
    nullary<SealedDavedaClass, genome_hash, "daveda_hash">(
        "daveda_hash($self)\n--\n\nGet the genome's cryptographic hash\n\n"
        "# Returns\nstr: Hex-encoded SHA-256 hash of the sealed genome"),
    nullary<SealedDavedaClass, public_key, "public_key">(
        "public_key($self)\n--\n\nGet the genome's Ed25519 public key"),
    method<verify_action>("verify_action",
                          "verify_action($self, action)\n--\n\nVerify an action against the genome rules\n\n"
                          "# Arguments\naction: The action to verify\n\n"
                          "# Returns\nProof: Cryptographic proof of verification result\n\n"
                          "# Raises\nDavedaError: If genome is not sealed\nCryptoError: If signature generation fails"),
    nullary<SealedDavedaClass, diagnostics, "diagnostics">(
        "diagnostics($self)\n--\n\nGet diagnostic information\n\n"
        "# Returns\ndict: Diagnostic data including version, sealed status, rule count"),
    method<enter>("__enter__", "__enter__($self)\n--\n\nContext manager support: __enter__"),
    method<exit>("__exit__",
                 "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
                 "Context manager support: __exit__"),
    kEndMethods,
};

PyType_Slot kSlots[] = {
    slot::doc(
                    "SealedDaveda(rules)\n--\n\n"
                    "Python wrapper for SealedDaveda\n\n"
                    "Represents a cryptographically sealed set of ethical rules that governs\n"
                    "AI decision-making with tamper-evident accountability.\n\n"
                    "# Example\n\n"
                    "```python\n"
                    "import vorl_daveda as hg\n\n"
                    "daveda = hg.SealedDaveda(rules=[\"Do no harm\", \"Respect privacy\"])\n"
                    "daveda.seal()\n"
                    "proof = daveda.verify_action(hg.Action.delete_file(\"data.txt\"))\n"
                    "```"),
    slot::constructor<construct>(),
    slot::dealloc<SealedDavedaClass>(),
    slot::methods(kMethods),
    slot::repr<SealedDavedaClass, repr>(),
    slot::kEnd,
};

}  // namespace

PyTypeObject* sealed_daveda_type() { return type_for<SealedDavedaClass>(kSlots); }

}  // namespace vorl::py
