/*
 * Tests MerkleTree by building trees from distinct leaf hashes and comparing their roots and
 * proofs with a recursive reference built on libsodium's SHA-256, in which an unpaired node at any
 * level is hashed with itself. A proof is a list of ProofStep values, each holding a sibling hash
 * and whether that sibling sits on the left. The tests also check that verify_proof rejects
 * altered proofs and hashes that are not 32 bytes long. They check that calls made in the wrong
 * order are refused with InvalidState errors and leave the tree unchanged. The required order is
 * add_leaf, then finalize, then root or get_proof, and reset reopens the tree for new leaves.
 */
#include "batch/merkle_tree.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace vorl {
namespace {

// An independent construction to check the tree against: libsodium's SHA-256 instead of the
// production one, recursion instead of one buffer.
Hash reference_node(const Hash& left, const Hash& right) {
  // The left hash fills bytes 0 to 31 and the right hash fills bytes 32 to 63, so a parent depends
  // on the order of its children: H(a,b) differs from H(b,a).
  std::array<std::uint8_t, 64> pair;
  std::copy(left.begin(), left.end(), pair.begin());
  std::copy(right.begin(), right.end(), pair.begin() + 32);
  Hash out;
  crypto_hash_sha256(out.data(), pair.data(), pair.size());
  return out;
}

// Hashes adjacent pairs into the next level up, and a trailing odd node is paired with itself. For
// example, [a, b, c] becomes [H(a,b), H(c,c)].
std::vector<Hash> reference_parents(const std::vector<Hash>& level) {
  std::vector<Hash> parents;
  for (std::size_t i = 0; i < level.size(); i += 2) {
    parents.push_back(reference_node(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
  }
  return parents;
}

// Recurses until one node is left. A one-leaf tree's root is therefore the leaf itself, with no
// hashing.
Hash reference_root(const std::vector<Hash>& level) {
  return level.size() == 1 ? level[0] : reference_root(reference_parents(level));
}

// Builds the path one level at a time, then recurses on the parent level with index / 2. For 3
// leaves and index 2, this gives {c, false} because c pairs with itself, then {H(a,b), true} at
// level [ab, cc] with index 1.
std::vector<ProofStep> reference_proof(const std::vector<Hash>& level, std::size_t index) {
  if (level.size() == 1) return {};
  // is_left describes the sibling: a node at an odd index has its sibling at index - 1, on the
  // left.
  const bool is_left = index % 2 == 1;
  const std::size_t sibling = is_left ? index - 1 : (index + 1 < level.size() ? index + 1 : index);
  std::vector<ProofStep> proof{{level[sibling], is_left}};
  for (const ProofStep& step : reference_proof(reference_parents(level), index / 2)) proof.push_back(step);
  return proof;
}

std::vector<Hash> distinct_leaves(std::size_t count) {
  std::vector<Hash> leaves;
  // Hashes "leaf 0", "leaf 1" and so on with the production sha256, so that no two leaves are
  // equal.
  for (std::size_t i = 0; i < count; ++i) leaves.push_back(sha256("leaf " + std::to_string(i)));
  return leaves;
}

MerkleTree tree_of(const std::vector<Hash>& leaves) {
  MerkleTree tree;
  // Each add must succeed. The tree is returned unfinalized.
  for (const Hash& leaf : leaves) EXPECT_TRUE(tree.add_leaf(leaf));
  return tree;
}

bool verifies(const Hash& leaf, const std::vector<ProofStep>& proof, const Hash& root) {
  // verify_proof returns an expected. An error is flagged by EXPECT_TRUE and also read as false,
  // so an error cannot pass as a clean rejection.
  auto result = MerkleTree::verify_proof(leaf, proof, root);
  EXPECT_TRUE(result);
  return result.value_or(false);
}

void expect_invalid_state(const CryptoError& error, const std::string& text) {
  EXPECT_EQ(error.kind, CryptoErrorKind::InvalidState);
  EXPECT_EQ(error.python_text(), "Invalid state: " + text);
}

class MerkleTreeTest : public ::testing::Test {
 protected:
  // libsodium must be initialised before crypto_hash_sha256 is used in reference_node. This runs
  // once for the whole suite.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(MerkleTreeTest, RootsAndProofsMatchAnIndependentConstruction) {
  // The counts cover one leaf, powers of two, and one past a power of two (9, 17), so unpaired
  // nodes appear at different levels.
  for (std::size_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 100}) {
    SCOPED_TRACE("leaves: " + std::to_string(count));
    const std::vector<Hash> leaves = distinct_leaves(count);
    MerkleTree tree = tree_of(leaves);
    auto root = tree.finalize();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, reference_root(leaves));
    EXPECT_EQ(tree.root(), root);
    for (std::size_t i = 0; i < count; ++i) {
      auto proof = tree.get_proof(i);
      ASSERT_TRUE(proof);
      EXPECT_EQ(*proof, reference_proof(leaves, i)) << "index " << i;
      EXPECT_TRUE(verifies(leaves[i], *proof, *root)) << "index " << i;
      // Pairs a proof with the next leaf's hash, which must fail. This is skipped for one leaf,
      // where (i + 1) % 1 picks the same leaf.
      if (count > 1) EXPECT_FALSE(verifies(leaves[(i + 1) % count], *proof, *root)) << "index " << i;
    }
  }
}

TEST_F(MerkleTreeTest, SmallTreesByHand) {
  const std::vector<Hash> leaves = distinct_leaves(3);
  const Hash &a = leaves[0], &b = leaves[1], &c = leaves[2];

  MerkleTree one = tree_of({a});
  EXPECT_EQ(one.finalize(), a);
  EXPECT_EQ(one.get_proof(0), std::vector<ProofStep>{});
  EXPECT_TRUE(verifies(a, {}, a));

  MerkleTree two = tree_of({a, b});
  EXPECT_EQ(two.finalize(), reference_node(a, b));
  EXPECT_EQ(two.get_proof(0), (std::vector<ProofStep>{{b, false}}));
  EXPECT_EQ(two.get_proof(1), (std::vector<ProofStep>{{a, true}}));

  MerkleTree three = tree_of({a, b, c});
  const Hash ab = reference_node(a, b);
  EXPECT_EQ(three.finalize(), reference_node(ab, reference_node(c, c)));
  EXPECT_EQ(three.get_proof(2), (std::vector<ProofStep>{{c, false}, {ab, true}}));
  // An unpaired node is hashed with itself, so three leaves give the same root as four leaves with
  // c repeated.
  EXPECT_EQ(three.root(), tree_of({a, b, c, c}).finalize());
}

TEST_F(MerkleTreeTest, AlteredProofsFail) {
  const std::vector<Hash> leaves = distinct_leaves(9);
  MerkleTree tree = tree_of(leaves);
  const Hash root = tree.finalize().value();
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const std::vector<ProofStep> proof = tree.get_proof(i).value();
    // Walk the proof to know each step's node: a step that pairs a node with itself verifies
    // either way round, so only real pairs are expected to fail when flipped.
    Hash node = leaves[i];
    // Reverses each step's side in turn.
    for (std::size_t s = 0; s < proof.size(); ++s) {
      std::vector<ProofStep> flipped = proof;
      flipped[s].is_left = !flipped[s].is_left;
      // When the sibling equals the current node, H(x,x) is the same on either side, so such a
      // flip cannot be detected and is not asserted.
      if (proof[s].sibling != node) EXPECT_FALSE(verifies(leaves[i], flipped, root)) << i << " step " << s;
      // Moves node up one level exactly as verification does, so the next step's equality check
      // compares against the right node.
      node = proof[s].is_left ? reference_node(proof[s].sibling, node) : reference_node(node, proof[s].sibling);
    }
    for (std::size_t s = 0; s + 1 < proof.size(); ++s) {
      std::vector<ProofStep> swapped = proof;
      std::swap(swapped[s], swapped[s + 1]);
      EXPECT_FALSE(verifies(leaves[i], swapped, root)) << i << " steps " << s;
    }
    if (!proof.empty()) {
      // Drops the last step, so the walk ends one level below the root.
      std::vector<ProofStep> shortened(proof.begin(), proof.end() - 1);
      EXPECT_FALSE(verifies(leaves[i], shortened, root)) << i;
    }
    Hash other_root = root;
    // Flips one bit of the root, so even a correct proof must fail against it.
    other_root[31] ^= 1;
    EXPECT_FALSE(verifies(leaves[i], proof, other_root)) << i;
  }
}

