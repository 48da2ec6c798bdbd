// The runs hash in memory: entries read back as written, entries that are not, the merge
// with the process's own runs, and what the writer sets and removes pass after pass (a
// DictionaryStore keeps the hash as a value, as KeyValueStore's own hash operations do).
#include "scheduling/runs_hash.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "daemon_harness.h"
#include "stores/store_dictionary.h"

namespace rookwatchd {
namespace {

using status::RuleRun;
using status::RunOutcome;

RuleRun run(const std::string& key, RunOutcome outcome, double started, std::string cause = "",
            std::optional<long long> results = std::nullopt) {
  RuleRun r;
  r.rule_key = key;
  r.outcome = outcome;
  r.started = started;
  r.seconds = 0.25;
  r.cause = std::move(cause);
  r.results = results;
  return r;
}

TEST(RunsHashEntry, ReadsBackWhatIsWritten) {
  RuleRun failed = run("logquery:a", RunOutcome::kError, 1798904073.5,
                       "search answered 404: {\"error\": \"no index \\u00fc\"}\nsecond line");
  failed.rule_name = "API errors ü";
  const RuleRun ok = run("logquery:b", RunOutcome::kOk, 1798904000, "", 12);
  const RuleRun timeout = run("logquery:c", RunOutcome::kTimeout, 1, "the search timed out");
  for (const RuleRun& r : {failed, ok, timeout}) {
    const std::string text = run_entry_text(r);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    const RuleRun back = run_of_entry(r.rule_key, text);
    EXPECT_EQ(back.rule_key, r.rule_key);
    EXPECT_EQ(back.rule_name, r.rule_name);
    EXPECT_EQ(back.outcome, r.outcome);
    EXPECT_DOUBLE_EQ(back.started, r.started);
    EXPECT_DOUBLE_EQ(back.seconds, r.seconds);
    EXPECT_EQ(back.results, r.results);
    EXPECT_EQ(back.cause, r.cause);
  }
  EXPECT_EQ(run_entry_text(ok),
            R"({"outcome": "ok", "time": 1798904000.0, "seconds": 0.25, "results": 12})");
}

TEST(RunsHashEntry, UnreadableEntriesSayWhy) {
  const std::map<std::string, std::string> cases = {
      {"x", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"time": 1})", "no text \"outcome\""},
      {R"({"outcome": "great", "time": 1})", "outcome \"great\" is none of"},
      {R"({"outcome": "ok", "time": "now"})", "no number \"time\""},
  };
  for (const auto& [text, why] : cases) {
    try {
      run_of_entry("logquery:k", text);
      ADD_FAILURE() << text << " was read";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << text << ": " << e.what();
    }
  }
}

// The later run of a rule wins, whichever list holds it; rules of either list all show.
TEST(RunsHash, LatestRunsTakeTheLaterOfRecordedAndOwn) {
  const std::vector<RuleRun> recorded = {run("logquery:a", RunOutcome::kError, 100, "old"),
                                         run("logquery:b", RunOutcome::kOk, 300),
                                         run("logquery:elsewhere", RunOutcome::kTimeout, 50)};
  const std::vector<RuleRun> own = {run("logquery:a", RunOutcome::kOk, 200),
                                    run("logquery:b", RunOutcome::kFailed, 250, "stale"),
                                    run("logquery:new", RunOutcome::kOk, 10)};
  const std::vector<RuleRun> latest = latest_runs(recorded, own);
  std::vector<std::pair<std::string, double>> seen;
  for (const RuleRun& r : latest) seen.emplace_back(r.rule_key, r.started);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"logquery:a", 200},
                                                               {"logquery:b", 300},
                                                               {"logquery:elsewhere", 50},
                                                               {"logquery:new", 10}}));
}

struct Writer {
  testing::LoggedConfig h;
  DictionaryStore* store = nullptr;
  std::unique_ptr<RunsHashWriter> writer;

