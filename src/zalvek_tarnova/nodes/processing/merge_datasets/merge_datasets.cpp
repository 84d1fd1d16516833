// Merge Datasets: the designs of every connected data set, in connection
// order, under the columns of the first. The inputs must have the same
// parameters, matched by name and role (variable, evaluation with its
// objective and constraint marks, flag); their column order may differ. A
// variable has the same domain in every input; a categorical one's codes are
// taken to the first input's levels, of which each input's must be a part.
#include <map>

#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::merge_datasets {

struct MergeDatasetsConfig : ConfigRecord<MergeDatasetsConfig> {
  bool renumber_designs = false;
  std::string dataset_name = "Merged";

  static const records::RecordDef<MergeDatasetsConfig>& record_def() {
    static const auto def =
        records::RecordDef<MergeDatasetsConfig>("MergeDatasetsConfig", "Designs of several data sets in one")
            .base<NodeConfig>()
            .field("renumber_designs", &MergeDatasetsConfig::renumber_designs,
                   {.description = "Number the merged designs 1..n; without it each design keeps its id, so ids "
                                   "may repeat across inputs"})
            .field("dataset_name", &MergeDatasetsConfig::dataset_name, {.description = "Name of the merged data set"});
    return def;
  }
};

// The marks are part of the text on purpose of matching: an evaluation marked as objective and an
// unmarked one of the same name give different texts, so they do not match.
std::string role_of(const Parameter& p) {
  std::string role(to_string(p.type));
  if (p.is_objective) role += ", objective";
  if (p.is_constraint) role += ", constraint";
  return role;
}

// "name (role)" of each parameter column, in column order.
std::vector<std::string> signature(const DataSet& ds) {
  std::vector<std::string> out;
  // Starts at 1 because column 0 holds the design ids, which belong to no parameter. Entry k of
  // the result therefore describes column k + 1.
  for (std::size_t c = 1; c < ds.column_ids().size(); ++c) {
    const Parameter* p = ds.registry()->get_parameter(ds.column_ids()[c]);
    // A column without a registry entry is described by its id, for example "column 7", and so can
    // match just by that id.
    out.push_back(p ? p->name + " (" + role_of(*p) + ")" : "column " + std::to_string(ds.column_ids()[c]));
  }
  return out;
}

// For each column of the first input, the code in the first's levels of each
// of `ds`'s codes in column `map[k]` (empty where codes stay as they are).
std::vector<std::vector<double>> recoding(const DataSet& first, const DataSet& ds, std::size_t i,
                                          const std::vector<Eigen::Index>& map) {
  std::vector<std::vector<double>> out(map.size());
  for (std::size_t k = 1; k < map.size(); ++k) {
    const Parameter* want = first.registry()->get_parameter(first.column_ids()[k]);
    const Parameter* have = ds.registry()->get_parameter(ds.column_ids()[static_cast<std::size_t>(map[k])]);
    if (!want || !have) continue;
    const VariableDomain a = domain_of(*want), b = domain_of(*have);
    const std::string which = "Variable '" + want->name + "' ";
    if (a.kind != b.kind)
      throw ValueError(which + "is " + std::string(records::to_text(a.kind)) + " in data set 1 and " +
                       std::string(records::to_text(b.kind)) + " in data set " + std::to_string(i + 1));
    if (a.levels == b.levels) continue;
    for (const auto& level : b.levels) {
      const auto code = a.level_code(level);
      if (!code)
        throw ValueError(which + "has the level '" + level + "' in data set " + std::to_string(i + 1) +
                         ", which data set 1 does not have");
      out[k].push_back(static_cast<double>(*code));
    }
  }
  return out;
}

class MergeDatasetsNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"datasets", PortType::list_of(port::DataSet())}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<MergeDatasetsConfig>();
    const NodeValue* v = input_data.find("datasets");
    const NodeList* list = v ? v->as_list() : nullptr;
    std::vector<std::shared_ptr<const DataSet>> inputs;
    if (list)
      for (const auto& e : *list)
        if (auto ds = e.as_dataset()) inputs.push_back(ds);
    if (inputs.empty()) throw ValueError("Input 'datasets' needs at least one data set; connect them");

    const auto& first = *inputs.front();
    const std::vector<std::string> wanted = signature(first);
    // For each input, the column of each of the first's columns.
    std::vector<std::vector<Eigen::Index>> maps;
    std::vector<std::vector<std::vector<double>>> recodes;
    Eigen::Index rows = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::vector<std::string> have = signature(*inputs[i]);
      std::map<std::string, Eigen::Index> where;
      for (std::size_t k = 0; k < have.size(); ++k) where.emplace(have[k], static_cast<Eigen::Index>(k + 1));
      std::vector<std::string> missing, extra;
      std::vector<Eigen::Index> map{0};
      for (const auto& s : wanted) {
        auto it = where.find(s);
        if (it == where.end()) {
          missing.push_back(s);
        } else {
          map.push_back(it->second);
          where.erase(it);
        }
      }
      for (const auto& [s, col] : where) extra.push_back(s);
      if (!missing.empty() || !extra.empty()) {
        std::string msg = "Data set " + std::to_string(i + 1) + " ('" + inputs[i]->name +
                          "') does not match the parameters of data set 1 ('" + first.name + "')";
        if (!missing.empty()) msg += "; it lacks " + join(missing, ", ");
        if (!extra.empty()) msg += "; it has in addition " + join(extra, ", ");
        throw ValueError(msg);
      }
      recodes.push_back(recoding(first, *inputs[i], i, map));
      maps.push_back(std::move(map));
      rows += inputs[i]->n_designs();
    }

    auto work = [inputs, maps, recodes, rows, renumber = c.renumber_designs, cols = first.n_columns()] {
      DataMatrix m(rows, cols);
      Eigen::Index at = 0;
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const DataMatrix& src = inputs[i]->data();
        for (Eigen::Index r = 0; r < src.rows(); ++r, ++at)
          for (Eigen::Index k = 0; k < cols; ++k) {
            double v = src(r, maps[i][static_cast<std::size_t>(k)]);
            const auto& to = recodes[i][static_cast<std::size_t>(k)];
            // A cell that is no code of its level list is kept as it is.
            if (!to.empty() && v >= 0 && v < static_cast<double>(to.size()) && std::trunc(v) == v)
              v = to[static_cast<std::size_t>(v)];
            m(at, k) = v;
          }
      }
      if (renumber)
        for (Eigen::Index r = 0; r < rows; ++r) m(r, 0) = static_cast<double>(r + 1);
      return m;
    };
    DataMatrix m = co_await run_off_loop(std::move(work));
    check_cancellation();
    // The first input's registry, shared unchanged: the merged columns are its columns.
    co_return single_output(std::make_shared<const DataSet>(c.dataset_name, std::move(m), first.column_ids(),
                                                            first.registry()));
  }
};

TARNOVA_CONFIG_CLASS(MergeDatasetsConfig);
TARNOVA_NODE_CLASS(MergeDatasetsNode);

}  // namespace tarnova::builtin::merge_datasets
