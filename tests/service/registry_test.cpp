/*
 * These tests drive the node registry directly and through the HTTP application, with three sample
 * node types whose metadata, ports and configuration schemas differ. The registry is one shared
 * object that the application reads on every request, so a node registered after the application
 * is built shows up in its next answers. Direct calls pin the registration rules, the public
 * descriptions and the search. The HTTP tests compare many bodies as exact text, so member order
 * and spacing count as part of the contract.
 */
#include <gtest/gtest.h>

#include "service/test_nodes.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/platform/http/test_client.h"

using namespace tarnova;
using namespace tarnova::test_nodes;

namespace {

// Joins the entries as key=value pairs in the map's own order, so comparing the result checks the
// order of the ports as well as their names and types. The comma is chosen while `out` still lacks
// the new entry, so only the first pair goes without one.
std::string texts(const records::OrderedMap<std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The registry outlives each test, so it is emptied on both sides: before, to drop whatever ran
  // earlier in the same process, and after, to leave nothing for later tests.
  void SetUp() override { get_node_registry().clear(); }
  void TearDown() override { get_node_registry().clear(); }
  NodeRegistry& reg = get_node_registry();

  // The order here matters: Filtering, Processing, Data Source is not the order in which the
  // service lists its groups, which lets the Catalogue test tell the two apart. No two nodes share
  // a group, so counting groups also counts nodes.
  void fill() {
    reg.register_node("bounds_filter", node_class<BoundsNode>("BoundsNode"), config_class<BoundsConfig>(),
                      metadata("bounds_filter", "Bounds Filter", NodeGroup::FILTERING, {"x", "filter"},
                               "Keeps designs within bounds"));
    reg.register_node("counter", node_class<CountNode>("CountNode"), config_class<CountConfig>(),
                      metadata("counter", "Counter", NodeGroup::PROCESSING, {"y"}));
    // The tag is a capital "X" while bounds_filter has a small "x"; the tag searches below rely on
    // that difference.
    reg.register_node("half", node_class<HalfBrokenNode>("HalfBrokenNode"), config_class<NodeConfig>(),
                      metadata("half", "Half", NodeGroup::DATA_SOURCE, {"X"}));
  }
};

struct NotANode {
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() { return {}; }
};

}  // namespace

TEST_F(RegistryTest, RegistrationRules) {
  fill();
  try {
    // The second attempt changes class, configuration, name and group, so any partial overwrite
    // would be visible. The name checked after the exception must still be the first one.
    reg.register_node("bounds_filter", node_class<CountNode>("CountNode"), config_class<CountConfig>(),
                      metadata("bounds_filter", "Again", NodeGroup::OUTPUT));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node type 'bounds_filter' is already registered");
  }
  EXPECT_EQ(reg.get_node_info("bounds_filter").metadata.name, "Bounds Filter");

  // Only the flag marks this class as unfit, and the configuration passed with it is valid, so the
  // TypeError can come from the node class alone.
  NodeClass bogus{.name = "NotANode", .is_workflow_node = false};
  EXPECT_THROW(reg.register_node("x", bogus, config_class<NodeConfig>(), metadata("x", "X", NodeGroup::OUTPUT)),
               TypeError);
  // The reverse case: a valid node class with an unfit configuration class.
  ConfigClass bogus_config;
  bogus_config.is_node_config = false;
  try {
    reg.register_node("x", node_class<BoundsNode>("BoundsNode"), bogus_config, metadata("x", "X", NodeGroup::OUTPUT));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "config_class must be a subclass of NodeConfig");
  }
  // Neither rejected attempt may leave a half-made entry behind.
  EXPECT_FALSE(reg.contains("x"));

  EXPECT_EQ(reg.list_nodes(), (std::vector<std::string>{"bounds_filter", "counter", "half"}));
  // A known group without nodes gives an empty list, not an error.
  EXPECT_EQ(reg.list_nodes(NodeGroup::SURROGATE), std::vector<std::string>{});
  // The list handed out is the caller's own; emptying it must not reach into the registry.
  auto copy = reg.list_nodes();
  copy.clear();
  EXPECT_EQ(reg.list_nodes().size(), 3u);
  // All seven groups are present although only three hold nodes. They come in the fixed group
  // order, not in registration order, so index 1 is Filtering, after Data Source.
  auto by_group = reg.get_nodes_by_group();
  ASSERT_EQ(by_group.size(), 7u);
  EXPECT_EQ(by_group[1].second, std::vector<std::string>{"bounds_filter"});

  // Removal must also clear the group listing, and a second removal is an error rather than a
  // no-op.
  reg.unregister_node("counter");
  EXPECT_EQ(reg.list_nodes(NodeGroup::PROCESSING).size(), 0u);
  try {
    reg.unregister_node("counter");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node type 'counter' is not registered");
  }
  try {
    reg.get_node_class("nope");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown node type: nope");
  }
  EXPECT_EQ(reg.list_nodes_with_custom_endpoints(), std::vector<std::string>{"half"});
  EXPECT_TRUE(reg.has_custom_endpoints("half"));
  EXPECT_FALSE(reg.has_custom_endpoints("bounds_filter"));
}

