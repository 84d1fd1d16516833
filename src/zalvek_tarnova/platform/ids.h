#pragma once
#include <string>
#include <string_view>

namespace tarnova {

// A random version-4 UUID in its 36-character hyphenated form.
std::string uuid4();
// prefix + the first 12 lower-case hexadecimal digits of a random UUID4
// ("workflow_1a2b3c4d5e6f").
std::string short_id(std::string_view prefix);

}  // namespace tarnova
