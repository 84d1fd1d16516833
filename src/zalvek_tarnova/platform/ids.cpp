#include "zalvek_tarnova/platform/ids.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tarnova {

namespace {
// Identifiers name things; they guard nothing. A generator seeded once from
// the system's entropy spares one system call per request identifier.
boost::uuids::uuid random_uuid() {
  thread_local boost::uuids::random_generator_mt19937 gen;
  return gen();
}
}  // namespace

std::string uuid4() { return boost::uuids::to_string(random_uuid()); }

std::string short_id(std::string_view prefix) {
  auto u = random_uuid();
  static const char hex[] = "0123456789abcdef";
  std::string out(prefix);
  for (int i = 0; i < 6; ++i) {
    out.push_back(hex[u.data[i] >> 4]);
    out.push_back(hex[u.data[i] & 15]);
  }
  return out;
}

}  // namespace tarnova
