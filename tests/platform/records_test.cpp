// Typed records (validation, member order, JSON Schema), date-time text and
// identifiers.
#include "zalvek_tarnova/platform/records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/ids.h"
#include "zalvek_tarnova/platform/time.h"

using namespace tarnova;

namespace {
enum class Colour { red, dark_blue };
}  // namespace

// Ties the enum to its JSON text. The name becomes the key under "$defs" in a schema, and the
// order of the values is the order in the schema's enum list and in the "Input should be" message.
template <>
struct tarnova::records::EnumTraits<Colour> {
  static constexpr std::string_view name = "Colour";
  // The text is wrapped in std::string_view so that both pairs have the same type, which deducing
  // the std::array requires.
  static constexpr std::array values = {std::pair{Colour::red, std::string_view("red")},
                                        std::pair{Colour::dark_blue, std::string_view("dark_blue")}};
};

namespace {

// Nested record with one required and one defaulted member. The default 1.0 comes from the member
// initializer and shows up both in parsed values and in the schema.
struct Inner {
  std::string label;
  double weight = 1.0;
  // The definition is a function-local static, built on first use and kept for the rest of the
  // program, so the returned reference stays valid. The other records here follow the same
  // pattern.
  static const records::RecordDef<Inner>& record_def() {
    static const auto def = records::RecordDef<Inner>("Inner")
                                .field("label", &Inner::label, {.required = true})
                                .field("weight", &Inner::weight);
    return def;
  }
};

// Covers the member kinds in one record: numbers, flag, optional, enum, nested record, list, map
// and a string with a rule. Just count is required, so "count": 1 is the smallest accepted body.
struct Sample {
  std::int64_t count = 0;
  double ratio = 0.5;
  bool flag = false;
  std::optional<std::string> note;
  Colour colour = Colour::red;
  std::optional<Inner> inner;
  std::vector<std::int64_t> values;
  records::OrderedMap<double> weights;
  std::string name = "x";
  static const records::RecordDef<Sample>& record_def() {
    // The order of the field calls is the order in which members are written and failures are
    // listed, so moving one changes the expected texts below.
    static const auto def = records::RecordDef<Sample>("Sample")
                                .field("count", &Sample::count, {.required = true})
                                .field("ratio", &Sample::ratio)
                                .field("flag", &Sample::flag)
                                .field("note", &Sample::note)
                                .field("colour", &Sample::colour)
                                .field("inner", &Sample::inner)
                                .field("values", &Sample::values)
                                .field("weights", &Sample::weights)
                                .field("name", &Sample::name, {.rules = {records::no_slash}});
    return def;
  }
};

// Refuses members it does not declare. Its own member is not required and falls back to 0.
struct Strict {
  std::int64_t a = 0;
  static const records::RecordDef<Strict>& record_def() {
    static const auto def =
        records::RecordDef<Strict>("Strict").field("a", &Strict::a).extra(records::Extra::Forbid);
    return def;
  }
};

struct BaseConfig {
  std::string name;
  bool cache_enabled = true;
  static const records::RecordDef<BaseConfig>& record_def() {
    static const auto def = records::RecordDef<BaseConfig>("BaseConfig")
                                .field("name", &BaseConfig::name, {.required = true})
                                .field("cache_enabled", &BaseConfig::cache_enabled);
    return def;
  }
};

struct DerivedConfig : BaseConfig {
  std::int64_t size = 3;
  static const records::RecordDef<DerivedConfig>& record_def() {
    // base<BaseConfig>() brings in name and cache_enabled ahead of size, so neither counts as an
    // extra member when extras are forbidden.
    static const auto def = records::RecordDef<DerivedConfig>("DerivedConfig")
                                .base<BaseConfig>()
                                .field("size", &DerivedConfig::size)
                                .extra(records::Extra::Forbid);
    return def;
  }
};

struct Shape {
  std::string name;
  Colour colour = Colour::red;
  std::optional<Inner> properties;  // a member that bears a schema keyword's name
  std::int64_t sides = 3;
  // Deliberately not in alphabetical order: the schema sorts its own keys, and this default must
  // still come out as upper, then lower.
  records::OrderedMap<std::int64_t> limits = {{"upper", 9}, {"lower", 1}};
  static const records::RecordDef<Shape>& record_def() {
    static const auto def = records::RecordDef<Shape>("Shape", "A drawable shape")
                                .field("name", &Shape::name, {.required = true, .description = "Shape name"})
                                .field("colour", &Shape::colour)
                                .field("properties", &Shape::properties)
                                .field("sides", &Shape::sides, {.title = "Side count"})
                                .field("limits", &Shape::limits);
    return def;
  }
};

// Whether `s` has the shape of `pattern`: '9' is any digit, 'x' any
// lower-case hexadecimal digit, anything else itself.
bool records_fits(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned because std::isdigit is undefined for negative values.
    auto c = static_cast<unsigned char>(s[i]);
    // Upper-case hexadecimal fails on 'x'. A literal 'x' or '9' cannot be asked for, so prefixes
    // in the patterns must avoid both; "workflow_" does.
    bool ok = pattern[i] == '9'   ? std::isdigit(c) != 0
              : pattern[i] == 'x' ? std::isdigit(c) != 0 || (c >= 'a' && c <= 'f')
                                  : s[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// "type@loc.parts" for each issue, in order.
std::vector<std::string> issue_texts(const records::ValidationError& e) {
  std::vector<std::string> out;
  for (const auto& i : e.issues()) {
    std::string s = i.type + "@";
    bool first = true;
    for (const auto& part : i.loc) {
      if (!first) s += ".";
      first = false;
      // A location mixes member names with list indexes. Names are added without quotes and
      // indexes as numbers, so ["body", "values", 1] becomes "body.values.1".
      s += part.is_string() ? std::string(part.get_string()) : json::serialize(part);
    }
    out.push_back(s);
  }
  return out;
}

// An empty result means the body was accepted. Exceptions other than ValidationError, such as one
// for malformed JSON, escape and fail the test.
std::vector<std::string> failures_of(const std::string& body) {
  try {
    // The array is the starting location, put in front of the path of each issue; the parsed
    // record itself is not needed.
    records::parse<Sample>(json::parse(body), json::array{"body"});
  } catch (const records::ValidationError& e) {
    return issue_texts(e);
  }
  return {};
}

}  // namespace

// A number with no fractional part passes as an integer, so 1.0 is accepted and 1.5 is not, while
// strings and booleans are not converted to numbers. Failures are gathered, not stopped at the
// first: a bad list reports the places 1 and 3 together.
TEST(Records, StrictTypesAndWhereFailuresSit) {
  struct Case {
    const char* member;  // JSON text of the members beside "count": 1, or replacing it
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {R"("count": 5)", {}},
      {R"("count": 1.0)", {}},
      {R"("count": "5")", {"int_type@body.count"}},
      {R"("count": 1.5)", {"int_from_float@body.count"}},
      {R"("count": true)", {"int_type@body.count"}},
      {R"("count": null)", {"int_type@body.count"}},
      {R"("ratio": 3)", {}},
      {R"("ratio": "3")", {"float_type@body.ratio"}},
      {R"("ratio": false)", {"float_type@body.ratio"}},
      {R"("flag": 1)", {"bool_type@body.flag"}},
      {R"("flag": "true")", {"bool_type@body.flag"}},
      {R"("note": null)", {}},
      {R"("note": 3)", {"string_type@body.note"}},
      {R"("colour": "dark_blue")", {}},
      {R"("colour": "Red")", {"enum@body.colour"}},
      {R"("inner": {"label": "a"})", {}},
      {R"("inner": {"weight": "heavy"})", {"missing@body.inner.label", "float_type@body.inner.weight"}},
      {R"("inner": [])", {"model_type@body.inner"}},
      {R"("values": [1, "x", 3, 4.5])", {"int_type@body.values.1", "int_from_float@body.values.3"}},
      {R"("values": {})", {"list_type@body.values"}},
      {R"("weights": {"a": 1, "b": "x"})", {"float_type@body.weights.b"}},
      {R"("weights": [])", {"dict_type@body.weights"}},
      {R"("name": "a/b")", {"value_error@body.name"}},
      {R"("unknown": 1)", {}},  // ignored by default
      {R"("ratio": "x", "flag": 0)", {"float_type@body.ratio", "bool_type@body.flag"}},
  };
  for (const auto& c : cases) {
    std::string m = c.member;
    // A member other than count gets a valid count beside it, so that the member under test is the
    // sole cause of failure: "flag": 1 becomes {"count": 1, "flag": 1}. A case that starts with
    // "count" stands alone.
    std::string body = m.starts_with("\"count\"") ? "{" + m + "}" : R"({"count": 1, )" + m + "}";
    EXPECT_EQ(failures_of(body), c.failures) << body;
  }
  // A missing member is reported at the place where it should have been, whereas a body of the
  // wrong kind is reported at the body itself.
  EXPECT_EQ(failures_of("{}"), std::vector<std::string>{"missing@body.count"});
  EXPECT_EQ(failures_of("[]"), std::vector<std::string>{"model_type@body"});
}

// Compares the serialized detail as exact text, so the member order type, loc, msg, input is part
// of the check. For a missing member there is no value to show, and input holds the enclosing
// object instead.
TEST(Records, MessagesAndDetailShape) {
  struct Case {
    const char* body;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"count": 1.5})",
       R"([{"type":"int_from_float","loc":["body","count"],)"
       R"("msg":"Input should be a valid integer, got a number with a fractional part","input":1.5}])"},
      {R"({"count": 1, "colour": "green"})",
       R"([{"type":"enum","loc":["body","colour"],"msg":"Input should be 'red' or 'dark_blue'","input":"green"}])"},
      {R"({"count": 1, "name": "a/b"})",
       R"([{"type":"value_error","loc":["body","name"],"msg":"Value error, Name must not contain '/'","input":"a/b"}])"},
      {R"({"ratio": 2})",
       R"([{"type":"missing","loc":["body","count"],"msg":"Field required","input":{"ratio":2}}])"},
  };
  for (const auto& c : cases) {
    try {
      records::parse<Sample>(json::parse(c.body), json::array{"body"});
      ADD_FAILURE() << c.body;
    } catch (const records::ValidationError& e) {
      EXPECT_EQ(json::serialize(e.detail()), c.detail);
    }
  }
}

