// The node output cache: what enters the key, the least-recently-used limit,
// saving to and restoring from the stores, clean-up.
#include <gtest/gtest.h>

#include <map>

#include "nodes/node_fixtures.h"
#include "support/log_capture.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/cache_key.h"
#include "zalvek_tarnova/nodes/cache_storage.h"

using namespace tarnova;
using namespace tarnova::node_test;

namespace {

// In-memory stand-in for the data-set and surrogate stores.
class FakeStores : public NodeCacheStorage {
 public:
  std::map<std::int64_t, std::shared_ptr<const DataSet>> datasets;
  std::map<std::int64_t, std::shared_ptr<const Surrogate>> surrogates;
  // One above the highest id stored so far. Deleting does not lower it, so an id is not handed out
  // again: after data set 1 is evicted the next one is 2.
  std::int64_t next_ds = 1, next_sg = 1;
  // Counts successful writes, overwriting an existing id included, so it can exceed the number of
  // data sets held.
  int dataset_writes = 0;
  bool fail_deletes = false;
  // Data sets with this many designs are refused as the database would refuse them.
  std::optional<std::int64_t> refuse_designs;

  // Reads the counter without reserving the id. Two calls with no store between them return the
  // same number; only store_dataset moves it on.
  awaitable<std::int64_t> next_dataset_id() override { co_return next_ds; }
  awaitable<void> store_dataset(std::int64_t id, std::shared_ptr<const DataSet> d) override {
    // The refusal comes before any change, so the map, the counter and the write count stay as
    // they were.
    if (refuse_designs && d->n_designs() == *refuse_designs)
      throw UnavailableError("Could not save dataset " + std::to_string(id) + ": packet too large");
    datasets[id] = std::move(d);
    // The maximum keeps the counter from falling when an old id is written again: storing id 1
    // while the counter is 3 leaves it at 3.
    next_ds = std::max(next_ds, id + 1);
    ++dataset_writes;
    co_return;
  }
  // An unknown id gives a null pointer, not an exception; the restore tests use this to play a
  // data set that has been deleted.
  awaitable<std::shared_ptr<const DataSet>> get_dataset(std::int64_t id) override {
    auto it = datasets.find(id);
    co_return it == datasets.end() ? nullptr : it->second;
  }
  awaitable<void> delete_dataset(std::int64_t id) override {
    // Throws before erasing, so after a failed delete the object is still in the map.
    if (fail_deletes) throw ValueError("store offline");
    datasets.erase(id);
    co_return;
  }
  awaitable<std::int64_t> next_surrogate_id() override { co_return next_sg; }
  // Surrogates have their own counter, so a data set and a surrogate can both have id 1. There is
  // no refusal or write count on this side.
  awaitable<void> store_surrogate(std::int64_t id, std::shared_ptr<const Surrogate> s) override {
    surrogates[id] = std::move(s);
    next_sg = std::max(next_sg, id + 1);
    co_return;
  }
  awaitable<std::shared_ptr<const Surrogate>> get_surrogate(std::int64_t id) override {
    auto it = surrogates.find(id);
    co_return it == surrogates.end() ? nullptr : it->second;
  }
  awaitable<void> delete_surrogate(std::int64_t id) override {
    if (fail_deletes) throw ValueError("store offline");
    surrogates.erase(id);
    co_return;
  }
};

// Stores handed to the nodes of one test through their services.
struct StoreScope {
  // Shared ownership lets a test look into the stores after binding, and lets a saved node and its
  // restored copy work on the same objects.
  std::shared_ptr<FakeStores> stores = std::make_shared<FakeStores>();
  void bind(WorkflowNode& node) const {
    // Copies the installed services and swaps the storage in the copy, so other nodes keep what
    // they had. Services must already be installed, since the pointer is dereferenced.
    auto services = std::make_shared<NodeServices>(*NodeServices::installed());
    services->cache_storage = stores;
    node.bind_services(std::move(services));
  }
};

// Emits a data set built from its input number, so that each input gives its own entry.
void emit_dataset(ScriptedNode& node) {
  node.work = [](const NodeInputs& in) {
    // Without "v" the number is 0. The value is read as a 64-bit integer, so tests pass "v" as an
    // int and get a single row {v, v}.
    double v = in.find("v") ? in.find("v")->get<std::int64_t>() : 0;
    NodeOutputs o;
    o["output"] = NodeOutput{.data = make_dataset("out", {{v, v}})};
    return o;
  };
}

// Metadata type for the save and restore test. It has to be registered under a name before use, as
// that name is what the saved state records as metadata_class.
struct FitMetadata : MetadataRecord<FitMetadata> {
  double score = 0.0;
  static const records::RecordDef<FitMetadata>& record_def() {
    static const auto def = records::RecordDef<FitMetadata>("FitMetadata")
                                .base<NodeMetadataBase>()
                                .field("score", &FitMetadata::score)
                                .extra(records::Extra::Forbid);
    return def;
  }
};

}  // namespace

