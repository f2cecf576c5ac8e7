#include "log/log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/journal.hpp"
#include "log/writer.hpp"
#include "records/hashing.hpp"

namespace vorl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChanged =
    "IO error in audit log: the log file changed since this logger loaded or wrote it; open a new AuditLogger to "
    "append to it";

// entry_text is a valid entry in compact JSON whose target names n.
std::string entry_text(int n) {
  AuditEntry entry;
  entry.index = static_cast<std::uint64_t>(n);
  entry.action = Action::read_file("/srv/" + std::to_string(n));
  entry.signature = std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(n));
  entry.signer = PublicKey{};
  CompactJsonWriter writer;
  write_entry_json(writer, entry);
  return std::move(writer).take();
}

// Crash is thrown by a step hook to stop an append where a crash would.
struct Crash {
  AppendStep step;
};

AppendStepHook crash_before(AppendStep step) {
  return [step](AppendStep s) {
    if (s == step) throw Crash{s};
  };
}

const AppendStep kAllSteps[] = {
    AppendStep::SyncLog,     AppendStep::PrepareJournal, AppendStep::WriteJournal,     AppendStep::SyncJournal,
    AppendStep::WriteLog,    AppendStep::TruncateLog,    AppendStep::WriteNewLog,      AppendStep::SyncNewLog,
    AppendStep::LinkNewLog,  AppendStep::RemoveNewLogName, AppendStep::SyncNewLogDirectory,
};

// A crash before one of these steps leaves the entry in the log: the steps before them wrote the
// whole record to the journal (which the next reader applies), or linked the new log.
bool entry_survives_a_crash_before(AppendStep step) {
  return step == AppendStep::SyncJournal || step == AppendStep::WriteLog || step == AppendStep::TruncateLog ||
         step == AppendStep::RemoveNewLogName || step == AppendStep::SyncNewLogDirectory;
}

class AuditLogFileAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorl-audit-append-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = (dir_ / "log.json").string();
    journal_ = log_ + ".journal";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // settled: the log file holds all its journal records (nothing is left for the next append to
  // write into it).
  bool settled() {
    int fd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat st {};
    bool held = false;
    if (::fstat(fd, &st) == 0) {
      auto finding = journal::examine(journal_, fd, st, false);
      held = finding && finding->verdict == journal::Verdict::None;
    }
    ::close(fd);
    return held;
  }

  // appended_text is what appending entry_text(n) to a log holding text gives, found by doing it
  // on a copy in a folder of its own.
  std::string appended_text(const std::optional<std::string>& text, int n) {
    fs::path other = dir_ / "oracle";
    fs::create_directory(other);
    std::string path = (other / "log.json").string();
    if (text) write(path, *text);
    auto loaded = load_log_file(path);
    EXPECT_TRUE(loaded);
    LogFileState state = loaded->state;
    EXPECT_TRUE(append_log_entry(path, state, entry_text(n)));
    std::string out = read(path).value_or("");
    fs::remove_all(other);
    return out;
  }

  std::optional<std::string> read(const std::string& path) {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  LoadedLog load() {
    auto loaded = load_log_file(log_);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? std::move(*loaded) : LoadedLog{};
  }

  // set_log puts content (or no file) in place of the log, and beside it a journal file with the
  // given content, or none.
  void set_log(const std::optional<std::string>& content, const std::optional<std::string>& journal = {}) {
    fs::remove(log_);
    fs::remove(journal_);
    if (content) write(log_, *content);
    if (journal) write(journal_, *journal);
  }

  fs::path dir_;
  std::string log_;
  std::string journal_;
};

struct Scenario {
  const char* name;
  std::optional<std::string> before;  // the log's text, or no log at all
  std::size_t entries_before;
  std::string after;                  // the log's text once the append is done
  std::optional<std::string> journal;  // what earlier appends left in the journal file, if any
};