TEST_F(MerkleTreeTest, VerifyRefusesHashesThatAreNot32Bytes) {
  const Hash leaf = distinct_leaves(1)[0];
  const std::vector<std::uint8_t> short_hash(31, 0), long_hash(33, 0), empty;
  // Each pair has at least one side that is not 32 bytes long. The size check fails before any
  // proof step is used.
  const std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> cases[] = {
      {short_hash, leaf}, {leaf, long_hash}, {empty, leaf}, {leaf, empty}, {long_hash, short_hash}};
  for (const auto& [leaf_hash, root] : cases) {
    auto result = MerkleTree::verify_proof(leaf_hash, {}, root);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Hash must be 32 bytes");
  }
}

TEST_F(MerkleTreeTest, RefusalsLeaveTheTreeAsItWas) {
  MerkleTree tree;
  expect_invalid_state(tree.finalize().error(), "No decisions to hash");
  EXPECT_FALSE(tree.is_finalized());

  const std::vector<Hash> leaves = distinct_leaves(3);
  // add_leaf returns the new leaf's index: 0, 1, then 2.
  for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(tree.add_leaf(leaves[i]), i);
  expect_invalid_state(tree.root().error(), "Tree not finalized");
  expect_invalid_state(tree.get_proof(0).error(), "Tree not finalized");
  // Before finalize, even an index far out of range is reported as not finalized, because the
  // state is checked before the bounds.
  expect_invalid_state(tree.get_proof(99).error(), "Tree not finalized");

  const Hash root = tree.finalize().value();
  expect_invalid_state(tree.add_leaf(leaves[0]).error(), "Tree is finalized, cannot add more decisions");
  // The refused add_leaf left the count at 3.
  EXPECT_EQ(tree.size(), 3u);
  expect_invalid_state(tree.get_proof(3).error(), "Index out of bounds");
  // The largest uint64 index is refused as out of bounds.
  expect_invalid_state(tree.get_proof(~std::uint64_t{0}).error(), "Index out of bounds");
  EXPECT_EQ(tree.root(), root);
}

