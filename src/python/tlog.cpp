// Module functions of the evidence log's transparency tree: verify_inclusion and verify_consistency
// check proofs of the tree without a log, as a client that holds only a signed root does. They
// return True or raise ValueError saying which check failed.
#include "log/tree.hpp"
#include "python/classes.hpp"

namespace vorl::py {
namespace {

// ProofArgument is a proof as given: a sequence of byte strings, each converted like a byte string
// argument. Their lengths are checked once every argument is converted, so that a wrong type in a
// later argument is what the caller hears about first.
struct ProofArgument {
  std::vector<std::vector<std::uint8_t>> hashes;
};

// The module's own conversions are brought in beside the proof's, which would hide them.
using vorl::py::convert;

bool convert(PyObject* object, ProofArgument& out) {
  return for_each_item(object, [&](PyObject* item) {
    std::vector<std::uint8_t> hash;
    if (!convert(item, hash)) return false;
    out.hashes.push_back(std::move(hash));
    return true;
  });
}

PyObject* accepted(const std::expected<void, TreeError>& result) {
  return result ? to_python_bool(true) : raise_error(result.error());
}

constexpr Parameters<5> kVerifyInclusion{"verify_inclusion", {"leaf_data", "index", "size", "proof", "root_hash"}};

PyObject* verify_inclusion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<5> a;
  std::vector<std::uint8_t> leaf_data;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  ProofArgument proof;
  std::vector<std::uint8_t> root;
  if (!a.from_fastcall(kVerifyInclusion, args, nargs, kwnames) ||
      !convert_arguments(kVerifyInclusion, a, leaf_data, index, size, proof, root)) {
    return nullptr;
  }
  auto hashes = proof_hashes(proof.hashes);
  if (!hashes) return raise_error(hashes.error());
  return accepted(vorl::verify_inclusion(leaf_data, index, size, *hashes, root));
}

constexpr Parameters<5> kVerifyConsistency{"verify_consistency",
                                           {"old_size", "new_size", "old_root", "new_root", "proof"}};

PyObject* verify_consistency(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<5> a;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::vector<std::uint8_t> old_root;
  std::vector<std::uint8_t> new_root;
  ProofArgument proof;
  if (!a.from_fastcall(kVerifyConsistency, args, nargs, kwnames) ||
      !convert_arguments(kVerifyConsistency, a, old_size, new_size, old_root, new_root, proof)) {
    return nullptr;
  }
  auto hashes = proof_hashes(proof.hashes);
  if (!hashes) return raise_error(hashes.error());
  return accepted(vorl::verify_consistency(old_size, new_size, old_root, new_root, *hashes));
}

}  // namespace

PyMethodDef& verify_inclusion_function() {
  static PyMethodDef def = method<verify_inclusion>(
      "verify_inclusion",
      "verify_inclusion(leaf_data, index, size, proof, root_hash)\n--\n\n"
      "Check an inclusion proof of the evidence log's Merkle tree (RFC 9162): that leaf_data is leaf "
      "index of the tree of size leaves whose root is root_hash. proof is the list of 32-byte hashes "
      "from the leaf up. Returns True, or raises ValueError saying which check failed.");
  return def;
}

PyMethodDef& verify_consistency_function() {
  static PyMethodDef def = method<verify_consistency>(
      "verify_consistency",
      "verify_consistency(old_size, new_size, old_root, new_root, proof)\n--\n\n"
      "Check a consistency proof of the evidence log's Merkle tree (RFC 9162): that the tree of "
      "old_size leaves with root old_root is a prefix of the tree of new_size leaves with root "
      "new_root. proof is a list of 32-byte hashes, empty when the sizes are equal. Returns True, or "
      "raises ValueError saying which check failed.");
  return def;
}

}  // namespace vorl::py