TEST(Records, AcceptedValuesAndMemberOrder) {
  // The members arrive in an order unlike the declared one, so the output order below cannot come
  // from the input. The count of 2.0 and the list item 1.0 must end up as plain integers.
  auto s = records::parse<Sample>(json::parse(
      R"({"name": "n", "weights": {"z": 1, "a": 2.5}, "values": [3, 1.0], "inner": {"label": "l"},
          "colour": "dark_blue", "note": "caf\u00e9", "flag": true, "ratio": 1e-05, "count": 2.0})"));
  EXPECT_EQ(s.count, 2);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(s.values, (std::vector<std::int64_t>{3, 1}));
  // Members in declared order; map members in their arrival order.
  EXPECT_EQ(records::to_text(s),
            "{\"count\":2,\"ratio\":1e-05,\"flag\":true,\"note\":\"caf\xc3\xa9\",\"colour\":\"dark_blue\","
            R"("inner":{"label":"l","weight":1.0},"values":[3,1],"weights":{"z":1.0,"a":2.5},"name":"n"})");
  // An untouched record writes out its defaults in full, with null for the empty optionals. The
  // Service style differs by a space after each colon and comma.
  EXPECT_EQ(records::to_text(Sample{}, json::Style::Service),
            R"({"count": 0, "ratio": 0.5, "flag": false, "note": null, "colour": "red", "inner": null, )"
            R"("values": [], "weights": {}, "name": "x"})");
  // The same text that came out as UTF-8 bytes above is escaped in the Service style.
  EXPECT_EQ(records::to_text(s, json::Style::Service).find("caf\\u00e9") != std::string::npos, true);
}

