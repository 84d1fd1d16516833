/*
 * Holds the parts of record handling that don't depend on the record's C++ type: value parsing,
 * name and length checks, error reports and schema assembly. Parsers report a bad value through
 * the context and return false, so a caller can go on and gather more findings, while the check
 * functions throw ValueError for the rule runner to turn into a finding. Gathered findings end up
 * in one ValidationError, which offers them as text and as JSON. Schema building collects nested
 * definitions in a shared SchemaContext, and sorting runs last, over the finished tree.
 */
#include "zalvek_tarnova/platform/records.h"

#include <algorithm>
#include <cmath>

#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::records {

namespace {
std::string summary_of(const std::vector<Issue>& issues) {
  std::string s = std::to_string(issues.size()) + " validation error" + (issues.size() == 1 ? "" : "s");
  for (const auto& i : issues) {
    s += "\n";
    std::string loc;
    for (const auto& part : i.loc) {
      if (!loc.empty()) loc += ".";
      // String parts are added bare because serialising them would put quotes around them; indexes
      // are serialised, so ["body", "tags", 0] reads body.tags.0.
      if (part.is_string())
        loc += std::string(part.get_string());
      else
        loc += json::serialize(part);
    }
    s += loc + "\n  " + i.msg;
  }
  return s;
}
}  // namespace

namespace {

// The budget is shared by reference through the whole recursion, so it limits the total number of
// values copied, not the number per level. Containers stop adding members once it reaches zero.
json::value bounded(const json::value& v, std::size_t& budget) {
  constexpr std::size_t kText = 256;
  if (budget > 0) --budget;
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      // This compares bytes while the cut counts characters: 100 three-byte characters are 300
      // bytes, go on to the cut and come back whole, without an ellipsis.
      if (s.size() <= kText) return v;
      return json::value(quoting::cut(std::string_view(s.data(), s.size()), kText));
    }
    case boost::json::kind::array: {
      json::array out;
      for (const auto& e : v.get_array()) {
        if (budget == 0) break;
        out.push_back(bounded(e, budget));
      }
      return out;
    }
    case boost::json::kind::object: {
      json::object out;
      for (const auto& kv : v.get_object()) {
        if (budget == 0) break;
        out[kv.key()] = bounded(kv.value(), budget);
      }
      return out;
    }
    default: return v;
  }
}

}  // namespace

json::value bounded_copy(const json::value& v) {
  // The container itself uses one unit, so an array of 1000 numbers is copied with its first 199.
  std::size_t budget = 200;
  return bounded(v, budget);
}

// The base is initialised before the member, so the summary reads the issues before they are moved
// away.
ValidationError::ValidationError(std::vector<Issue> issues)
    : ValueError(summary_of(issues)), issues_(std::move(issues)) {}

json::array ValidationError::detail() const {
  json::array out;
  for (const auto& i : issues_) {
    json::object o;
    o["type"] = i.type;
    o["loc"] = i.loc;
    o["msg"] = i.msg;
    o["input"] = i.input;
    out.emplace_back(std::move(o));
  }
  return out;
}

std::string enum_expectation(const std::vector<std::string_view>& texts) {
  std::string s = "Input should be ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // With three texts, i = 1 adds a comma and i = 2, the last, adds " or "; a single text gets no
    // separator.
    if (i > 0) s += i + 1 == texts.size() ? " or " : ", ";
    s += "'";
    s += texts[i];
    s += "'";
  }
  return s;
}

json::object SchemaContext::ref(const std::string& name, const std::function<json::object(SchemaContext&)>& make) {
  json::object r{{"$ref", "#/$defs/" + name}};
  // A name still being built counts as known, so a record that refers to itself gets a plain
  // reference instead of endless recursion.
  if (defs_.contains(name) || std::find(in_progress_.begin(), in_progress_.end(), name) != in_progress_.end())
    return r;
  in_progress_.push_back(name);
  json::object s = make(*this);
  in_progress_.pop_back();
  defs_[name] = std::move(s);
  return r;
}

