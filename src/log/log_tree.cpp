#include "log/log_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "log/file_io.hpp"
#include "records/fault.hpp"

namespace vorl {
namespace {

using namespace file_io;

constexpr std::string_view kSideMagic = "VORLTRE1";
constexpr std::uint64_t kHashBytes = 32;
// How many hashes a load reads from the side file at a time while it compares.
constexpr std::uint64_t kCompareChunk = 2048;

std::uint64_t side_offset(std::uint64_t position) { return kSideMagic.size() + position * kHashBytes; }

// open_side opens the side file, refusing anything but a regular file of one name, without blocking;
// nothing when it is missing or refused.
Fd open_side(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
  return fd;
}

// edge_positions gives the stored positions of the roots of the complete subtrees of a tree of size
// leaves, leftmost (largest) first.
std::vector<std::uint64_t> edge_positions(std::uint64_t size) {
  std::vector<std::uint64_t> positions;
  std::uint64_t start = 0;
  for (int level = 63; level >= 0; --level) {
    std::uint64_t span = std::uint64_t{1} << level;
    if ((size & span) == 0) continue;
    positions.push_back(stored_hash_index(static_cast<unsigned>(level), start >> level));
    start += span;
  }
  return positions;
}

}  // namespace

// EdgeReader reads the right edge of the tree: what appending a leaf and the root of all leaves read.
class LogTree::EdgeReader final : public HashReader {
 public:
  explicit EdgeReader(const std::vector<std::pair<std::uint64_t, Hash>>& edge) : edge_(edge) {}

  std::expected<void, TreeError> read_hashes(std::span<const std::uint64_t> positions,
                                             std::span<Hash> out) const override {
    for (std::size_t i = 0; i < positions.size(); ++i) {
      auto found = std::find_if(edge_.begin(), edge_.end(), [&](const auto& e) { return e.first == positions[i]; });
      if (found == edge_.end()) {
        return std::unexpected(TreeError{TreeError::Kind::Storage, "stored hash " + std::to_string(positions[i]) +
                                                                       " is not on the tree's right edge"});
      }
      out[i] = found->second;
    }
    return {};
  }

 private:
  const std::vector<std::pair<std::uint64_t, Hash>>& edge_;
};

// SideReader reads stored hashes from the side file.
class LogTree::SideReader final : public HashReader {
 public:
  SideReader(int fd, std::uint64_t stored) : fd_(fd), stored_(stored) {}

