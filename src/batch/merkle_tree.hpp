// MerkleTree: a binary SHA-256 hash tree over 32-byte leaves (decision hashes), finalized once into
// its root, with inclusion proofs for single leaves and a verifier that needs no tree.
//
// The construction is a contract that every root and proof depends on: a parent is SHA-256 of the
// left child's 32 bytes followed by the right child's, with no prefix or tag; leaves are used as
// they are; the last node of an odd-length level is paired with itself.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/hashing.hpp"
#include "signing/keystore.hpp"

namespace vorl {

// ProofStep is one level of an inclusion proof: the sibling's hash, and whether the sibling stands
// to the left of the node being proved.
struct ProofStep {
  Hash sibling;
  bool is_left;

  bool operator==(const ProofStep&) const = default;
};

// HashLengthError: a leaf hash or root given to verify_proof is not 32 bytes long.
struct HashLengthError {
  // kText is the whole message, with no kind prefix.
  static constexpr std::string_view kText = "Hash must be 32 bytes";
  // text is kText as a string.
  std::string text() const { return std::string(kText); }

  bool operator==(const HashLengthError&) const = default;
};

// MerkleTree holds its leaves, which are level 0, and once finalized every level above them in one
// contiguous buffer of 32-byte nodes, each level right after the one below it. Proofs are read from
// the buffers without hashing. Every refusal is a CryptoError of kind InvalidState and leaves the
// tree as it was.
class MerkleTree {
 public:
  // add_leaf appends leaf and returns its index (the number of leaves before the call). A finalized
  // tree refuses with "Tree is finalized, cannot add more decisions".
  [[nodiscard]] std::expected<std::size_t, CryptoError> add_leaf(const Hash& leaf);

  // finalize builds every level above the leaves and returns the root; with one leaf the root is
  // that leaf. A finalized tree rebuilds the same levels. An empty tree refuses with "No decisions
  // to hash" and stays open.
  [[nodiscard]] std::expected<Hash, CryptoError> finalize();

  // root is the single node of the top level; an open tree refuses with "Tree not finalized".
  [[nodiscard]] std::expected<Hash, CryptoError> root() const;

  // get_proof returns the steps from the leaf at index up to the root, one per level below the
  // root. It refuses with "Tree not finalized" on an open tree, then with "Index out of bounds".
  [[nodiscard]] std::expected<std::vector<ProofStep>, CryptoError> get_proof(std::uint64_t index) const;

  // verify_proof replays proof from leaf_hash and reports whether it ends at expected_root. Both
  // must be 32 bytes long, else HashLengthError; any other mismatch is false.
  [[nodiscard]] static std::expected<bool, HashLengthError> verify_proof(std::span<const std::uint8_t> leaf_hash,
                                                                         std::span<const ProofStep> proof,
                                                                         std::span<const std::uint8_t> expected_root);

  // reset empties the tree and reopens it, keeping its buffer's capacity for the next leaves.
  void reset();

  // size is the number of leaves, before and after finalizing.
  std::size_t size() const { return leaves_.size() / sizeof(Hash); }

  // empty: no leaves.
  bool empty() const { return leaves_.empty(); }

  // is_finalized: the levels are built and no leaf can be added.
  bool is_finalized() const { return finalized_; }

 private:
  // The leaves get a buffer of their own so that finalizing allocates only the levels above them
  // and never moves the leaves; reset keeps both buffers' capacity for the next batch.
  std::vector<std::uint8_t> leaves_;  // 32 bytes per leaf, in order
  std::vector<std::uint8_t> upper_;   // 32 bytes per node: level 1, then level 2, ... up to the root
  bool finalized_ = false;
};

// merkle_tree_repr is "MerkleTree(len=<number of leaves>)".
std::string merkle_tree_repr(const MerkleTree& tree);

}  // namespace vorl
