// The data-set and surrogate stores on both engines: one suite, run against
// an SQLite file and against the MariaDB server of the fixture. Each test
// restarts a store by making a new instance over the same database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "service/test_nodes.h"
#include "storage/db_support.h"
#include "support/log_capture.h"
#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/models/codec.h"
#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/storage/dataset_storage.h"
#include "zalvek_tarnova/storage/health.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"
#include "zalvek_tarnova/storage/ui_stores.h"
#include "zalvek_tarnova/storage/workflows.h"

namespace tarnova::db::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tarnova::test_support::LogCapture;

// Stores objects, then opens a second store instance over the same tables and compares what it
// restores, which separates what was written from what was merely held in memory. A store loads
// its rows once, keeps the objects in memory and writes changes through to the database. The
// fixture gives each test freshly made tables, and its session helper reads or damages rows
// without the store knowing. Failures are judged by the exception, the log and what the store
// still returns. The last two tests run with no database and with one that cannot be reached.
std::shared_ptr<const DataSet> sample_dataset(const std::string& name, Eigen::Index rows = 2) {
  auto registry = std::make_shared<ParameterRegistry>();
  const auto x = registry->add_parameter("x", ParameterType::DESIGN_VARIABLE,
                                         {.lower_bound = 0, .upper_bound = 1, .unit = "m", .description = "length",
                                          .metadata = {{"k", 1}}, .zalvek_dbid = 7});
  const auto f = registry->add_parameter("f", ParameterType::EVALUATION, {.is_objective = true});
  DataMatrix m(rows, 3);
  // Halves and quarters are exact in binary, so values can be compared without a tolerance. Column
  // 0 counts the rows: row 1 is 1, 0.5, -1.25.
  for (Eigen::Index r = 0; r < rows; ++r) m.row(r) << double(r), 0.5 * double(r), -1.25;
  return std::make_shared<const DataSet>(name, std::move(m), std::vector<std::int64_t>{0, x, f}, registry,
                                         std::optional<std::string>("about " + name));
}

std::shared_ptr<const Surrogate> sample_surrogate(const std::string& name) {
  auto s = std::make_shared<Surrogate>();
  s->name = name;
  s->model_type = "gp";
  s->n_training_designs = 8;
  s->n_validation_designs = 2;
  // A new registry numbers from 1 in order of adding, so a is 1 and f is 2; the surrogate test
  // below looks them up by those numbers.
  const auto a = s->registry->add_parameter("a", ParameterType::DESIGN_VARIABLE, {.upper_bound = 5, .zalvek_dbid = 11});
  const auto f = s->registry->add_parameter("f", ParameterType::EVALUATION, {.is_objective = true, .zalvek_dbid = 13});
  s->variables = {{.param_id = a, .name = "a", .upper_bound = 5, .dbid = 11}};
  s->variable_param_ids = {a};
  s->evaluations = {{.param_id = f, .name = "f", .is_objective = true}};
  s->evaluation_param_ids = {f};
  s->training_metrics.insert_or_assign(
      f, {.param_id = f, .n_training_samples = 8, .n_validation_samples = 2, .train_metric = 0.5, .val_metric = 0.25});
  s->hyperparameters = {{"length_scale", 1.5}};
  // The zero and the 255 would expose a store that treated the model as text.
  s->set_model_bytes(f, std::vector<std::uint8_t>{1, 2, 3, 0, 255});
  return s;
}

// The test node type the workflow tests store, registered again after a test took it away.
void register_bounds(NodeRegistry& registry) {
  using namespace tarnova::test_nodes;
  // A node type is needed in both directions: saving looks the node's class up to find its type
  // name, and restoring looks the type name up to build the node. With the registration gone,
  // either one fails.
  registry.register_node("bounds", node_class<BoundsNode>("BoundsNode"), config_class<BoundsConfig>(),
                         metadata("bounds", "Bounds", NodeGroup::FILTERING));
}

class Stores : public EngineTest {
 protected:
  void SetUp() override {
    if (!use_database()) GTEST_SKIP() << kNoServer;
    run_on_loop([] { return init_database(); });
  }
  void TearDown() override {
    // env_ is set only once this run's database has been chosen, so a skipped run never drops
    // tables through whatever DATABASE_URL the caller's environment holds. The drop needs the
    // engine, so it comes before close_database.
    if (env_) run_on_loop([] { return drop_database(); });
    close_database();
  }
  template <class F>
  auto session(F body) {
    // The body is moved out, which is fine because run_on_loop calls its maker once. It may
    // capture locals by reference, since this call waits for the body to end.
    return run_on_loop([&body] { return get_async_session(std::move(body)); });
  }
  // Reads the row's creation time as text, past the store. The column name goes through quote_name
  // because key, used by ui_store, is a reserved word in MySQL. at(0) throws if the row is
  // missing.
  std::string created_at(const std::string& table, const std::string& key, SqlValue id) {
    return session([&](Session& s) {
      auto rows = s.query("SELECT " + select_datetime("created_at", s.dialect()) + " FROM " + table + " WHERE " + quote_name(key, s.dialect()) +
                              " = ?",
                          {std::move(id)});
      return std::get<std::string>(rows.at(0).at(0));
    });
  }

};

