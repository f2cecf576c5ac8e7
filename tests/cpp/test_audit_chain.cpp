/*
 * Tests the audit log's hash chain: entry_chain_input lays out an entry's covered fields as bytes,
 * entry_chain_hash is the SHA-256 of that layout, and verify_audit_chain walks a list of entries,
 * checking each stored hash against the entry's fields, its prev_hash against the previous entry,
 * and its signature. A fixture builds four entries, each hashed over its fields and its link and
 * then signed. The tests alter copies of this chain to see which break is reported, at which
 * position, and with what expected and found values. The same checks also run in blocks on several
 * threads, and with a Progress callback that can stop the walk.
 */
#include "log/chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.hpp"

namespace vorl {
namespace {

// bytes_of_hex reads hexadecimal text; spaces and '|' between bytes are for the reader.
std::vector<std::uint8_t> bytes_of_hex(std::string_view hex) {
  // Digits are taken in pairs, so a space or '|' may sit only between bytes, never inside one; an
  // unpaired last digit is dropped.
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '|') continue;
    digits += c;
    if (digits.size() == 2) out.push_back(static_cast<std::uint8_t>(std::stoi(digits, nullptr, 16))), digits.clear();
  }
  return out;
}

std::string repeat(std::string_view byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte;
  return out;
}

TEST(AuditChain, InputLayoutKnownAnswer) {
  AuditEntry e;
  e.index = 1;
  e.timestamp = 2;
  e.action = Action::delete_file("a");
  e.proof.nonce.fill(0x11);
  e.proof.timestamp = 3;
  e.proof.ttl = 60;
  e.proof.action_hash.fill(0x22);
  e.proof.action_type = {ActionKind::Custom, "x"};
  e.proof.genome_hash = "c";
  e.proof.status = StatusFailed{"no"};
  e.proof.signature = {0xaa};
  e.decision = DecisionDenied{"r"};
  e.signer = PublicKey{};
  e.signer->fill(0x33);
  e.prev_hash.fill(0x44);
  e.current_hash.fill(0x55);  // neither the hash itself
  e.signature = {0x66};       // nor the signature is covered

  // Read off the expected bytes: integers are eight bytes little-endian; the action is its
  // canonical encoding behind an eight-byte length (0x0f = 15 for delete "a"); variant tags are
  // four bytes (Custom 5, Failed 2, Denied 1); strings and byte lists carry an eight-byte length;
  // and the signer is a presence byte followed by its 32 bytes.
  std::vector<std::uint8_t> expected = bytes_of_hex(
      "0100000000000000 | 0200000000000000 |"                      // index, timestamp
      "0f00000000000000 00000000 0100000000000000 61 00 00 |"      // action: length, canonical encoding
      + repeat("11", 32) + "| 0300000000000000 | 3c00000000000000 |" + repeat("22", 32) +  // nonce .. action_hash
      "| 05000000 0100000000000000 78 |"                           // proof kind: Custom "x"
      "0100000000000000 63 |"                                      // genome_hash "c"
      "02000000 0200000000000000 6e6f |"                           // status: Failed "no"
      "0100000000000000 aa |"                                      // proof signature
      "01000000 0100000000000000 72 |"                             // decision: Denied "r"
      "01" + repeat("33", 32) + "|" + repeat("44", 32));           // signer, prev_hash
  EXPECT_EQ(entry_chain_input(e, e.index), expected);
  EXPECT_EQ(entry_chain_hash(e), sha256(expected));

  // The smallest tags and an absent signer.
  e.proof.status = StatusOk{};
  e.decision = DecisionApproved{};
  e.signer.reset();
  std::vector<std::uint8_t> plain = entry_chain_input(e, 7);
  // Ok and Approved carry no data, so the layout shrinks by 8 + 2 for the Failed reason's length
  // and text, by 8 + 1 for the denial reason, and by 32 for the signer bytes, while the signer's
  // presence byte stays as 0.
  EXPECT_EQ(plain.size(), expected.size() - 8 - 2 - 8 - 1 - 32);
  // The first byte is the low byte of the index passed in (7), not of e.index, which is still 1,
  // so the layout is built from the index argument.
  EXPECT_EQ(plain[0], 7);
  EXPECT_EQ(plain[plain.size() - 33], 0);  // the signer's absence, just before prev_hash
}

// A chain of entries signed as the logger signs them.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first entry links to a value-initialized Hash{}, and each later one to its predecessor's
    // current_hash; entry 2 carries a denial, so both decision forms appear in the chain.
    Hash previous{};
    for (std::uint64_t i = 0; i < 4; ++i) {
      AuditEntry e;
      e.index = i;
      e.timestamp = 1'700'000'000 + i;
      e.action = Action::read_file("/srv/" + std::to_string(i));
      e.proof.genome_hash = "genome";
      if (i == 2) e.decision = DecisionDenied{"policy"};
      e.prev_hash = previous;
      seal(e);
      previous = e.current_hash;
      entries_.push_back(e);
    }
  }

  // seal gives e its signer, chain hash and signature, as an append does.
  void seal(AuditEntry& e) {
    // The signer is set before hashing because the chain input covers it. The hash is then signed,
    // so changing a covered field after seal breaks the stored hash, and changing the hash breaks
    // the signature.
    e.signer = keys_->public_key();
    e.current_hash = entry_chain_hash(e);
    auto signature = keys_->sign(e.current_hash);
    // A failing ASSERT here returns from seal only; the test that called it carries on.
    ASSERT_TRUE(signature);
    e.signature.assign(signature->begin(), signature->end());
  }

  FakePlatform platform_;
  // keys_ is declared after platform_, and members initialise in declaration order, so the
  // platform exists before generate uses it.
  std::unique_ptr<SoftwareKeyStore> keys_ = SoftwareKeyStore::generate(platform_);
  std::vector<AuditEntry> entries_;
};