TEST(CacheKey, DocumentedExample) {
  auto cfg = std::make_shared<NodeConfig>();
  cfg->name = "anything";
  Example node("n", cfg);
  EXPECT_EQ(node.class_name(), "Example");
  // A fixed digest catches a change in how the key is built, which the equal-or-different checks
  // below would miss. Keys in states saved earlier would then stop matching.
  EXPECT_EQ(node.get_cache_key({}), "934604a0a73923cac7a76dbc2b69caecc8a6093a8049805c656d97a34e371580");
}

TEST(CacheKey, WhatChangesTheKey) {
  // Builds new objects at each call, so equal keys have to come from equal content and not from a
  // shared pointer.
  auto base_inputs = [] { return inputs_of({{"dataset", make_dataset("d", {{1, 2}, {3, 4}})}, {"n", 1}}); };
  auto base_node = [] {
    auto n = std::make_unique<ScriptedNode>("n", scale_config("name", 2.0));
    n->add_input("dataset", "a");
    return n;
  };
  const std::string base = base_node()->get_cache_key(base_inputs());
  EXPECT_EQ(base.size(), 64u);

  struct Case {
    const char* what;
    std::function<std::string()> key;
    bool same;
  };
  // Copies the base configuration, changes one field and computes the key on a node with another
  // id. The cases expected to match therefore also show that the node id stays out of the key.
  auto with_config = [&](auto change) {
    auto c = std::make_shared<ScaleConfig>(dynamic_cast<const ScaleConfig&>(*scale_config("name", 2.0)));
    change(*c);
    ScriptedNode n("other-id", c);
    n.add_input("dataset", "a");
    return n.get_cache_key(base_inputs());
  };
  auto with_inputs = [&](NodeInputs in) { return base_node()->get_cache_key(in); };
  // The last argument of a case says whether the key must equal the base. Presentation and
  // execution settings leave it alone; content, wiring and class change it. The integer 1 and the
  // float 1.0 count as different inputs, and an extra input counts even when its value is null.
  const std::vector<Case> cases = {
      {"name", [&] { return with_config([](ScaleConfig& c) { c.name = "renamed"; }); }, true},
      {"description", [&] { return with_config([](ScaleConfig& c) { c.description = "d"; }); }, true},
      {"cache_enabled", [&] { return with_config([](ScaleConfig& c) { c.cache_enabled = false; }); }, true},
      {"auto_execute", [&] { return with_config([](ScaleConfig& c) { c.auto_execute = true; }); }, true},
      {"relevant field", [&] { return with_config([](ScaleConfig& c) { c.factor = 3.0; }); }, false},
      {"equal data set, other object",
       [&] { return with_inputs(inputs_of({{"dataset", make_dataset("d", {{1, 2}, {3, 4}})}, {"n", 1}})); }, true},
      {"one matrix value",
       [&] { return with_inputs(inputs_of({{"dataset", make_dataset("d", {{1, 2}, {3, 5}})}, {"n", 1}})); }, false},
      {"data set name",
       [&] { return with_inputs(inputs_of({{"dataset", make_dataset("e", {{1, 2}, {3, 4}})}, {"n", 1}})); }, false},
      {"parameter role",
       [&] { return with_inputs(inputs_of({{"dataset", make_dataset("d", {{1, 2}, {3, 4}}, false)}, {"n", 1}})); },
       false},
      {"int versus float",
       [&] { return with_inputs(inputs_of({{"dataset", make_dataset("d", {{1, 2}, {3, 4}})}, {"n", 1.0}})); }, false},
      {"extra input", [&] {
         auto in = base_inputs();
         in["more"] = nullptr;
         return with_inputs(in);
       }, false},
      {"extra connection", [&] {
         // The inputs are the same as in the base, so only the added connection can change the
         // key.
         auto n = base_node();
         n->add_input("dataset", "b");
         return n->get_cache_key(base_inputs());
       }, false},
      {"other class", [&] {
         OtherScriptedNode n("n", scale_config("name", 2.0));
         n.add_input("dataset", "a");
         return n.get_cache_key(base_inputs());
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.key() == base, c.same);
  }
}

TEST(CacheKey, ConnectionOrderDoesNotMatter) {
  // Both nodes get the same three connections in different orders, with "left" fed twice. The
  // inputs are empty, so nothing but the wiring could tell the keys apart.
  ScriptedNode a("a", scale_config()), b("b", scale_config());
  a.add_input("left", "src", "x");
  a.add_input("right", "src", "y");
  a.add_input("left", "other");
  b.add_input("right", "src", "y");
  b.add_input("left", "other");
  b.add_input("left", "src", "x");
  EXPECT_EQ(a.get_cache_key({}), b.get_cache_key({}));
}

TEST(CacheKey, InputHashes) {
  auto ds = make_dataset("d", {{1, 2}});
  std::string h = input_hash(ds);
  // 32 hex digits, an underscore and 32 more characters make 65. The first part covers the matrix
  // alone; a renamed data set with the same matrix changes the key, so that difference has to show
  // in the second part.
  ASSERT_EQ(h.size(), 65u);
  EXPECT_EQ(h[32], '_');
  // The matrix part is the MD5 of the raw row-major doubles.
  EXPECT_EQ(h.substr(0, 32), md5_hex(ds->data().data(), 3 * sizeof(double)));
  EXPECT_EQ(input_hash(1), md5_hex("1"));
  EXPECT_EQ(input_hash(NodeDict{{"b", 1.0}, {"a", "\xc3\xa9"}}), md5_hex(R"({"a": "\u00e9", "b": 1.0})"));
  // Values without a JSON form are hashed by their content, also inside lists.
  EXPECT_EQ(input_hash(NodeList{ds}), input_hash(NodeList{make_dataset("d", {{1, 2}})}));
  EXPECT_NE(input_hash(NodeList{ds}), input_hash(NodeList{make_dataset("d", {{1, 3}})}));
  // Makes a new array at each call, so the equal hashes below come from the content.
  auto arr = [](double v) { return std::make_shared<const NdArray>(NdArray{{2}, {1.0, v}}); };
  EXPECT_EQ(input_hash(arr(2)), input_hash(arr(2)));
  EXPECT_NE(input_hash(arr(2)), input_hash(arr(3)));
}

TEST(CacheLimit, LeastRecentlyUsedIsEvicted) {
  EnvGuard limit("TARNOVA_MAX_CACHE_ENTRIES", "2");
  test_support::LogCapture logs;
  ScriptedNode node("n", scale_config());
  auto key = [&](int v) { return node.get_cache_key(inputs_of({{"v", v}})); };
  run(node.execute(inputs_of({{"v", 1}})));
  run(node.execute(inputs_of({{"v", 2}})));
  run(node.execute(inputs_of({{"v", 3}})));
  // Keys are listed from the least to the most recently used. With a limit of 2, the third run
  // pushes out the entry for 1.
  EXPECT_EQ(node.cache_keys(), (std::vector<std::string>{key(2), key(3)}));
  ASSERT_EQ(logs.with_message_prefix("Node 'n': Evicted 1 cache entries (limit: 2)").size(), 1u);

  // The uses run 1, 2, 1, 3. The hit on 1 leaves 2 as the oldest, so 1 and 3 remain; if eviction
  // went by creation, 2 and 3 would.
  ScriptedNode hit("h", scale_config());
  run(hit.execute(inputs_of({{"v", 1}})));
  run(hit.execute(inputs_of({{"v", 2}})));
  run(hit.execute(inputs_of({{"v", 1}})));  // cache hit refreshes the first entry
  EXPECT_EQ(hit.status, NodeStatus::CACHED);
  run(hit.execute(inputs_of({{"v", 3}})));
  EXPECT_EQ(hit.cache_keys(), (std::vector<std::string>{hit.get_cache_key(inputs_of({{"v", 1}})),
                                                        hit.get_cache_key(inputs_of({{"v", 3}}))}));
}

TEST(CacheLimit, ZeroKeepsNothing) {
  EnvGuard limit("TARNOVA_MAX_CACHE_ENTRIES", "0");
  ScriptedNode node("n", scale_config());
  run(node.execute({}));
  EXPECT_EQ(node.status, NodeStatus::COMPLETED);
  // The limit applies to the cache only: the node still holds the outputs of its last run.
  EXPECT_EQ(node.outputs.size(), 1u);
  EXPECT_EQ(node.cache_size(), 0u);
}

TEST(CacheLimit, ABadLimitFailsTheExecutionAfterStoring) {
  EnvGuard limit("TARNOVA_MAX_CACHE_ENTRIES", "five");
  ScriptedNode node("n", scale_config());
  // The limit is evaluated after the new entry has gone in, which is why a failed execution still
  // leaves one entry behind.
  EXPECT_THROW(run(node.execute({})), ValueError);
  EXPECT_EQ(node.status, NodeStatus::FAILED);
  EXPECT_EQ(node.cache_size(), 1u);
}

TEST(CacheLimit, EvictionDeletesStoredObjects) {
  EnvGuard limit("TARNOVA_MAX_CACHE_ENTRIES", "1");
  StoreScope scope;
  test_support::LogCapture logs;
  ScriptedNode node("n", scale_config());
  scope.bind(node);
  emit_dataset(node);
  run(node.execute(inputs_of({{"v", 1}})));
  run(node.get_custom_state());  // saves: data set 1 is stored
  ASSERT_EQ(scope.stores->datasets.size(), 1u);
  run(node.execute(inputs_of({{"v", 2}})));
  // Empty, not holding data set 2: executing removes the evicted object but writes nothing, as
  // data sets reach the store at a save.
  EXPECT_TRUE(scope.stores->datasets.empty());
  EXPECT_EQ(logs.with_message_prefix("Node 'n': Evicted dataset 1 (LRU)").size(), 1u);

  run(node.get_custom_state());
  // The save just before stored the second data set under id 2. From here its deletion throws.
  scope.stores->fail_deletes = true;
  run(node.execute(inputs_of({{"v", 3}})));
  EXPECT_EQ(logs.with_message_prefix("Node 'n': Failed to evict dataset 2: store offline").size(), 1u);
  // A failed delete is logged and does not fail the execution. The entry is evicted and its record
  // dropped all the same, although data set 2 is still in the store.
  EXPECT_EQ(node.cache_size(), 1u);
  EXPECT_TRUE(node.cache().stored_objects().empty());
}

TEST(CacheState, SaveAndRestoreRoundTrip) {
  register_metadata_type<FitMetadata>("tests.cache_test.FitMetadata");
  StoreScope scope;
  ScriptedNode node("n", scale_config());
  scope.bind(node);
  // One output has metadata and the other has none, so the saved form shows both a filled metadata
  // member and a null one.
  node.work = [](const NodeInputs&) {
    auto meta = std::make_shared<FitMetadata>();
    meta->score = 0.5;
    NodeOutputs o;
    o["data"] = NodeOutput{.data = make_dataset("out", {{1, 2}}), .metadata = meta};
    o["model"] = NodeOutput{.data = std::make_shared<const Surrogate>()};
    return o;
  };
  run(node.execute({}));
  json::object state = run(node.get_custom_state());
  ASSERT_TRUE(state.contains("_node_cache"));
  const auto& saved = state["_node_cache"].as_object();
  ASSERT_EQ(saved.size(), 1u);
  const auto& entry = saved.begin()->value().as_object();
  const auto& data = entry.at("outputs").at("data").as_object();
  EXPECT_EQ(data.at("type"), "dataset");
  EXPECT_EQ(data.at("dataset_id"), 1);
  EXPECT_EQ(data.at("metadata_class"), "tests.cache_test.FitMetadata");
  EXPECT_EQ(data.at("metadata").at("score"), 0.5);
  // Also 1, because surrogates are numbered apart from data sets.
  EXPECT_EQ(entry.at("outputs").at("model").at("surrogate_id"), 1);
  EXPECT_TRUE(entry.at("outputs").at("model").at("metadata").is_null());
  EXPECT_TRUE(entry.at("last_accessed_at").is_string());

  // A second save reuses the identifiers and hands the data set to its store again.
  run(node.get_custom_state());
  EXPECT_EQ(scope.stores->datasets.size(), 1u);
  EXPECT_EQ(scope.stores->dataset_writes, 2);

  ScriptedNode restored("n", scale_config());
  scope.bind(restored);
  // The status is set by hand before restoring: a completed node should keep it and have its
  // outputs filled in from the cache.
  restored.status = NodeStatus::COMPLETED;
  run(restored.set_custom_state(state));
  EXPECT_EQ(restored.status, NodeStatus::COMPLETED);
  ASSERT_EQ(restored.outputs.size(), 2u);
  // The cast succeeds only if the metadata came back as the registered type, found through the
  // saved class name.
  auto meta = std::dynamic_pointer_cast<const FitMetadata>(restored.outputs.find("data")->metadata);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->score, 0.5);
  EXPECT_EQ(restored.cache_keys(), node.cache_keys());
  // The same inputs are now answered from the rebuilt cache.
  run(restored.execute({}));
  EXPECT_EQ(restored.status, NodeStatus::CACHED);
  EXPECT_EQ(restored.runs, 0);
}

