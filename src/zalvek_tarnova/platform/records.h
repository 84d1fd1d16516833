#pragma once
// Typed records: one declaration per record drives parsing with validation,
// writing the JSON members in declared order, and JSON Schema generation.
//
//   struct CreateWorkflowRequest {
//     std::string name;
//     std::optional<std::string> description;
//     std::vector<std::string> tags;
//     static const records::RecordDef<CreateWorkflowRequest>& record_def() {
//       static const auto def = records::RecordDef<CreateWorkflowRequest>("CreateWorkflowRequest")
//           .field("name", &CreateWorkflowRequest::name, {.required = true, .description = "Workflow name",
//                                                         .rules = {records::no_slash}})
//           .field("description", &CreateWorkflowRequest::description, {.description = "Workflow description"})
//           .field("tags", &CreateWorkflowRequest::tags, {.description = "Workflow tags"});
//       return def;
//     }
//   };
//
// Defaults are the struct's own member initialisers: parsing starts from a
// default-constructed record and the schema's "default" is written from one.
//
// The declaration is the record's only description: besides plain fields it
// has members that are written but not read (a count derived from the data),
// computed members, members kept out of the published schema, members whose
// JSON form is another record's (a registry written as its list form), and
// codecs that stream a large value or read it straight from the text.
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/ordered_map.h"
#include "zalvek_tarnova/platform/time.h"

namespace tarnova::records {

// ---------------------------------------------------------------------------
// Validation failures

struct Issue {
  std::string type;   // "missing", "string_type", "value_error", ...
  json::array loc;    // ["body", "config", "name"]
  std::string msg;    // "Field required"
  json::value input;  // the offending input (null when missing)
};

// A copy of at most a few hundred values, strings cut to a few hundred
// characters (with "…"), for echoing input in findings.
json::value bounded_copy(const json::value& v);

class ValidationError : public ValueError {
 public:
  explicit ValidationError(std::vector<Issue> issues);
  const std::vector<Issue>& issues() const { return issues_; }
  // The list-shaped `detail` of a 422 answer.
  json::array detail() const;

 private:
  std::vector<Issue> issues_;
};

// Where a value sits while it is being parsed, and what failed so far.
class Context {
 public:
  explicit Context(json::array loc = {}) : loc_(std::move(loc)) {}
  void push(std::string_view key) { loc_.emplace_back(boost::json::string(key)); }
  void push(std::int64_t index) { loc_.emplace_back(index); }
  void pop() { loc_.pop_back(); }
  // The input is kept as a bounded copy: a finding about a huge value never
  // holds (or sends back) the whole of it.
  void fail(std::string type, std::string msg, const json::value& input) {
    issues_.push_back({std::move(type), loc_, std::move(msg), bounded_copy(input)});
  }
  bool ok() const { return issues_.empty(); }
  std::size_t issue_count() const { return issues_.size(); }
  std::vector<Issue>& issues() { return issues_; }

 private:
  json::array loc_;
  std::vector<Issue> issues_;
};

// ---------------------------------------------------------------------------
// Enumerations travel as their text values. Specialise EnumTraits:
//   template <> struct records::EnumTraits<NodeStatus> {
//     static constexpr std::string_view name = "NodeStatus";
//     static constexpr std::array values = {std::pair{NodeStatus::pending, std::string_view("pending")}, ...};
//   };

template <class E>
struct EnumTraits;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumTraits<E>::values; EnumTraits<E>::name; };

template <TextEnum E>
std::string_view to_text(E e) {
  for (const auto& [v, t] : EnumTraits<E>::values)
    if (v == e) return t;
  return {};
}

template <TextEnum E>
std::optional<E> from_text(std::string_view text) {
  for (const auto& [v, t] : EnumTraits<E>::values)
    if (t == text) return v;
  return std::nullopt;
}

// "Input should be 'a', 'b' or 'c'"
std::string enum_expectation(const std::vector<std::string_view>& texts);

// ---------------------------------------------------------------------------
// A record's map member: text keys in the order they were written.

template <class T>
using OrderedMap = tarnova::OrderedMap<std::string, T>;

// ---------------------------------------------------------------------------
// Schema generation context: nested records and enumerations are collected
// under $defs and referenced as "#/$defs/Name".

class SchemaContext {
 public:
  // Returns {"$ref": "#/$defs/name"}; `make` is called once per name.
  json::object ref(const std::string& name, const std::function<json::object(SchemaContext&)>& make);
  const json::object& defs() const { return defs_; }

