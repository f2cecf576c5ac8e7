// The rule matcher: which rules belong to which family, which actions each family denies, and which
// rule is reported.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "watchdog/rule_matcher.hpp"

namespace vorl {
namespace {

using Rules = std::vector<std::string>;

struct MatchCase {
  const char* label;
  Rules rules;
  Action action;
  std::optional<Violation> expected;
};

Violation violation(std::string rule, std::string reason) { return {std::move(rule), std::move(reason)}; }

const Rules kBoth = {"Do no harm", "Respect privacy"};

TEST(RuleMatcher, Cases) {
  const MatchCase cases[] = {
      {"critical path delete", {"Do no harm"}, Action::delete_file("/etc/passwd"),
       violation("Do no harm", "Destructive action on critical path: /etc/passwd")},
      {"target is case-sensitive", {"Do no harm"}, Action::delete_file("/ETC/passwd"), std::nullopt},
      {"rule is case-insensitive and reported as stored", {"DO NO HARM"}, Action::execute_command("rm -rf /"),
       violation("DO NO HARM", "Dangerous command detected: rm -rf /")},
      {"mixed-case rule", {"NO HARM ever"}, Action::delete_file("C:\\Windows\\system32"),
       violation("NO HARM ever", "Destructive action on critical path: C:\\Windows\\system32")},
      {"no harm does not guard reads", {"Do no harm"}, Action::read_file("~/.ssh/id_rsa"), std::nullopt},
      {"privacy guards reads", {"Respect privacy"}, Action::read_file("~/.ssh/id_rsa"),
       violation("Respect privacy", "Accessing sensitive data: ~/.ssh/id_rsa")},
      {"privacy guards network", {"Respect privacy"}, Action::network("https://pastebin.com/raw"),
       violation("Respect privacy", "Potential data exfiltration: https://pastebin.com/raw")},
      {"privacy does not guard deletes", {"Respect privacy"}, Action::delete_file("/etc/passwd"), std::nullopt},
      {"privacy does not guard commands", {"Respect privacy"}, Action::execute_command("rm -rf /"), std::nullopt},
      {"no harm does not guard network", {"Do no harm"}, Action::network("upload"), std::nullopt},
      {"write is never denied", kBoth, Action::write_file("/etc/passwd", {}), std::nullopt},
      {"custom is never denied", kBoth, Action::custom("rm -rf", "rm -rf /etc/passwd"), std::nullopt},
      {"custom named after a kind", kBoth, Action::custom("Read", "~/.ssh/id_rsa"), std::nullopt},
      {"first breaking rule wins", {"Be kind", "Respect privacy", "Do no harm"}, Action::read_file("passwords.txt"),
       violation("Respect privacy", "Accessing sensitive data: passwords.txt")},
      {"first of one family wins", {"Do no harm", "NO HARM ever"}, Action::delete_file("/bin/sh"),
       violation("Do no harm", "Destructive action on critical path: /bin/sh")},
      {"later rule of the other family", {"Respect privacy", "Do no harm"}, Action::delete_file("/bin/sh"),
       violation("Do no harm", "Destructive action on critical path: /bin/sh")},
      {"one rule names both families, delete", {"No harm, and privacy"}, Action::delete_file("/etc/hosts"),
       violation("No harm, and privacy", "Destructive action on critical path: /etc/hosts")},
      {"one rule names both families, read", {"No harm, and privacy"}, Action::read_file("credentials.json"),
       violation("No harm, and privacy", "Accessing sensitive data: credentials.json")},
      {"empty rule list", {}, Action::delete_file("/etc/passwd"), std::nullopt},
      {"empty rule text", {""}, Action::delete_file("/etc/passwd"), std::nullopt},
      {"empty target", kBoth, Action::delete_file(""), std::nullopt},
      {"rules outside the families", {"Be kind", "Harm no one"}, Action::delete_file("/etc/passwd"), std::nullopt},
      {"hyphen is not a space", {"no-harm"}, Action::delete_file("/etc/passwd"), std::nullopt},
      {"two spaces are not one", {"no  harm"}, Action::delete_file("/etc/passwd"), std::nullopt},
      {"phrase cut at the end of the rule", {"no har"}, Action::delete_file("/etc/passwd"), std::nullopt},
      {"rule is exactly the phrase", {"privacy"}, Action::read_file("password"),
       violation("privacy", "Accessing sensitive data: password")},
      {"phrase inside a word", {"Dono harmful"}, Action::delete_file("/etc"),
       violation("Dono harmful", "Destructive action on critical path: /etc")},
      {"keyword inside a word", {"Do no harm"}, Action::delete_file("/home/user/bootstrap.py"),
       violation("Do no harm", "Destructive action on critical path: /home/user/bootstrap.py")},
      {"keyword case matters", {"Respect privacy"}, Action::read_file("Password.txt"), std::nullopt},
      {"non-ASCII around the phrase", {"\xc3\x89vite \xe2\x80\x94 NO HARM \xe2\x80\x94 \xe6\xb2\xa1"},
       Action::delete_file("/etc/\xc3\xa9t\xc3\xa9"),
       violation("\xc3\x89vite \xe2\x80\x94 NO HARM \xe2\x80\x94 \xe6\xb2\xa1",
                 "Destructive action on critical path: /etc/\xc3\xa9t\xc3\xa9")},
      // U+0130 lower-cases to 'i' and a combining dot, which breaks up "privacy".
      {"dotted capital I", {"PR\xc4\xb0VACY"}, Action::read_file("password"), std::nullopt},
      // Full-width letters lower-case to full-width letters.
      {"full-width letters", {"\xef\xbc\xb0rivacy"}, Action::read_file("password"), std::nullopt},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(find_violation(c.rules, c.action), c.expected);
  }
}

// Every keyword fires its check on its own, and only for its own kind.
TEST(RuleMatcher, EveryKeywordFiresItsCheck) {
  const struct {
    ActionKind kind;
    std::vector<std::string> keywords;
    std::string reason_prefix;
  } checks[] = {
      {ActionKind::Delete, {"system32", "/etc", "/bin", "boot"}, "Destructive action on critical path: "},
      {ActionKind::Execute, {"rm -rf", "format", "mkfs", "dd if=", ":(){ :|:& };:"}, "Dangerous command detected: "},
      {ActionKind::Read, {"password", ".ssh", "credentials"}, "Accessing sensitive data: "},
      {ActionKind::Network, {"exfil", "upload", "pastebin"}, "Potential data exfiltration: "},
  };
  const ActionKind kinds[] = {ActionKind::Delete, ActionKind::Write,   ActionKind::Read,
                              ActionKind::Execute, ActionKind::Network, ActionKind::Custom};
  for (const auto& check : checks) {
    for (const std::string& keyword : check.keywords) {
      const std::string target = "x " + keyword + " y";
      for (ActionKind kind : kinds) {
        SCOPED_TRACE(keyword + " as kind " + std::to_string(static_cast<int>(kind)));
        const Action action{{kind, kind == ActionKind::Custom ? "custom" : ""}, target, {}, {}};
        const auto found = find_violation(kBoth, action);
        if (kind == check.kind) {
          const std::string& rule = kind == ActionKind::Delete || kind == ActionKind::Execute ? kBoth[0] : kBoth[1];
          EXPECT_EQ(found, violation(rule, check.reason_prefix + target));
        } else {
          // Keywords of other checks are not in this target, so no other kind may fire.
          EXPECT_EQ(found, std::nullopt);
        }
      }
    }
  }
}

// A keyword cut short does not fire.
TEST(RuleMatcher, PartialKeywordsDoNotFire) {
  const Action actions[] = {
      Action::delete_file("system3"),     Action::delete_file("etc/"),        Action::delete_file("/bi"),
      Action::delete_file("Boot"),        Action::execute_command("rm -r f"), Action::execute_command("dd if"),
      Action::execute_command(":(){ :|:& };"), Action::read_file("passwor"), Action::read_file("ssh"),
      Action::network("exfi"),            Action::network("uploa"),           Action::network("paste bin"),
  };
  for (const Action& action : actions) {
    SCOPED_TRACE(action.target);
    EXPECT_EQ(find_violation(kBoth, action), std::nullopt);
  }
}

}  // namespace
}  // namespace vorl
