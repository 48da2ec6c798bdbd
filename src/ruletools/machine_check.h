// check-rules' findings on the alert state machine's members (evaluation/alert_machine.h):
// what the daemon would refuse (a member of the wrong kind or range: the rule's runs fail)
// as errors, and relations that make a member pointless or a threshold never reached as
// warnings. The members' kinds are checked by the generic table checks too; the
// templates messages.absent and messages.flapping by the template checks. Pure.
#pragma once

#include <vector>

#include "common/value.h"
#include "ruletools/rule_check.h"

namespace rookwatchd::tools {

std::vector<Finding> machine_findings(const Value& rule, bool aggregate);

}  // namespace rookwatchd::tools
