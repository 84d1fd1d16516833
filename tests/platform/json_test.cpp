/*
 * Checks JSON text in both directions: how doubles, documents, matrices and streamed calls are
 * written, and how text is parsed or refused. The number tests come first because later ones lean
 * on them: matrix cells are compared with what format_double gives. Expected results come from
 * literal tables, from a plain layout built on std::to_chars, and from the digits of fmt's
 * Dragonbox. Random inputs use fixed seeds, so a failing value turns up again when the same build
 * is rerun. The tests share no mutable state and can run in any order.
 */
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/shortest_decimal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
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
  // A decimal of up to 15 significant digits survives the trip through a double, so the input text
  // is itself the expected output. For k = 9 the pair is 123456789.0 and 0.123456789.
  for (std::size_t k = 1; k <= digits.size(); ++k) {
    for (const std::string& text : {digits.substr(0, k) + ".0", "0." + digits.substr(0, k)}) {
      EXPECT_EQ(json::format_double(std::stod(text)), text);
    }
  }
  // 99999999 fills eight digits and 100000000 needs a ninth. The 16-digit value is below 2^53 and
  // so is held exactly.
  for (const char* text : {"99999999.0", "100000000.0", "100000001.0", "1234567890123456.0", "10000000000.0"}) {
    EXPECT_EQ(json::format_double(std::stod(text)), text);
  }
}

