/*
 * Turns members of a parsed JSON document into C++ values and throws a ValueError when one is
 * missing or has the wrong type. The to_ functions check a value already looked up, the req_
 * functions look it up first, and the opt_ functions give nullopt for a missing or null member.
 * Text is never converted to a number or a boolean. No state is kept between calls, so the caller
 * passes the object's name for the message each time.
 */
#include "zalvek_tarnova/models/json_fields.h"

#include <charconv>
#include <limits>

namespace tarnova::models_detail {

namespace {

// For where "DataSet JSON", key "name", expected "text" and the value 3, the message is "DataSet
// JSON: 'name' must be text, got an integer". Being noreturn, it lets to_int and to_number end
// with this call and no return after it.
[[noreturn]] void wrong(std::string_view where, std::string_view key, std::string_view expected,
                        const json::value& v) {
  std::string msg(where);
  msg += ": '";
  msg += key;
  msg += "' must be ";
  msg += expected;
  msg += ", got ";
  msg += kind(v);
  throw ValueError(msg);
}

}  // namespace

std::string_view kind(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "an integer";
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "text";
    case boost::json::kind::array: return "a list";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

const json::object& expect_object(const json::value& v, std::string_view where) {
  if (!v.is_object()) throw ValueError(std::string(where) + " must be an object, got " + std::string(kind(v)));
  return v.get_object();
}

const json::array& expect_array(const json::value& v, std::string_view where) {
  if (!v.is_array()) throw ValueError(std::string(where) + " must be a list, got " + std::string(kind(v)));
  return v.get_array();
}

const json::value* find(const json::object& o, std::string_view key) { return o.if_contains(key); }

// A member that is present but null is returned like any other, so the type check after it reports
// "got null" instead of a missing member.
const json::value& required(const json::object& o, std::string_view key, std::string_view where) {
  if (const auto* v = o.if_contains(key)) return *v;
  throw ValueError(std::string(where) + ": missing required member '" + std::string(key) + "'");
}

std::string to_text(const json::value& v, std::string_view key, std::string_view where) {
  if (!v.is_string()) wrong(where, key, "text", v);
  return std::string(v.get_string());
}

std::int64_t to_int(const json::value& v, std::string_view key, std::string_view where) {
  if (v.is_int64()) return v.get_int64();
  // The range test comes before the cast because an unsigned value above the int64 maximum would
  // otherwise turn negative. A double is refused even when whole, so 3.0 is not accepted as an id
  // or a count.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  wrong(where, key, "an integer", v);
}

double to_number(const json::value& v, std::string_view key, std::string_view where) {
  if (v.is_double()) return v.get_double();
  // Whole numbers in JSON arrive as integers, so both integer kinds must be accepted here. Beyond
  // 2^53 the cast may round.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  wrong(where, key, "a number", v);
}

bool to_bool(const json::value& v, std::string_view key, std::string_view where) {
  if (!v.is_bool()) wrong(where, key, "a boolean", v);
  return v.get_bool();
}

std::optional<std::string> opt_text(const json::object& o, std::string_view key, std::string_view where) {
  const auto* v = o.if_contains(key);
  // Only absence and null count as "not given"; a value of the wrong type still throws in to_text.
  if (!v || v->is_null()) return std::nullopt;
  return to_text(*v, key, where);
}

std::optional<std::int64_t> opt_int(const json::object& o, std::string_view key, std::string_view where) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  return to_int(*v, key, where);
}

std::optional<double> opt_number(const json::object& o, std::string_view key, std::string_view where) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  return to_number(*v, key, where);
}

std::string req_text(const json::object& o, std::string_view key, std::string_view where) {
  return to_text(required(o, key, where), key, where);
}

std::int64_t req_int(const json::object& o, std::string_view key, std::string_view where) {
  return to_int(required(o, key, where), key, where);
}

double req_number(const json::object& o, std::string_view key, std::string_view where) {
  return to_number(required(o, key, where), key, where);
}

std::int64_t id_key(std::string_view key, std::string_view where) {
  std::int64_t id = 0;
  std::string_view digits = key;
  const bool neg = !digits.empty() && digits.front() == '-';
  if (neg) digits.remove_prefix(1);
  // The full key goes in because from_chars reads the minus sign itself; digits serves only the
  // checks below. "-3" gives -3, while "12a" stops at the 'a' and fails the end test, and a number
  // too large for int64 fails through ec. Leading zeros pass, so "7" and "007" give the same id.
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
      p != key.data() + key.size()) {
    throw ValueError(std::string(where) + ": key '" + std::string(key) + "' is not an integer id");
  }
  return id;
}

}  // namespace tarnova::models_detail
