// The transparency tree against a second construction written here straight from the recursive
// definitions of RFC 9162 (MTH, PATH, PROOF/SUBPROOF): roots, inclusion and consistency proofs read
// from stored hashes, their verification, every refusal with its message, and where hashes are stored.
#include "log/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace vorl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// The reference: recursion over byte strings, nothing shared with the code under test but SHA-256.

Hash hash_of(std::uint8_t prefix, const Bytes& a, const Bytes& b = {}) {
  Bytes input{prefix};
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  return sha256(input);
}

Bytes bytes_of(const Hash& h) { return Bytes(h.begin(), h.end()); }

std::uint64_t largest_power_of_two_below(std::uint64_t n) {
  std::uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

// mth is MTH(D[lo:hi]).
Hash mth(const std::vector<Hash>& d, std::uint64_t lo, std::uint64_t hi) {
  if (hi == lo) return sha256(Bytes{});
  if (hi - lo == 1) return hash_of(0x00, bytes_of(d[lo]));
  std::uint64_t k = largest_power_of_two_below(hi - lo);
  return hash_of(0x01, bytes_of(mth(d, lo, lo + k)), bytes_of(mth(d, lo + k, hi)));
}

// path is PATH(m, D[lo:hi]).
std::vector<Hash> path(std::uint64_t m, const std::vector<Hash>& d, std::uint64_t lo, std::uint64_t hi) {
  if (hi - lo == 1) return {};
  std::uint64_t k = largest_power_of_two_below(hi - lo);
  std::vector<Hash> out;
  if (m < k) {
    out = path(m, d, lo, lo + k);
    out.push_back(mth(d, lo + k, hi));
  } else {
    out = path(m - k, d, lo + k, hi);
    out.push_back(mth(d, lo, lo + k));
  }
  return out;
}

// subproof is SUBPROOF(m, D[lo:hi], b).
std::vector<Hash> subproof(std::uint64_t m, const std::vector<Hash>& d, std::uint64_t lo, std::uint64_t hi, bool b) {
  std::uint64_t n = hi - lo;
  if (m == n) return b ? std::vector<Hash>{} : std::vector<Hash>{mth(d, lo, hi)};
  std::uint64_t k = largest_power_of_two_below(n);
  std::vector<Hash> out;
  if (m <= k) {
    out = subproof(m, d, lo, lo + k, b);
    out.push_back(mth(d, lo + k, hi));
  } else {
    out = subproof(m - k, d, lo + k, hi, false);
    out.push_back(mth(d, lo, lo + k));
  }
  return out;
}

std::vector<Hash> leaves(std::uint64_t n) {
  std::vector<Hash> out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < sizeof(Hash); ++b) out[i][b] = static_cast<std::uint8_t>(i * 37 + b * 11 + 5);
  }
  return out;
}

// Stored hashes built one append at a time, each reading what was stored before it.
std::vector<Hash> appended(const std::vector<Hash>& d) {
  std::vector<Hash> stored;
  for (std::uint64_t i = 0; i < d.size(); ++i) {
    auto added = append_leaf(i, d[i], MemoryHashReader(stored));
    EXPECT_TRUE(added.has_value());
    if (!added) return stored;
    stored.insert(stored.end(), added->begin(), added->end());
  }
  return stored;
}

std::string refusal(const std::expected<void, TreeError>& result) {
  return result ? std::string("accepted") : result.error().text;
}

// ---------------------------------------------------------------------------------------------

TEST(TreeStorage, PositionsOfSmallTrees) {
  // Leaves 0..7 store: L0 | L1 N(0,1) | L2 | L3 N(2,3) N(0..3) | L4 | L5 N(4,5) | L6 | L7 N(6,7) N(4..7) N(0..7)
  struct Case {
    unsigned level;
    std::uint64_t index;
    std::uint64_t position;
  };
  for (Case c : {Case{0, 0, 0}, Case{0, 1, 1}, Case{1, 0, 2}, Case{0, 2, 3}, Case{0, 3, 4}, Case{1, 1, 5},
                 Case{2, 0, 6}, Case{0, 4, 7}, Case{0, 5, 8}, Case{1, 2, 9}, Case{0, 6, 10}, Case{0, 7, 11},
                 Case{1, 3, 12}, Case{2, 1, 13}, Case{3, 0, 14}, Case{0, 8, 15}}) {
    EXPECT_EQ(stored_hash_index(c.level, c.index), c.position) << "level " << c.level << " index " << c.index;
  }
  std::vector<std::uint64_t> counts;
  for (std::uint64_t n = 0; n <= 9; ++n) counts.push_back(stored_hash_count(n));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, 1, 3, 4, 7, 8, 10, 11, 15, 16}));
}

