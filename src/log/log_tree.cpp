#include "log/log_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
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

// make_scratch makes an unnamed file in the system's temporary folder, to hold a tree whose side
// file cannot be used (the log's own folder is not written by a load).
Fd make_scratch() {
  const char* folder = std::getenv("TMPDIR");
  std::string where = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  Fd fd(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string name = where + "/vorl-tree-XXXXXX";
  fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd) ::unlink(name.c_str());
  return fd;
}

// copy_range copies length bytes from the start of one file to the start of another.
bool copy_range(int from, int to, std::uint64_t length) {
  std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(length, 1 << 20));
  for (std::uint64_t at = 0; at < length;) {
    std::span<std::uint8_t> part(chunk.data(), std::min<std::uint64_t>(chunk.size(), length - at));
    if (read_at(from, part, static_cast<off_t>(at)) != 0 || write_at(to, part, static_cast<off_t>(at)) != 0) return false;
    at += part.size();
  }
  return true;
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
  if (!scratch_) {
    (void)write_side(side_.get(), first, stored);
    return;
  }
  // The tree so far is in the scratch file: it becomes the side file, with the new hashes after it.
  if (side_) (void)write_side(side_.get(), first, stored);
  Fd fd = open_side(side_path_, O_RDWR | O_CREAT);
  std::uint64_t length = side_offset(stored_hash_count(size_));
  if (fd && side_ && copy_range(side_.get(), fd.get(), length) && truncate_to(fd.get(), length) == 0) {
    side_ = std::move(fd);
    scratch_ = false;
  }
}

std::expected<Hash, TreeError> LogTree::root_at(std::uint64_t size) const {
  if (size > size_) {
    return std::unexpected(TreeError{TreeError::Kind::Refused, "size " + std::to_string(size) +
                                                                   " is larger than the log's " +
                                                                   std::to_string(size_) + " entries"});
  }
  if (size == size_) return root();
  return tree_hash(size, SideReader(side_.get(), stored_hash_count(size_)));
}

std::expected<std::vector<Hash>, TreeError> LogTree::inclusion_proof(std::uint64_t index, std::uint64_t size) const {
  if (size > size_) return std::unexpected(root_at(size).error());
  return vorl::inclusion_proof(index, size, SideReader(side_.get(), stored_hash_count(size_)));
}

std::expected<std::vector<Hash>, TreeError> LogTree::consistency_proof(std::uint64_t old_size,
                                                                       std::uint64_t new_size) const {
  if (new_size > size_) return std::unexpected(root_at(new_size).error());
  return vorl::consistency_proof(old_size, new_size, SideReader(side_.get(), stored_hash_count(size_)));
}

LogTreeBuilder::LogTreeBuilder(std::string side_path) {
  tree_.side_path_ = std::move(side_path);
  side_ = open_side(tree_.side_path_, O_RDONLY);
  struct stat st {};
  std::array<std::uint8_t, 8> magic{};
  if (side_ && ::fstat(side_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kSideMagic.size() &&
      read_at(side_.get(), magic, 0) == 0 && std::equal(magic.begin(), magic.end(), kSideMagic.begin())) {
    side_hashes_ = (static_cast<std::uint64_t>(st.st_size) - kSideMagic.size()) / kHashBytes;
    matches_ = true;
  } else {
    give_up_side_file(0);
  }
}

void LogTreeBuilder::add(const Hash& leaf_data) {
  std::uint64_t first = stored_hash_count(tree_.size_);
  std::vector<Hash> stored = tree_.grow(leaf_data);
  std::size_t compared = matches_ ? compare(first, stored) : 0;
  if (!matches_) keep(std::span(stored).subspan(compared));
}

std::size_t LogTreeBuilder::compare(std::uint64_t first, const std::vector<Hash>& stored) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::uint64_t position = first + i;
    bool same = position < side_hashes_;
    if (same && (position >= buffer_first_ + buffer_.size() / kHashBytes || position < buffer_first_)) {
      buffer_first_ = position;
      buffer_.resize(std::min(kCompareChunk, side_hashes_ - position) * kHashBytes);
      same = read_at(side_.get(), buffer_, static_cast<off_t>(side_offset(position))) == 0;
    }
    if (same) same = std::memcmp(buffer_.data() + (position - buffer_first_) * kHashBytes, stored[i].data(), kHashBytes) == 0;
    if (!same) {
      give_up_side_file(position);
      return i;
    }
  }
  return stored.size();
}

// give_up_side_file moves the tree to a scratch file: the side file's first matched hashes, which
// match, and from then on the hashes the tree grows.
void LogTreeBuilder::give_up_side_file(std::uint64_t matched) {
  matches_ = false;
  scratch_ = make_scratch();
  scratch_next_ = matched;
  bool copied = scratch_ && write_at(scratch_.get(), as_bytes(kSideMagic), 0) == 0 &&
                (matched == 0 || copy_range(side_.get(), scratch_.get(), side_offset(matched)));
  if (!copied) scratch_ = {};
  side_ = {};
  buffer_ = {};
}

void LogTreeBuilder::keep(std::span<const Hash> hashes) {
  for (const Hash& hash : hashes) {
    pending_.insert(pending_.end(), hash.begin(), hash.end());
    if (pending_.size() >= kCompareChunk * kHashBytes) flush();
  }
}

void LogTreeBuilder::flush() {
  if (scratch_ && !pending_.empty() &&
      write_at(scratch_.get(), pending_, static_cast<off_t>(side_offset(scratch_next_))) != 0) {
    scratch_ = {};
  }
  scratch_next_ += pending_.size() / kHashBytes;
  pending_.clear();
}

LogTree LogTreeBuilder::finish() && {
  std::uint64_t total = stored_hash_count(tree_.size_);
  // A side file longer than the tree matched it as far as the tree goes.
  if (matches_ && side_hashes_ != total) give_up_side_file(total);
  if (matches_) {
    // The side file is used from now on: open for writing where this process may write it.
    tree_.side_ = open_side(tree_.side_path_, O_RDWR);
    if (!tree_.side_) tree_.side_ = std::move(side_);
  } else {
    // Otherwise the tree is read from the scratch file, and the next append writes the side file.
    flush();
    tree_.side_ = std::move(scratch_);
    tree_.scratch_ = true;
  }
  return std::move(tree_);
}

}  // namespace vorl
