// What a reload names as changed: members two levels deep, never their values.
#include "rookwatchd/reload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rookwatchd {
namespace {

// Compares one starting configuration with four later ones and checks the exact list of dotted
// names changed_members returns. Both texts are parsed first, so layout does not matter. Where a
// section is an object on both sides, its members are compared one by one. A section that was
// added, removed or turned into something else is named as a whole, so the new "coordination"
// appears without its "enabled". The first case has no differences and must give an empty list.
TEST(ChangedMembers, NamesEachChangedAddedOrRemovedMemberAndWholeSections) {
  const Value before = Value::parse(R"({
    "check_store": {"host": "a", "prefix": "rw", "password": "old-secret"},
    "tuning": {"check_interval": 60, "worker_threads": 2},
    "status": {"host": "127.0.0.1", "port": 9468},
    "logging": {"level": "INFO"}
  })");
  // The order of the names counts: those in the new document come first, in its order, then the
  // removed ones. In the third case that gives tuning, coordination, status.
  const struct {
    const char* after;
    std::vector<std::string> changed;
  } cases[] = {
      {R"({"check_store": {"host": "a", "prefix": "rw", "password": "old-secret"},
           "tuning": {"check_interval": 60, "worker_threads": 2},
           "status": {"host": "127.0.0.1", "port": 9468}, "logging": {"level": "INFO"}})",
       {}},
      {R"({"check_store": {"host": "b", "prefix": "rw", "password": "new-secret"},
           "tuning": {"check_interval": 30, "worker_threads": 2, "scriptlets": false},
           "status": {"host": "127.0.0.1", "port": 9468}, "logging": {"level": "DEBUG"}})",
       {"check_store.host", "check_store.password", "tuning.check_interval", "tuning.scriptlets",
        "logging.level"}},
      // A section added, one removed, one that is no longer an object.
      {R"({"check_store": {"host": "a", "prefix": "rw", "password": "old-secret"},
           "tuning": "fast", "logging": {"level": "INFO"}, "coordination": {"enabled": true}})",
       {"tuning", "coordination", "status"}},
      {R"({"check_store": {"host": "a", "prefix": "rw"},
           "tuning": {"check_interval": 60, "worker_threads": 2},
           "status": {"host": "127.0.0.1", "port": 9468}, "logging": {"level": "INFO"}})",
       {"check_store.password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const std::vector<std::string> changed = changed_members(before, Value::parse(c.after));
    EXPECT_EQ(changed, c.changed);
    for (const std::string& name : changed) {
      // Both passwords contain "secret" and no member name does, so a match here would mean a
      // value got into the list.
      EXPECT_EQ(name.find("secret"), std::string::npos) << name;  // names only, no values
    }
  }
}

}  // namespace
}  // namespace rookwatchd
