// Record values: rule definitions, result records, state records, request bodies and
// responses are all held as one JSON-like type whose mappings keep insertion order.
#pragma once

#include <nlohmann/json.hpp>

namespace rookwatchd {

using Value = nlohmann::ordered_json;

}  // namespace rookwatchd
