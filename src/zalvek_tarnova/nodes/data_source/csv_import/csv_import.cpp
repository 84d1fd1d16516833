// CSV Import: a data set from CSV with a header row. The configuration says
// which column holds the design ids and which columns are variables,
// objectives and constraints; every other column is an evaluation.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "csv_table.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/platform/environment.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::csv_import {

// The largest file read unless TARNOVA_MAX_IMPORT_BYTES says otherwise.
constexpr std::uint64_t kDefaultMaxImportBytes = std::uint64_t{4} << 30;

// The contents of a CSV file of at most `limit` bytes. Opening does not block
// (a pipe without a writer would hold a compute thread for good), and the
// kind of file is checked on the open descriptor, after links are resolved,
// so that it cannot change between the check and the read.
std::string read_file(const std::string& path, std::uint64_t limit, const std::atomic<bool>& cancelled) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    // A socket cannot be opened at all; say what it is rather than that it failed.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
    throw ValueError("Cannot open CSV file '" + path + "'");
  }
  if (::fstat(fd.get(), &st) != 0) throw ValueError("Cannot open CSV file '" + path + "'");
  if (!S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit)
    throw ValueError("CSV file '" + path + "' has " + std::to_string(size) + " bytes, more than " + limit_text(limit));
  if (!make_blocking(fd)) throw ValueError("Cannot open CSV file '" + path + "'");

  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  std::vector<char> chunk(4u << 20);
  for (;;) {
    if (cancelled) throw CancelledException();
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ValueError("Reading CSV file '" + path + "' failed: " + std::strerror(errno));
    if (n == 0) return text;
    if (text.size() + static_cast<std::uint64_t>(n) > limit)
      throw ValueError("CSV file '" + path + "' grew past " + limit_text(limit) + " while being read");
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

class CsvImportNode : public BuiltinNode {
 public:
  CsvImportNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
      : BuiltinNode(std::move(id), std::move(cfg), std::move(wf)) {
    config_as<CsvImportConfig>().check();
  }

  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<CsvImportConfig>();
    c.check();
    if (!c.path && !c.text) throw ValueError("Give either 'path' (a CSV file) or 'text' (inline CSV)");
    const std::uint64_t limit =
        c.path ? byte_count_from_env("TARNOVA_MAX_IMPORT_BYTES").value_or(kDefaultMaxImportBytes) : 0;
    const std::uint64_t max_field =
        byte_count_from_env("TARNOVA_MAX_CSV_FIELD_BYTES").value_or(kDefaultMaxFieldBytes);
    update_progress(0.0, "Reading CSV");
    auto work = [c, limit, max_field](const std::atomic<bool>& cancelled) {
      std::string text;
      std::string name = c.dataset_name.value_or("CSV data");
      if (c.path) {
        text = read_file(*c.path, limit, cancelled);
        if (!c.dataset_name) name = std::filesystem::path(*c.path).stem().string();
      } else {
        text = *c.text;
      }
      return parse_csv(c, text, name, max_field, cancelled);
    };
    DataSet ds = co_await run_off_loop(std::move(work));
    check_cancellation();
    co_return single_output(std::make_shared<const DataSet>(std::move(ds)));
  }
};

TARNOVA_CONFIG_CLASS(CsvImportConfig);
TARNOVA_NODE_CLASS(CsvImportNode);

}  // namespace tarnova::builtin::csv_import
