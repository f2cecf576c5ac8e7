// SHA-256 given at once or piece by piece.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "records/hashing.hpp"

namespace vorl {
namespace {

constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A text of n bytes with no repeating pattern short enough to hide a misplaced piece.
std::string mixed_text(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 7919) >> 3);
  return text;
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(to_hex(sha256("abc")), kAbcDigest);
  EXPECT_EQ(to_hex(sha256("")), kEmptyDigest);
  Sha256 digest;
  EXPECT_EQ(to_hex(digest.finish()), kEmptyDigest);
  digest.update("a");
  digest.update("");
  digest.update("bc");
  EXPECT_EQ(to_hex(digest.finish()), kAbcDigest);
}

TEST(Sha256Test, AnySplitOfTheMessageGivesTheSameDigest) {
  // Splits on and around the 64-byte block boundary, and pieces spanning several blocks.
  const std::string text = mixed_text(1000);
  const Hash whole = sha256(text);
  for (std::size_t first : {0, 1, 55, 56, 63, 64, 65, 128, 999, 1000}) {
    for (std::size_t piece : {1, 3, 64, 200}) {
      Sha256 digest;
      std::string_view rest(text);
      digest.update(rest.substr(0, first));
      rest.remove_prefix(first);
      while (!rest.empty()) {
        std::size_t n = std::min(piece, rest.size());
        digest.update(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      EXPECT_EQ(digest.finish(), whole) << "first " << first << ", then pieces of " << piece;
    }
  }
}

TEST(Sha256Test, FinishStartsANewMessage) {
  Sha256 digest;
  digest.update("abc");
  ASSERT_EQ(to_hex(digest.finish()), kAbcDigest);
  digest.update("ab");
  digest.update("c");
  EXPECT_EQ(to_hex(digest.finish()), kAbcDigest);
}

TEST(Sha256Test, HashersAliveTogetherOnOneThreadDoNotDisturbEachOther) {
  // The first hasher holds the thread's shared context; the second and the one-shot calls made
  // while it is alive must leave its message alone.
  Sha256 outer;
  outer.update("a");
  {
    Sha256 inner;
    inner.update("ab");
    EXPECT_EQ(to_hex(sha256("abc")), kAbcDigest);
    outer.update("b");
    inner.update("c");
    EXPECT_EQ(to_hex(inner.finish()), kAbcDigest);
  }
  EXPECT_EQ(to_hex(sha256("")), kEmptyDigest);
  outer.update("c");
  EXPECT_EQ(to_hex(outer.finish()), kAbcDigest);

  // Once the hashers are gone the shared context serves again.
  Sha256 after;
  after.update("abc");
  EXPECT_EQ(to_hex(after.finish()), kAbcDigest);
}

TEST(Sha256Test, HashersOnDifferentThreadsAreIndependent) {
  const std::string text = mixed_text(100'000);
  const Hash expected = sha256(text);
  Sha256 mine;
  mine.update(std::string_view(text).substr(0, 500));
  Hash theirs{};
  std::thread other([&] {
    Sha256 digest;
    for (std::size_t i = 0; i < text.size(); i += 1000) digest.update(std::string_view(text).substr(i, 1000));
    theirs = digest.finish();
  });
  other.join();
  mine.update(std::string_view(text).substr(500));
  EXPECT_EQ(theirs, expected);
  EXPECT_EQ(mine.finish(), expected);
}

}  // namespace
}  // namespace vorl
