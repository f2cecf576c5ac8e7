// Cost of three core paths against raw library calls on the same bytes, measured in one process:
//
//   cmake -S . -B build/bench -G Ninja -DVORL_BUILD_BENCH=ON && cmake --build build/bench -j2
//   build/bench/bench_core_hotspots [audit] [action] [seal]     (all three when none is named)
//
// - audit: an accepted proof's audit, and a proof refused because the nonce store is full with
//   nothing expired, each against one raw Ed25519 verify of the same signing data;
// - action hash: action_hash() against one OpenSSL SHA-256 of the action's encoding, at several
//   payload sizes;
// - genome seal: hash_rules() over 10^6 rules against one OpenSSL SHA-256 of their compact JSON.
//
// Both sides run in alternating rounds, so that drift in the machine's speed affects them alike;
// each line shows ours / reference for the best rounds and as the median of the rounds' ratios.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "auditing/auditor.hpp"
#include "records/compact_json.hpp"
#include "genome/daveda.hpp"
#include "records/hashing.hpp"
#include "records/proof.hpp"

namespace {

constexpr int kRounds = 11;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_core_hotspots: %s\n", what);
  std::exit(1);
}

// The CPU time this thread has used: on a machine shared with other work, time spent waiting for
// a core is not counted against either side.
double thread_seconds() {
  timespec now;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) fail("no thread CPU clock");
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class F>
double seconds_for(F&& body) {
  double start = thread_seconds();
  body();
  return thread_seconds() - start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Ratio compares the two sides over the rounds: the ratio of their best rounds (the least disturbed
// by other work on the machine) and the median of the per-round ratios, with the best cost per call
// of each side.
struct Ratio {
  double best;
  double median;
  double ours_ns;
  double reference_ns;
};

// compare runs reference(round) and ours(round) alternately; each returns the seconds it took for
// `calls` calls.
template <class Ours, class Reference>
Ratio compare(std::size_t calls, Ours&& ours, Reference&& reference) {
  std::vector<double> ratios;
  double mine = 1e300, theirs = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    double ref = reference(round);
    double own = ours(round);
    ratios.push_back(own / ref);
    mine = std::min(mine, own);
    theirs = std::min(theirs, ref);
  }
  auto per_call = [calls](double seconds) { return seconds * 1e9 / static_cast<double>(calls); };
  return {mine / theirs, median(ratios), per_call(mine), per_call(theirs)};
}

void print(const char* name, const Ratio& r) {
  std::printf("%-44s %7.3fx best  %7.3fx median   (%12.1f ns vs %12.1f ns)\n", name, r.best, r.median, r.ours_ns,
              r.reference_ns);
}

// Raw OpenSSL SHA-256 with one reused context: the reference for every hashing figure.
class RawSha256 {
 public:
  RawSha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || ctx_ == nullptr) fail("OpenSSL SHA-256 unavailable");
  }
  ~RawSha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  RawSha256(const RawSha256&) = delete;
  RawSha256& operator=(const RawSha256&) = delete;

  vorl::Hash operator()(const void* data, std::size_t size) {
    vorl::Hash out;
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 || EVP_DigestUpdate(ctx_, data, size) != 1 ||
        EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) {
      fail("OpenSSL SHA-256 failed");
    }
    return out;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// Sink keeps results observable so that the compiler cannot drop the work.
volatile std::uint8_t g_sink;

// Proofs issued for one comparison, with the bytes their signatures cover. Proofs live for 60
// seconds, so each comparison audits a batch issued just before it.
struct ProofBatch {
  std::vector<vorl::IntegrityProof> proofs;
  std::vector<std::vector<std::uint8_t>> signing_data;
};

ProofBatch issue_proofs(const vorl::Genome& genome, std::size_t count) {
  const vorl::Action action = vorl::Action::delete_file("user_data.txt");
  ProofBatch batch;
  for (std::size_t i = 0; i < count; ++i) {
    auto proof = genome.verify_action(action);
    if (!proof) fail("verify_action failed");
    batch.signing_data.push_back(vorl::proof_signing_data(*proof));
    batch.proofs.push_back(std::move(*proof));
  }
  return batch;
}

