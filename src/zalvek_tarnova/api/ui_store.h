#pragma once
// Records of the UI store endpoints.
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/records.h"

namespace tarnova::api {

struct UIDataRequest {
  std::string data;  // a JSON text, stored verbatim
  static const records::RecordDef<UIDataRequest>& record_def();
};

struct UIDataResponse {
  std::string key;
  std::string data;
  static const records::RecordDef<UIDataResponse>& record_def();
};

struct UIKeysResponse {
  std::vector<std::string> keys;
  static const records::RecordDef<UIKeysResponse>& record_def();
};

}  // namespace tarnova::api