TEST_P(Stores, RestoreOfAnEmptyTableLogsBothLinesAndStartsAtOne) {
  LogCapture logs;
  DataSetStorage store;
  // The load has happened by the time the id is given, since the id depends on the highest one
  // stored; with no rows it is 1.
  EXPECT_EQ(run_on_loop([&] { return store.get_next_id(); }), 1);
  ASSERT_EQ(logs.with_message_prefix("Restoring 0 datasets from database").size(), 1u);
  ASSERT_EQ(logs.with_message_prefix("Successfully restored 0 datasets from database").size(), 1u);
  // Once only.
  run_on_loop([&] { return store.list_datasets(); });
  EXPECT_EQ(logs.with_message_prefix("Restoring ").size(), 1u);
}

TEST_P(Stores, IdsAllocationAndRestoreOrder) {
  {
    DataSetStorage store;
    run_on_loop([&] { return store.store_dataset(5, sample_dataset("five")); });
    run_on_loop([&] { return store.store_dataset(2, sample_dataset("two")); });
    // The next id is the highest stored id plus one, so 5 gives 6 and storing 2 afterwards does
    // not lower it.
    EXPECT_EQ(run_on_loop([&] { return store.get_next_id(); }), 6);
    run_on_loop([&] { return store.store_dataset(3, sample_dataset("three")); });
    EXPECT_EQ(run_on_loop([&] { return store.get_next_id(); }), 6);  // a lower id leaves it
    EXPECT_TRUE(run_on_loop([&] { return store.delete_dataset(3); }));
    EXPECT_FALSE(run_on_loop([&] { return store.delete_dataset(3); }));
  }
  DataSetStorage restarted;
  // Ids come back ascending, not in the order 5, 2 in which they were stored.
  EXPECT_THAT(run_on_loop([&] { return restarted.list_datasets(); }), ElementsAre(2, 5));
  EXPECT_EQ(run_on_loop([&] { return restarted.get_next_id(); }), 6);
  const json::object stats = run_on_loop([&] { return restarted.get_storage_stats(); });
  EXPECT_EQ(json::serialize(json::value(stats), json::Style::Service),
            R"({"total_datasets": 2, "total_designs": 4, "next_dataset_id": 6})");

  run_on_loop([&] { return restarted.clear_all(); });
  EXPECT_EQ(json::serialize(json::value(run_on_loop([&] { return restarted.get_storage_stats(); })),
                            json::Style::Service),
            R"({"total_datasets": 0, "total_designs": 0, "next_dataset_id": 1})");
  // Clearing memory alone would pass the check above, so a further instance looks at the table.
  DataSetStorage after_clear;
  EXPECT_TRUE(run_on_loop([&] { return after_clear.list_datasets(); }).empty());
}

TEST_P(Stores, UpsertKeepsCreatedAtAndUpdatesTheRest) {
  DataSetStorage store;
  auto first = sample_dataset("first");
  run_on_loop([&] { return store.store_dataset(1, first); });
  const std::string created = created_at("datasets", "dataset_id", 1);
  // A mutable copy, since sample_dataset returns a const object. Its creation date is moved five
  // hours on, so that an upsert which wrote it would be noticed.
  auto second = std::make_shared<DataSet>(*sample_dataset("second", 3));
  second->created_date = first->created_date + std::chrono::hours(5);
  run_on_loop([&] { return store.store_dataset(1, second); });
  EXPECT_EQ(created_at("datasets", "dataset_id", 1), created);

  DataSetStorage restarted;
  auto back = run_on_loop([&] { return restarted.get_dataset(1); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "second");
  EXPECT_EQ(back->n_designs(), 3);
  // Creation comes from the first object and the update time from the second.
  EXPECT_EQ(back->created_date, first->created_date);
  EXPECT_EQ(back->updated_date, second->updated_date);
}

TEST_P(Stores, DataSetsComeBackBitForBitWithoutTheDroppedParameterMembers) {
  // A NaN with a payload, infinities, a zero-row table and normalisation information.
  auto registry = std::make_shared<ParameterRegistry>();
  const auto x = registry->add_parameter("x", ParameterType::DESIGN_VARIABLE, {.unit = "m", .zalvek_dbid = 3});
  DataMatrix m(3, 2);
  // Quiet-NaN bits with marks in the payload; a path through decimal text would turn them into a
  // plain NaN.
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7ff8dead00000001});
  m << 1, payload_nan, 2, std::numeric_limits<double>::infinity(), 3, -0.0;
  auto norm = std::make_shared<DatasetNormalizationInfo>();
  norm->method = "minmax";
  norm->variable_stats.insert_or_assign(x, {.param_id = x, .method = "minmax", .min_val = 0.0, .max_val = 2.0});
  auto with_nan = std::make_shared<const DataSet>("nan", std::make_shared<const DataMatrix>(m),
                                                  std::vector<std::int64_t>{0, x}, registry, std::nullopt,
                                                  std::nullopt, std::nullopt, norm);
  auto empty = std::make_shared<const DataSet>(DataSet::create_empty("empty", std::make_shared<ParameterRegistry>()));
  {
    DataSetStorage store;
    run_on_loop([&] { return store.store_dataset(1, with_nan); });
    run_on_loop([&] { return store.store_dataset(2, empty); });
  }
  DataSetStorage restarted;
  auto a = run_on_loop([&] { return restarted.get_dataset(1); });
  auto b = run_on_loop([&] { return restarted.get_dataset(2); });
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->n_designs(), 3);
  // Compared as bits, because a NaN is unequal to itself and -0.0 equals 0.0: with == the first
  // would fail even when intact and a lost sign would pass.
  for (Eigen::Index i = 0; i < m.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a->data().data()[i]), std::bit_cast<std::uint64_t>(m.data()[i])) << i;
  EXPECT_EQ(a->column_ids(), with_nan->column_ids());
  ASSERT_TRUE(a->normalization_info);
  EXPECT_EQ(*a->normalization_info, *norm);
  const Parameter* p = a->registry()->get_parameter(x);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "x");
  // Unit and zalvek_dbid were set on x before storing; the data-set store does not keep them,
  // unlike the surrogate store, which keeps the dbid.
  EXPECT_FALSE(p->unit);
  EXPECT_FALSE(p->zalvek_dbid);
  EXPECT_FALSE(a->description);
  EXPECT_EQ(b->n_designs(), 0);
  EXPECT_EQ(b->n_columns(), 1);
  EXPECT_EQ(b->description, std::nullopt);
}

