#include <gtest/gtest.h>

#include <string>

#include "compact_json.hpp"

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

}  // namespace
}  // namespace vorl