TEST(CacheState, RestoreEdgeCases) {
  StoreScope scope;
  test_support::LogCapture logs;
  scope.stores->datasets[7] = make_dataset("kept", {{1, 1}});
  // Two layouts are read. "gone" keeps its outputs under "outputs" with an access time, but data
  // set 99 is not in the store. "older" has its output directly in the entry, no access time, and
  // a metadata class that is not registered.
  auto state = json::parse(R"({"_node_cache": {
      "gone": {"outputs": {"output": {"type": "dataset", "dataset_id": 99, "metadata": null,
               "metadata_class": null, "created_at": "2024-01-02T03:04:05"}},
               "last_accessed_at": "2024-01-02T03:04:05"},
      "older": {"output": {"type": "dataset", "dataset_id": 7, "metadata": {"score": 1},
                "metadata_class": "nowhere.Unknown", "created_at": "2024-01-02T03:04:05"}}}})")
                   .as_object();
  ScriptedNode node("n", scale_config());
  scope.bind(node);
  node.status = NodeStatus::CACHED;
  auto before = now();
  run(node.set_custom_state(state));
  // An entry whose data set cannot be found is dropped, and the others are still restored.
  EXPECT_EQ(node.cache_keys(), std::vector<std::string>{"older"});
  // Without a saved access time the entry counts as used at the moment of restoring, hence the
  // clock reading taken beforehand.
  EXPECT_GE(node.cache().entries().find("older")->last_accessed, before);
  EXPECT_EQ(node.status, NodeStatus::CACHED);
  // Metadata that cannot be rebuilt costs only the metadata: the output stays and the failure is
  // logged.
  EXPECT_FALSE(node.outputs.find("output")->metadata);
  EXPECT_EQ(logs.with_message_prefix("Failed to reconstruct metadata for output: ").size(), 1u);

  // Only a deleted data set: nothing is rebuilt and a completed node falls back to pending.
  ScriptedNode lost("m", scale_config());
  scope.bind(lost);
  lost.status = NodeStatus::COMPLETED;
  json::object only_gone;
  only_gone["_node_cache"] = json::object{{"gone", state["_node_cache"].at("gone")}};
  run(lost.set_custom_state(only_gone));
  EXPECT_EQ(lost.cache_size(), 0u);
  EXPECT_EQ(lost.status, NodeStatus::PENDING);
}