TEST(JsonNumbers, RandomBitPatternsRoundTripExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    double d = std::bit_cast<double>(rng());
    // NaN and the infinities are skipped: their text does not carry a NaN's payload bits, so the
    // bit comparison below could not hold for them.
    if (!std::isfinite(d)) continue;
    std::string text = json::format_double(d);
    json::value v = json::parse(text);
    // Whole values must come back as doubles too, not as integers, which is why the type is
    // checked before the value.
    ASSERT_TRUE(v.is_double()) << text;
    // Bits are compared because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v.get_double()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

namespace {

// The number rule written the plain way, independently of the writer: the
// shortest digits as std::to_chars finds them (a different algorithm), laid
// out by magnitude.
std::string reference_number_text(double v) {
  // NaN is answered before the sign is looked at, so both signs of NaN give the same text.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back to the same double, here
  // always as d.ddde+XX: 123456.0 becomes 1.23456e+05.
  std::string s(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
  std::string out;
  if (s[0] == '-') {
    out = "-";
    s.erase(0, 1);
  }
  const auto e = s.find('e');
  // stoi takes the sign and leading zeros, so +05 gives 5. The value is then the first digit, a
  // point and the remaining digits, times ten to this power.
  const int exp = std::stoi(s.substr(e + 1));
  std::string digits = s.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    // For 0.00015 the digits are 15 and exp is -4, so three zeros go between the point and the
    // digits.
    if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
    // All digits lie left of the point. 123456.0 has n = 6 and exp = 5 and needs no padding; 1e15
    // has n = 1 and gets 15 zeros.
    if (n <= exp + 1) return out + digits + std::string(exp + 1 - n, '0') + ".0";
    // The point falls inside the digits: 123456.5 has exp = 5, so six digits go before it and the
    // 5 after it.
    return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  char tail[16];
  // %02d pads a one-digit exponent to two places and leaves three digits alone, giving e-05 and
  // e+100. The longest tail, such as e-324, fits the buffer easily.
  std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out + tail;
}

// The writer's text of v, both ways it can be asked for.
std::string written(double v) {
  char room[json::kDoubleRoom];
  // The buffer is filled with a known character so that a byte counted as written but never set
  // shows up as an x in the text. What write_double returns marks the end of the text, so no
  // terminating zero is relied on.
  std::memset(room, 'x', sizeof room);
  std::string direct(room, json::write_double(room, v));
  // A mismatch between the two ways is recorded but does not stop the caller, which goes on to
  // compare the text with the reference.
  EXPECT_EQ(direct, json::format_double(v));
  return direct;
}

}  // namespace

// Values where a layout or a digit search can go wrong: subnormals and the
// normal range's ends, the edges of the positional range (1e-4, 1e16) and of
// exact integers (2^53), the exponent's width, signed zero, integral values
// of every length, non-finite values; each with both signs.
TEST(JsonNumbers, WriterMatchesTheReferenceOnAwkwardValues) {
  const double awkward[] = {
      0.0, 5e-324, 1e-323, 2.2250738585072009e-308, 2.2250738585072014e-308, 1e-308, 1.7976931348623157e308,
      1e308, 1e-100, 1e-99, 1e100, 1e99, 1e-10, 1e-5, 9.9999999999999991e-5, 1e-4, 1.0000000000000001e-4,
      0.00012345678901234567, 0.001, 0.1, 0.2, 0.3, 1.0 / 3.0, 2.0 / 3.0, 0.5, 1.0, 1.5, 9.5, 10.0, 100.0,
      123456.0, 123456.5, 1e15, 999999999999999.9, 1e15 + 0.5, 4503599627370495.5, 4503599627370496.0,
      9007199254740991.0, 9007199254740992.0, 9007199254740994.0, 9007199254740996.0, 9999999999999996.0,
      9999999999999998.0, 1e16, 1.0000000000000002e16, 12345678901234567.0, 1e17, 1e20, 99999999999999999999.0,
      1e21, 1e22, 1.2345e20, 123456789012345678901234567890.0, 0.1 + 0.2, 1.7976931348623157e308 / 3,
      4.9406564584124654e-324 * 12345, 3.14159265358979323846, 2.718281828459045, 6.02214076e23,
      1.602176634e-19, 0.30000000000000004, 1e-7, 1.5e-7, 100000000000000.0, 2.5e300,
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
  };
  for (double a : awkward) {
    // Negating NaN is harmless here, since the reference gives the same text for either sign.
    for (double v : {a, -a}) EXPECT_EQ(written(v), reference_number_text(v)) << reference_number_text(v);
  }
  // Integral values of every length (and their neighbours), where a fast path for integers applies.
  for (double p = 1; p < 1e22; p *= 10) {
    // Powers of ten in this range are exact doubles, so p does not drift as it is multiplied. For
    // p = 1 the neighbour p - 1 is zero. Past 2^53 adding or taking away 1 may round back to p,
    // which merely repeats a case.
    for (double v : {p, p - 1, p + 1, 7 * p, -p}) EXPECT_EQ(written(v), reference_number_text(v));
  }
}

TEST(JsonNumbers, WriterMatchesTheReferenceOnRandomValues) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_int_distribution<std::int64_t> integer(-(std::int64_t{1} << 60), std::int64_t{1} << 60);
  for (int i = 0; i < 200000; ++i) {
    // Any bit pattern; short decimals k / 10^n as people type them; integers of any size.
    const double values[] = {std::bit_cast<double>(rng()),
                             static_cast<double>(integer(rng) % 100000) / std::pow(10.0, i % 8),
                             static_cast<double>(integer(rng) >> (i % 60)) * std::pow(10.0, exponent(rng) / 10)};
    for (double v : values) ASSERT_EQ(written(v), reference_number_text(v));
  }
}

// The digit search against the library's Dragonbox, which it must match
// digit for digit: every binary exponent (subnormals included) with the
// significands where the method takes its rarer turns (a power of two, whose
// interval is narrower below; the smallest and largest; a few low bits, whose
// products are often integers and end on ties), then random bit patterns.
TEST(JsonNumbers, DigitSearchMatchesTheLibrary) {
  std::mt19937_64 rng(11);
  // The assertions inside return from this lambda only, so one mismatch does not end the loops
  // that call it.
  auto check = [](std::uint64_t bits) {
    // Clearing the top bit drops the sign: the two searches are compared on magnitudes only, and
    // the sign is left to the writer tests.
    const double v = std::bit_cast<double>(bits & ~(std::uint64_t{1} << 63));
    if (!std::isfinite(v) || v == 0) return;
    const auto expected = fmt::detail::dragonbox::to_decimal(v);
    const json::Decimal got = json::shortest_decimal(v);
    // Significand and exponent are compared separately, so both sides must also agree on trailing
    // zeros: 12 with exponent 2 and 1200 with exponent 0 are the same number but would fail.
    ASSERT_EQ(got.significand, expected.significand) << v;
    ASSERT_EQ(got.exponent, expected.exponent) << v;
  };
  // Exponent field 0 holds zero and the subnormals. Field 2047 is left out because it holds only
  // infinities and NaN.
  for (std::uint64_t exponent = 0; exponent < 2047; ++exponent) {
    // Each entry stays below 2^52, so it cannot spill into the exponent field. Shifting by 12
    // leaves 52 random bits, the mask then clears the lower 36 of them, and the last entry keeps
    // only the lower 16.
    for (std::uint64_t significand : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                      (std::uint64_t{1} << 52) - 1, std::uint64_t{1} << 51, rng() >> 12,
                                      (rng() >> 12) & ~std::uint64_t{0xFFFFFFFFF}, rng() & 0xFFFF}) {
      check(exponent << 52 | significand);
    }
  }
  for (int i = 0; i < 300000; ++i) {
    check(rng());
    // Short decimals: up to six digits divided by 10^0 to 10^23. A numerator of zero is dropped by
    // check.
    check(std::bit_cast<std::uint64_t>(static_cast<double>(rng() % 1000000) / std::pow(10.0, i % 24)));
  }
}