  Writer() {
    auto owned = std::make_unique<DictionaryStore>("st");
    store = owned.get();
    writer = std::make_unique<RunsHashWriter>(h.config, std::move(owned));
  }
  // Field -> outcome, as the hash holds them now.
  std::map<std::string, std::string> hash() {
    std::map<std::string, std::string> out;
    for (const auto& [key, text] : store->hash_fields(kRunsHashName)) {
      out[key] = status::outcome_name(run_of_entry(key, text).outcome);
    }
    return out;
  }
  void ended(const std::string& key, RunOutcome outcome) {
    h.config.run_log.finished(run(key, outcome, 1000));
  }
};

// What a pass writes: the runs that ended since the last one; a rule the last listing
// named and this one does not leaves the hash and the process's log, and so does a run
// that outlived its rule. Without a whole listing nothing counts as removed.
TEST(RunsHashWriter, SetsEndedRunsAndRemovesRulesThatLeft) {
  Writer w;
  w.writer->write(nullptr);  // nothing ended: nothing written
  EXPECT_FALSE(w.store->exists(kRunsHashName));

  w.ended("logquery:a", RunOutcome::kOk);
  w.ended("logquery:b", RunOutcome::kError);
  std::vector<std::string> listed = {"logquery:a", "logquery:b", "logquery:c"};
  w.writer->write(&listed);
  EXPECT_EQ(w.hash(),
            (std::map<std::string, std::string>{{"logquery:a", "ok"}, {"logquery:b", "error"}}));

  // b leaves while a run of it is still going; the run ends after.
  w.ended("logquery:c", RunOutcome::kTimeout);
  w.ended("logquery:b", RunOutcome::kOk);
  listed = {"logquery:a", "logquery:c"};
  w.writer->write(&listed);
  EXPECT_EQ(w.hash(),
            (std::map<std::string, std::string>{{"logquery:a", "ok"}, {"logquery:c", "timeout"}}));
  for (const RuleRun& r : w.h.config.run_log.last_runs()) EXPECT_NE(r.rule_key, "logquery:b");

  // A pass whose listing failed removes nothing, even of a rule it last saw.
  w.ended("logquery:a", RunOutcome::kFailed);
  w.writer->write(nullptr);
  EXPECT_EQ(w.hash(), (std::map<std::string, std::string>{{"logquery:a", "failed"},
                                                          {"logquery:c", "timeout"}}));
  // The next whole listing catches up: c left while the listing failed.
  listed = {"logquery:a"};
  w.writer->write(&listed);
  EXPECT_EQ(w.hash(), (std::map<std::string, std::string>{{"logquery:a", "failed"}}));
  EXPECT_TRUE(w.h.warnings().empty());
}

// A write that fails is one WARNING for the whole episode and counts as a state-store
// failure; its runs and removals wait, and the first write that works has them all.
TEST(RunsHashWriter, AFailedWriteIsOneWarningAndItsRunsWaitForTheNextPass) {
  Writer w;
  std::vector<std::string> listed = {"logquery:a", "logquery:b"};
  w.ended("logquery:a", RunOutcome::kOk);
  w.ended("logquery:b", RunOutcome::kOk);
  w.writer->write(&listed);
  w.store->set(kRunsHashName, Value(7));  // not a hash: every write is refused

  w.ended("logquery:a", RunOutcome::kError);
  listed = {"logquery:a"};
  w.writer->write(&listed);
  w.ended("logquery:a", RunOutcome::kTimeout);
  w.writer->write(&listed);
  w.writer->write(&listed);
  const std::vector<std::string> warnings = w.h.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Cannot write the runs hash st:runs, retrying at every pass: "
                             "the value under runs is not a hash"),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(w.h.config.metrics.state_store_failures.value(), 3);

  // Writable again, and still holding b, which left during the episode.
  w.store->set(kRunsHashName,
               Value{{"logquery:b", run_entry_text(run("logquery:b", RunOutcome::kOk, 1))}});
  w.writer->write(&listed);
  EXPECT_EQ(w.hash(), (std::map<std::string, std::string>{{"logquery:a", "timeout"}}));
  EXPECT_EQ(w.h.sink->lines_with({"[INFO]", "The runs hash st:runs is written again"}).size(), 1u);
}

}  // namespace
}  // namespace rookwatchd