TEST_P(Stores, DesignVariableDomainsSurviveTheDataSetStore) {
  auto registry = std::make_shared<ParameterRegistry>();
  // The domain lives in the parameter's metadata, so this test depends on the store keeping
  // metadata even though it drops unit and zalvek_dbid.
  boost::json::object categorical{{"domain", "categorical"}, {"levels", boost::json::array{"steel", "aluminium"}}};
  const auto material =
      registry->add_parameter("material", ParameterType::DESIGN_VARIABLE, {.metadata = categorical});
  const auto count = registry->add_parameter("count", ParameterType::DESIGN_VARIABLE,
                                             {.metadata = boost::json::object{{"domain", "integer"}}});
  DataMatrix m(2, 3);
  m << 1, 0, 3, 2, 1, 4;
  auto ds = std::make_shared<const DataSet>("mixed", std::make_shared<const DataMatrix>(m),
                                            std::vector<std::int64_t>{0, material, count}, registry);
  {
    DataSetStorage store;
    run_on_loop([&] { return store.store_dataset(1, ds); });
  }
  DataSetStorage restarted;
  auto back = run_on_loop([&] { return restarted.get_dataset(1); });
  ASSERT_TRUE(back);
  EXPECT_EQ(domain_of(*back->registry()->get_parameter(material)).levels,
            (std::vector<std::string>{"steel", "aluminium"}));
  EXPECT_EQ(domain_of(*back->registry()->get_parameter(count)).kind, DomainKind::integer);
}

TEST_P(Stores, SurrogatesKeepEverythingIncludingDbids) {
  auto s = sample_surrogate("model");
  {
    SurrogateStorage store;
    run_on_loop([&] { return store.store_surrogate(4, s); });
  }
  SurrogateStorage restarted;
  auto back = run_on_loop([&] { return restarted.get_surrogate(4); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), s->to_json());
  EXPECT_EQ(back->registry->get_parameter(1)->zalvek_dbid, 11);
  // The model is stored under the evaluation's parameter id, 2, and must match byte for byte, the
  // embedded zero included.
  EXPECT_EQ(back->get_model_bytes(2), (std::vector<std::uint8_t>{1, 2, 3, 0, 255}));
  EXPECT_EQ(run_on_loop([&] { return restarted.get_next_id(); }), 5);
  const auto all = run_on_loop([&] { return restarted.get_all_surrogates(); });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.find(4)->get(), back.get());  // the map is a copy, the objects are not
  EXPECT_EQ(json::serialize(json::value(run_on_loop([&] { return restarted.get_storage_stats(); })),
                            json::Style::Service),
            R"({"total_surrogates": 1, "total_models": 1, "next_surrogate_id": 5})");

  // The stored metadata members, in their order.
  const std::string meta = session([](Session& s) {
    return std::get<std::string>(s.query("SELECT metadata_json FROM surrogates").at(0).at(0));
  });
  const json::value parsed = json::parse(meta);
  std::vector<std::string> keys;
  for (const auto& kv : parsed.as_object()) keys.emplace_back(kv.key());
  // ElementsAre wants exactly these names in this order, so adding, removing or moving a member of
  // the stored format fails here.
  EXPECT_THAT(keys, ElementsAre("variables", "variable_param_ids", "evaluations", "evaluation_param_ids",
                                "normalization_params", "training_metrics", "n_test_designs", "hyperparameters",
                                "loss_history", "tuning_history", "candidate_models_data", "registry"));
}