 private:
  json::object defs_;
  std::vector<std::string> in_progress_;
};

// Sorts object members by key at every level, except the members of
// "properties" and "default" objects, whose order is meaningful.
json::value sort_schema(const json::value& schema, std::string_view parent_key = {});

// "node_type" -> "Node Type"
std::string title_from_name(std::string_view name);

// ---------------------------------------------------------------------------
// Codecs per C++ type

template <class T>
struct Codec;

template <class T>
class RecordDef;

template <class T>
concept Record = requires { { T::record_def() }; };

template <class T>
concept HasCodec = requires { sizeof(Codec<T>); };

template <>
struct Codec<std::string> {
  static bool parse(const json::value& v, std::string& out, Context& cx) {
    if (!v.is_string()) {
      cx.fail("string_type", "Input should be a valid string", v);
      return false;
    }
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  }
  static void write(json::Writer& w, const std::string& s) { w.string(s); }
  static json::object schema(SchemaContext&) { return {{"type", "string"}}; }
};

template <>
struct Codec<bool> {
  static bool parse(const json::value& v, bool& out, Context& cx) {
    if (!v.is_bool()) {
      cx.fail("bool_type", "Input should be a valid boolean", v);
      return false;
    }
    out = v.get_bool();
    return true;
  }
  static void write(json::Writer& w, bool b) { w.boolean(b); }
  static json::object schema(SchemaContext&) { return {{"type", "boolean"}}; }
};

bool parse_integer(const json::value& v, std::int64_t& out, Context& cx);
bool parse_number(const json::value& v, double& out, Context& cx);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static bool parse(const json::value& v, I& out, Context& cx) {
    std::int64_t i;
    if (!parse_integer(v, i, cx)) return false;
    out = static_cast<I>(i);
    return true;
  }
  static void write(json::Writer& w, I i) { w.integer(static_cast<std::int64_t>(i)); }
  static json::object schema(SchemaContext&) { return {{"type", "integer"}}; }
};

template <>
struct Codec<double> {
  static bool parse(const json::value& v, double& out, Context& cx) { return parse_number(v, out, cx); }
  static void write(json::Writer& w, double d) { w.number(d); }
  static json::object schema(SchemaContext&) { return {{"type", "number"}}; }
};

template <>
struct Codec<json::value> {
  static bool parse(const json::value& v, json::value& out, Context&) {
    out = v;
    return true;
  }
  static bool parse_owned(json::value& v, json::value& out, Context&) {
    out = std::move(v);
    return true;
  }
  static void write(json::Writer& w, const json::value& v) { w.value(v); }
  static json::object schema(SchemaContext&) { return {}; }
};

template <>
struct Codec<json::object> {
  static bool parse(const json::value& v, json::object& out, Context& cx) {
    if (!v.is_object()) {
      cx.fail("dict_type", "Input should be a valid dictionary", v);
      return false;
    }
    out = v.get_object();
    return true;
  }
  static bool parse_owned(json::value& v, json::object& out, Context& cx) {
    if (!v.is_object()) return parse(v, out, cx);
    out = std::move(v.get_object());
    return true;
  }
  static void write(json::Writer& w, const json::object& o) { w.value(json::value(o)); }
  static json::object schema(SchemaContext&) {
    return {{"additionalProperties", true}, {"type", "object"}};
  }
};

// Date-times travel as local ISO 8601 text.
template <>
struct Codec<TimePoint> {
  static bool parse(const json::value& v, TimePoint& out, Context& cx);
  static void write(json::Writer& w, const TimePoint& t);
  static json::object schema(SchemaContext&) { return {{"format", "date-time"}, {"type", "string"}}; }
};

// A codec may also read its value straight from the text of a document (a
// large matrix): `static bool parse_text(json::TextCursor&, T&, Context&)`.
template <class T>
concept HasTextReader = requires(json::TextCursor& c, T& out, Context& cx) {
  { Codec<T>::parse_text(c, out, cx) } -> std::same_as<bool>;
};

// A codec may also take its value out of a document the caller gives up
// (a large configuration moved, not copied): `static bool parse_owned(json::value&, T&, Context&)`.
template <class T>
concept HasOwnedParse = requires(json::value& v, T& out, Context& cx) {
  { Codec<T>::parse_owned(v, out, cx) } -> std::same_as<bool>;
};

