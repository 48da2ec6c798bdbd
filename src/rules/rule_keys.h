// The rule-key schema shared by the check store, the state store and every tool: rule
// keys are "logquery:<name>", and a tracked object's id begins with its rule key
// ("<rule key>:<host>:<object>").
#pragma once

namespace rookwatchd {

inline constexpr const char* kRuleKeyPrefix = "logquery";

}  // namespace rookwatchd