TEST(TreeStorage, AppendedHashesAreTheSubtreeRootsAtTheirPositions) {
  auto d = leaves(70);
  auto stored = appended(d);
  ASSERT_EQ(stored.size(), stored_hash_count(70));
  EXPECT_EQ(build_stored_hashes(d), stored);
  for (unsigned level = 0; (std::uint64_t{1} << level) <= 70; ++level) {
    for (std::uint64_t index = 0; ((index + 1) << level) <= 70; ++index) {
      EXPECT_EQ(stored[stored_hash_index(level, index)], mth(d, index << level, (index + 1) << level))
          << "level " << level << " index " << index;
    }
  }
}

// CountingReader reads from memory and checks what HashReader promises a backend: one batch per
// call, positions ascending without repeats.
class CountingReader final : public HashReader {
 public:
  explicit CountingReader(std::span<const Hash> stored) : memory_(stored) {}

  std::expected<void, TreeError> read_hashes(std::span<const std::uint64_t> positions,
                                             std::span<Hash> out) const override {
    ++batches;
    EXPECT_EQ(positions.size(), out.size());
    EXPECT_FALSE(positions.empty());
    for (std::size_t i = 1; i < positions.size(); ++i) EXPECT_LT(positions[i - 1], positions[i]);
    largest_batch = std::max(largest_batch, positions.size());
    return memory_.read_hashes(positions, out);
  }

  mutable int batches = 0;
  mutable std::size_t largest_batch = 0;

 private:
  MemoryHashReader memory_;
};

TEST(TreeStorage, EachCallReadsOneAscendingBatchOfLogarithmicSize) {
  auto d = leaves(70);
  std::vector<Hash> stored;
  for (std::uint64_t i = 0; i < d.size(); ++i) {
    CountingReader reader(stored);
    auto added = append_leaf(i, d[i], reader);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(reader.batches, std::countr_one(i) == 0 ? 0 : 1) << "leaf " << i;
    stored.insert(stored.end(), added->begin(), added->end());
  }
  for (std::uint64_t n = 1; n <= 70; ++n) {
    for (std::uint64_t m = 1; m <= n; ++m) {
      CountingReader reader(stored);
      ASSERT_TRUE(tree_hash(n, reader).has_value());
      ASSERT_TRUE(inclusion_proof(m - 1, n, reader).has_value());
      ASSERT_TRUE(consistency_proof(m, n, reader).has_value());
      EXPECT_LE(reader.batches, 3) << m << " and " << n;
      // At most two stored hashes per level of the tree of 70 leaves (7 levels).
      EXPECT_LE(reader.largest_batch, 14u) << m << " and " << n;
    }
  }
}

TEST(TreeStorage, AReadFailureIsReported) {
  auto stored = build_stored_hashes(leaves(6));
  MemoryHashReader short_reader(std::span<const Hash>(stored).first(4));
  auto root = tree_hash(6, short_reader);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().kind, TreeError::Kind::Storage);
  EXPECT_EQ(root.error().text, "stored hash 6 is beyond the 4 stored");
  EXPECT_FALSE(append_leaf(7, leaves(8)[7], short_reader).has_value());
}

TEST(TreeRoots, EverySizeMatchesTheRecursiveDefinition) {
  auto d = leaves(70);
  auto stored = build_stored_hashes(d);
  MemoryHashReader reader(stored);
  for (std::uint64_t n = 0; n <= 70; ++n) {
    auto root = tree_hash(n, reader);
    ASSERT_TRUE(root.has_value()) << n;
    EXPECT_EQ(*root, mth(d, 0, n)) << "size " << n;
  }
  EXPECT_EQ(empty_tree_hash(), sha256(Bytes{}));
}

