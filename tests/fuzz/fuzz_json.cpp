// libFuzzer target for the JSON reader: arbitrary bytes either parse or give a
// ParseError; whatever parses must be written in all three styles, and the
// written text must read back to the same document.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zalvek_tarnova/platform/json.h"

namespace json = tarnova::json;

namespace {

enum class Compare { Ordered, Unordered, CompactNumbers };

// Document equality where NaN equals NaN, -0.0 differs from 0.0, object member
// order counts unless `how` says otherwise, and (for the compact style) a
// non-finite number may have become null.
bool same(const json::value& a, const json::value& b, Compare how) {
  if (a.is_double()) {
    double x = a.get_double();
    if (!std::isfinite(x) && how == Compare::CompactNumbers) return b.is_null();
    if (!b.is_double()) return false;
    double y = b.get_double();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i], how)) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    if (how == Compare::Unordered) {
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !same(kv.value(), it->value(), how)) return false;
      }
      return true;
    }
    auto it = y.begin();
    for (const auto& kv : x) {
      if (kv.key() != it->key() || !same(kv.value(), it->value(), how)) return false;
      ++it;
    }
    return true;
  }
  return a == b;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::value doc;
  try {
    doc = json::parse(text);
  } catch (const json::ParseError& e) {
    check(e.line() >= 1 && e.column() >= 1 && e.pos() <= size);
    return 0;
  }
  // Anything else escaping the reader is a fault and ends the run.

  const std::string compact = json::serialize(doc, json::Style::Compact);
  const std::string service = json::serialize(doc, json::Style::Service);
  const std::string canonical = json::serialize(doc, json::Style::Canonical);

  // The service form is pure ASCII and reads back unchanged, order included.
  for (char c : service) check(static_cast<unsigned char>(c) < 0x80);
  check(same(doc, json::parse(service), Compare::Ordered));

  // Canonical: same members, and writing it again changes nothing.
  json::value from_canonical = json::parse(canonical);
  check(same(doc, from_canonical, Compare::Unordered));
  check(json::serialize(from_canonical, json::Style::Canonical) == canonical);

  // The compact form is plain RFC 8259 text.
  json::ParseOptions strict;
  strict.allow_non_finite = false;
  check(same(doc, json::parse(compact, strict), Compare::CompactNumbers));
  return 0;
}