// A node whose one output is `value`, whatever the input.
void emit_value(ScriptedNode& node, NodeValue value) {
  // Captures the value by copy, since the function is kept in the node and runs after this call
  // has returned.
  node.work = [value](const NodeInputs& in) {
    NodeOutputs o;
    o["output"] = NodeOutput{.data = value};
    // With an input "v" the entry also gets a data set, so a test can see what happens to a
    // storable output next to one that is not.
    if (in.find("v")) o["data"] = NodeOutput{.data = make_dataset("out", {{1, 2}})};
    return o;
  };
}

// Saves a node and rebuilds a new one from the saved state, through the stored text.
ScriptedNode& save_and_restore(ScriptedNode& node, ScriptedNode& restored) {
  const json::object state = run(node.get_custom_state());
  // Going through text and back shows that nothing depends on the in-memory state object, such as
  // the difference between 2 and 2.0.
  const json::value reread = json::parse(json::serialize(state, json::Style::Service));
  restored.status = NodeStatus::COMPLETED;
  run(restored.set_custom_state(reread.as_object()));
  return restored;
}

TEST(CacheState, PlainValuesAreSavedInlineAndComeBackEqual) {
  StoreScope scope;
  NodeDict summary;
  summary["rows"] = 3;
  summary["mean"] = 2.0;  // a whole float stays a float
  // NaN is unequal to itself, so the comparison below goes through canonical text and not through
  // ==.
  summary["std"] = std::nan("");
  summary["name"] = "caf\xc3\xa9 \xf0\x9f\x9a\x80";
  summary["none"] = nullptr;
  summary["flags"] = NodeList{true, false, NodeList{}, NodeDict{}};
  const std::vector<std::pair<std::string, NodeValue>> cases = {
      {"dict", NodeValue(summary)}, {"int", 7},       {"float", 0.1},
      {"text", "a \"quoted\" line\n"}, {"null", nullptr}, {"list", NodeList{1, 2.5, "x"}},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ScriptedNode node("n", scale_config());
    scope.bind(node);
    emit_value(node, value);
    run(node.execute({}));
    const json::object state = run(node.get_custom_state());
    const auto& out = state.at("_node_cache").as_object().begin()->value().at("outputs").at("output").as_object();
    EXPECT_EQ(out.at("type"), "json");
    // The position is checked as well as the content: "type" comes first, then "value".
    EXPECT_EQ(out.begin()->key(), "type");
    EXPECT_EQ(std::next(out.begin())->key(), "value");

    ScriptedNode restored("n", scale_config());
    scope.bind(restored);
    save_and_restore(node, restored);
    EXPECT_EQ(restored.status, NodeStatus::COMPLETED);
    ASSERT_TRUE(restored.outputs.find("output"));
    const NodeValue& back = restored.outputs.find("output")->data;
    // Tells an integer from a float of the same value, which a numeric comparison would not.
    EXPECT_EQ(back.type_name(), value.type_name());
    // Equal down to the bits: the same canonical text, so downstream cache keys stay valid.
    EXPECT_EQ(json::serialize(*back.to_plain_json(), json::Style::Canonical),
              json::serialize(*value.to_plain_json(), json::Style::Canonical));
    EXPECT_EQ(restored.outputs.find("output")->created_at, node.outputs.find("output")->created_at);
    // Inline values live in the saved state itself and take no room in the stores.
    EXPECT_TRUE(scope.stores->datasets.empty());
    run(restored.execute({}));
    EXPECT_EQ(restored.status, NodeStatus::CACHED);
  }
}