// The matrix writer does a row in batches; every cell must read as the
// number writer writes it, across batch ends and with non-finite values
// among the numbers.
TEST(JsonWriter, MatrixTextCellsAreTheNumberText) {
  std::mt19937_64 rng(5);
  const double specials[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             5e-324, 1e-5, 1e-4, 9007199254740992.0, 1e16, 123.0, -7.25, 1.7976931348623157e308};
  // 37 is prime, so a batch of any size from 2 to 36 cells leaves a partial batch at the end of
  // the row.
  constexpr std::size_t rows = 4, cols = 37;
  std::vector<double> cells(rows * cols);
  // Cells rotate through a special value, a random bit pattern, and a random pattern scaled by
  // 1e-300, which pushes many towards subnormals or zero. As 37 % 3 is 1, the specials shift
  // between rows: they start at column 0 in the first row, column 2 in the second and column 1 in
  // the third.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i] = i % 3 == 0 ? specials[rng() % std::size(specials)]
                          : std::bit_cast<double>(rng()) * (i % 3 == 1 ? 1.0 : 1e-300);
  }
  for (json::Style style : {json::Style::Compact, json::Style::Service}) {
    const std::string sep = style == json::Style::Compact ? "," : ", ";
    std::string expected = "[";
    for (std::size_t r = 0; r < rows; ++r) {
      expected += r ? sep + "[" : "[";
      for (std::size_t c = 0; c < cols; ++c) {
        const double v = cells[r * cols + c];
        if (c) expected += sep;
        // NaN becomes null in both styles, but an infinity does so only in Compact; Service spells
        // it out.
        expected += std::isnan(v) || (std::isinf(v) && style == json::Style::Compact) ? "null" : json::format_double(v);
      }
      expected += "]";
    }
    expected += "]";
    std::string out;
    // With the largest possible budget a single call must produce the whole text. Its result is
    // not looked at, because a shortfall would show in the comparison.
    json::MatrixText(cells.data(), rows, cols, style).write_some(out, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWriter, MatrixTextInPiecesEqualsTheWholeText) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double cells[] = {1.0, -0.0, nan, inf, 0.1, -inf, 1e-5, 12.0, 2.5e300};
  struct Case {
    json::Style style;
    const char* text;
  };
  const Case cases[] = {
      {json::Style::Compact, "[[1.0,-0.0,null],[null,0.1,null],[1e-05,12.0,2.5e+300]]"},
      {json::Style::Service, "[[1.0, -0.0, null], [Infinity, 0.1, -Infinity], [1e-05, 12.0, 2.5e+300]]"},
  };
  for (const auto& c : cases) {
    std::string whole;
    json::Writer w(whole, c.style);
    // This writer was given no list for pieces, so the matrix text goes straight into the string.
    w.large(std::make_shared<json::MatrixText>(cells, 3, 3, c.style));
    EXPECT_EQ(whole, c.text);
    // Budgets of one byte upwards: every way of cutting the rows gives the same text.
    for (std::size_t budget : {1, 7, 20, 1000}) {
      // write_some continues where its last call stopped, so each budget needs a fresh MatrixText.
      json::MatrixText m(cells, 3, 3, c.style);
      std::string out;
      // Counts the calls that report more to come. With a budget of 1 the three rows take two such
      // calls and a last one that finishes, so a row is never split and a call may write more than
      // its budget.
      int calls = 0;
      while (!m.write_some(out, budget)) ++calls;
      EXPECT_EQ(out, c.text) << budget;
      if (budget == 1) {
        EXPECT_EQ(calls, 2);  // one row per call
      }
    }
  }
  std::string empty;
  // No rows still gives a valid empty array, whatever the column count.
  json::Writer(empty).large(std::make_shared<json::MatrixText>(cells, 0, 3, json::Style::Compact));
  EXPECT_EQ(empty, "[]");
}