TEST(TreeInclusion, EveryIndexOfEverySizeMatchesAndVerifies) {
  auto d = leaves(70);
  auto stored = build_stored_hashes(d);
  MemoryHashReader reader(stored);
  for (std::uint64_t n = 1; n <= 70; ++n) {
    Hash root = mth(d, 0, n);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto proof = inclusion_proof(i, n, reader);
      ASSERT_TRUE(proof.has_value()) << i << " of " << n;
      ASSERT_EQ(*proof, path(i, d, 0, n)) << "leaf " << i << " of " << n;
      EXPECT_EQ(refusal(verify_inclusion(d[i], i, n, *proof, root)), "accepted") << "leaf " << i << " of " << n;
      // The same proof shows no other leaf, and no other position.
      EXPECT_EQ(refusal(verify_inclusion(d[(i + 1) % 70], i, n, *proof, root)),
                "the computed root differs from the given root");
      if (n > 1 && path(i ^ 1, d, 0, n).size() == proof->size() && (i ^ 1) < n) {
        EXPECT_NE(refusal(verify_inclusion(d[i], i ^ 1, n, *proof, root)), "accepted");
      }
    }
  }
}

TEST(TreeConsistency, EveryPairOfSizesMatchesAndVerifies) {
  auto d = leaves(40);
  auto stored = build_stored_hashes(d);
  MemoryHashReader reader(stored);
  for (std::uint64_t n = 1; n <= 40; ++n) {
    Hash new_root = mth(d, 0, n);
    for (std::uint64_t m = 1; m <= n; ++m) {
      Hash old_root = mth(d, 0, m);
      auto proof = consistency_proof(m, n, reader);
      ASSERT_TRUE(proof.has_value()) << m << " to " << n;
      ASSERT_EQ(*proof, subproof(m, d, 0, n, true)) << m << " to " << n;
      EXPECT_EQ(refusal(verify_consistency(m, n, old_root, new_root, *proof)), "accepted") << m << " to " << n;
      // Another old tree, or another new one, is caught.
      Hash other = mth(d, 1, n);
      EXPECT_NE(refusal(verify_consistency(m, n, other, new_root, *proof)), "accepted") << m << " to " << n;
      EXPECT_NE(refusal(verify_consistency(m, n, old_root, other, *proof)), "accepted") << m << " to " << n;
      if (!proof->empty()) {
        auto bent = *proof;
        bent.back()[0] ^= 1;
        EXPECT_NE(refusal(verify_consistency(m, n, old_root, new_root, bent)), "accepted") << m << " to " << n;
      }
    }
  }
}

