// Discovery with plug-ins built by the test suite (tests/nodes/plugins), laid
// out in temporary roots with metadata written by each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nodes/node_fixtures.h"
#include "support/log_capture.h"
#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/nodes/plugin_abi.h"

using namespace tarnova;
using namespace tarnova::node_test;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for one test and deletes the whole tree when it goes out of scope. The
// tests declare it before their registry and log capture, so it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarnova-nodes-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's writable
    // buffer and not a constant. The pointer it returns is into tmpl, so the path has to be copied
    // here, before the string ends.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    // remove_all deletes symbolic links without following them, so the built plug-ins that
    // add_node links to survive.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The text of extra goes in just before the closing brace, after the group member, so it has to
// start with a comma: `, "tags": ["x"]` adds a fifth member. Nothing is escaped, so a node type
// containing a quote would give broken JSON.
std::string metadata_json(const std::string& node_type, const std::string& extra = "") {
  return R"({"node_type": ")" + node_type + R"(", "name": "N", "description": "D", "group": "Processing")" + extra +
         "}";
}

// Lays out root/category/node with the given metadata text and library
// (a plug-in built by the suite, or "garbage" for a file that is no library).
fs::path add_node(const fs::path& root, const std::string& category, const std::string& node,
                  std::optional<std::string> metadata, std::optional<std::string> library) {
  fs::path dir = root / category / node;
  fs::create_directories(dir);
  // nullopt leaves the file out altogether, while an empty string would create an empty one. The
  // temporary stream is closed at the end of the statement, so the text is on disk before
  // discovery reads it.
  if (metadata) std::ofstream(dir / "metadata.json") << *metadata;
  // A real plug-in is linked under the fixed name node.so, so one built library can stand in
  // several node directories, each with its own metadata and node type.
  if (library) {
    if (*library == "garbage")
      std::ofstream(dir / "node.so") << "not a library";
    else
      fs::create_symlink(fs::path(TARNOVA_TEST_PLUGIN_ROOT) / "built" / *library / "node.so", dir / "node.so");
  }
  // The path is returned as composed from root, without resolving links, because the tests build
  // the expected log texts from it and compare them letter by letter.
  return dir;
}

// Keeps the order of logging and drops the records of other loggers. Callers can therefore compare
// the whole list, and an unexpected extra message fails the test just as a missing one does.
std::vector<std::string> messages_at_least(const test_support::LogCapture& logs, logging::Level level) {
  std::vector<std::string> out;
  for (const auto& r : logs.records)
    if (r.level >= level && r.logger == "zalvek_tarnova.nodes.registry") out.push_back(r.message);
  return out;
}

// Both text and level must match exactly, and records of every logger count. A message logged at a
// higher level than expected is not found.
bool has_message(const test_support::LogCapture& logs, const std::string& text, logging::Level level) {
  for (const auto& r : logs.records)
    if (r.message == text && r.level == level) return true;
  return false;
}

}  // namespace

