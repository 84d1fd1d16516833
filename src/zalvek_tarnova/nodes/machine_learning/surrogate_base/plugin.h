#pragma once
// Declaring a surrogate node type in a plug-in: TARNOVA_SURROGATE_NODE_CLASS
// declares the node class as TARNOVA_NODE_CLASS does and enters its model
// family in the family table, so that a stored surrogate of the family
// predicts (surrogate_predict, surrogate_optimizer, ...) without a node.
//
//   class FitNode : public SurrogateNode<FitFamily> { ... };
//   TARNOVA_SURROGATE_NODE_CLASS(FitNode);
#include <string_view>

#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"
#include "zalvek_tarnova/nodes/plugin.h"

namespace tarnova::surrogate_base {

// `N` offers its family as `static ModelFamilyPtr model_family()` (as
// SurrogateNode<Family> does).
template <class N>
bool declare_surrogate_node_class(std::string_view name) {
  static_assert(std::is_base_of_v<SurrogateBaseNode, N>,
                "TARNOVA_SURROGATE_NODE_CLASS needs a class derived from SurrogateBaseNode");
  declare_model_family(node_class<N>(plugin::bare_name(name)), N::model_family());
  return true;
}

}  // namespace tarnova::surrogate_base

#define TARNOVA_SURROGATE_NODE_CLASS(Cls)                                             \
  TARNOVA_NODE_CLASS(Cls);                                                            \
  [[maybe_unused]] static const bool TARNOVA_PLUGIN_CONCAT(tarnova_model_family_,    \
                                                           __COUNTER__) =            \
      ::tarnova::surrogate_base::declare_surrogate_node_class<Cls>(#Cls)