TEST(TreeRefusals, EachCheckSaysWhatFailed) {
  auto d = leaves(8);
  auto stored = build_stored_hashes(d);
  MemoryHashReader reader(stored);
  Hash root8 = mth(d, 0, 8), root5 = mth(d, 0, 5), root3 = mth(d, 0, 3);
  auto path3 = *inclusion_proof(3, 8, reader);
  auto consistency = *consistency_proof(3, 8, reader);
  auto with_extra = [](std::vector<Hash> proof) {
    proof.push_back(proof.front());
    return proof;
  };
  auto without_last = [](std::vector<Hash> proof) {
    proof.pop_back();
    return proof;
  };
  Hash bent_root = root8;
  bent_root[31] ^= 0x80;
  Bytes short_root(root8.begin(), root8.end() - 1);
  Bytes long_root(33, 0);

  struct Case {
    std::expected<void, TreeError> result;
    std::string text;
  };
  Case cases[] = {
      {verify_inclusion(d[3], 8, 8, path3, root8), "index 8 is not below the tree size 8"},
      {verify_inclusion(d[0], 0, 0, {}, root8), "index 0 is not below the tree size 0"},
      {verify_inclusion(d[3], 3, 8, path3, short_root), "the root is 31 bytes, not 32"},
      {verify_inclusion(d[3], 3, 8, with_extra(path3), root8),
       "the proof has 4 hashes where leaf 3 of a tree of 8 needs 3"},
      {verify_inclusion(d[3], 3, 8, without_last(path3), root8),
       "the proof has 2 hashes where leaf 3 of a tree of 8 needs 3"},
      {verify_inclusion(d[0], 0, 1, path3, mth(d, 0, 1)),
       "the proof has 3 hashes where leaf 0 of a tree of 1 needs 0"},
      {verify_inclusion(d[3], 3, 8, path3, bent_root), "the computed root differs from the given root"},
      {verify_inclusion(d[4], 3, 8, path3, root8), "the computed root differs from the given root"},
      {verify_consistency(0, 8, root8, root8, {}), "old size 0 has no consistency proof"},
      {verify_consistency(0, 0, root8, root8, {}), "old size 0 has no consistency proof"},
      {verify_consistency(9, 5, root8, root5, {}), "old size 9 is larger than new size 5"},
      {verify_consistency(3, 8, short_root, root8, consistency), "the old root is 31 bytes, not 32"},
      {verify_consistency(3, 8, root3, long_root, consistency), "the new root is 33 bytes, not 32"},
      {verify_consistency(3, 8, root3, root8, with_extra(consistency)),
       "the proof has 5 hashes where a consistency proof from size 3 to size 8 needs 4"},
      {verify_consistency(3, 8, root3, root8, {}),
       "the proof has 0 hashes where a consistency proof from size 3 to size 8 needs 4"},
      {verify_consistency(4, 8, mth(d, 0, 4), root8, std::vector<Hash>{root5}),
       "the computed new root differs from the given new root"},
      {verify_consistency(4, 8, mth(d, 0, 4), root8, std::vector<Hash>{root5, root5}),
       "the proof has 2 hashes where a consistency proof from size 4 to size 8 needs 1"},
      {verify_consistency(5, 5, root5, root5, std::vector<Hash>{root5}),
       "the proof has 1 hash where a consistency proof from size 5 to size 5 needs 0"},
      {verify_consistency(5, 5, root5, root8, {}), "the old and new roots of the same size 5 differ"},
      {verify_consistency(3, 8, root5, root8, consistency), "the computed old root differs from the given old root"},
      {verify_consistency(3, 8, root3, bent_root, consistency),
       "the computed new root differs from the given new root"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.text;
    EXPECT_EQ(c.result.error().text, c.text);
    EXPECT_EQ(c.result.error().kind, TreeError::Kind::Refused);
  }

  auto index_refused = inclusion_proof(7, 7, reader);
  ASSERT_FALSE(index_refused.has_value());
  EXPECT_EQ(index_refused.error().text, "index 7 is not below the tree size 7");
  auto sizes_refused = consistency_proof(6, 5, reader);
  ASSERT_FALSE(sizes_refused.has_value());
  EXPECT_EQ(sizes_refused.error().text, "old size 6 is larger than new size 5");
  EXPECT_FALSE(consistency_proof(0, 5, reader).has_value());

  std::vector<Bytes> received{Bytes(32, 1), Bytes(32, 2), Bytes(31, 3)};
  auto hashes = proof_hashes(received);
  ASSERT_FALSE(hashes.has_value());
  EXPECT_EQ(hashes.error().text, "proof hash 2 is 31 bytes, not 32");
  received.pop_back();
  auto accepted = proof_hashes(received);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_EQ(accepted->size(), 2u);
  EXPECT_EQ(bytes_of((*accepted)[0]), received[0]);
  EXPECT_EQ(bytes_of((*accepted)[1]), received[1]);
}

TEST(TreeLeaves, LeafDataOfAnyLengthIsPrefixedAndHashed) {
  for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 200u}) {
    Bytes data(length, 0xab);
    EXPECT_EQ(tree_leaf_hash(data), hash_of(0x00, data)) << length;
    // A one-leaf tree's root is its leaf hash, with an empty proof.
    EXPECT_EQ(refusal(verify_inclusion(data, 0, 1, {}, hash_of(0x00, data))), "accepted");
  }
}

}  // namespace
}  // namespace vorl
