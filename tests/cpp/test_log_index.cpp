// The pieces a logger needs to keep only an index of its log: a scan that hands over one entry at a
// time with its offsets, a reader of a run of entries by those offsets, and a chain check that loads
// its blocks itself. Each is held to what the whole-log reader and the span check give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.hpp"
#include "log/chain.hpp"
#include "log/reader.hpp"
#include "log/writer.hpp"
#include "records/compact_json.hpp"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---- Logs and sources ----------------------------------------------------------------------------

// sample_entries are n entries with values of every kind; entry i has index i and a timestamp
// of 1700000000 + i.
std::vector<AuditEntry> sample_entries(std::size_t n) {
  std::vector<AuditEntry> entries;
  for (std::size_t i = 0; i < n; ++i) {
    AuditEntry e;
    e.index = i;
    e.timestamp = 1'700'000'000 + i;
    e.action = i % 3 == 1 ? Action{{ActionKind::Custom, "deploy\t" + std::to_string(i)}, "größe \"q\"", std::nullopt, "m"}
                          : Action::delete_file("/srv/" + std::to_string(i));
    e.proof.nonce.fill(static_cast<std::uint8_t>(i));
    e.proof.timestamp = 1'700'000'000;
    e.proof.ttl = 60;
    e.proof.genome_hash = "genome";
    e.proof.signature.assign(64, 7);
    if (i % 4 == 2) e.decision = DecisionDenied{"rule " + std::to_string(i)};
    e.prev_hash.fill(static_cast<std::uint8_t>(i + 1));
    e.current_hash.fill(static_cast<std::uint8_t>(i + 2));
    e.signature.assign(64, static_cast<std::uint8_t>(i));
    if (i % 2 == 0) e.signer = PublicKey{};
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string entry_text(const AuditEntry& entry) {
  CompactJsonWriter w;
  write_entry_json(w, entry);
  return std::move(w).take();
}

// Log is a log's text as this module writes it, with the text of each entry in it.
struct Log {
  std::string text;
  std::vector<std::string> entries;
};

Log written_log(const std::vector<AuditEntry>& entries) {
  Log log{"[\n", {}};
  for (const AuditEntry& e : entries) {
    log.entries.push_back(entry_text(e));
    log.text += (log.entries.size() > 1 ? ",\n" : "") + log.entries.back();
  }
  log.text += "\n]\n";
  return log;
}

// Span is an entry's [start, end) as a scan tells it.
struct Span {
  std::uint64_t start;
  std::uint64_t end;
  bool operator==(const Span&) const = default;
};

struct Scanned {
  std::vector<AuditEntry> entries;
  std::vector<Span> spans;
};

// scan gathers what scan_audit_log hands over, and checks the count it gives.
std::expected<Scanned, AuditLogError> scan(const LogSource& source) {
  Scanned scanned;
  auto count = scan_audit_log(source, [&](AuditEntry&& entry, std::uint64_t start, std::uint64_t end) {
    scanned.entries.push_back(std::move(entry));
    scanned.spans.push_back({start, end});
    return std::expected<void, AuditLogError>{};
  });
  if (!count) return std::unexpected(std::move(count.error()));
  EXPECT_EQ(*count, scanned.entries.size());
  return scanned;
}

// A log file in a folder of its own; source(split) reads its first split bytes from the file and
// the rest from a tail, as a log is read over an interrupted append.
class LogIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorl-log-index-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }

  void use(std::string text) {
    if (fd_ >= 0) ::close(fd_);
    text_ = std::move(text);
    fs::path path = dir_ / "log.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text_;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }

  LogSource source(std::size_t split) const {
    std::string_view tail = std::string_view(text_).substr(split);
    return {fd_, split, {reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()}};
  }
  LogSource source() const { return source(text_.size()); }

  // splits are where a source may divide the text between file and tail.
  std::vector<std::size_t> splits() const {
    return {0, text_.size() / 3, text_.size() > 3 ? text_.size() - 3 : 0, text_.size()};
  }

  fs::path dir_;
  int fd_ = -1;
  std::string text_;
};

// ---- Scanning -----------------------------------------------------------------------------------

TEST_F(LogIndexTest, ScanGivesWhatTheWholeReaderGives) {
  const Log log = written_log(sample_entries(20));  // over two read buffers
  ASSERT_GT(log.text.size(), 2 * kAuditLogReadBufferSize);
  const std::string entry = log.entries[0];
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ",0";
  zeros += "]";
  const std::string array_form =
      " [ [0, 1, {\"action_type\": \"Read\", \"target\": \"t\", \"payload\": null, \"metadata\": null},\n" +
      proof_json(sample_entries(1)[0].proof) + ", \"Approved\", " + zeros + ", " + zeros + ", []] ]\r\n";
  const std::string bad_middle = [&] {
    std::string text = log.text;
    std::size_t at = text.find("\"timestamp\":1700000005");
    text.replace(at + 12, 1, "-");  // entry 5's timestamp becomes negative
    return text;
  }();
  struct Case {
    bool good;
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {true, "written log", log.text},
      {true, "empty array", "[]"},
      {true, "one entry in array form, loosely spaced", array_form},
      {false, "empty text", ""},
      {false, "only whitespace", " \n"},
      {false, "cut inside an entry", log.text.substr(0, log.text.size() / 2)},
      {false, "cut after a comma", "[\n" + entry + ",\n"},
      {false, "bad entry in the middle", bad_middle},
      {false, "missing comma", "[" + entry + " " + entry + "]"},
      {false, "text after the log", log.text + "x"},
      {false, "NUL after the log", "[]\0"s},
      {false, "byte-order mark", "\xEF\xBB\xBF[]"},
      {false, "object instead of the array", "{}"},
      {false, "entry that is a number", "[" + entry + ",5]"},
  };
  // The fuzzer's sample logs: valid_* are accepted, invalid_* refused.
  for (const auto& file : fs::directory_iterator(fs::path(VORL_TEST_DATA_DIR) / "audit_log_corpus")) {
    std::string name = file.path().filename().string();
    if (!name.starts_with("valid_") && !name.starts_with("invalid_")) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    cases.push_back({name.starts_with("valid_"), name, std::move(text)});
  }
  for (const Case& c : cases) {
    use(c.text);
    for (std::size_t split : splits()) {
      SCOPED_TRACE(c.name + ", split at " + std::to_string(split));
      auto read = read_audit_log(source(split));
      ASSERT_EQ(read.has_value(), c.good);
      auto scanned = scan(source(split));
      ASSERT_EQ(scanned.has_value(), read.has_value()) << (read ? scanned.error().message() : read.error().message());
      if (!read) {
        EXPECT_EQ(scanned.error(), read.error());
        continue;
      }
      EXPECT_EQ(scanned->entries, *read);
      // Each entry's offsets enclose exactly its text: what parsing that text alone gives.
      ASSERT_EQ(scanned->spans.size(), read->size());
      for (std::size_t i = 0; i < read->size(); ++i) {
        const Span& span = scanned->spans[i];
        ASSERT_LT(span.start, span.end);
        ASSERT_LE(span.end, c.text.size());
        if (i > 0) EXPECT_LT(scanned->spans[i - 1].end, span.start);
        auto alone = parse_audit_log("[" + c.text.substr(span.start, span.end - span.start) + "]");
        ASSERT_TRUE(alone) << alone.error().message();
        EXPECT_EQ(*alone, std::vector<AuditEntry>{(*read)[i]});
      }
    }
  }
}

TEST_F(LogIndexTest, ScanOffsetsSliceEachWrittenEntry) {
  const Log log = written_log(sample_entries(5));
  use(log.text);
  for (std::size_t split : splits()) {
    auto scanned = scan(source(split));
    ASSERT_TRUE(scanned) << scanned.error().message();
    ASSERT_EQ(scanned->spans.size(), log.entries.size());
    for (std::size_t i = 0; i < log.entries.size(); ++i) {
      const Span& span = scanned->spans[i];
      EXPECT_EQ(log.text.substr(span.start, span.end - span.start), log.entries[i]) << i << ", split " << split;
    }
  }
}

TEST_F(LogIndexTest, ReadErrorIsReportedAsTheWholeReaderReportsIt) {
  use(written_log(sample_entries(2)).text);
  // A closed descriptor and a directory both fail to read; a source wholly in its tail reads none.
  int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  LogSource sources[] = {{-1, text_.size(), {}}, {directory, text_.size(), {}}};
  for (const LogSource& broken : sources) {
    auto read = read_audit_log(broken);
    ASSERT_FALSE(read);
    ASSERT_TRUE(std::get<AuditLogError::Parse>(read.error().kind).description.starts_with("reading the log failed: "));
    EXPECT_EQ(scan(broken).error(), read.error());
    EXPECT_EQ(read_audit_entries(broken, 2, 20, 0).error(), read.error());
  }
  ::close(directory);
  LogSource tail_only = source(0);
  tail_only.fd = -1;
  EXPECT_EQ(scan(tail_only)->entries, *read_audit_log(source()));
}

TEST_F(LogIndexTest, VisitorErrorStopsTheScan) {
  use(written_log(sample_entries(6)).text);
  const AuditLogError refusal{AuditLogError::Io{"index full"}};
  std::vector<std::uint64_t> seen;
  auto scanned = scan_audit_log(source(), [&](AuditEntry&& entry, std::uint64_t, std::uint64_t) {
    seen.push_back(entry.index);
    return entry.index == 2 ? std::expected<void, AuditLogError>(std::unexpected(refusal))
                            : std::expected<void, AuditLogError>{};
  });
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), refusal);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2}));
}

