// LogTree: the transparency tree of one evidence log as a logger keeps it (tree.hpp for the tree).
//
// Its stored hashes live in a side file beside the log's real file, "<log>.tree": the magic
// "VORLTRE1", then the stored hashes in order, 32 bytes each. They are derived data: when a log is
// loaded, the tree of its entries is built again as they are read, and the side file is compared
// with it as it goes. A side file that holds exactly that tree is used from then on (proofs read
// their O(log n) hashes from it, appends add theirs to it). Any other (missing, cut short by a
// crash, torn by a power cut, left by another log, or anything but a regular file of one name) is
// not used: the tree goes to an unnamed scratch file in the system's temporary folder instead (a
// load writes nothing beside the log), and the next append writes the side file from it. The
// right edge of the tree (the root of each of its complete subtrees) is always in memory, so roots
// and appends never read the side file, and a verification recomputes what it checks from the
// entries themselves.
//
// Loggers on one log write the same hashes to the same places of the side file, whichever of them
// appended the entries, so they need no lock of their own for it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "log/fd.hpp"
#include "log/tree.hpp"

namespace vorl {

class LogTree {
 public:
  LogTree() = default;

  // side_path_of is the side file's path beside the log's real path.
  static std::string side_path_of(const std::string& log_path);

  // size is the number of leaves; root the root of all of them.
  std::uint64_t size() const { return size_; }
  Hash root() const;

  // add appends leaves (entries' chain hashes) and writes their stored hashes to the side file (the
  // whole tree, when it was not usable). The side file is derived data: a write that fails is left
  // for the next load to find.
  void add(std::span<const Hash> leaves);

  // root_at, inclusion_proof and consistency_proof as tree.hpp gives them, for sizes up to size().
  [[nodiscard]] std::expected<Hash, TreeError> root_at(std::uint64_t size) const;
  [[nodiscard]] std::expected<std::vector<Hash>, TreeError> inclusion_proof(std::uint64_t index,
                                                                            std::uint64_t size) const;
  [[nodiscard]] std::expected<std::vector<Hash>, TreeError> consistency_proof(std::uint64_t old_size,
                                                                              std::uint64_t new_size) const;

  // in_memory tells whether the side file is not used: the stored hashes are in a scratch file
  // until the next append writes the side file.
  bool in_memory() const { return scratch_; }

 private:
  friend class LogTreeBuilder;
  class EdgeReader;
  class SideReader;

  // grow adds one leaf to the right edge, and gives the hashes it stores.
  std::vector<Hash> grow(const Hash& leaf_data);
  // write_side writes hashes at position first of the side file (from the magic on when first is
  // 0); false when it could not.
  bool write_side(int fd, std::uint64_t first, std::span<const Hash> hashes) const;

  std::string side_path_;
  file_io::Fd side_;  // the side file (or the scratch file), open for reading and writing
  std::uint64_t size_ = 0;
  std::vector<std::pair<std::uint64_t, Hash>> edge_;  // position and hash of each complete subtree's root
  bool scratch_ = false;  // side_ is a scratch file, not the side file
};

// LogTreeBuilder builds a log's tree while the log is read, comparing it with the side file.
class LogTreeBuilder {
 public:
  explicit LogTreeBuilder(std::string side_path);
  // add takes the next entry's chain hash.
  void add(const Hash& leaf_data);
  // finish gives the tree.
  LogTree finish() &&;

 private:
  // compare checks stored hashes from position first against the side file, and tells how many
  // matched before it gave the side file up.
  std::size_t compare(std::uint64_t first, const std::vector<Hash>& stored);
  void give_up_side_file(std::uint64_t matched);
  // keep adds hashes to the scratch file; flush writes what keep gathered.
  void keep(std::span<const Hash> hashes);
  void flush();

  LogTree tree_;
  file_io::Fd side_;
  std::uint64_t side_hashes_ = 0;  // how many hashes the side file holds
  bool matches_ = false;           // the side file holds every hash so far
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_first_ = 0;  // the position of the first hash in buffer_
  file_io::Fd scratch_;             // the tree once the side file is given up
  std::uint64_t scratch_next_ = 0;  // the position of the next hash the scratch file takes
  std::vector<std::uint8_t> pending_;
};

}  // namespace vorl
