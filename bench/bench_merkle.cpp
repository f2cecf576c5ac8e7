// Cost of building a Merkle tree against the hashing it cannot avoid, measured in one process.
//
//     cmake -S . -B build/bench -G Ninja -DVORL_BUILD_BENCH=ON && cmake --build build/bench -j2
//     build/bench/bench_merkle
//
// finalize() over 2^20 leaves hashes 2^20 - 1 nodes. The reference hashes the same number of
// 64-byte inputs with the same call (sha256_64), reading them from a contiguous buffer and writing
// each digest to its own slot, so the ratio shows what the tree adds: walking its levels, the
// allocation of the upper levels, and writing the parents.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "records/hashing.hpp"
#include "batch/merkle_tree.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLeaves = std::size_t{1} << 20;
constexpr std::size_t kNodes = kLeaves - 1;
constexpr int kRuns = 7;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<vorl::Hash> make_leaves() {
  std::vector<vorl::Hash> leaves(kLeaves);
  for (std::size_t i = 0; i < kLeaves; ++i) {
    for (std::size_t b = 0; b < sizeof(vorl::Hash); ++b) leaves[i][b] = static_cast<std::uint8_t>(i * 131 + b * 7);
  }
  return leaves;
}

// One finalize over a freshly filled tree; only finalize is timed.
double time_finalize(const std::vector<vorl::Hash>& leaves, vorl::Hash& root) {
  vorl::MerkleTree tree;
  for (const vorl::Hash& leaf : leaves) {
    if (!tree.add_leaf(leaf)) std::abort();
  }
  auto start = Clock::now();
  auto result = tree.finalize();
  auto stop = Clock::now();
  if (!result) std::abort();
  root = *result;
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

double time_plain_loop(const std::vector<std::uint8_t>& inputs, std::vector<std::uint8_t>& outputs) {
  auto start = Clock::now();
  for (std::size_t i = 0; i < kNodes; ++i) {
    vorl::sha256_64(std::span<const std::uint8_t, 64>(inputs.data() + i * 64, 64),
                    std::span<std::uint8_t, 32>(outputs.data() + i * 32, 32));
  }
  auto stop = Clock::now();
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

}  // namespace

int main() {
  const std::vector<vorl::Hash> leaves = make_leaves();
  std::vector<std::uint8_t> inputs(kNodes * 64);
  for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i] = static_cast<std::uint8_t>(i * 29 + 3);
  std::vector<std::uint8_t> outputs(kNodes * 32);

  // Alternate the two so that frequency changes and neighbours' load hit both alike.
  std::vector<double> tree_ms, loop_ms, ratios;
  vorl::Hash root{};
  for (int run = 0; run < kRuns; ++run) {
    double tree = time_finalize(leaves, root);
    double loop = time_plain_loop(inputs, outputs);
    tree_ms.push_back(tree);
    loop_ms.push_back(loop);
    ratios.push_back(tree / loop);
  }

  std::printf("leaves                 %zu (%zu node hashes)\n", kLeaves, kNodes);
  std::printf("finalize               %8.1f ms  (%.1f ns/node)\n", median(tree_ms), median(tree_ms) * 1e6 / kNodes);
  std::printf("plain sha256_64 loop   %8.1f ms  (%.1f ns/node)\n", median(loop_ms), median(loop_ms) * 1e6 / kNodes);
  std::printf("ratio finalize / loop  %8.3f  (median of %d paired runs)\n", median(ratios), kRuns);
  std::printf("root prefix            %02x%02x%02x%02x, last output byte %02x\n", root[0], root[1], root[2], root[3],
              outputs.back());
  return 0;
}
