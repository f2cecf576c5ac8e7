/*
 * Tests reading audit logs: parse_audit_log turns a JSON array of entries into AuditEntry values,
 * parse_proof_json reads one IntegrityProof, load_audit_log reads a file, and AuditLogError
 * renders its messages. Log texts are built from default member lists by object_json, so each test
 * states only what it changes, and default_entry is the AuditEntry those defaults describe.
 * Refusal cases mark the fault with '@'; unmark removes the marker and works out the line and
 * column the message must end with. A compact JSON writer produces a varied log that must read
 * back entry for entry.
 */
#include "log/entry.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/compact_json.hpp"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Every Parse error message starts with this text, followed by the path to the fault.
constexpr std::string_view kParsePrefix = "Serialization error in audit log: ";

// ---- Building log texts -------------------------------------------------------------------------

// bytes_json writes n byte values 0, 1, 2, ... as a JSON array.
std::string bytes_json(std::size_t n) {
  std::string out = "[";
  // bytes_json(3) is "[0,1,2]"; values wrap past 255, so a longer array starts again at 0.
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i % 256);
  return out + "]";
}

// mark_last puts the location marker '@' before the last character of json.
std::string mark_last(std::string json) {
  // The marker goes before the closing bracket, where a fault in the count of an array's values is
  // located.
  json.insert(json.size() - 1, "@");
  return json;
}

// Members of an object in writing order; a value of nullopt leaves the member out.
using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

// object_json writes defaults with changes applied: a change replaces the member of its name, or
// is appended when no default has that name.
std::string object_json(Members members, const Members& changes) {
  for (const auto& change : changes) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == change.first; });
    // A change whose value is nullopt turns the default member into nullopt, which the loop below
    // skips, so the change removes the member.
    if (it != members.end()) it->second = change.second;
    else members.push_back(change);
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (!value) continue;
    // A size above 1 means a member already follows the '{', so a comma is needed.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + *value;
  }
  return out + "}";
}

std::string action_json(const Members& changes = {}) {
  // These defaults match default_entry's action: Write on /tmp/a, payload bytes 104 and 105, and
  // metadata "m".
  return object_json({{"action_type", "\"Write\""}, {"target", "\"/tmp/a\""}, {"payload", "[104,105]"},
                      {"metadata", "\"m\""}},
                     changes);
}

std::string proof_json(const Members& changes = {}) {
  // The arrays of 32, 32 and 64 values match counting_hash, counting_hash and counting_bytes(64)
  // in default_entry; the proof's genome hash is written under the key capsule_hash.
  return object_json({{"nonce", bytes_json(32)},
                      {"timestamp", "1700000000"},
                      {"ttl", "60"},
                      {"action_hash", bytes_json(32)},
                      {"action_type", "\"Write\""},
                      {"capsule_hash", "\"c0ffee\""},
                      {"status", "\"OK\""},
                      {"signature", bytes_json(64)}},
                     changes);
}

Members entry_members() {
  // The order here is also the order of an entry's array form, which entry_array_json relies on,
  // and the order in which missing keys are listed.
  return {{"index", "7"},
          {"timestamp", "1700000001"},
          {"action", action_json()},
          {"proof", proof_json()},
          {"decision", "\"Approved\""},
          {"prev_hash", bytes_json(32)},
          {"current_hash", bytes_json(32)},
          {"signature", bytes_json(64)}};
}

std::string entry_json(const Members& changes = {}) { return object_json(entry_members(), changes); }

// entry_array_json writes the first n values of the default entry as its array form.
std::string entry_array_json(std::size_t n) {
  Members members = entry_members();
  std::string out = "[";
  // Values start again from the first member when n exceeds 8, so entry_array_json(9) ends with a
  // second index.
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + members[i % members.size()].second.value();
  return out + "]";
}

std::string log_of(std::string_view entry) { return "[" + std::string(entry) + "]"; }

// ---- Checking entries ---------------------------------------------------------------------------

Hash counting_hash() {
  Hash hash{};
  // The bytes 0 to 31 equal what bytes_json(32) writes.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i);
  return hash;
}

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// Fields are compared one at a time, so a failure names the field that differs.
void expect_same_entry(const AuditEntry& actual, const AuditEntry& expected) {
  EXPECT_EQ(actual.index, expected.index);
  EXPECT_EQ(actual.timestamp, expected.timestamp);
  EXPECT_EQ(actual.action.action_type, expected.action.action_type);
  EXPECT_EQ(actual.action.target, expected.action.target);
  EXPECT_EQ(actual.action.payload, expected.action.payload);
  EXPECT_EQ(actual.action.metadata, expected.action.metadata);
  EXPECT_EQ(actual.proof.nonce, expected.proof.nonce);
  EXPECT_EQ(actual.proof.timestamp, expected.proof.timestamp);
  EXPECT_EQ(actual.proof.ttl, expected.proof.ttl);
  EXPECT_EQ(actual.proof.action_hash, expected.proof.action_hash);
  EXPECT_EQ(actual.proof.action_type, expected.proof.action_type);
  EXPECT_EQ(actual.proof.genome_hash, expected.proof.genome_hash);
  EXPECT_EQ(actual.proof.status, expected.proof.status);
  EXPECT_EQ(actual.proof.signature, expected.proof.signature);
  EXPECT_EQ(actual.decision, expected.decision);
  EXPECT_EQ(actual.prev_hash, expected.prev_hash);
  EXPECT_EQ(actual.current_hash, expected.current_hash);
  EXPECT_EQ(actual.signature, expected.signature);
  EXPECT_EQ(actual.signer, expected.signer);
}

// default_entry is what entry_json() describes.
AuditEntry default_entry() {
  // Keep this in step with entry_members, action_json and proof_json, since each field is the
  // value those texts parse to; signer keeps its default because the default texts have no signer
  // key.
  AuditEntry entry;
  entry.index = 7;
  entry.timestamp = 1700000001;
  entry.action = {{ActionKind::Write, {}}, "/tmp/a", std::vector<std::uint8_t>{104, 105}, "m"};
  entry.proof.nonce = counting_hash();
  entry.proof.timestamp = 1700000000;
  entry.proof.ttl = 60;
  entry.proof.action_hash = counting_hash();
  entry.proof.action_type = {ActionKind::Write, {}};
  entry.proof.genome_hash = "c0ffee";
  entry.proof.status = StatusOk{};
  entry.proof.signature = counting_bytes(64);
  entry.decision = DecisionApproved{};
  entry.prev_hash = counting_hash();
  entry.current_hash = counting_hash();
  entry.signature = counting_bytes(64);
  return entry;
}

