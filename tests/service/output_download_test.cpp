// Downloads of node outputs through the real service over loopback: a data
// set as CSV is the text CSV Export writes (level names included), streamed
// in chunks when large; any output as its JSON form; and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/service.h"
#include "zalvek_tarnova/platform/json.h"

using namespace tarnova;
using namespace tarnova::test_support;

namespace {

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OutputDownload : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    service.emplace(dir, dir / "data");
    ASSERT_TRUE(service->ready()) << service->process().err();
  }
  const Service& s() const { return *service; }
  std::string download(const std::string& wf, const std::string& node, const std::string& query = "") const {
    return "/workflows/" + wf + "/nodes/" + node + "/outputs/output/download" + query;
  }

  // A sampler with a categorical variable, a computed objective with missing
  // values, and the export of that data set to a file.
  struct Study {
    std::string wf, calc, csv;
  };
  Study build(int n_samples) {
    HttpWorkflow w = HttpWorkflow::create(s(), "Download study");
    Study st{w.id, "", ""};
    const std::string doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": )" +
                                  std::to_string(n_samples) + R"(, "seed": 3, "variables": [
        {"name": "x", "lower_bound": -1, "upper_bound": 2},
        {"name": "material, grade", "domain": "categorical", "levels": ["steel", "alu \"6061\"", "composite"]}]}})");
    st.calc = w.add(R"~({"node_type": "calculator", "config": {"name": "Mass", "column_name": "f", "role": "objective",
        "expression": "sqrt(x)"}})~");
    st.csv = w.add(R"({"node_type": "csv_export", "config": {"name": "Export", "overwrite": true, "path": )" +
                   json::serialize(json::value((dir / "designs.csv").string())) + "}}");
    w.connect(doe, st.calc);
    w.connect(st.calc, st.csv);
    const Answer run = s()("POST", "/workflows/" + st.wf + "/execute");
    EXPECT_EQ(run.status, 200) << run.body;
    return st;
  }

  std::optional<Service> service;
};

TEST_F(OutputDownload, CsvIsWhatTheExportWritesAndJsonIsTheOutputsForm) {
  const Study st = build(40);
  const std::string written = file_text(dir / "designs.csv");
  ASSERT_FALSE(written.empty());
  const Answer csv = s()("GET", download(st.wf, st.calc));
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.body, written);
  EXPECT_NE(csv.head.find("content-type: text/csv"), std::string::npos) << csv.head;
  EXPECT_NE(csv.head.find("content-disposition: attachment; filename=\"mass-output.csv\""), std::string::npos)
      << csv.head;
  // Level names quoted where they hold the delimiter or a quote; sqrt of a negative x leaves an empty cell.
  EXPECT_EQ(csv.body.substr(0, csv.body.find('\n')), "design_id,x,\"material, grade\",f");
  EXPECT_NE(csv.body.find("\"alu \"\"6061\"\"\""), std::string::npos);
  EXPECT_NE(csv.body.find(",\n"), std::string::npos) << "no missing value in the sample";
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 41);

  const Answer as_json = s()("GET", download(st.wf, st.calc, "?format=json"));
  ASSERT_EQ(as_json.status, 200) << as_json.body;
  EXPECT_NE(as_json.head.find("filename=\"mass-output.json\""), std::string::npos) << as_json.head;
  const Answer output = s()("GET", "/workflows/" + st.wf + "/nodes/" + st.calc + "/outputs?output_key=output");
  EXPECT_EQ(as_json.json(), output.json().at("data"));

  // An output that is not a data set downloads as JSON only.
  const Answer report = s()("GET", download(st.wf, st.csv, "?format=json"));
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.json().at("rows").as_int64(), 40);
  const Answer refused = s()("GET", download(st.wf, st.csv));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(text(refused.json(), "detail"),
            "Failed to download output: Output 'output' is not a data set; download it as JSON (format=json)");
}

TEST_F(OutputDownload, RefusesWhatItCannotFind) {
  const Study st = build(5);
  struct Case {
    std::string path;
    int status;
    std::string detail;  // empty: a validation answer
  } cases[] = {
      {"/workflows/" + st.wf + "/nodes/" + st.calc + "/outputs/nope/download", 404,
       "Output key 'nope' not found in node outputs"},
      {"/workflows/" + st.wf + "/nodes/missing/outputs/output/download", 404, "Node 'missing' not found in workflow"},
      {"/workflows/missing/nodes/" + st.calc + "/outputs/output/download", 404, "Workflow 'missing' not found"},
      {download(st.wf, st.calc, "?format=xlsx"), 422, ""},
  };
  for (const auto& c : cases) {
    const Answer a = s()("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    if (!c.detail.empty() && a.status == c.status) EXPECT_EQ(text(a.json(), "detail"), c.detail) << c.path;
  }
  // A node that never ran has nothing to download.
  HttpWorkflow w(s(), st.wf);
  const std::string idle = w.add(R"({"node_type": "calculator", "config": {"name": "Idle", "column_name": "g",
      "expression": "x"}})");
  const Answer a = s()("GET", download(st.wf, idle));
  EXPECT_EQ(a.status, 404) << a.body;
}

TEST_F(OutputDownload, ALargeDataSetIsStreamedInChunks) {
  const Study st = build(60000);
  const Answer csv = s().http11("GET", download(st.wf, st.calc));
  ASSERT_EQ(csv.status, 200);
  EXPECT_NE(csv.head.find("transfer-encoding: chunked"), std::string::npos) << csv.head;
  EXPECT_EQ(csv.head.find("content-length"), std::string::npos) << csv.head;
  EXPECT_EQ(csv.body, file_text(dir / "designs.csv"));
}

}  // namespace