std::vector<Scenario> scenarios() {
  std::string e0 = entry_text(0), e1 = entry_text(1), e2 = entry_text(2);
  std::string spaces(3000, ' ');  // longer than what replaces it, so the append also truncates
  return {
      {"no log yet", std::nullopt, 0, "[\n" + e2 + "\n]\n"},
      {"log written here", "[\n" + e0 + ",\n" + e1 + "\n]\n", 2, "[\n" + e0 + ",\n" + e1 + ",\n" + e2 + "\n]\n"},
      {"log written here, disarmed journal of a longer tail left", "[\n" + e0 + ",\n" + e1 + "\n]\n", 2,
       "[\n" + e0 + ",\n" + e1 + ",\n" + e2 + "\n]\n", std::string(8, '\0') + std::string(5000, 'j')},
      {"empty array", "[]", 0, "[\n" + e2 + "\n]\n"},
      {"long whitespace after the entries", "[" + e0 + "\n" + spaces + "]" + spaces, 1,
       "[" + e0 + ",\n" + e2 + "\n]\n"},
      {"indented by another tool", " [\n  " + e0 + "\r\n ]\t\n", 1, " [\n  " + e0 + ",\n" + e2 + "\n]\n"},
  };
}

TEST_F(AuditLogFileAppendTest, AppendWritesOneEntryPerLineAfterTheLastOne) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    set_log(s.before, s.journal);
    LogFileState state = load().state;
    ASSERT_TRUE(append_log_entry(log_, state, entry_text(2)));
    EXPECT_EQ(read(log_), s.after);
    EXPECT_TRUE(settled());
    LoadedLog reloaded = load();
    EXPECT_EQ(reloaded.entries.size(), s.entries_before + 1);
    EXPECT_EQ(reloaded.state, state);  // the logger knows the file it wrote
  }
}

TEST_F(AuditLogFileAppendTest, CrashBeforeAnyStepLeavesTheLogBeforeOrAfterTheAppend) {
  // Creating a log takes one step fewer where the file system makes unnamed files.
  std::size_t creation_steps = 0;
  set_log(std::nullopt);
  LogFileState fresh;
  ASSERT_TRUE(append_log_entry(log_, fresh, entry_text(0), [&](AppendStep) { ++creation_steps; }));
  int crashes = 0;
  for (const Scenario& s : scenarios()) {
    for (AppendStep step : kAllSteps) {
      SCOPED_TRACE(std::string(s.name) + ", crash before step " + std::to_string(static_cast<int>(step)));
      set_log(s.before, s.journal);
      LogFileState state = load().state;
      bool crashed = false;
      try {
        (void)append_log_entry(log_, state, entry_text(2), crash_before(step));
      } catch (const Crash&) {
        crashed = true;
      }
      if (!crashed) continue;  // this append has no such step
      ++crashes;

      // The next logger to load the file sees it whole, before or after, writing nothing: a whole
      // record in the journal is read as written into the log.
      std::optional<std::string> on_disk = read(log_);
      LoadedLog reloaded = load();
      bool survives = entry_survives_a_crash_before(step);
      EXPECT_EQ(reloaded.entries.size(), s.entries_before + (survives ? 1 : 0));
      EXPECT_FALSE(reloaded.pending);
      EXPECT_EQ(read(log_), on_disk);
      if (settled()) EXPECT_EQ(on_disk, survives ? s.after : s.before);

      // ... and the next append settles it and goes on as if the crashed append had failed or
      // finished.
      ASSERT_TRUE(append_log_entry(log_, reloaded.state, entry_text(3)));
      EXPECT_EQ(read(log_), appended_text(survives ? std::optional(s.after) : s.before, 3));
      EXPECT_EQ(load().entries.size(), reloaded.entries.size() + 1);
      EXPECT_TRUE(settled());
    }
  }
  // Creating a log takes its steps; five append to one (one fewer when the journal file exists),
  // and one more cuts a tail longer than the entry.
  EXPECT_EQ(crashes, static_cast<int>(creation_steps) + 5 + 4 + 5 + 6 + 5);
}