TEST(CacheState, WhatCannotBeSavedIsLeftOutAndTheRestIsSaved) {
  StoreScope scope;
  NodeValue deep = 1;
  // Wraps 1 in a hundred lists. A shallow list is saved inline in the test above, so here it is
  // the depth that gets it refused.
  for (int i = 0; i < 100; ++i) deep = NodeValue(NodeList{deep});
  // The size limit counts JSON text, not characters of the value: 1048576 letters plus two quotes
  // make 1048578 bytes. A data set can be saved as a whole output but not inside a list.
  const std::vector<std::pair<NodeValue, std::string>> cases = {
      {std::make_shared<const NdArray>(NdArray{{2}, {1, 2}}), "contains unsupported data type ndarray. Only DataSet "
                                                               "and Surrogate objects can be cached and persisted."},
      {NodeList{1, make_dataset("in a list", {{1, 1}})},
       "contains unsupported data type list. Only DataSet and Surrogate objects can be cached and persisted."},
      {deep, "contains unsupported data type list."},
      {std::string(kMaxInlineOutputBytes, 'x'), "is too large to be saved inline (1048578 bytes of JSON, at most 1048576)"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(message);
    test_support::LogCapture logs;
    ScriptedNode node("n", scale_config());
    scope.bind(node);
    emit_value(node, value);
    run(node.execute(inputs_of({{"v", 1}})));  // this entry also holds a data set
    // The run without "v" has another key, so it adds a second entry that can be saved beside the
    // one that cannot.
    emit_value(node, 5);
    run(node.execute({}));
    const json::object state = run(node.get_custom_state());
    run(node.get_custom_state());
    // The entry that cannot be saved is left out whole, its data set with it; the other is saved.
    const auto& saved = state.at("_node_cache").as_object();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.begin()->key(), node.get_cache_key({}));
    // The data set could have been stored by itself. That it was not shows that an unsavable
    // output is noticed before anything of its entry is written.
    EXPECT_TRUE(scope.stores->datasets.empty());
    // Said once, not at every save.
    EXPECT_EQ(logs.with_message_prefix("Node 'n': Cache output 'output' " + message).size(), 1u);
  }

  auto cfg = std::make_shared<ScaleConfig>();
  cfg->name = "off";
  cfg->cache_enabled = false;
  ScriptedNode off("o", cfg);
  scope.bind(off);
  emit_dataset(off);
  run(off.execute({}));
  // With caching off the state has no "_node_cache" member at all, not an empty one.
  EXPECT_TRUE(run(off.get_custom_state()).empty());
  EXPECT_TRUE(scope.stores->datasets.empty());
}