TEST_F(RegistryTest, PublicDescriptionAbsorbsNodeTypeFailures) {
  fill();
  auto b = reg.get_public_node_info("bounds_filter");
  EXPECT_EQ(texts(b.input_schema), "dataset=DataSet");
  auto nc = b.node_config_schema;
  EXPECT_EQ(nc.at("properties").as_object().size(), 2u);
  EXPECT_TRUE(nc.at("properties").as_object().contains("lower"));
  EXPECT_TRUE(nc.at("properties").as_object().contains("upper"));
  // Both bounds are published as properties, but only `lower` has to be given.
  EXPECT_EQ(json::serialize(nc.at("required")), R"(["lower"])");
  EXPECT_EQ(json::serialize(b.base_config_schema.at("required")), R"(["name"])");
  EXPECT_EQ(b.base_config_schema.at("type").as_string(), "object");

  // The placeholder count of 0 is refused: no ports, configuration schemas still filled.
  auto c = reg.get_public_node_info("counter");
  EXPECT_TRUE(c.input_schema.empty());
  EXPECT_TRUE(c.output_schema.empty());
  EXPECT_TRUE(c.node_config_schema.at("properties").as_object().contains("count"));

  auto h = reg.get_public_node_info("half");
  // The two sides are described independently: an empty input side does not empty the outputs.
  EXPECT_TRUE(h.input_schema.empty());
  EXPECT_EQ(texts(h.output_schema), "train=list[DataSet],model=Union[Surrogate, NoneType]");
}

TEST_F(RegistryTest, Search) {
  fill();
  auto keys = [](const std::vector<NodeRegistryInfo>& v) {
    std::vector<std::string> out;
    for (const auto& i : v) out.push_back(i.node_type);
    return out;
  };
  // The upper-case query finds a lower-case key, so the text search ignores case.
  EXPECT_EQ(keys(reg.search_nodes("FILTER")), std::vector<std::string>{"bounds_filter"});
  // One matching tag is enough, as no node has both. "half" stays out because its tag is "X":
  // tags, unlike the query, are compared with case.
  EXPECT_EQ(keys(reg.search_nodes(std::nullopt, std::nullopt, std::vector<std::string>{"x", "y"})),
            (std::vector<std::string>{"bounds_filter", "counter"}));
  // An empty query does not restrict anything, so the group alone decides.
  EXPECT_EQ(keys(reg.search_nodes("", NodeGroup::DATA_SOURCE)), std::vector<std::string>{"half"});
  // "within" occurs only in the description of bounds_filter, so descriptions are searched too.
  EXPECT_EQ(keys(reg.search_nodes("within")), std::vector<std::string>{"bounds_filter"});
}

TEST_F(RegistryTest, ServiceEndpointsFollowTheRegistry) {
  // Built while the registry is still empty; the same application must later report the nodes
  // registered below.
  auto app = api::build_app(false);
  http::TestClient c(*app);
  auto health = c.get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body,
            R"({"status":"initializing","ready":false,"nodes":{"total":0,"by_group":{"Data Source":0,"Filtering":0,"Processing":0,"Surrogate":0,"Optimization":0,"Output":0,"Utilities":0}}})");
  auto ready = c.get("/ready");
  EXPECT_EQ(ready.status, 503);
  // This body has spaces after its colons and commas, while the ready answer further down has
  // none. Both are compared as text, so the difference must be kept.
  EXPECT_EQ(ready.body, R"({"ready": false, "nodes_initialized": 0})");
  EXPECT_EQ(ready.headers.get("content-type").value_or(""), "application/json");

  for (const char* key : {"p1", "p2", "p3"})
    reg.register_node(key, node_class<BoundsNode>("BoundsNode"), config_class<BoundsConfig>(),
                      metadata(key, key, NodeGroup::PROCESSING));
  health = c.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body,
            R"({"status":"healthy","ready":true,"nodes":{"total":3,"by_group":{"Data Source":0,"Filtering":0,"Processing":3,"Surrogate":0,"Optimization":0,"Output":0,"Utilities":0}}})");
  EXPECT_EQ(c.get("/ready").body, R"({"ready":true,"nodes_initialized":3})");

  EXPECT_EQ(c.get("/").body, R"({"message":"ZALVEK Tarnova API","docs":"/docs","redoc":"/redoc"})");
  // The flag drops the documentation links from the root answer and removes the /docs route
  // itself.
  auto prod = api::build_app(true);
  http::TestClient pc(*prod);
  EXPECT_EQ(pc.get("/").body, R"({"message":"ZALVEK Tarnova API"})");
  EXPECT_EQ(pc.get("/docs").status, 404);
  EXPECT_EQ(pc.get("/frontend/index.html").status, 404);  // no front-end directory here
}