// ---- Reading runs of entries ---------------------------------------------------------------------

TEST_F(LogIndexTest, EveryRunReadsAsTheEntriesOfTheWholeLog) {
  const std::vector<AuditEntry> entries = sample_entries(9);  // runs both within and across buffers
  use(written_log(entries).text);
  for (std::size_t split : splits()) {
    auto scanned = scan(source(split));
    ASSERT_TRUE(scanned);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t j = i; j < entries.size(); ++j) {
        auto run = read_audit_entries(source(split), scanned->spans[i].start, scanned->spans[j].end, i);
        ASSERT_TRUE(run) << run.error().message();
        ASSERT_EQ(*run, std::vector<AuditEntry>(entries.begin() + i, entries.begin() + j + 1)) << i << ".." << j;
        // Up to the next entry's start, the separator before it ends the run as well.
        if (j + 1 == entries.size()) continue;
        auto to_next = read_audit_entries(source(split), scanned->spans[i].start, scanned->spans[j + 1].start, i);
        ASSERT_TRUE(to_next) << to_next.error().message();
        ASSERT_EQ(*to_next, *run);
      }
    }
    std::uint64_t start = scanned->spans[4].start;
    EXPECT_EQ(read_audit_entries(source(split), start, start, 4), std::vector<AuditEntry>{});
  }
}

