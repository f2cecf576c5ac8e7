#include "batch/merkle_tree.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace vorl {
namespace {

constexpr std::size_t kNode = sizeof(Hash);

CryptoError invalid_state(std::string_view text) {
  return CryptoError{CryptoErrorKind::InvalidState, std::string(text)};
}

// A level of length n has (n + 1) / 2 parents: the last node of an odd level is paired with itself.
constexpr std::size_t parent_count(std::size_t level_length) { return level_length / 2 + level_length % 2; }

std::size_t upper_node_count(std::size_t leaf_count) {
  std::size_t total = 0;
  for (std::size_t length = leaf_count; length > 1;) {
    length = parent_count(length);
    total += length;
  }
  return total;
}

std::span<const std::uint8_t, 32> node_at(const std::uint8_t* level, std::size_t index) {
  return std::span<const std::uint8_t, 32>(level + index * kNode, kNode);
}

// Hashes left || right for nodes that are not side by side in memory.
void node_hash(std::span<const std::uint8_t, 32> left, std::span<const std::uint8_t, 32> right,
               std::span<std::uint8_t, 32> out) {
  std::array<std::uint8_t, 64> pair;
  std::copy(left.begin(), left.end(), pair.begin());
  std::copy(right.begin(), right.end(), pair.begin() + kNode);
  sha256_64(pair, out);
}

// Writes the parents of a level of `length` nodes to `parents`. The children of parent i are nodes
// 2i and 2i + 1: 64 adjacent bytes, hashed where they lie.
void build_parents(const std::uint8_t* level, std::size_t length, std::uint8_t* parents) {
  const std::size_t pairs = length / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    sha256_64(std::span<const std::uint8_t, 64>(level + 2 * i * kNode, 2 * kNode),
              std::span<std::uint8_t, 32>(parents + i * kNode, kNode));
  }
  if (length % 2 == 1) {
    auto last = node_at(level, length - 1);
    node_hash(last, last, std::span<std::uint8_t, 32>(parents + pairs * kNode, kNode));
  }
}

Hash copy_of(std::span<const std::uint8_t, 32> bytes) {
  Hash out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

std::expected<std::size_t, CryptoError> MerkleTree::add_leaf(const Hash& leaf) {
  if (finalized_) return std::unexpected(invalid_state("Tree is finalized, cannot add more decisions"));
  const std::size_t index = size();
  leaves_.insert(leaves_.end(), leaf.begin(), leaf.end());
  return index;
}

std::expected<Hash, CryptoError> MerkleTree::finalize() {
  if (empty()) return std::unexpected(invalid_state("No decisions to hash"));
  // One allocation holds every level above the leaves; a second finalize rebuilds them in place.
  upper_.resize(upper_node_count(size()) * kNode);
  const std::uint8_t* level = leaves_.data();
  std::uint8_t* parents = upper_.data();
  for (std::size_t length = size(); length > 1; length = parent_count(length)) {
    build_parents(level, length, parents);
    level = parents;
    parents += parent_count(length) * kNode;
  }
  finalized_ = true;
  return root();
}

std::expected<Hash, CryptoError> MerkleTree::root() const {
  if (!finalized_) return std::unexpected(invalid_state("Tree not finalized"));
  // With one leaf there are no upper levels and the leaf is the root.
  const auto& top_level = upper_.empty() ? leaves_ : upper_;
  return copy_of(std::span(top_level).last<kNode>());
}

std::expected<std::vector<ProofStep>, CryptoError> MerkleTree::get_proof(std::uint64_t index) const {
  if (!finalized_) return std::unexpected(invalid_state("Tree not finalized"));
  if (index >= size()) return std::unexpected(invalid_state("Index out of bounds"));
  std::vector<ProofStep> steps;
  steps.reserve(std::bit_width(size() - 1));  // one step per halving down to the root
  const std::uint8_t* level = leaves_.data();
  const std::uint8_t* next_level = upper_.data();
  auto i = static_cast<std::size_t>(index);
  for (std::size_t length = size(); length > 1; length = parent_count(length)) {
    const bool is_left = i % 2 == 1;
    // The unpaired last node of an odd level is its own sibling.
    const std::size_t sibling = is_left ? i - 1 : std::min(i + 1, length - 1);
    steps.push_back({copy_of(node_at(level, sibling)), is_left});
    level = next_level;
    next_level += parent_count(length) * kNode;
    i /= 2;
  }
  return steps;
}

std::expected<bool, HashLengthError> MerkleTree::verify_proof(std::span<const std::uint8_t> leaf_hash,
                                                              std::span<const ProofStep> proof,
                                                              std::span<const std::uint8_t> expected_root) {
  if (leaf_hash.size() != kNode || expected_root.size() != kNode) return std::unexpected(HashLengthError{});
  Hash current = copy_of(leaf_hash.first<kNode>());
  for (const ProofStep& step : proof) {
    if (step.is_left) {
      node_hash(step.sibling, current, current);
    } else {
      node_hash(current, step.sibling, current);
    }
  }
  return std::equal(current.begin(), current.end(), expected_root.begin());
}

void MerkleTree::reset() {
  leaves_.clear();
  upper_.clear();
  finalized_ = false;
}

std::string merkle_tree_repr(const MerkleTree& tree) {
  return "MerkleTree(len=" + std::to_string(tree.size()) + ")";
}

}  // namespace vorl
