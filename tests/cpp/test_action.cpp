// Action records: the canonical encoding byte for byte, the action hash, and the description text.
#include <gtest/gtest.h>

#include "records/proof.hpp"
#include "records/siphash.hpp"

namespace vorl {
namespace {

// bytes cuts each int to its low eight bits, so the expected encodings below can be written as
// plain numbers.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// One worked example: the action, the exact bytes encode_action must give, and a reference SHA-256
// in lowercase hex where one is known.
struct EncodingCase {
  const char* label;
  Action action;
  std::vector<std::uint8_t> encoding;
  const char* hash_hex;  // null where no reference hash is known
};

TEST(ActionEncoding, WorkedExamples) {
  // The layout, read off these cases: a four-byte little-endian kind tag (Delete 0, Write 1, Read
  // 2, Network 4, Custom 5), for Custom an eight-byte name length and the name, an eight-byte
  // target length and the target, then a payload presence byte followed when 1 by an eight-byte
  // length and the bytes, and a metadata presence byte followed in the same way. For "delete a"
  // that is 4 + 8 + 1 + 1 + 1 = 15 bytes.
  const EncodingCase cases[] = {
      {"delete a", Action::delete_file("a"), bytes({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x61, 0, 0}),
       "33ca16ab153d9547a22ab27a1eef2b3ec15ae6836a7114de4a6f5f683659ab16"},
      {"read /etc/passwd", Action::read_file("/etc/passwd"),
       bytes({2, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0x2f, 0x65, 0x74, 0x63, 0x2f, 0x70, 0x61, 0x73, 0x73, 0x77, 0x64, 0,
              0}),
       "d2f31308a310db07bac27f43bad94c675f0dd44573193d0ff8f45fd5f6728025"},
      {"write f hi", Action::write_file("f", {'h', 'i'}),
       bytes({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x66, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0x68, 0x69, 0}),
       "62e79b4c95f0a405099992378a0e6ba0f7fd9751e7a1e00623c7ff4b387ae8fe"},
      {"custom x on t", Action::custom("x", "t"),
       bytes({5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x78, 1, 0, 0, 0, 0, 0, 0, 0, 0x74, 0, 0}), nullptr},
      {"empty target", Action::read_file(""), bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), nullptr},
      {"empty payload is present", Action::write_file("", {}),
       bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), nullptr},
      {"non-ASCII target counts bytes", Action::delete_file("\xc3\xa9"),
       bytes({0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xc3, 0xa9, 0, 0}), nullptr},
      {"network h", Action::network("h"), bytes({4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x68, 0, 0}), nullptr},
      {"metadata", {{ActionKind::Network, {}}, "h", {}, std::string("m")},
       bytes({4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x68, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0x6d}), nullptr},
  };
  // Each case checks the bytes, that encoded_action_size agrees with them, that action_hash equals
  // the SHA-256 of those bytes, and, when given, the fixed reference hash; comparing hex makes a
  // failure readable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encode_action(c.action), c.encoding);
    EXPECT_EQ(encoded_action_size(c.action), c.encoding.size());
    EXPECT_EQ(to_hex(action_hash(c.action)), to_hex(sha256(c.encoding)));
    if (c.hash_hex != nullptr) EXPECT_EQ(to_hex(action_hash(c.action)), c.hash_hex);
  }
}

// A byte string of n bytes in which every byte value occurs, so that a piece hashed twice, dropped
// or out of place changes the digest.
std::vector<std::uint8_t> varied_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // 37 is odd, so it shares no factor with 256, and any 256 consecutive positions take every byte
  // value once; with seed 1 the bytes run 1, 38, 75, 112, ...
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 37);
  return out;
}

std::string varied_text(std::size_t n, char seed) {
  // Non-ASCII text: a two-byte character repeated, cut to n bytes (hashing counts bytes, not
  // characters).
  std::string text;
  while (text.size() < n) text += text.size() % 3 == 0 ? std::string("\xc3\xa9") : std::string(1, seed);
  // The loop appends the two-byte sequence whenever the length is a multiple of 3 and the seed
  // character otherwise, so the length runs 2, 3, 5, 6, 8, 9, ...; resize then trims the overshoot
  // to exactly n bytes.
  text.resize(n);
  return text;
}