void bench_audit() {
  constexpr std::size_t kPerRound = 500;
  vorl::Genome genome({"Do no harm", "Respect privacy"});
  if (!genome.seal()) fail("seal failed");
  const vorl::PublicKey key = genome.public_key();
  ProofBatch batch;
  // Runs check on this round's share of the batch.
  auto each_proof = [&](int round, auto&& check) {
    return seconds_for([&] {
      for (std::size_t i = round * kPerRound; i < (round + 1) * kPerRound; ++i) check(i);
    });
  };

  auto raw_verify = [&](int round) {
    return each_proof(round, [&](std::size_t i) {
      const auto& data = batch.signing_data[i];
      if (crypto_sign_verify_detached(batch.proofs[i].signature.data(), data.data(), data.size(), key.data()) != 0) {
        fail("raw verify refused a good proof");
      }
    });
  };

  // Every audited proof is fresh, so an accepted audit never stops early at the replay check.
  vorl::ProofAuditor accepting = vorl::ProofAuditor::trusting(key);
  auto accepted = [&](int round) {
    return each_proof(round, [&](std::size_t i) {
      if (!accepting.verify_proof(batch.proofs[i])) fail("audit refused a good proof");
    });
  };

  // A store filled to capacity with nonces that stay valid for an hour: nothing can be purged.
  vorl::ProofAuditor full = vorl::ProofAuditor::trusting(key);
  for (std::size_t i = 0; i < vorl::MemoryNonceStore::kMaxCapacity; ++i) {
    vorl::Nonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    if (!full.nonce_store().check_and_insert(nonce, 3600)) fail("filling the store failed");
  }
  auto refused = [&](int round) {
    return each_proof(round, [&](std::size_t i) {
      auto result = full.verify_proof(batch.proofs[i]);
      if (result || !std::holds_alternative<vorl::NonceStoreRefused>(result.error().reason)) {
        fail("a full store did not refuse");
      }
    });
  };

  batch = issue_proofs(genome, kPerRound * kRounds);
  print("audit, accepted / raw verify", compare(kPerRound, accepted, raw_verify));
  batch = issue_proofs(genome, kPerRound * kRounds);
  print("audit, refused by full store / raw verify", compare(kPerRound, refused, raw_verify));
  batch = issue_proofs(genome, kPerRound * kRounds);
  print("audit, refused by full store / accepted", compare(kPerRound, refused, accepted));
}

void bench_action_hash() {
  RawSha256 raw;
  for (std::size_t size : {std::size_t{16}, std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{64} << 20}) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    vorl::Action action = vorl::Action::write_file("/srv/data/output.bin", std::move(payload));
    action.metadata = R"({"agent":"bench","attempt":1})";
    const std::vector<std::uint8_t> encoded = vorl::encode_action(action);
    if (vorl::action_hash(action) != raw(encoded.data(), encoded.size())) fail("action hash differs");

    const std::size_t calls = std::clamp<std::size_t>((std::size_t{32} << 20) / size, 3, 200000);
    auto ours = [&](int) {
      return seconds_for([&] {
        for (std::size_t i = 0; i < calls; ++i) g_sink = vorl::action_hash(action)[0];
      });
    };
    auto reference = [&](int) {
      return seconds_for([&] {
        for (std::size_t i = 0; i < calls; ++i) g_sink = raw(encoded.data(), encoded.size())[0];
      });
    };
    std::string name = "action_hash, " + std::to_string(size) + " B payload / sha256";
    print(name.c_str(), compare(calls, ours, reference));
  }
}

// Rules of 4 to 60 characters drawn from a fixed stream; one in 64 carries a quote, a backslash or
// a control character.
std::vector<std::string> bench_rules(std::size_t count) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:/-";
  static constexpr char kSpecials[] = "\"\\\n\t\x01";
  std::uint64_t state = 0x243f6a8885a308d3ULL;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  std::vector<std::string> rules(count);
  for (std::string& rule : rules) {
    std::size_t length = 4 + next() % 57;
    for (std::size_t i = 0; i < length; ++i) rule += kLetters[next() % (sizeof kLetters - 1)];
    if (next() % 64 == 0) rule[next() % length] = kSpecials[next() % (sizeof kSpecials - 1)];
  }
  return rules;
}

void bench_genome_seal() {
  constexpr std::size_t kRules = 1'000'000;
  constexpr std::size_t kCalls = 3;
  const std::vector<std::string> rules = bench_rules(kRules);
  vorl::CompactJsonWriter json;
  json.begin_array();
  for (const std::string& rule : rules) json.string_value(rule);
  json.end_array();
  const std::string text = std::move(json).take();
  RawSha256 raw;
  if (vorl::hash_rules(rules) != vorl::to_hex(raw(text.data(), text.size()))) fail("genome hash differs");

  auto ours = [&](int) {
    return seconds_for([&] {
      for (std::size_t i = 0; i < kCalls; ++i) g_sink = static_cast<std::uint8_t>(vorl::hash_rules(rules)[0]);
    });
  };
  auto reference = [&](int) {
    return seconds_for([&] {
      for (std::size_t i = 0; i < kCalls; ++i) g_sink = raw(text.data(), text.size())[0];
    });
  };
  std::printf("genome seal: %zu rules, %zu bytes of JSON\n", kRules, text.size());
  print("hash_rules, 10^6 rules / sha256 of the JSON", compare(kCalls, ours, reference));
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  auto wanted = [&](std::string_view name) {
    if (argc == 1) return true;
    for (int i = 1; i < argc; ++i) {
      if (name == argv[i]) return true;
    }
    return false;
  };
  if (wanted("audit")) bench_audit();
  if (wanted("action")) bench_action_hash();
  if (wanted("seal")) bench_genome_seal();
  return 0;
}