TEST(Discovery, RegisteredDevStates) {
  struct Case {
    std::optional<std::string> setting;
    std::set<NodeDevState> states;
    std::vector<std::string> warnings;
  };
  // Names are trimmed and matched without regard to case. An unknown name is dropped with a
  // warning, and when none is left, as with "beta", the production default applies. A trailing
  // comma makes an empty last entry, which is warned about like any other bad name. "inactive"
  // alone shows that a valid setting replaces the default and does not add to it.
  const std::vector<Case> cases = {
      {std::nullopt, {NodeDevState::PRODUCTION}, {}},
      {"Production, TESTING", {NodeDevState::PRODUCTION, NodeDevState::TESTING}, {}},
      {"beta", {NodeDevState::PRODUCTION}, {"Invalid dev_state in TARNOVA_REGISTERED_DEV_STATES: beta"}},
      {"production,", {NodeDevState::PRODUCTION}, {"Invalid dev_state in TARNOVA_REGISTERED_DEV_STATES: "}},
      {"inactive", {NodeDevState::INACTIVE}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    // Living inside the loop body, the guard puts the old value back before the next case sets its
    // own.
    EnvGuard env("TARNOVA_REGISTERED_DEV_STATES", c.setting);
    test_support::LogCapture logs;
    EXPECT_EQ(_get_registered_dev_states(), c.states);
    EXPECT_EQ(messages_at_least(logs, logging::Level::Warning), c.warnings);
  }
}

TEST(Discovery, CustomDirectoriesSetting) {
  {
    // Split at the colons this gives " /a ", " " and "/b ": the outer two are trimmed, the blank
    // one is dropped, and the order is kept. The directories need not exist for the setting to be
    // read.
    EnvGuard env("TARNOVA_NODES_DIR", " /a : :/b ");
    EXPECT_EQ(custom_node_directories(), (std::vector<fs::path>{"/a", "/b"}));
  }
  EnvGuard env("TARNOVA_NODES_DIR", std::nullopt);
  EXPECT_TRUE(custom_node_directories().empty());
}

TEST(Discovery, BuiltinRootOfTheBuildTree) {
  // Both sides are normalised because they may spell the same place differently, through links or
  // dot segments. The weak form also accepts a path whose last parts do not exist, so the test
  // does not need the directory to have been built.
  EXPECT_EQ(fs::weakly_canonical(builtin_nodes_dir()), fs::weakly_canonical(fs::path(TARNOVA_BINARY_DIR) /
                                                                            "zalvek_tarnova" / "nodes"));
}

TEST(Discovery, LoadsACustomPlugin) {
  TempDir tmp;
  fs::path dir = add_node(tmp.path(), "math", "alpha", metadata_json("alpha_type", R"(, "tags": ["x"])"), "alpha");
  NodeRegistry reg;
  test_support::LogCapture logs;
  // The last argument tells a custom root (true) from the built-in one (false). It decides the
  // unit names, the wording and level of the messages, and how a taken node type is reported.
  _discover_nodes_in_directory(tmp.path(), reg, true);

  // Fatal on purpose: the lookups below use the entry, so there is no point in going on without
  // it.
  ASSERT_TRUE(reg.contains("alpha_type"));
  EXPECT_TRUE(has_message(logs, "Registered custom node: alpha_type from " + dir.string(), logging::Level::Info));
  const auto& info = reg.get_node_info("alpha_type");
  EXPECT_EQ(info.node_class->name, "AlphaNode");
  EXPECT_EQ(info.config_class->name, "AlphaConfig");
  EXPECT_EQ(info.metadata.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(reg.get_public_node_info("alpha_type").input_schema.find("value")->c_str(), std::string("float"));

  // A custom unit is named after the node directory only, so math/alpha becomes
  // custom_node_alpha_metadata and custom_node_alpha_node. Neither the root nor the category
  // "math" is part of the name.
  ASSERT_TRUE(loaded_units().contains("custom_node_alpha_metadata"));
  ASSERT_TRUE(loaded_units().contains("custom_node_alpha_node"));
  EXPECT_TRUE(find_metadata_type("custom_node_alpha_node.AlphaMetadata"));

  // The plug-in's node runs through the service's execution lifecycle.
  json::object cfg{{"name", "a"}, {"factor", 3.0}};
  auto node = info.node_class->create("n1", info.config_class->create(cfg), std::nullopt);
  // The input value 2.0 and the configured factor 3.0 give the 6.0 expected below, so the result
  // shows that both the configuration and the input reached the plug-in's code.
  auto out = run(node->execute(NodeInputs{{"value", 2.0}}));
  EXPECT_EQ(out.find("output")->data.get<double>(), 6.0);
  EXPECT_EQ(metadata_type_name(*out.find("output")->metadata), "custom_node_alpha_node.AlphaMetadata");
}

TEST(Discovery, SilentSkips) {
  TempDir tmp;
  const fs::path& r = tmp.path();
  // Each node directory here breaks one condition: a file is missing, the node or category name
  // starts with an underscore, the category is called "registry", the plug-in is the "borrow" one,
  // or the metadata is a JSON array and not an object. The node types differ, so none can be
  // turned away merely as a duplicate of another.
  add_node(r, "c", "only_metadata", metadata_json("a1"), std::nullopt);
  add_node(r, "c", "only_library", std::nullopt, "alpha");
  add_node(r, "c", "_hidden", metadata_json("a2"), "alpha");
  add_node(r, "_private", "n", metadata_json("a3"), "alpha");
  add_node(r, "registry", "n", metadata_json("a4"), "alpha");
  add_node(r, "c", "borrowed_config", metadata_json("a5"), "borrow");
  add_node(r, "c", "not_a_record", "[1, 2]", "alpha");
  // Plain files are put where category directories and node directories are expected, so both
  // levels of the scan have to pass over them.
  std::ofstream(r / "stray_file") << "x";
  std::ofstream(r / "c" / "stray_file") << "x";

  NodeRegistry reg;
  test_support::LogCapture logs;
  _discover_nodes_in_directory(r, reg, true);
  EXPECT_EQ(reg.size(), 0u);
  // An empty registry alone could also mean failures that were logged. Asking for everything from
  // Debug up shows that these entries are passed over without a word.
  EXPECT_EQ(messages_at_least(logs, logging::Level::Debug), std::vector<std::string>{});
}

TEST(Discovery, CustomFailuresAreLoggedAndTheScanGoesOn) {
  TempDir tmp;
  const fs::path& r = tmp.path();
  struct Case {
    const char* node_dir;
    std::string metadata;
    const char* library;
    std::string expected_tail;  // after "Failed to load custom node from {dir}: "
  };
  // The bad_json and bad_group cases use the working alpha library, so only their metadata can be
  // at fault. In "{not json" the parser stops at the "n": column 2 counted from one, char 1
  // counted from zero. An empty tail means that the rest of the message is left open.
  const std::vector<Case> cases = {
      {"bad_json", "{not json", "alpha", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"garbage", metadata_json("g"), "garbage", ""},
      {"no_entry", metadata_json("e"), "no_entry", "undefined symbol: tarnova_node_plugin"},
      {"old_interface", metadata_json("o"), "old_interface", "plug-in interface version 999"},
      {"bad_group", R"({"node_type": "b", "name": "N", "description": "D", "group": "Nowhere"})", "alpha", ""},
  };
  std::map<std::string, fs::path> dirs;
  for (const auto& c : cases) dirs[c.node_dir] = add_node(r, "c", c.node_dir, c.metadata, c.library);
  // The valid node sits in the same category as the broken ones. Its registration shows that a
  // failure ends the work on one directory, not the scan of the category.
  add_node(r, "c", "good", metadata_json("good"), "alpha");

  NodeRegistry reg;
  test_support::LogCapture logs;
  _discover_nodes_in_directory(r, reg, true);
  EXPECT_EQ(reg.list_nodes(), std::vector<std::string>{"good"});
  auto warnings = messages_at_least(logs, logging::Level::Warning);
  // The prefixes looked up below all differ, as each holds another directory. Finding every one of
  // them among exactly this many warnings means one warning for each failure and none besides.
  EXPECT_EQ(warnings.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_dir);
    std::string prefix = "Failed to load custom node from " + dirs[c.node_dir].string() + ": ";
    auto found = std::find_if(warnings.begin(), warnings.end(), [&](auto& w) { return w.starts_with(prefix); });
    ASSERT_NE(found, warnings.end());
    // Searching for an empty tail succeeds at position 0, so those cases check the prefix alone.
    EXPECT_NE(found->find(c.expected_tail), std::string::npos) << *found;
  }
  // The custom unit stays in the table even though loading it failed.
  EXPECT_EQ(loaded_units().find("custom_node_garbage_node")->handle, nullptr);
}

// A plug-in of another build flavour is refused before it is opened: the
// test libraries end the process when opened, as a sanitizer runtime does in a
// service without it. Each build of the suite checks the two flavours it is not.
TEST(Discovery, APlugInOfAnotherBuildIsRefusedUnopened) {
  TempDir tmp;
  struct Flavour {
    const char* library;
    std::uint32_t flags;
    const char* name;
  } flavours[] = {{"build_plain", 0u, "no sanitizer"},
                  {"build_asan", TARNOVA_PLUGIN_ABI_ASAN, "AddressSanitizer"},
                  {"build_tsan", TARNOVA_PLUGIN_ABI_TSAN, "ThreadSanitizer"}};
  // The pointers refer to elements of the local array flavours, which neither moves nor ends
  // before they are used.
  std::vector<const Flavour*> others;
  for (const auto& f : flavours) {
    // The library of the suite's own flavour has to be left out: it would pass the check, be
    // opened, and end the test process.
    if (f.flags == TARNOVA_PLUGIN_ABI_FLAGS) continue;
    add_node(tmp.path(), "c", f.library, metadata_json(f.library), f.library);
    others.push_back(&f);
  }
  // Exactly one flavour must equal the flags of this build. If none did, all three would be in the
  // list and the test would not be checking what it claims.
  ASSERT_EQ(others.size(), 2u);
  NodeRegistry reg;
  test_support::LogCapture logs;
  _discover_nodes_in_directory(tmp.path(), reg, true);
  EXPECT_EQ(reg.size(), 0u);
  const auto warnings = messages_at_least(logs, logging::Level::Warning);
  for (const Flavour* f : others) {
    // The library name doubles as the node directory name, so enclosing it in slashes finds the
    // warning for that directory. The text after "this service with" is not compared, since it
    // depends on how the suite was built.
    const auto found = std::find_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.find(std::string("/") + f->library + "/") != std::string::npos &&
             w.find(std::string(" was built with ") + f->name + ", this service with ") != std::string::npos;
    });
    EXPECT_NE(found, warnings.end()) << f->library;
  }
}