// write_entry writes an entry in object form with the project's compact JSON writer.
void write_bytes(CompactJsonWriter& w, std::span<const std::uint8_t> bytes) {
  w.begin_array();
  for (std::uint8_t b : bytes) w.uint_value(b);
  w.end_array();
}

void write_action_type(CompactJsonWriter& w, const ActionType& type) {
  // Every kind but Custom is a bare string from kind_debug_form; Custom becomes a single-key
  // object holding its name.
  if (type.kind != ActionKind::Custom) return w.string_value(kind_debug_form(type));
  w.begin_object();
  w.key("Custom");
  w.string_value(type.custom_name);
  w.end_object();
}

// write_entry writes keys in entry_members' order and writes no signer. Status is "OK", "Tampered"
// or {"Failed": reason}, and the decision is "Approved" or {"Denied": {"reason": text}}.
void write_entry(CompactJsonWriter& w, const AuditEntry& e) {
  w.begin_object();
  w.key("index"), w.uint_value(e.index);
  w.key("timestamp"), w.uint_value(e.timestamp);
  w.key("action"), w.begin_object();
  w.key("action_type"), write_action_type(w, e.action.action_type);
  w.key("target"), w.string_value(e.action.target);
  w.key("payload");
  e.action.payload ? write_bytes(w, *e.action.payload) : w.null_value();
  w.key("metadata");
  e.action.metadata ? w.string_value(*e.action.metadata) : w.null_value();
  w.end_object();
  w.key("proof"), w.begin_object();
  w.key("nonce"), write_bytes(w, e.proof.nonce);
  w.key("timestamp"), w.uint_value(e.proof.timestamp);
  w.key("ttl"), w.uint_value(e.proof.ttl);
  w.key("action_hash"), write_bytes(w, e.proof.action_hash);
  w.key("action_type"), write_action_type(w, e.proof.action_type);
  // The genome hash goes under the key capsule_hash, the key the parser reads it from.
  w.key("capsule_hash"), w.string_value(e.proof.genome_hash);
  w.key("status");
  if (std::holds_alternative<StatusOk>(e.proof.status)) w.string_value("OK");
  else if (std::holds_alternative<StatusTampered>(e.proof.status)) w.string_value("Tampered");
  else w.begin_object(), w.key("Failed"), w.string_value(std::get<StatusFailed>(e.proof.status).reason), w.end_object();
  w.key("signature"), write_bytes(w, e.proof.signature);
  w.end_object();
  w.key("decision");
  if (std::holds_alternative<DecisionApproved>(e.decision)) {
    w.string_value("Approved");
  } else {
    w.begin_object(), w.key("Denied"), w.begin_object(), w.key("reason");
    w.string_value(std::get<DecisionDenied>(e.decision).reason);
    w.end_object(), w.end_object();
  }
  w.key("prev_hash"), write_bytes(w, e.prev_hash);
  w.key("current_hash"), write_bytes(w, e.current_hash);
  w.key("signature"), write_bytes(w, e.signature);
  w.end_object();
}

// varied_entries covers every kind of value an entry can hold.
std::vector<AuditEntry> varied_entries() {
  // There are three copies of the default entry, each then given edge values.
  std::vector<AuditEntry> entries(3, default_entry());
  entries[0].index = 0;
  // Entry 0 has non-ASCII text, quotes and a backslash in the target, Tampered status and an empty
  // signature.
  entries[0].action = Action::delete_file("/var/log/ünïcödé \"quoted\" \\ 😀");
  entries[0].proof.status = StatusTampered{};
  entries[0].signature.clear();
  entries[1].index = 1;
  // Entry 1 has the largest 64-bit timestamp, a Custom name holding a tab and a control character,
  // an empty target, an empty but present payload, no metadata, and reasons holding a newline and
  // quotes.
  entries[1].timestamp = 18446744073709551615u;
  entries[1].action = {{ActionKind::Custom, "deploy\ttab\x01"}, "", std::vector<std::uint8_t>{}, std::nullopt};
  entries[1].proof.action_type = {ActionKind::Custom, "deploy\ttab\x01"};
  entries[1].proof.status = StatusFailed{"bad\nline"};
  entries[1].decision = DecisionDenied{"rule \"no-rm\" matched"};
  entries[1].prev_hash = entries[0].current_hash;
  entries[2].index = 2;
  // Entry 2 has no payload, metadata ending in U+2028, a 300-value proof signature whose counting
  // values wrap past 255, and a current_hash of all 255.
  entries[2].action = {{ActionKind::Network, {}}, "10.0.0.1:443", std::nullopt, "m\u2028"};
  entries[2].proof.signature = counting_bytes(300);
  entries[2].current_hash.fill(255);
  // No hash here was computed from its entry's fields, yet the parse must accept them.
  return entries;
}

std::string varied_log_text() {
  CompactJsonWriter w;
  w.begin_array();
  for (const AuditEntry& e : varied_entries()) write_entry(w, e);
  w.end_array();
  // take() on the moved-from writer hands over the text it built.
  return std::move(w).take();
}

// ---- Parsing ------------------------------------------------------------------------------------

TEST(AuditLogParse, ReadsBackWhatTheWriterWrote) {
  // The parsed entries must equal the values the writer was given, field by field.
  auto parsed = parse_audit_log(varied_log_text());
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::vector<AuditEntry> expected = varied_entries();
  ASSERT_EQ(parsed->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_entry((*parsed)[i], expected[i]);
  }
}