// A writer that collects pieces leaves large values for later, with the
// separators around them where they belong.
TEST(JsonWriter, PiecesJoinToTheTextOfAPlainWriter) {
  std::vector<double> values(3000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) / 7.0;
  // The same calls drive both writers, so any difference in the result comes from collecting. The
  // matrices are handed pointers into values, which outlives the writers and the join.
  auto write = [&](json::Writer& w) {
    w.begin_object();
    w.key("a");
    w.large(std::make_shared<json::MatrixText>(values.data(), 1000, 3, w.style()));
    w.key("b");
    w.begin_array();
    w.integer(1);
    w.large(std::make_shared<json::MatrixText>(values.data(), 2, 2, w.style()));
    w.large(std::make_shared<json::MatrixText>(values.data(), 1, 1, w.style()));
    w.end_array();
    w.end_object();
  };
  for (json::Style style : {json::Style::Compact, json::Style::Service}) {
    std::string whole;
    json::Writer plain(whole, style);
    write(plain);
    json::Pieces pieces;
    std::string rest;
    json::Writer collecting(rest, style, pieces.parts);
    write(collecting);
    // Text after the last matrix is still in rest, and no matrix follows it, hence the null.
    // Without this step the join would lose the closing brackets.
    pieces.parts.push_back({rest, nullptr});
    // Three matrices make three parts, however small they are, and the closing text is the fourth.
    // Each part holds the text since the previous matrix, so the third one is just the separator
    // between the two matrices in b.
    ASSERT_EQ(pieces.parts.size(), 4u);
    EXPECT_EQ(pieces.parts[2].text, style == json::Style::Compact ? "," : ", ");
    EXPECT_EQ(pieces.join(), whole);
    EXPECT_EQ(json::parse(whole).at("b").as_array().size(), 3u);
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
  // This is 2^64 - 1, beyond the signed range, so it must be kept as an unsigned integer and not
  // rounded to a double.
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
      // Reached only if the parser accepts the text. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const json::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(JsonReader, DepthIsBoundedWithoutStackOverflow) {
  // A parser that recursed once per bracket without a limit could exhaust the stack here. The
  // refusal has to arrive as an ordinary ParseError.
  std::string deep(200000, '[');
  EXPECT_THROW(json::parse(deep), json::ParseError);
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(json::parse(ok));
  json::ParseOptions strict;
  // The limit is inclusive: three open arrays are accepted, and the fourth bracket, at char 3, is
  // where the error points.
  strict.max_depth = 3;
  EXPECT_NO_THROW(json::parse("[[[1]]]", strict));
  try {
    json::parse("[[[[1]]]]", strict);
    ADD_FAILURE();
  } catch (const json::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "Maximum nesting depth exceeded: line 1 column 4 (char 3)");
  }
  json::ParseOptions finite;
  // Non-finite words are accepted by default and refused only when this option is turned off.
  finite.allow_non_finite = false;
  EXPECT_THROW(json::parse("NaN", finite), json::ParseError);
}