// A journal as an interrupted append leaves it, with the log it was written for.
struct Interrupted {
  std::string log;      // the log before the append
  std::string journal;  // the append's whole record, and nothing after it
  std::string after;    // the log had the append finished
  std::size_t cut;      // where the append writes
};

// record_size reads a record's length from its header: magic, length, cut, new length, anchor
// length, device, inode, cycle, boot, then the anchor, both tails and the checksum.
std::size_t record_size(std::string_view bytes) {
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
    return v;
  };
  return 72 + u64(32) + (u64(8) - u64(16)) + (u64(24) - u64(16)) + 32;
}

// from_another_boot is the journal as if its records had been written before the system last
// started: a crash or power cut since may then have lost any of their writes to the log.
std::string from_another_boot(std::string journal) {
  std::uint64_t other = journal::this_boot() + 1;
  for (std::size_t at = 0; journal.compare(at, 8, "VORLJNL4") == 0;) {
    std::size_t size = record_size(std::string_view(journal).substr(at));
    for (std::size_t i = 0; i < 8; ++i) journal[at + 64 + i] = static_cast<char>(other >> (8 * i));
    auto covered = std::span(reinterpret_cast<const std::uint8_t*>(journal.data() + at), size - 32);
    Hash checksum = sha256(covered);
    std::copy(checksum.begin(), checksum.end(), journal.begin() + static_cast<std::ptrdiff_t>(at + size - 32));
    at += size;
  }
  return journal;
}

// with_entry is text with entry_text(n) appended as this log writes it.
std::string with_entry(std::string text, int n) {
  return text.substr(0, text.rfind('}') + 1) + ",\n" + entry_text(n) + "\n]\n";
}

class AuditLogJournalTest : public AuditLogFileAppendTest {
 protected:
  Interrupted interrupted() {
    const Scenario s = scenarios()[1];
    set_log(s.before, s.journal);
    LogFileState state = load().state;
    EXPECT_THROW((void)append_log_entry(log_, state, entry_text(2), crash_before(AppendStep::WriteLog)), Crash);
    std::string journal = read(journal_).value_or("");
    journal.resize(record_size(journal));
    return {*s.before, journal, s.after, s.before->rfind('}') + 1};
  }
};

TEST_F(AuditLogJournalTest, TornWriteOfTheLogIsReadAsTheRecordSaysAndFinishedByTheNextAppend) {
  Interrupted i = interrupted();
  std::size_t written = i.after.size() - i.cut;
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, written / 3,
                        written / 2, written - 3, written - 1, written}) {
    SCOPED_TRACE(k);
    std::string torn = i.log;
    torn.resize(std::max(torn.size(), i.cut + k));
    torn.replace(i.cut, k, i.after, i.cut, k);
    write(log_, torn);
    write(journal_, i.journal);
    LoadedLog loaded = load();
    EXPECT_EQ(loaded.entries.size(), 3u);
    EXPECT_FALSE(loaded.pending);
    EXPECT_EQ(read(log_), torn);  // loading writes nothing
    EXPECT_EQ(read(journal_), i.journal);
    EXPECT_EQ(settled(), k == written);
    ASSERT_TRUE(append_log_entry(log_, loaded.state, entry_text(3)));
    EXPECT_EQ(read(log_), with_entry(i.after, 3));
    EXPECT_TRUE(settled());
  }
}

TEST_F(AuditLogJournalTest, PowerCutZerosPastTheOldEndAreATornWrite) {
  Interrupted i = interrupted();
  std::string torn = i.log + std::string(i.after.size() - i.log.size(), '\0');
  write(log_, torn);
  write(journal_, i.journal);
  LoadedLog loaded = load();
  EXPECT_EQ(loaded.entries.size(), 3u);
  EXPECT_FALSE(loaded.pending);
}