// A member given twice counts once, the last time, whether the record is read
// from a document or straight from the text.
TEST(Records, AMemberGivenTwiceCountsTheLastTimeInBothReaders) {
  // In the first case the second "values" must replace the first, giving [2, 3] and not [1, 2, 3].
  // In the third, the failure from the earlier "inner" must be forgotten once a good one follows.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"count": "one", "count": 1, "values": [1], "values": [2, 3]})", true},
      {R"({"count": 1, "count": "one"})", false},
      {R"({"count": 1, "inner": {"label": 5}, "inner": {"label": "l"}})", true},
  };
  for (const auto& c : cases) {
    // Each stays empty when its reader refuses the text, so has_value() tells whether it was
    // accepted.
    std::optional<Sample> from_document, from_text;
    try {
      from_document = records::parse<Sample>(json::parse(c.text));
    } catch (const records::ValidationError&) {
    }
    try {
      // Reads the text directly, with no json::parse in between, so repeated members reach the
      // record reader itself.
      from_text = Sample::record_def().parse_text(c.text);
    } catch (const records::ValidationError&) {
    }
    EXPECT_EQ(from_document.has_value(), c.accepted) << c.text;
    ASSERT_EQ(from_text.has_value(), c.accepted) << c.text;
    if (c.accepted) EXPECT_EQ(records::to_text(*from_text), records::to_text(*from_document)) << c.text;
  }
}

