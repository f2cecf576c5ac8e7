#include "log/tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace vorl {
namespace {

constexpr std::uint8_t kLeafPrefix = 0x00;
constexpr std::uint8_t kNodePrefix = 0x01;

// text joins words and numbers into one message.
template <class... Parts>
std::string text(const Parts&... parts) {
  std::string out;
  auto one = [&out](const auto& part) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>) {
      out += std::to_string(part);
    } else {
      out += part;
    }
  };
  (one(parts), ...);
  return out;
}

TreeError refused(std::string message) { return TreeError{TreeError::Kind::Refused, std::move(message)}; }

std::string hashes(std::size_t count) { return text(count, count == 1 ? " hash" : " hashes"); }

// split is the size of the left subtree of a tree of size leaves (size at least 2): the largest
// power of two below size.
std::uint64_t split(std::uint64_t size) { return std::bit_floor(size - 1); }

// Range is the leaves [begin, end) of a subtree a proof needs the root of.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

// SubtreePlan gathers the ranges whose roots make up a root or a proof, the stored hashes those roots
// are folded from, and reads all of them in one batch.
//
// Every range a proof or a root needs starts at a multiple of a power of two at least as large as
// the range, so it is covered exactly by the complete subtrees given by the one bits of its size,
// largest (leftmost) first, each of them stored; its root folds them from the right:
// node(s0, node(s1, ... node(sk-1, sk))), which is how RFC 9162 splits a tree of any size.
class SubtreePlan {
 public:
  void add(Range range) {
    ranges_.push_back({range, positions_.size()});
    std::uint64_t begin = range.begin;
    while (begin < range.end) {
      std::uint64_t size = std::bit_floor(range.end - begin);
      unsigned level = static_cast<unsigned>(std::countr_zero(size));
      positions_.push_back(stored_hash_index(level, begin >> level));
      begin += size;
    }
  }

  // roots reads the stored hashes and returns the root of each range, in the order added.
  std::expected<std::vector<Hash>, TreeError> roots(const HashReader& reader) const {
    std::vector<std::uint64_t> wanted = positions_;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<Hash> read(wanted.size());
    if (!wanted.empty()) {
      if (auto done = reader.read_hashes(wanted, read); !done) return std::unexpected(std::move(done.error()));
    }
    auto stored = [&](std::uint64_t position) -> const Hash& {
      return read[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), position) - wanted.begin())];
    };
    std::vector<Hash> out;
    out.reserve(ranges_.size());
    for (std::size_t r = 0; r < ranges_.size(); ++r) {
      std::size_t first = ranges_[r].first_position;
      std::size_t last = r + 1 < ranges_.size() ? ranges_[r + 1].first_position : positions_.size();
      Hash root = stored(positions_[last - 1]);
      for (std::size_t i = last - 1; i-- > first;) root = tree_node_hash(stored(positions_[i]), root);
      out.push_back(root);
    }
    return out;
  }

 private:
  struct Planned {
    Range range;
    std::size_t first_position;
  };
  std::vector<Planned> ranges_;
  std::vector<std::uint64_t> positions_;
};

// shift_equally moves fn and sn down one level of the tree.
void shift_equally(std::uint64_t& fn, std::uint64_t& sn) {
  fn >>= 1;
  sn >>= 1;
}

// after_left_sibling is the step both verifications take once they have hashed a sibling in from the
// left: while the node is a right child all the way up, or the last node of its level, it has no
// sibling at the levels it climbs.
void after_left_sibling(std::uint64_t& fn, std::uint64_t& sn) {
  if ((fn & 1) == 0) {
    while ((fn & 1) == 0 && fn != 0) shift_equally(fn, sn);
  }
}

// path_length is how many proof hashes the verification loop takes from node fn of a tree whose last
// node is sn until it reaches the root (sn 0): the loop of both verifications without the hashing.
std::size_t path_length(std::uint64_t fn, std::uint64_t sn) {
  std::size_t count = 0;
  while (sn != 0) {
    if ((fn & 1) != 0 || fn == sn) after_left_sibling(fn, sn);
    shift_equally(fn, sn);
    ++count;
  }
  return count;
}

std::expected<Hash, TreeError> root_argument(std::span<const std::uint8_t> bytes, std::string_view name) {
  if (bytes.size() != sizeof(Hash)) {
    return std::unexpected(refused(text("the ", name, " is ", bytes.size(), " bytes, not 32")));
  }
  Hash out;
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

std::expected<void, TreeError> check_sizes(std::uint64_t old_size, std::uint64_t new_size) {
  if (old_size == 0) return std::unexpected(refused("old size 0 has no consistency proof"));
  if (old_size > new_size) {
    return std::unexpected(refused(text("old size ", old_size, " is larger than new size ", new_size)));
  }
  return {};
}

std::expected<void, TreeError> check_index(std::uint64_t index, std::uint64_t size) {
  if (index >= size) return std::unexpected(refused(text("index ", index, " is not below the tree size ", size)));
  return {};
}

}  // namespace