TEST(CacheState, AnObjectTheDatabaseRefusesLeavesOutItsEntryNotTheSave) {
  StoreScope scope;
  test_support::LogCapture logs;
  ScriptedNode node("n", scale_config());
  scope.bind(node);
  // Two outputs in one entry, with one row and with three. Refusing data sets of three designs
  // therefore stops "large" and lets "small" through.
  node.work = [](const NodeInputs& in) {
    const double v = in.find("v") ? static_cast<double>(in.find("v")->get<std::int64_t>()) : 0;
    NodeOutputs o;
    o["small"] = NodeOutput{.data = make_dataset("small", {{v, v}})};
    o["large"] = NodeOutput{.data = make_dataset("large", {{v, v}, {v, v}, {v, v}})};
    return o;
  };
  run(node.execute(inputs_of({{"v", 1}})));
  emit_value(node, 5);
  run(node.execute({}));
  scope.stores->refuse_designs = 3;
  for (int save = 0; save < 2; ++save) {
    const json::object state = run(node.get_custom_state());
    const auto& saved = state.at("_node_cache").as_object();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.begin()->key(), node.get_cache_key({}));
  }
  // What was stored of the refused entry is reused, not written anew at every save.
  EXPECT_EQ(scope.stores->datasets.size(), 1u);
  EXPECT_EQ(node.cache().stored_objects().size(), 1u);
  EXPECT_EQ(logs.with_message_prefix("Node 'n': Cache output 'large' could not be stored (Could not save dataset 2: "
                                     "packet too large). The cache entry is not saved.")
                .size(),
            1u);
  // Once the database takes it, the entry is saved with the rows it had.
  scope.stores->refuse_designs.reset();
  const json::object state = run(node.get_custom_state());
  // The outputs stayed in memory during the failed saves, so the entry is completed now without
  // running the node again.
  EXPECT_EQ(state.at("_node_cache").as_object().size(), 2u);
  EXPECT_EQ(scope.stores->datasets.size(), 2u);
}

