/*
 * Turns node values into deterministic text and digests from which cache keys are built.
 * input_hash sends a data set to dataset_hash and any other value through canonical_text to MD5.
 * append_canonical walks lists and dicts recursively and writes a value without a JSON form as the
 * string content_text gives for it. Equal content must give the same bytes on every machine, so
 * separators, member order and byte order are all fixed here; changing one changes the hashes.
 */
#include "zalvek_tarnova/nodes/cache_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"

namespace tarnova {

namespace {

// Lets unique_ptr free the context, also when the Digest constructor throws after allocating it.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    // Covers a failed allocation as well as a library that refuses the algorithm, as OpenSSL can
    // do with MD5 in FIPS setups.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw std::runtime_error("digest unavailable");
  }
  void update(const void* data, std::size_t size) {
    // Empty input skips the call, so a null pointer with size 0 is accepted and hex() gives the
    // digest of no bytes.
    if (size && EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("digest failed");
  }
  // Finalises the context, so call it once, after the last update. Each byte becomes two
  // lower-case digits, high half first: 0xA7 gives "a7".
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) throw std::runtime_error("digest failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(len * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
      s[2 * i] = digits[out[i] >> 4];
      s[2 * i + 1] = digits[out[i] & 0xF];
    }
    return s;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

// Takes the ids by value so that sorting leaves the caller's list alone. With sorted set, {3, 1,
// 2} gives "[1, 2, 3]"; an empty list gives "[]".
void append_int_list(std::string& out, std::vector<std::int64_t> ids, bool sorted) {
  if (sorted) std::sort(ids.begin(), ids.end());
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    json::append_int(out, ids[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string md5_hex(const void* data, std::size_t size) {
  Digest d(EVP_md5());
  d.update(data, size);
  return d.hex();
}

std::string sha256_hex(std::string_view text) {
  Digest d(EVP_sha256());
  d.update(text.data(), text.size());
  return d.hex();
}

std::string dataset_hash(const DataSet& ds) {
  const DataMatrix& m = ds.data();
  Digest matrix(EVP_md5());
  const auto count = static_cast<std::size_t>(m.size());
  if constexpr (std::endian::native == std::endian::little) {
    // The array is row-major and contiguous: digest it in place.
    matrix.update(m.data(), count * sizeof(double));
  } else {
    // Big-endian machines copy up to 8192 values (64 KiB) at a time, low byte first, so the digest
    // sees the same bytes as in the branch above.
    std::vector<unsigned char> chunk;
    constexpr std::size_t block = 8192;
    for (std::size_t start = 0; start < count; start += block) {
      std::size_t n = std::min(block, count - start);
      chunk.resize(n * 8);
      for (std::size_t i = 0; i < n; ++i) {
        auto bits = std::bit_cast<std::uint64_t>(m.data()[start + i]);
        for (int b = 0; b < 8; ++b) chunk[i * 8 + b] = static_cast<unsigned char>(bits >> (8 * b));
      }
      matrix.update(chunk.data(), chunk.size());
    }
  }

  std::string meta = "[";
  // Column ids keep their order because it says which matrix column is which. The registry's ids
  // below are sorted, so the order it lists them in does not affect the hash.
  append_int_list(meta, ds.column_ids(), false);
  meta += ", ";
  json::append_string(meta, ds.name, json::Style::Canonical);
  const auto& reg = *ds.registry();
  meta += ", {\"constraint_ids\": ";
  append_int_list(meta, reg.get_constraint_ids(), true);
  meta += ", \"objective_ids\": ";
  append_int_list(meta, reg.get_objective_ids(), true);
  meta += ", \"variable_ids\": ";
  append_int_list(meta, reg.get_variable_ids(), true);
  meta += "}]";
  // Two MD5 texts of 32 digits and the underscore make 65 characters.
  return matrix.hex() + "_" + md5_hex(meta);
}

namespace {

struct ContentText {
  std::string operator()(const std::shared_ptr<const DataSet>& d) const {
    return d ? "DataSet(" + dataset_hash(*d) + ")" : "None";
  }
  std::string operator()(const std::shared_ptr<const Surrogate>& s) const {
    return s ? "Surrogate(" + md5_hex(s->to_json(json::Style::Service)) + ")" : "None";
  }
  std::string operator()(const std::shared_ptr<const NdArray>& a) const {
    if (!a) return "None";
    std::string shape;
    for (std::size_t i = 0; i < a->shape.size(); ++i) {
      if (i) shape += ", ";
      json::append_uint(shape, a->shape[i]);
    }
    // The shape is part of the text because the digest covers the values alone: a 2 by 3 and a 3
    // by 2 array with the same values would otherwise look equal.
    std::string text = "ndarray(shape=[" + shape + "], md5=";
    if constexpr (std::endian::native == std::endian::little) {
      text += md5_hex(a->values.data(), a->values.size() * sizeof(double));
    } else {
      std::vector<unsigned char> bytes(a->values.size() * 8);
      for (std::size_t i = 0; i < a->values.size(); ++i) {
        auto bits = std::bit_cast<std::uint64_t>(a->values[i]);
        for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<unsigned char>(bits >> (8 * b));
      }
      text += md5_hex(bytes.data(), bytes.size());
    }
    return text + ")";
  }
  std::string operator()(const std::shared_ptr<const ObjectValue>& o) const {
    return o ? o->type_name() + "(" + o->content_text() + ")" : "None";
  }
  // Catches the storage alternatives without an overload above. The empty result tells
  // content_text to use canonical_text instead. A new alternative needs an overload here or a
  // branch in append_canonical; with neither, those two functions would call each other without
  // end.
  template <class T>
  std::string operator()(const T&) const {
    return {};
  }
};

}  // namespace

std::string content_text(const NodeValue& value) {
  std::string text = std::visit(ContentText{}, value.storage());
  return text.empty() ? canonical_text(value) : text;
}

void append_canonical(std::string& out, const NodeValue& value) {
  const auto& s = value.storage();
  if (std::holds_alternative<std::monostate>(s)) {
    out += "null";
  } else if (auto b = std::get_if<bool>(&s)) {
    out += *b ? "true" : "false";
  } else if (auto i = std::get_if<std::int64_t>(&s)) {
    json::append_int(out, *i);
  } else if (auto d = std::get_if<double>(&s)) {
    json::append_double(out, *d);
  } else if (auto t = std::get_if<std::string>(&s)) {
    json::append_string(out, *t, json::Style::Canonical);
  } else if (auto l = value.as_list()) {
    out.push_back('[');
    for (std::size_t k = 0; k < l->size(); ++k) {
      if (k) out += ", ";
      append_canonical(out, (*l)[k]);
    }
    out.push_back(']');
  } else if (auto m = value.as_dict()) {
    std::vector<const NodeDict::value_type*> members;
    for (const auto& kv : *m) members.push_back(&kv);
    // Sorting by key makes the text independent of the dict's own order: members b = 1 and a = 2
    // give {"a": 2, "b": 1}. Pointers are sorted so that no member is copied.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.push_back('{');
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k) out += ", ";
      json::append_string(out, members[k]->first, json::Style::Canonical);
      out += ": ";
      append_canonical(out, members[k]->second);
    }
    out.push_back('}');
  } else {
    json::append_string(out, content_text(value), json::Style::Canonical);
  }
}

std::string canonical_text(const NodeValue& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// Only a data set passed directly gets the 65-character form. One inside a list or dict is part of
// the canonical text, and the result is a plain MD5.
std::string input_hash(const NodeValue& value) {
  if (auto ds = value.as_dataset()) return dataset_hash(*ds);
  return md5_hex(canonical_text(value));
}

}  // namespace tarnova