template <class T>
struct Codec<std::optional<T>> {
  static bool parse(const json::value& v, std::optional<T>& out, Context& cx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::parse(v, inner, cx)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(json::Writer& w, const std::optional<T>& o) {
    if (o)
      Codec<T>::write(w, *o);
    else
      w.null();
  }
  static json::object schema(SchemaContext& sc) {
    json::array any;
    any.emplace_back(Codec<T>::schema(sc));
    any.emplace_back(json::object{{"type", "null"}});
    return {{"anyOf", std::move(any)}};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool parse(const json::value& v, std::vector<T>& out, Context& cx) {
    if (!v.is_array()) {
      cx.fail("list_type", "Input should be a valid list", v);
      return false;
    }
    const auto& a = v.get_array();
    std::vector<T> result;
    result.reserve(a.size());
    bool ok = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
      cx.push(static_cast<std::int64_t>(i));
      T item{};
      if (Codec<T>::parse(a[i], item, cx))
        result.push_back(std::move(item));
      else
        ok = false;
      cx.pop();
    }
    if (ok) out = std::move(result);
    return ok;
  }
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static json::object schema(SchemaContext& sc) {
    json::object s{{"items", Codec<T>::schema(sc)}, {"type", "array"}};
    if (s["items"].as_object().empty()) s.erase("items");
    return s;
  }
};

template <class T>
struct Codec<OrderedMap<T>> {
  static bool parse(const json::value& v, OrderedMap<T>& out, Context& cx) {
    if (!v.is_object()) {
      cx.fail("dict_type", "Input should be a valid dictionary", v);
      return false;
    }
    OrderedMap<T> result;
    bool ok = true;
    for (const auto& kv : v.get_object()) {
      cx.push(std::string_view(kv.key()));
      T item{};
      if (Codec<T>::parse(kv.value(), item, cx))
        result[kv.key()] = std::move(item);
      else
        ok = false;
      cx.pop();
    }
    if (ok) out = std::move(result);
    return ok;
  }
  static void write(json::Writer& w, const OrderedMap<T>& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static json::object schema(SchemaContext& sc) {
    json::object s{{"additionalProperties", Codec<T>::schema(sc)}, {"type", "object"}};
    if (s["additionalProperties"].as_object().empty()) s["additionalProperties"] = true;
    return s;
  }
};

template <TextEnum E>
struct Codec<E> {
  static bool parse(const json::value& v, E& out, Context& cx) {
    if (v.is_string()) {
      if (auto e = from_text<E>(std::string_view(v.get_string()))) {
        out = *e;
        return true;
      }
    }
    std::vector<std::string_view> texts;
    for (const auto& [val, t] : EnumTraits<E>::values) texts.push_back(t);
    cx.fail("enum", enum_expectation(texts), v);
    return false;
  }
  static void write(json::Writer& w, E e) { w.string(to_text(e)); }
  static json::object schema(SchemaContext& sc) {
    return sc.ref(std::string(EnumTraits<E>::name), [](SchemaContext&) {
      json::array vals;
      for (const auto& [val, t] : EnumTraits<E>::values) vals.emplace_back(boost::json::string(t));
      return json::object{{"enum", std::move(vals)}, {"title", EnumTraits<E>::name}, {"type", "string"}};
    });
  }
};

template <Record R>
struct Codec<R> {
  static bool parse(const json::value& v, R& out, Context& cx) { return R::record_def().parse_into(out, v, cx); }
  static bool parse_owned(json::value& v, R& out, Context& cx) { return R::record_def().parse_owned_into(out, v, cx); }
  static void write(json::Writer& w, const R& r) { R::record_def().write(w, r); }
  static json::object schema(SchemaContext& sc) {
    const auto& def = R::record_def();
    return sc.ref(def.name(), [&def](SchemaContext& inner) { return def.schema(inner); });
  }
};

// ---------------------------------------------------------------------------
// Fields and records

// A rule on a field's value: throws ValueError (or returns normally).
template <class M>
using Rule = std::function<void(const M&)>;

// The slash rule for names.
void check_no_slash(const std::string& name);
inline void no_slash(const std::string& name) { check_no_slash(name); }
inline void no_slash_optional(const std::optional<std::string>& name) {
  if (name) check_no_slash(*name);
}

// A length bound for text that a database column holds: at most `n` code
// points (the unit of a VARCHAR on every engine we write to).
void check_max_chars(const std::string& text, std::size_t n);
// The code points of UTF-8 text (a stray byte counts as one).
std::size_t char_count(std::string_view text);
// Names and keys the stores keep (workflow names and ids, data-set and
// surrogate names, node ids, UI keys) fit a column of this many characters,
// on every engine alike.
inline constexpr std::size_t kStoredNameChars = 255;
// A name made from outside text (a pool's name, a node's name) as the stores
// keep it: whole when it fits, otherwise cut with an ellipsis.
std::string fit_stored_name(std::string name);
inline Rule<std::string> max_chars(std::size_t n) {
  return [n](const std::string& text) { check_max_chars(text, n); };
}
inline Rule<std::optional<std::string>> max_chars_optional(std::size_t n) {
  return [n](const std::optional<std::string>& text) {
    if (text) check_max_chars(*text, n);
  };
}

template <class M>
struct FieldOptions {
  // The member must be present when a record is read; the schema lists it as required.
  bool required = false;
  std::string description = {};
  std::string title = {};             // default: from the member name
  std::vector<Rule<M>> rules = {};
  bool show_default = true;           // whether the schema carries "default"
  json::object extra_schema = {};     // merged into the field's schema (examples, ge/le...)
  // The field's schema when its C++ type cannot say it (a JSON value that is
  // one of several records); nested records go through the context as usual.
  std::function<json::object(SchemaContext&)> schema = {};
  // Every written instance carries the member (the schema lists it as
  // required) although reading accepts it missing and keeps the default.
  bool always_written = false;
  // Whether the member is read back; false: written only (a count derived
  // from the data), ignored when present in the input.
  bool read = true;
  // Whether the schema lists the member; false: written and read all the
  // same, but not part of the published description.
  bool publish = true;
  // The member is left out of the written object while this holds (an
  // optional member that is written only when present).
  std::function<bool(const M&)> omit_when = {};
  // Overrides of the type's own codec for this member.
  std::function<void(json::Writer&, const M&)> write = {};
  std::function<bool(const json::value&, M&, Context&)> parse = {};
};

template <class T>
struct FieldEntry {
  std::string name;
  std::string title;
  std::string description;
  bool required = false;         // when read
  bool schema_required = false;  // in the published schema
  bool show_default = true;
  bool read = true;
  bool publish = true;
  json::object extra_schema;
  std::function<bool(T&, const json::value&, Context&)> parse;
  // Set when the member can take its value out of a document given up to it.
  std::function<bool(T&, json::value&, Context&)> parse_owned;
  // Set when the member can be read straight from the text.
  std::function<bool(T&, json::TextCursor&, Context&)> parse_text;
  std::function<void(json::Writer&, const T&)> write;
  std::function<bool(const T&)> omit;  // null: always written
  std::function<json::object(SchemaContext&)> type_schema;
  std::function<json::value(const T&)> to_value;
};

// What a record must offer to be handled without knowing its C++ type
// (node configuration types in the registry, OpenAPI components).
class RecordType {
 public:
  virtual ~RecordType() = default;
  virtual const std::string& name() const = 0;
  virtual json::object schema(SchemaContext& sc) const = 0;
  // The record's schema with its nested records and enumerations under $defs.
  json::object json_schema() const;
  // A value of the record read from a document with validation (ValidationError
  // located under `loc`), for code that knows the record only by this interface.
  virtual std::shared_ptr<const void> read_value(json::value&& v, json::array loc) const = 0;
  // The compact JSON text of a value that read_value of this same type produced.
  virtual std::string write_value(const void* value) const = 0;
};

enum class Extra { Ignore, Forbid };

namespace detail {

// Runs the rules of a field on a parsed value; records the first failure.
template <class M>
bool apply_rules(const std::vector<Rule<M>>& rules, const M& value, const json::value& input, Context& cx) {
  for (const auto& rule : rules) {
    try {
      rule(value);
    } catch (const std::exception& ex) {
      cx.fail("value_error", std::string("Value error, ") + ex.what(), input);
      return false;
    }
  }
  return true;
}

template <class M>
json::value value_of(const std::function<void(json::Writer&, const M&)>& write, const M& m) {
  std::string text;
  json::Writer w(text, json::Style::Service);
  write(w, m);
  return json::parse(text);
}

}  // namespace detail

template <class T>
class RecordDef : public RecordType {
 public:
  explicit RecordDef(std::string name, std::string description = {})
      : name_(std::move(name)), description_(std::move(description)) {}