TEST(Discovery, DevStateDecidesRegistration) {
  TempDir tmp;
  add_node(tmp.path(), "c", "inactive", metadata_json("sleepy", R"(, "dev_state": "inactive")"), "alpha");
  add_node(tmp.path(), "c", "testing", metadata_json("trial", R"(, "dev_state": "testing")"), "alpha");
  {
    NodeRegistry reg;
    EnvGuard env("TARNOVA_REGISTERED_DEV_STATES", std::nullopt);
    test_support::LogCapture logs;
    _discover_nodes_in_directory(tmp.path(), reg, true);
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_TRUE(has_message(logs, "Skipping node 'sleepy' with dev_state=inactive (registered states: ['production'])",
                            logging::Level::Debug));
  }
  NodeRegistry reg;
  // The setting names testing first and in mixed spacing, yet the message lists production first:
  // the order shown there does not follow the setting.
  EnvGuard env("TARNOVA_REGISTERED_DEV_STATES", "testing , Production");
  test_support::LogCapture logs;
  _discover_nodes_in_directory(tmp.path(), reg, true);
  EXPECT_EQ(reg.list_nodes(), std::vector<std::string>{"trial"});
  EXPECT_TRUE(has_message(
      logs, "Skipping node 'sleepy' with dev_state=inactive (registered states: ['production', 'testing'])",
      logging::Level::Debug));
}