// byte_of is the offset in text of the place " (line L, column C)" at the end of description names,
// for a text of ASCII characters.
std::uint64_t byte_of(const std::string& text, const std::string& description) {
  std::size_t at = description.rfind(" (line ");
  std::size_t line = std::stoul(description.substr(at + 7));
  std::size_t column = std::stoul(description.substr(description.find("column ", at) + 7));
  std::size_t offset = 0;
  for (std::size_t l = 1; l < line; ++l) offset = text.find('\n', offset) + 1;
  return offset + column - 1;
}

TEST_F(LogIndexTest, FaultsInARunAreNamedAsInTheWholeLogAndPlacedByByte) {
  const Log log = written_log(sample_entries(8));
  use(log.text);
  auto scanned = scan(source());
  ASSERT_TRUE(scanned);
  std::vector<Span> spans = scanned->spans;

  // The log changes under its index: entry 5's timestamp becomes negative, at the same length.
  std::string changed = log.text;
  changed[changed.find("\"timestamp\":1700000005") + 12] = '-';
  use(changed);
  auto whole = read_audit_log(source());
  ASSERT_FALSE(whole);
  const std::string& description = std::get<AuditLogError::Parse>(whole.error().kind).description;
  ASSERT_TRUE(description.starts_with("entry 5: timestamp: ")) << description;
  std::string in_run = description.substr(0, description.rfind(" (line ")) + " (at byte " +
                       std::to_string(byte_of(changed, description)) + ")";
  auto parse = [](std::string text) { return AuditLogError{AuditLogError::Parse{std::move(text)}}; };
  auto at_byte = [](std::uint64_t offset) { return " (at byte " + std::to_string(offset) + ")"; };

  struct Case {
    const char* name;
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t first;
    AuditLogError error;
  };
  const Case cases[] = {
      {"run holding the changed entry", spans[3].start, spans[7].end, 3, parse(in_run)},
      {"the changed entry alone", spans[5].start, spans[5].end, 5, parse(in_run)},
      {"cut inside an entry", spans[1].start, spans[2].end - 3, 1,
       parse("entry 2: signer: the log ends too early" + at_byte(spans[2].end - 3))},
      {"cut just inside the entry after a comma", spans[0].start, spans[2].start + 3, 0,
       parse("entry 2: the log ends too early" + at_byte(spans[2].start + 3))},
      {"nothing but a separator", spans[1].end, spans[2].start, 1,
       parse("expected a JSON value (a string, number, object, array, true, false or null)" + at_byte(spans[1].end))},
      {"begun inside an entry", spans[2].start + 1, spans[3].end, 2,
       parse("entry 2: expected an audit entry (an object, or an array of its 8 values), found the string \"index\"" +
             at_byte(spans[2].start + 7))},
      {"run reaching the log's closing bracket", spans[6].start, changed.size(), 6,
       parse("expected only entries, found the closing bracket of the log" + at_byte(changed.size() - 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = read_audit_entries(source(), c.begin, c.end, c.first);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.error) << run.error().message();
  }

  // The log cut short after its index was taken: the run ends where the file does.
  std::uint64_t cut = spans[6].start + 10;
  use(changed.substr(0, cut));
  LogSource stale = source();
  stale.length = spans[7].end;  // the length the index knew
  EXPECT_EQ(read_audit_entries(stale, spans[6].start, spans[7].end, 6).error(),
            parse("entry 6: the log ends too early" + at_byte(cut)));
}

// ---- Checking a chain from blocks ----------------------------------------------------------------

// A chain of entries signed as the logger signs them.
class BlockChainTest : public LogIndexTest {
 protected:
  static constexpr std::size_t kEntries = 10;

  void SetUp() override {
    LogIndexTest::SetUp();
    for (std::size_t i = 0; i < kEntries; ++i) {
      AuditEntry e;
      e.index = i;
      e.timestamp = 1'700'000'000 + i;
      e.action = Action::read_file("/srv/" + std::to_string(i));
      e.proof.genome_hash = "genome";
      e.prev_hash = i == 0 ? Hash{} : entries_.back().current_hash;
      seal(e);
      entries_.push_back(e);
    }
  }

  void seal(AuditEntry& e) {
    e.signer = keys_->public_key();
    e.current_hash = entry_chain_hash(e);
    auto signature = keys_->sign(e.current_hash);
    ASSERT_TRUE(signature);
    e.signature.assign(signature->begin(), signature->end());
  }

  FakePlatform platform_;
  std::unique_ptr<SoftwareKeyStore> keys_ = SoftwareKeyStore::generate(platform_);
  std::vector<AuditEntry> entries_;
};

// Loads records the blocks an EntryBlocks was asked for.
struct Loads {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
};

// blocks_of serves entries in blocks, failing with load_error for the block holding entry
// fail_at, or giving one entry too few for the block holding entry short_at.
EntryBlocks blocks_of(const std::vector<AuditEntry>& entries, Loads& loads,
                      std::optional<std::size_t> fail_at = std::nullopt,
                      std::optional<std::size_t> short_at = std::nullopt) {
  return EntryBlocks(entries.size(), [&entries, &loads, fail_at, short_at](std::size_t first, std::size_t last)
                                         -> std::expected<std::vector<AuditEntry>, AuditLogError> {
    {
      std::lock_guard<std::mutex> guard(loads.mutex);
      loads.blocks.emplace_back(first, last);
    }
    if (fail_at && first <= *fail_at && *fail_at < last) {
      return std::unexpected(AuditLogError{AuditLogError::Parse{"entry " + std::to_string(*fail_at) + ": damaged"}});
    }
    if (short_at && first <= *short_at && *short_at < last) --last;
    return std::vector<AuditEntry>(entries.begin() + first, entries.begin() + last);
  });
}

// A Progress that hears of every step (its clock moves a second per read) into calls, and asks to
// stop once it has heard of stop_at entries.
Progress recording(std::vector<std::uint64_t>& calls, std::uint64_t stop_at = UINT64_MAX) {
  auto clock = [seconds = std::chrono::seconds(0)]() mutable { return seconds += std::chrono::seconds(1); };
  return Progress([&calls, stop_at](std::uint64_t done, std::uint64_t) {
    calls.push_back(done);
    return done < stop_at;
  }, clock, 1, std::chrono::milliseconds(100));
}

TEST_F(BlockChainTest, BlocksGiveTheOutcomeAndProgressOfTheSpan) {
  using Entries = std::vector<AuditEntry>;
  struct Case {
    const char* name;
    std::function<void(Entries&)> change;
  };
  const Case cases[] = {
      {"sound chain", [](Entries&) {}},
      {"first entry's signature", [](Entries& e) { e[0].signature[0] ^= 1; }},
      {"signature in the middle of a block", [](Entries& e) { e[4].signature[1] ^= 1; }},
      {"prev_hash of an entry that starts a block of 3", [](Entries& e) { e[3].prev_hash[0] ^= 1; }},
      {"target of an entry that starts a block of 3 or 2", [](Entries& e) { e[6].action.target += "x"; }},
      {"current_hash of the last entry of a block of 3", [](Entries& e) { e[5].current_hash[0] ^= 1; }},
      {"entry removed at a block's start", [](Entries& e) { e.erase(e.begin() + 3); }},
      {"two breaks, the later at a block's start", [](Entries& e) {
         e[7].signature[0] ^= 1;
         e[9].prev_hash[0] ^= 1;
       }},
      {"last entry", [](Entries& e) { e[9].signature[2] ^= 1; }},
  };
  for (const Case& c : cases) {
    Entries changed = entries_;
    c.change(changed);
    for (unsigned workers : {1u, 2u}) {
      for (std::size_t block : {1u, 2u, 3u, 64u}) {
        SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers) + ", block " + std::to_string(block));
        std::vector<std::uint64_t> span_calls;
        std::vector<std::uint64_t> block_calls;
        Loads loads;
        auto expected = verify_audit_chain(changed, std::nullopt, recording(span_calls), Workers{workers, block});
        auto verified = verify_audit_chain(blocks_of(changed, loads), std::nullopt, recording(block_calls),
                                           Workers{workers, block});
        EXPECT_EQ(verified, expected);
        EXPECT_EQ(verified, verify_audit_chain(changed, std::nullopt));  // entry by entry, in order
        EXPECT_EQ(block_calls, span_calls);
        // No block is loaded twice nor beyond the check's size.
        std::sort(loads.blocks.begin(), loads.blocks.end());
        EXPECT_EQ(std::adjacent_find(loads.blocks.begin(), loads.blocks.end()), loads.blocks.end());
        for (auto [first, last] : loads.blocks) EXPECT_LE(last - first, block);
        if (expected) EXPECT_EQ(loads.blocks.size(), (changed.size() + block - 1) / block);

        ChainTrust trust{{keys_->public_key()}, {}};
        EXPECT_EQ(verify_audit_chain(blocks_of(changed, loads), trust, {}, Workers{workers, block}),
                  verify_audit_chain(changed, trust, {}, Workers{workers, block}));
      }
    }
  }
}

