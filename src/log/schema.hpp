// The evidence log's serialised records, each described once: its fields, their kinds and their
// order. The JSON writer (writer.hpp) and the strict reader (reader_engine.hpp) are both derived
// from these descriptions, so a new record type is one description here plus its conversions.
//
// A record is written as an object with its keys in field order; the reader also takes the array
// form, the values of the fields marked in_array in that order. A variant (an enumeration whose
// alternatives may carry data) is written as its alternative's name, or as {"Name": data} for an
// alternative that carries data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "log/entry.hpp"
#include "records/proof.hpp"

namespace vorl::schema {

// Presence says when the writer writes a field: always (an absent optional value as null), or only
// when it holds a value.
enum class Presence { Always, WhenPresent };

// Field describes one member of a record R: its key, the member, whether the object form must give
// it, whether the array form holds it, when it is written, and, for a time in seconds that must be
// shown as a date, that bound.
template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;

  std::string_view name;
  T R::*member;
  bool required = true;
  bool in_array = true;
  Presence presence = Presence::Always;
  bool date_seconds = false;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view name, T R::*member) {
  return {name, member};
}

// optional: the object form may leave it out (it reads as absent).
template <class R, class T>
constexpr Field<R, T> optional(std::string_view name, T R::*member) {
  return {name, member, false};
}

// date: a required time in seconds, no later than the last second an RFC 3339 date can show.
template <class R>
constexpr Field<R, std::uint64_t> date(std::string_view name, std::uint64_t R::*member) {
  return {name, member, true, true, Presence::Always, true};
}

// object_only: an optional key that came later than the others: only the object form has it, and
// it is written only when present, so that the array form and older readers are unchanged.
template <class R, class T>
constexpr Field<R, T> object_only(std::string_view name, T R::*member) {
  return {name, member, false, false, Presence::WhenPresent};
}

// Record<R> describes a record: kWhat (what the reader expects, in its messages) and kFields.
template <class R>
struct Record;

// Variant<V> describes an enumeration: kWhat, kNames of its alternatives in tag order, which of them
// carry data (of type Data), which alternative a value is, and how a value becomes alternative i.
template <class V>
struct Variant;

// List<R> describes a JSON array of records R as a document's root: kWhat and the noun that names
// one of its items in the reader's messages.
template <class R>
struct List;

template <>
struct Record<Action> {
  static constexpr std::string_view kWhat = "an action (an object, or an array of its 4 values)";
  static constexpr auto kFields = std::tuple{
      required("action_type", &Action::action_type),
      required("target", &Action::target),
      optional("payload", &Action::payload),
      optional("metadata", &Action::metadata),
  };
};

template <>
struct Record<IntegrityProof> {
  static constexpr std::string_view kWhat = "an integrity proof (an object, or an array of its 8 values)";
  static constexpr auto kFields = std::tuple{
      required("nonce", &IntegrityProof::nonce),
      date("timestamp", &IntegrityProof::timestamp),
      required("ttl", &IntegrityProof::ttl),
      required("action_hash", &IntegrityProof::action_hash),
      required("action_type", &IntegrityProof::action_type),
      required("capsule_hash", &IntegrityProof::genome_hash),
      required("status", &IntegrityProof::status),
      required("signature", &IntegrityProof::signature),
  };
};

template <>
struct Record<DecisionDenied> {
  static constexpr std::string_view kWhat = "a denial (an object with a \"reason\", or an array of its 1 value)";
  static constexpr auto kFields = std::tuple{required("reason", &DecisionDenied::reason)};
};

template <>
struct Record<AuditEntry> {
  static constexpr std::string_view kWhat = "an audit entry (an object, or an array of its 8 values)";
  static constexpr auto kFields = std::tuple{
      required("index", &AuditEntry::index),
      required("timestamp", &AuditEntry::timestamp),
      required("action", &AuditEntry::action),
      required("proof", &AuditEntry::proof),
      required("decision", &AuditEntry::decision),
      required("prev_hash", &AuditEntry::prev_hash),
      required("current_hash", &AuditEntry::current_hash),
      required("signature", &AuditEntry::signature),
      object_only("signer", &AuditEntry::signer),
  };
};

template <>
struct List<AuditEntry> {
  static constexpr std::string_view kWhat = "a JSON array of audit entries";
  static constexpr std::string_view kItem = "entry";
};

template <>
struct Variant<ActionType> {
  using Data = std::string;
  static constexpr std::string_view kWhat =
      "an action type (\"Delete\", \"Write\", \"Read\", \"Execute\", \"Network\" or {\"Custom\": name})";
  static constexpr std::array<std::string_view, 6> kNames{"Delete", "Write", "Read", "Execute", "Network", "Custom"};
  static constexpr bool has_data(std::size_t i) { return i == 5; }
  static std::size_t which(const ActionType& type) { return static_cast<std::size_t>(type.kind); }
  static const Data* data(const ActionType& type) { return type.kind == ActionKind::Custom ? &type.custom_name : nullptr; }
  static Data* choose(ActionType& type, std::size_t i) {
    type.kind = static_cast<ActionKind>(i);
    type.custom_name.clear();
    return i == 5 ? &type.custom_name : nullptr;
  }
};

template <>
struct Variant<VerificationStatus> {
  using Data = std::string;
  static constexpr std::string_view kWhat = "a status (\"OK\", \"Tampered\" or {\"Failed\": reason})";
  static constexpr std::array<std::string_view, 3> kNames{"OK", "Tampered", "Failed"};
  static constexpr bool has_data(std::size_t i) { return i == 2; }
  static std::size_t which(const VerificationStatus& status) { return status.index(); }
  static const Data* data(const VerificationStatus& status) {
    const auto* failed = std::get_if<StatusFailed>(&status);
    return failed ? &failed->reason : nullptr;
  }
  static Data* choose(VerificationStatus& status, std::size_t i) {
    switch (i) {
      case 0: status = StatusOk{}; return nullptr;
      case 1: status = StatusTampered{}; return nullptr;
      default: return &status.emplace<StatusFailed>().reason;
    }
  }
};

template <>
struct Variant<Decision> {
  using Data = DecisionDenied;
  static constexpr std::string_view kWhat = "a decision (\"Approved\" or {\"Denied\": {\"reason\": text}})";
  static constexpr std::array<std::string_view, 2> kNames{"Approved", "Denied"};
  static constexpr bool has_data(std::size_t i) { return i == 1; }
  static std::size_t which(const Decision& decision) { return decision.index(); }
  static const Data* data(const Decision& decision) { return std::get_if<DecisionDenied>(&decision); }
  static Data* choose(Decision& decision, std::size_t i) {
    if (i == 0) {
      decision = DecisionApproved{};
      return nullptr;
    }
    return &decision.emplace<DecisionDenied>();
  }
};

template <class T>
concept IsRecord = requires { Record<T>::kFields; };

template <class T>
concept IsVariant = requires { Variant<T>::kNames; };

template <class T>
concept IsList = requires { List<T>::kWhat; };

}  // namespace vorl::schema
