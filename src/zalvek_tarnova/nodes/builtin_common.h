#pragma once
// Small helpers shared by the built-in node types. Header-only: every plug-in
// compiles its own copy, so plug-ins stay independent of one another.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/dataset_csv.h"
#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/nodes/workflow_view.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::builtin {

// The role a node gives to a column it creates. Objectives and constraints are
// evaluations with the matching mark.
enum class ColumnRole { EVALUATION, OBJECTIVE, CONSTRAINT, DESIGN_VARIABLE };

}  // namespace tarnova::builtin

template <>
struct tarnova::records::EnumTraits<tarnova::builtin::ColumnRole> {
  static constexpr std::string_view name = "ColumnRole";
  static constexpr std::array values = {
      std::pair{tarnova::builtin::ColumnRole::EVALUATION, std::string_view("evaluation")},
      std::pair{tarnova::builtin::ColumnRole::OBJECTIVE, std::string_view("objective")},
      std::pair{tarnova::builtin::ColumnRole::CONSTRAINT, std::string_view("constraint")},
      std::pair{tarnova::builtin::ColumnRole::DESIGN_VARIABLE, std::string_view("design_variable")},
  };
};

namespace tarnova::builtin {

inline ParameterType parameter_type_of(ColumnRole role) {
  return role == ColumnRole::DESIGN_VARIABLE ? ParameterType::DESIGN_VARIABLE : ParameterType::EVALUATION;
}

inline ParameterArgs parameter_args_of(ColumnRole role) {
  ParameterArgs args;
  args.is_objective = role == ColumnRole::OBJECTIVE;
  args.is_constraint = role == ColumnRole::CONSTRAINT;
  return args;
}

// The data set on an input port; the engine has checked its type already, so
// a missing one means the port was left unconnected.
inline std::shared_ptr<const DataSet> input_dataset(const NodeInputs& inputs, std::string_view key = "dataset") {
  const NodeValue* v = inputs.find(key);
  std::shared_ptr<const DataSet> ds = v ? v->as_dataset() : nullptr;
  if (!ds) throw ValueError("Input '" + std::string(key) + "' needs a data set; connect one");
  return ds;
}

// A data set with the same designs and columns but a registry of its own, so
// that parameters can be added without touching the input's registry.
inline DataSet with_own_registry(const DataSet& input, std::string name) {
  auto registry = std::make_shared<ParameterRegistry>(*input.registry());
  return DataSet(std::move(name), input.data_ptr(), input.column_ids(), std::move(registry), input.description,
                 std::nullopt, std::nullopt, input.normalization_info);
}

// Column index of the first column whose parameter is named `name`, or -1.
inline Eigen::Index column_named(const DataSet& ds, std::string_view name) {
  const auto& ids = ds.column_ids();
  for (std::size_t c = 1; c < ids.size(); ++c) {
    const Parameter* p = ds.registry()->get_parameter(ids[c]);
    if (p && p->name == name) return static_cast<Eigen::Index>(c);
  }
  return -1;
}

inline std::string column_name(const DataSet& ds, Eigen::Index col) { return dataset_column_name(ds, col); }

inline std::string join(const std::vector<std::string>& parts, std::string_view sep = "; ") {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The base of the built-in node types. Every field of their configurations
// beyond the common ones (name, description, cache and auto-execute switches)
// changes what the node computes, so a change to any of them invalidates the
// node and, through the engine, everything downstream.
class BuiltinNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;

 protected:
  std::set<std::string> _invalidating_fields() const override {
    std::set<std::string> fields;
    for (const auto& kv : get_cache_relevant_config()) fields.emplace(kv.key());
    return fields;
  }
};

// A seeded generator whose streams are the same on every platform: the
// standard distributions are not, so draws are derived from the raw engine.
class Random {
 public:
  explicit Random(std::int64_t seed) : engine_(static_cast<std::uint64_t>(seed)) {}
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  // Uniform in [0, n), n > 0, without modulo bias.
  std::uint64_t below(std::uint64_t n) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    std::uint64_t r;
    do r = engine_();
    while (r >= limit);
    return r % n;
  }
  template <class T>
  void shuffle(std::vector<T>& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(i)]);
  }

 private:
  std::mt19937_64 engine_;
};

// The positions of the named columns, or of every column but the design ids
// when no names are given; names the data set lacks fail together.
inline std::vector<Eigen::Index> columns_or_all(const DataSet& ds, const std::vector<std::string>& names) {
  std::vector<Eigen::Index> cols;
  if (names.empty()) {
    for (Eigen::Index col = 1; col < ds.n_columns(); ++col) cols.push_back(col);
    return cols;
  }
  std::vector<std::string> missing;
  for (const auto& name : names) {
    const Eigen::Index col = column_named(ds, name);
    if (col < 0)
      missing.push_back("'" + name + "'");
    else
      cols.push_back(col);
  }
  if (!missing.empty()) throw ValueError("Columns not in the data set: " + join(missing, ", "));
  return cols;
}