TEST_F(BlockChainTest, ALoadErrorIsTheFailureAtItsPlace) {
  const AuditLogError damaged{AuditLogError::Parse{"entry 6: damaged"}};
  const AuditLogError short_block{AuditLogError::Parse{"reading entries 6 to 7 gave 1 entry"}};
  for (unsigned workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    Loads loads;
    Workers by_two{workers, 2};
    EXPECT_EQ(verify_audit_chain(blocks_of(entries_, loads, 6), std::nullopt, {}, by_two).error(), damaged);
    EXPECT_EQ(verify_audit_chain(blocks_of(entries_, loads, std::nullopt, 6), std::nullopt, {}, by_two).error(),
              short_block);
    // A break before the damaged block is found first; one after it is never reached.
    std::vector<AuditEntry> broken = entries_;
    broken[5].signature[0] ^= 1;
    broken[8].signature[0] ^= 1;
    EXPECT_EQ(verify_audit_chain(blocks_of(broken, loads, 6), std::nullopt, {}, by_two).error(),
              (AuditLogError{AuditLogError::InvalidSignature{5, keys_->public_key()}}));
    broken[5] = entries_[5];
    EXPECT_EQ(verify_audit_chain(blocks_of(broken, loads, 6), std::nullopt, {}, by_two).error(), damaged);

    // Progress hears of the blocks before the damaged one, and of no final count.
    std::vector<std::uint64_t> calls;
    EXPECT_EQ(verify_audit_chain(blocks_of(entries_, loads, 6), std::nullopt, recording(calls), by_two).error(),
              damaged);
    using Calls = std::vector<std::uint64_t>;
    EXPECT_EQ(calls, (workers == 1 ? Calls{1, 2, 3, 4, 5, 6} : Calls{2, 4, 6}));
  }
}