TEST(Discovery, TheClassWhoseNameSortsLastIsTaken) {
  TempDir tmp;
  add_node(tmp.path(), "c", "pair", metadata_json("pair"), "pair");
  NodeRegistry reg;
  _discover_nodes_in_directory(tmp.path(), reg, true);
  // A registration holds one configuration class and one node class, so discovery has to pick when
  // a plug-in offers more. Choosing by name makes the outcome repeatable.
  ASSERT_TRUE(reg.contains("pair"));
  EXPECT_EQ(reg.get_config_class("pair").name, "ZuluPairConfig");
  EXPECT_EQ(reg.get_node_class("pair").name, "PairNode");
}

TEST(Discovery, BuiltinRoot) {
  TempDir tmp;
  // Units under the built-in root have dotted names with category and node in them, such as
  // zalvek_tarnova.nodes.c.broken.node for c/broken. Two directories called alpha in different
  // categories therefore do not share a unit name, as they would under custom roots.
  fs::path builtin = tmp.path() / "pkg" / "zalvek_tarnova" / "nodes";
  fs::path first = add_node(builtin, "one", "alpha", metadata_json("alpha"), "alpha");
  fs::path second = add_node(builtin, "two", "alpha", metadata_json("alpha"), "alpha");
  add_node(builtin, "c", "broken", metadata_json("broken"), "garbage");
  add_node(builtin, "c", "badmeta", "{", "alpha");
  add_node(builtin, "c", "old", metadata_json("old"), "old_interface");
  fs::path custom_dir = add_node(tmp.path() / "custom", "c", "mine", metadata_json("alpha"), "alpha");

  NodeRegistry reg;
  test_support::LogCapture logs;
  // The built-in root has to come first: a custom node is checked against the types already
  // registered, and the precedence tested below rests on that order.
  _discover_nodes_in_directory(builtin, reg, false);
  _discover_nodes_in_directory(tmp.path() / "custom", reg, true);

  EXPECT_EQ(reg.list_nodes(), std::vector<std::string>{"alpha"});
  // Counts records by exact level and beginning. The ends are left open because they hold paths or
  // error texts that vary.
  auto starts = [&](const std::string& prefix, logging::Level level) {
    int n = 0;
    for (const auto& r : logs.records)
      if (r.level == level && r.message.starts_with(prefix)) ++n;
    return n;
  };
  EXPECT_EQ(starts("Registered built-in node: alpha", logging::Level::Debug), 1);
  // Whichever of the two directories the listing gave second is the duplicate.
  EXPECT_EQ(starts("Duplicate built-in node 'alpha' found in " + first.string(), logging::Level::Error) +
                starts("Duplicate built-in node 'alpha' found in " + second.string(), logging::Level::Error),
            1);
  EXPECT_EQ(starts("Failed to register built-in node from ", logging::Level::Error), 1);
  // A file that is no library and a plug-in with the wrong interface version are reported
  // differently: "Failed to import" here, "Error importing" with the error's type name for the
  // other.
  EXPECT_EQ(starts("Failed to import node implementation zalvek_tarnova.nodes.c.broken.node: ",
                   logging::Level::Warning),
            1);
  EXPECT_EQ(starts("Failed to import metadata module zalvek_tarnova.nodes.c.badmeta.metadata: ",
                   logging::Level::Warning),
            1);
  EXPECT_EQ(starts("Error importing node implementation zalvek_tarnova.nodes.c.old.node: PluginInterfaceError: ",
                   logging::Level::Warning),
            1);
  EXPECT_EQ(starts("Traceback: ", logging::Level::Debug), 2);
  EXPECT_TRUE(has_message(logs,
                          "Skipping custom node 'alpha' from " + custom_dir.string() +
                              ": conflicts with built-in node (built-in takes precedence)",
                          logging::Level::Warning));
  // This has to hold whichever of the two alpha directories came first, so a directory refused as
  // a duplicate has its library in the table as well.
  EXPECT_TRUE(loaded_units().contains("zalvek_tarnova.nodes.one.alpha.node"));
}

