// The evidence log's transparency tree: a Merkle tree over the log's entries, hashed the way
// RFC 9162 hashes a log (leaf = SHA-256(0x00 || leaf data), node = SHA-256(0x01 || left || right),
// a tree of n leaves split at the largest power of two below n, no node paired with itself), where
// an entry's leaf data is its 32-byte chain hash. This tree shares nothing with the batch road's
// tree (batch/merkle_tree.*), whose rules differ.
//
// Storage. The tree is kept as one append-only sequence of 32-byte hashes: appending leaf n stores
// its leaf hash, then the hash of every complete subtree that leaf closes, lowest first. Leaf n
// closes one subtree per trailing one bit of n, so a tree of n leaves stores 2n - popcount(n)
// hashes, and the hash of the complete subtree at level L (2^L leaves) and index K (its leaves are
// K*2^L .. (K+1)*2^L - 1) sits right after everything stored for the leaves before its last leaf,
// L places after that leaf's own hash. Nothing stored ever changes, so the sequence can live in an
// append-only file beside the log, and any tree size up to the stored one has its root and proofs
// computed from O(log n) stored hashes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "records/hashing.hpp"

namespace vorl {

// TreeError is a refusal of the transparency tree: Refused for bad sizes, indexes, hashes or proofs
// given by a caller, Storage when a HashReader could not read what was asked. text says which check
// failed, as a whole sentence without a kind prefix.
struct TreeError {
  enum class Kind { Refused, Storage };
  Kind kind = Kind::Refused;
  std::string text;

  const std::string& message() const { return text; }
  bool operator==(const TreeError&) const = default;
};

// tree_leaf_hash is SHA-256(0x00 || leaf_data).
Hash tree_leaf_hash(std::span<const std::uint8_t> leaf_data);

// tree_node_hash is SHA-256(0x01 || left || right).
Hash tree_node_hash(const Hash& left, const Hash& right);

// empty_tree_hash is the root of the tree of no leaves: SHA-256 of no bytes.
Hash empty_tree_hash();

// stored_hash_index is the position in the stored sequence of the hash of the complete subtree at
// level (0 for a leaf) and index. The subtree must fit in 64-bit leaf numbers.
std::uint64_t stored_hash_index(unsigned level, std::uint64_t index);

// stored_hash_count is how many hashes a tree of leaves leaves stores: 2 * leaves - popcount(leaves).
std::uint64_t stored_hash_count(std::uint64_t leaves);

// HashReader reads stored hashes for the tree functions below, from a file or from memory.
class HashReader {
 public:
  virtual ~HashReader() = default;

  // read_hashes writes the stored hash at positions[i] to out[i] for every i (the spans have the same
  // length; positions come in ascending order without repeats). A position that is not stored, or a
  // read that fails, is a TreeError of kind Storage.
  [[nodiscard]] virtual std::expected<void, TreeError> read_hashes(std::span<const std::uint64_t> positions,
                                                                   std::span<Hash> out) const = 0;
};

// MemoryHashReader reads stored hashes from a sequence held in memory (it does not own it).
class MemoryHashReader final : public HashReader {
 public:
  explicit MemoryHashReader(std::span<const Hash> stored) : stored_(stored) {}

  [[nodiscard]] std::expected<void, TreeError> read_hashes(std::span<const std::uint64_t> positions,
                                                           std::span<Hash> out) const override;

 private:
  std::span<const Hash> stored_;
};

// append_leaf returns the hashes to store, in order, when leaf number leaves (counting from 0) with
// leaf_data joins a tree of leaves leaves: its leaf hash, then each complete subtree it closes. The
// left halves of those subtrees are read from reader in one batch.
[[nodiscard]] std::expected<std::vector<Hash>, TreeError> append_leaf(std::uint64_t leaves,
                                                                      std::span<const std::uint8_t> leaf_data,
                                                                      const HashReader& reader);

// build_stored_hashes returns the whole stored sequence of the tree whose leaves have the given leaf
// data, as append_leaf would have built it one leaf at a time: the way to rebuild the stored hashes
// of a log that has none.
std::vector<Hash> build_stored_hashes(std::span<const Hash> leaf_data);

// tree_hash is the root of the first size leaves (size at most the stored leaves), read from reader in
// one batch; the empty tree's root is empty_tree_hash().
[[nodiscard]] std::expected<Hash, TreeError> tree_hash(std::uint64_t size, const HashReader& reader);

// inclusion_proof is the audit path of leaf index in the tree of the first size leaves, nearest the
// leaf first, read from reader in one batch. An index not below size is refused.
[[nodiscard]] std::expected<std::vector<Hash>, TreeError> inclusion_proof(std::uint64_t index, std::uint64_t size,
                                                                          const HashReader& reader);

// consistency_proof proves that the tree of the first old_size leaves is a prefix of the tree of the
// first new_size leaves, read from reader in one batch; it is empty when the sizes are equal. An old
// size of 0, or one larger than the new size, is refused.
[[nodiscard]] std::expected<std::vector<Hash>, TreeError> consistency_proof(std::uint64_t old_size,
                                                                            std::uint64_t new_size,
                                                                            const HashReader& reader);

// proof_hashes checks that every hash of a proof received as byte strings is 32 bytes long and
// returns them as hashes; a wrong length is refused with the hash's position in the proof.
[[nodiscard]] std::expected<std::vector<Hash>, TreeError> proof_hashes(
    std::span<const std::vector<std::uint8_t>> proof);

// verify_inclusion checks that proof shows leaf_data as leaf index of the tree of size leaves whose
// root is root. It refuses, first failure first: an index not below size; a root that is not 32
// bytes; a proof of the wrong length for that leaf and size; a computed root other than root.
[[nodiscard]] std::expected<void, TreeError> verify_inclusion(std::span<const std::uint8_t> leaf_data,
                                                              std::uint64_t index, std::uint64_t size,
                                                              std::span<const Hash> proof,
                                                              std::span<const std::uint8_t> root);

// verify_consistency checks that proof shows the tree of old_size leaves with root old_root to be a
// prefix of the tree of new_size leaves with root new_root. It refuses, first failure first: an old
// size of 0; an old size larger than the new size; a root that is not 32 bytes; a proof of the wrong
// length for the two sizes (equal sizes need none); a computed old root other than old_root; a
// computed new root other than new_root (for equal sizes: roots that differ).
[[nodiscard]] std::expected<void, TreeError> verify_consistency(std::uint64_t old_size, std::uint64_t new_size,
                                                                std::span<const std::uint8_t> old_root,
                                                                std::span<const std::uint8_t> new_root,
                                                                std::span<const Hash> proof);

}  // namespace vorl
