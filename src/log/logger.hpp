// AuditLogger: one audit log file, checked whole when the logger is made, the logger's own key
// store, and the appending and checking of the log's signed hash chain. It keeps an index of the
// log (where each entry starts, the last entry's chain hash), not the entries: they are read from
// the file when asked for. It has no lock of its own; its owner serialises changes (the Python
// object holds it in a Locked<AuditLogger>), while reads may run on several threads at once.
// Loggers on one file, in one process or several, exclude each other through the file's locks and
// catch up with each other's entries.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/chain.hpp"
#include "log/checkpoint.hpp"
#include "log/entry.hpp"
#include "log/log_file.hpp"
#include "log/log_tree.hpp"
#include "signing/keystore.hpp"
#include "records/platform.hpp"
#include "records/progress.hpp"

namespace vorl {

class AuditLogger {
 public:
  // open creates the logger's key store, then loads the log at path as load_log_file does: a
  // missing file is an empty log, a file that cannot be opened is Io, bad content is Parse. Loading
  // writes nothing; an interrupted append found there is rolled back by the first append. interrupt
  // is asked whether to give up when a signal interrupts a wait for the log's lock, in every
  // operation. hook is called before each step of every append; only tests set it.
  [[nodiscard]] static std::expected<AuditLogger, AuditLogError> open(std::string_view path,
                                                                       Platform& platform = system_platform(),
                                                                       Interrupt interrupt = {},
                                                                       AppendStepHook hook = {});

  // open with a given key store (a token key, a store shared with other signers) instead of a fresh
  // one; key_store must not be null.
  [[nodiscard]] static std::expected<AuditLogger, AuditLogError> open(std::string_view path,
                                                                       std::shared_ptr<KeyStore> key_store,
                                                                       Platform& platform = system_platform(),
                                                                       Interrupt interrupt = {},
                                                                       AppendStepHook hook = {});

  // entries reads the entries [first, last) from the log, or all of them; Io or Parse when the
  // file cannot be read or no longer holds them as they were.
  [[nodiscard]] std::expected<std::vector<AuditEntry>, AuditLogError> entries(std::size_t first,
                                                                              std::size_t last) const;
  [[nodiscard]] std::expected<std::vector<AuditEntry>, AuditLogError> entries() const {
    return entries(0, entry_count());
  }

  // entry_count is the number of entries.
  std::size_t entry_count() const { return starts_.size(); }

  // public_key is the key the logger signs its entries with.
  PublicKey public_key() const { return key_store_->public_key(); }

  // append writes a new entry for action and proof, Approved or, with a denial reason, Denied, at
  // the end of the log and returns it. The entry's index is the number of entries before it, its
  // timestamp the current time in seconds, its prev_hash the last entry's chain hash (zeros for the
  // first); its chain hash covers the rest (chain.hpp) and is signed by the logger's key,
  // whose public key the entry carries as signer. The entry is on disk when append returns. Io when
  // the file cannot be written or changed since this logger loaded or wrote it; Crypto when the key
  // store refuses to sign; Parse when the entry is longer than a log may hold. On failure the
  // logger's entries stay as they were, except after Unconfirmed: the entry is in the log then, and
  // among the logger's entries (it must not be appended again). A logger that could not read the
  // file's state after writing reloads the log before its next append, and goes on if the log still
  // begins with the entries it knows.
  [[nodiscard]] std::expected<AuditEntry, AuditLogError> append(const Action& action, const IntegrityProof& proof,
                                                                std::optional<std::string> denial_reason);

  // Item is what append_many makes one entry of.
  struct Item {
    Action action;
    IntegrityProof proof;
    std::optional<std::string> denial_reason;
  };

  // append_many appends an entry for each item, in order, as append does for one: all with the
  // same timestamp, each chained to the one before, written together with one disk sync, and all
  // in the log or none (except after Unconfirmed, as for append). No items append nothing. Parse
  // when their text together is longer than one append may write (journal.hpp).
  [[nodiscard]] std::expected<std::vector<AuditEntry>, AuditLogError> append_many(std::span<const Item> items);