TEST_F(ChainTest, SoundChainVerifiesBySignerAndByKey) {
  // With nullopt each entry is checked against its own recorded signer. With a key, every
  // signature must verify under that key, so a foreign key fails at entry 0, and the error names
  // entry 0's recorded signer. An empty list verifies.
  EXPECT_TRUE(verify_audit_chain(entries_, std::nullopt));
  EXPECT_TRUE(verify_audit_chain(entries_, keys_->public_key()));
  EXPECT_TRUE(verify_audit_chain({}, std::nullopt));
  PublicKey other = SoftwareKeyStore::generate(platform_)->public_key();
  EXPECT_EQ(verify_audit_chain(entries_, other).error(),
            (AuditLogError{AuditLogError::InvalidSignature{0, entries_[0].signer}}));
}

TEST_F(ChainTest, EachBreakIsFoundAtItsPositionWithWhatWasExpected) {
  using Entries = std::vector<AuditEntry>;
  const Entries sound = entries_;
  auto chain_broken = [](std::uint64_t n, const Hash& expected, const Hash& found) {
    return AuditLogError{AuditLogError::ChainBroken{n, expected, found}};
  };
  auto bad_signature = [&sound](std::uint64_t n) {
    return AuditLogError{AuditLogError::InvalidSignature{n, sound[n].signer}};
  };
  struct Case {
    const char* name;
    std::function<void(Entries&)> change;
    std::function<AuditLogError(const Entries&)> error;
  };
  // Two kinds of ChainBroken appear. When a covered field changes, expected is the hash recomputed
  // from the changed entry and found is its stored hash. When a link fails, expected is the
  // previous entry's stored hash and found is this entry's prev_hash.
  const Case cases[] = {
      {"prev_hash changed", [](Entries& e) { e[2].prev_hash[0] ^= 1; },
       [&](const Entries& e) { return chain_broken(2, sound[1].current_hash, e[2].prev_hash); }},
      {"target changed", [](Entries& e) { e[1].action.target += "x"; },
       [&](const Entries& e) { return chain_broken(1, entry_chain_hash(e[1]), sound[1].current_hash); }},
      {"decision changed", [](Entries& e) { e[2].decision = DecisionApproved{}; },
       [&](const Entries& e) { return chain_broken(2, entry_chain_hash(e[2]), sound[2].current_hash); }},
      {"signer swapped", [&](Entries& e) { e[3].signer = SoftwareKeyStore::generate(platform_)->public_key(); },
       [&](const Entries& e) { return chain_broken(3, entry_chain_hash(e[3]), sound[3].current_hash); }},
      {"index changed", [](Entries& e) { e[2].index = 5; },
       [&](const Entries& e) { return chain_broken(2, entry_chain_hash(e[2]), sound[2].current_hash); }},
      {"index changed and rehashed",
       [&](Entries& e) {
         // After resealing, the entry's fields and hash agree, yet the test expects a break at 3
         // with the sound chain's hash as the expected value, so the hash is held to the entry's
         // position and not to the index stored in it.
         e[3].index = 9;
         seal(e[3]);
       },
       [&](const Entries& e) { return chain_broken(3, sound[3].current_hash, e[3].current_hash); }},
      {"current_hash changed", [](Entries& e) { e[0].current_hash[31] ^= 1; },
       [&](const Entries& e) { return chain_broken(0, sound[0].current_hash, e[0].current_hash); }},
      {"signature changed", [](Entries& e) { e[3].signature[5] ^= 1; }, [&](const Entries&) { return bad_signature(3); }},
      {"signature cut short", [](Entries& e) { e[1].signature.pop_back(); },
       [&](const Entries&) { return bad_signature(1); }},
      {"signer removed and rehashed",
       [](Entries& e) {
         // Without a signer there is no key to check the signature against, so even a correctly
         // rehashed entry fails, with InvalidSignature naming no signer.
         e[3].signer.reset();
         e[3].current_hash = entry_chain_hash(e[3]);
       },
       [&](const Entries&) { return AuditLogError{AuditLogError::InvalidSignature{3, std::nullopt}}; }},
      {"entries swapped", [](Entries& e) { std::swap(e[1], e[2]); },
       [&](const Entries& e) { return chain_broken(1, sound[0].current_hash, e[1].prev_hash); }},
      {"entry removed", [](Entries& e) { e.erase(e.begin() + 1); },
       [&](const Entries& e) { return chain_broken(1, sound[0].current_hash, e[1].prev_hash); }},
      {"entry repeated", [](Entries& e) { e.insert(e.begin() + 2, e[1]); },
       [&](const Entries& e) { return chain_broken(2, sound[1].current_hash, e[2].prev_hash); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy of the sound chain, so changes never add up. In the swap,
    // removal and repeat cases, the entry at the reported position is an old entry whose prev_hash
    // points one step away from its new neighbour.
    Entries changed = sound;
    c.change(changed);
    auto verified = verify_audit_chain(changed, std::nullopt);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.error(changed));
    // Checked in blocks of one and two entries on three threads, the first break in order is found.
    for (std::size_t block : {1u, 2u}) {
      EXPECT_EQ(verify_audit_chain(changed, std::nullopt, {}, Workers{3, block}), verified) << block;
    }
  }
}

// progress_log is a Progress that reports after every entry (its clock moves a second per read) into
// calls, and asks to stop once it has heard of stop_at entries.
Progress progress_log(std::vector<std::uint64_t>& calls, std::uint64_t stop_at = UINT64_MAX) {
  // The clock's counter is captured by value into a mutable lambda, so each read moves it a
  // further second.
  auto clock = [seconds = std::chrono::seconds(0)]() mutable { return seconds += std::chrono::seconds(1); };
  // calls is captured by reference and must outlive the returned Progress; returning false once
  // done reaches stop_at asks the check to stop.
  return Progress([&calls, stop_at](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, 4u);
    calls.push_back(done);
    return done < stop_at;
  }, clock, 1, std::chrono::milliseconds(100));
}

