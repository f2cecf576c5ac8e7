/*
 * Tests Checkpoint, a signed note made of three body lines (origin, tree size, base64 root hash),
 * a blank line, and em-dash signature lines. It also tests VerifierKey strings of the form
 * name+key ID+base64 key. Checkpoint::sign builds the body and a note signature from a KeyStore,
 * and parse reads text back strictly, naming the first defect. verify finds a line by key name and
 * ID before checking its signature. cosign adds a timestamped witness line whose time
 * verify_cosignature returns. A fixed log key makes key IDs and texts predictable, and a freshly
 * generated key acts as the witness.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "log/checkpoint.hpp"

namespace vorl {
namespace {

// RFC 8032's TEST 1 key pair, so that key IDs and verifier keys are known in advance.
PublicKey test_public_key() {
  // Decodes the 64 hex digits into all 32 bytes of the public key.
  PublicKey key;
  sodium_hex2bin(key.data(), key.size(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 64,
                 nullptr, nullptr, nullptr);
  return key;
}

SecretKey test_secret_key() {
  // The secret key holds the 32-byte seed decoded into its first half, followed by the public key
  // copied into the second half.
  SecretKey key;
  sodium_hex2bin(key.data(), 32, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", 64, nullptr,
                 nullptr, nullptr);
  PublicKey public_key = test_public_key();
  std::copy(public_key.begin(), public_key.end(), key.begin() + 32);
  return key;
}

// A root whose bytes are 0, 1, ..., 31, so that its base64 form is recognizable in the body texts
// below.
Hash counting_root() {
  Hash root;
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i);
  return root;
}

class CheckpointTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  // The log key is the same in every test, while the witness key is generated anew for each one.
  std::unique_ptr<SoftwareKeyStore> log_key = SoftwareKeyStore::from_parts(test_secret_key(), test_public_key(),
                                                                           false, platform);
  std::unique_ptr<SoftwareKeyStore> witness_key = SoftwareKeyStore::generate(platform);

  Checkpoint signed_checkpoint() {
    // Fixed origin, size 1234 and counting root, so the body is identical wherever this helper is
    // used.
    auto checkpoint = Checkpoint::sign("example.com/log", 1234, counting_root(), *log_key);
    EXPECT_TRUE(checkpoint.has_value());
    return *checkpoint;
  }

  // Pairs the log's origin with its public key. The optional is dereferenced unchecked because
  // both inputs are valid.
  VerifierKey log_verifier() { return *VerifierKey::for_key("example.com/log", test_public_key()); }
};

TEST_F(CheckpointTest, SignedCheckpointHasTheNoteFormAndReadsBackEqual) {
  Checkpoint checkpoint = signed_checkpoint();
  // Origin, size 1234 and the base64 of counting_root, each ending in a newline.
  const std::string body = "example.com/log\n1234\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
  EXPECT_EQ(checkpoint.body(), body);
  std::string text = checkpoint.text();
  // After the body come a blank line, an em dash (UTF-8 bytes E2 80 94), a space, the key name,
  // and a space before the base64 signature.
  ASSERT_TRUE(text.starts_with(body + "\n\xE2\x80\x94 example.com/log "));
  EXPECT_TRUE(text.ends_with("\n"));
  // Five newlines: three body lines, the blank line and one signature line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);

  auto parsed = Checkpoint::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // Parsing yields an equal checkpoint, and serializing it again reproduces the same text.
  EXPECT_EQ(*parsed, checkpoint);
  EXPECT_EQ(parsed->text(), text);
  EXPECT_EQ(parsed->origin(), "example.com/log");
  EXPECT_EQ(parsed->size(), 1234u);
  EXPECT_EQ(parsed->root_hash(), counting_root());
  EXPECT_TRUE(parsed->verify(log_verifier()).has_value());

  // The signature is plain Ed25519 over the body.
  const NoteSignature& line = parsed->signatures().at(0);
  // The key ID is kept apart from the 64 signature bytes, which carry no prefix, unlike the
  // 72-byte cosignature further down.
  EXPECT_EQ(line.key_id, 0xcc714670u);
  ASSERT_EQ(line.signature.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(line.signature.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                        body.size(), test_public_key().data()),
            0);
}

TEST_F(CheckpointTest, KeyIdsAndVerifierKeyOfAKnownKey) {
  // Computed independently: SHA-256("example.com/log\n" || 0x01 || key) starts cc714670, and the
  // cosignature key ID hashes 0x04 instead.
  EXPECT_EQ(note_key_id("example.com/log", kNoteEd25519, test_public_key()), 0xcc714670u);
  EXPECT_EQ(note_key_id("witness.example", kNoteCosignatureV1, test_public_key()), 0x82bca4ddu);
  // Verifier key text: the name, the key ID as 8 lower-case hex digits, and base64 of a type byte
  // followed by the 32-byte key.
  const std::string text = "example.com/log+cc714670+AddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";
  EXPECT_EQ(log_verifier().text(), text);
  auto parsed = VerifierKey::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, log_verifier());
}

TEST_F(CheckpointTest, ANoteSignedByTheGoNotePackageVerifies) {
  // Made by tests/go/notecheck (golang.org/x/mod/sumdb/note) with a key it generated.
  const std::string note =
      "example.com/log\n3\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n\n"
      "\xE2\x80\x94 example.com/log /7gwgl5n0Jj8o5spzJ/nov6v2kVZQzzTeo4zsDr+9oMe/F866VWjuW55+oC9ruKXESlPZI9yNTSaUo/"
      "UZpFZDYZlEQk=\n";
  // Size 3 and an all-zero root. The parsed checkpoint must verify under the given key and
  // reproduce the note byte for byte.
  auto key = VerifierKey::parse("example.com/log+ffb83082+AXxGlHy1ybwdR+hq6goBcuwcnc6PNo/z6y9sqqoLPAwg");
  ASSERT_TRUE(key.has_value()) << key.error().message;
  auto checkpoint = Checkpoint::parse(note);
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message;
  EXPECT_EQ(checkpoint->size(), 3u);
  EXPECT_EQ(checkpoint->root_hash(), Hash{});
  EXPECT_TRUE(checkpoint->verify(*key).has_value());
  EXPECT_EQ(checkpoint->text(), note);
}

TEST_F(CheckpointTest, MalformedNotesAreRefusedSayingWhatIsWrong) {
  const std::string body = "example.com/log\n1234\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
  // A real signature line, ending in its newline, reused to build the broken notes.
  const std::string line = signed_checkpoint().signatures()[0].line();
  const std::string dash = "\xE2\x80\x94 ";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {body + line, "no blank line between the body and the signatures"},
      {body + "\n", "no signature lines after the blank line"},
      {body + "\n" + line.substr(0, line.size() - 1), "the last line does not end with a newline"},
      {body + "\n" + line + "trailing", "the last line does not end with a newline"},
      {body + "\n" + line + "\n", "line 6: an empty line among the signatures"},
      {body + "\n" + line + line, "line 6: a second signature by the same key"},
      {"\xFF" + body.substr(1) + "\n" + line, "not valid UTF-8 (byte 0)"},
      {"example.com/log\n12\xC3\n", "not valid UTF-8 (byte 18)"},
      {"example.\xED\xA0\x80/log\n1\n", "not valid UTF-8 (byte 8)"},  // a UTF-16 surrogate
      {"example.com/log\r\n1234\n\n" + line, "line 1: a control character"},
      {"example.com/log\n1234\n\n" + line, "the body must hold an origin, a tree size and a root hash, each on a line"},
      {"\n1234\nAAAA\n\n" + line, "line 1: the origin is empty"},
      {"example.com/log\n01234\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n\n" + line,
       "line 2: the tree size has a leading zero"},
      {"example.com/log\n+1234\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n\n" + line,
       "line 2: the tree size is not a decimal number"},
      {"example.com/log\n0x10\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n\n" + line,
       "line 2: the tree size is not a decimal number"},
      {"example.com/log\n18446744073709551616\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n\n" + line,
       "line 2: the tree size does not fit in 64 bits"},
      {"example.com/log\n1234\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==\n\n" + line,
       "line 3: the root hash is not the base64 of 32 bytes"},
      {"example.com/log\n1234\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n\n" + line,
       "line 3: the root hash is not the base64 of 32 bytes"},
      {"example.com/log\n1234\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=\n\n" + line,  // unused bits set
       "line 3: the root hash is not the base64 of 32 bytes"},
      {"example.com/log\n1234\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd_h8=\n\n" + line,
       "line 3: the root hash is not the base64 of 32 bytes"},
      {body + "\n- example.com/log AAAAAAA=\n", "line 5: a signature line must start with an em dash and a space"},
      {body + "\n" + dash.substr(0, 3) + "example.com/log AAAAAAA=\n",
       "line 5: a signature line must start with an em dash and a space"},
      {body + "\n" + dash + "example.com/logAAAAAAA=\n", "line 5: a signature line needs a key name, a space and a signature"},
      {body + "\n" + dash + "exa+mple AAAAAAA=\n", "line 5: the key name is not valid"},
      {body + "\n" + dash + "example\xE2\x80\x83log AAAAAAA=\n", "line 5: the key name is not valid"},
      {body + "\n" + dash + "example.com/log AAAAAA*=\n", "line 5: the signature is not valid base64"},
      {body + "\n" + dash + "example.com/log AAAAAAA\n", "line 5: the signature is not valid base64"},
      {body + "\n" + dash + "example.com/log AAAAAAA= \n", "line 5: the signature is not valid base64"},
      {body + "\n" + dash + "example.com/log AAAAAA==\n", "line 5: the signature is too short to hold a key ID"},
      {body + "\n" + dash + "example.com/log " + std::string(4100, 'A') + "\n", "line 5: longer than 4096 bytes"},
      {std::string(kMaxNoteBytes + 1, 'a'), "the note is longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    auto parsed = Checkpoint::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, CheckpointError::Kind::Malformed);
    EXPECT_TRUE(parsed.error().message.starts_with("Malformed checkpoint: " + c.message))
        << parsed.error().message << " for " << c.text;
  }

  // 101 lines named witness0 to witness100 exceed the limit of 100. The names are all distinct, so
  // it is the count, not a duplicate, that is refused.
  std::string many = body + "\n";
  for (int i = 0; i <= 100; ++i) many += dash + "witness" + std::to_string(i) + " AAAAAAA=\n";
  EXPECT_EQ(Checkpoint::parse(many).error().message, "Malformed checkpoint: more than 100 signatures");
}

TEST_F(CheckpointTest, ExtensionLinesAndUnknownSignaturesAreKeptAsRead) {
  // The extension line follows the three body lines, and an unknown signer's line is then appended
  // after the log's signature.
  auto signed_with_extension =
      Checkpoint::sign("example.com/log", 7, counting_root(), *log_key, std::nullopt, {"Timestamp: 1700000000"});
  ASSERT_TRUE(signed_with_extension.has_value());
  std::string text = signed_with_extension->text() + "\xE2\x80\x94 other.example AAAAAAA=\n";
  auto parsed = Checkpoint::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->extensions(), std::vector<std::string>{"Timestamp: 1700000000"});
  // Unknown signature lines are kept, so text() reproduces the input and the log signature still
  // verifies.
  EXPECT_EQ(parsed->text(), text);
  EXPECT_TRUE(parsed->verify(log_verifier()).has_value());
}

TEST_F(CheckpointTest, VerificationSaysWhetherTheKeyIsMissingOrTheSignatureFails) {
  Checkpoint checkpoint = signed_checkpoint();
  // Same name, other key: the key ID changes, so no line matches and the result is NoSignature
  // rather than BadSignature.
  auto other = checkpoint.verify(*VerifierKey::for_key("example.com/log", witness_key->public_key()));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, CheckpointError::Kind::NoSignature);
  EXPECT_TRUE(other.error().message.starts_with("Checkpoint has no signature by example.com/log+"));
  // Same key, other name: the name also enters the key ID, so again no line matches.
  auto renamed = checkpoint.verify(*VerifierKey::for_key("other.example", test_public_key()));
  EXPECT_EQ(renamed.error().kind, CheckpointError::Kind::NoSignature);

  // Same body, another log's signature bytes under this key's name and ID.
  auto forged = Checkpoint::sign("example.com/log", 1234, counting_root(), *witness_key, "example.com/log");
  std::string text = forged->text();
  std::string real_line = checkpoint.signatures()[0].line();
  NoteSignature wrong = forged->signatures()[0];
  wrong.key_id = checkpoint.signatures()[0].key_id;
  // Replaces everything from the first em dash onward with the forged line.
  text.replace(text.find("\xE2\x80\x94"), std::string::npos, wrong.line());
  auto bad = Checkpoint::parse(text)->verify(log_verifier());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, CheckpointError::Kind::BadSignature);
  EXPECT_EQ(bad.error().message, "Checkpoint signature by example.com/log does not verify");
}

TEST_F(CheckpointTest, CosignatureCoversTimeAndBodyAndReplacesTheWitnessesEarlierOne) {
  Checkpoint checkpoint = signed_checkpoint();
  // cosign returns a new checkpoint, and the original keeps its single signature.
  auto cosigned = checkpoint.cosign(*witness_key, "witness.example", 1700000000);
  ASSERT_TRUE(cosigned.has_value()) << cosigned.error().message;
  ASSERT_EQ(cosigned->signatures().size(), 2u);
  EXPECT_EQ(checkpoint.signatures().size(), 1u);
  auto time = cosigned->verify_cosignature(witness_key->public_key(), "witness.example");
  ASSERT_TRUE(time.has_value()) << time.error().message;
  EXPECT_EQ(*time, 1700000000u);
  EXPECT_TRUE(cosigned->verify(log_verifier()).has_value());

  const NoteSignature& line = cosigned->signatures()[1];
  EXPECT_EQ(line.key_id, note_key_id("witness.example", kNoteCosignatureV1, witness_key->public_key()));
  // 72 bytes: 8 leading bytes, then the Ed25519 signature that the check below reads from offset
  // 8.
  ASSERT_EQ(line.signature.size(), 72u);
  EXPECT_EQ(std::vector<std::uint8_t>(line.signature.begin(), line.signature.begin() + 8),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00}));
  // The witness signs a cosignature/v1 header line, a time line, and then the body, so the time is
  // covered too.
  std::string message = "cosignature/v1\ntime 1700000000\n" + checkpoint.body();
  EXPECT_EQ(crypto_sign_verify_detached(line.signature.data() + 8, reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), witness_key->public_key().data()),
            0);
  auto reread = Checkpoint::parse(cosigned->text());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *cosigned);

  // Cosigning again under the same witness name replaces its line instead of adding a third, and
  // the newer time is returned.
  auto later = cosigned->cosign(*witness_key, "witness.example", 1700000060);
  ASSERT_EQ(later->signatures().size(), 2u);
  EXPECT_EQ(*later->verify_cosignature(witness_key->public_key(), "witness.example"), 1700000060u);

  // A log signature is no cosignature, and a cosignature under another name is not found.
  EXPECT_EQ(checkpoint.verify_cosignature(test_public_key(), "example.com/log").error().kind,
            CheckpointError::Kind::NoSignature);
  EXPECT_EQ(cosigned->verify_cosignature(witness_key->public_key(), "witness.other").error().kind,
            CheckpointError::Kind::NoSignature);
  // A name with a space is reported as an invalid key rather than as not found.
  EXPECT_EQ(cosigned->verify_cosignature(witness_key->public_key(), "bad name").error().kind,
            CheckpointError::Kind::InvalidKey);
}

TEST_F(CheckpointTest, ChangingAnyByteBreaksParsingOrASignature) {
  // Each byte of a log-signed, cosigned note is flipped at three bit positions: 0x01, 0x20 (which
  // toggles letter case) and 0x80 (which makes ASCII bytes non-ASCII). Any variant that still
  // parses must fail at least one of the two signatures.
  const std::string text = signed_checkpoint().cosign(*witness_key, "witness.example", 1700000000)->text();
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x20, 0x80}) {
      std::string changed = text;
      changed[i] = static_cast<char>(static_cast<std::uint8_t>(changed[i]) ^ flip);
      auto parsed = Checkpoint::parse(changed);
      if (!parsed) continue;
      bool log_ok = parsed->verify(log_verifier()).has_value();
      bool witness_ok = parsed->verify_cosignature(witness_key->public_key(), "witness.example").has_value();
      EXPECT_FALSE(log_ok && witness_ok) << "byte " << i << " ^ " << int(flip) << " still verifies:\n" << changed;
    }
  }
}

TEST_F(CheckpointTest, SigningRefusesWhatCannotAppearInANoteAndReportsTheKeyStore) {
  // Empty origins and origins containing a newline cannot form the body's first line.
  EXPECT_EQ(Checkpoint::sign("", 1, counting_root(), *log_key).error().kind, CheckpointError::Kind::Malformed);
  EXPECT_EQ(Checkpoint::sign("two\nlines", 1, counting_root(), *log_key).error().kind,
            CheckpointError::Kind::Malformed);
  // The origin names the key unless told otherwise, and a key name holds no space.
  EXPECT_EQ(Checkpoint::sign("my log", 1, counting_root(), *log_key).error().kind, CheckpointError::Kind::Malformed);
  auto named = Checkpoint::sign("my log", 1, counting_root(), *log_key, "my-log");
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->verify(*VerifierKey::for_key("my-log", test_public_key())).has_value());
  // An empty extension line would read as the blank separator between body and signatures, so it
  // is refused.
  EXPECT_EQ(Checkpoint::sign("log", 1, counting_root(), *log_key, std::nullopt, {""}).error().kind,
            CheckpointError::Kind::Malformed);
  // "+" cannot appear in a key name, because it separates the fields of verifier key text.
  EXPECT_EQ(signed_checkpoint().cosign(*witness_key, "a+b", 1).error().kind, CheckpointError::Kind::Malformed);

  // A store whose public key does not match its secret refuses to sign.
  auto mismatched = SoftwareKeyStore::from_parts(test_secret_key(), witness_key->public_key(), false, platform);
  auto refused = Checkpoint::sign("example.com/log", 1, counting_root(), *mismatched);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CheckpointError::Kind::Signing);
  ASSERT_TRUE(refused.error().crypto.has_value());
  EXPECT_EQ(refused.error().crypto->kind, CryptoErrorKind::KeyMismatch);
}

TEST_F(CheckpointTest, VerifierKeyStringsAreReadStrictly) {
  const std::string good = log_verifier().text();
  struct Case {
    std::string text;
    std::string message;
  };
  // Each case breaks the text in one place: a missing part, a 7-digit ID, an empty name, an
  // upper-case ID, a short key, a wrong type byte, or an ID that does not match the name and key.
  // For example, cc714671 differs by one digit from the ID computed for the name and key.
  const std::vector<Case> cases = {
      {"example.com/log", "expected <name>+<8 hex digits of the key ID>+<base64 key>"},
      {"example.com/log+cc71467+AddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea", "expected <name>+"},
      {"+cc714670+AddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea", "the key name is not valid"},
      {"example.com/log+CC714670+AddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea",
       "the key ID is not 8 lower-case hex digits"},
      {"example.com/log+cc714670+AddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1E", "the key is not valid base64"},
      {"example.com/log+cc714670+AtdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea",
       "the key is not an Ed25519 key (0x01 and 32 bytes)"},
      {"example.com/log+cc714671+AddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea",
       "the key ID does not match the name and key"},
      {"example.org/log+cc714670+AddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea",
       "the key ID does not match the name and key"},
  };
  for (const Case& c : cases) {
    auto parsed = VerifierKey::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, CheckpointError::Kind::InvalidKey);
    EXPECT_TRUE(parsed.error().message.starts_with("Invalid verifier key: " + c.message)) << parsed.error().message;
  }
}

}  // namespace
}  // namespace vorl