// Appends in one cycle of the journal sync only the journal, so a power cut can lose any of their
// writes to the log, in any order: the records put every one of them back, and a log changed in
// any other way is refused.
TEST_F(AuditLogJournalTest, PowerCutLosingWritesOfSeveralAppendsOfACycle) {
  const std::string first = "[\n" + entry_text(0) + "\n]\n";
  std::string final = first;
  for (int n = 1; n <= 5; ++n) final = with_entry(final, n);
  auto zeroed = [&](int n) {
    std::string text = final;
    std::size_t at = text.find(entry_text(n));
    std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(at), entry_text(n).size(), '\0');
    return text;
  };
  // Where the first append wrote over the old tail, the disk still holds the old bytes; past the
  // old end, zeros.
  auto lost_first = [&] {
    std::string text = zeroed(1);
    text.replace(first.rfind('}') + 1, 3, "\n]\n");
    return text;
  };
  std::string altered = final;
  altered[altered.find("/srv/2") + 5] = '7';
  struct Case {
    const char* name;
    std::string log;
    bool kept;
  };
  const Case cases[] = {
      {"every write lost", first, true},
      {"the third append's entry lost", zeroed(3), true},
      {"the first append's bytes lost, the rest written", lost_first(), true},
      {"cut in the fourth append's entry", final.substr(0, final.find(entry_text(4)) + 40), true},
      {"an entry changed", altered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_log(first);
    for (int n = 1; n <= 5; ++n) {
      LogFileState now = load().state;
      auto appended = append_log_entry(log_, now, entry_text(n));
      ASSERT_TRUE(appended) << appended.error().message();
    }
    ASSERT_EQ(read(log_), final);
    std::string journal = from_another_boot(read(journal_).value_or(""));
    write(journal_, journal);
    // The power cut: the same file, holding what reached the disk.
    std::ofstream(log_, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << c.log;
    auto loaded = load_log_file(log_);
    EXPECT_EQ(read(log_), c.log);
    if (!c.kept) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), "IO error in audit log: the rollback journal \"" + journal_ +
                                              "\" was not written for this log file; move it away once the log is "
                                              "checked");
      LogFileState unknown;
      EXPECT_FALSE(append_log_entry(log_, unknown, entry_text(6)));
      EXPECT_EQ(read(log_), c.log);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->entries.size(), 6u);
    EXPECT_FALSE(loaded->pending);
    EXPECT_EQ(read(journal_), journal);
    ASSERT_TRUE(append_log_entry(log_, loaded->state, entry_text(6)));
    EXPECT_EQ(read(log_), with_entry(final, 6));
    EXPECT_TRUE(settled());
  }
}

TEST_F(AuditLogJournalTest, SeveralEntriesGoInTogetherOrNotAtAll) {
  const std::vector<std::string> three = {entry_text(1), entry_text(2), entry_text(3)};
  for (AppendStep step : kAllSteps) {
    for (bool new_log : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(step)) + (new_log ? ", new log" : ""));
      set_log(new_log ? std::nullopt : std::optional<std::string>("[\n" + entry_text(0) + "\n]\n"));
      LogFileState state = load().state;
      bool survives = true;
      try {
        ASSERT_TRUE(append_log_entries(log_, state, three, crash_before(step)));
      } catch (const Crash&) {
        survives = entry_survives_a_crash_before(step);
      }
      EXPECT_EQ(load().entries.size(), (new_log ? 0u : 1u) + (survives ? 3u : 0u));
    }
  }
}

// big_entry_text is entry_text(n) with a target of 20 KiB, so that a cycle of the journal holds a
// few dozen of them.
std::string big_entry_text(int n) {
  std::string text = entry_text(n);
  text.insert(text.find("/srv/") + 5, std::string(20 * 1024, 'x'));
  return text;
}

// with_big_entry is text with big_entry_text(n) appended as this log writes it.
std::string with_big_entry(std::string text, int n) {
  return text.substr(0, text.rfind('}') + 1) + ",\n" + big_entry_text(n) + "\n]\n";
}