TEST(Records, ExtraMembersRefusedWhenForbidden) {
  try {
    // No starting location is given here, so the paths begin at the member name. Each extra member
    // gets an issue of its own, even the one whose value is null.
    records::parse<Strict>(json::parse(R"({"a": 1, "b": 2, "c": null})"));
    ADD_FAILURE();
  } catch (const records::ValidationError& e) {
    EXPECT_EQ(issue_texts(e), (std::vector<std::string>{"extra_forbidden@b", "extra_forbidden@c"}));
    EXPECT_EQ(e.issues()[0].msg, "Extra inputs are not permitted");
  }
  EXPECT_NO_THROW(records::parse<Strict>(json::parse(R"({"a": 1})")));
}

TEST(Records, DerivedRecordsPutBaseFieldsFirst) {
  auto d = records::parse<DerivedConfig>(json::parse(R"({"size": 7, "name": "n", "cache_enabled": false})"));
  EXPECT_EQ(d.name, "n");
  EXPECT_FALSE(d.cache_enabled);
  EXPECT_EQ(d.size, 7);
  EXPECT_EQ(records::to_text(d), R"({"name":"n","cache_enabled":false,"size":7})");
  // The base stays known by name although its members are merged into the derived record.
  EXPECT_EQ(DerivedConfig::record_def().base_names(), std::vector<std::string>{"BaseConfig"});
  try {
    records::parse<DerivedConfig>(json::parse(R"({"size": "7", "extra": 1})"));
    ADD_FAILURE();
  } catch (const records::ValidationError& e) {
    // Declared members are reported first, base before derived, and the extra member comes last.
    EXPECT_EQ(issue_texts(e), (std::vector<std::string>{"missing@name", "int_type@size", "extra_forbidden@extra"}));
  }
  // The base's members appear directly in "properties", with no reference to a BaseConfig schema.
  // A missing title is made from the member name, so cache_enabled becomes "Cache Enabled".
  EXPECT_EQ(json::serialize(DerivedConfig::record_def().json_schema()),
            R"({"additionalProperties":false,"properties":{"name":{"title":"Name","type":"string"},)"
            R"("cache_enabled":{"default":true,"title":"Cache Enabled","type":"boolean"},)"
            R"("size":{"default":3,"title":"Size","type":"integer"}},"required":["name"],)"
            R"("title":"DerivedConfig","type":"object"})");
}