Hash tree_leaf_hash(std::span<const std::uint8_t> leaf_data) {
  // The evidence log's leaves are 32-byte chain hashes: hashed from one buffer on the stack.
  if (leaf_data.size() == sizeof(Hash)) {
    std::uint8_t input[1 + sizeof(Hash)];
    input[0] = kLeafPrefix;
    std::memcpy(input + 1, leaf_data.data(), sizeof(Hash));
    return sha256(input);
  }
  Sha256 hasher;
  hasher.update(std::span<const std::uint8_t>(&kLeafPrefix, 1));
  hasher.update(leaf_data);
  return hasher.finish();
}

Hash tree_node_hash(const Hash& left, const Hash& right) {
  std::uint8_t input[1 + 2 * sizeof(Hash)];
  input[0] = kNodePrefix;
  std::memcpy(input + 1, left.data(), sizeof(Hash));
  std::memcpy(input + 1 + sizeof(Hash), right.data(), sizeof(Hash));
  return sha256(input);
}

Hash empty_tree_hash() { return sha256(std::span<const std::uint8_t>{}); }

std::uint64_t stored_hash_index(unsigned level, std::uint64_t index) {
  // The subtree's hash is stored when its last leaf is appended, right after that leaf's own hash and
  // the level - 1 subtrees below it that the leaf closes first.
  std::uint64_t last_leaf = ((index + 1) << level) - 1;
  return stored_hash_count(last_leaf) + level;
}

std::uint64_t stored_hash_count(std::uint64_t leaves) {
  return 2 * leaves - static_cast<std::uint64_t>(std::popcount(leaves));
}

std::expected<void, TreeError> MemoryHashReader::read_hashes(std::span<const std::uint64_t> positions,
                                                             std::span<Hash> out) const {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] >= stored_.size()) {
      return std::unexpected(TreeError{
          TreeError::Kind::Storage, text("stored hash ", positions[i], " is beyond the ", stored_.size(), " stored")});
    }
    out[i] = stored_[positions[i]];
  }
  return {};
}

std::expected<std::vector<Hash>, TreeError> append_leaf(std::uint64_t leaves, std::span<const std::uint8_t> leaf_data,
                                                        const HashReader& reader) {
  // Leaf number leaves closes one subtree per trailing one bit: at each such level its node is a
  // right child whose left sibling is already stored. A higher sibling was stored earlier, so the
  // batch lists them from the top level down, which is ascending.
  unsigned closed = static_cast<unsigned>(std::countr_one(leaves));
  std::vector<std::uint64_t> positions(closed);
  for (unsigned level = 0; level < closed; ++level) {
    positions[closed - 1 - level] = stored_hash_index(level, (leaves >> level) - 1);
  }
  std::vector<Hash> left(closed);
  if (closed != 0) {
    if (auto done = reader.read_hashes(positions, left); !done) return std::unexpected(std::move(done.error()));
  }
  std::vector<Hash> out;
  out.reserve(closed + 1);
  out.push_back(tree_leaf_hash(leaf_data));
  for (unsigned level = 0; level < closed; ++level) out.push_back(tree_node_hash(left[closed - 1 - level], out.back()));
  return out;
}

std::vector<Hash> build_stored_hashes(std::span<const Hash> leaf_data) {
  std::uint64_t leaves = leaf_data.size();
  std::vector<Hash> out(stored_hash_count(leaves));
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < leaves; ++i) {
    out[next++] = tree_leaf_hash(leaf_data[i]);
    for (unsigned level = 0; ((i >> level) & 1) != 0; ++level) {
      out[next] = tree_node_hash(out[stored_hash_index(level, (i >> level) - 1)], out[next - 1]);
      ++next;
    }
  }
  return out;
}

std::expected<Hash, TreeError> tree_hash(std::uint64_t size, const HashReader& reader) {
  if (size == 0) return empty_tree_hash();
  SubtreePlan plan;
  plan.add({0, size});
  auto roots = plan.roots(reader);
  if (!roots) return std::unexpected(std::move(roots.error()));
  return roots->front();
}

std::expected<std::vector<Hash>, TreeError> inclusion_proof(std::uint64_t index, std::uint64_t size,
                                                            const HashReader& reader) {
  if (auto ok = check_index(index, size); !ok) return std::unexpected(std::move(ok.error()));
  // From the root down: at each split the proof needs the root of the half without the leaf. The
  // path lists them from the leaf up.
  std::vector<Range> needed;
  std::uint64_t begin = 0, end = size;
  while (end - begin > 1) {
    std::uint64_t middle = begin + split(end - begin);
    if (index < middle) {
      needed.push_back({middle, end});
      end = middle;
    } else {
      needed.push_back({begin, middle});
      begin = middle;
    }
  }
  SubtreePlan plan;
  for (auto range = needed.rbegin(); range != needed.rend(); ++range) plan.add(*range);
  return plan.roots(reader);
}