// A stored array that is damaged fails its data set alone, saying why; the
// data sets around it come back whole, a large one read in many pieces.
TEST_P(Stores, ARowThatCannotBeDecodedIsSkippedAndItsIdNotCounted) {
  const auto large = sample_dataset("large", 200'000);  // its text spans several read pieces
  // Valid text to spoil: the half-length cut below is size / 8 * 4, a multiple of four, so the
  // base64 still decodes and only the gzip stream inside is incomplete. A text of 84 characters is
  // cut to 40.
  const std::string good_text = encode_array(std::vector<double>{1, 2, 3, 4, 5, 6});
  // Each text is paired with the reason the log has to give. Base64 is undone before gzip, so
  // valid base64 around bytes that are not gzip gives the second message.
  const std::pair<std::optional<std::string>, std::string> damage[] = {
      {std::string("not base64!"), "Invalid base64 text"},
      {good_text.substr(0, good_text.size() / 8 * 4), "Invalid gzip data"},  // cut short
      {base64_encode(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}), "Invalid gzip data"},
      {std::string(), "Invalid gzip data"},
  };
  for (const auto& [text, reason] : damage) {
    SCOPED_TRACE(reason);
    // Each case starts from an empty table, since the rows of the case before are still there, the
    // spoiled one among them.
    session([](Session& s) {
      s.execute("DELETE FROM datasets");
      s.commit();
    });
    {
      DataSetStorage store;
      run_on_loop([&] { return store.store_dataset(1, large); });
      // Id 9 lies between two intact rows, so a restore that stopped at the failure would lose 10.
      run_on_loop([&] { return store.store_dataset(9, sample_dataset("bad")); });
      run_on_loop([&] { return store.store_dataset(10, sample_dataset("after")); });
    }
    session([&, text = text](Session& s) {
      s.execute("UPDATE datasets SET data_blob = ? WHERE dataset_id = 9", {text ? SqlValue(*text) : SqlValue()});
      s.commit();
    });
    LogCapture logs;
    DataSetStorage restarted;
    EXPECT_THAT(run_on_loop([&] { return restarted.list_datasets(); }), ElementsAre(1, 10));
    EXPECT_EQ(run_on_loop([&] { return restarted.get_next_id(); }), 11);
    const auto back = run_on_loop([&] { return restarted.get_dataset(1); });
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->data() == large->data());
    const auto failed = logs.with_message_prefix("Failed to restore dataset 9: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->level, logging::Level::Error);
    EXPECT_THAT(failed[0]->message, HasSubstr(reason));
    EXPECT_EQ(logs.with_message_prefix("Successfully restored 2 datasets from database").size(), 1u);
  }
}

// Two workflows of known node types and one whose type goes away before the restart.
TEST_P(Stores, WorkflowsComeBackNewestFirstAndAnUnknownNodeTypeSkipsOnlyItsWorkflow) {
  using namespace tarnova::test_nodes;
  // The node registry is shared by the whole process, so the test empties it first and again at
  // its end.
  auto& registry = get_node_registry();
  registry.clear();
  register_bounds(registry);
  registry.register_node("counter", node_class<CountNode>("CountNode"), config_class<CountConfig>(),
                         metadata("counter", "Counter", NodeGroup::PROCESSING));
  // Cut to microseconds, since the restored times are compared for equality and finer digits might
  // not survive.
  const TimePoint yesterday = std::chrono::time_point_cast<std::chrono::microseconds>(now() - std::chrono::hours(24));
  auto make = [&](const std::string& id, const std::string& type, int nodes) {
    // The graph is built under another id than its key: storing must set the id it is stored
    // under, which is checked below.
    auto w = std::make_shared<WorkflowGraph>("other-id", WorkflowMetadata{.name = "W " + id});
    for (int i = 0; i < nodes; ++i) {
      // Node i gets lower 0.5 * i and count i + 1, so node 1 has 0.5 and 2. Both node types are
      // built from the same members.
      json::object cfg{{"name", "n" + std::to_string(i)}, {"lower", 0.5 * i}, {"count", i + 1}};
      w->add_node(registry.create_node(type, id + "_n" + std::to_string(i), json::value(std::move(cfg))));
    }
    return w;
  };
  auto older = make("older", "bounds", 2);
  auto newer = make("newer", "bounds", 1);
  auto gone = make("gone", "counter", 1);
  run_on_loop([&]() -> async::awaitable<void> {
    const NodeConnection c{.source_node_id = "older_n0", .target_node_id = "older_n1"};
    co_await older->add_connection(c, false, false);
  });
  auto first = older->nodes.at("older_n0");
  first->status = NodeStatus::FAILED;
  first->error_message = "broke";
  first->execution_time = 0.25;
  // Completed, but with nothing kept to show for it (no cache): it comes back pending.
  older->nodes.at("older_n1")->status = NodeStatus::COMPLETED;
  older->status = WorkflowStatus::FAILED;
  // Only this workflow is dated back, so it sorts behind newer although it was stored first.
  older->metadata.updated_at = yesterday;
  older->start_time = yesterday;
  {
    WorkflowStorage store;
    for (auto& [id, w] : std::vector<std::pair<std::string, WorkflowPtr>>{{"older", older}, {"newer", newer}, {"gone", gone}})
      run_on_loop([&] { return store.store_workflow(id, w); });
    EXPECT_EQ(older->workflow_id, "older");
  }
  // Taken away after the rows were written and before the new instance reads them, so the failure
  // falls in the restore.
  registry.unregister_node("counter");
  LogCapture logs;
  WorkflowStorage restarted;
  EXPECT_THAT(run_on_loop([&] { return restarted.list_workflows(); }), ElementsAre("newer", "older"));
  const auto skipped = logs.with_message_prefix("Failed to restore workflow 'gone': ");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]->message,
            "Failed to restore workflow 'gone': Cannot deserialize node 'gone_n0': Unknown node type: counter. "
            "Node type 'counter' (version 1.0.0) is not available in the current registry.");

  const std::string older_id = "older";  // the store's operations take the id by reference
  auto back = run_on_loop([&] { return restarted.get_workflow(older_id); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, WorkflowStatus::FAILED);
  EXPECT_EQ(back->metadata.updated_at, yesterday);
  EXPECT_EQ(back->start_time, yesterday);
  ASSERT_EQ(back->nodes.size(), 2u);
  EXPECT_EQ(back->nodes.begin()->first, "older_n0");
  const auto& n0 = back->nodes.at("older_n0");
  EXPECT_EQ(n0->status, NodeStatus::FAILED);
  EXPECT_EQ(n0->error_message, "broke");
  EXPECT_EQ(n0->execution_time, 0.25);
  EXPECT_EQ(back->nodes.at("older_n1")->status, NodeStatus::PENDING);
  EXPECT_EQ(json::serialize(n0->config->to_json()), json::serialize(first->config->to_json()));
  ASSERT_EQ(back->connections.size(), 1u);
  EXPECT_EQ(back->connections[0], older->connections[0]);
  // older has two nodes and newer has one, hence three; the skipped workflow is not counted.
  EXPECT_EQ(json::serialize(json::value(run_on_loop([&] { return restarted.get_storage_stats(); })),
                            json::Style::Service),
            R"({"total_workflows": 2, "total_nodes": 3, "total_connections": 1})");

  // Deleting cascades; the skipped workflow's rows were left alone.
  EXPECT_TRUE(run_on_loop([&] { return restarted.delete_workflow(older_id); }));
  EXPECT_FALSE(run_on_loop([&] { return restarted.delete_workflow(older_id); }));
  const auto counts = session([](Session& s) {
    auto n = [&s](const char* sql) { return as_integer(s.query(sql).at(0).at(0)); };
    return std::vector<std::int64_t>{n("SELECT COUNT(*) FROM workflows"), n("SELECT COUNT(*) FROM workflow_nodes"),
                                     n("SELECT COUNT(*) FROM workflow_connections")};
  });
  // Left are newer and gone with one node each. The only connection belonged to older and went
  // with it.
  EXPECT_THAT(counts, ElementsAre(2, 2, 0));
  registry.clear();
}

