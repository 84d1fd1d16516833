#pragma once
// Settings read from the process environment (start-up loads the .env file
// into it, without overriding what is set).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnova {

// A size in bytes: nullopt when the variable is unset or empty; ValueError
// naming the variable and its text when that is not a positive whole number.
std::optional<std::uint64_t> byte_count_from_env(const char* name);

// A comma-separated setting: each piece with surrounding blanks removed,
// empty pieces dropped (so a trailing comma or a blank value adds nothing).
std::vector<std::string> comma_list(std::string_view text);

}  // namespace tarnova
