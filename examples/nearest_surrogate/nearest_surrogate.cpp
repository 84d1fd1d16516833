// An example surrogate family: the prediction for a design is the target of
// the nearest training design (Euclidean distance in the stored inputs). The
// surrogate base node does everything else: data checks, input selection,
// normalisation, the Surrogate output, evaluation and diagnostics endpoints,
// and the restore after a restart.
#include <cmath>
#include <cstring>
#include <limits>

#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace nearest {

using namespace tarnova;
using namespace tarnova::surrogate_base;

struct NearestSurrogateConfig : SurrogateConfigRecord<NearestSurrogateConfig> {
  static const records::RecordDef<NearestSurrogateConfig>& record_def() {
    static const auto def = records::RecordDef<NearestSurrogateConfig>("NearestSurrogateConfig")
                                .base<SurrogateBaseNodeConfig>();
    return def;
  }
};

struct NearestModel : SurrogateModel {
  DataMatrix X;       // training inputs, one row per design
  Eigen::VectorXd y;  // their targets
};

class NearestSurrogateNode : public SurrogateBaseNode {
 public:
  using SurrogateBaseNode::SurrogateBaseNode;

 protected:
  std::string _get_model_type_identifier() const override { return "nearest"; }

  awaitable<SurrogateModels> _train_models(std::shared_ptr<const DataSet> train, std::shared_ptr<const DataSet>,
                                           std::shared_ptr<const DataSet>) override {
    DataMatrix X = _get_selected_X(*train);
    std::vector<std::int64_t> ids = surrogate_config().evaluation_param_ids;
    // Training is trivial here; a real family does its work on the compute
    // pool like this, checking for cancellation and reporting progress.
    auto work = [X, ids, train](const ComputeContext& context) {
      SurrogateModels models;
      for (std::size_t k = 0; k < ids.size(); ++k) {
        context.check_cancellation();
        auto m = std::make_shared<NearestModel>();
        m->X = X;
        m->y = train->get_parameter_values(ids[k]);
        models.insert_or_assign(ids[k], std::move(m));
        context.update_progress(100.0 * static_cast<double>(k + 1) / static_cast<double>(ids.size()));
      }
      return models;
    };
    SurrogateModels models = co_await run_off_loop(std::move(work));
    co_return models;
  }

  Eigen::VectorXd _predict_single_model(const SurrogateModel& model, const DataMatrix& X,
                                        std::int64_t) const override {
    const auto& m = model_as<NearestModel>(model);
    Eigen::VectorXd out(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      Eigen::Index best = 0;
      (m.X.rowwise() - X.row(r)).rowwise().squaredNorm().minCoeff(&best);
      out(r) = m.y(best);
    }
    return out;
  }

  // Bytes: u32 rows, u32 columns, then the inputs row by row and the targets
  // (native doubles; a production family would fix the byte order).
  std::vector<std::uint8_t> _serialize_model(const SurrogateModel& model) const override {
    const auto& m = model_as<NearestModel>(model);
    const std::uint32_t dims[2] = {static_cast<std::uint32_t>(m.X.rows()), static_cast<std::uint32_t>(m.X.cols())};
    std::vector<std::uint8_t> out(sizeof dims + sizeof(double) * static_cast<std::size_t>(m.X.size() + m.y.size()));
    std::memcpy(out.data(), dims, sizeof dims);
    std::memcpy(out.data() + sizeof dims, m.X.data(), sizeof(double) * static_cast<std::size_t>(m.X.size()));
    std::memcpy(out.data() + sizeof dims + sizeof(double) * static_cast<std::size_t>(m.X.size()), m.y.data(),
                sizeof(double) * static_cast<std::size_t>(m.y.size()));
    return out;
  }

  SurrogateModelPtr _deserialize_model(std::span<const std::uint8_t> data) const override {
    std::uint32_t dims[2];
    if (data.size() < sizeof dims) throw ValueError("Nearest model bytes end early");
    std::memcpy(dims, data.data(), sizeof dims);
    const std::size_t values = static_cast<std::size_t>(dims[0]) * (static_cast<std::size_t>(dims[1]) + 1);
    if ((data.size() - sizeof dims) / sizeof(double) != values || (data.size() - sizeof dims) % sizeof(double))
      throw ValueError("Nearest model bytes do not match their dimensions");
    auto m = std::make_shared<NearestModel>();
    m->X.resize(dims[0], dims[1]);
    m->y.resize(dims[0]);
    std::memcpy(m->X.data(), data.data() + sizeof dims, sizeof(double) * static_cast<std::size_t>(m->X.size()));
    std::memcpy(m->y.data(), data.data() + sizeof dims + sizeof(double) * static_cast<std::size_t>(m->X.size()),
                sizeof(double) * dims[0]);
    return m;
  }
};

TARNOVA_CONFIG_CLASS(NearestSurrogateConfig);
TARNOVA_NODE_CLASS(NearestSurrogateNode);

}  // namespace nearest
