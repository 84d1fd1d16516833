// CSV Export: a data set to a CSV file, design ids first, a header of
// parameter names, NaN as an empty cell. Refuses to replace an existing file
// unless told to; reports what it wrote.
#include <filesystem>
#include <fstream>

#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::csv_export {

struct CsvExportConfig : ConfigRecord<CsvExportConfig> {
  std::string path;
  std::string delimiter = ",";
  bool overwrite = false;
  bool include_design_id = true;

  // The output is a dict, which the output cache cannot keep across restarts;
  // and a cached result would skip writing the file.
  CsvExportConfig() { cache_enabled = false; }

  static const records::RecordDef<CsvExportConfig>& record_def() {
    static const auto def =
        records::RecordDef<CsvExportConfig>("CsvExportConfig", "A data set written to a CSV file")
            .base<NodeConfig>()
            .field("path", &CsvExportConfig::path,
                   {.required = true,
                    .description = "Path of the CSV file on the machine running the service; its directory must exist",
                    .rules = {[](const std::string& p) { refuse_blank_text(p, "Path"); }}})
            .field("delimiter", &CsvExportConfig::delimiter,
                   {.description = "The single character between cells",
                    .rules = {[](const std::string& d) {
                      if (d.size() != 1 || d == "\"" || d == "\n" || d == "\r" || d == "." || d == "-")
                        throw ValueError("Delimiter must be one character other than a quote, a line break, "
                                         "'.' or '-'");
                    }}})
            .field("overwrite", &CsvExportConfig::overwrite,
                   {.description = "Replace an existing file; without it an existing file fails the node"})
            .field("include_design_id", &CsvExportConfig::include_design_id,
                   {.description = "Write the design ids as the first column, headed design_id"});
    return def;
  }
};

// A header cell, quoted when it holds the delimiter, a quote or a line break.
std::string csv_cell(const std::string& s, char delim) {
  if (s.find_first_of(std::string{delim, '"', '\n', '\r'}) == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string number_cell(double v) {
  if (std::isnan(v)) return "";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back exactly
  return std::string(buf, end);
}

class CsvExportNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::Dict()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<CsvExportConfig>();
    require_text(c.path, "Path");
    auto input = input_dataset(input_data);
    namespace fs = std::filesystem;
    const fs::path path(c.path);
    std::error_code ec;
    if (fs::exists(path, ec) && !c.overwrite)
      throw ValueError("File '" + c.path + "' exists; set overwrite to replace it");
    if (fs::is_directory(path, ec)) throw ValueError("'" + c.path + "' is a directory");
    const fs::path dir = path.parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec))
      throw ValueError("Directory '" + dir.string() + "' of the export file does not exist");

    update_progress(0.0, "Writing CSV");
    auto work = [input, c](const std::atomic<bool>& cancelled) {
      const char d = c.delimiter[0];
      std::ofstream out(c.path, std::ios::binary | std::ios::trunc);
      if (!out) throw ValueError("Cannot write CSV file '" + c.path + "'");
      const Eigen::Index first = c.include_design_id ? 0 : 1;
      std::string line;
      for (Eigen::Index col = first; col < input->n_columns(); ++col) {
        if (col > first) line += d;
        line += csv_cell(column_name(*input, col), d);
      }
      out << line << '\n';
      const DataMatrix& m = input->data();
      for (Eigen::Index r = 0; r < m.rows(); ++r) {
        if (r % 4096 == 0 && cancelled) throw CancelledException();
        line.clear();
        for (Eigen::Index col = first; col < m.cols(); ++col) {
          if (col > first) line += d;
          line += number_cell(m(r, col));
        }
        out << line << '\n';
      }
      out.flush();
      if (!out) throw ValueError("Writing CSV file '" + c.path + "' failed");
    };
    co_await run_off_loop(std::move(work));
    check_cancellation();

    NodeDict report;
    report["path"] = fs::absolute(path, ec).string();
    report["rows"] = static_cast<std::int64_t>(input->n_designs());
    report["columns"] = static_cast<std::int64_t>(input->n_columns() - (c.include_design_id ? 0 : 1));
    co_return single_output(NodeValue(std::move(report)));
  }
};

TARNOVA_CONFIG_CLASS(CsvExportConfig);
TARNOVA_NODE_CLASS(CsvExportNode);

}  // namespace tarnova::builtin::csv_export
