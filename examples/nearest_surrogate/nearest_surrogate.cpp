// An example surrogate node type: its model family (nearest_family.h) predicts
// the value of the nearest training design. The surrogate base node does
// everything else: data checks, input selection, normalisation, the Surrogate
// output, evaluation and diagnostics endpoints, and the restore after a
// restart; and the declaration below lets a stored surrogate of the family
// predict elsewhere (surrogate_predict, surrogate_optimizer) without a node.
#include "nearest_family.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/plugin.h"

namespace nearest {

struct NearestSurrogateConfig : SurrogateConfigRecord<NearestSurrogateConfig> {
  static const records::RecordDef<NearestSurrogateConfig>& record_def() {
    static const auto def = records::RecordDef<NearestSurrogateConfig>("NearestSurrogateConfig")
                                .base<SurrogateBaseNodeConfig>();
    return def;
  }
};

class NearestSurrogateNode : public SurrogateNode<NearestFamily> {
 public:
  using SurrogateNode::SurrogateNode;
};

TARNOVA_CONFIG_CLASS(NearestSurrogateConfig);
TARNOVA_SURROGATE_NODE_CLASS(NearestSurrogateNode);

}  // namespace nearest