TEST_F(ChainTest, ProgressHearsOfEachCheckedEntryAndCanStopTheCheck) {
  std::vector<std::uint64_t> calls;
  EXPECT_TRUE(verify_audit_chain(entries_, std::nullopt, progress_log(calls)));
  // There are four per-entry reports, then a final report of 4 once the whole chain has been
  // checked.
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 2, 3, 4, 4}));

  calls.clear();
  // The callback asks to stop on hearing of 2 entries, so the check ends as Stopped{2} without
  // reporting entries 3 and 4.
  EXPECT_EQ(verify_audit_chain(entries_, std::nullopt, progress_log(calls, 2)).error(),
            AuditLogError{AuditLogError::Stopped{2}});
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(AuditLogError{AuditLogError::Stopped{2}}.message(), "Audit log check stopped after 2 entries");

  // A broken entry ends the check before it is counted, and there is no final report.
  calls.clear();
  // Changing the target breaks entry 2's own hash, so only entries 0 and 1 are counted.
  entries_[2].action.target += "x";
  EXPECT_TRUE(std::holds_alternative<AuditLogError::ChainBroken>(
      verify_audit_chain(entries_, std::nullopt, progress_log(calls)).error().kind));
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 2}));

  // On threads, progress is told on the calling thread as blocks complete in order.
  entries_[2].action.target.pop_back();
  calls.clear();
  EXPECT_TRUE(verify_audit_chain(entries_, std::nullopt, progress_log(calls), Workers{2, 1}));
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 2, 3, 4, 4}));
  calls.clear();
  EXPECT_EQ(verify_audit_chain(entries_, std::nullopt, progress_log(calls, 2), Workers{2, 1}).error(),
            AuditLogError{AuditLogError::Stopped{2}});
}

TEST_F(ChainTest, ThreadsCheckingALongChainFindTheFirstBreakInOrder) {
  // Enough entries for many blocks: the sound chain verifies, and of two breaks the earlier is named.
  std::vector<AuditEntry> long_chain;
  for (int round = 0; round < 50; ++round) {
    // Each copy already carries this key's signer from the fixture, so hashing before assigning
    // the signer still covers the right value; index and prev_hash are rewritten so the 200
    // entries form one chain.
    for (AuditEntry e : entries_) {
      e.index = long_chain.size();
      e.prev_hash = long_chain.empty() ? Hash{} : long_chain.back().current_hash;
      e.current_hash = entry_chain_hash(e);
      auto signature = keys_->sign(e.current_hash);
      ASSERT_TRUE(signature);
      e.signature.assign(signature->begin(), signature->end());
      e.signer = keys_->public_key();
      long_chain.push_back(e);
    }
  }
  EXPECT_TRUE(verify_audit_chain(long_chain, std::nullopt, {}, Workers{0, 7}));
  // With blocks of 7, entry 61 falls in the block covering 56 to 62 and entry 150 in the block
  // covering 147 to 153; the earlier break must be named whichever block finishes first.
  long_chain[150].signature[0] ^= 1;
  long_chain[61].signature[3] ^= 1;
  auto verified = verify_audit_chain(long_chain, std::nullopt, {}, Workers{4, 7});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), verify_audit_chain(long_chain, std::nullopt).error());
  EXPECT_EQ(std::get<AuditLogError::InvalidSignature>(verified.error().kind).index, 61u);
}

}  // namespace
}  // namespace vorl
