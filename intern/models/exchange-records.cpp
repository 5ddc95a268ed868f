#include "intern/models/exchange-records.h"

namespace lumarest::models {

common::Status DecodeJsonValue(const nlohmann::ordered_json& j, AnyJson& out) {
  out.value = j;
  return {};
}

nlohmann::ordered_json Encode(const AnyJson& v) { return v.value; }

}  // namespace lumarest::models