// Many appends by two appenders that catch up with each other, each keeping its hint of where the
// journal's cycle ends, some stopped before one of their steps, through several cycles of the
// journal: each stopped append is kept or not as its step says, and no other is lost.
TEST_F(AuditLogJournalTest, CrashesThroughSeveralCyclesLoseNothingThatWasKept) {
  set_log("[\n" + big_entry_text(0) + "\n]\n");
  std::string expected = *read(log_);
  std::size_t count = 1;
  struct Writer {
    LogFileState state;
    JournalHint hint;
  } writers[2];
  for (Writer& w : writers) w.state = load().state;
  const AppendStep steps[] = {AppendStep::WriteJournal, AppendStep::SyncJournal, AppendStep::WriteLog};
  int turns = 0;
  for (int n = 1; n <= 160; ++n) {
    SCOPED_TRACE(n);
    Writer& w = writers[n % 2];
    Appender make = [n](const Appending&) { return std::vector<std::string>{big_entry_text(n)}; };
    std::optional<AppendStep> crashed;
    try {
      auto appended = append_log_entries(log_, w.state, make, [&](AppendStep s) {
        if (s == AppendStep::SyncLog && ++turns % 2 == 0) throw Crash{s};
        // Early crashes leave records to finish; later ones do not, so that cycles fill up.
        if (n % 7 == 0 && s == (n <= 40 ? steps[(n / 7) % 3] : AppendStep::WriteJournal)) throw Crash{s};
      }, {}, &w.hint);
      ASSERT_TRUE(appended) << appended.error().message();
    } catch (const Crash& c) {
      crashed = c.step;
      w.state = LogFileState{};  // a new appender takes its place, with the crashed one's hint
    }
    if (!crashed || entry_survives_a_crash_before(*crashed)) {
      expected = with_big_entry(expected, n);
      ++count;
    }
    if (crashed || n % 5 == 0) {
      LoadedLog loaded = load();
      ASSERT_EQ(loaded.entries.size(), count);
      if (crashed) w.state = loaded.state;
    }
  }
  EXPECT_GE(turns, 3);  // cycles that filled up
  Writer& last = writers[0];
  Appender make = [](const Appending&) { return std::vector<std::string>{big_entry_text(999)}; };
  ASSERT_TRUE(append_log_entries(log_, last.state, make, {}, {}, &last.hint));
  EXPECT_EQ(read(log_), with_big_entry(expected, 999));
  EXPECT_TRUE(settled());
}

TEST_F(AuditLogJournalTest, IncompleteJournalIsIgnoredAndTheLogKept) {
  Interrupted i = interrupted();
  std::vector<std::string> incomplete;
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{31}, std::size_t{40},
                        i.journal.size() / 2, i.journal.size() - 32, i.journal.size() - 1}) {
    incomplete.push_back(i.journal.substr(0, n));
  }
  for (std::size_t at : {std::size_t{3}, std::size_t{12}, i.journal.size() - 40, i.journal.size() - 1}) {
    incomplete.push_back(i.journal);
    incomplete.back()[at] ^= 0x20;  // the checksum no longer holds
  }
  incomplete.push_back(std::string(i.journal.size(), '\0'));  // what a power cut can leave
  for (const std::string& journal : incomplete) {
    SCOPED_TRACE(journal.size());
    write(log_, i.log);
    write(journal_, journal);
    LoadedLog loaded = load();
    EXPECT_EQ(loaded.entries.size(), 2u);
    EXPECT_FALSE(loaded.pending);
    EXPECT_EQ(read(journal_), journal);
    if (journal.size() < 8 || journal.starts_with("VORLJNL")) {
      ASSERT_TRUE(append_log_entry(log_, loaded.state, entry_text(3)));
      EXPECT_EQ(read(log_), appended_text(i.log, 3));
      EXPECT_TRUE(settled());
    }
  }
}

