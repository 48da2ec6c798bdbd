/*
 * Checks a store layered over a DictionaryStore: writes and deletes show through the overlay while
 * the base keeps its own values. The base is filled before the overlay is built on it, and being
 * declared first it is also destroyed last. The later tests cover key listings and the callback
 * that reports a write with the value it replaces.
 */
#include "stores/overlay_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stores/store_dictionary.h"

namespace rookwatchd {
namespace {

using Names = std::vector<std::string>;

TEST(OverlayStoreTest, ReadsFallThroughAndWritesAndDeletesStayInTheOverlay) {
  DictionaryStore base("st");
  base.set("a", 1);
  base.set("b", 2);
  OverlayStore overlay(base);
  EXPECT_EQ(overlay.prefix(), "st");
  EXPECT_EQ(overlay.get("a"), 1);

  overlay.set("a", 10);
  overlay.set("c", 3);
  EXPECT_EQ(overlay.get("a"), 10);
  EXPECT_EQ(overlay.exists("c"), 1);
  // "b" exists only in the base, yet deleting it counts 1; the repeat below counts 0 because the
  // overlay already hides it.
  EXPECT_EQ(overlay.del("b"), 1);
  EXPECT_EQ(overlay.exists("b"), 0);
  EXPECT_TRUE(overlay.get("b").is_null()) << "a name deleted here reads as a missing Redis key";
  EXPECT_EQ(overlay.del("b"), 0);
  overlay.set("b", 20);
  EXPECT_EQ(overlay.get("b"), 20) << "written again after its delete";

  EXPECT_EQ(base.get("a"), 1);
  EXPECT_EQ(base.get("b"), 2);
  EXPECT_EQ(base.exists("c"), 0);
}

TEST(OverlayStoreTest, KeysListTheBaseWithoutDeletedNamesThenNewNames) {
  DictionaryStore base("st");
  base.set("logquery:r:h1:o", 1);
  base.set("logquery:r:h2:o", 1);
  base.set("other:x", 1);
  OverlayStore overlay(base);
  overlay.del("logquery:r:h1:o");
  overlay.set("logquery:r:h3:o", 1);
  overlay.set("logquery:r:h2:o", 2);  // listed once
  overlay.set("logquery", 1);         // the name itself is not below it
  overlay.set("other:y", 1);
  // Vectors compare in order, so h2, which the base holds, must precede h3, which is new; "other:"
  // names stay out.
  EXPECT_EQ(overlay.keys("logquery"), (Names{"logquery:r:h2:o", "logquery:r:h3:o"}));
  EXPECT_EQ(base.keys("logquery"), (Names{"logquery:r:h1:o", "logquery:r:h2:o"}));
}

TEST(OverlayStoreTest, ObserverSeesWhatEachWriteReplaced) {
  DictionaryStore base("st");
  base.set("held", "old");
  // The name is copied into a string because the callback receives only a view.
  struct Seen {
    std::string name;
    std::optional<Value> before;
    Value after;
  };
  std::vector<Seen> seen;
  // The lambda may refer to overlay inside its own initializer because it first runs at the set
  // calls below.
  OverlayStore overlay(
      base, [&](std::string_view name, const std::optional<Value>& before, const Value& after) {
        // Called before the write takes effect.
        EXPECT_EQ(overlay.exists(name) != 0, before.has_value());
        seen.push_back({std::string(name), before, after});
      });
  overlay.set("new", 1);
  overlay.set("held", "mid");
  overlay.set("held", "last");
  overlay.del("held");
  overlay.set("held", "again");

  // Five calls give four entries, as del reports nothing. The last before is empty although the
  // base still holds "old": the delete hides it.
  const std::vector<Seen> expected = {{"new", std::nullopt, 1},
                                      {"held", Value("old"), "mid"},
                                      {"held", Value("mid"), "last"},
                                      {"held", std::nullopt, "again"}};
  // Stops the test on a size mismatch, so the loop cannot index past the end of expected.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].name, expected[i].name);
    EXPECT_EQ(seen[i].before, expected[i].before);
    EXPECT_EQ(seen[i].after, expected[i].after);
  }
}

}  // namespace
}  // namespace rookwatchd