TEST_F(BlockChainTest, ProgressStopsTheCheckAsItStopsTheSpanCheck) {
  for (unsigned workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    std::vector<std::uint64_t> span_calls;
    std::vector<std::uint64_t> block_calls;
    Loads loads;
    auto expected = verify_audit_chain(entries_, std::nullopt, recording(span_calls, 4), Workers{workers, 2});
    EXPECT_EQ(expected.error(), (AuditLogError{AuditLogError::Stopped{4}}));
    EXPECT_EQ(verify_audit_chain(blocks_of(entries_, loads), std::nullopt, recording(block_calls, 4),
                                 Workers{workers, 2}),
              expected);
    EXPECT_EQ(block_calls, span_calls);
  }
}

TEST_F(BlockChainTest, ALogFileCheckedByItsOffsetsAsWhenReadWhole) {
  // What a logger that keeps only an index does: scan once for the offsets, then check the chain
  // with each thread reading its own runs of entries from the file.
  std::vector<AuditEntry> entries = entries_;
  entries[7].signature[0] ^= 1;
  for (const std::vector<AuditEntry>& chain : {entries_, entries}) {
    use(written_log(chain).text);
    std::vector<std::uint64_t> starts;
    std::uint64_t last_end = 0;
    auto count = scan_audit_log(source(), [&](AuditEntry&&, std::uint64_t start, std::uint64_t end) {
      starts.push_back(start);
      last_end = end;
      return std::expected<void, AuditLogError>{};
    });
    ASSERT_TRUE(count);
    auto run = [&](std::size_t first, std::size_t last) {
      return read_audit_entries(source(), starts[first], last < starts.size() ? starts[last] : last_end, first);
    };
    for (unsigned workers : {1u, 2u}) {
      EXPECT_EQ(verify_audit_chain(EntryBlocks(*count, run), std::nullopt, {}, Workers{workers, 3}),
                verify_audit_chain(chain, std::nullopt));
    }
    // The file damaged after the scan: the run that holds the damage fails where it lies.
    std::string damaged = text_;
    damaged[starts[4] + 1] = 'x';
    use(damaged);
    for (unsigned workers : {1u, 2u}) {
      auto verified = verify_audit_chain(EntryBlocks(*count, run), std::nullopt, {}, Workers{workers, 3});
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(),
                "Serialization error in audit log: entry 4: expected a key in double quotes (at byte " +
                    std::to_string(starts[4] + 1) + ")");
    }
  }
}

}  // namespace
}  // namespace vorl
