// Cost of the evidence log's Merkle tree against the hashing it cannot avoid, measured in one process.
//
//     cmake -S . -B build/bench -G Ninja -DVORL_BUILD_BENCH=ON && cmake --build build/bench -j2
//     build/bench/bench_tree
//
// Rebuilding the stored hashes of 10^6 leaves hashes 10^6 leaves and 10^6 - popcount(10^6) nodes.
// The reference is a plain loop over the same SHA-256 call (records/hashing.hpp): 10^6 leaf hashes
// (0x00 and 32 bytes) and 10^6 - 1 node hashes (0x01 and two 32-byte hashes read from the leaf
// hashes), each input laid out on the stack and each digest written to its own slot, so the ratio
// shows what the tree adds: finding each left sibling among the stored hashes and the larger buffer.
//
// Then proofs at 10^6 leaves, from stored hashes in memory: an inclusion proof and its verification,
// and a consistency proof and its verification, per call, against the same number of node hashes
// done in a plain loop.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "log/tree.hpp"
#include "records/hashing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vorl::Hash;

constexpr std::size_t kLeaves = 1'000'000;
constexpr int kRuns = 7;
constexpr std::size_t kProofs = 20'000;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<Hash> make_leaves() {
  std::vector<Hash> leaves(kLeaves);
  for (std::size_t i = 0; i < kLeaves; ++i) {
    for (std::size_t b = 0; b < sizeof(Hash); ++b) leaves[i][b] = static_cast<std::uint8_t>(i * 131 + b * 7);
  }
  return leaves;
}

double time_build(const std::vector<Hash>& leaves, Hash& last) {
  auto start = Clock::now();
  std::vector<Hash> stored = vorl::build_stored_hashes(leaves);
  double ms = since(start);
  last = stored.back();
  return ms;
}

double time_plain_loop(const std::vector<Hash>& leaves, Hash& last) {
  auto start = Clock::now();
  std::vector<Hash> leaf_hashes(kLeaves);
  std::vector<Hash> nodes(kLeaves - 1);
  for (std::size_t i = 0; i < kLeaves; ++i) {
    std::uint8_t input[33];
    input[0] = 0x00;
    std::memcpy(input + 1, leaves[i].data(), 32);
    leaf_hashes[i] = vorl::sha256(input);
  }
  for (std::size_t i = 0; i + 1 < kLeaves; ++i) {
    std::uint8_t input[65];
    input[0] = 0x01;
    std::memcpy(input + 1, leaf_hashes[i].data(), 32);
    std::memcpy(input + 33, leaf_hashes[i + 1].data(), 32);
    nodes[i] = vorl::sha256(input);
  }
  double ms = since(start);
  last = nodes.back();
  return ms;
}

// time_node_hashes is the cost of count node hashes in a plain loop, in microseconds.
double time_node_hashes(std::size_t count) {
  Hash h{};
  auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t input[65] = {0x01};
    std::memcpy(input + 1, h.data(), 32);
    std::memcpy(input + 33, h.data(), 32);
    h = vorl::sha256(input);
  }
  double us = since(start) * 1000.0;
  if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0) std::puts("");  // keeps the loop
  return us;
}

std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

int main() {
  std::vector<Hash> leaves = make_leaves();
  std::vector<double> tree_ms, plain_ms;
  Hash tree_last{}, plain_last{};
  for (int run = 0; run < kRuns; ++run) {
    tree_ms.push_back(time_build(leaves, tree_last));
    plain_ms.push_back(time_plain_loop(leaves, plain_last));
  }
  double tree = median(tree_ms), plain = median(plain_ms);
  std::printf("stored hashes of %zu leaves: %.1f ms; plain loop of %zu leaf + %zu node hashes: %.1f ms; ratio %.3f\n",
              kLeaves, tree, kLeaves, kLeaves - 1, plain, tree / plain);

  std::vector<Hash> stored = vorl::build_stored_hashes(leaves);
  vorl::MemoryHashReader reader(stored);
  Hash root = *vorl::tree_hash(kLeaves, reader);

  std::uint64_t state = 0x9e3779b97f4a7c15;
  std::size_t inclusion_hashes = 0;
  auto start = Clock::now();
  for (std::size_t p = 0; p < kProofs; ++p) {
    std::uint64_t index = next_random(state) % kLeaves;
    auto proof = vorl::inclusion_proof(index, kLeaves, reader);
    if (!proof || !vorl::verify_inclusion(leaves[index], index, kLeaves, *proof, root)) std::abort();
    inclusion_hashes += proof->size();
  }
  double inclusion_us = since(start) * 1000.0 / kProofs;

  std::size_t consistency_hashes = 0;
  start = Clock::now();
  for (std::size_t p = 0; p < kProofs; ++p) {
    std::uint64_t old_size = 1 + next_random(state) % kLeaves;
    Hash old_root = *vorl::tree_hash(old_size, reader);
    auto proof = vorl::consistency_proof(old_size, kLeaves, reader);
    if (!proof || !vorl::verify_consistency(old_size, kLeaves, old_root, root, *proof)) std::abort();
    consistency_hashes += proof->size();
  }
  double consistency_us = since(start) * 1000.0 / kProofs;

  // What the hashing alone costs: proving reads a stored hash per proof hash (folding a few subtree
  // roots at most), and verifying hashes about one node per proof hash (two for a consistency
  // proof, which computes the old and the new root).
  double node_us = time_node_hashes(1'000'000) / 1'000'000;
  double inclusion_nodes = static_cast<double>(inclusion_hashes) / kProofs;
  double consistency_nodes = static_cast<double>(consistency_hashes) / kProofs;
  std::printf("inclusion proof + verification at %zu leaves: %.2f us per proof (%.1f proof hashes; "
              "%.2f us of node hashes for them; ratio %.2f)\n",
              kLeaves, inclusion_us, inclusion_nodes, inclusion_nodes * node_us,
              inclusion_us / (inclusion_nodes * node_us));
  std::printf("consistency proof + verification at %zu leaves (old root read too): %.2f us per proof (%.1f proof "
              "hashes; %.2f us of 2x node hashes for them; ratio %.2f)\n",
              kLeaves, consistency_us, consistency_nodes, 2 * consistency_nodes * node_us,
              consistency_us / (2 * consistency_nodes * node_us));
  return 0;
}
