#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/compact_json.hpp"
#include "records/fault.hpp"
#include "records/hashing.hpp"

namespace vorl {
namespace {

std::string json_string(std::string_view text) {
  CompactJsonWriter json;
  json.string_value(text);
  return std::move(json).take();
}

std::string json_uint(JsonUint value) {
  CompactJsonWriter json;
  json.uint_value(value);
  return std::move(json).take();
}

TEST(CompactJsonTest, StringEscapes) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0"s, R"("\u0000")"},
      {"\x01\x0b\x0e\x1b\x1f", R"("\u0001\u000b\u000e\u001b\u001f")"},
      {"a/b", R"("a/b")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x92", "\"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x92\""},
      {"\u2028 and \ufeff", "\"\u2028 and \ufeff\""},
      {"x\"\\\ny\x1f z", R"("x\"\\\ny\u001f z")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json) << "for input of " << c.text.size() << " bytes";
  }
}

TEST(CompactJsonTest, UnsignedIntegersInPlainDecimal) {
  const JsonUint two_pow_64 = static_cast<JsonUint>(1) << 64;
  const JsonUint ten_pow_19 = 10'000'000'000'000'000'000ULL;
  const struct {
    JsonUint value;
    std::string json;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {1'700'000'000'123'456'789ULL, "1700000000123456789"},
      {ten_pow_19, "10000000000000000000"},
      {two_pow_64 - 1, "18446744073709551615"},
      {two_pow_64, "18446744073709551616"},
      {5 * ten_pow_19 + 7, "50000000000000000007"},
      {ten_pow_19 * ten_pow_19, "100000000000000000000000000000000000000"},
      {~static_cast<JsonUint>(0), "340282366920938463463374607431768211455"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_uint(c.value), c.json);
}

TEST(CompactJsonTest, ContainersHaveNoWhitespaceAndCommasOnlyBetweenMembers) {
  CompactJsonWriter json;
  json.begin_object();
  json.key("id");
  json.string_value("d-1");
  json.key("timestamp_ns");
  json.uint_value(1);
  json.key("reason");
  json.null_value();
  json.key("nested");
  json.begin_array();
  json.begin_array();
  json.end_array();
  json.begin_object();
  json.end_object();
  json.uint_value(2);
  json.begin_array();
  json.string_value("a");
  json.string_value("b");
  json.end_array();
  json.end_array();
  json.key("last");
  json.string_value("");
  json.end_object();
  EXPECT_EQ(json.text(), R"({"id":"d-1","timestamp_ns":1,"reason":null,"nested":[[],{},2,["a","b"]],"last":""})");
}

TEST(CompactJsonTest, ByteArraysAreTheirValuesInDecimal) {
  std::vector<std::uint8_t> every(256);
  std::string expected = "[";
  for (int b = 0; b < 256; ++b) {
    every[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
    expected += (b ? "," : "") + std::to_string(b);
  }
  CompactJsonWriter json;
  json.begin_array();
  json.byte_array({});
  json.byte_array(every);
  json.byte_array(std::vector<std::uint8_t>{7});
  json.end_array();
  EXPECT_EQ(json.text(), "[[]," + expected + "],[7]]");
}

TEST(CompactJsonTest, KeysAreEscapedLikeStrings) {
  CompactJsonWriter json;
  json.begin_object();
  json.key("a\"b\n");
  json.null_value();
  json.end_object();
  EXPECT_EQ(json.text(), R"({"a\"b\n":null})");
}

TEST(CompactJsonTest, WritesIntoTheCallersBufferAfterWhatItHolds) {
  std::string buffer = "prefix:";
  {
    CompactJsonWriter json(buffer);
    json.begin_array();
    json.uint_value(1);
    json.end_array();
    EXPECT_EQ(&json.text(), &buffer);
  }
  EXPECT_EQ(buffer, "prefix:[1]");
}

// The escaped form of one byte inside a string, without the quotes.
std::string escaped_byte(char c) {
  std::string json = json_string(std::string(1, c));
  return json.substr(1, json.size() - 2);
}

TEST(CompactJsonTest, EveryByteNeedingAnEscapeIsFoundAtEveryPosition) {
  // Texts are scanned in overlapping pieces of 4, 8 and 16 bytes chosen by their length (up to 64
  // bytes, longer ones block by block); an escape must be found wherever it sits, beside bytes that
  // differ from a special byte in one bit only (0xa2, 0xdc and 0x9f are '"', '\\' and 0x1f with the
  // high bit set; 0x20 and 0x3f are 0x00 and 0x1f with bit 5 set).
  const char specials[] = {'\0', '\x01', '\n', '\x1f', '"', '\\'};
  const char fillers[] = {'a', ' ', '\x7f', static_cast<char>(0xa2), static_cast<char>(0xdc), static_cast<char>(0x9f),
                          static_cast<char>(0xff), '#', '[', '?'};
  std::vector<std::size_t> lengths = {31, 32, 33, 47, 48, 49, 63, 64, 65, 66, 79, 80, 81, 97};
  for (std::size_t length = 1; length <= 24; ++length) lengths.push_back(length);
  for (std::size_t length : lengths) {
    for (char filler : fillers) {
      for (std::size_t at = 0; at < length; ++at) {
        for (char special : specials) {
          std::string text(length, filler);
          text[at] = special;
          // Alone, then with more specials a few bytes on, inside the same piece or the next.
          for (bool more : {false, true}) {
            if (more && at + 3 < length) text[at + 3] = '"';
            if (more && at + 17 < length) text[at + 17] = '\x02';
            std::string expected = "\"";
            for (char c : text) expected += escaped_byte(c);
            expected += '"';
            ASSERT_EQ(json_string(text), expected) << "length " << length << ", filler " << int(filler) << ", special "
                                                   << int(special) << " at " << at << (more ? " and more" : "");
          }
        }
      }
    }
  }
}

// Writes a document through the calls a decision or a genome makes, with its size set by scale.
void mixed_document(CompactJsonWriter& json, std::size_t scale) {
  json.begin_object();
  json.key("id");
  json.string_value("d-1");
  json.key("rules");
  json.begin_array();
  for (std::size_t i = 0; i < scale; ++i) {
    json.string_value("rule \"" + std::to_string(i) + "\"\n\tthen\\more");
    json.uint_value(static_cast<JsonUint>(i) << 70);
    json.null_value();
  }
  json.end_array();
  json.key("k\x01");
  json.begin_object();
  json.end_object();
  json.end_object();
}

TEST(CompactJsonStreamingTest, DigestIsTheHashOfTheSameText) {
  // Documents from a few bytes to several staging buffers' worth.
  for (std::size_t scale : {0, 1, 100, 5000}) {
    CompactJsonWriter text_writer;
    mixed_document(text_writer, scale);
    Sha256 digest;
    CompactJsonWriter streaming(digest);
    mixed_document(streaming, scale);
    EXPECT_EQ(streaming.finish(), sha256(text_writer.text())) << "scale " << scale;
  }
}

TEST(CompactJsonStreamingTest, EscapesAndRunsStraddlingTheStagingBoundary) {
  // A first string of `lead` bytes brings the staged text up to the staging buffer's size, so that
  // the flush falls before, inside or after the escapes that follow; texts larger than the buffer
  // go to the digest in place.
  const std::size_t staging = CompactJsonWriter::kStagingBytes;
  std::vector<std::vector<std::string>> documents;
  for (std::size_t lead = staging - 12; lead <= staging + 4; ++lead) {
    documents.push_back({std::string(lead, 'x'), "\"\\\n\x01" "ab\x1f", "tail"});
    documents.push_back({std::string(lead - 8, 'x') + "\n\n\n\n\"\"\"\"\\\\", "z"});
  }
  documents.push_back({std::string(3 * staging, 'y') + "\"" + std::string(staging, 'z') + "\n", "after"});
  documents.push_back({std::string(2 * staging, '\n')});
  for (const auto& strings : documents) {
    CompactJsonWriter text_writer;
    Sha256 digest;
    CompactJsonWriter streaming(digest);
    for (CompactJsonWriter* json : {&text_writer, &streaming}) {
      json->begin_array();
      for (const std::string& text : strings) json->string_value(text);
      json->end_array();
    }
    EXPECT_EQ(streaming.finish(), sha256(text_writer.text())) << "first string of " << strings[0].size() << " bytes";
  }
}

TEST(CompactJsonStreamingTest, FinishStartsANewDocument) {
  Sha256 digest;
  CompactJsonWriter json(digest);
  json.string_value("first");
  ASSERT_EQ(json.finish(), sha256(std::string_view(R"("first")")));
  // No comma carries over from the first document.
  json.begin_array();
  json.uint_value(1);
  json.end_array();
  EXPECT_EQ(json.finish(), sha256(std::string_view("[1]")));
}

TEST(CompactJsonStreamingTest, EachModeRefusesTheOtherModesResult) {
  Sha256 digest;
  CompactJsonWriter streaming(digest);
  streaming.null_value();
  EXPECT_THROW((void)streaming.text(), InternalFault);
  EXPECT_THROW((void)std::move(streaming).take(), InternalFault);
  CompactJsonWriter text_writer;
  EXPECT_THROW((void)text_writer.finish(), InternalFault);
}

TEST(CompactJsonTest, StringArrayIsAnArrayOfStringValues) {
  const std::vector<std::string> none;
  const std::vector<std::string> some = {"a", "", "q\"", "\\"};
  CompactJsonWriter json;
  json.begin_object();
  json.key("none");
  json.string_array(none);
  json.key("some");
  json.string_array(some);
  json.key("nested");
  json.begin_array();
  json.string_array(some);
  json.string_array(none);
  json.end_array();
  json.end_object();
  EXPECT_EQ(json.text(), R"({"none":[],"some":["a","","q\"","\\"],"nested":[["a","","q\"","\\"],[]]})");
}

}  // namespace
}  // namespace vorl
