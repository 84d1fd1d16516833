// The plug-in SDK end to end: install the service to a temporary prefix, build
// the example node type out of tree against it with find_package(Tarnova), and
// load it through TARNOVA_NODES_DIR.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "nodes/node_fixtures.h"
#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"

using namespace tarnova;
using namespace tarnova::node_test;
namespace fs = std::filesystem;

namespace {

// Runs a shell command, its output going to `log`; returns whether it succeeded.
bool sh(const std::string& command, const fs::path& log) {
  // std::system hands back the command's status, and zero is the one value taken as success. The
  // log is opened with >> so that each step appends to what the earlier ones wrote, and 2>&1 comes
  // after that redirection so that errors land in the same file.
  return std::system((command + " >>'" + log.string() + "' 2>&1").c_str()) == 0;
}

// Returns an empty string when the file is missing or empty, so a step that failed before writing
// anything still gives a normal test failure, just without log text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The steps build on each other: both examples compile against the installed prefix, and discovery
// needs the libraries they produce. Whatever a later step depends on is therefore a fatal
// assertion, while the two checks of the installed layout only record a failure and go on.
TEST(PluginSdk, ExampleBuildsOutOfTreeAndLoads) {
  std::string tmpl = (fs::temp_directory_path() / "tarnova-sdk-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer. Each
  // run gets a fresh directory and cannot pick up an earlier run's build.
  const fs::path tmp = mkdtemp(tmpl.data());
  const fs::path prefix = tmp / "prefix", build = tmp / "build", log = tmp / "log.txt";
  // Used only when the shell finds ccache. The text starts with a space because it is appended
  // straight after the closing quote of the prefix path.
  const std::string launcher = std::system("command -v ccache >/dev/null 2>&1") == 0
                                   ? " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
                                   : "";

  ASSERT_TRUE(sh("cmake --install '" TARNOVA_BINARY_DIR "' --prefix '" + prefix.string() + "'", log))
      << read_file(log);
  EXPECT_TRUE(fs::is_directory(prefix / "lib" / "zalvek_tarnova" / "nodes"));
  EXPECT_TRUE(fs::exists(prefix / "lib" / "cmake" / "Tarnova" / "TarnovaConfig.cmake"));
  // CMAKE_PREFIX_PATH points find_package at the temporary installation. The launcher is either
  // empty or one more option at the end.
  ASSERT_TRUE(sh("cmake -S '" TARNOVA_SOURCE_DIR "/examples/scale_node' -B '" + build.string() +
                     "' -G Ninja -DCMAKE_PREFIX_PATH='" + prefix.string() + "'" + launcher,
                 log))
      << read_file(log);
  ASSERT_TRUE(sh("cmake --build '" + build.string() + "'", log)) << read_file(log);

  const fs::path root = build / "zalvek_tarnova" / "nodes";
  ASSERT_TRUE(fs::exists(root / "processing" / "scale" / "node.so"));
  ASSERT_TRUE(fs::exists(root / "processing" / "scale" / "metadata.json"));

  // The variable has to be set before discovery runs, and the registry emptied first, so that
  // finding scale_columns below shows that this run registered it.
  EnvGuard dirs("TARNOVA_NODES_DIR", root.string());
  NodeRegistry& reg = get_node_registry();
  reg.clear();
  reset_discovery();
  discover_and_register_nodes();
  ASSERT_TRUE(reg.contains("scale_columns"));
  EXPECT_EQ(reg.get_node_info("scale_columns").metadata.tags, (std::vector<std::string>{"example", "scale"}));
  EXPECT_TRUE(reg.get_public_node_info("scale_columns").node_config_schema.at("properties").as_object().contains(
      "factor"));

  const auto& info = reg.get_node_info("scale_columns");
  // Config and node are both made through the registry entry, since the test includes no header of
  // the example and knows its node only by the name scale_columns.
  auto node = info.node_class->create("n1", info.config_class->create(json::object{{"name", "s"}, {"factor", 2.0}}),
                                      std::nullopt);
  // One row is enough: with factor 2.0 the pair 1.5, 3.0 must come out as 3.0, 6.0 in columns 1
  // and 2, and column 0 must read 1.0.
  auto input = make_dataset("d", {{1.5, 3.0}});
  ASSERT_TRUE(node->validate_inputs(NodeInputs{{"dataset", input}}));
  auto out = run(node->execute(NodeInputs{{"dataset", input}}));
  auto scaled = out.find("output")->data.as_dataset();
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->data()(0, 0), 1.0);
  EXPECT_EQ(scaled->data()(0, 1), 3.0);
  EXPECT_EQ(scaled->data()(0, 2), 6.0);

  // A surrogate family out of tree: the base node's endpoints come with it,
  // its nodes are surrogate nodes to the service, and its stored surrogates
  // predict elsewhere.
  const fs::path surrogate_build = tmp / "surrogate-build";
  ASSERT_TRUE(sh("cmake -S '" TARNOVA_SOURCE_DIR "/examples/nearest_surrogate' -B '" + surrogate_build.string() +
                     "' -G Ninja -DCMAKE_PREFIX_PATH='" + prefix.string() + "'" + launcher,
                 log))
      << read_file(log);
  ASSERT_TRUE(sh("cmake --build '" + surrogate_build.string() + "'", log)) << read_file(log);
  EnvGuard surrogate_dirs("TARNOVA_NODES_DIR", (surrogate_build / "zalvek_tarnova" / "nodes").string());
  reg.clear();
  reset_discovery();
  discover_and_register_nodes();
  ASSERT_TRUE(reg.contains("nearest_surrogate"));
  EXPECT_EQ(reg.get_custom_endpoints("nearest_surrogate").size(), 6u);
  const auto& nearest = reg.get_node_info("nearest_surrogate");
  auto trainer = nearest.node_class->create(
      "s1", nearest.config_class->create(json::object{{"name", "s"}, {"evaluation_param_ids", json::array{2}}}),
      std::nullopt);
  // The cast succeeds only if the plug-in and this program agree on the type information of the
  // base class, so a null here means the loaded node is not a surrogate node to the host.
  auto* surrogate = dynamic_cast<surrogate_base::SurrogateBaseNode*>(trainer.get());
  ASSERT_NE(surrogate, nullptr);
  std::vector<std::pair<double, double>> rows;
  // The rows are (i, i * i) for i from 0 to 9. A query at 3.2 lies nearest to 3, so the answer is
  // that row's 9.0, where the square itself would be 10.24.
  for (int i = 0; i < 10; ++i) rows.emplace_back(i, i * i);
  auto train = make_dataset("train", rows);
  ::testing::internal::CaptureStdout();
  auto trained = run(trainer->execute(NodeInputs{{"train_dataset", train}, {"val_dataset", train}}));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(trained.find("output")->data.as_surrogate());
  surrogate_base::EvaluationRequest request;
  IdMap<double> design;
  design.insert_or_assign(1, 3.2);
  request.variables.designs.push_back(design);
  EXPECT_EQ(surrogate->evaluate(request).predictions.designs.at(0).at(2), 9.0);
  // The plug-in's family predicts from the stored surrogate with no node.
  const surrogate_base::SurrogatePredictor predictor(trained.find("output")->data.as_surrogate());
  EXPECT_EQ(predictor.node_type(), "nearest_surrogate");
  EXPECT_EQ(predictor.predict(2, DataMatrix::Constant(1, 1, 3.2), false).mean(0), 9.0);

  reg.clear();
  reset_discovery();
  // With an error code remove_all does not throw, so a failed cleanup cannot fail the test. A
  // fatal assertion further up returns before this point and leaves the directory and its log on
  // disk.
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
