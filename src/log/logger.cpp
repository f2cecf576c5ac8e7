/*
 * Opens an evidence log by loading its entries and rebuilding its tree in the same pass, then
 * appends entries and answers reads and checks from what it loaded. The logger keeps each entry's
 * start offset, the last chain hash, where the entries end, the file state, the text to re-read
 * entries from, and the tree; `reload` and `append_many` replace these together. Appends build
 * entries inside the appender callback, after first checking that whatever other loggers appended
 * continues the chain this logger knows. `verify_extends` recomputes a checkpoint's root from the
 * entries themselves instead of trusting the tree.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "log/chain.hpp"
#include "log/writer.hpp"
#include "records/compact_json.hpp"
#include "records/fault.hpp"

namespace vorl {
namespace {

// open_for_reading opens the log the logger created, to read its entries from: nothing when the
// name no longer leads to the file the logger wrote.
file_io::Fd open_for_reading(const std::string& path, const LogFileState& state) {
  file_io::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  // An unknown state refuses the file even when its device and inode still match.
  if (state.unknown || static_cast<std::uint64_t>(st.st_dev) != state.device ||
      static_cast<std::uint64_t>(st.st_ino) != state.inode) {
    return {};
  }
  return fd;
}

}  // namespace

std::expected<AuditLogger, AuditLogError> AuditLogger::open(std::string_view path, Platform& platform,
                                                            Interrupt interrupt, AppendStepHook hook) {
  // The key store comes first, so a logger never exists without one.
  return open(path, std::shared_ptr<KeyStore>(SoftwareKeyStore::generate(platform)), platform, std::move(interrupt),
              std::move(hook));
}

std::expected<AuditLogger, AuditLogError> AuditLogger::open(std::string_view path, std::shared_ptr<KeyStore> key_store,
                                                            Platform& platform, Interrupt interrupt,
                                                            AppendStepHook hook) {
  if (!key_store) throw InternalFault("an audit logger needs a key store");
  // Loading comes before construction, so a failed load yields an error and no logger.
  auto loaded = load(path, interrupt);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return AuditLogger(std::string(path), platform, std::move(key_store), std::move(loaded->first),
                     std::move(loaded->second), std::move(interrupt), std::move(hook));
}

std::expected<std::pair<LoadedLog, LogTree>, AuditLogError> AuditLogger::load(std::string_view path,
                                                                              const Interrupt& interrupt) {
  // The tree is built as the entries are read, and compared with its side file beside the log's
  // real file.
  LogTreeBuilder builder(LogTree::side_path_of(real_log_path_of(path)));
  // Each entry read adds its chain hash as the next leaf, so leaf order is entry order.
  auto loaded = load_log_file(path, interrupt, false,
                              [&](const AuditEntry& entry) { builder.add(entry.current_hash); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The builder is finished only after a successful load; on failure it is dropped with whatever
  // scratch file it made.
  LogTree tree = std::move(builder).finish();
  return std::pair{std::move(*loaded), std::move(tree)};
}

std::expected<void, AuditLogError> AuditLogger::reload() {
  auto both = load(path_, interrupt_);
  if (!both) return std::unexpected(std::move(both.error()));
  LoadedLog* loaded = &both->first;
  // The new load extends this logger's view only if it has at least as many entries and its entry
  // at known - 1 has the last chain hash this logger holds.
  std::size_t known = starts_.size();
  bool extends = loaded->starts.size() >= known;
  if (extends && known > 0) {
    // That entry ends where the next one starts, or at the end of the entries when it is the last.
    // For example, with known = 5, entry 4 is read from starts[4] to starts[5].
    std::uint64_t end = known < loaded->starts.size() ? loaded->starts[known] : loaded->state.entries_end;
    auto last = read_audit_entries(loaded->text.source(loaded->state.entries_end), loaded->starts[known - 1], end,
                                   known - 1);
    extends = last && last->size() == 1 && last->front().current_hash == last_hash_;
  }
  if (!extends) {
    return std::unexpected(AuditLogError{AuditLogError::Io{
        "the log file no longer begins with the entries this logger wrote; open a new AuditLogger to append to it"}});
  }
  // State is replaced only after the check passes, so a refused reload leaves the logger
  // unchanged.
  starts_ = std::move(loaded->starts);
  last_hash_ = loaded->last_hash;
  end_ = loaded->state.entries_end;
  file_state_ = loaded->state;
  text_ = std::move(loaded->text);
  pending_ = std::move(loaded->pending);
  tree_ = std::move(both->second);
  return {};
}

std::expected<std::vector<AuditEntry>, AuditLogError> AuditLogger::entries(std::size_t first, std::size_t last) const {
  // A range outside the log is a caller's mistake and throws; an unreadable file is an ordinary
  // error.
  if (first > last || last > starts_.size()) throw InternalFault("entries asked for outside the log");
  if (first == last) return std::vector<AuditEntry>{};
  if (!text_.fd) {
    return std::unexpected(AuditLogError{AuditLogError::Io{"the log file cannot be read again: " + path_}});
  }
  std::uint64_t end = last < starts_.size() ? starts_[last] : end_;
  return read_audit_entries(text_.source(end_), starts_[first], end, first);
}

EntryBlocks AuditLogger::blocks() const {
  // The lambda reads through this logger, so the blocks must not outlive it.
  return EntryBlocks(starts_.size(), [this](std::size_t first, std::size_t last) { return entries(first, last); });
}

std::expected<AuditEntry, AuditLogError> AuditLogger::append(const Action& action, const IntegrityProof& proof,
                                                             std::optional<std::string> denial_reason) {
  std::vector<Item> items;
  items.push_back(Item{action, proof, std::move(denial_reason)});
  // A single append is a batch of one, so its entry is the front of the result.
  auto appended = append_many(items);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return std::move(appended->front());
}

std::expected<std::vector<AuditEntry>, AuditLogError> AuditLogger::append_many(std::span<const Item> items) {
  if (items.empty()) return std::vector<AuditEntry>{};
  // An unknown file state is refreshed before appending, so `starts_` and `last_hash_` describe
  // the file the lock will find.
  if (file_state_.unknown) {
    if (auto reloaded = reload(); !reloaded) return std::unexpected(std::move(reloaded.error()));
  }
  // The entries are made under the log's lock, after those other loggers appended since this one
  // last read or wrote the log, which must continue the chain it knows.
  std::vector<std::uint64_t> new_starts;  // of the entries others appended, then of this append's
  std::vector<Hash> new_leaves;           // their chain hashes
  std::vector<AuditEntry> made;
  std::uint64_t made_end = 0;
  // Each run clears `made`, `new_starts` and `new_leaves`, so they hold only the results of the
  // last run.
  Appender make = [&](const Appending& found) -> std::expected<std::vector<std::string>, AuditLogError> {
    const std::vector<EntryMark>& since = found.since;
    if (file_state_.exists) {
      for (std::size_t i = 0; i < since.size(); ++i) {
        const Hash& before = i > 0 ? since[i - 1].current_hash : last_hash_;
        // Each foreign entry must carry the next index and chain onto the one before it. For
        // example, with 10 known entries, since[0] needs index 10 and `last_hash_` as its previous
        // hash.
        if (since[i].index != starts_.size() + i || since[i].prev_hash != before) {
          return std::unexpected(AuditLogError{AuditLogError::Io{
              "the log file changed since this logger loaded or wrote it; open a new AuditLogger to append to it"}});
        }
      }
    }
    std::uint64_t next_index = starts_.size() + since.size();
    // `prev` stays empty only when the file holds no entries at all, so the log's first entry gets
    // no `prev_hash`.
    std::optional<Hash> prev;
    if (!since.empty()) {
      prev = since.back().current_hash;
    } else if (!starts_.empty()) {
      prev = last_hash_;
    }
    // One timestamp serves every entry of the batch.
    std::uint64_t timestamp = unix_seconds(*platform_);
    std::uint64_t start = found.first_start;
    made.clear();
    made.reserve(items.size());
    new_starts.clear();
    new_leaves.clear();
    for (const EntryMark& mark : since) {
      new_starts.push_back(mark.start);
      new_leaves.push_back(mark.current_hash);
    }
    std::vector<std::string> texts;
    for (const Item& item : items) {
      AuditEntry entry;
      entry.index = next_index++;
      entry.timestamp = timestamp;
      entry.action = item.action;
      entry.proof = item.proof;
      if (item.denial_reason) entry.decision = DecisionDenied{*item.denial_reason};
      if (prev) entry.prev_hash = *prev;
      entry.signer = key_store_->public_key();
      // The chain hash is taken before the signature is set, and the signature is made over that
      // hash.
      entry.current_hash = entry_chain_hash(entry);
      auto signature = key_store_->sign(entry.current_hash);
      if (!signature) return std::unexpected(AuditLogError{AuditLogError::Crypto{std::move(signature.error())}});
      entry.signature.assign(signature->begin(), signature->end());
      CompactJsonWriter json;
      write_entry_json(json, entry);
      prev = entry.current_hash;
      new_starts.push_back(start);
      new_leaves.push_back(entry.current_hash);
      made_end = start + json.text().size();
      // For example, an entry starting at 100 whose text is 50 bytes long gives `made_end` = 150,
      // and the next entry starts at 152.
      start = made_end + 2;  // ",\n" before the next
      texts.push_back(std::move(json).take());
      made.push_back(std::move(entry));
    }
    return texts;
  };
  // The tree's side file is written under the log's lock too, so that loggers write it in turn.
  bool tree_added = false;
  // The callback runs inside `append_log_entries`, under the lock; `tree_added` records whether it
  // ran.
  auto add_to_tree = [&] {
    tree_.add(new_leaves);
    tree_added = true;
  };
  auto written = append_log_entries(path_, file_state_, make, hook_, interrupt_, &journal_hint_, add_to_tree);
  // An Unconfirmed outcome is handled as if the entries were written: state is updated below and
  // the error is returned afterwards.
  if (!written && !std::holds_alternative<AuditLogError::Unconfirmed>(written.error().kind)) {
    return std::unexpected(std::move(written.error()));
  }
  // The entries are in the log, after what others appended: the file holds all of it now, whatever
  // was pending having been settled before they went in.
  pending_.reset();
  text_.has_overlay = false;
  text_.overlay.clear();
  starts_.insert(starts_.end(), new_starts.begin(), new_starts.end());
  // Leaves are added here when the callback never ran, so the tree keeps one leaf per entry in
  // `starts_`.
  if (!tree_added) tree_.add(new_leaves);
  last_hash_ = made.back().current_hash;
  end_ = made_end;
  // A logger that could not read its file before reopens it now, for `entries`.
  if (!text_.fd) text_.fd = open_for_reading(path_, file_state_);
  if (!written) return std::unexpected(std::move(written.error()));
  return made;
}

std::expected<void, AuditLogError> AuditLogger::verify_extends(std::uint64_t size, const Hash& root) const {
  if (entry_count() < size) {
    return std::unexpected(AuditLogError{AuditLogError::NotExtended{
        "log has " + std::to_string(entry_count()) + " entries, fewer than the checkpoint's " + std::to_string(size)}});
  }
  // The roots of the complete subtrees so far, each with its height, leftmost first; the root of the
  // tree is their fold from the right, as a tree splits at the largest power of two below its size.
  std::vector<std::pair<unsigned, Hash>> stack;
  // Reading in blocks of 4096 entries bounds memory for a long log.
  constexpr std::size_t kBlock = 4096;
  for (std::size_t first = 0; first < size; first += kBlock) {
    auto block = entries(first, std::min<std::size_t>(size, first + kBlock));
    if (!block) return std::unexpected(std::move(block.error()));
    for (const AuditEntry& entry : *block) {
      stack.emplace_back(0, tree_leaf_hash(entry.current_hash));
      // Equal heights on top merge like a binary counter carrying. After three leaves the heights
      // are 1,0; a fourth leaf gives 1,0,0, then 1,1, then 2.
      while (stack.size() >= 2 && stack[stack.size() - 2].first == stack.back().first) {
        Hash joined = tree_node_hash(stack[stack.size() - 2].second, stack.back().second);
        unsigned height = stack.back().first + 1;
        stack.pop_back();
        stack.back() = {height, joined};
      }
    }
  }
  Hash computed = empty_tree_hash();
  if (!stack.empty()) {
    computed = stack.back().second;
    // For size 6 the stack holds heights 2 and 1, and the root is node(height-2 root, height-1
    // root).
    for (std::size_t i = stack.size() - 1; i-- > 0;) computed = tree_node_hash(stack[i].second, computed);
  }
  if (computed != root) {
    return std::unexpected(AuditLogError{AuditLogError::NotExtended{
        "log does not extend the checkpoint: root at size " + std::to_string(size) + " differs"}});
  }
  return {};
}

std::expected<void, AuditLogError> AuditLogger::verify(const std::optional<PublicKey>& key, Progress progress,
                                                       Workers workers) const {
  // A pending problem found at load is reported before any chain checking.
  if (pending_) return std::unexpected(AuditLogError{AuditLogError::Io{*pending_}});
  return verify_audit_chain(blocks(), key, std::move(progress), workers);
}

std::expected<void, AuditLogError> AuditLogger::verify(const ChainTrust& trust, Progress progress,
                                                       Workers workers) const {
  if (pending_) return std::unexpected(AuditLogError{AuditLogError::Io{*pending_}});
  return verify_audit_chain(blocks(), trust, std::move(progress), workers);
}

}  // namespace vorl