  std::expected<void, TreeError> read_hashes(std::span<const std::uint64_t> positions,
                                             std::span<Hash> out) const override {
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (positions[i] >= stored_ || fd_ < 0 ||
          read_at(fd_, out[i], static_cast<off_t>(side_offset(positions[i]))) != 0) {
        return std::unexpected(TreeError{TreeError::Kind::Storage, "cannot read stored hash " +
                                                                       std::to_string(positions[i]) +
                                                                       " from the tree's side file"});
      }
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t stored_;
};

std::string LogTree::side_path_of(const std::string& log_path) { return log_path + ".tree"; }

std::vector<Hash> LogTree::grow(const Hash& leaf_data) {
  auto stored = append_leaf(size_, leaf_data, EdgeReader(edge_));
  // The edge holds every left sibling append_leaf asks for, so it cannot fail.
  if (!stored) throw InternalFault("the tree's right edge lacks a hash: " + stored.error().message());
  std::uint64_t first = stored_hash_count(size_);
  ++size_;
  std::vector<std::pair<std::uint64_t, Hash>> edge;
  for (std::uint64_t position : edge_positions(size_)) {
    if (position >= first) {
      edge.emplace_back(position, (*stored)[position - first]);
    } else {
      edge.emplace_back(position, std::find_if(edge_.begin(), edge_.end(), [&](const auto& e) {
                                    return e.first == position;
                                  })->second);
    }
  }
  edge_ = std::move(edge);
  if (in_memory_) memory_.insert(memory_.end(), stored->begin(), stored->end());
  return std::move(*stored);
}

Hash LogTree::root() const {
  auto root = tree_hash(size_, EdgeReader(edge_));
  if (!root) throw InternalFault("the tree's right edge lacks a hash: " + root.error().message());
  return *root;
}

bool LogTree::write_side(int fd, std::uint64_t first, std::span<const Hash> hashes) const {
  if (first == 0 && write_at(fd, as_bytes(kSideMagic), 0) != 0) return false;
  std::vector<std::uint8_t> bytes(hashes.size() * kHashBytes);
  for (std::size_t i = 0; i < hashes.size(); ++i) std::memcpy(bytes.data() + i * kHashBytes, hashes[i].data(), kHashBytes);
  if (write_at(fd, bytes, static_cast<off_t>(side_offset(first))) != 0) return false;
  // Whatever lay past the tree (a longer tree of another log) goes.
  return first != 0 || truncate_to(fd, side_offset(hashes.size())) == 0;
}

void LogTree::add(std::span<const Hash> leaves) {
  if (leaves.empty()) return;
  std::uint64_t first = stored_hash_count(size_);
  std::vector<Hash> stored;
  for (const Hash& leaf : leaves) {
    std::vector<Hash> more = grow(leaf);
    stored.insert(stored.end(), more.begin(), more.end());
  }
  if (in_memory_) {
    Fd fd = open_side(side_path_, O_RDWR | O_CREAT);
    if (fd && write_side(fd.get(), 0, memory_)) {
      side_ = std::move(fd);
      in_memory_ = false;
      memory_.clear();
      memory_.shrink_to_fit();
    }
  } else {
    (void)write_side(side_.get(), first, stored);
  }
}

std::expected<Hash, TreeError> LogTree::root_at(std::uint64_t size) const {
  if (size > size_) {
    return std::unexpected(TreeError{TreeError::Kind::Refused, "size " + std::to_string(size) +
                                                                   " is larger than the log's " +
                                                                   std::to_string(size_) + " entries"});
  }
  if (size == size_) return root();
  if (in_memory_) return tree_hash(size, MemoryHashReader(memory_));
  return tree_hash(size, SideReader(side_.get(), stored_hash_count(size_)));
}

std::expected<std::vector<Hash>, TreeError> LogTree::inclusion_proof(std::uint64_t index, std::uint64_t size) const {
  if (size > size_) return std::unexpected(root_at(size).error());
  if (in_memory_) return vorl::inclusion_proof(index, size, MemoryHashReader(memory_));
  return vorl::inclusion_proof(index, size, SideReader(side_.get(), stored_hash_count(size_)));
}

std::expected<std::vector<Hash>, TreeError> LogTree::consistency_proof(std::uint64_t old_size,
                                                                       std::uint64_t new_size) const {
  if (new_size > size_) return std::unexpected(root_at(new_size).error());
  if (in_memory_) return vorl::consistency_proof(old_size, new_size, MemoryHashReader(memory_));
  return vorl::consistency_proof(old_size, new_size, SideReader(side_.get(), stored_hash_count(size_)));
}

LogTreeBuilder::LogTreeBuilder(std::string side_path) {
  tree_.side_path_ = std::move(side_path);
  tree_.in_memory_ = false;  // decided when the build finishes
  side_ = open_side(tree_.side_path_, O_RDONLY);
  struct stat st {};
  std::array<std::uint8_t, 8> magic{};
  if (side_ && ::fstat(side_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kSideMagic.size() &&
      read_at(side_.get(), magic, 0) == 0 && std::equal(magic.begin(), magic.end(), kSideMagic.begin())) {
    side_hashes_ = (static_cast<std::uint64_t>(st.st_size) - kSideMagic.size()) / kHashBytes;
    matches_ = true;
    tree_.in_memory_ = false;
  }
}

void LogTreeBuilder::add(const Hash& leaf_data) {
  std::uint64_t first = stored_hash_count(tree_.size_);
  std::vector<Hash> stored = tree_.grow(leaf_data);
  leaves_.push_back(leaf_data);
  if (matches_) compare(first, stored);
}

void LogTreeBuilder::compare(std::uint64_t first, const std::vector<Hash>& stored) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::uint64_t position = first + i;
    if (position >= side_hashes_) return give_up_side_file();
    if (position >= buffer_first_ + buffer_.size() / kHashBytes || position < buffer_first_) {
      buffer_first_ = position;
      buffer_.resize(std::min(kCompareChunk, side_hashes_ - position) * kHashBytes);
      if (read_at(side_.get(), buffer_, static_cast<off_t>(side_offset(position))) != 0) return give_up_side_file();
    }
    const std::uint8_t* held = buffer_.data() + (position - buffer_first_) * kHashBytes;
    if (std::memcmp(held, stored[i].data(), kHashBytes) != 0) return give_up_side_file();
  }
}

void LogTreeBuilder::give_up_side_file() {
  matches_ = false;
  side_ = {};
  buffer_ = {};
}

LogTree LogTreeBuilder::finish() && {
  if (matches_ && side_hashes_ != stored_hash_count(tree_.size_)) give_up_side_file();
  // The side file is used from now on: open for writing where this process may write it, for
  // reading otherwise.
  if (matches_) {
    tree_.side_ = open_side(tree_.side_path_, O_RDWR);
    if (!tree_.side_) tree_.side_ = std::move(side_);
  }
  tree_.in_memory_ = !matches_;
  // The side file cannot be used: the tree's stored hashes are built again from the leaves, and
  // kept in memory until an append writes them.
  if (!matches_) tree_.memory_ = build_stored_hashes(leaves_);
  return std::move(tree_);
}

}  // namespace vorl