std::expected<std::vector<Hash>, TreeError> consistency_proof(std::uint64_t old_size, std::uint64_t new_size,
                                                              const HashReader& reader) {
  if (auto ok = check_sizes(old_size, new_size); !ok) return std::unexpected(std::move(ok.error()));
  // From the root down: while the old tree is smaller than the current subtree, the proof needs the
  // root of the half the old tree does not reach into (the right one when the old tree fits in the
  // left half, else the left one, which the old tree holds whole). The old tree's last subtree is
  // included too, unless it is the whole old tree, which the verifier knows by its root.
  std::vector<Range> needed;
  std::uint64_t begin = 0, end = new_size, old = old_size;
  bool whole_old_tree = true;
  while (old != end - begin) {
    std::uint64_t half = split(end - begin);
    if (old <= half) {
      needed.push_back({begin + half, end});
      end = begin + half;
    } else {
      needed.push_back({begin, begin + half});
      begin += half;
      old -= half;
      whole_old_tree = false;
    }
  }
  if (!whole_old_tree) needed.push_back({begin, end});
  SubtreePlan plan;
  for (auto range = needed.rbegin(); range != needed.rend(); ++range) plan.add(*range);
  return plan.roots(reader);
}

std::expected<std::vector<Hash>, TreeError> proof_hashes(std::span<const std::vector<std::uint8_t>> proof) {
  std::vector<Hash> out(proof.size());
  for (std::size_t i = 0; i < proof.size(); ++i) {
    if (proof[i].size() != sizeof(Hash)) {
      return std::unexpected(refused(text("proof hash ", i, " is ", proof[i].size(), " bytes, not 32")));
    }
    std::memcpy(out[i].data(), proof[i].data(), sizeof(Hash));
  }
  return out;
}

std::expected<void, TreeError> verify_inclusion(std::span<const std::uint8_t> leaf_data, std::uint64_t index,
                                                std::uint64_t size, std::span<const Hash> proof,
                                                std::span<const std::uint8_t> root) {
  if (auto ok = check_index(index, size); !ok) return ok;
  auto expected_root = root_argument(root, "root");
  if (!expected_root) return std::unexpected(std::move(expected_root.error()));
  // The loop below fails when it runs out of hashes before reaching the root, or reaches it with
  // hashes left; the length it needs is known beforehand, so a wrong one is named as such.
  std::size_t needed = path_length(index, size - 1);
  if (proof.size() != needed) {
    return std::unexpected(refused(text("the proof has ", hashes(proof.size()), " where leaf ", index,
                                        " of a tree of ", size, " needs ", needed)));
  }
  std::uint64_t fn = index, sn = size - 1;
  Hash r = tree_leaf_hash(leaf_data);
  for (const Hash& p : proof) {
    if ((fn & 1) != 0 || fn == sn) {
      r = tree_node_hash(p, r);
      after_left_sibling(fn, sn);
    } else {
      r = tree_node_hash(r, p);
    }
    shift_equally(fn, sn);
  }
  if (r != *expected_root) return std::unexpected(refused("the computed root differs from the given root"));
  return {};
}

std::expected<void, TreeError> verify_consistency(std::uint64_t old_size, std::uint64_t new_size,
                                                  std::span<const std::uint8_t> old_root,
                                                  std::span<const std::uint8_t> new_root,
                                                  std::span<const Hash> proof) {
  if (auto ok = check_sizes(old_size, new_size); !ok) return ok;
  auto first_hash = root_argument(old_root, "old root");
  if (!first_hash) return std::unexpected(std::move(first_hash.error()));
  auto second_hash = root_argument(new_root, "new root");
  if (!second_hash) return std::unexpected(std::move(second_hash.error()));

  // Trees of the same size are consistent when they are the same tree: the proof is empty.
  std::size_t needed = 0;
  std::uint64_t fn = old_size - 1, sn = new_size - 1;
  bool old_is_subtree = std::has_single_bit(old_size);
  if (old_size != new_size) {
    // The old tree's root starts the walk up: when the old tree is one complete subtree the verifier
    // knows its root and the proof leaves it out, else the proof's first hash is the old tree's last
    // complete subtree, whose right-child levels the walk skips.
    while ((fn & 1) != 0) shift_equally(fn, sn);
    needed = path_length(fn, sn) + (old_is_subtree ? 0 : 1);
  }
  if (proof.size() != needed) {
    return std::unexpected(refused(text("the proof has ", hashes(proof.size()), " where a consistency proof from size ",
                                        old_size, " to size ", new_size, " needs ", needed)));
  }
  if (old_size == new_size) {
    if (*first_hash != *second_hash) {
      return std::unexpected(refused(text("the old and new roots of the same size ", old_size, " differ")));
    }
    return {};
  }

  Hash fr = old_is_subtree ? *first_hash : proof.front();
  Hash sr = fr;
  for (const Hash& c : proof.subspan(old_is_subtree ? 0 : 1)) {
    if ((fn & 1) != 0 || fn == sn) {
      fr = tree_node_hash(c, fr);
      sr = tree_node_hash(c, sr);
      after_left_sibling(fn, sn);
    } else {
      sr = tree_node_hash(sr, c);
    }
    shift_equally(fn, sn);
  }
  if (fr != *first_hash) return std::unexpected(refused("the computed old root differs from the given old root"));
  if (sr != *second_hash) return std::unexpected(refused("the computed new root differs from the given new root"));
  return {};
}

}  // namespace vorl