TEST_P(Stores, AnObjectAlreadyInItsRowIsNotWrittenAgainAndAFailedWriteIsTriedAgain) {
  DataSetStorage store;
  // Puts a marker name into the row by hand. If a later store writes the row the marker
  // disappears, and if it does not the marker stays, which is how the test sees a write.
  auto rename_row = [&](std::int64_t id) {
    session([id](Session& s) {
      s.execute("UPDATE datasets SET name = 'changed behind the store' WHERE dataset_id = ?", {SqlValue(id)});
      s.commit();
    });
  };
  auto row_name = [&](std::int64_t id) {
    return session([id](Session& s) {
      return std::get<std::string>(s.query("SELECT name FROM datasets WHERE dataset_id = ?", {SqlValue(id)}).at(0).at(0));
    });
  };
  const auto first = sample_dataset("first");
  run_on_loop([&] { return store.store_dataset(1, first); });
  rename_row(1);
  // The very object again: the row is left as it is.
  run_on_loop([&] { return store.store_dataset(1, first); });
  EXPECT_EQ(row_name(1), "changed behind the store");
  // Another object, even with equal content, is written.
  run_on_loop([&] { return store.store_dataset(1, sample_dataset("first")); });
  EXPECT_EQ(row_name(1), "first");

  // A write that failed is not taken for done: the same object is written at the next store.
  LogCapture logs;
  const auto second = sample_dataset("second");
  session([](Session& s) {
    // Removing the table makes the next write fail; init_database below makes it again, empty.
    s.execute("DROP TABLE datasets");
    s.commit();
  });
  EXPECT_THROW(run_on_loop([&] { return store.store_dataset(2, second); }), UnavailableError);
  ASSERT_EQ(logs.with_message_prefix("Failed to persist dataset 2 to database: ").size(), 1u);
  run_on_loop([] { return init_database(); });
  // Had the failed attempt marked second as written, this call would skip it and the row would be
  // missing, so that row_name would throw.
  run_on_loop([&] { return store.store_dataset(2, second); });
  EXPECT_EQ(row_name(2), "second");
  // A restored object is its row: storing it again writes nothing.
  DataSetStorage restarted;
  auto back = run_on_loop([&] { return restarted.get_dataset(2); });
  rename_row(2);
  // back is the very object the store restored, so it counts as written already and the marker
  // survives.
  run_on_loop([&] { return restarted.store_dataset(2, back); });
  EXPECT_EQ(row_name(2), "changed behind the store");
}

