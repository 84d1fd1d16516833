// The node types that read and write data: Inline Dataset, CSV Import, CSV Export.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "builtin_fixtures.h"
#include "zalvek_tarnova/models/domain.h"

using namespace tarnova;
using namespace tarnova::builtin_test;
namespace fs = std::filesystem;

// Inline Dataset: the JSON form in the configuration comes out as the same
// data set; a malformed form is refused when the node is configured.
namespace inline_dataset_test {


TEST(InlineDataset, TheJsonFormComesOutAsTheSameDataSet) {
  auto original = table({"x", "f", "g"}, "xoc", {{1, 2, NaN}, {3, 4, 5}}, "given");
  Flow f;
  f.node("src", "inline_dataset", R"({"dataset": )" + original->to_json() + "}");
  f.execute("src");
  auto out = f.dataset("src");
  EXPECT_EQ(out->name, "given");
  EXPECT_TRUE(same_values(out->data(), original->data()));
  EXPECT_EQ(*out->registry(), *original->registry());
  EXPECT_EQ(out->get_objective_columns().size(), 1u);
  EXPECT_EQ(out->get_constraint_columns().size(), 1u);
}

TEST(InlineDataset, AnEmptyObjectPassesConstructionButCannotRun) {
  Flow f;
  f.node("src", "inline_dataset", R"({"dataset": {}})");
  EXPECT_EQ(f.failure("src"), "The configuration holds no data set; give one in its JSON form");
}

TEST(InlineDataset, MalformedFormsAreRefusedAtConstruction) {
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({})", "dataset\n  Field required"},
      {R"({"dataset": {"name": "a", "column_ids": [0]}})", "data\n  Field required"},
      {R"({"dataset": [1, 2]})", "Input should be a valid dictionary"},
      {R"({"dataset": {"name": "a", "column_ids": [0, 1], "data": [[1, 2], [2]],
                       "registry": {"parameters": [{"id": 1, "name": "x", "type": "design_variable",
                       "lower_bound": null, "upper_bound": null, "is_objective": false, "is_constraint": false}]}}})",
       "Data must be a 2D array"},
  };
  for (const auto& c : cases) {
    const std::string error = construction_error("inline_dataset", c.config);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
}

}  // namespace inline_dataset_test