// A record that does not account for the log is never applied. Written since the system started,
// it was in the log before someone else changed the log, and means nothing to it any more; written
// before, it may be what a power cut left, and the log is refused.
TEST_F(AuditLogJournalTest, JournalOfAnotherLogIsNeverApplied) {
  Interrupted i = interrupted();
  auto outcome = [&] {
    auto loaded = load_log_file(log_);
    return loaded ? std::to_string(loaded->entries.size()) + " entries" : loaded.error().message();
  };
  for (std::string other : {i.log.substr(0, i.cut - 10) + "3" + i.log.substr(i.cut - 9), i.log.substr(0, i.cut - 1),
                            "[\n" + entry_text(0) + "\n]\n"}) {
    SCOPED_TRACE(other.size());
    write(log_, other);
    fs::remove(journal_);
    std::string alone = outcome();
    write(journal_, i.journal);
    EXPECT_EQ(outcome(), alone);
    write(journal_, from_another_boot(i.journal));
    EXPECT_EQ(outcome(), "IO error in audit log: the rollback journal \"" + journal_ +
                             "\" was not written for this log file; move it away once the log is checked");
    EXPECT_EQ(read(log_), other);
    LogFileState unknown;
    EXPECT_FALSE(append_log_entry(log_, unknown, entry_text(5)));
    EXPECT_EQ(read(log_), other);
  }
}

TEST_F(AuditLogFileAppendTest, FileChangedSinceItWasLoadedIsNotWritten) {
  const std::string text = "[\n" + entry_text(0) + "\n]\n";
  struct Case {
    const char* name;
    std::optional<std::string> at_load;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"another logger appended", text,
       [&] {
         LogFileState other = load().state;
         ASSERT_TRUE(append_log_entry(log_, other, entry_text(1)));
       }},
      {"created since", std::nullopt, [&] { write(log_, text); }},
      {"removed since", text, [&] { fs::remove(log_); }},
      {"rewritten with the same size", text,
       [&] {
         std::string same = text;
         same[same.find("/srv/0")] = 'X';
         write(log_, same);
       }},
      {"replaced by another file", text,
       [&] {
         write(log_ + ".other", text);
         fs::rename(log_ + ".other", log_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_log(c.at_load);
    LogFileState state = load().state;
    c.change();
    std::optional<std::string> changed = read(log_);
    auto appended = append_log_entry(log_, state, entry_text(2));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), kChanged);
    EXPECT_EQ(read(log_), changed);
    EXPECT_TRUE(settled());
  }
}

TEST_F(AuditLogFileAppendTest, LoadsAndAppendsWaitForAnAppendInProgress) {
  set_log("[\n" + entry_text(0) + "\n]\n");
  LogFileState state = load().state;
  LogFileState stale = state;
  std::optional<std::size_t> loaded_entries;
  std::optional<std::string> second_append;
  std::thread loader, appender;
  // Halfway through the append, its record in the journal and the log not written yet, a load and
  // a second append start. Neither may see the log in that state: both wait for the lock.
  AppendStepHook start_others = [&](AppendStep step) {
    if (step != AppendStep::WriteLog) return;
    loader = std::thread([&] {
      auto loaded = load_log_file(log_);
      if (loaded) loaded_entries = loaded->entries.size();
    });
    appender = std::thread([&] {
      auto appended = append_log_entry(log_, stale, entry_text(9));
      second_append = appended ? "appended" : appended.error().message();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give them time to reach the lock
  };
  ASSERT_TRUE(append_log_entry(log_, state, entry_text(1), start_others));
  loader.join();
  appender.join();
  EXPECT_EQ(loaded_entries, 2u);
  EXPECT_EQ(second_append, kChanged);
  EXPECT_EQ(load().entries.size(), 2u);
}

TEST_F(AuditLogFileAppendTest, PathsThatCannotHoldALog) {
  LogFileState none;
  auto with_nul = append_log_entry(log_ + std::string(1, '\0') + "x", none, entry_text(0));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().message(), "IO error in audit log: the log path holds a NUL character, so it names no file");
  std::string missing = (dir_ / "missing").string();
  auto no_directory = append_log_entry(missing + "/log.json", none, entry_text(0));
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error().message(),
            "IO error in audit log: cannot open the log's directory \"" + missing + "\": No such file or directory");
  auto directory = append_log_entry(dir_.string(), none, entry_text(0));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "IO error in audit log: cannot open the log file for writing: Is a directory");
}