TEST_P(Stores, AFailedWorkflowSaveIsAnnouncedOnItsStreamAndSoIsTheNextSuccess) {
  using namespace tarnova::test_nodes;
  auto& registry = get_node_registry();
  registry.clear();
  // Subscribes to the stream named after the workflow id, before the first save, so that no event
  // is missed.
  auto queue = get_event_manager().subscribe("announced");
  // Empties the queue and returns each event as its type, a space and its data. The size is
  // checked first, so the zero time-out never has to wait. Taking the events out means each call
  // shows only what came since the last one.
  auto events = [&] {
    std::vector<std::string> out;
    while (queue->size() > 0) {
      auto message = run_on_loop([&] { return queue->pop(std::chrono::milliseconds(0)); });
      const auto at = message->find("data: ");
      const json::value e = json::parse(std::string_view(*message).substr(at + 6));
      out.push_back(std::string(e.at("event_type").as_string()) + " " +
                    json::serialize(e.at("data"), json::Style::Service));
    }
    return out;
  };
  auto w = std::make_shared<WorkflowGraph>("announced", WorkflowMetadata{.name = "W"});
  register_bounds(registry);
  // The node has to be made while its type is registered; the registry is emptied only afterwards.
  w->add_node(registry.create_node("bounds", "n1", json::value(json::object{{"name", "n1"}, {"lower", 0.5}})));
  registry.clear();  // the node's type is gone: the save cannot name it
  WorkflowStorage store;
  const std::string id = "announced";  // the store's operations take the id by reference
  EXPECT_THROW(run_on_loop([&] { return store.store_workflow(id, w); }), UnavailableError);
  EXPECT_THAT(events(), ElementsAre("workflow_save_failed {\"error_message\": \"Node class 'tarnova::test_nodes::"
                                    "BoundsNode' is not registered in the node registry. Cannot serialize node "
                                    "'n1'.\"}"));
  EXPECT_THROW(run_on_loop([&] { return store.store_workflow(id, w); }), UnavailableError);
  EXPECT_EQ(events().size(), 1u);  // every failure is said
  register_bounds(registry);
  run_on_loop([&] { return store.store_workflow(id, w); });
  EXPECT_THAT(events(), ElementsAre("workflow_saved {}"));
  run_on_loop([&] { return store.store_workflow(id, w); });
  EXPECT_TRUE(events().empty());  // a success after a success is not news
  // The event manager outlives the test, so the queue is taken off it by hand.
  get_event_manager().unsubscribe("announced", queue);
  registry.clear();
}