TEST(CacheState, ACompletedNodeGetsTheOutputsOfItsLastUsedEntry) {
  StoreScope scope;
  ScriptedNode node("n", scale_config());
  scope.bind(node);
  emit_dataset(node);
  run(node.execute(inputs_of({{"v", 1}})));
  run(node.execute(inputs_of({{"v", 2}})));
  // Three entries, with 3 the newest. The hit that follows makes 2 the most recently used, so
  // restoring by creation order would pick the wrong one.
  run(node.execute(inputs_of({{"v", 3}})));
  run(node.execute(inputs_of({{"v", 2}})));  // a cache hit makes the middle entry the current one
  ASSERT_EQ(node.status, NodeStatus::CACHED);
  ScriptedNode restored("n", scale_config());
  scope.bind(restored);
  save_and_restore(node, restored);
  EXPECT_EQ(restored.status, NodeStatus::COMPLETED);
  ASSERT_EQ(restored.cache_size(), 3u);
  // The entry for 2 holds the row {2, 2}; a value of 3 here would mean that the newest entry had
  // been chosen.
  EXPECT_EQ(restored.outputs.find("output")->data.as_dataset()->data()(0, 1), 2.0);
}

TEST(CacheState, CleanupDeletesEveryStoredObject) {
  StoreScope scope;
  test_support::LogCapture logs;
  ScriptedNode node("n", scale_config());
  scope.bind(node);
  emit_dataset(node);
  run(node.execute(inputs_of({{"v", 1}})));
  run(node.execute(inputs_of({{"v", 2}})));
  run(node.get_custom_state());
  ASSERT_EQ(scope.stores->datasets.size(), 2u);
  // Read before the cache is emptied, as the key is needed for the log message at the end. It
  // belongs to the first run, whose data set got id 1.
  std::string first = node.cache_keys()[0];
  // Emptying the in-memory cache keeps the records of what was stored.
  run(node.clear_cache());
  EXPECT_EQ(node.cache_size(), 0u);
  EXPECT_EQ(node.cache().stored_objects().size(), 2u);
  // Works from the records of stored objects, since the entries are already gone, and clears those
  // records once the objects are deleted.
  run(node.cleanup_storage_resources());
  EXPECT_TRUE(scope.stores->datasets.empty());
  EXPECT_TRUE(node.cache().stored_objects().empty());
  EXPECT_EQ(logs.with_message_prefix("Node 'n': Deleted dataset 1 from cache '" + first + "'").size(), 1u);
}