// The enum and the nested record are placed once under "$defs" and referred to from there. An
// optional member becomes an anyOf with null and a null default, and a given title such as "Side
// count" replaces the derived one. The member called "properties" must keep its place instead of
// being treated as the keyword.
TEST(Records, JsonSchema) {
  // Keys sorted everywhere except property order and the members of a default.
  EXPECT_EQ(json::serialize(Shape::record_def().json_schema()),
            R"({"$defs":{"Colour":{"enum":["red","dark_blue"],"title":"Colour","type":"string"},)"
            R"("Inner":{"properties":{"label":{"title":"Label","type":"string"},)"
            R"("weight":{"default":1.0,"title":"Weight","type":"number"}},"required":["label"],)"
            R"("title":"Inner","type":"object"}},)"
            R"("description":"A drawable shape",)"
            R"("properties":{"name":{"description":"Shape name","title":"Name","type":"string"},)"
            R"("colour":{"$ref":"#/$defs/Colour","default":"red","title":"Colour"},)"
            R"("properties":{"anyOf":[{"$ref":"#/$defs/Inner"},{"type":"null"}],"default":null,"title":"Properties"},)"
            R"("sides":{"default":3,"title":"Side count","type":"integer"},)"
            R"("limits":{"additionalProperties":{"type":"integer"},"default":{"upper":9,"lower":1},)"
            R"("title":"Limits","type":"object"}},)"
            R"("required":["name"],"title":"Shape","type":"object"})");
}

TEST(DateTimes, LocalTextRoundTrip) {
  struct Case {
    const char* text;
    const char* formatted;
  };
  const Case cases[] = {
      {"2024-03-01T12:30:05", "2024-03-01T12:30:05"},
      {"2024-03-01T12:30:05.250000", "2024-03-01T12:30:05.250000"},
      {"2024-03-01T12:30:05.000001", "2024-03-01T12:30:05.000001"},
      {"2024-03-01T12:30:05.000000", "2024-03-01T12:30:05"},
      {"2024-03-01T12:30:05.5", "2024-03-01T12:30:05.500000"},
      {"2024-03-01 12:30", "2024-03-01T12:30:00"},
      {"2024-03-01", "2024-03-01T00:00:00"},
      {"1999-12-31T23:59:59.999999", "1999-12-31T23:59:59.999999"},
  };
  // Reading and writing must use the same zone for the text to come back. Fractions are filled up
  // on the right, so .5 becomes .500000, and a zero fraction is dropped. A date alone means
  // midnight.
  for (const auto& c : cases) EXPECT_EQ(format_local_iso(parse_local_iso(c.text)), c.formatted) << c.text;
}

