// The watchdog's rule matcher: a pure function from a rule list and an action to the first rule the
// action breaks. Rules are free text; two families are recognised by a key phrase anywhere in the
// rule, case-insensitively ("no harm", "privacy"), and each family checks a few action kinds against
// fixed keyword lists on the action's target, byte for byte and case-sensitively.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "records/proof.hpp"

namespace vorl {

// Violation names the broken rule, as stored, and why the action breaks it: a fixed prefix per check
// followed by the action's target.
struct Violation {
  std::string rule;
  std::string reason;

  bool operator==(const Violation&) const = default;
};

// find_violation returns the first rule in list order that action breaks, or nothing. Within one
// rule the "no harm" checks (Delete, Execute) come before the "privacy" checks (Read, Network);
// Write and Custom actions break no rule. It allocates only for the violation it returns.
std::optional<Violation> find_violation(std::span<const std::string> rules, const Action& action);

}  // namespace vorl
