// What the transparency tree adds to an append, in one process: AuditLogger::append (sign, journal
// record and its sync, the log write, and the tree: its leaf and node hashes and their write to the
// side file) against the tree's part alone (LogTree::add of one leaf, the same side file write
// included), so that the append without the tree is the difference.
//
//     cmake -S . -B build/bench -G Ninja -DVORL_BUILD_BENCH=ON && cmake --build build/bench -j2
//     build/bench/bench_log_tree [appends]        (300 when not given)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log_tree.hpp"
#include "log/logger.hpp"
#include "records/proof.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_log_tree: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int appends = argc > 1 ? std::atoi(argv[1]) : 300;
  char pattern[] = "/tmp/vorl-bench-tree-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("cannot make a folder");
  const std::filesystem::path folder(pattern);
  const std::string path = (folder / "log.json").string();
  auto store = std::shared_ptr<vorl::KeyStore>(vorl::SoftwareKeyStore::generate(vorl::system_platform()));
  auto logger = vorl::AuditLogger::open(path, store);
  if (!logger) fail(logger.error().message());
  vorl::Action action = vorl::Action::read_file("/srv/report.txt");
  vorl::IntegrityProof proof = vorl::create_proof(action, "genome", 60, vorl::system_platform());
  proof.signature.assign(64, 1);
  std::vector<vorl::AuditLogger::Item> items(1000, vorl::AuditLogger::Item{action, proof, std::nullopt});
  if (!logger->append_many(items)) fail("cannot start the log");

  std::vector<double> whole, tree;
  for (int i = 0; i < appends; ++i) {
    auto started = Clock::now();
    if (!logger->append(action, proof, std::nullopt)) fail("append failed");
    whole.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  // A tree of the same log, kept in a side file of its own, takes the same leaves one at a time.
  const std::string side = (folder / "other.json.tree").string();
  std::filesystem::copy_file(path + ".tree", side);
  vorl::LogTreeBuilder builder(side);
  auto entries = logger->entries();
  if (!entries) fail(entries.error().message());
  for (const vorl::AuditEntry& e : *entries) builder.add(e.current_hash);
  vorl::LogTree copy = std::move(builder).finish();
  if (copy.in_memory()) fail("the copied side file was not used");
  for (int i = 0; i < appends; ++i) {
    vorl::Hash leaf{};
    leaf[0] = static_cast<std::uint8_t>(i);
    leaf[1] = static_cast<std::uint8_t>(i >> 8);
    auto started = Clock::now();
    copy.add(std::span(&leaf, 1));
    tree.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  double with_tree = median(whole), tree_part = median(tree);
  std::printf("append with the tree %.1f us (median of %d); the tree's part %.2f us; "
              "with the tree / without: %.3fx (target 1.05x)\n",
              with_tree, appends, tree_part, with_tree / (with_tree - tree_part));
  std::filesystem::remove_all(folder);
  return 0;
}