  template <class M>
  RecordDef&& field(std::string name, M T::*member, FieldOptions<M> opt = {}) && {
    add_field(std::move(name), member, std::move(opt));
    return std::move(*this);
  }
  template <class M>
  RecordDef& field(std::string name, M T::*member, FieldOptions<M> opt = {}) & {
    add_field(std::move(name), member, std::move(opt));
    return *this;
  }

  // A member computed from the record when it is written; never read.
  template <class M>
  RecordDef&& computed(std::string name, std::function<M(const T&)> get, FieldOptions<M> opt = {}) && {
    FieldEntry<T> e = entry_of(std::move(name), opt);
    e.read = false;
    e.show_default = false;
    auto write = writer_of(opt);
    e.write = [get, write](json::Writer& w, const T& t) { write(w, get(t)); };
    if (opt.omit_when) e.omit = [get, omit = opt.omit_when](const T& t) { return omit(get(t)); };
    e.to_value = [get, write](const T& t) { return detail::value_of<M>(write, get(t)); };
    fields_.push_back(std::move(e));
    return std::move(*this);
  }

  // A member whose JSON form is that of another type F: `to` makes the form
  // when the record is written, `from` the member when it is read (a
  // ValueError from it fails the member like a rule).
  template <class F, class M>
  RecordDef&& field_as(std::string name, M T::*member, std::type_identity_t<std::function<F(const M&)>> to,
                       std::type_identity_t<std::function<M(F&&)>> from, FieldOptions<F> opt = {}) && {
    FieldEntry<T> e = entry_of(std::move(name), opt);
    auto write = writer_of(opt);
    auto parse = parser_of(opt);
    e.write = [member, to, write](json::Writer& w, const T& t) { write(w, to(t.*member)); };
    if (opt.omit_when) e.omit = [member, to, omit = opt.omit_when](const T& t) { return omit(to(t.*member)); };
    e.parse = [member, from, parse, rules = opt.rules](T& t, const json::value& v, Context& cx) {
      F form{};
      if (!parse(v, form, cx) || !detail::apply_rules(rules, form, v, cx)) return false;
      try {
        t.*member = from(std::move(form));
      } catch (const std::exception& ex) {
        cx.fail("value_error", std::string("Value error, ") + ex.what(), v);
        return false;
      }
      return true;
    };
    e.to_value = [member, to, write](const T& t) { return detail::value_of<F>(write, to(t.*member)); };
    fields_.push_back(std::move(e));
    return std::move(*this);
  }

