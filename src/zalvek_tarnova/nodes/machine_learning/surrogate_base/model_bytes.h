#pragma once
// The byte form of a trained model: four magic bytes naming the family, a
// format version, then fixed-size little-endian values. A family writes its
// model with ModelBytesWriter and reads it back with ModelBytesReader, which
// refuses bytes of another family or version, bytes that end early and
// trailing data with a ValueError naming the family, so that a corrupted
// stored model fails cleanly instead of being misread.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::surrogate_base {

static_assert(std::endian::native == std::endian::little, "model bytes are written on little-endian hosts only");

class ModelBytesWriter {
 public:
  ModelBytesWriter(std::string_view magic, std::uint32_t version) : out_(magic.begin(), magic.end()) {
    put(version);
  }
  template <class T>
  void put(T v) {
    static_assert(std::is_arithmetic_v<T>);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out_.insert(out_.end(), p, p + sizeof(T));
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

class ModelBytesReader {
 public:
  // `family` names the model in messages ("Polynomial", "Gaussian process").
  ModelBytesReader(std::span<const std::uint8_t> bytes, std::string_view magic, std::uint32_t version,
                   std::string family)
      : ModelBytesReader(bytes, magic, version, version, std::move(family)) {}
  // Any version from `oldest` to `newest`: a family that added members to its
  // form keeps reading the older ones (version() says which it got).
  ModelBytesReader(std::span<const std::uint8_t> bytes, std::string_view magic, std::uint32_t oldest,
                   std::uint32_t newest, std::string family)
      : bytes_(bytes), family_(std::move(family)) {
    if (bytes.size() < magic.size() || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
      throw ValueError("Not a " + lower(family_) + " model (bad magic bytes)");
    at_ = magic.size();
    version_ = get<std::uint32_t>();
    if (version_ < oldest || version_ > newest)
      throw ValueError("Unsupported " + lower(family_) + " model version " + std::to_string(version_));
  }
  std::uint32_t version() const { return version_; }

  template <class T>
  T get() {
    if (bytes_.size() - at_ < sizeof(T)) throw ValueError(family_ + " model bytes end early");
    T v;
    std::memcpy(&v, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  // A double that must be finite.
  double finite() {
    const double v = get<double>();
    if (!std::isfinite(v)) corrupt("a value is not finite");
    return v;
  }
  std::size_t remaining() const { return bytes_.size() - at_; }
  void expect_end() const {
    if (at_ != bytes_.size()) throw ValueError(family_ + " model bytes have trailing data");
  }
  [[noreturn]] void corrupt(std::string_view why = {}) const {
    throw ValueError(family_ + " model bytes are corrupt" + (why.empty() ? "" : " (" + std::string(why) + ")"));
  }

 private:
  static std::string lower(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::uint32_t version_ = 0;
  std::string family_;
};

}  // namespace tarnova::surrogate_base
