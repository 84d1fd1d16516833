#pragma once
// The pieces of a node's cache key: digests, the canonical JSON text of node
// values, and the hash of one input value.
#include <cstddef>
#include <string>
#include <string_view>

#include "zalvek_tarnova/nodes/value.h"

namespace tarnova {

std::string md5_hex(const void* data, std::size_t size);
inline std::string md5_hex(std::string_view text) { return md5_hex(text.data(), text.size()); }
std::string sha256_hex(std::string_view text);

// MD5 of the matrix bytes (row-major binary64, little-endian), "_", MD5 of the
// canonical text of [column_ids, name, {variable_ids, objective_ids, constraint_ids}].
std::string dataset_hash(const DataSet& dataset);

// The canonical JSON text of a value. Values without a JSON form (data sets,
// surrogates, arrays, a node type's own objects), at any depth, are written as
// a JSON string holding their content text.
void append_canonical(std::string& out, const NodeValue& value);
std::string canonical_text(const NodeValue& value);

// A deterministic text that depends on the whole content of a value without a
// JSON form ("DataSet(<hash>)", "ndarray(shape=[2, 3], md5=...)", ...).
std::string content_text(const NodeValue& value);

// The hash of one input value: dataset_hash for a data set, else the MD5 of its canonical text.
std::string input_hash(const NodeValue& value);

}  // namespace tarnova
