#include "zalvek_tarnova/platform/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace json = tarnova::json;

TEST(JsonNumbers, DoubleTextRule) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.0, "123456.0"},
      {1e-4, "0.0001"},
      {1.5e-4, "0.00015"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345e20, "1.2345e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.v), c.text) << c.text;
}

TEST(JsonNumbers, EverySignificandLength) {
  // Digits are written in parts of eight: lengths on both sides of each
  // part, as integers and as fractions, and the powers of ten between.
  const std::string digits = "123456789123456";  // no zero: a fraction keeps every digit
  for (std::size_t k = 1; k <= digits.size(); ++k) {
    for (const std::string& text : {digits.substr(0, k) + ".0", "0." + digits.substr(0, k)}) {
      EXPECT_EQ(json::format_double(std::stod(text)), text);
    }
  }
  for (const char* text : {"99999999.0", "100000000.0", "100000001.0", "1234567890123456.0", "10000000000.0"}) {
    EXPECT_EQ(json::format_double(std::stod(text)), text);
  }
}

TEST(JsonNumbers, RandomBitPatternsRoundTripExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text = json::format_double(d);
    json::value v = json::parse(text);
    ASSERT_TRUE(v.is_double()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v.get_double()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(JsonReader, AcceptsNonFiniteAndKeepsOrder) {
  auto v = json::parse(R"({"b": NaN, "a": [Infinity, -Infinity, 1, -2, 3.5e2, 18446744073709551615], "b": 2})");
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->key(), "b");  // a repeated key keeps its first place, last value
  EXPECT_EQ(o.at("b").as_int64(), 2);
  const auto& a = o.at("a").as_array();
  EXPECT_TRUE(std::isinf(a[0].as_double()) && a[0].as_double() > 0);
  EXPECT_TRUE(std::isinf(a[1].as_double()) && a[1].as_double() < 0);
  EXPECT_EQ(a[2].as_int64(), 1);
  EXPECT_EQ(a[3].as_int64(), -2);
  EXPECT_EQ(a[4].as_double(), 350.0);
  EXPECT_EQ(a[5].as_uint64(), 18446744073709551615ull);
  EXPECT_TRUE(std::isnan(json::parse("NaN").as_double()));
}

TEST(JsonReader, StringsAndEscapes) {
  auto v = json::parse(R"(["a\"b\\c\/\n\t", "\u00e9\ud83d\ude00", "h\u00e9llo"])");
  const auto& a = v.as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/\n\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, ErrorsSayWhatAndWhere) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"   ", "Expecting value: line 1 column 4 (char 3)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1]x", "Extra data: line 1 column 4 (char 3)"},
      {"{\n  \"a\": tru\n}", "Expecting value: line 2 column 8 (char 9)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: 'x': line 1 column 2 (char 1)"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"[\"\xc3\xa9\", x]", "Expecting value: line 1 column 7 (char 6)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"\"\xff\"", "Invalid UTF-8 byte: line 1 column 2 (char 1)"},
  };
  for (const auto& c : cases) {
    try {
      json::parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const json::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(JsonReader, DepthIsBoundedWithoutStackOverflow) {
  std::string deep(200000, '[');
  EXPECT_THROW(json::parse(deep), json::ParseError);
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(json::parse(ok));
  json::ParseOptions strict;
  strict.max_depth = 3;
  EXPECT_NO_THROW(json::parse("[[[1]]]", strict));
  try {
    json::parse("[[[[1]]]]", strict);
    ADD_FAILURE();
  } catch (const json::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "Maximum nesting depth exceeded: line 1 column 4 (char 3)");
  }
  json::ParseOptions finite;
  finite.allow_non_finite = false;
  EXPECT_THROW(json::parse("NaN", finite), json::ParseError);
}

TEST(JsonWriter, ThreeStyles) {
  auto v = json::parse(R"({"z": 1, "a": {"y": [1.0, NaN, -Infinity], "b": "\u00e9\ud83d\ude00\n"}, "m": null})");
  EXPECT_EQ(json::serialize(v, json::Style::Compact),
            "{\"z\":1,\"a\":{\"y\":[1.0,null,null],\"b\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\"},\"m\":null}");
  EXPECT_EQ(json::serialize(v, json::Style::Service),
            R"({"z": 1, "a": {"y": [1.0, NaN, -Infinity], "b": "\u00e9\ud83d\ude00\n"}, "m": null})");
  EXPECT_EQ(json::serialize(v, json::Style::Canonical),
            R"({"a": {"b": "\u00e9\ud83d\ude00\n", "y": [1.0, NaN, -Infinity]}, "m": null, "z": 1})");
  // Controls and DEL as \u escapes in the ASCII-only form.
  EXPECT_EQ(json::serialize(json::value("\x01\x7f"), json::Style::Service), R"("\u0001\u007f")");
  EXPECT_EQ(json::serialize(json::value("\x01\x7f"), json::Style::Compact), "\"\\u0001\x7f\"");
}

TEST(JsonWriter, StreamingWriterMatchesDocumentWriter) {
  std::string out;
  json::Writer w(out, json::Style::Service);
  w.begin_object();
  w.key("rows");
  w.begin_array();
  for (int r = 0; r < 2; ++r) {
    w.begin_array();
    w.number(r + 0.5);
    w.number(std::nan(""));
    w.end_array();
  }
  w.end_array();
  w.key("n");
  w.integer(2);
  w.key("ok");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(out, R"({"rows": [[0.5, NaN], [1.5, NaN]], "n": 2, "ok": true})");
  EXPECT_EQ(json::serialize(json::parse(out), json::Style::Service), out);
}