TEST(AuditLogParse, AcceptsEveryWrittenForm) {
  AuditEntry plain = default_entry();
  struct Case {
    const char* name;
    std::string text;
    AuditEntry expected;
  };
  // with copies the plain entry and applies one change to the copy.
  auto with = [&](auto change) {
    AuditEntry e = plain;
    change(e);
    return e;
  };
  // The skipped value holds nested arrays and objects, a negative number with an exponent, every
  // literal, string escapes and -0, so skipping must read every JSON form.
  std::string unknown_value = R"({"deep":[[[{"x":[-1.5e3,true,false,null,"\u00e9\n"]}]]],"n":-0})";
  const Case cases[] = {
      {"object form", log_of(entry_json()), plain},
      {"keys in reverse order", log_of(R"({"signature":)" + bytes_json(64) + R"(,"current_hash":)" + bytes_json(32) +
                                       R"(,"prev_hash":)" + bytes_json(32) + R"(,"decision":"Approved","proof":)" +
                                       proof_json() + R"(,"action":)" + action_json() +
                                       R"(,"timestamp":1700000001,"index":7})"),
       plain},
      {"entry as an array of its 8 values", log_of(entry_array_json(8)), plain},
      {"action, proof and denial as arrays",
       log_of(entry_json({{"action", R"(["Write","/tmp/a",[104,105],"m"])"},
                          {"proof", "[" + bytes_json(32) + ",1700000000,60," + bytes_json(32) + R"(,"Write","c0ffee","OK",)" +
                                        bytes_json(64) + "]"},
                          {"decision", R"({"Denied":["why"]})"}})),
       with([](AuditEntry& e) { e.decision = DecisionDenied{"why"}; })},
      {"unknown keys with any value are skipped",
       log_of(entry_json({{"zzz", unknown_value},
                          {"action", action_json({{"extra", unknown_value}})},
                          {"proof", proof_json({{"extra", "[]"}})},
                          {"decision", R"({"Denied":{"note":{},"reason":"r","more":1e300}})"}})),
       with([](AuditEntry& e) { e.decision = DecisionDenied{"r"}; })},
      {"missing payload and metadata are null",
       log_of(entry_json({{"action", R"({"target":"/tmp/a","action_type":"Write"})"}})),
       with([](AuditEntry& e) { e.action.payload.reset(), e.action.metadata.reset(); })},
      {"null payload and metadata, empty payload",
       log_of(entry_json({{"action", R"({"action_type":"Write","target":"/tmp/a","payload":[],"metadata":null})"}})),
       with([](AuditEntry& e) { e.action.payload.emplace(), e.action.metadata.reset(); })},
      {"variants without data written as objects",
       log_of(entry_json({{"action", action_json({{"action_type", R"({"Read":null})"}})},
                          {"proof", proof_json({{"status", R"({"Tampered":null})"}, {"action_type", R"({"Execute":null})"}})},
                          {"decision", R"({"Approved":null})"}})),
       with([](AuditEntry& e) {
         e.action.action_type.kind = ActionKind::Read;
         e.proof.action_type.kind = ActionKind::Execute;
         e.proof.status = StatusTampered{};
       })},
      {"variants with data",
       log_of(entry_json({{"action", action_json({{"action_type", R"({"Custom":"deploy"})"}})},
                          {"proof", proof_json({{"status", R"({"Failed":"expired"})"}})}})),
       with([](AuditEntry& e) {
         e.action.action_type = {ActionKind::Custom, "deploy"};
         e.proof.status = StatusFailed{"expired"};
       })},
      {"string escapes",
       log_of(entry_json({{"action", action_json({{"target", R"("q\"b\\s\/n\n\u00e9\ud83d\ude00\u0000\b\f\r\t")"}})}})),
       with([](AuditEntry& e) { e.action.target = "q\"b\\s/n\n\u00e9\U0001F600\0\b\f\r\t"s; })},
      {"largest integers and empty signatures",
       log_of(entry_json({{"index", "18446744073709551615"}, {"timestamp", "0"}, {"signature", "[]"},
                          {"proof", proof_json({{"ttl", "18446744073709551615"}, {"signature", "[ ]"}})}})),
       with([](AuditEntry& e) {
         e.index = e.proof.ttl = 18446744073709551615u;
         e.timestamp = 0;
         e.signature.clear();
         e.proof.signature.clear();
       })},
      {"whitespace between every token", " \t[\r\n" + entry_json() + "\n]\n\n", plain},
      {"signer", log_of(entry_json({{"signer", bytes_json(32)}})),
       with([](AuditEntry& e) { e.signer = counting_hash(); })},
      {"signer before the other keys", log_of("{\"signer\":" + bytes_json(32) + "," + entry_json().substr(1)),
       with([](AuditEntry& e) { e.signer = counting_hash(); })},
      {"null signer", log_of(entry_json({{"signer", "null"}})), plain},
  };
  // Each accepted text must give exactly one entry, equal to its expected value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_audit_log(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 1u);
    expect_same_entry(parsed->front(), c.expected);
  }
}

TEST(AuditLogParse, EmptyArrayIsAnEmptyLog) {
  // Whitespace before, inside and after the empty array is accepted.
  for (std::string_view text : {"[]", " [ ] ", "[]\n", "\r\n\t[\n]\r\n"}) {
    auto parsed = parse_audit_log(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->empty());
  }
}

// A refused log: its text holds '@' just before the character the fault is reported at, and the
// description is the expected one without the location.
struct Refusal {
  const char* name;
  std::string text;
  std::string description;
};

// Unmarked is a text with its marker removed, and the location text the marker stood for.
struct Unmarked {
  std::string text;
  std::string location;
};

Unmarked unmark(std::string text) {
  // Only the first '@' is taken as the marker; a later one stays in the text.
  std::size_t marker = text.find('@');
  EXPECT_NE(marker, std::string::npos) << "no marker in " << text;
  text.erase(marker, 1);
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < marker; ++i) {
    if (text[i] == '\n') ++line, column = 1;
    else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++column;  // count characters
  }
  return {std::move(text), " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")"};
}

// expect_refusal checks the whole message, location included.
void expect_refusal(const Refusal& c) {
  SCOPED_TRACE(c.name);
  Unmarked unmarked = unmark(c.text);
  // The text is parsed without its marker, and the whole message must match to the character,
  // location included.
  auto parsed = parse_audit_log(unmarked.text);
  ASSERT_FALSE(parsed) << "accepted";
  EXPECT_TRUE(std::holds_alternative<AuditLogError::Parse>(parsed.error().kind));
  EXPECT_EQ(parsed.error().message(), std::string(kParsePrefix) + c.description + unmarked.location);
}

TEST(AuditLogParse, RefusesMalformedDocuments) {
  // The log must start with '[' after optional whitespace. A byte-order mark or NUL before it is
  // refused, and after the closing ']' nothing but whitespace may follow. Faults between entries
  // are prefixed with the last entry read, and faults inside one with its number.
  const Refusal cases[] = {
      {"empty text", "@", "the log is empty; expected a JSON array of audit entries"},
      {"only whitespace", " \n\t@", "the log is empty; expected a JSON array of audit entries"},
      {"byte-order mark", "@\xEF\xBB\xBF[]",
       "the log starts with a byte-order mark; it must start with the JSON array of audit entries"},
      {"object instead of the array", "@{}", "expected a JSON array of audit entries, found an object"},
      {"number instead of the array", "4@2", "expected a JSON array of audit entries, found 42"},
      {"two arrays", "[] @[]", "unexpected text after the closing bracket of the log"},
      {"text after the array", "[" + entry_json() + "]\n @x", "unexpected text after the closing bracket of the log"},
      {"NUL byte after the array", "[]@\0"s, "unexpected text after the closing bracket of the log"},
      {"NUL byte before the array", "@\0[]"s, "unexpected NUL character"},
      {"NUL byte between entries", "[" + entry_json() + "@\0]"s, "after entry 0: unexpected NUL character"},
      {"cut inside an entry", "[{\"index\":7@", "entry 0: the log ends too early"},
      {"cut after an entry", "[" + entry_json() + ",\n@", "after entry 0: the log ends too early"},
      {"missing comma between entries", "[" + entry_json() + " @" + entry_json() + "]",
       "after entry 0: expected ',' or ']' after the value"},
      {"trailing comma", "[" + entry_json() + ",@]",
       "after entry 0: expected a JSON value (a string, number, object, array, true, false or null)"},
      {"entry that is a number", "[@5]", "entry 0: expected an audit entry (an object, or an array of its 8 values), found 5"},
      {"second entry that is a string", "[" + entry_json() + ",\"x@\"]",
       "entry 1: expected an audit entry (an object, or an array of its 8 values), found the string \"x\""},
      {"key without quotes", "[{@index:1}]", "entry 0: expected a key in double quotes"},
      {"missing colon", "[{\"index\" @1}]", "entry 0: index: expected ':' after the key"},
      {"missing comma between members", "[{\"index\":1 @\"timestamp\":2}]", "entry 0: expected ',' or '}' after the value"},
      {"nesting beyond the bound", "[{\"note\":" + std::string(510, '[') + "@[" + std::string(600, ']'),
       "entry 0: \"note\": arrays and objects nested more than 512 deep"},
  };
  // In the nesting case the log array and the entry object are two levels and the 510 brackets
  // bring the depth to 512, so the marked bracket would be the 513th level.
  for (const Refusal& c : cases) expect_refusal(c);
}

TEST(AuditLogParse, RefusesNumbersThatAreNotTheRequiredIntegers) {
  // u64 and byte are the shared message prefixes for 64-bit integer fields and byte values.
  const std::string u64 = "expected an integer from 0 to 18446744073709551615, found ";
  const std::string byte = "expected an integer from 0 to 255, found ";
  // A number that is read but not acceptable is located at its last character, for example the '6'
  // of 256 or the '1' of -1; other wrong values are located at the closing quote of a string, the
  // last letter of true, or the opening bracket of an array. Integral values written as 1.0 or 1e2
  // are still refused, with a message saying why.
  const Refusal cases[] = {
      {"negative index", "[{\"index\":-@1}]", "entry 0: index: " + u64 + "-1"},
      {"minus zero", "[{\"index\":-@0}]", "entry 0: index: " + u64 + "-0"},
      {"large negative", "[{\"index\":-900000000000@0}]", "entry 0: index: " + u64 + "-9000000000000"},
      {"fraction", "[{\"timestamp\":1.@5}]", "entry 0: timestamp: " + u64 + "1.5"},
      {"integral fraction", "[{\"timestamp\":1.@0}]", "entry 0: timestamp: " + u64 + "1 written with a fraction or exponent"},
      {"exponent", "[{\"index\":1e@2}]", "entry 0: index: " + u64 + "100 written with a fraction or exponent"},
      {"one beyond the largest", "[{\"index\":1844674407370955161@6}]",
       "entry 0: index: " + u64 + "18446744073709551616, beyond 18446744073709551615"},
      {"integer as a string", "[{\"index\":\"7@\"}]", "entry 0: index: " + u64 + "the string \"7\""},
      {"integer as true", "[{\"proof\":{\"ttl\":tru@e}}]", "entry 0: proof: ttl: " + u64 + "true"},
      {"decimal point without digits", "[{\"index\":1.@}]", "entry 0: index: expected a digit after the decimal point"},
      {"byte 256", "[{\"signature\":[1,25@6]}]", "entry 0: signature[1]: " + byte + "256"},
      {"byte -1", "[{\"signature\":[-@1]}]", "entry 0: signature[0]: " + byte + "-1"},
      {"byte 1.0", "[{\"prev_hash\":[0,1.@0]}]", "entry 0: prev_hash[1]: " + byte + "1 written with a fraction or exponent"},
      {"byte in the payload", "[{\"action\":{\"payload\":[30@0]}}]", "entry 0: action: payload[0]: " + byte + "300"},
      {"array inside a byte array", "[{\"signature\":[@[1]]}]", "entry 0: signature[0]: " + byte + "an array"},
      {"number too large for the reader in a skipped value", "[{\"note\":@1e400}]",
       "entry 0: \"note\": number too large to read"},
      {"proof time past what a date can show", "[{\"proof\":{\"timestamp\":25340230080@0}}]",
       "entry 0: proof: timestamp: expected a time in seconds from 0 to 253402300799 (9999-12-31T23:59:59+00:00), "
       "found 253402300800"},
  };
  for (const Refusal& c : cases) expect_refusal(c);
}

// One string or key, and one entry, cost bounded memory however long the text makes them: each is
// refused once it passes its limit, before it is held whole.
TEST(AuditLogParse, RefusesOverlongStringsKeysAndEntries) {
  // Each string and key runs ten bytes past kMaxJsonStringBytes; the messages are checked by
  // prefix and fragment because their columns are large.
  std::string long_target = "[{\"action\":{\"target\":\"" + std::string(kMaxJsonStringBytes + 10, 'x') + "\"}}]";
  std::string long_key = "[{\"" + std::string(kMaxJsonStringBytes + 10, 'k') + "\":1}]";
  std::string long_list = "[";
  long_list.reserve(kMaxEntryBytes + 100);
  while (long_list.size() < kMaxEntryBytes) long_list += "1,";
  long_list += "1]";
  std::string long_payload = "[" + entry_json({{"note", long_list}}) + "]";
  struct Case {
    const char* name;
    const std::string& text;
    std::string_view path;
    std::string_view what;
  };
  const Case cases[] = {
      {"string value", long_target, "entry 0: action: target: ",
       "a string longer than 16777216 bytes, the most a string or key may hold (line 1, column "},
      {"key", long_key, "entry 0: ", "a string longer than 16777216 bytes, the most a string or key may hold (line 1, "},
      {"entry", long_payload, "entry 0: ",
       "the entry is longer than 67108864 bytes, the most an entry may hold (line 1, column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_audit_log(c.text);
    ASSERT_FALSE(parsed);
    std::string message = parsed.error().message();
    // Only the first 200 characters are printed on failure.
    EXPECT_TRUE(message.starts_with(std::string(kParsePrefix) + std::string(c.path))) << message.substr(0, 200);
    EXPECT_NE(message.find(c.what), std::string::npos) << message.substr(0, 200);
  }
  // Just within the string limit is read.
  std::string at_limit = "[" + entry_json({{"note", "\"" + std::string(kMaxJsonStringBytes, 'n') + "\""}}) + "]";
  EXPECT_TRUE(parse_audit_log(at_limit));
}

TEST(AuditLogParse, RefusesWrongShapesAndCounts) {
  // A wrong count is found once the array has been read, so it is located at the closing bracket
  // that mark_last marks. A value of the wrong type is located at its last character, or at the
  // opening bracket of an array or object.
  const Refusal cases[] = {
      {"prev_hash of 31 bytes", "[{\"prev_hash\":" + mark_last(bytes_json(31)) + "}]",
       "entry 0: prev_hash: expected 32 byte values, found 31"},
      {"current_hash of 33 bytes", "[{\"current_hash\":" + mark_last(bytes_json(33)) + "}]",
       "entry 0: current_hash: expected 32 byte values, found 33"},
      {"nonce of 31 bytes", "[{\"proof\":{\"nonce\":" + mark_last(bytes_json(31)) + "}}]",
       "entry 0: proof: nonce: expected 32 byte values, found 31"},
      {"hash as a string", "[{\"proof\":{\"action_hash\":\"ab@\"}}]",
       "entry 0: proof: action_hash: expected an array of 32 integers from 0 to 255, found the string \"ab\""},
      {"signature as a string", "[{\"signature\":\"00@\"}]",
       "entry 0: signature: expected an array of integers from 0 to 255, found the string \"00\""},
      {"payload as a string", "[{\"action\":{\"payload\":\"hi@\"}}]",
       "entry 0: action: payload: expected null or an array of integers from 0 to 255, found the string \"hi\""},
      {"target null", "[{\"action\":{\"target\":nul@l}}]", "entry 0: action: target: expected a string, found null"},
      {"metadata a number", "[{\"action\":{\"metadata\":@5}}]", "entry 0: action: metadata: expected null or a string, found 5"},
      {"capsule hash an array", "[{\"proof\":{\"capsule_hash\":@[]}}]",
       "entry 0: proof: capsule_hash: expected a string, found an array"},
      {"action a string", "[{\"action\":\"rm@\"}]",
       "entry 0: action: expected an action (an object, or an array of its 4 values), found the string \"rm\""},
      {"entry of 7 values", "[" + mark_last(entry_array_json(7)) + "]",
       "entry 0: expected 8 values in the array form, found 7"},
      {"entry of 9 values", "[" + mark_last(entry_array_json(9)) + "]",
       "entry 0: expected 8 values in the array form, found 9"},
      {"action of 3 values", "[{\"action\":[\"Read\",\"t\",null@]}]",
       "entry 0: action: expected 4 values in the array form, found 3"},
      {"proof of 9 values", "[{\"proof\":[" + bytes_json(32) + ",1,2," + bytes_json(32) + ",\"Read\",\"c\",\"OK\",[],{}@]}]",
       "entry 0: proof: expected 8 values in the array form, found 9"},
      {"denial of 2 values", "[{\"decision\":{\"Denied\":[\"a\",\"b\"@]}}]",
       "entry 0: decision: Denied: expected 1 value in the array form, found 2"},
      {"denial of no value", "[{\"decision\":{\"Denied\":[@]}}]",
       "entry 0: decision: Denied: expected 1 value in the array form, found 0"},
      {"signer of 31 bytes", "[{\"signer\":" + mark_last(bytes_json(31)) + "}]",
       "entry 0: signer: expected 32 byte values, found 31"},
      {"signer as a string", "[{\"signer\":\"ab@\"}]",
       "entry 0: signer: expected null or an array of 32 integers from 0 to 255, found the string \"ab\""},
      {"signer byte 256", "[{\"signer\":[25@6]}]", "entry 0: signer[0]: expected an integer from 0 to 255, found 256"},
      {"value of the wrong type in an array form", "[[7,1,\"rm@\"]]",
       "entry 0: action: expected an action (an object, or an array of its 4 values), found the string \"rm\""},
  };
  // In an array form, values take the names of their positions, so the third value of [7,1,"rm"]
  // is reported under action.
  for (const Refusal& c : cases) expect_refusal(c);
}

TEST(AuditLogParse, RefusesMissingAndRepeatedKeys) {
  // A missing key is reported at the closing brace of its object, with every missing key listed in
  // entry_members' order. A repeated key is reported at the closing quote of its second
  // occurrence.
  const Refusal cases[] = {
      {"entry without signature", "[" + mark_last(entry_json({{"signature", std::nullopt}})) + "]",
       "entry 0: missing key \"signature\""},
      {"entry with only an index", "[{\"index\":0@}]",
       "entry 0: missing keys \"timestamp\", \"action\", \"proof\", \"decision\", \"prev_hash\", \"current_hash\", "
       "\"signature\""},
      {"second entry without index", "[" + entry_json() + ",\n" + mark_last(entry_json({{"index", std::nullopt}})) + "]",
       "entry 1: missing key \"index\""},
      {"action without target", "[{\"action\":{\"action_type\":\"Read\"@}}]", "entry 0: action: missing key \"target\""},
      {"proof without status", "[{\"proof\":" + mark_last(proof_json({{"status", std::nullopt}})) + "}]",
       "entry 0: proof: missing key \"status\""},
      {"denial without reason", "[{\"decision\":{\"Denied\":{\"why\":\"x\"@}}}]",
       "entry 0: decision: Denied: missing key \"reason\""},
      {"index given twice", "[{\"index\":0,\"index@\":1}]", "entry 0: key \"index\" given twice"},
      {"target given twice", "[{\"action\":{\"target\":\"a\",\"target@\":\"a\"}}]",
       "entry 0: action: key \"target\" given twice"},
      {"status given twice", "[{\"proof\":{\"status\":\"OK\",\"status@\":\"OK\"}}]",
       "entry 0: proof: key \"status\" given twice"},
      {"reason given twice", "[{\"decision\":{\"Denied\":{\"reason\":\"a\",\"reason@\":\"b\"}}}]",
       "entry 0: decision: Denied: key \"reason\" given twice"},
      {"signer given twice", "[{\"signer\":null,\"signer@\":null}]", "entry 0: key \"signer\" given twice"},
  };
  for (const Refusal& c : cases) expect_refusal(c);
}

TEST(AuditLogParse, RefusesVariantsOutsideTheirForms) {
  // kind, status and decision are the shared lists of allowed forms; data is appended when a
  // variant that carries data is written as a bare string.
  const std::string kind =
      "expected an action type (\"Delete\", \"Write\", \"Read\", \"Execute\", \"Network\" or {\"Custom\": name}), found ";
  const std::string status = "expected a status (\"OK\", \"Tampered\" or {\"Failed\": reason}), found ";
  const std::string decision = "expected a decision (\"Approved\" or {\"Denied\": {\"reason\": text}}), found ";
  const std::string data = " as a plain string; it carries data and must be written as an object";
  // Variant names are exact and case-sensitive, so "ok", "Approve" and "delete" are unknown. A
  // variant without data may be written as {"Name": null} but with no other value. A variant
  // object must hold exactly one key.
  const Refusal cases[] = {
      {"unknown action type", "[{\"action\":{\"action_type\":\"Deletee@\"}}]",
       "entry 0: action: action_type: " + kind + "\"Deletee\""},
      {"Custom as a string", "[{\"action\":{\"action_type\":\"Custom@\"}}]",
       "entry 0: action: action_type: " + kind + "\"Custom\"" + data},
      {"Custom without a name", "[{\"action\":{\"action_type\":{\"Custom\":nul@l}}}]",
       "entry 0: action: action_type: Custom: expected a string, found null"},
      {"data on a variant without data", "[{\"proof\":{\"action_type\":{\"Delete\":@1}}}]",
       "entry 0: proof: action_type: Delete: expected null (this variant carries no data), found 1"},
      {"two keys", "[{\"action\":{\"action_type\":{\"Delete\":null,\"Read@\":null}}}]",
       "entry 0: action: action_type: expected an object with a single key naming the variant, found a second key \"Read\""},
      {"no key", "[{\"action\":{\"action_type\":{@}}}]", "entry 0: action: action_type: " + kind + "an empty object"},
      {"unknown key", "[{\"action\":{\"action_type\":{\"delete@\":null}}}]",
       "entry 0: action: action_type: " + kind + "an object with the key \"delete\""},
      {"action type a number", "[{\"action\":{\"action_type\":@0}}]", "entry 0: action: action_type: " + kind + "0"},
      {"status in lower case", "[{\"proof\":{\"status\":\"ok@\"}}]", "entry 0: proof: status: " + status + "\"ok\""},
      {"Failed as a string", "[{\"proof\":{\"status\":\"Failed@\"}}]",
       "entry 0: proof: status: " + status + "\"Failed\"" + data},
      {"Failed with a number", "[{\"proof\":{\"status\":{\"Failed\":@3}}}]",
       "entry 0: proof: status: Failed: expected a string, found 3"},
      {"Denied as a string", "[{\"decision\":\"Denied@\"}]", "entry 0: decision: " + decision + "\"Denied\"" + data},
      {"Approve", "[{\"decision\":\"Approve@\"}]", "entry 0: decision: " + decision + "\"Approve\""},
      {"decision with two keys", "[{\"decision\":{\"Approved\":null,\"Denied@\":{}}}]",
       "entry 0: decision: expected an object with a single key naming the variant, found a second key \"Denied\""},
      {"Denied with a plain reason", "[{\"decision\":{\"Denied\":\"x@\"}}]",
       "entry 0: decision: Denied: expected a denial (an object with a \"reason\", or an array of its 1 value), found "
       "the string \"x\""},
  };
  for (const Refusal& c : cases) expect_refusal(c);
}

TEST(AuditLogParse, RefusesStringsThatAreNotValidText) {
  const std::string target = "entry 0: action: target: ";
  const std::string escape_hint = "; write it as a \\u escape";
  const Refusal cases[] = {
      {"raw control character", "[{\"action\":{\"target\":\"a@\x01\"}}]",
       target + "unescaped control character U+0001 in a string" + escape_hint},
      {"raw tab", "[{\"action\":{\"target\":\"a@\tb\"}}]", target + "unescaped control character U+0009 in a string" + escape_hint},
      {"raw NUL", "[{\"action\":{\"target\":\"a@\0\"}}]"s,
       target + "unescaped control character U+0000 in a string" + escape_hint},
      {"lone low surrogate", "[{\"action\":{\"target\":\"\\udc00@\"}}]",
       target + "a \\u escape gives a lone surrogate, which is not a character"},
      {"lone high surrogate", "[{\"action\":{\"target\":\"@\\ud800\"}}]",
       target + "a \\u escape gives a high surrogate without a low surrogate after it"},
      {"high surrogate before a letter", "[{\"action\":{\"target\":\"x@\\ud800\\u0041\"}}]",
       target + "a \\u escape gives a high surrogate without a low surrogate after it"},
      {"lone surrogate in a key", "[{\"\\udfff@\":1}]", "entry 0: a \\u escape gives a lone surrogate, which is not a character"},
      {"lone surrogate in a skipped value", "[{\"note\":[\"\\udc00@\"]}]",
       "entry 0: \"note\": a \\u escape gives a lone surrogate, which is not a character"},
      {"stray continuation byte after non-ASCII text", "[{\"action\":{\"target\":\"äö@\x80\"}}]",
       target + "invalid UTF-8 in a string"},
      {"overlong encoding", "[{\"action\":{\"target\":\"@\xC0\xAF\"}}]", target + "invalid UTF-8 in a string"},
      {"surrogate encoded as UTF-8", "[{\"action\":{\"target\":\"@\xED\xA0\x80\"}}]", target + "invalid UTF-8 in a string"},
      {"code point beyond U+10FFFF", "[{\"action\":{\"target\":\"@\xF4\x90\x80\x80\"}}]", target + "invalid UTF-8 in a string"},
      {"unknown escape", "[{\"action\":{\"target\":\"@\\x41\"}}]", target + "invalid escape sequence in a string"},
      {"short \\u escape", "[{\"action\":{\"target\":\"@\\u12G4\"}}]", target + "expected four hexadecimal digits after \\u"},
      {"unterminated string", "[{\"action\":{\"target\":\"abc@", target + "the log ends too early"},
      {"invalid UTF-8 outside strings", "[@\xFF]",
       "expected a JSON value (a string, number, object, array, true, false or null)"},
  };
  for (const Refusal& c : cases) expect_refusal(c);
}

TEST(AuditLogParse, LocatesFaultsOnLaterLinesInCharacters) {
  std::string text = "[\n" + entry_json() + ",\n  {\"index\": 1,\n   \"action\": {\"target\": \"größe\", \"payload\": [1, 25@6]}}\n]";
  expect_refusal({"fault on line 4 after non-ASCII text", text, "entry 1: action: payload[1]: expected an integer from 0 to 255, found 256"});
}

TEST(AuditLogParse, EveryCutOfAValidLogIsRefused) {
  // The text ends with the log's closing bracket, so every shorter prefix is incomplete, from the
  // empty text at cut 0 to the text missing only that bracket.
  std::string text = varied_log_text();
  ASSERT_TRUE(parse_audit_log(text));
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    auto parsed = parse_audit_log(std::string_view(text).substr(0, cut));
    ASSERT_FALSE(parsed) << "accepted a cut at " << cut;
    ASSERT_TRUE(parsed.error().message().starts_with(kParsePrefix)) << parsed.error().message();
  }
}

// The fuzzer's seed corpus doubles as a set of sample logs: files named valid_* load, files named
// invalid_* are refused, and any other file (an input the fuzzer once failed on) loads or is refused
// without harm.
TEST(AuditLogParse, SampleLogsInTheFuzzCorpus) {
  std::size_t valid = 0;
  std::size_t invalid = 0;
  // VORL_TEST_DATA_DIR must be defined when this test is compiled.
  for (const auto& file : fs::directory_iterator(fs::path(VORL_TEST_DATA_DIR) / "audit_log_corpus")) {
    std::string name = file.path().filename().string();
    SCOPED_TRACE(name);
    auto loaded = load_audit_log(file.path().string());
    if (name.starts_with("valid_")) {
      EXPECT_TRUE(loaded) << loaded.error().message();
      ++valid;
    } else if (name.starts_with("invalid_")) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().message().starts_with(kParsePrefix)) << loaded.error().message();
      ++invalid;
    } else if (!loaded) {
      // Other files may pass or fail, but a refusal must still be a parse message.
      EXPECT_TRUE(loaded.error().message().starts_with(kParsePrefix)) << loaded.error().message();
    }
  }
  // Both counts must be positive, so an empty or misnamed corpus fails the test.
  EXPECT_GT(valid, 0u);
  EXPECT_GT(invalid, 0u);
}

// ---- One proof alone -----------------------------------------------------------------------------

TEST(ProofJsonParse, ReadsOneProofInEitherForm) {
  IntegrityProof expected = default_entry().proof;
  std::string array_form = "[" + bytes_json(32) + ",1700000000,60," + bytes_json(32) + R"(,"Write","c0ffee","OK",)" +
                           bytes_json(64) + "]";
  // The object form, the object form with surrounding whitespace and an unknown key, and the array
  // form of its eight values must each read to the default proof.
  for (const std::string& text : {proof_json(), " \n" + proof_json({{"note", "[1]"}}) + "\n", array_form}) {
    SCOPED_TRACE(text);
    auto parsed = parse_proof_json(text);
    ASSERT_TRUE(parsed) << parsed.error();
    AuditEntry entry = default_entry();
    // The parsed proof is placed in a default entry so expect_same_entry can compare its fields.
    entry.proof = *parsed;
    expect_same_entry(entry, default_entry());
  }
}

TEST(ProofJsonParse, RefusesAnythingButOneProof) {
  const Refusal cases[] = {
      {"empty text", "@", "the text is empty; expected an integrity proof"},
      {"cut short", "{\"nonce\":[1@", "nonce: the proof ends too early"},
      {"text after the proof", proof_json() + " @{}", "unexpected text after the proof"},
      {"a log instead of a proof", "[[@]]", "nonce: expected 32 byte values, found 0"},
      {"null", "nul@l", "expected an integrity proof (an object, or an array of its 8 values), found null"},
      {"nonce of 31 bytes", proof_json({{"nonce", mark_last(bytes_json(31))}}), "nonce: expected 32 byte values, found 31"},
      {"missing status", mark_last(proof_json({{"status", std::nullopt}})), "missing key \"status\""},
      {"byte-order mark", "@\xEF\xBB\xBF{}", "the text starts with a byte-order mark; it must start with the integrity proof"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Unmarked unmarked = unmark(c.text);
    // "[[]]" is taken as the array form of a proof whose nonce is the empty inner array, so it
    // fails on the nonce's count.
    auto parsed = parse_proof_json(unmarked.text);
    ASSERT_FALSE(parsed) << "accepted";
    // parse_proof_json gives a plain string, with neither the audit log prefix nor an entry path.
    EXPECT_EQ(parsed.error(), c.description + unmarked.location);
  }
}

// ---- Loading files ------------------------------------------------------------------------------

class AuditLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorl-audit-log-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the string's own buffer is passed; TearDown
    // removes the directory with everything in it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_file(const std::string& name, std::string_view content) {
    fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(AuditLogFileTest, MissingFileIsAnEmptyLogAndIsNotCreated) {
  fs::path path = dir_ / "absent.json";
  auto loaded = load_audit_log(path.string());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(path));
  // A missing file, even one under a missing directory, reads as an empty log, and nothing is
  // created.
  EXPECT_TRUE(load_audit_log((dir_ / "no-such-dir" / "log.json").string()));
}

TEST_F(AuditLogFileTest, PathWithNulNamesNoFile) {
  fs::path path = write_file("log", "not a log");
  std::string with_nul = path.string() + "\0.json"s;
  // The path with the NUL names no file, so the load gives an empty log, as for a missing file,
  // rather than reading the file named by the part before the NUL.
  auto loaded = load_audit_log(with_nul);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST_F(AuditLogFileTest, LoadsWhatParsingInMemoryGives) {
  std::string text = varied_log_text();
  auto loaded = load_audit_log(write_file("log.json", text).string());
  ASSERT_TRUE(loaded) << loaded.error().message();
  std::vector<AuditEntry> expected = varied_entries();
  ASSERT_EQ(loaded->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expect_same_entry((*loaded)[i], expected[i]);
}

TEST_F(AuditLogFileTest, StreamsAcrossBufferBoundaries) {
  // Enough entries, one per line, to fill the read buffer many times over; every third entry is
  // written as an array so both forms cross the boundaries.
  std::string text = "[";
  constexpr std::size_t kEntries = 100;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // Entries with i % 3 == 2 use the array form, whose index is always the default 7, while the
    // others carry their own index. Entry i sits on line i + 2.
    text += (i ? ",\n" : "\n") + (i % 3 == 2 ? entry_array_json(8) : entry_json({{"index", std::to_string(i)}}));
  }
  ASSERT_GT(text.size(), 10 * kAuditLogReadBufferSize);
  auto loaded = load_audit_log(write_file("big.json", text + "\n]\n").string());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), kEntries);
  // Entry 10 is in object form (10 % 3 == 1) and keeps its index; entry 98 is in array form (98 %
  // 3 == 2) and so equals default_entry.
  EXPECT_EQ((*loaded)[10].index, 10u);
  expect_same_entry((*loaded)[98], default_entry());

  // The same log with a fault in its last entry is refused with that entry's line.
  auto refused = load_audit_log(write_file("bad.json", text + ",\n{\"index\": -1}\n]").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), std::string(kParsePrefix) +
                                           "entry 100: index: expected an integer from 0 to 18446744073709551615, "
                                           "found -1 (line 102, column 12)");
}

