#pragma once
// Shape checks for published records: the members in declared order, the
// required list, and every nested record reachable through a "$defs"
// reference, without restating each member's schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zalvek_tarnova/platform/json.h"

namespace tarnova::testing_shape {

struct RecordShape {
  std::string name;  // the title; for a nested record also its key under "$defs"
  std::vector<std::string> properties;
  std::vector<std::string> required;
};

inline std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

inline std::vector<std::string> texts(const json::value* v) {
  std::vector<std::string> out;
  if (v)
    for (const auto& t : v->as_array()) out.emplace_back(t.as_string());
  return out;
}

inline void collect_refs(const json::value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (kv.key() == "$ref")
        out.emplace_back(kv.value().as_string());
      else
        collect_refs(kv.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) collect_refs(e, out);
  }
}

// `shapes` starts with the root record; the others are exactly its "$defs",
// and every reference anywhere in the schema names one of them.
inline void expect_shapes(const json::object& schema, const std::vector<RecordShape>& shapes) {
  std::vector<std::string> def_names;
  for (std::size_t i = 1; i < shapes.size(); ++i) def_names.push_back(shapes[i].name);
  const auto* defs = schema.if_contains("$defs");
  ASSERT_NE(defs, nullptr);
  EXPECT_THAT(keys(*defs), ::testing::UnorderedElementsAreArray(def_names));

  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto& shape = shapes[i];
    SCOPED_TRACE(shape.name);
    const json::object* record = &schema;
    if (i != 0) {
      const auto* def = defs->as_object().if_contains(shape.name);
      ASSERT_NE(def, nullptr);
      record = &def->as_object();
      EXPECT_EQ(record->if_contains("$defs"), nullptr) << "nested definitions sit at the root only";
    }
    const auto& o = *record;
    if (!o.contains("properties") && shape.properties.empty()) {
      // An enumeration: its values are its shape.
      EXPECT_TRUE(o.contains("enum"));
      continue;
    }
    EXPECT_EQ(o.at("title"), json::value(shape.name));
    EXPECT_THAT(keys(o.at("properties")), ::testing::ElementsAreArray(shape.properties));
    EXPECT_THAT(texts(o.if_contains("required")), ::testing::ElementsAreArray(shape.required));
  }

  std::vector<std::string> refs;
  collect_refs(json::value(schema), refs);
  for (const auto& r : refs) {
    ASSERT_TRUE(r.starts_with("#/$defs/")) << r;
    EXPECT_TRUE(defs->as_object().contains(r.substr(8))) << r;
  }
}

}  // namespace tarnova::testing_shape
