#include "audit_log_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit_log_json.hpp"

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
    AppendStep::WriteJournal, AppendStep::SyncJournal, AppendStep::SyncJournalDirectory, AppendStep::WriteLog,
    AppendStep::TruncateLog,  AppendStep::SyncLog,     AppendStep::DisarmJournal,         AppendStep::WriteNewLog,
    AppendStep::SyncNewLog,   AppendStep::LinkNewLog,  AppendStep::RemoveNewLogName,     AppendStep::SyncNewLogDirectory,
};

// A crash before one of these steps leaves the entry in the log: the steps before them wrote the
// whole new tail (which the journal recognises as a finished append), or linked the new log.
bool entry_survives_a_crash_before(AppendStep step) {
  return step == AppendStep::SyncLog || step == AppendStep::DisarmJournal || step == AppendStep::RemoveNewLogName ||
         step == AppendStep::SyncNewLogDirectory;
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

  // journal_pending: the journal beside the log is armed.
  bool journal_pending() { return read(journal_).value_or("").starts_with("VORLJNL2"); }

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
    EXPECT_FALSE(journal_pending());
    LoadedLog reloaded = load();
    EXPECT_EQ(reloaded.entries.size(), s.entries_before + 1);
    EXPECT_EQ(reloaded.state, state);  // the logger knows the file it wrote
  }
}

TEST_F(AuditLogFileAppendTest, CrashBeforeAnyStepLeavesTheLogBeforeOrAfterTheAppend) {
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

      // The next logger to load the file sees it whole, before or after, with no journal pending.
      // (Without a log, loading touches nothing: what a creation left is cleared by the next one.)
      LoadedLog reloaded = load();
      if (fs::exists(log_)) EXPECT_FALSE(journal_pending());
      if (entry_survives_a_crash_before(step)) {
        EXPECT_EQ(read(log_), s.after);
        EXPECT_EQ(reloaded.entries.size(), s.entries_before + 1);
      } else {
        EXPECT_EQ(read(log_), s.before);
        EXPECT_EQ(reloaded.entries.size(), s.entries_before);
      }
      // ... and can append to it.
      ASSERT_TRUE(append_log_entry(log_, reloaded.state, entry_text(3)));
      EXPECT_EQ(load().entries.size(), reloaded.entries.size() + 1);
      EXPECT_FALSE(journal_pending());
    }
  }
  // Five steps create a log; six append to one (one fewer when the journal file exists), and one
  // more cuts a tail longer than the entry.
  EXPECT_EQ(crashes, 5 + 6 + 5 + 6 + 7 + 6);
}

// A journal as an interrupted append leaves it, with the log it was written for.
struct Interrupted {
  std::string log;      // the log before the append
  std::string journal;  // the complete journal
  std::string after;    // the log had the append finished
  std::size_t cut;      // where the append writes
};

class AuditLogJournalTest : public AuditLogFileAppendTest {
 protected:
  Interrupted interrupted() {
    const Scenario s = scenarios()[1];
    set_log(s.before, s.journal);
    LogFileState state = load().state;
    EXPECT_THROW((void)append_log_entry(log_, state, entry_text(2), crash_before(AppendStep::WriteLog)), Crash);
    return {*s.before, read(journal_).value_or(""), s.after, s.before->rfind('}') + 1};
  }
};

TEST_F(AuditLogJournalTest, TornWriteOfTheLogIsRolledBackAndAWholeOneKept) {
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
    bool finished = k == written;  // the whole new tail is there: the append is kept
    EXPECT_EQ(load().entries.size(), finished ? 3u : 2u);
    EXPECT_EQ(read(log_), finished ? i.after : i.log);
    EXPECT_FALSE(journal_pending());
  }
}

TEST_F(AuditLogJournalTest, IncompleteJournalIsDisarmedAndTheLogKept) {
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
    EXPECT_EQ(load().entries.size(), 2u);
    EXPECT_EQ(read(log_), i.log);
    EXPECT_FALSE(journal_pending());
  }
}

TEST_F(AuditLogJournalTest, JournalOfAnotherLogIsNeverApplied) {
  Interrupted i = interrupted();
  for (std::string other : {i.log.substr(0, i.cut - 10) + "3" + i.log.substr(i.cut - 9), i.log.substr(0, i.cut - 1)}) {
    write(log_, other);
    write(journal_, i.journal);
    auto loaded = load_log_file(log_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "IO error in audit log: the rollback journal \"" + journal_ +
                                            "\" was not written for this log file; move it away once the log is "
                                            "checked");
    EXPECT_EQ(read(log_), other);
    EXPECT_EQ(read(journal_), i.journal);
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
    EXPECT_FALSE(journal_pending());
  }
}

TEST_F(AuditLogFileAppendTest, LoadsAndAppendsWaitForAnAppendInProgress) {
  set_log("[\n" + entry_text(0) + "\n]\n");
  LogFileState state = load().state;
  LogFileState stale = state;
  std::optional<std::size_t> loaded_entries;
  std::optional<std::string> second_append;
  std::thread loader, appender;
  // Halfway through the append, with the log's closing bracket overwritten, a load and a second
  // append start. Neither may see the log in that state: both wait for the lock.
  AppendStepHook start_others = [&](AppendStep step) {
    if (step != AppendStep::SyncLog) return;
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

}  // namespace
}  // namespace vorl