TEST(ActionEncoding, HashIsTheDigestOfTheEncodingForEveryShapeAndSize) {
  // The hash is computed without building the encoding: small encodings on the stack, larger ones
  // streamed through a 256-byte staging buffer, with fields that do not fit it passed on directly.
  // Sizes straddle both limits, for each field position.
  std::vector<std::size_t> sizes = {4096, 70'000};
  for (std::size_t size = 0; size <= 10; ++size) sizes.push_back(size);
  for (std::size_t size = 225; size <= 265; ++size) sizes.push_back(size);
  for (std::size_t size = 465; size <= 520; ++size) sizes.push_back(size);
  const ActionType kinds[] = {{ActionKind::Delete, {}}, {ActionKind::Write, {}}, {ActionKind::Custom, "d\xc3\xa9ploy"}};
  for (const ActionType& kind : kinds) {
    for (std::size_t size : sizes) {
      std::vector<Action> shapes;
      // Each shape puts the varied field in a different position: the target alone, the payload,
      // metadata after an empty but present payload, all three at once, and metadata after a
      // one-byte target.
      shapes.push_back({kind, varied_text(size, 't'), std::nullopt, std::nullopt});
      shapes.push_back({kind, "/srv/out", varied_bytes(size, 1), std::nullopt});
      shapes.push_back({kind, "/srv/out", std::vector<std::uint8_t>{}, varied_text(size, 'm')});
      shapes.push_back({kind, varied_text(size / 2, 'u'), varied_bytes(size, 2), varied_text(size, 'n')});
      shapes.push_back({kind, "x", std::nullopt, varied_text(size, 'o')});
      // Only a Custom kind has a name to vary; its seven-byte payload keeps the payload branch in
      // use while the name grows.
      if (kind.kind == ActionKind::Custom) {
        shapes.push_back({{ActionKind::Custom, varied_text(size, 'c')}, "t", varied_bytes(7, 3), std::nullopt});
      }
      for (const Action& action : shapes) {
        const std::vector<std::uint8_t> encoding = encode_action(action);
        ASSERT_EQ(action_hash(action), sha256(encoding)) << "kind " << static_cast<int>(kind.kind) << ", size "
                                                         << size << ", encoding of " << encoding.size() << " bytes";
      }
    }
  }
}

TEST(ActionEncoding, EveryFieldChangesTheHash) {
  // The base has an empty but present payload and no metadata; each copy below differs from it in
  // one field.
  Action base{{ActionKind::Write, {}}, "f", std::vector<std::uint8_t>{}, std::nullopt};
  Action no_payload = base;
  no_payload.payload.reset();
  Action with_metadata = base;
  with_metadata.metadata = "";
  Action other_kind = base;
  other_kind.action_type.kind = ActionKind::Read;
  const Hash h = action_hash(base);
  // An absent and an empty payload differ only in the presence byte, and the same holds for absent
  // and empty metadata.
  EXPECT_NE(h, action_hash(no_payload));
  EXPECT_NE(h, action_hash(with_metadata));
  EXPECT_NE(h, action_hash(other_kind));
  // Name "a" with target "b" encodes lengths 1 and 1, while name "ab" with an empty target encodes
  // lengths 2 and 0, so the text bytes are the same but the lengths differ.
  EXPECT_NE(action_hash(Action::custom("a", "b")), action_hash(Action::custom("ab", "")));  // lengths keep fields apart
}

TEST(ActionDescription, QuotesControlAndNonAsciiText) {
  struct Case {
    std::string target;
    const char* quoted;
  } cases[] = {
      {"/etc/passwd", "\"/etc/passwd\""},
      {"a\"b\\c'd", "\"a\\\"b\\\\c'd\""},
      {std::string("t\tr\rn\n0") + '\0', "\"t\\tr\\rn\\n0\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x9c\x85", "\"caf\xc3\xa9 \xe2\x9c\x85\""},          // printable non-ASCII stays
      {"\xc2\x85 \xe2\x80\xae", "\"\\u{85} \\u{202e}\""},                     // C1 control, bidi override
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_debug(c.target), c.quoted);
  }
}

TEST(ActionDescription, FullText) {
  // Absent optionals print as None and present ones as Some(...); payload bytes print as decimal
  // numbers, and texts are quoted as quote_debug quotes them.
  EXPECT_EQ(action_description(Action::delete_file("/etc/passwd")),
            "Action { action_type: Delete, target: \"/etc/passwd\", payload: None, metadata: None }");
  Action full{{ActionKind::Custom, "my\"kind"}, "t", std::vector<std::uint8_t>{104, 0, 255}, std::string("m\n")};
  EXPECT_EQ(action_description(full),
            "Action { action_type: Custom(\"my\\\"kind\"), target: \"t\", payload: Some([104, 0, 255]), "
            "metadata: Some(\"m\\n\") }");
  // A payload that is present but empty prints as Some([]), not as None.
  EXPECT_EQ(action_description(Action::write_file("f", {})),
            "Action { action_type: Write, target: \"f\", payload: Some([]), metadata: None }");
}

TEST(PythonHash, ReferenceValue) {
  // python_hash_of_32 maps the 32-byte action hash to a signed 64-bit value; the literal is a
  // fixed reference for "delete a".
  EXPECT_EQ(python_hash_of_32(action_hash(Action::delete_file("a"))), 8554210808323079469LL);
}

}  // namespace
}  // namespace vorl
