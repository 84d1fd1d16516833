#pragma once
// One output value of an execution, with its typed metadata and creation
// time; its JSON form is the output record of the node endpoints.
#include <memory>

#include "zalvek_tarnova/nodes/metadata_base.h"
#include "zalvek_tarnova/nodes/value.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/platform/time.h"

namespace tarnova {

struct NodeOutput {
  NodeValue data{};
  std::shared_ptr<const NodeMetadataBase> metadata{};
  TimePoint created_at = now();

  // Published as NodeOutputDataResponse: created_at, has_data, data, metadata.
  static const records::RecordDef<NodeOutput>& record_def();
};

using NodeOutputs = records::OrderedMap<NodeOutput>;

}  // namespace tarnova
