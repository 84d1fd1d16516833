#pragma once
// Reading members of JSON forms with messages that say what is wrong and where.
// Internal to the data model: every failure is a ValueError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zalvek_tarnova/platform/json.h"

namespace tarnova::models_detail {

// "{where}" names the object being read, e.g. "DataSet JSON" or "registry entry 2".
const json::object& expect_object(const json::value& v, std::string_view where);
const json::array& expect_array(const json::value& v, std::string_view where);

// nullptr when the member is missing.
const json::value* find(const json::object& o, std::string_view key);
const json::value& required(const json::object& o, std::string_view key, std::string_view where);

std::string to_text(const json::value& v, std::string_view key, std::string_view where);
std::int64_t to_int(const json::value& v, std::string_view key, std::string_view where);
double to_number(const json::value& v, std::string_view key, std::string_view where);
bool to_bool(const json::value& v, std::string_view key, std::string_view where);

// Optional members: missing or null gives nullopt.
std::optional<std::string> opt_text(const json::object& o, std::string_view key, std::string_view where);
std::optional<std::int64_t> opt_int(const json::object& o, std::string_view key, std::string_view where);
std::optional<double> opt_number(const json::object& o, std::string_view key, std::string_view where);

std::string req_text(const json::object& o, std::string_view key, std::string_view where);
std::int64_t req_int(const json::object& o, std::string_view key, std::string_view where);
double req_number(const json::object& o, std::string_view key, std::string_view where);

// A map key written as decimal text ("12") back to its integer id.
std::int64_t id_key(std::string_view key, std::string_view where);

// The JSON type name of a value, for messages.
std::string_view kind(const json::value& v);

}  // namespace tarnova::models_detail