TEST_F(RegistryTest, Catalogue) {
  auto app = api::build_app(false);
  http::TestClient c(*app);
  // The catalogue leaves out groups without nodes, whereas the group list names all seven with
  // empty arrays.
  EXPECT_EQ(c.get("/noderegistry").body, R"({"groups":{}})");
  EXPECT_EQ(c.get("/noderegistry/groups/list").body,
            R"({"Data Source":[],"Filtering":[],"Processing":[],"Surrogate":[],"Optimization":[],"Output":[],"Utilities":[]})");
  fill();

  auto all = c.get("/noderegistry").json().at("groups").as_object();
  std::vector<std::string> order;
  for (const auto& kv : all) order.emplace_back(kv.key());
  // Groups appear in the order in which their first node was registered.
  EXPECT_EQ(order, (std::vector<std::string>{"Filtering", "Processing", "Data Source"}));

  auto one = c.get("/noderegistry?group=Filtering").json().at("groups").as_object();
  EXPECT_EQ(one.size(), 1u);
  // A valid group without nodes is an empty result; a name that is no group at all is a 422.
  EXPECT_EQ(c.get("/noderegistry?group=Surrogate").body, R"({"groups":{}})");
  EXPECT_EQ(c.get("/noderegistry?group=Nope").status, 422);
  auto found = c.get("/noderegistry?query=FILTER").json().at("groups").as_object();
  EXPECT_EQ(found.size(), 1u);
  auto tagged = c.get("/noderegistry?tags=x&tags=y").json().at("groups").as_object();
  EXPECT_EQ(tagged.size(), 2u);

  auto info = c.get("/noderegistry/bounds_filter");
  EXPECT_EQ(info.status, 200);
  std::vector<std::string> members;
  // Held in a local so that the object stays alive for the whole loop; a range-for over part of a
  // temporary would not guarantee that.
  auto info_json = info.json();
  for (const auto& kv : info_json.as_object()) members.emplace_back(kv.key());
  EXPECT_EQ(members, (std::vector<std::string>{"node_type", "name", "description", "group", "version", "tags",
                                               "dev_state", "input_schema", "output_schema", "base_config_schema",
                                               "node_config_schema"}));
  EXPECT_EQ(info.json().at("group").as_string(), "Filtering");
  // `fill` never sets this, so "production" is the default.
  EXPECT_EQ(info.json().at("dev_state").as_string(), "production");

  for (const char* path : {"/noderegistry/nope", "/noderegistry/nope/schema"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"Node type 'nope' not found in registry"})");
  }
  auto schema = c.get("/noderegistry/bounds_filter/schema").json().as_object();
  EXPECT_EQ(schema.at("type").as_string(), "object");
  // This route merges what the public description keeps apart: the base fields come first, then
  // the node's own. That gives four base properties plus `lower` and `upper`, and required names
  // from both halves.
  EXPECT_EQ(json::serialize(schema.at("required")), R"(["name","lower"])");
  std::vector<std::string> props;
  for (const auto& kv : schema.at("properties").as_object()) props.emplace_back(kv.key());
  EXPECT_EQ(props, (std::vector<std::string>{"name", "description", "cache_enabled", "auto_execute", "lower", "upper"}));

  // "dataset" matches the port type "DataSet", so the type is compared without case.
  auto by_input = c.get("/noderegistry/filter/by-input-type?input_type=dataset").json().at("groups").as_object();
  EXPECT_EQ(by_input.size(), 1u);  // "half" has no inputs, "counter" publishes none
  EXPECT_TRUE(by_input.contains("Filtering"));
  EXPECT_EQ(c.get("/noderegistry/filter/by-input-type").status, 422);
}