TEST_P(Stores, AChangeThatCannotBeStoredIsRefusedAndMemoryGoesBackToTheTables) {
  using namespace tarnova::test_nodes;
  auto& registry = get_node_registry();
  registry.clear();
  register_bounds(registry);
  auto drop = [&](const char* table) {
    session([table](Session& s) {
      s.execute(std::string("DROP TABLE ") + table);
      s.commit();
    });
  };
  const std::string id = "kept", fresh = "fresh";  // the store's operations take ids by reference
  WorkflowStorage store;
  auto w = std::make_shared<WorkflowGraph>(id, WorkflowMetadata{.name = "Stored"});
  w->add_node(registry.create_node("bounds", "n1", json::value(json::object{{"name", "n1"}, {"lower", 0.5}})));
  run_on_loop([&] { return store.store_workflow(id, w); });

  // Only one of the workflow tables goes, yet the save has to fail as a whole: the name and status
  // set below must not remain in the others.
  drop("workflow_connections");
  // w is the object the store itself holds, so these changes are in its memory before any save is
  // tried. Refusing the save therefore means replacing the object, not just leaving it alone.
  w->metadata.name = "Not stored";
  w->nodes.at("n1")->status = NodeStatus::FAILED;
  try {
    run_on_loop([&] { return store.store_workflow(id, w); });
    ADD_FAILURE() << "the save did not fail";
  } catch (const UnavailableError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Could not save workflow 'kept': "));
  }
  const WorkflowPtr back = run_on_loop([&] { return store.get_workflow(id); });
  ASSERT_TRUE(back);
  // A different object with the old name shows that memory was rebuilt from the rows. The caller's
  // w keeps the refused changes and is no longer the store's object.
  EXPECT_NE(back, w);
  EXPECT_EQ(back->metadata.name, "Stored");
  EXPECT_EQ(back->metadata.created_at, w->metadata.created_at);
  EXPECT_EQ(back->nodes.at("n1")->status, NodeStatus::PENDING);
  // One never stored is forgotten.
  auto other = std::make_shared<WorkflowGraph>(fresh, WorkflowMetadata{.name = "New"});
  EXPECT_THROW(run_on_loop([&] { return store.store_workflow(fresh, other); }), UnavailableError);
  EXPECT_FALSE(run_on_loop([&] { return store.get_workflow(fresh); }));

  // A save no request waits for is kept and tried again until the table is back.
  w = back;
  w->metadata.name = "Stored later";
  // Does not throw although workflow_connections is still missing; the trouble shows in
  // store_health instead.
  run_on_loop([&] { return store.store_workflow_in_background(id, w); });
  ASSERT_EQ(store_health().reasons().size(), 1u);
  EXPECT_THAT(store_health().reasons()[0], HasSubstr("1 workflow with results not saved yet, saving is retried: "));
  // Unlike a refused save, the pending one keeps the changed object in memory.
  EXPECT_EQ(run_on_loop([&] { return store.get_workflow(id); }), w);
  run_on_loop([] { return init_database(); });
  // Keeps the loop running, so that the retry can get its turn, until the reason is gone or ten
  // seconds have passed.
  EXPECT_TRUE(http::TestClient::run_until([] { return store_health().reasons().empty(); }, std::chrono::seconds(10)));
  WorkflowStorage restarted;
  EXPECT_EQ(run_on_loop([&] { return restarted.get_workflow(id); })->metadata.name, "Stored later");

  // The other stores: a value that cannot be stored is not kept, a key whose row cannot go stays.
  UIStoreStorage ui;
  const std::string key = "k";
  run_on_loop([&] { return ui.store_ui_data(key, "1"); });
  drop("ui_store");
  EXPECT_THROW(run_on_loop([&] { return ui.store_ui_data(key, "2"); }), UnavailableError);
  EXPECT_EQ(run_on_loop([&] { return ui.get_ui_data(key); }), std::optional<std::string>("1"));
  EXPECT_THROW(run_on_loop([&] { return ui.store_ui_data("new", "3"); }), UnavailableError);
  EXPECT_FALSE(run_on_loop([&] { return ui.get_ui_data("new"); }));
  EXPECT_THROW(run_on_loop([&] { return ui.delete_ui_data(key); }), UnavailableError);
  EXPECT_EQ(run_on_loop([&] { return ui.get_ui_data(key); }), std::optional<std::string>("1"));
  // Deleting a workflow whose rows cannot go leaves it whole.
  auto rename = [&](const char* from, const char* to) {
    // A rename makes the table unavailable but keeps its rows, which dropping it would not; it can
    // be put back afterwards.
    session([&](Session& s) {
      s.execute(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
      s.commit();
    });
  };
  rename("workflows", "workflows_away");
  EXPECT_THROW(run_on_loop([&] { return store.delete_workflow(id); }), UnavailableError);
  EXPECT_TRUE(run_on_loop([&] { return store.get_workflow(id); }));
  rename("workflows_away", "workflows");
  // Makes ui_store again, which was dropped above; workflows is already back under its name.
  run_on_loop([] { return init_database(); });
  registry.clear();
}

TEST_P(Stores, AValueLargerThanTheServerTakesIsRefusedSayingWhy) {
  if (GetParam() != Dialect::mysql) GTEST_SKIP() << "SQLite takes values of up to a gigabyte";
  // Asked of the server, because the limit is a setting and the error text has to quote it.
  const std::int64_t packet =
      session([](Session& s) { return as_integer(s.query("SELECT @@max_allowed_packet").at(0).at(0)); });
  UIStoreStorage ui;
  const std::string key = "big";
  try {
    // The value alone is as large as the whole packet allowed, so with the rest of the statement
    // it is over the limit in any case.
    run_on_loop([&] { return ui.store_ui_data(key, std::string(static_cast<std::size_t>(packet), 'x')); });
    ADD_FAILURE() << "the value was taken";
  } catch (const UnavailableError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not save UI data for key 'big': the values take "));
    EXPECT_THAT(e.what(), HasSubstr("more than the database server takes in one statement (max_allowed_packet = " +
                                    std::to_string(packet) + " bytes)"));
  }
  EXPECT_FALSE(run_on_loop([&] { return ui.get_ui_data(key); }));
  // The connection is fine afterwards.
  run_on_loop([&] { return ui.store_ui_data(key, "small"); });
  EXPECT_EQ(run_on_loop([&] { return ui.get_ui_data(key); }), std::optional<std::string>("small"));
}

// Both engines keep the same names: MySQL refuses text longer than its
// column, SQLite would keep it, so the longer name is refused before either sees it.
TEST_P(Stores, ANameLongerThanItsColumnIsRefusedOnEveryEngine) {
  std::string longest;
  // Two bytes per character tell the two ways of counting apart: a limit of 255 bytes would refuse
  // this name, one of 255 characters takes it.
  for (int i = 0; i < 255; ++i) longest += "\u00e9";  // 255 characters, 510 bytes
  DataSetStorage store;
  auto named = [](const std::string& name) {
    return std::make_shared<const DataSet>(DataSet::create_empty(name, std::make_shared<ParameterRegistry>()));
  };
  run_on_loop([&] { return store.store_dataset(1, named(longest)); });
  try {
    run_on_loop([&] { return store.store_dataset(2, named(longest + "x")); });
    ADD_FAILURE() << "a name of 256 characters was taken";
  } catch (const UnavailableError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not save dataset 2: 'name' has 256 characters, more than the 255 that "
                                    "column 'datasets.name' holds"));
  }
  EXPECT_FALSE(run_on_loop([&] { return store.get_dataset(2); }));
  DataSetStorage restarted;
  EXPECT_EQ(run_on_loop([&] { return restarted.list_datasets(); }), std::vector<std::int64_t>{1});
  EXPECT_EQ(run_on_loop([&] { return restarted.get_dataset(1); })->name, longest);
}