// A record left by a crash before the log was written, through a symbolic link to the log: the
// journal is kept beside the real file, so appends through the real name settle it and every load
// through the link sees the entries written since.
TEST_F(AuditLogFileAppendTest, JournalOfALogReachedThroughALinkLivesBesideTheRealFile) {
  fs::create_directory(dir_ / "logs");
  std::string real = (dir_ / "logs" / "audit.json").string();
  std::string link = (dir_ / "current.json").string();
  write(real, "[\n" + entry_text(0) + ",\n" + entry_text(1) + "\n]\n");
  fs::create_symlink("logs/audit.json", link);
  auto through_link = load_log_file(link);
  ASSERT_TRUE(through_link);
  LogFileState state = through_link->state;
  EXPECT_THROW((void)append_log_entry(link, state, entry_text(2), crash_before(AppendStep::WriteLog)), Crash);
  EXPECT_FALSE(fs::exists(link + ".journal"));
  EXPECT_TRUE(read(real + ".journal").value_or("").starts_with("VORLJNL4"));
  for (int n = 3; n < 8; ++n) {
    auto loaded = load_log_file(real);
    ASSERT_TRUE(loaded);
    LogFileState now = loaded->state;
    ASSERT_TRUE(append_log_entry(real, now, entry_text(n)));
  }
  std::optional<std::string> bytes = read(real);
  auto again = load_log_file(link);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->entries.size(), 8u);
  EXPECT_FALSE(again->pending);
  EXPECT_EQ(read(real), bytes);
}

// A journal put back from a backup beside a log that has grown since is refused, never applied:
// loading and appending leave every entry in place.
TEST_F(AuditLogFileAppendTest, RestoredOldJournalIsRefusedAndRemovesNothing) {
  set_log("[\n" + entry_text(0) + "\n]\n");
  LogFileState state = load().state;
  EXPECT_THROW((void)append_log_entry(log_, state, entry_text(1), crash_before(AppendStep::WriteLog)), Crash);
  std::string backup = read(journal_).value_or("");
  for (int n = 2; n < 5; ++n) {
    LogFileState now = load().state;
    ASSERT_TRUE(append_log_entry(log_, now, entry_text(n)));
  }
  std::optional<std::string> grown = read(log_);
  LogFileState now = load().state;
  // Restored with its records marked as written before the system started, it is refused.
  write(journal_, from_another_boot(backup));
  auto loaded = load_log_file(log_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "IO error in audit log: the rollback journal \"" + journal_ +
                                          "\" was not written for this log file; move it away once the log is checked");
  EXPECT_FALSE(append_log_entry(log_, now, entry_text(9)));
  EXPECT_EQ(read(log_), grown);
  // As written since, it cannot be missing from the log, and is passed over.
  write(journal_, backup);
  EXPECT_EQ(load().entries.size(), 5u);
  ASSERT_TRUE(append_log_entry(log_, now, entry_text(5)));
  EXPECT_EQ(read(log_), with_entry(*grown, 5));
}

// Whatever is in the journal's place but a regular file of one name is refused, without blocking,
// and never written: a FIFO, a directory, a link to a device, a second name of another file.
TEST_F(AuditLogFileAppendTest, JournalPlaceHoldingAnythingButAJournalFileIsRefused) {
  const std::string text = "[\n" + entry_text(0) + "\n]\n";
  std::string other = (dir_ / "other.txt").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(journal_.c_str(), 0600), 0); },
       "the rollback journal \"" + journal_ + "\" is a FIFO, not a regular file"},
      {"directory", [&] { fs::create_directory(journal_); },
       "the rollback journal \"" + journal_ + "\" is a directory, not a regular file"},
      {"link to a device", [&] { fs::create_symlink("/dev/null", journal_); },
       "the rollback journal \"" + journal_ + "\" is a symbolic link, not a regular file"},
      {"hard link", [&] {
         write(other, "someone else's file");
         fs::create_hard_link(other, journal_);
       },
       "the rollback journal \"" + journal_ + "\" has more than one name; a journal is never written through a hard link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_log(text);
    c.make();
    auto loaded = load_log_file(log_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "IO error in audit log: " + c.message);
    auto kind = fs::symlink_status(journal_).type();
    fs::remove(journal_);
    LogFileState known = load().state;
    c.make();
    auto appended = append_log_entry(log_, known, entry_text(1));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), "IO error in audit log: " + c.message);
    EXPECT_EQ(read(log_), text);
    EXPECT_EQ(fs::symlink_status(journal_).type(), kind);
    if (fs::exists(other)) EXPECT_EQ(read(other), "someone else's file");
    fs::remove(journal_);
    fs::remove(other);
  }
}