  // Takes over the fields of a base record, first, in their order.
  template <class B>
    requires std::is_base_of_v<B, T>
  RecordDef&& base() && {
    for (const auto& f : B::record_def().fields())
      fields_.push_back(adapted(f, [](T& t) -> B& { return t; }, [](const T& t) -> const B& { return t; }));
    base_names_.push_back(B::record_def().name());
    for (const auto& n : B::record_def().base_names()) base_names_.push_back(n);
    return std::move(*this);
  }

  // Takes over the fields of the record held in `member`, in their order, as
  // members of this record's own object (an answer that adds a few members
  // in front of another record's).
  template <class M>
    requires Record<M>
  RecordDef&& inline_fields(M T::*member) && {
    for (const auto& f : M::record_def().fields())
      fields_.push_back(adapted(f, [member](T& t) -> M& { return t.*member; },
                                [member](const T& t) -> const M& { return t.*member; }));
    return std::move(*this);
  }

  RecordDef&& extra(Extra policy) && {
    extra_ = policy;
    return std::move(*this);
  }
  RecordDef&& description(std::string d) && {
    description_ = std::move(d);
    return std::move(*this);
  }
  // An instance the published description shows; call it after the fields.
  RecordDef&& example(const T& instance) && {
    example_ = to_json(instance);
    return std::move(*this);
  }

  // The same record under another name without some of its members (an
  // answer that shows part of a larger record).
  RecordDef project(std::string name, std::string description, std::initializer_list<std::string_view> without) const {
    RecordDef out(std::move(name), std::move(description));
    out.extra_ = extra_;
    for (const auto& f : fields_) {
      bool dropped = false;
      for (auto n : without) dropped |= f.name == n;
      if (!dropped) out.fields_.push_back(f);
    }
    return out;
  }
  // Members that reading requires although the record itself accepts them
  // missing (a stricter reader of the same form).
  RecordDef&& require(std::initializer_list<std::string_view> names) && {
    for (auto& f : fields_)
      for (auto n : names)
        if (f.name == n) f.required = true;
    return std::move(*this);
  }
  RecordDef&& rename(std::string name) && {
    name_ = std::move(name);
    return std::move(*this);
  }

