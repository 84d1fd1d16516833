#pragma once
// The service's own answers: the root, health, readiness and shutdown. Each
// is declared once here and written from that declaration, so the published
// document says exactly what the answer holds.
#include <cstdint>
#include <optional>
#include <string>

#include "zalvek_tarnova/platform/records.h"

namespace tarnova::api {

struct RootResponse {
  std::string message;
  std::optional<std::string> docs;   // development mode only
  std::optional<std::string> redoc;  // development mode only
  static const records::RecordDef<RootResponse>& record_def();
};

struct NodeCounts {
  std::int64_t total = 0;
  records::OrderedMap<std::int64_t> by_group;
  static const records::RecordDef<NodeCounts>& record_def();
};

struct HealthResponse {
  std::string status;  // "healthy" or "initializing"
  bool ready = false;
  NodeCounts nodes;
  std::optional<std::string> degraded;  // present only while it applies
  static const records::RecordDef<HealthResponse>& record_def();
};

struct ReadyResponse {
  bool ready = false;
  std::int64_t nodes_initialized = 0;
  static const records::RecordDef<ReadyResponse>& record_def();
};

struct ShutdownResponse {
  std::string message;
  static const records::RecordDef<ShutdownResponse>& record_def();
};

}  // namespace tarnova::api