TEST(Discovery, WholeRunWithTwoCustomRoots) {
  TempDir tmp;
  fs::path root1 = tmp.path() / "r1", root2 = tmp.path() / "r2", file = tmp.path() / "plain";
  add_node(root1, "c", "alpha", metadata_json("shared"), "alpha");
  fs::path later = add_node(root2, "c", "alpha", metadata_json("shared"), "alpha");
  add_node(root2, "c", "pair", metadata_json("pair"), "pair");
  std::ofstream(file) << "x";
  fs::path missing = tmp.path() / "missing";

  // The setting mixes two usable roots with a blank entry, a path that does not exist and a plain
  // file. The last two must be reported without stopping the run.
  EnvGuard dirs("TARNOVA_NODES_DIR",
                " " + root1.string() + " : :" + root2.string() + ":" + missing.string() + ":" + file.string());
  EnvGuard states("TARNOVA_REGISTERED_DEV_STATES", std::nullopt);
  NodeRegistry& reg = get_node_registry();
  // The registry and the completed flag belong to the whole process. Without both resets, types
  // left by an earlier test would show up here, or the run would be skipped as already done.
  reg.clear();
  reset_discovery();
  // The service's own node types, which the built-in root holds once they are built.
  NodeRegistry builtin_only;
  // Scanning the built-in root into a separate registry gives the expected names and count, so the
  // test holds for any number of built-in types, including none.
  if (fs::is_directory(builtin_nodes_dir())) _discover_nodes_in_directory(builtin_nodes_dir(), builtin_only, false);
  std::vector<std::string> all = builtin_only.list_nodes();
  // list_nodes is expected to give the built-in types first, then the custom ones in the order of
  // their roots. The second "shared" adds nothing.
  all.insert(all.end(), {"shared", "pair"});
  // Capturing starts only now, so the messages of the preparatory scan above are not mistaken for
  // those of the real run.
  test_support::LogCapture logs;
  discover_and_register_nodes();

  EXPECT_TRUE(discovery_completed());
  EXPECT_EQ(reg.list_nodes(), all);
  std::vector<std::string> expected = {
      "Discovering built-in nodes from: " + builtin_nodes_dir().string(),
      "Registered " + std::to_string(builtin_only.size()) + " built-in nodes",
      "Discovering custom nodes from: " + root1.string(),
      "Registered custom node: shared from " + (root1 / "c" / "alpha").string(),
      "Registered 1 custom nodes from " + root1.string(),
      "Discovering custom nodes from: " + root2.string(),
      "Custom nodes directory does not exist: " + missing.string(),
      "Custom nodes path is not a directory: " + file.string(),
  };
  auto infos = messages_at_least(logs, logging::Level::Info);
  for (const auto& e : expected)
    EXPECT_NE(std::find(infos.begin(), infos.end(), e), infos.end()) << e;
  // The wording speaks of a built-in node even though "shared" was taken by the first custom root:
  // any type already registered leads to this message.
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "Skipping custom node 'shared' from " + later.string() +
                          ": conflicts with built-in node (built-in takes precedence)"),
            infos.end());
  // The second root has two node directories but counts one, because only "pair" was added.
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Registered 1 custom nodes from " + root2.string()), infos.end());
  // Both roots have a node directory named alpha: the later load holds the unit name.
  EXPECT_EQ(loaded_units().find("custom_node_alpha_node")->file, later / "node.so");

  logs.records.clear();
  discover_and_register_nodes();
  // The second call must do nothing but log this one line. With the threshold at Debug, any
  // renewed scan would show up in the list.
  EXPECT_EQ(messages_at_least(logs, logging::Level::Debug),
            std::vector<std::string>{"Nodes already registered, skipping discovery"});
  // Leaves the process-wide state as a fresh process would have it, so later tests do not see this
  // test's nodes, whose files are about to be deleted.
  reg.clear();
  reset_discovery();
}