json::value sort_schema(const json::value& v, std::string_view parent_key) {
  if (v.is_array()) {
    json::array out;
    // The parent key is passed on unchanged, so objects inside a list under "default" keep their
    // member order too.
    for (const auto& e : v.get_array()) out.push_back(sort_schema(e, parent_key));
    return out;
  }
  if (!v.is_object()) return v;
  const auto& o = v.get_object();
  if (parent_key == "default") return v;
  std::vector<const json::object::value_type*> members;
  for (const auto& kv : o) members.push_back(&kv);
  // The members of "properties" and "$defs" are names mapped to schemas: a
  // field or record may be called "default" or "properties" itself, so their
  // names must not pass for keywords one level down.
  const bool named_schemas = parent_key == "properties" || parent_key == "$defs";
  if (parent_key != "properties")
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  for (auto* kv : members)
    out[kv->key()] = sort_schema(kv->value(), named_schemas ? std::string_view{} : std::string_view(kv->key()));
  return out;
}

// Runs of underscores give one space and outer ones vanish: "_node__type_" becomes "Node Type".
// Letters that don't start a word keep their case.
std::string title_from_name(std::string_view name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      start = true;
      continue;
    }
    out.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    start = false;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool parse_integer(const json::value& v, std::int64_t& out, Context& cx) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64()) {
    cx.fail("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size", v);
    return false;
  }
  if (v.is_double()) {
    double d = v.get_double();
    // Whole doubles pass, so 2.0 is read as 2 while 2.5 is refused below. The bound lies under
    // 2^63, about 9.223e18, which keeps the cast within range.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) {
      cx.fail("int_from_float", "Input should be a valid integer, got a number with a fractional part", v);
      return false;
    }
    cx.fail("finite_number", "Input should be a finite number", v);
    return false;
  }
  cx.fail("int_type", "Input should be a valid integer", v);
  return false;
}

bool parse_number(const json::value& v, double& out, Context& cx) {
  if (v.is_double()) {
    out = v.get_double();
    return true;
  }
  if (v.is_int64()) {
    // Integers beyond 2^53 may be rounded here, as a double can't hold each of them exactly.
    out = static_cast<double>(v.get_int64());
    return true;
  }
  if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
    return true;
  }
  cx.fail("float_type", "Input should be a valid number", v);
  return false;
}

void check_no_slash(const std::string& name) {
  if (name.find('/') != std::string::npos) throw ValueError("Name must not contain '/'");
}

// Counts the bytes that don't continue a UTF-8 sequence, so the two bytes of "é" count once.
std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars;
}

std::string fit_stored_name(std::string name) {
  if (char_count(name) <= kStoredNameChars) return name;
  // One character is kept free for the ellipsis: a name of 300 characters becomes 254 plus "…",
  // exactly 255.
  return quoting::cut(name, kStoredNameChars - 1);
}

void check_max_chars(const std::string& text, std::size_t n) {
  const std::size_t chars = char_count(text);
  if (chars > n) throw ValueError("Text must have at most " + std::to_string(n) + " characters, got " + std::to_string(chars));
}

bool Codec<TimePoint>::parse(const json::value& v, TimePoint& out, Context& cx) {
  if (!v.is_string()) {
    cx.fail("datetime_type", "Input should be a valid datetime", v);
    return false;
  }
  try {
    out = parse_local_iso(std::string_view(v.get_string()));
    return true;
  } catch (const std::exception& e) {
    // The exception becomes a finding here, so one bad date doesn't stop the parsing of the
    // record's other members.
    cx.fail("datetime_from_date_parsing", std::string("Input should be a valid datetime, ") + e.what(), v);
    return false;
  }
}

void Codec<TimePoint>::write(json::Writer& w, const TimePoint& t) { w.string(format_local_iso(t)); }

json::object RecordType::json_schema() const {
  SchemaContext sc;
  // This call fills the context, so the definitions can be read only after it.
  json::object s = schema(sc);
  if (!sc.defs().empty()) s["$defs"] = sc.defs();
  return sort_schema(s).as_object();
}

}  // namespace tarnova::records
