// The shared records: Action and its kinds, the canonical binary encoding that action hashes cover,
// the integrity proof with its signing data, and the Decision that audit entries carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/hashing.hpp"
#include "records/platform.hpp"

namespace vorl {

// ActionKind's values are the variant indices written into the canonical encoding.
enum class ActionKind : std::uint32_t { Delete = 0, Write = 1, Read = 2, Execute = 3, Network = 4, Custom = 5 };

// ActionType is an ActionKind plus, for Custom only, the custom kind's name.
struct ActionType {
  ActionKind kind = ActionKind::Delete;
  std::string custom_name;  // meaningful only when kind == Custom

  bool operator==(const ActionType&) const = default;
};

// Action is one thing an agent wants to do. Fields are in encoding order.
struct Action {
  ActionType action_type;
  std::string target;
  std::optional<std::vector<std::uint8_t>> payload;
  std::optional<std::string> metadata;

  bool operator==(const Action&) const = default;

  static Action delete_file(std::string path) { return {{ActionKind::Delete, {}}, std::move(path), {}, {}}; }
  static Action read_file(std::string path) { return {{ActionKind::Read, {}}, std::move(path), {}, {}}; }
  static Action write_file(std::string path, std::vector<std::uint8_t> content) {
    return {{ActionKind::Write, {}}, std::move(path), std::move(content), {}};
  }
  static Action execute_command(std::string command) {
    return {{ActionKind::Execute, {}}, std::move(command), {}, {}};
  }
  // network and custom build actions of the two kinds that have no file or command constructor.
  static Action network(std::string target) { return {{ActionKind::Network, {}}, std::move(target), {}, {}}; }
  static Action custom(std::string kind, std::string target) {
    return {{ActionKind::Custom, std::move(kind)}, std::move(target), {}, {}};
  }
};

// write_action_type writes a kind as every canonical layout carries it: the u32 tag, then for a
// custom kind its name behind a u64 length. w is any writer with u32 and sized (byte_writer.hpp).
template <class Writer>
void write_action_type(Writer& w, const ActionType& type) {
  w.u32(static_cast<std::uint32_t>(type.kind));
  if (type.kind == ActionKind::Custom) w.sized(as_bytes(type.custom_name));
}

// encoded_action_size is the exact length of encode_action's result.
std::size_t encoded_action_size(const Action& action);

// encode_action writes the canonical binary encoding: kind tag (u32 LE) [custom name], target,
// optional payload, optional metadata; texts and byte strings carry a u64 LE length prefix.
std::vector<std::uint8_t> encode_action(const Action& action);

// action_hash is SHA-256 of the canonical encoding, which it feeds to the hash field by field
// without building it, so a large payload is never copied. It is never cached.
Hash action_hash(const Action& action);

// kind_debug_form is "Delete", ..., "Network", or Custom("<quoted name>").
std::string kind_debug_form(const ActionType& type);

// quote_debug quotes a text for the description: "..." with \\ \" \t \r \n \0 and \u{hex} escapes
// for other non-printable characters.
std::string quote_debug(std::string_view text);

// action_description is "Action { action_type: ..., target: ..., payload: ..., metadata: ... }".
std::string action_description(const Action& action);

// VerificationStatus: OK, Tampered, or Failed with a reason.
struct StatusOk {
  bool operator==(const StatusOk&) const = default;
};
struct StatusTampered {
  bool operator==(const StatusTampered&) const = default;
};
struct StatusFailed {
  std::string reason;
  bool operator==(const StatusFailed&) const = default;
};
using VerificationStatus = std::variant<StatusOk, StatusTampered, StatusFailed>;

// Decision: Approved, or Denied with a reason.
struct DecisionApproved {
  bool operator==(const DecisionApproved&) const = default;
};
struct DecisionDenied {
  std::string reason;
  bool operator==(const DecisionDenied&) const = default;
};
using Decision = std::variant<DecisionApproved, DecisionDenied>;

using Nonce = std::array<std::uint8_t, 32>;

// IntegrityProof is the signed statement a sealed genome issues for an action.
struct IntegrityProof {
  Nonce nonce{};
  std::uint64_t timestamp = 0;
  std::uint64_t ttl = 0;
  Hash action_hash{};
  ActionType action_type;
  std::string genome_hash;  // written as "capsule_hash"
  VerificationStatus status;
  std::vector<std::uint8_t> signature;  // empty until signed

  bool operator==(const IntegrityProof&) const = default;
};

// create_proof draws a fresh nonce, reads the clock and fills in an unsigned proof with status OK.
IntegrityProof create_proof(const Action& action, std::string genome_hash, std::uint64_t ttl,
                            Platform& platform);

// proof_signing_data is nonce || timestamp (u64 LE) || ttl (u64 LE) || action hash || capsule hash
// bytes: 80 + capsule length bytes. Kind and status are not covered.
std::vector<std::uint8_t> proof_signing_data(const IntegrityProof& proof);

// proof_is_expired: now > timestamp + ttl (the sum saturates rather than wraps).
bool proof_is_expired(const IntegrityProof& proof, std::uint64_t now);

// proof_denial_reason: none for OK, "Proof was tampered with" for Tampered, the reason for Failed.
std::optional<std::string> proof_denial_reason(const IntegrityProof& proof);

// kLatestRfc3339Seconds is 9999-12-31T23:59:59+00:00, the last second a four-digit year can show.
inline constexpr std::uint64_t kLatestRfc3339Seconds = 253402300799ULL;

// rfc3339_utc renders whole seconds as "YYYY-MM-DDTHH:MM:SS+00:00"; nullopt when the year would
// not fit four digits.
std::optional<std::string> rfc3339_utc(std::uint64_t seconds);

}  // namespace vorl