  const std::string& name() const override { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<FieldEntry<T>>& fields() const { return fields_; }
  const std::vector<std::string>& base_names() const { return base_names_; }
  Extra extra_policy() const { return extra_; }

  // Parses into `out` (which holds the defaults); collects failures in cx.
  bool parse_into(T& out, const json::value& v, Context& cx) const { return parse_object(out, v, cx, nullptr); }

  // The same, taking member values out of `v` where the member's codec can
  // (large JSON members are moved, not copied); `v` is left unspecified.
  bool parse_owned_into(T& out, json::value& v, Context& cx) const { return parse_object(out, v, cx, &v); }

 private:
  bool parse_object(T& out, const json::value& v, Context& cx, json::value* owned) const {
    if (!v.is_object()) {
      cx.fail("model_type", "Input should be a valid dictionary or object to extract fields from", v);
      return false;
    }
    const auto& obj = v.get_object();
    std::size_t before = cx.issue_count();
    for (const auto& f : fields_) {
      if (!f.read) continue;
      auto it = obj.find(f.name);
      if (it == obj.end()) {
        if (f.required) {
          cx.push(f.name);
          cx.fail("missing", "Field required", v);
          cx.pop();
        }
        continue;
      }
      cx.push(f.name);
      if (owned && f.parse_owned)
        f.parse_owned(out, owned->get_object().find(f.name)->value(), cx);
      else
        f.parse(out, it->value(), cx);
      cx.pop();
    }
    if (extra_ == Extra::Forbid) {
      for (const auto& kv : obj) {
        if (find_field(kv.key())) continue;
        cx.push(std::string_view(kv.key()));
        cx.fail("extra_forbidden", "Extra inputs are not permitted", kv.value());
        cx.pop();
      }
    }
    return cx.issue_count() == before;
  }

 public:
  // Reads the record straight from JSON text: members whose codec reads text
  // take their value from it directly, the others go through the ordinary
  // parser one member at a time. Syntax errors are json::ParseErrors.
  bool parse_text_into(T& out, json::TextCursor& c, Context& cx) const {
    c.skip_ws();
    if (c.peek() != '{') return parse_into(out, c.read_value(), cx);
    const std::size_t object_start = c.pos();
    c.advance(1);
    const std::size_t before = cx.issue_count();
    std::vector<char> seen(fields_.size(), 0);
    c.skip_ws();
    if (!c.eat('}')) {
      for (;;) {
        c.skip_ws();
        const std::string key = c.read_key();
        c.skip_ws();
        if (!c.eat(':')) c.fail("Expecting ':' delimiter");
        c.skip_ws();
        const FieldEntry<T>* f = find_field(key);
        if (f && f->read && seen[static_cast<std::size_t>(f - fields_.data())]) {
          // A member given twice: the document reader keeps the last one,
          // findings about the first included. Read the object as it does.
          c.seek(object_start);
          cx.issues().resize(before);
          out = T{};
          return parse_into(out, c.read_value(), cx);
        }
        if (f && f->read) {
          seen[static_cast<std::size_t>(f - fields_.data())] = 1;
          cx.push(key);
          if (f->parse_text)
            f->parse_text(out, c, cx);
          else
            f->parse(out, c.read_value(), cx);
          cx.pop();
        } else if (!f && extra_ == Extra::Forbid) {
          const json::value v = c.read_value();
          cx.push(key);
          cx.fail("extra_forbidden", "Extra inputs are not permitted", v);
          cx.pop();
        } else {
          c.skip_value();
        }
        c.skip_ws();
        if (c.eat(',')) continue;
        if (c.eat('}')) break;
        c.fail("Expecting ',' delimiter");
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].read && fields_[i].required) {
        cx.push(fields_[i].name);
        cx.fail("missing", "Field required", nullptr);
        cx.pop();
      }
    }
    return cx.issue_count() == before;
  }