TEST_F(MerkleTreeTest, FinalizingAgainGivesTheSameRootAndProofs) {
  const std::vector<Hash> leaves = distinct_leaves(5);
  MerkleTree tree = tree_of(leaves);
  const Hash first = tree.finalize().value();
  const auto proof = tree.get_proof(4).value();
  // A second finalize returns the first root, and proofs taken before it still match.
  EXPECT_EQ(tree.finalize(), first);
  EXPECT_EQ(tree.get_proof(4), proof);
  EXPECT_TRUE(verifies(leaves[4], proof, first));
}

TEST_F(MerkleTreeTest, ResetReopensAnEmptyTree) {
  MerkleTree tree = tree_of(distinct_leaves(4));
  ASSERT_TRUE(tree.finalize());
  // reset empties the leaves and clears the finalized flag, so add_leaf is accepted again.
  tree.reset();
  EXPECT_TRUE(tree.empty());
  EXPECT_FALSE(tree.is_finalized());
  expect_invalid_state(tree.root().error(), "Tree not finalized");

  const std::vector<Hash> leaves = distinct_leaves(3);
  for (const Hash& leaf : leaves) EXPECT_TRUE(tree.add_leaf(leaf));
  EXPECT_EQ(tree.finalize(), reference_root(leaves));
}

TEST_F(MerkleTreeTest, Repr) {
  MerkleTree tree;
  EXPECT_EQ(merkle_tree_repr(tree), "MerkleTree(len=0)");
  tree = tree_of(distinct_leaves(3));
  // Assigning another tree replaces the leaf count that the repr shows.
  EXPECT_EQ(merkle_tree_repr(tree), "MerkleTree(len=3)");
}

}  // namespace
}  // namespace vorl