TEST(DateTimes, UtcTextAndOffsets) {
  using std::chrono::microseconds;
  EXPECT_EQ(format_utc_iso(TimePoint{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_utc_iso(TimePoint{microseconds(1)}), "1970-01-01T00:00:00.000001+00:00");
  // One microsecond before the epoch must round down to the previous second; cutting towards zero
  // would leave second 0 with a negative fraction.
  EXPECT_EQ(format_utc_iso(TimePoint{microseconds(-1)}), "1969-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(format_utc_iso(parse_local_iso("2024-03-01T12:30:05Z")), "2024-03-01T12:30:05+00:00");
  // 14:30 at two hours ahead is 12:30 UTC. The next case goes the other way, 10:00 plus 2:30, with
  // an offset written without a colon.
  EXPECT_EQ(format_utc_iso(parse_local_iso("2024-03-01T14:30:05.25+02:00")), "2024-03-01T12:30:05.250000+00:00");
  EXPECT_EQ(format_utc_iso(parse_local_iso("2024-03-01T10:00:00-0230")), "2024-03-01T12:30:00+00:00");
  // Both shapes are allowed because the fraction is left out when the current time falls on a
  // whole second.
  auto stamp = format_utc_iso(now());
  EXPECT_TRUE(records_fits(stamp, "9999-99-99T99:99:99+00:00") ||
              records_fits(stamp, "9999-99-99T99:99:99.999999+00:00"))
      << stamp;
}

TEST(DateTimes, MalformedTextIsAValueError) {
  // The cases cover empty text, a month and an hour out of range, a point with no digits after it,
  // a trailing letter, numbers without leading zeros and a one-digit offset.
  for (const char* bad : {"", "yesterday", "2024-13-01", "2024-03-01T25:00", "2024-03-01T12:30:05.",
                          "2024-03-01X", "2024-3-1", "2024-03-01T12:30+2"}) {
    try {
      parse_local_iso(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      // The message repeats the whole input, so empty text gives a pair of quotes with nothing
      // between them.
      EXPECT_EQ(e.what(), "Invalid isoformat string: '" + std::string(bad) + "'");
    }
  }
}

TEST(Identifiers, Forms) {
  // Holds both kinds of identifier. With two inserted in each of 200 rounds, a size of 400 means
  // that none was repeated.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = uuid4();
    EXPECT_TRUE(records_fits(u, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx")) << u;
    // Index 19 is the first character of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 characters come
    // before it.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;  // RFC 4122 variant
    seen.insert(u);
    auto w = short_id("workflow_");
    EXPECT_TRUE(records_fits(w, "workflow_xxxxxxxxxxxx")) << w;
    seen.insert(w);
  }
  EXPECT_EQ(seen.size(), 400u);
}

// The one insertion-ordered map walks its entries while small and keeps a
// hash index once large; lookups, order and places must agree on both sides
// of the switch, through growth and erasure.
TEST(OrderedMap, StaysInOrderAcrossItsIndexThreshold) {
  OrderedMap<std::string, int> map;
  // Plain model of the right order, changed alongside the map at each step and compared by check.
  std::vector<std::string> expected;
  // A failed ASSERT in here leaves the lambda, not the test, so later steps still run; the label
  // tells which step broke.
  auto check = [&](const std::string& when) {
    ASSERT_EQ(map.size(), expected.size()) << when;
    std::size_t i = 0;
    for (const auto& [key, value] : map) {
      ASSERT_EQ(key, expected[i]) << when;
      EXPECT_EQ(map.position(key), i) << when;
      // Looks up with a string_view although the keys are strings, and compares with the value met
      // while iterating, so an index entry pointing at the wrong place shows up.
      EXPECT_EQ(*map.find(std::string_view(key)), value) << when;
      ++i;
    }
    EXPECT_FALSE(map.contains("absent")) << when;
  };
  for (int i = 0; i < 40; ++i) {
    // 7 and 40 share no factor, so the 40 keys are distinct, and they arrive as k0, k7, k14 and so
    // on up to k35, then k2. Insertion order therefore differs from sorted order.
    const std::string key = "k" + std::to_string((i * 7) % 40);
    map[key] = i;
    expected.push_back(key);
    check("after adding " + key);
  }
  // k7 was added second and must stay at place 1; the list of expected keys is left unchanged.
  map.insert_or_assign("k7", -1);  // replaced in place
  check("after replacing");
  EXPECT_EQ(map.at("k7"), -1);
  // Erase from the front, the middle and the end until the map is small again.
  for (const std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{30}}) {
    // The key is read from expected, so the map's entry has to go before the list's.
    ASSERT_TRUE(map.erase(expected[at]));
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
    check("after erasing");
  }
  // Erasing from the middle moves the later entries down one place while the earlier ones stay, so
  // a stale place is caught on either side as 37 entries shrink to 3.
  while (expected.size() > 3) {
    ASSERT_TRUE(map.erase(expected[expected.size() / 2]));
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(expected.size() / 2));
    check("after erasing to " + std::to_string(expected.size()));
  }
  EXPECT_FALSE(map.erase("absent"));
  // A new key after many erasures goes to the end, here place 3, and does not fill a gap left
  // earlier.
  map["again"] = 5;
  expected.push_back("again");
  check("after adding again");
}
