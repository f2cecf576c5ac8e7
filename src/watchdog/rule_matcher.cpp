#include "watchdog/rule_matcher.hpp"

#include <array>
#include <string_view>

namespace vorl {
namespace {

// A check fires when the action's target contains one of its keywords.
struct Check {
  std::string_view reason_prefix;
  std::span<const std::string_view> keywords;
};

constexpr std::array<std::string_view, 4> kCriticalPaths = {"system32", "/etc", "/bin", "boot"};
constexpr std::array<std::string_view, 5> kDangerousCommands = {"rm -rf", "format", "mkfs", "dd if=",
                                                                ":(){ :|:& };:"};
constexpr std::array<std::string_view, 3> kSensitiveData = {"password", ".ssh", "credentials"};
constexpr std::array<std::string_view, 3> kExfiltration = {"exfil", "upload", "pastebin"};

constexpr Check kDestructiveDelete{"Destructive action on critical path: ", kCriticalPaths};
constexpr Check kDangerousExecute{"Dangerous command detected: ", kDangerousCommands};
constexpr Check kSensitiveRead{"Accessing sensitive data: ", kSensitiveData};
constexpr Check kExfiltrationNetwork{"Potential data exfiltration: ", kExfiltration};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// contains_lowercased reports whether the lower-cased text contains phrase, a lower-case ASCII key
// phrase, comparing in place rather than lower-casing a copy.
//
// ASCII lower-casing finds exactly the matches that full Unicode lower-casing would. A non-ASCII
// character stays non-ASCII under lower-casing (its UTF-8 bytes are all >= 0x80 and never equal a
// phrase byte) with two exceptions: U+212A KELVIN SIGN becomes 'k', which no key phrase contains, and
// U+0130 becomes 'i' followed by U+0307, so that 'i' is never followed by the 'v' that "privacy"
// needs after it.
bool contains_lowercased(std::string_view text, std::string_view phrase) {
  for (std::size_t start = 0; start + phrase.size() <= text.size(); ++start) {
    std::size_t i = 0;
    while (i < phrase.size() && ascii_lower(text[start + i]) == phrase[i]) ++i;
    if (i == phrase.size()) return true;
  }
  return false;
}

bool fires(const Check& check, std::string_view target) {
  for (std::string_view keyword : check.keywords) {
    if (target.find(keyword) != std::string_view::npos) return true;
  }
  return false;
}

// no_harm_check and privacy_check give the check each family applies to an action kind, if any.
const Check* no_harm_check(ActionKind kind) {
  if (kind == ActionKind::Delete) return &kDestructiveDelete;
  if (kind == ActionKind::Execute) return &kDangerousExecute;
  return nullptr;
}

const Check* privacy_check(ActionKind kind) {
  if (kind == ActionKind::Read) return &kSensitiveRead;
  if (kind == ActionKind::Network) return &kExfiltrationNetwork;
  return nullptr;
}

}  // namespace

std::optional<Violation> find_violation(std::span<const std::string> rules, const Action& action) {
  const Check* no_harm = no_harm_check(action.action_type.kind);
  const Check* privacy = privacy_check(action.action_type.kind);
  if (no_harm == nullptr && privacy == nullptr) return std::nullopt;
  // An action has one kind, so at most one of the two checks exists and its result is the same for
  // every rule of its family: test the target once.
  const Check* check = no_harm != nullptr ? no_harm : privacy;
  if (!fires(*check, action.target)) return std::nullopt;
  const std::string_view phrase = no_harm != nullptr ? "no harm" : "privacy";
  for (const std::string& rule : rules) {
    if (contains_lowercased(rule, phrase)) return Violation{rule, std::string(check->reason_prefix) + action.target};
  }
  return std::nullopt;
}

}  // namespace vorl
