// CSV Export: a data set to a CSV file, design ids first, a header of
// parameter names, NaN as an empty cell, a categorical variable's level names
// in its cells. Refuses to replace an existing file
// unless told to; reports what it wrote.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "zalvek_tarnova/models/dataset_csv.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::csv_export {

struct CsvExportConfig : ConfigRecord<CsvExportConfig> {
  std::string path;
  std::string delimiter = ",";
  bool overwrite = false;
  bool include_design_id = true;

  // A cached result would skip writing the file.
  CsvExportConfig() { cache_enabled = false; }

  static const records::RecordDef<CsvExportConfig>& record_def() {
    static const auto def =
        records::RecordDef<CsvExportConfig>("CsvExportConfig", "A data set written to a CSV file")
            .base<NodeConfig>()
            .field("path", &CsvExportConfig::path,
                   {.required = true,
                    .description = "Path of the CSV file on the machine running the service; its directory must exist",
                    .rules = {[](const std::string& p) {
                      refuse_blank_text(p, "Path");
                      refuse_nul(p);
                    }}})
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

// A link at the target, or at any directory on the way to it, would have the
// export write wherever the link points.
ValueError refused_link(const std::string& path) {
  return ValueError("'" + path + "' is a symbolic link; the export does not follow links");
}
ValueError refused_directory_link(const std::string& directory, const std::string& path) {
  return ValueError("'" + directory + "' (a directory of '" + path + "') is a symbolic link; the export does not "
                    "follow links");
}

// The directory that holds the export file, and the file's name in it ("."
// for a path that ends with '/').
struct ExportPlace {
  FileHandle dir;
  std::string name;
};

// Opens the directories of `path` one by one from the root, or the working
// directory for a relative path, none of them through a link: the system's own
// walk would follow a link at any of them. Directories are only looked up
// through (O_PATH), so search permission suffices, as for an ordinary open.
ExportPlace open_export_place(const std::string& path) {
  const int dir_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::optional<FileHandle> dir;
  dir.emplace(::open(path.starts_with('/') ? "/" : ".", dir_flags));
  if (!*dir) throw ValueError("Cannot write CSV file '" + path + "': " + std::strerror(errno));
  const std::size_t last_slash = path.rfind('/');
  const std::size_t names_end = last_slash == std::string::npos ? 0 : last_slash;
  for (std::size_t pos = 0; pos < names_end;) {
    const std::size_t slash = path.find('/', pos);
    const std::string component = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty()) continue;  // the root, or "//"
    FileHandle next(::openat(dir->get(), component.c_str(), dir_flags));
    if (!next) {
      const int error = errno;
      struct stat st {};
      if (::fstatat(dir->get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw refused_directory_link(path.substr(0, slash), path);
      if (error == ENOENT || error == ENOTDIR)
        throw ValueError("Directory '" + std::filesystem::path(path).parent_path().string() +
                         "' of the export file does not exist");
      throw ValueError("Cannot write CSV file '" + path + "': " + std::strerror(error));
    }
    dir.emplace(std::move(next));
  }
  std::string name = last_slash == std::string::npos ? path : path.substr(last_slash + 1);
  if (name.empty()) name = ".";
  return {std::move(*dir), std::move(name)};
}

// The export file, created or (when `overwrite`) emptied. Never through a
// link, never over an existing file unless told, never into anything but a
// regular file; opening does not block on a pipe. The flags make each of these
// hold at the moment of opening, whatever the checks before saw.
FileHandle open_export_file(const std::string& path, bool overwrite) {
  const ExportPlace place = open_export_place(path);
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  FileHandle fd(::openat(place.dir.get(), place.name.c_str(), flags, 0644));
  if (!fd) {
    const int error = errno;
    struct stat st {};
    const bool found = ::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (error == ELOOP || (found && S_ISLNK(st.st_mode))) throw refused_link(path);
    if (error == EEXIST) throw ValueError("File '" + path + "' exists; set overwrite to replace it");
    if (found && !S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
    throw ValueError("Cannot write CSV file '" + path + "': " + std::strerror(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !make_blocking(fd)) throw ValueError("Cannot write CSV file '" + path + "'");
  if (!S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
  return fd;
}

void write_all(const FileHandle& fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ValueError("Writing CSV file '" + path + "' failed: " + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class CsvExportNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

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
    // The same refusals as opening gives, before any work.
    {
      const ExportPlace place = open_export_place(c.path);
      struct stat st {};
      if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw refused_link(c.path);
        if (!c.overwrite) throw ValueError("File '" + c.path + "' exists; set overwrite to replace it");
        if (!S_ISREG(st.st_mode)) throw not_a_regular_file(c.path, st.st_mode);
      }
    }

    update_progress(0.0, "Writing CSV");
    auto work = [input, c](const std::atomic<bool>& cancelled) {
      FileHandle out = open_export_file(c.path, c.overwrite);
      DataSetCsvWriter csv(input, {.delimiter = c.delimiter[0], .include_design_id = c.include_design_id});
      std::string text;
      for (bool done = false; !done;) {
        if (cancelled.load(std::memory_order_relaxed)) throw CancelledException();
        done = csv.write_some(text, 1u << 20);
        write_all(out, text, c.path);
        text.clear();
      }
      if (!out.close()) throw ValueError("Writing CSV file '" + c.path + "' failed: " + std::strerror(errno));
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
