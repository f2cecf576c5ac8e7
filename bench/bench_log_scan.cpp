// Cost of reading a large log one entry at a time against reading it whole, in one process:
//
//   cmake -S . -B build/bench -G Ninja -DVORL_BUILD_BENCH=ON -DVORL_BUILD_EXTENSION=OFF
//   cmake --build build/bench -j2 --target bench_log_scan
//   build/bench/bench_log_scan [entries]        (100000 when not given; about 1 KB each)
//
// The log is written to a temporary file, then read in alternating rounds by:
// - read_audit_log, which keeps every entry (the reference);
// - scan_audit_log with a visitor that keeps what an index keeps (each entry's offsets), the entry
//   itself being dropped;
// - read_audit_entries over the whole log in runs of 512 entries by those offsets, as a chain check
//   loads its blocks;
// - AuditLogger::open, which checks the whole log and keeps its index.
// Each line shows the side's time / the reference's for the best rounds and as the median of the
// rounds' ratios, with the most resident memory a round of each side added (VmHWM, reset before
// each round once freed memory is given back).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>

#include "log/logger.hpp"
#include "log/reader.hpp"
#include "log/writer.hpp"
#include "records/compact_json.hpp"

namespace {

constexpr int kRounds = 5;
constexpr std::size_t kRun = 512;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_log_scan: %s\n", what.c_str());
  std::exit(1);
}

// The CPU time this thread has used (its reads from the page cache included): time spent waiting
// for a core on a shared machine is counted against neither side.
double thread_seconds() {
  timespec now;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) fail("no thread CPU clock");
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// reset_peak gives freed memory back to the system and makes the kernel count the peak resident
// memory afresh from there; peak_kib reads it.
void reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// entry is an entry as a logger writes it: a signed entry with its signer, and values that vary.
vorl::AuditEntry entry(std::uint64_t i) {
  std::uint32_t state = static_cast<std::uint32_t>(i * 2654435761u + 1);
  auto byte = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(state >> 24);
  };
  vorl::AuditEntry e;
  e.index = i;
  e.timestamp = 1'700'000'000 + i;
  e.action = vorl::Action::delete_file("/srv/data/report-" + std::to_string(i) + ".txt");
  for (auto& b : e.proof.nonce) b = byte();
  e.proof.timestamp = 1'700'000'000 + i;
  e.proof.ttl = 60;
  for (auto& b : e.proof.action_hash) b = byte();
  e.proof.action_type = e.action.action_type;
  e.proof.genome_hash = "5f2b8c0a1d7e4f3b9a6c2e8d0b4f7a1c3e5d9b2f6a8c0e4d7b1f3a5c9e2d6b8f";
  for (int k = 0; k < 64; ++k) e.proof.signature.push_back(byte());
  if (i % 5 == 0) e.decision = vorl::DecisionDenied{"rule 'Do no harm'"};
  for (auto& b : e.prev_hash) b = byte();
  for (auto& b : e.current_hash) b = byte();
  for (int k = 0; k < 64; ++k) e.signature.push_back(byte());
  e.signer.emplace();
  for (auto& b : *e.signer) b = byte();
  return e;
}

struct Result {
  std::vector<double> seconds;
  long peak_kib = 0;
};

template <class Body>
void round_of(Result& result, Body&& body) {
  reset_peak();
  long before = peak_kib();
  double start = thread_seconds();
  body();
  result.seconds.push_back(thread_seconds() - start);
  result.peak_kib = std::max(result.peak_kib, peak_kib() - before);
}

void print(const char* name, const Result& ours, const Result& reference, double megabytes) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < ours.seconds.size(); ++r) ratios.push_back(ours.seconds[r] / reference.seconds[r]);
  double best = *std::min_element(ours.seconds.begin(), ours.seconds.end());
  double best_reference = *std::min_element(reference.seconds.begin(), reference.seconds.end());
  std::printf("%-34s %6.3fx best %6.3fx median  (%7.1f ms, %6.1f MB/s; peak +%ld KiB)\n", name, best / best_reference,
              median(ratios), best * 1e3, megabytes / best, ours.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  char path[] = "/tmp/vorl-bench-log-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) fail("cannot create the log file");
  {
    std::string text = "[\n";
    std::string chunk;
    for (std::uint64_t i = 0; i < count; ++i) {
      vorl::CompactJsonWriter w;
      vorl::write_entry_json(w, entry(i));
      text += (i ? ",\n" : "") + std::move(w).take();
      if (text.size() > (std::size_t{1} << 24) || i + 1 == count) {
        if (i + 1 == count) text += "\n]\n";
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("cannot write the log");
        text.clear();
      }
    }
    if (count == 0 && ::write(fd, "[]\n", 3) != 3) fail("cannot write the log");
  }
  const auto length = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  const vorl::LogSource source{fd, length, {}};
  const double megabytes = static_cast<double>(length) / 1e6;
  std::printf("log of %zu entries, %.1f MB\n", count, megabytes);

  Result read, scanned, runs, opened;
  auto key_store = std::shared_ptr<vorl::KeyStore>(vorl::SoftwareKeyStore::generate(vorl::system_platform()));
  std::vector<std::uint64_t> starts, ends;
  for (int round = 0; round < kRounds; ++round) {
    round_of(read, [&] {
      auto entries = vorl::read_audit_log(source);
      if (!entries || entries->size() != count) fail("read_audit_log failed");
    });
    round_of(scanned, [&] {
      starts.clear(), ends.clear();
      starts.shrink_to_fit(), ends.shrink_to_fit();
      auto scanned_count = vorl::scan_audit_log(source, [&](vorl::AuditEntry&&, std::uint64_t start, std::uint64_t end) {
        starts.push_back(start);
        ends.push_back(end);
        return std::expected<void, vorl::AuditLogError>{};
      });
      if (!scanned_count || *scanned_count != count) fail("scan_audit_log failed");
    });
    round_of(runs, [&] {
      for (std::size_t first = 0; first < count; first += kRun) {
        std::size_t last = std::min(count, first + kRun);
        auto entries = vorl::read_audit_entries(source, starts[first], ends[last - 1], first);
        if (!entries || entries->size() != last - first) fail("read_audit_entries failed");
      }
    });
    round_of(opened, [&] {
      auto logger = vorl::AuditLogger::open(path, key_store);
      if (!logger || logger->entry_count() != count) fail("AuditLogger::open failed");
    });
  }
  print("read_audit_log (reference)", read, read, megabytes);
  print("scan_audit_log, offsets kept", scanned, read, megabytes);
  print("read_audit_entries, runs of 512", runs, read, megabytes);
  print("AuditLogger::open", opened, read, megabytes);
  ::close(fd);
  ::unlink(path);
  return 0;
}