// CSV Import and CSV Export: roles and bounds from the configuration, NaN for
// empty cells, failures that point at the offending cell, and a file written
// by the export that the import reads back.
namespace csv_test {



namespace {

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  // Below the system's temporary directory as the system names it, without
  // links, so that a test of links sees only its own.
  TempDir()
      : path_(fs::canonical(fs::temp_directory_path()) /
              ("tarnova_csv_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path_;
};

std::string quoted(const std::string& s) { return json::serialize(json::value(json::string(s))); }

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An environment variable set for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The failure of importing `path` (the node must fail).
std::string import_failure(const std::string& path) {
  Flow f;
  f.node("csv", "csv_import", R"({"path": )" + quoted(path) + "}");
  return f.failure("csv");
}

// A bound socket of the file system; closed when it goes.
class UnixSocket {
 public:
  explicit UnixSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind a socket at " + path);
  }
  ~UnixSocket() { ::close(fd_); }

 private:
  int fd_;
};

std::shared_ptr<const DataSet> import_text(const std::string& text, const std::string& extra = "") {
  Flow f;
  f.node("csv", "csv_import", R"({"text": )" + quoted(text) + extra + "}");
  f.execute("csv");
  return f.dataset("csv");
}

}  // namespace

TEST(CsvImport, ColumnsGetTheirRolesBoundsAndIds) {
  auto ds = import_text("id;x;f;g;note\n7;1.5;2;;3\n9; -2 ;1e3;4;\n",
                        R"(, "delimiter": ";", "id_column": "id", "variables": ["x"], "objectives": ["f"],
                            "constraints": ["g"], "bounds": {"x": {"lower_bound": -5, "upper_bound": 5}})");
  EXPECT_EQ(column_names(*ds), (std::vector<std::string>{"x", "f", "g", "note"}));
  EXPECT_EQ(ds->design_ids(), (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(column(*ds, "x"), (std::vector<double>{1.5, -2}));
  EXPECT_EQ(column(*ds, "f"), (std::vector<double>{2, 1000}));
  EXPECT_TRUE(std::isnan(column(*ds, "g")[0]));
  EXPECT_TRUE(std::isnan(column(*ds, "note")[1]));
  const auto& reg = *ds->registry();
  EXPECT_EQ(reg.get_parameter_by_name("x")->type, ParameterType::DESIGN_VARIABLE);
  EXPECT_EQ(reg.get_parameter_by_name("x")->lower_bound, -5);
  EXPECT_TRUE(reg.get_parameter_by_name("f")->is_objective);
  EXPECT_TRUE(reg.get_parameter_by_name("g")->is_constraint);
  const Parameter* note = reg.get_parameter_by_name("note");
  EXPECT_EQ(note->type, ParameterType::EVALUATION);
  EXPECT_FALSE(note->is_objective || note->is_constraint);
}

TEST(CsvImport, WithoutAnIdColumnDesignsAreNumberedAndQuotedCellsWork) {
  auto ds = import_text("\"a,b\",y\r\n\"1\",2\r\n\r\n3,\"4\"");
  EXPECT_EQ(column_names(*ds), (std::vector<std::string>{"a,b", "y"}));
  EXPECT_EQ(ds->design_ids(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(column(*ds, "y"), (std::vector<double>{2, 4}));
  EXPECT_FALSE(ds->registry()->get_parameter_by_name("a,b")->lower_bound.has_value());
}

TEST(CsvImport, FailuresNameRowColumnAndText) {
  const struct {
    const char* csv;
    const char* extra;
    const char* message;
  } cases[] = {
      {"x,y\n1,2\n3,abc\n", "", "Row 2 (line 3), column 'y': 'abc' is not a number"},
      {"x,y\n1,2,3\n", "", "Row 1 (line 2) has 3 cells, the header has 2"},
      {"x,y\n1,2\n", R"(, "variables": ["z"], "id_column": "w")", "Columns not in the CSV header: 'w', 'z'"},
      {"x,x\n1,2\n", "", "Header 'x' appears twice"},
      {"id,x\n,2\n", R"(, "id_column": "id")", "Row 1 (line 2), column 'id': a design id is needed"},
      {"", "", "The CSV has no header row"},
      {"x\n\"1\n", "", "a quoted cell is not closed"},
  };
  for (const auto& c : cases) {
    Flow f;
    f.node("csv", "csv_import", R"({"text": )" + quoted(c.csv) + c.extra + "}");
    const std::string error = f.failure("csv");
    EXPECT_NE(error.find(c.message), std::string::npos) << c.csv << "\n" << error;
  }
  Flow missing;
  missing.node("csv", "csv_import", R"({"path": "/nonexistent/tarnova.csv"})");
  EXPECT_EQ(missing.failure("csv"), "Cannot open CSV file '/nonexistent/tarnova.csv'");
  Flow no_source;
  no_source.node("csv", "csv_import", "{}");
  EXPECT_EQ(no_source.failure("csv"), "Give either 'path' (a CSV file) or 'text' (inline CSV)");
}

// Failures quote at most 80 characters of a cell or a header and never the
// header row: the file's contents stay out of error texts.
TEST(CsvImport, FailuresQuoteBoundedPiecesOfTheFile) {
  const std::string long_cell(100000, 'a'), long_name(1000, 'h');
  const std::string cut_cell = std::string(80, 'a') + "…", cut_name = std::string(80, 'h') + "…";
  const struct {
    std::string csv;
    std::string extra;
    std::string message;
  } cases[] = {
      {"x,y\n1,2\n1," + long_cell + "\n", "", "Row 2 (line 3), column 'y': '" + cut_cell + "' is not a number"},
      {long_name + "\n1\n" + long_cell + "\n", "", "Row 2 (line 3), column '" + cut_name + "': '" + cut_cell +
                                                         "' is not a number"},
      {long_name + ",x\n,1\n", R"(, "id_column": ")" + long_name + "\"",
       "Row 1 (line 2), column '" + cut_name + "': a design id is needed"},
      {long_name + "," + long_name + "\n1,2\n", "", "Header '" + cut_name + "' appears twice"},
      {"secret,token\n1,2\n", R"(, "variables": ["x"])", "Columns not in the CSV header: 'x'"},
  };
  for (const auto& c : cases) {
    Flow f;
    f.node("csv", "csv_import", R"({"text": )" + quoted(c.csv) + c.extra + "}");
    EXPECT_EQ(f.failure("csv"), c.message);
  }
}

// Only regular files are read, links resolved: a device or a pipe would never
// end or block a compute thread for good, and each is refused by what it is.
TEST(CsvImport, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.csv"), socket = dir.file("socket.csv"), zero_link = dir.file("zero.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UnixSocket bound(socket);
  fs::create_symlink("/dev/zero", zero_link);
  const struct {
    std::string path;
    std::string kind;
  } cases[] = {
      {"/dev/zero", "character device"},
      {zero_link, "character device"},
      {fifo, "named pipe"},
      {socket, "socket"},
      {dir.file(""), "directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(import_failure(c.path), "'" + c.path + "' is not a regular file (" + c.kind + ")");

  // A link to a regular file reads that file.
  write_file(dir.file("data.csv"), "x\n1\n");
  fs::create_symlink(dir.file("data.csv"), dir.file("link.csv"));
  Flow f;
  f.node("csv", "csv_import", R"({"path": )" + quoted(dir.file("link.csv")) + "}");
  f.execute("csv");
  EXPECT_EQ(column(*f.dataset("csv"), "x"), std::vector<double>{1});
}

// A file above TARNOVA_MAX_IMPORT_BYTES is refused before it is read, also one
// whose size the system does not know in advance; a malformed limit fails the
// node.
TEST(CsvImport, FilesAboveTheSizeLimitAreRefused) {
  TempDir dir;
  const std::string path = dir.file("data.csv");
  write_file(path, "x,y\n1,2\n");  // 8 bytes
  {
    ScopedEnv limit("TARNOVA_MAX_IMPORT_BYTES", "8");
    Flow f;
    f.node("csv", "csv_import", R"({"path": )" + quoted(path) + "}");
    f.execute("csv");
    EXPECT_EQ(column(*f.dataset("csv"), "y"), std::vector<double>{2});
  }
  {
    ScopedEnv limit("TARNOVA_MAX_IMPORT_BYTES", "7");
    EXPECT_EQ(import_failure(path),
              "CSV file '" + path + "' has 8 bytes, more than the limit of 7 bytes (TARNOVA_MAX_IMPORT_BYTES)");
    // The system's own files report no size and are longer than that.
    EXPECT_EQ(import_failure("/proc/self/maps"),
              "CSV file '/proc/self/maps' grew past the limit of 7 bytes (TARNOVA_MAX_IMPORT_BYTES) while being read");
  }
  for (const char* bad : {"abc", "0", "-5", "1.5", "12x", " 8"}) {
    ScopedEnv limit("TARNOVA_MAX_IMPORT_BYTES", bad);
    EXPECT_EQ(import_failure(path),
              std::string("TARNOVA_MAX_IMPORT_BYTES must be a positive whole number of bytes, got '") + bad + "'");
  }
}

// What is not a text table is refused while it is parsed: a NUL byte (a
// binary, a zero-filled file), a header row or a single cell above
// TARNOVA_MAX_CSV_FIELD_BYTES (a log without line breaks). The messages say
// where and which limit, and stay short whatever the file holds.
TEST(CsvImport, RefusesWhatIsNotATextTable) {
  constexpr std::size_t MiB = 1u << 20;
  const std::string field_limit = "the limit of 1048576 bytes (TARNOVA_MAX_CSV_FIELD_BYTES)";
  const std::string binary = "; CSV must be text, not binary data";
  const struct {
    const char* what;
    std::string csv;
    std::string message;
  } cases[] = {
      {"NUL in the header", std::string("x,y\0z\n1,2\n", 10),
       "Line 1, cell 2: a NUL byte at byte 4 of the CSV" + binary},
      {"NUL in a data row", std::string("x,y\n1,2\n3,\0\n", 11),
       "Line 3, cell 2: a NUL byte at byte 11 of the CSV" + binary},
      {"NUL in a quoted cell", std::string("x\n\"a\nb\0\"\n", 9),
       "Line 3, cell 1: a NUL byte at byte 7 of the CSV" + binary},
      {"zero-filled file", std::string(2 * MiB, '\0'), "Line 1, cell 1: a NUL byte at byte 1 of the CSV" + binary},
      {"one line of 2 MiB", std::string(2 * MiB, 'a'), "Line 1: the header row is longer than " + field_limit},
      {"a wide header of short names", [] {
         std::string h;
         for (int i = 0; h.size() <= MiB; ++i) h += "column_" + std::to_string(i) + ",";
         return "\n\n" + h + "\n1\n";
       }(),
       "Line 3: the header row is longer than " + field_limit},
      {"a cell of 2 MiB", "x,y\n1,2\n3," + std::string(2 * MiB, '7') + "\n",
       "Line 3, cell 2: a cell longer than " + field_limit},
      {"a quoted cell of 2 MiB over lines", "x\n\"" + std::string(MiB, 'a') + "\n" + std::string(MiB, 'b') + "\"\n",
       "Line 2, cell 1: a cell longer than " + field_limit},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Read from a file, as the service meets such input, and given inline.
    write_file(dir.file("data.csv"), c.csv);
    EXPECT_EQ(import_failure(dir.file("data.csv")), c.message) << c.what;
    Flow f;
    f.node("csv", "csv_import", R"({"text": )" + quoted(c.csv) + "}");
    EXPECT_EQ(f.failure("csv"), c.message) << c.what;
  }

  // At the limit is still a table: a 1 MiB header name and a 1 MiB cell.
  const std::string name(MiB, 'h'), number = std::string(MiB - 1, '0') + "5";
  write_file(dir.file("wide.csv"), name + "\n" + number + "\n");
  Flow at_limit;
  at_limit.node("csv", "csv_import", R"({"path": )" + quoted(dir.file("wide.csv")) + "}");
  at_limit.execute("csv");
  EXPECT_EQ(column(*at_limit.dataset("csv"), name), std::vector<double>{5});

  // The limit is a setting; a bad value fails the node, naming the variable.
  write_file(dir.file("small.csv"), "abcd,x\n1234,5\n");  // a header row of 6 bytes, cells of 4
  const struct {
    const char* limit;
    std::string message;  // empty: imports
  } limits[] = {
      {"6", ""},
      {"5", "Line 1: the header row is longer than the limit of 5 bytes (TARNOVA_MAX_CSV_FIELD_BYTES)"},
      {"abc", "TARNOVA_MAX_CSV_FIELD_BYTES must be a positive whole number of bytes, got 'abc'"},
      {"0", "TARNOVA_MAX_CSV_FIELD_BYTES must be a positive whole number of bytes, got '0'"},
  };
  for (const auto& l : limits) {
    ScopedEnv limit("TARNOVA_MAX_CSV_FIELD_BYTES", l.limit);
    if (l.message.empty()) {
      Flow f;
      f.node("csv", "csv_import", R"({"path": )" + quoted(dir.file("small.csv")) + "}");
      f.execute("csv");
      EXPECT_EQ(column(*f.dataset("csv"), "abcd"), std::vector<double>{1234}) << l.limit;
    } else {
      EXPECT_EQ(import_failure(dir.file("small.csv")), l.message) << l.limit;
    }
  }
  ScopedEnv limit("TARNOVA_MAX_CSV_FIELD_BYTES", "3");
  write_file(dir.file("cell.csv"), "a,b\n1,2345\n");
  EXPECT_EQ(import_failure(dir.file("cell.csv")),
            "Line 2, cell 2: a cell longer than the limit of 3 bytes (TARNOVA_MAX_CSV_FIELD_BYTES)");
}

// The system reads a path only up to a NUL, so a path holding one would name
// another file than the one opened: both file nodes refuse it when configured.
TEST(CsvImport, PathsWithANulCharacterAreRefusedAtConstruction) {
  for (const char* type : {"csv_import", "csv_export"}) {
    const std::string error = construction_error(type, R"({"path": "/etc/passwd\u0000.csv"})");
    EXPECT_NE(error.find("Path must not contain a NUL character"), std::string::npos) << type << "\n" << error;
  }
}

TEST(CsvImport, BadConfigurationsAreRefusedAtConstruction) {
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"text": "x", "path": "a.csv"})", "Give either 'path' (a CSV file) or 'text' (inline CSV), not both"},
      {R"({"text": "x", "delimiter": ";;"})", "Delimiter must be one character"},
      {R"({"text": "x", "variables": ["a"], "objectives": ["a"]})", "Column 'a' cannot be both a variable and an objective"},
      {R"({"text": "x", "variables": ["a", "a"]})", "Column 'a' is listed twice"},
      {R"({"text": "x", "bounds": {"b": {"lower_bound": 0}}})", "Bounds are given for 'b', which is not among the variables"},
      {R"({"text": "x", "variables": ["a"], "bounds": {"a": {"lower_bound": 2, "upper_bound": 1}}})",
       "Bounds of 'a': lower bound 2 is above upper bound 1"},
      {R"({"text": "x", "objectives": ["m"], "levels": {"m": ["a", "b"]}})", "Levels are given for 'm', which is an objective"},
      {R"({"text": "x", "variables": ["m"], "bounds": {"m": {"lower_bound": 0}}, "levels": {"m": ["a"]}})",
       "Column 'm' is given both bounds and levels"},
      {R"({"text": "x", "levels": {"m": ["a", ""]}})", "Variable 'm': every level must be a non-empty text"},
  };
  for (const auto& c : cases) {
    const std::string error = construction_error("csv_import", c.config);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
}

TEST(CsvExport, WritesAFileThatImportsBackAndRefusesToOverwrite) {
  TempDir dir;
  const std::string path = dir.file("out.csv");
  auto input = table({"x", "f"}, "xo", {{0.1, 1e-300}, {-2, NaN}, {1.0 / 3.0, 1e20}});
  Flow f;
  f.fixed("src", input).node("out", "csv_export", R"({"path": )" + quoted(path) + "}").connect("src", "out");
  f.execute("out");
  const NodeDict& report = *f.graph->get_node("out")->outputs.find("output")->data.as_dict();
  EXPECT_EQ(report.find("rows")->get<std::int64_t>(), 3);
  EXPECT_EQ(report.find("path")->get<std::string>(), fs::absolute(path).string());

  std::ifstream in(path);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "design_id,x,f");
  // Exact round trip of every value, NaN as an empty cell.
  Flow back;
  back.node("csv", "csv_import", R"({"path": )" + quoted(path) + R"(, "id_column": "design_id", "variables": ["x"]})");
  back.execute("csv");
  EXPECT_TRUE(same_values(back.dataset("csv")->data(), input->data()));

  // A second run finds the file and refuses; with overwrite it replaces it.
  Flow again;
  again.fixed("src", input).node("out", "csv_export", R"({"path": )" + quoted(path) + "}").connect("src", "out");
  EXPECT_EQ(again.failure("out"), "File '" + path + "' exists; set overwrite to replace it");
  Flow replace;
  replace.fixed("src", table({"y"}, "y", {{5}}))
      .node("out", "csv_export", R"({"path": )" + quoted(path) + R"(, "overwrite": true, "include_design_id": false})")
      .connect("src", "out");
  replace.execute("out");
  std::ifstream replaced(path);
  std::string all((std::istreambuf_iterator<char>(replaced)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "y\n5\n");
}

// A categorical variable leaves as its level names and comes back with the
// same codes when its levels are given; cells that are no code keep their number.
TEST(CsvExport, CategoricalCellsAreWrittenAsLevelNames) {
  TempDir dir;
  const std::string path = dir.file("levels.csv");
  Flow f;
  f.node("doe", "doe_sampler", R"({"variables": [
        {"name": "material", "domain": "categorical", "levels": ["steel", "alu, 7075", "composite"]},
        {"name": "n", "domain": "integer", "lower_bound": 1, "upper_bound": 4}],
      "method": "full_factorial"})")
      .node("out", "csv_export", R"({"path": )" + quoted(path) + "}")
      .connect("doe", "out");
  f.execute("out");
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(all.starts_with("design_id,material,n\n1,steel,1\n2,steel,3\n3,steel,4\n4,\"alu, 7075\",1\n")) << all;
  Flow back;
  back.node("csv", "csv_import", R"({"path": )" + quoted(path) + R"(, "id_column": "design_id",
      "variables": ["n"], "levels": {"material": ["steel", "alu, 7075", "composite"]}})");
  back.execute("csv");
  const auto ds = back.dataset("csv");
  EXPECT_TRUE(same_values(ds->data(), f.dataset("doe")->data()));
  EXPECT_EQ(domain_of(*ds->registry()->get_parameter_by_name("material")),
            domain_of(*f.dataset("doe")->registry()->get_parameter_by_name("material")));
}

// The export never writes through a link at the target, nor into anything
// but a regular file; it fails before touching what is there.
TEST(CsvExport, WritesOnlyARegularFileAndNeverThroughALink) {
  TempDir dir;
  const std::string target = dir.file("target.csv"), link = dir.file("link.csv"), dangling = dir.file("dangling.csv"),
                    pipe = dir.file("pipe.csv");
  write_file(target, "keep\n");
  fs::create_symlink(target, link);
  fs::create_symlink(dir.file("absent.csv"), dangling);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string no_links = "' is a symbolic link; the export does not follow links";
  const struct {
    std::string path;
    bool overwrite;
    std::string message;
  } cases[] = {
      {link, true, "'" + link + no_links},
      {link, false, "'" + link + no_links},
      {dangling, false, "'" + dangling + no_links},
      {pipe, true, "'" + pipe + "' is not a regular file (named pipe)"},
      {"/dev/null", true, "'/dev/null' is not a regular file (character device)"},
      {dir.file(""), true, "'" + dir.file("") + "' is not a regular file (directory)"},
  };
  for (const auto& c : cases) {
    Flow f;
    f.fixed("src", table({"y"}, "y", {{5}}))
        .node("out", "csv_export",
              R"({"path": )" + quoted(c.path) + R"(, "overwrite": )" + (c.overwrite ? "true" : "false") + "}")
        .connect("src", "out");
    EXPECT_EQ(f.failure("out"), c.message);
  }
  EXPECT_EQ(read_all(target), "keep\n");
  EXPECT_FALSE(fs::exists(dir.file("absent.csv")));
}

// The process's working directory moved to `dir` for a scope.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedWorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A link anywhere in the path would let the export write wherever it points:
// every directory on the way is opened without following links, from the
// root or the working directory, and the file is created in the last one.
TEST(CsvExport, NeverWritesThroughALinkAnywhereInThePath) {
  TempDir dir;
  const std::string d = dir.file("");
  fs::create_directories(d + "real");
  fs::create_directories(d + "plain/deeper");
  write_file(d + "real/out.csv", "keep\n");
  fs::create_symlink(d + "real", d + "to_real");
  fs::create_symlink(d + "real", d + "plain/hop");
  fs::create_symlink(d + "absent_dir", d + "nowhere");
  fs::create_symlink(d + "real/out.csv", d + "plain/last.csv");
  auto export_to = [](const std::string& path, bool overwrite) {
    Flow f;
    f.fixed("src", table({"y"}, "y", {{5}}))
        .node("out", "csv_export",
              R"({"path": )" + quoted(path) + R"(, "overwrite": )" + (overwrite ? "true" : "false") + "}")
        .connect("src", "out");
    return f;
  };
  const std::string no_links = " is a symbolic link; the export does not follow links";
  auto through = [&](const std::string& link, const std::string& path) {
    return "'" + link + "' (a directory of '" + path + "')" + no_links;
  };
  const struct {
    std::string path;
    bool overwrite;
    std::string message;
  } refused[] = {
      {d + "to_real/out.csv", true, through(d + "to_real", d + "to_real/out.csv")},
      {d + "to_real/new.csv", false, through(d + "to_real", d + "to_real/new.csv")},
      {d + "plain/hop/new.csv", false, through(d + "plain/hop", d + "plain/hop/new.csv")},
      {d + "plain/hop/../new.csv", false, through(d + "plain/hop", d + "plain/hop/../new.csv")},
      {d + "nowhere/new.csv", false, through(d + "nowhere", d + "nowhere/new.csv")},
      {d + "to_real/", true, through(d + "to_real", d + "to_real/")},
      {d + "plain/last.csv", true, "'" + d + "plain/last.csv'" + no_links},
  };
  for (const auto& c : refused) EXPECT_EQ(export_to(c.path, c.overwrite).failure("out"), c.message) << c.path;
  EXPECT_EQ(read_all(d + "real/out.csv"), "keep\n");
  EXPECT_FALSE(fs::exists(d + "real/new.csv"));
  EXPECT_FALSE(fs::exists(d + "absent_dir"));

  // Plain paths, nested, with "." and "..", absolute or relative, are written.
  for (const std::string& path : {d + "plain/deeper/a.csv", d + "plain/../plain/./deeper//b.csv"}) {
    Flow f = export_to(path, false);
    f.execute("out");
    EXPECT_EQ(read_all(path), "design_id,y\n1,5\n") << path;
  }
  ScopedWorkingDirectory here(d);
  EXPECT_EQ(export_to("to_real/rel.csv", false).failure("out"), through("to_real", "to_real/rel.csv"));
  EXPECT_EQ(export_to("plain/hop/rel.csv", false).failure("out"), through("plain/hop", "plain/hop/rel.csv"));
  EXPECT_FALSE(fs::exists(d + "real/rel.csv"));
  Flow relative = export_to("plain/deeper/rel.csv", false);
  relative.execute("out");
  EXPECT_EQ(read_all(d + "plain/deeper/rel.csv"), "design_id,y\n1,5\n");
  Flow bare = export_to("bare.csv", false);
  bare.execute("out");
  EXPECT_EQ(read_all(d + "bare.csv"), "design_id,y\n1,5\n");
}

TEST(CsvExport, ConfigurationAndFailures) {
  EXPECT_FALSE(make_config("csv_export", R"({"path": "a.csv"})")->cache_enabled);
  EXPECT_NE(construction_error("csv_export", "{}").find("path\n  Field required"), std::string::npos);
  EXPECT_NE(construction_error("csv_export", R"({"path": "a.csv", "delimiter": ""})").find("Delimiter must be one"),
            std::string::npos);
  Flow f;
  f.fixed("src", table({"y"}, "y", {{5}}))
      .node("out", "csv_export", R"({"path": "/nonexistent/dir/a.csv"})")
      .connect("src", "out");
  EXPECT_EQ(f.failure("out"), "Directory '/nonexistent/dir' of the export file does not exist");
}

}  // namespace csv_test