TEST(JsonWriter, ThreeStyles) {
  auto v = json::parse(R"({"z": 1, "a": {"y": [1.0, NaN, -Infinity], "b": "\u00e9\ud83d\ude00\n"}, "m": null})");
  // Compact has no spaces, leaves non-ASCII text as UTF-8 and writes non-finite numbers as null,
  // so those numbers cannot be recovered from it.
  EXPECT_EQ(json::serialize(v, json::Style::Compact),
            "{\"z\":1,\"a\":{\"y\":[1.0,null,null],\"b\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\"},\"m\":null}");
  EXPECT_EQ(json::serialize(v, json::Style::Service),
            R"({"z": 1, "a": {"y": [1.0, NaN, -Infinity], "b": "\u00e9\ud83d\ude00\n"}, "m": null})");
  // Canonical differs from Service here only in sorting the keys, at every level: z, a, m becomes
  // a, m, z, and the inner y, b becomes b, y.
  EXPECT_EQ(json::serialize(v, json::Style::Canonical),
            R"({"a": {"b": "\u00e9\ud83d\ude00\n", "y": [1.0, NaN, -Infinity]}, "m": null, "z": 1})");
  // Controls and DEL as \u escapes in the ASCII-only form.
  EXPECT_EQ(json::serialize(json::value("\x01\x7f"), json::Style::Service), R"("\u0001\u007f")");
  // Compact must still escape the control character, but DEL goes through as it is.
  EXPECT_EQ(json::serialize(json::value("\x01\x7f"), json::Style::Compact), "\"\\u0001\x7f\"");
}

TEST(JsonWriter, StreamingWriterMatchesDocumentWriter) {
  std::string out;
  // The caller supplies only structure and values, with a key before each member's value; the
  // writer places commas and colons itself. An integer is written without the .0 that a double
  // would get.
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
  // Parsing the streamed text and serializing it again must give the same bytes, which ties the
  // two ways of writing together.
  EXPECT_EQ(json::serialize(json::parse(out), json::Style::Service), out);
}

TEST(JsonText, Utf8CheckAndRepair) {
  // The replacement is made per byte, not per broken sequence: the overlong pair C0 AF gives two
  // marks and the cut-off E2 82 also two.
  const std::string bad = "\xEF\xBF\xBD";  // what each refused byte becomes
  // Each entry holds the input, whether it is valid, and its repaired form. Valid input comes back
  // unchanged, including a replacement character that was already there, so the output alone does
  // not tell whether a repair took place.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", true, "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},            // the replacement character itself
      {"\xC0\xAF", false, bad + bad},                     // overlong
      {"a\xED\xA0\x80z", false, "a" + bad + bad + bad + "z"},  // a surrogate
      {"\xF4\x90\x80\x80", false, bad + bad + bad + bad},  // beyond U+10FFFF
      {"end\xE2\x82", false, "end" + bad + bad},          // cut off at the end
      {"\xFF", false, bad},
  };
  for (const auto& [text, valid, repaired] : cases) {
    // The trace shows the repaired text as JSON, so a failure message does not print the raw
    // invalid bytes.
    SCOPED_TRACE(json::serialize(json::value(json::to_valid_utf8(text))));
    EXPECT_EQ(json::is_valid_utf8(text), valid);
    EXPECT_EQ(json::to_valid_utf8(text), repaired);
    EXPECT_TRUE(json::is_valid_utf8(json::to_valid_utf8(text)));
  }
}
