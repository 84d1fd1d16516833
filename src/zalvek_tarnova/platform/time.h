#pragma once
// Date-times: local time without zone in ISO 8601 ("2024-03-01T12:30:05.250000",
// microseconds only when not zero) for answers, stored forms and events; UTC
// with "+00:00" for JSON log lines.
#include <chrono>
#include <string>
#include <string_view>

namespace tarnova {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

TimePoint now();
std::string format_local_iso(TimePoint t);
std::string format_utc_iso(TimePoint t);  // with "+00:00"
// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.ffffff]]" (or a blank for T), with an
// optional "Z" or "+HH:MM" offset (converted to local time). Throws ValueError.
TimePoint parse_local_iso(std::string_view text);
// "YYYY-MM-DD HH:MM:SS" in local time, for text log lines.
std::string format_log_time(TimePoint t);

}  // namespace tarnova
