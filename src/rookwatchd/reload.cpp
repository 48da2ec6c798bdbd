/*
 * Rereads the configuration on request and sorts the differences into what applies now, the log
 * threshold, and what must wait for a restart of the threads. reload() compares each valid
 * document with the running one and keeps it with the names of its waiting members; started() then
 * makes the restarted document the new baseline. A refused document leaves the running one in
 * force.
 */
#include "rookwatchd/reload.h"

#include <fmt/format.h>

#include <utility>

#include "common/errors.h"

namespace rookwatchd {
namespace {

// The result refers into `object` or to a shared null, so `object` must outlive it. An absent
// member and a stored null look the same to the caller.
const Value& member_or_null(const Value& object, const std::string& name) {
  static const Value kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> changed_members(const Value& before, const Value& after) {
  std::vector<std::string> changed;
  const auto compare_section = [&](const std::string& section) {
    const Value& a = member_or_null(before, section);
    const Value& b = member_or_null(after, section);
    if (a == b) return;
    // A section that is absent or not a mapping on one side has no members to compare, so it is
    // named whole.
    if (!a.is_object() || !b.is_object()) {
      changed.push_back(section);
      return;
    }
    // With check_interval 60 before and 30 after in section tuning, this adds
    // "tuning.check_interval".
    for (const auto& [name, value] : b.items()) {
      if (member_or_null(a, name) != value) changed.push_back(section + "." += name);
    }
    for (const auto& [name, value] : a.items()) {
      if (!b.contains(name)) changed.push_back(section + "." += name);
    }
  };
  if (after.is_object()) {
    for (const auto& [section, value] : after.items()) compare_section(section);
  }
  if (before.is_object()) {
    for (const auto& [section, value] : before.items()) {
      // Sections present in both were compared above; skipping them here keeps a name from being
      // listed twice.
      if (!after.is_object() || !after.contains(section)) compare_section(section);
    }
  }
  return changed;
}

// last_ copies the member running_, not the parameter, which has been moved from by then; running_
// must stay declared before last_.
ConfigReloader::ConfigReloader(std::string path, Value running, Logger logger, EnvLookup env)
    : path_(std::move(path)),
      running_(std::move(running)),
      last_(running_),
      logger_(std::move(logger)),
      env_(std::move(env)) {}

void ConfigReloader::reload() {
  logger_->info("SIGHUP: reloading the configuration from {}", path_);
  Value document;
  std::string level_problem;
  spdlog::level::level_enum level = spdlog::level::info;
  try {
    // Results go into locals, so a StartupError from any of the three calls leaves the logger's
    // threshold untouched.
    document = load_config_document(path_, env_);
    check_alerting_credentials(document);
    level = log_threshold(document, env_, &level_problem);
  } catch (const StartupError& e) {
    logger_->error("Configuration reload refused, the running configuration stays: {}", e.what());
    // A valid file read before this one no longer waits either: the running one stays.
    last_ = running_;
    waiting_.clear();
    return;
  }
  if (!level_problem.empty()) logger_->warn("{}", level_problem);
  std::vector<std::string> applied;
  // Compared with the logger's actual level, not with the running document, which may still hold
  // an older threshold after an earlier reload.
  const bool new_level = logger_->level() != level;
  if (new_level) {
    applied.push_back(fmt::format("the log threshold {}", spdlog::level::to_string_view(level)));
  }
  // Against the start-up document: a member changed back to its start-up value no longer
  // waits for a restart.
  std::vector<std::string> later = changed_members(running_, document);
  std::erase(later, "logging.level");
  // The bare section name appears when only one of the documents has a logging mapping.
  std::erase(later, "logging");
  last_ = std::move(document);
  waiting_ = later;
  logger_->info(
      "Configuration reloaded: {}; {}",
      applied.empty() ? "nothing to apply now" : "applied " + joined(applied),
      later.empty() ? "nothing else changed" : "takes effect at the next pass: " + joined(later));
  // Last, so that the line above shows whatever the new threshold.
  if (new_level) logger_->set_level(level);
}

// Taken by value, so passing pending_document(), a reference to last_, is fine: the copy exists
// before last_ is overwritten.
void ConfigReloader::started(Value document) {
  running_ = std::move(document);
  last_ = running_;
  waiting_.clear();
}

}  // namespace rookwatchd