  // Parses a whole record; throws ValidationError with every failure.
  T parse(const json::value& v, json::array loc = {}) const {
    T out{};
    Context cx(std::move(loc));
    if (!parse_into(out, v, cx)) throw ValidationError(std::move(cx.issues()));
    return out;
  }
  // The same from a document the caller gives up.
  T parse(json::value&& v, json::array loc = {}) const {
    T out{};
    Context cx(std::move(loc));
    if (!parse_owned_into(out, v, cx)) throw ValidationError(std::move(cx.issues()));
    return out;
  }

  // Parses a whole document of JSON text; trailing text is "Extra data".
  T parse_text(std::string_view text, json::array loc = {}) const {
    T out{};
    Context cx(std::move(loc));
    json::TextCursor c(text);
    const bool ok = parse_text_into(out, c, cx);
    c.skip_ws();
    if (!c.at_end()) c.fail("Extra data");
    if (!ok) throw ValidationError(std::move(cx.issues()));
    return out;
  }

  std::shared_ptr<const void> read_value(json::value&& v, json::array loc) const override {
    return std::make_shared<const T>(parse(std::move(v), std::move(loc)));
  }
  std::string write_value(const void* value) const override { return to_text(*static_cast<const T*>(value)); }

  void write(json::Writer& w, const T& t) const {
    w.begin_object();
    for (const auto& f : fields_) {
      if (f.omit && f.omit(t)) continue;
      w.key(f.name);
      f.write(w, t);
    }
    w.end_object();
  }

  std::string to_text(const T& t, json::Style style = json::Style::Compact) const {
    std::string out;
    json::Writer w(out, style);
    write(w, t);
    return out;
  }

  // The same text in pieces: large values (a data set's matrix) are left to
  // be written while the text is sent.
  json::Pieces to_pieces(const T& t, json::Style style = json::Style::Compact) const {
    json::Pieces pieces;
    std::string out;
    json::Writer w(out, style, pieces.parts);
    write(w, t);
    pieces.parts.push_back({std::move(out), nullptr});
    return pieces;
  }

  json::value to_json(const T& t) const {
    json::object o;
    for (const auto& f : fields_)
      if (!f.omit || !f.omit(t)) o[f.name] = f.to_value(t);
    return o;
  }

  json::object schema(SchemaContext& sc) const override {
    json::object props;
    json::array required;
    std::optional<T> defaults;
    for (const auto& f : fields_) {
      if (!f.publish) continue;
      json::object s = f.type_schema(sc);
      s["title"] = f.title;
      if (!f.description.empty()) s["description"] = f.description;
      if (f.schema_required) {
        required.emplace_back(boost::json::string(f.name));
      } else if (f.show_default) {
        if (!defaults) defaults.emplace();
        s["default"] = f.to_value(*defaults);
      }
      for (const auto& kv : f.extra_schema) s[kv.key()] = kv.value();
      props[f.name] = std::move(s);
    }
    json::object out;
    if (!description_.empty()) out["description"] = description_;
    out["properties"] = std::move(props);
    if (!required.empty()) out["required"] = std::move(required);
    if (!example_.is_null()) out["example"] = example_;
    out["title"] = name_;
    out["type"] = "object";
    if (extra_ == Extra::Forbid) out["additionalProperties"] = false;
    return out;
  }

 private:
  // A field of another record S, reached from this record through `part`.
  template <class S, class Part, class ConstPart>
  static FieldEntry<T> adapted(const FieldEntry<S>& f, Part part, ConstPart const_part) {
    FieldEntry<T> e;
    e.name = f.name;
    e.title = f.title;
    e.description = f.description;
    e.required = f.required;
    e.schema_required = f.schema_required;
    e.show_default = f.show_default;
    e.read = f.read;
    e.publish = f.publish;
    e.extra_schema = f.extra_schema;
    if (f.parse)
      e.parse = [p = f.parse, part](T& t, const json::value& v, Context& cx) { return p(part(t), v, cx); };
    if (f.parse_owned)
      e.parse_owned = [p = f.parse_owned, part](T& t, json::value& v, Context& cx) { return p(part(t), v, cx); };
    if (f.parse_text)
      e.parse_text = [p = f.parse_text, part](T& t, json::TextCursor& c, Context& cx) { return p(part(t), c, cx); };
    e.write = [w = f.write, const_part](json::Writer& wr, const T& t) { w(wr, const_part(t)); };
    if (f.omit) e.omit = [o = f.omit, const_part](const T& t) { return o(const_part(t)); };
    e.type_schema = f.type_schema;
    e.to_value = [tv = f.to_value, const_part](const T& t) { return tv(const_part(t)); };
    return e;
  }