// The parameter names of the data set that the node's input `key` will get,
// known once its source has run; otherwise the message says why not.
struct InputColumnNames {
  bool known = false;
  std::vector<std::string> names;
  std::string message;
  std::map<std::string, std::vector<std::string>> levels{};  // of the categorical columns, by name
};
inline InputColumnNames input_column_names(const WorkflowNode& node, const WorkflowView& workflow,
                                           const std::string& key = "dataset") {
  const auto* sources = node.inputs.find(key);
  if (!sources || sources->empty()) return {false, {}, "Nothing is connected to '" + key + "': names are not checked"};
  const WorkflowNode* source = workflow.find_node(sources->front().source_node_id);
  if (!source) return {false, {}, "The connected node is no longer in the workflow"};
  const NodeOutput* out = source->outputs.find(sources->front().output_key);
  auto ds = out ? out->data.as_dataset() : nullptr;
  if (!ds) return {false, {}, "'" + source->config->name + "' has not run yet: names are checked once it has"};
  InputColumnNames r{true, {}, "Columns of '" + source->config->name + "'"};
  for (Eigen::Index c = 1; c < ds->n_columns(); ++c) {
    r.names.push_back(column_name(*ds, c));
    const Parameter* p = ds->registry()->get_parameter(ds->column_ids()[static_cast<std::size_t>(c)]);
    try {
      if (p && !domain_of(*p).levels.empty()) r.levels.emplace(p->name, domain_of(*p).levels);
    } catch (const ValueError&) {
      // Metadata that is no domain: a plain column.
    }
  }
  return r;
}

inline NodeOutputs single_output(NodeValue value, std::string key = "output") {
  NodeOutputs out;
  out[key] = NodeOutput{.data = std::move(value)};
  return out;
}

// Field rules.
// A number as people write it: "0.5", "10", "1e+20".
inline std::string num_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

inline bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Empty values of required fields (an empty text, list or object) are what
// the catalogue fills in when it builds a throwaway node to read the port
// types, so construction accepts them and the node refuses them when it runs.
// Values that are wrong in themselves are refused at construction.
inline void refuse_blank_text(const std::string& s, std::string_view what) {
  if (!s.empty() && blank(s)) throw ValueError(std::string(what) + " must not be blank");
}
inline void require_text(const std::string& s, std::string_view what) {
  if (blank(s)) throw ValueError(std::string(what) + " must not be empty");
}

// The system reads a path up to its first NUL: the file opened would not be
// the one named.
inline void refuse_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw ValueError("Path must not contain a NUL character");
}

// Files.
// An open file descriptor, closed when the handle goes.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; false when closing reports an error (written data lost).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

inline std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISLNK(mode)) return "symbolic link";
  return "special file";
}

// The nodes read and write regular files only: a device or a pipe may block
// a compute thread for good or never end.
inline ValueError not_a_regular_file(const std::string& path, mode_t mode) {
  return ValueError("'" + path + "' is not a regular file (" + file_kind(mode) + ")");
}

// Clears O_NONBLOCK, with which a file was opened so that opening could not
// block; false on failure.
inline bool make_blocking(const FileHandle& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Checks a cancel flag once per `step` units of work (bytes, cells) counted
// by the caller, so that a loop checks it as often on a few long lines as on
// many short ones.
class CancelCheck {
 public:
  CancelCheck(const std::atomic<bool>& cancelled, std::uint64_t step) : cancelled_(cancelled), step_(step) {}
  void operator()(std::uint64_t work = 1) {
    done_ += work;
    if (done_ < next_) return;
    next_ = done_ + step_;
    if (cancelled_.load(std::memory_order_relaxed)) throw CancelledException();
  }

 private:
  const std::atomic<bool>& cancelled_;
  std::uint64_t step_;
  std::uint64_t done_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace tarnova::builtin

namespace tarnova::builtin {

// Bounds of one variable.
struct VariableBounds {
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  static const records::RecordDef<VariableBounds>& record_def() {
    static const auto def = records::RecordDef<VariableBounds>("VariableBounds", "Bounds of a design variable")
                                .field("lower_bound", &VariableBounds::lower_bound, {.description = "Smallest value"})
                                .field("upper_bound", &VariableBounds::upper_bound, {.description = "Largest value"})
                                .extra(records::Extra::Forbid);
    return def;
  }
};

inline void check_bounds_map(const records::OrderedMap<VariableBounds>& bounds) {
  for (const auto& [name, b] : bounds)
    if (b.lower_bound && b.upper_bound && !(*b.lower_bound <= *b.upper_bound))
      throw ValueError("Bounds of '" + name + "': lower bound " + num_text(*b.lower_bound) +
                       " is above upper bound " + num_text(*b.upper_bound));
}

// A number cell as people write it: surrounding blanks ignored, an optional
// sign, decimal or exponent form, nan and inf in any case. nullopt when the
// text is something else.
inline std::optional<double> read_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  double v = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow to infinity, underflow to zero, as the C library reads them.
    v = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Whether a name matches a pattern with '*' (any run) and '?' (one character).
inline bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tarnova::builtin