  // verify checks the chain and signatures of the logger's entries as verify_audit_chain does: under
  // key for every entry when given, else under each entry's own signer, reporting to progress. The
  // entries are read from the file in blocks, each on the thread that checks it. A log whose file
  // still holds an interrupted append (see pending) does not verify: Io says so.
  [[nodiscard]] std::expected<void, AuditLogError> verify(const std::optional<PublicKey>& key,
                                                          Progress progress = {}, Workers workers = {}) const;

  // The log's transparency tree (log_tree.hpp): its entries' chain hashes are its leaves.
  // root is the root of the first size entries; inclusion_proof and consistency_proof are RFC 9162
  // proofs for sizes up to entry_count(). Refused (TreeError) for sizes or indexes out of range;
  // Storage when the side file cannot be read.
  [[nodiscard]] std::expected<Hash, TreeError> root(std::uint64_t size) const { return tree_.root_at(size); }
  [[nodiscard]] std::expected<std::vector<Hash>, TreeError> inclusion_proof(std::uint64_t index,
                                                                            std::uint64_t size) const {
    return tree_.inclusion_proof(index, size);
  }
  [[nodiscard]] std::expected<std::vector<Hash>, TreeError> consistency_proof(std::uint64_t old_size,
                                                                              std::uint64_t new_size) const {
    return tree_.consistency_proof(old_size, new_size);
  }

  // verify_extends checks that the log extends a checkpoint of its first size entries whose tree
  // root is root, computing that root again from the entries read from the log: NotExtended saying
  // what was found otherwise.
  [[nodiscard]] std::expected<void, AuditLogError> verify_extends(std::uint64_t size, const Hash& root) const;

  // checkpoint signs the checkpoint of the whole log for the log named origin with the logger's key.
  [[nodiscard]] std::expected<Checkpoint, CheckpointError> checkpoint(std::string_view origin) const {
    return Checkpoint::sign(origin, entry_count(), tree_.root(), *key_store_);
  }

  // tree is the log's transparency tree as the logger keeps it.
  const LogTree& tree() const { return tree_; }

  // pending describes an interrupted append found when the log was loaded and not yet rolled back.
  const std::optional<std::string>& pending() const { return pending_; }

  // verify with trusted signer and genome keys, as verify_audit_chain does with a ChainTrust.
  [[nodiscard]] std::expected<void, AuditLogError> verify(const ChainTrust& trust, Progress progress = {},
                                                          Workers workers = {}) const;

 private:
  AuditLogger(std::string path, Platform& platform, std::shared_ptr<KeyStore> key_store, LoadedLog loaded,
              LogTree tree, Interrupt interrupt, AppendStepHook hook)
      : path_(std::move(path)),
        platform_(&platform),
        key_store_(std::move(key_store)),
        starts_(std::move(loaded.starts)),
        last_hash_(loaded.last_hash),
        end_(loaded.state.entries_end),
        file_state_(loaded.state),
        text_(std::move(loaded.text)),
        pending_(std::move(loaded.pending)),
        tree_(std::move(tree)),
        interrupt_(std::move(interrupt)),
        hook_(std::move(hook)) {}

  // load reads the log at path with its tree.
  static std::expected<std::pair<LoadedLog, LogTree>, AuditLogError> load(std::string_view path,
                                                                           const Interrupt& interrupt);

  // reload reads the log again after its state was lost, keeping the entries this logger knows.
  [[nodiscard]] std::expected<void, AuditLogError> reload();

  // blocks reads the entries for a chain check.
  EntryBlocks blocks() const;

  std::string path_;
  Platform* platform_;
  std::shared_ptr<KeyStore> key_store_;
  std::vector<std::uint64_t> starts_;  // where each entry starts in the log's text
  Hash last_hash_{};                   // the last entry's chain hash
  std::uint64_t end_ = 0;              // where the last entry's text ends
  LogFileState file_state_;            // the file as this logger last loaded or wrote it
  LogText text_;                       // what the entries are read from
  JournalHint journal_hint_;           // where this logger last saw the journal's cycle end
  std::optional<std::string> pending_;
  LogTree tree_;
  Interrupt interrupt_;
  AppendStepHook hook_;
};

}  // namespace vorl