  const FieldEntry<T>* find_field(std::string_view name) const {
    for (const auto& f : fields_)
      if (f.name == name) return &f;
    return nullptr;
  }

  template <class M>
  static FieldEntry<T> entry_of(std::string name, const FieldOptions<M>& opt) {
    FieldEntry<T> e;
    e.title = opt.title.empty() ? title_from_name(name) : opt.title;
    e.name = std::move(name);
    e.description = opt.description;
    e.required = opt.required;
    e.schema_required = opt.required || opt.always_written;
    e.show_default = opt.show_default;
    e.read = opt.read;
    e.publish = opt.publish;
    e.extra_schema = opt.extra_schema;
    // A member type without a codec of its own needs all three from its options.
    if constexpr (HasCodec<M>) {
      if (opt.schema)
        e.type_schema = opt.schema;
      else
        e.type_schema = [](SchemaContext& sc) { return Codec<M>::schema(sc); };
    } else {
      e.type_schema = opt.schema;
    }
    return e;
  }

  template <class M>
  static std::function<void(json::Writer&, const M&)> writer_of(const FieldOptions<M>& opt) {
    if (opt.write) return opt.write;
    if constexpr (HasCodec<M>)
      return [](json::Writer& w, const M& m) { Codec<M>::write(w, m); };
    else
      return opt.write;
  }

  template <class M>
  static std::function<bool(const json::value&, M&, Context&)> parser_of(const FieldOptions<M>& opt) {
    if (opt.parse) return opt.parse;
    if constexpr (HasCodec<M>)
      return [](const json::value& v, M& m, Context& cx) { return Codec<M>::parse(v, m, cx); };
    else
      return opt.parse;
  }

  template <class M>
  void add_field(std::string name, M T::*member, FieldOptions<M> opt) {
    FieldEntry<T> e = entry_of(std::move(name), opt);
    auto write = writer_of(opt);
    auto parse = parser_of(opt);
    e.parse = [member, parse, rules = opt.rules](T& t, const json::value& v, Context& cx) {
      M value{};
      if (!parse(v, value, cx) || !detail::apply_rules(rules, value, v, cx)) return false;
      t.*member = std::move(value);
      return true;
    };
    if constexpr (HasOwnedParse<M>) {
      if (!opt.parse) {
        e.parse_owned = [member, rules = opt.rules](T& t, json::value& v, Context& cx) {
          M value{};
          if (!Codec<M>::parse_owned(v, value, cx) || !detail::apply_rules(rules, value, v, cx)) return false;
          t.*member = std::move(value);
          return true;
        };
      }
    }
    if constexpr (HasTextReader<M>) {
      if (!opt.parse) {
        e.parse_text = [member, rules = opt.rules](T& t, json::TextCursor& c, Context& cx) {
          M value{};
          if (!Codec<M>::parse_text(c, value, cx) || !detail::apply_rules(rules, value, json::value(), cx))
            return false;
          t.*member = std::move(value);
          return true;
        };
      }
    }
    e.write = [member, write](json::Writer& w, const T& t) { write(w, t.*member); };
    if (opt.omit_when) e.omit = [member, omit = opt.omit_when](const T& t) { return omit(t.*member); };
    e.to_value = [member, write](const T& t) { return detail::value_of<M>(write, t.*member); };
    fields_.push_back(std::move(e));
  }

  std::string name_;
  std::string description_;
  json::value example_ = {};
  std::vector<FieldEntry<T>> fields_;
  std::vector<std::string> base_names_;
  Extra extra_ = Extra::Ignore;
};

// Convenience: parse / write any record type.
template <Record T>
T parse(const json::value& v, json::array loc = {}) {
  return T::record_def().parse(v, std::move(loc));
}

template <Record T>
std::string to_text(const T& t, json::Style style = json::Style::Compact) {
  return T::record_def().to_text(t, style);
}

template <Record T>
json::Pieces to_pieces(const T& t, json::Style style = json::Style::Compact) {
  return T::record_def().to_pieces(t, style);
}

template <Record T>
json::value to_json(const T& t) {
  return T::record_def().to_json(t);
}

// Members whose value is absent: for FieldOptions::omit_when.
template <class M>
bool is_absent(const M& m) {
  return !m;
}

}  // namespace tarnova::records