TEST_F(AuditLogFileAppendTest, OversizedJournalIsRefusedWithoutReadingIt) {
  set_log("[\n" + entry_text(0) + "\n]\n");
  {
    std::ofstream journal(journal_, std::ios::binary);
    journal << "VORLJNL3";
  }
  fs::resize_file(journal_, std::uintmax_t{3} << 30);  // sparse: three gigabytes of nothing
  auto loaded = load_log_file(log_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("log.json.journal\" is larger than any rollback journal ("), std::string::npos)
      << loaded.error().message();
}

TEST_F(AuditLogFileAppendTest, LogPathThatIsNotARegularFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  auto loaded = load_log_file(log_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "IO error in audit log: the log path \"" + log_ + "\" is a FIFO, not a regular file");
  LogFileState none;
  auto appended = append_log_entry(log_, none, entry_text(0));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "IO error in audit log: the log path \"" + log_ + "\" is a FIFO, not a regular file");
}

TEST_F(AuditLogFileAppendTest, TailLongerThanAnAppendSavesIsRefused) {
  set_log("[\n" + entry_text(0) + "\n]" + std::string(kMaxLogTailBytes, ' '));
  LogFileState state = load().state;
  auto appended = append_log_entry(log_, state, entry_text(1));
  ASSERT_FALSE(appended);
  EXPECT_TRUE(std::holds_alternative<AuditLogError::Parse>(appended.error().kind));
  EXPECT_TRUE(appended.error().message().starts_with("Serialization error in audit log: the last 65536 bytes of the log"))
      << appended.error().message();
  EXPECT_FALSE(fs::exists(journal_));
  // Just within the bound it is saved and replaced like any tail.
  set_log("[\n" + entry_text(0) + "\n" + std::string(kMaxLogTailBytes - 3, ' ') + "]\n");
  state = load().state;
  ASSERT_TRUE(append_log_entry(log_, state, entry_text(1)));
  EXPECT_EQ(load().entries.size(), 2u);
}

TEST_F(AuditLogFileAppendTest, EntryThatReadersWouldRefuseIsNotWritten) {
  LogFileState none;
  std::string long_string = entry_text(0);
  long_string.insert(long_string.find("/srv/0"), std::string(kMaxJsonStringBytes, 'x'));
  auto appended = append_log_entry(log_, none, long_string);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "Serialization error in audit log: the entry holds a string longer than "
                                        "16777216 bytes, the most a string or key may hold");
  EXPECT_FALSE(fs::exists(log_));
}

// A creation interrupted between its link and the removal of its temporary name (where the file
// system cannot make unnamed files) leaves a second name of the log: the next append removes it,
// and nothing else of that form.
TEST_F(AuditLogFileAppendTest, LeftoverNameOfTheLogIsRemovedByTheNextAppend) {
  set_log("[\n" + entry_text(0) + "\n]\n");
  std::string leftover = log_ + ".new-0123456789abcdef";
  std::string unrelated = log_ + ".new-fedcba9876543210";
  fs::create_hard_link(log_, leftover);
  write(unrelated, "not the log");
  LogFileState state = load().state;
  ASSERT_TRUE(append_log_entry(log_, state, entry_text(1)));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read(unrelated), "not the log");
  EXPECT_EQ(load().state, state);
}

}  // namespace
}  // namespace vorl
