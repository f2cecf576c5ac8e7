/*
 * Drives AuditLogger on a log file in a fresh temporary directory, with FakePlatform supplying the
 * clock. Each append chains its entry to the previous hash, signs it and writes it as one line.
 * Several loggers on one file catch up with each other before appending, and each signs with its
 * own key. A file that grew in any other way is refused untouched. The tree kept in the side file
 * must match one rebuilt in memory, and a damaged side file is ignored and rewritten.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/chain.hpp"
#include "log/tree.hpp"
#include "log/writer.hpp"
#include "fake_platform.hpp"

namespace vorl {
namespace {

namespace fs = std::filesystem;

class AuditLoggerTest : public ::testing::Test {
 protected:
  // mkdtemp makes a unique directory per test, so tests never share a log; TearDown removes it
  // with everything written there.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorl-audit-logger-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "log.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call makes a new logger that reads the file as it stands at that moment, so two calls
  // give two independent loggers on the same file.
  AuditLogger open() {
    auto logger = AuditLogger::open(path_, platform_);
    EXPECT_TRUE(logger) << logger.error().message();
    return std::move(*logger);
  }

  std::string file_text() {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The signature is overwritten with 64 bytes of 1; the appends below still succeed, and the
  // proof is stored exactly as given.
  IntegrityProof proof_for(const Action& action) {
    IntegrityProof proof = create_proof(action, "genome", 60, platform_);
    proof.signature.assign(64, 1);
    return proof;
  }

  FakePlatform platform_;
  fs::path dir_;
  std::string path_;
};

TEST_F(AuditLoggerTest, AppendBuildsSignsAndWritesTheNextLink) {
  AuditLogger logger = open();
  Action first = Action::delete_file("/tmp/a");
  Action second = Action::custom("deploy", "prod");
  platform_.set_unix_seconds(1'800'000'000);
  // The clock stands at 1'800'000'000 s plus 999 ms, and the entry's timestamp comes out as
  // 1'800'000'000, so the fraction is dropped rather than rounded up.
  platform_.advance(std::chrono::milliseconds(999));  // whole seconds only
  auto a = logger.append(first, proof_for(first), std::nullopt);
  ASSERT_TRUE(a) << a.error().message();
  IntegrityProof second_proof = proof_for(second);
  auto b = logger.append(second, second_proof, "rule \"no-prod\"");
  ASSERT_TRUE(b) << b.error().message();

  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(b->index, 1u);
  EXPECT_EQ(a->timestamp, 1'800'000'000u);
  EXPECT_EQ(a->action, first);
  EXPECT_EQ(b->proof, second_proof);
  // A nullopt reason records an approval; a string reason records a denial carrying that text.
  EXPECT_EQ(a->decision, Decision{DecisionApproved{}});
  EXPECT_EQ(b->decision, Decision{DecisionDenied{"rule \"no-prod\""}});
  // The first entry chains from the all-zero hash. Each later entry's prev_hash is its
  // predecessor's current_hash, and the signature is Ed25519 over current_hash with the logger's
  // key.
  EXPECT_EQ(a->prev_hash, Hash{});
  EXPECT_EQ(b->prev_hash, a->current_hash);
  EXPECT_EQ(b->signer, logger.public_key());
  EXPECT_EQ(b->current_hash, entry_chain_hash(*b));
  EXPECT_TRUE(verify_ed25519(logger.public_key(), b->current_hash, b->signature));

  CompactJsonWriter first_line, second_line;
  write_entry_json(first_line, *a);
  write_entry_json(second_line, *b);
  // Layout on disk: "[\n", then entries separated by ",\n", then "\n]\n".
  EXPECT_EQ(file_text(), "[\n" + first_line.text() + ",\n" + second_line.text() + "\n]\n");
  EXPECT_EQ(logger.entries(), (std::vector<AuditEntry>{*a, *b}));
  EXPECT_EQ(open().entries(), logger.entries());
  // Passing nullopt accepts any signer; passing a key also demands that every entry was signed
  // with it.
  EXPECT_TRUE(logger.verify(std::nullopt));
  EXPECT_TRUE(logger.verify(logger.public_key()));
}

TEST_F(AuditLoggerTest, LaterLoggersExtendTheChainUnderTheirOwnKeys) {
  Action action = Action::read_file("/etc/hosts");
  std::vector<PublicKey> keys;
  for (int round = 0; round < 3; ++round) {
    // Every round opens a new logger, which gets a key of its own, as the comparison of keys[0]
    // and keys[1] shows.
    AuditLogger logger = open();
    keys.push_back(logger.public_key());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(logger.append(action, proof_for(action), std::nullopt));
  }
  AuditLogger reader = open();
  ASSERT_EQ(reader.entry_count(), 6u);
  EXPECT_NE(keys[0], keys[1]);
  // Two appends per round, so entry i carries the key of round i / 2.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*reader.entries())[i].signer, keys[i / 2]);
  EXPECT_TRUE(reader.verify(std::nullopt));
  // The error names the first entry whose signer differs: with keys[0] that is index 2, the first
  // entry of round two; with keys[2] it is index 0.
  EXPECT_EQ(reader.verify(keys[0]).error(), (AuditLogError{AuditLogError::InvalidSignature{2, keys[1]}}));
  EXPECT_EQ(reader.verify(keys[2]).error(), (AuditLogError{AuditLogError::InvalidSignature{0, keys[0]}}));
}

// Loggers on one file catch up with each other's entries before they append, whether they opened
// the log before it existed or not.
TEST_F(AuditLoggerTest, LoggersCatchUpWithEachOthersEntries) {
  Action action = Action::read_file("/etc/hosts");
  // Both loggers are opened before the file exists, so neither has seen any entry.
  AuditLogger first = open();
  AuditLogger second = open();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(second.append(action, proof_for(action), std::nullopt));
  // The first logger still appends at index 2, chained to the second's last hash, because it reads
  // the other logger's entries before writing its own.
  auto caught_up = first.append(action, proof_for(action), "denied");
  ASSERT_TRUE(caught_up) << caught_up.error().message();
  EXPECT_EQ(caught_up->index, 2u);
  EXPECT_EQ(caught_up->prev_hash, second.entries()->back().current_hash);
  std::vector<AuditLogger::Item> two(2, AuditLogger::Item{action, proof_for(action), std::nullopt});
  auto more = second.append_many(two);
  ASSERT_TRUE(more) << more.error().message();
  EXPECT_EQ(more->front().index, 3u);
  // entry_count covers only what each logger has seen: the first saw nothing after its own append,
  // while the second caught up before append_many.
  EXPECT_EQ(first.entry_count(), 3u);
  EXPECT_EQ(second.entry_count(), 5u);
  AuditLogger fresh = open();
  ASSERT_EQ(fresh.entry_count(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*fresh.entries())[i].current_hash, (*second.entries())[i].current_hash);
  EXPECT_TRUE(fresh.verify(std::nullopt));
}

// A log that grew by anything but entries continuing the chain a logger knows is refused, and
// left as it is.
TEST_F(AuditLoggerTest, LogThatGrewByAnythingButTheChainIsRefused) {
  Action action = Action::read_file("/etc/hosts");
  AuditEntry unchained;
  unchained.index = 1;
  unchained.prev_hash.fill(0x11);
  CompactJsonWriter json;
  write_entry_json(json, unchained);
  // Three kinds of growth, each put in place of the closing "\n]\n" after the last '}': a
  // well-formed entry that does not chain, bare whitespace, and an incomplete entry.
  const std::string growths[] = {",\n" + json.text() + "\n]\n", "  \n]\n", ",\n{\"index\":1}\n]\n"};
  for (const std::string& growth : growths) {
    SCOPED_TRACE(growth);
    fs::remove(path_);
    AuditLogger logger = open();
    ASSERT_TRUE(logger.append(action, proof_for(action), std::nullopt));
    std::string text = file_text();
    std::string grown = text.substr(0, text.rfind('}') + 1) + growth;
    // Opening with in|out does not truncate, and every grown text is longer than the original, so
    // the file ends up holding exactly grown.
    std::ofstream(path_, std::ios::binary | std::ios::in | std::ios::out) << grown;
    auto refused = logger.append(action, proof_for(action), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("IO error in audit log: the log file changed since"))
        << refused.error().message();
    // The refused logger keeps its one entry and leaves the file as it found it.
    EXPECT_EQ(logger.entry_count(), 1u);
    EXPECT_EQ(file_text(), grown);
  }
}

TEST_F(AuditLoggerTest, LogOfAnotherWriterIsExtendedFromItsLastHash) {
  AuditEntry foreign;
  foreign.index = 41;
  foreign.current_hash.fill(0xab);
  CompactJsonWriter json;
  write_entry_json(json, foreign);
  std::ofstream(path_) << "[" << json.text() << "]";
  AuditLogger logger = open();
  Action action = Action::network("example.org:443");
  auto appended = logger.append(action, proof_for(action), std::nullopt);
  ASSERT_TRUE(appended);
  // The foreign entry's index is 41, yet the new one gets index 1: the index follows the number of
  // entries, while prev_hash is the last entry's current_hash.
  EXPECT_EQ(appended->index, 1u);
  EXPECT_EQ(appended->prev_hash, foreign.current_hash);
  // The one-line "[...]" form is extended by adding ",\n" and the new entry after the last one,
  // then closing with "\n]\n".
  EXPECT_EQ(file_text(), "[" + json.text() + ",\n" + [&] {
              CompactJsonWriter line;
              write_entry_json(line, *appended);
              return line.text();
            }() + "\n]\n");
}

// The log's tree: its leaves are the entries' chain hashes, its roots and proofs those of the tree
// built from them in memory, whether its side file was written by this logger, by another one, or
// must be written anew because it was lost or damaged.
TEST_F(AuditLoggerTest, TreeOfTheLogAndItsSideFile) {
  Action action = Action::read_file("/srv/report");
  AuditLogger first = open();
  AuditLogger second = open();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(first.append(action, proof_for(action), std::nullopt));
  std::vector<AuditLogger::Item> items(6, AuditLogger::Item{action, proof_for(action), std::nullopt});
  ASSERT_TRUE(second.append_many(items));  // catches up with first's five
  ASSERT_TRUE(first.append(action, proof_for(action), "denied"));
  const std::string side = path_ + ".tree";

  // Rebuilds the expected tree from the entries' hashes with build_stored_hashes. For every size
  // from 1 to n it compares the root, verifies each inclusion proof, and verifies a consistency
  // proof up to the full size. A root beyond the entry count must fail.
  auto check = [&](const AuditLogger& logger) {
    auto entries = logger.entries();
    ASSERT_TRUE(entries);
    std::vector<Hash> leaves;
    for (const AuditEntry& e : *entries) leaves.push_back(e.current_hash);
    std::vector<Hash> stored = build_stored_hashes(leaves);
    MemoryHashReader reader(stored);
    for (std::uint64_t size = 1; size <= leaves.size(); ++size) {
      auto root = logger.root(size);
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(*root, *tree_hash(size, reader));
      for (std::uint64_t index = 0; index < size; ++index) {
        auto proof = logger.inclusion_proof(index, size);
        ASSERT_TRUE(proof);
        EXPECT_TRUE(verify_inclusion(leaves[index], index, size, *proof, *root));
      }
      auto whole = logger.root(leaves.size());
      auto consistency = logger.consistency_proof(size, leaves.size());
      ASSERT_TRUE(consistency);
      EXPECT_TRUE(verify_consistency(size, leaves.size(), *root, *whole, *consistency));
    }
    EXPECT_FALSE(logger.root(leaves.size() + 1));
  };
  check(first);
  check(second);
  AuditLogger reader = open();
  // A logger opened after the side file exists takes its tree from that file instead of building
  // one in memory.
  EXPECT_FALSE(reader.tree().in_memory());  // the side file holds the tree
  check(reader);

  // A side file cut short, torn or missing is not used; the next append writes it anew.
  const std::string whole = [&] {
    std::ifstream in(side, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::string torn = whole;
  torn[8 + 32 * 5 + 3] ^= 1;
  // The side file is cut 40 bytes short, has one bit flipped, or is removed. In each case the
  // logger falls back to an in-memory tree, its append rewrites the file, and the next logger
  // reads from it again.
  for (const std::string& damaged : {whole.substr(0, whole.size() - 40), torn, std::string()}) {
    if (damaged.empty()) {
      fs::remove(side);
    } else {
      std::ofstream(side, std::ios::binary | std::ios::trunc) << damaged;
    }
    AuditLogger loaded = open();
    EXPECT_TRUE(loaded.tree().in_memory());
    check(loaded);
    ASSERT_TRUE(loaded.append(action, proof_for(action), std::nullopt));
    AuditLogger again = open();
    EXPECT_FALSE(again.tree().in_memory());
    check(again);
  }
}

}  // namespace
}  // namespace vorl