TEST_F(AuditLogFileTest, RefusedFilesGiveTheParseFailure) {
  const Refusal cases[] = {
      {"empty file", "@", "the log is empty; expected a JSON array of audit entries"},
      {"byte-order mark", "@\xEF\xBB\xBF[]", "the log starts with a byte-order mark; it must start with the JSON array of audit entries"},
      {"text after the array", "[]\n@[]\n", "unexpected text after the closing bracket of the log"},
      {"prev_hash of 31 bytes", "[\n{\"prev_hash\": " + mark_last(bytes_json(31)) + "}]",
       "entry 0: prev_hash: expected 32 byte values, found 31"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Unmarked unmarked = unmark(c.text);
    // Each case writes log.json afresh, replacing the previous case's file.
    auto loaded = load_audit_log(write_file("log.json", unmarked.text).string());
    ASSERT_FALSE(loaded);
    // Read from a file, the error is the same Parse value as when parsing from memory, compared
    // whole.
    EXPECT_EQ(loaded.error(), (AuditLogError{AuditLogError::Parse{c.description + unmarked.location}}));
  }
}

TEST_F(AuditLogFileTest, DirectoryIsRefused) {
  auto loaded = load_audit_log(dir_.string());
  ASSERT_FALSE(loaded);
  // A directory is refused as an IO error that names the path, not read as a missing file.
  EXPECT_EQ(loaded.error().message(),
            "IO error in audit log: the log path \"" + dir_.string() + "\" is a directory, not a regular file");
}

TEST_F(AuditLogFileTest, SocketCannotBeOpened) {
  fs::path path = dir_ / "log.sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Opening a bound Unix socket as a file fails, and the test expects the system's "No such device
  // or address" text; the socket stays open until the load is done.
  auto loaded = load_audit_log(path.string());
  ::close(sock);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), (AuditLogError{AuditLogError::Io{"No such device or address"}}));
  EXPECT_EQ(loaded.error().message(), "IO error in audit log: No such device or address");
}

