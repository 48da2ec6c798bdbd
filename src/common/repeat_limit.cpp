/*
 * Tallies repeated log events by kind and turns those past the shown limit into closing lines.
 * note() finds or adds a kind's entry and decides whether the caller logs; take_summaries() later
 * drains the same entries. RepeatRun drives one RepeatLimit by elapsed time, and its zero count_
 * marks that no run is on.
 */
#include "common/repeat_limit.h"

#include <algorithm>
#include <utility>

namespace rookwatchd {

RepeatLimit::RepeatLimit(std::size_t shown) : shown_(std::max<std::size_t>(shown, 1)) {}

RepeatLimit::Entry* RepeatLimit::find(std::string_view many) {
  for (Entry& e : entries_) {
    if (e.kind.many == many) return &e;
  }
  return nullptr;
}

const RepeatLimit::Entry* RepeatLimit::find(std::string_view many) const {
  for (const Entry& e : entries_) {
    if (e.kind.many == many) return &e;
  }
  return nullptr;
}

bool RepeatLimit::note(const RepeatKind& kind) {
  Entry* entry = find(kind.many);
  if (entry == nullptr) entry = &entries_.emplace_back(Entry{kind});
  // With shown_ 10, the tenth occurrence still returns true; the eleventh makes unlogged 1.
  if (++entry->total <= shown_) return true;
  ++entry->unlogged;
  return false;
}

std::size_t RepeatLimit::count(const RepeatKind& kind) const {
  const Entry* entry = find(kind.many);
  return entry == nullptr ? 0 : entry->total;
}

std::size_t RepeatLimit::unlogged(const RepeatKind& kind) const {
  const Entry* entry = find(kind.many);
  return entry == nullptr ? 0 : entry->unlogged;
}

bool RepeatLimit::has_unlogged() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return e.unlogged > 0; });
}

std::vector<RepeatSummary> RepeatLimit::take_summaries() {
  std::vector<RepeatSummary> summaries;
  for (Entry& e : entries_) {
    if (e.unlogged == 0) continue;
    std::string line = "... and " + count_text(e.unlogged) + " more ";
    line += e.unlogged == 1 ? e.kind.one : e.kind.many;
    summaries.push_back(RepeatSummary{e.kind.level, std::move(line), e.unlogged, e.total});
    // total stays, so later occurrences remain past shown_ and are only counted.
    e.unlogged = 0;
  }
  return summaries;
}

void RepeatLimit::log_summaries(spdlog::logger& logger) {
  for (const RepeatSummary& s : take_summaries()) logger.log(s.level, s.line);
}

void RepeatLimit::reset() { entries_.clear(); }

RepeatRun::RepeatRun(std::chrono::milliseconds every, std::size_t shown)
    : every_(every), limit_(shown) {}

bool RepeatRun::note(const RepeatKind& kind) {
  if (count_++ == 0) summed_at_ = Clock::now();
  return limit_.note(kind);
}

std::vector<RepeatSummary> RepeatRun::due(bool ended) {
  std::vector<RepeatSummary> summaries;
  if (limit_.has_unlogged()) {
    const auto now = Clock::now();
    // Returning before summed_at_ moves keeps the counts and the interval's start for a later
    // call.
    if (!ended && now - summed_at_ < every_) return summaries;
    summed_at_ = now;
    summaries = limit_.take_summaries();
  }
  // Outside the check above, so a run whose events were all shown is also cleared.
  if (ended) {
    limit_.reset();
    count_ = 0;
  }
  return summaries;
}

std::string count_text(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: in 49690 at i = 2, giving 49,690.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace rookwatchd
