#pragma once
// The workflows' versions: in memory per workflow, oldest first, and with
// persistence on written through to the `workflow_versions` table, whose rows
// of a workflow are read on its first use after a restart and go with the
// workflow's row when it is deleted.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zalvek_tarnova/workflow/history.h"

namespace tarnova {

class WorkflowVersionStorage : public VersionStore {
 public:
  WorkflowVersionStorage();

  awaitable<std::vector<VersionPtr>> versions(const std::string& workflow_id) override;
  awaitable<std::int64_t> add_version(const std::string& workflow_id, WorkflowVersion version,
                                      std::size_t keep) override;
  awaitable<void> delete_versions(const std::string& workflow_id) override;
  bool persistence_enabled() const { return persistence_enabled_; }

 private:
  awaitable<std::deque<VersionPtr>*> loaded(const std::string& workflow_id);
  std::map<std::string, std::deque<VersionPtr>> by_workflow_;
  bool persistence_enabled_;
};

}  // namespace tarnova