// ---- Error texts --------------------------------------------------------------------------------

TEST(AuditLogError, Messages) {
  Hash expected = counting_hash();
  Hash found{};
  found.fill(255);
  // ChainBroken prints both hashes as bracketed lists of decimal numbers separated by ", ".
  std::string expected_list = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, "
                              "24, 25, 26, 27, 28, 29, 30, 31]";
  std::string found_list = "[255";
  for (int i = 1; i < 32; ++i) found_list += ", 255";
  found_list += "]";
  CryptoError crypto{CryptoErrorKind::InvalidSignature, {}};
  struct Case {
    AuditLogError error;
    std::string message;
  };
  const Case cases[] = {
      {{AuditLogError::Io{"Permission denied"}}, "IO error in audit log: Permission denied"},
      {{AuditLogError::Parse{"entry 0: x"}}, "Serialization error in audit log: entry 0: x"},
      {{AuditLogError::ChainBroken{3, expected, found}},
       "Audit chain integrity broken at index 3: expected " + expected_list + ", found " + found_list},
      {{AuditLogError::InvalidSignature{18446744073709551615u, std::nullopt}},
       "Invalid signature at audit log index 18446744073709551615"},
      {{AuditLogError::Crypto{crypto}}, "Cryptographic error in audit log: " + crypto.kind_text()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace vorl