TEST_P(Stores, UIStoreKeysComeBackInKeyOrderThenNewOnesInTheirOrder) {
  {
    LogCapture logs;
    UIStoreStorage store;
    // Stored out of alphabetical order, so that key order after the restart cannot be taken for
    // the order of storing.
    for (const char* key : {"zeta", "beta", "mid", "alpha"})
      run_on_loop([&] { return store.store_ui_data(key, std::string("[\"") + key + "\"]"); });
    // Read between the two writes of mid, to show that the second one updates the row and keeps
    // its creation time.
    const std::string created = created_at("ui_store", "key", std::string("mid"));
    run_on_loop([&] { return store.store_ui_data("mid", "{\"v\": 2}"); });
    EXPECT_EQ(created_at("ui_store", "key", std::string("mid")), created);
    EXPECT_TRUE(run_on_loop([&] { return store.delete_ui_data("zeta"); }));
    EXPECT_EQ(logs.with_message_prefix("Persisted UI data for key 'mid' to database").size(), 2u);
    EXPECT_EQ(logs.with_message_prefix("Deleted UI data for key 'zeta' from database").size(), 1u);
  }
  LogCapture logs;
  UIStoreStorage restarted;
  // This first call loads the three stored rows before it adds its own key, which is why the new
  // keys come last.
  run_on_loop([&] { return restarted.store_ui_data("new", "1"); });
  run_on_loop([&] { return restarted.store_ui_data("able", "2"); });
  // able would come first if the whole list were sorted; only the restored part follows key order.
  EXPECT_THAT(run_on_loop([&] { return restarted.list_ui_keys(); }), ElementsAre("alpha", "beta", "mid", "new", "able"));
  EXPECT_EQ(run_on_loop([&] { return restarted.get_ui_data("mid"); }), std::optional<std::string>("{\"v\": 2}"));
  EXPECT_EQ(logs.with_message_prefix("Restoring 3 UI store entries from database").size(), 1u);
  EXPECT_EQ(logs.with_message_prefix("Successfully restored 3 UI store entries from database").size(), 1u);

  // Clearing empties the table too, without loading it first.
  UIStoreStorage fresh;
  run_on_loop([&] { return fresh.clear_all(); });
  EXPECT_EQ(logs.with_message_prefix("Cleared all UI data from database").size(), 1u);
  // Still one, from restarted, so fresh cleared the table without reading it.
  EXPECT_EQ(logs.with_message_prefix("Restoring ").size(), 1u);
  UIStoreStorage after_clear;
  EXPECT_TRUE(run_on_loop([&] { return after_clear.list_ui_keys(); }).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, Stores, ::testing::Values(Dialect::sqlite, Dialect::mysql),
                         [](const auto& info) { return info.param == Dialect::sqlite ? "SQLite" : "MariaDB"; });

TEST(StoresWithoutDatabase, PersistenceOffLogsNothingAndKeepsMemoryOnly) {
  TempDir dir;
  // Moves into the empty directory, so that nothing lying in the usual working directory can take
  // part. The destructor of dir goes back to the old one before it removes this one.
  dir.enter();
  ScopedEnv env({{"DATABASE_URL", std::nullopt}, {"TARNOVA_DATA_DIR", std::nullopt}});
  // Session factory and engine are shared by the process. They are reset after the variables
  // change, so that the next use builds on the new settings and not on those of an earlier test.
  reset_session_factory();
  reset_engine();
  LogCapture logs;
  DataSetStorage store;
  EXPECT_FALSE(store.persistence_enabled());
  run_on_loop([&] { return store.store_dataset(10, sample_dataset("mem")); });
  EXPECT_EQ(run_on_loop([&] { return store.get_next_id(); }), 11);
  EXPECT_TRUE(logs.records.empty());
}

TEST(StoresWithoutDatabase, AnUnreachableDatabaseWarnsOnceAndAChangeIsRefused) {
  // Nothing listens on port 1 of the loopback.
  ScopedEnv env({{"DATABASE_URL", std::string("mysql://u:p@127.0.0.1:1/db?connect_timeout=2")}});
  reset_session_factory();
  reset_engine();
  LogCapture logs;
  SurrogateStorage store;
  // Not stored, so not kept: a restart would not have it either.
  try {
    // The first operation on the store: the load fails first and is only logged, then the write
    // fails and is thrown.
    run_on_loop([&] { return store.store_surrogate(1, sample_surrogate("lost")); });
    ADD_FAILURE() << "the store did not refuse";
  } catch (const UnavailableError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Could not save surrogate 1: "));
    // ":p@" is the part of the URL that holds the password, which must appear neither in the
    // exception nor in the log line below.
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(":p@")));
  }
  EXPECT_FALSE(run_on_loop([&] { return store.get_surrogate(1); }));
  // Two operations have used the store by now, yet the failed load was reported once.
  EXPECT_EQ(logs.with_message_prefix("Could not restore surrogates from database: ").size(), 1u);
  const auto failed = logs.with_message_prefix("Failed to persist surrogate 1 to database: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->level, logging::Level::Error);
  EXPECT_THAT(failed[0]->message, ::testing::Not(HasSubstr(":p@")));
  // Drops the engine made for the dead address, so that a later test does not take it over.
  reset_session_factory();
  reset_engine();
}

}  // namespace
}  // namespace tarnova::db::test
