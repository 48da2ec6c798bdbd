/*
 * Exercises the in-memory store, and the overlay on top of it, with a fresh store per test or case
 * so that nothing carries over. Names go in through set or write_many and are looked up again
 * through get, exists, keys and the batch answers. Reading or deleting a missing name is a
 * NotFoundError here, thrown by the single calls but held in a batch's answer until value() is
 * called. The overlay differs: a name deleted through it reads as null, and the store below keeps
 * its own copy.
 */
#include "stores/store_dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "stores/overlay_store.h"

namespace rookwatchd {
namespace {

using Names = std::vector<std::string>;

TEST(DictionaryStoreTest, GetAndDeleteOfMissingNameThrowNotFound) {
  DictionaryStore store;
  EXPECT_THROW(store.get("logquery:a"), NotFoundError);
  EXPECT_THROW(store.del("logquery:a"), NotFoundError);
  store.set("logquery:a", 1);
  EXPECT_EQ(store.del("logquery:a"), 1);
  EXPECT_THROW(store.del("logquery:a"), NotFoundError) << "a deleted name is gone";
  EXPECT_THROW(store.get("logquery:a"), NotFoundError);
}

TEST(DictionaryStoreTest, ExistsFollowsSetAndDelete) {
  DictionaryStore store;
  EXPECT_FALSE(store.exists("x"));
  store.set("x", nullptr);  // a stored null is still stored
  EXPECT_TRUE(store.exists("x"));
  EXPECT_FALSE(store.exists("x:"));
  store.del("x");
  EXPECT_FALSE(store.exists("x"));
}

TEST(DictionaryStoreTest, KeepsValuesAsGivenAndReplacesOnSet) {
  DictionaryStore store;
  const Value record = Value::parse(R"({"z": 1, "a": 1.0, "t": "é", "l": [true, null]})");
  EXPECT_TRUE(store.set("rec", record));
  // Compared as text because == would accept 1 for 1.0 and ignore key order; z must still come
  // before a.
  EXPECT_EQ(store.get("rec").dump(), record.dump());
  store.set("rec", 2);
  EXPECT_EQ(store.get("rec"), 2);
}

TEST(DictionaryStoreTest, KeysSelectsByContainmentInFirstStoredOrder) {
  DictionaryStore store("store");
  store.set("a:store:logquery:x", 1);  // the marker store:logquery: occurs inside the key
  store.set("logquery:y", 2);
  // Its full key store:logquery has no colon after the name, so the marker is not in it and the
  // name stays out of the list.
  store.set("logquery", 3);
  store.set("other:z", 4);
  store.set("logquery:", 5);
  store.set("a:store:logquery:x", 6);  // replacing keeps the first position
  EXPECT_EQ(store.keys("logquery"), (Names{"a:store:logquery:x", "logquery:y", "logquery:"}));
  EXPECT_EQ(store.keys("nothing"), Names{});
}

TEST(DictionaryStoreTest, KeysStripPrefixParts) {
  struct Case {
    const char* prefix;
    std::size_t prefix_len;
  };
  // prefix_len counts colon-separated parts, two for mon:checks, and that many are cut from
  // mon:checks:logquery:web:5xx to give back logquery:web:5xx. An empty prefix still counts as one
  // part.
  for (const Case& c : {Case{"store", 1}, Case{"mon:checks", 2}, Case{"", 1}}) {
    DictionaryStore store(c.prefix);
    EXPECT_EQ(store.prefix_len(), c.prefix_len) << '"' << c.prefix << '"';
    store.set("logquery:web:5xx", 1);
    const auto names = store.keys("logquery");
    EXPECT_EQ(names, Names{"logquery:web:5xx"}) << '"' << c.prefix << '"';
    for (const auto& name : names) EXPECT_EQ(store.get(name), 1);
  }
}

TEST(DictionaryStoreTest, DefaultPrefixIsStore) { EXPECT_EQ(DictionaryStore().prefix(), "store"); }

TEST(DictionaryStoreTest, WorksThroughTheSharedInterface) {
  std::unique_ptr<KeyValueStore> store = std::make_unique<DictionaryStore>("s");
  store->set("logquery:a:host:obj", Value::parse(R"({"state": 0})"));
  EXPECT_EQ(store->keys("logquery:a"), Names{"logquery:a:host:obj"});
  EXPECT_EQ(store->get("logquery:a:host:obj")["state"], 0);
}

// The batches every store has: the single operations one after the other, each name's
// failure kept in its answer and the rest of the batch carried out.
TEST(DictionaryStoreTest, BatchesAnswerLikeTheSingleOperationsNameByName) {
  DictionaryStore store;
  store.set("a", 1);
  const std::vector<BatchAnswer> written = store.write_many(
      {{"b", Value(2)}, {"missing", std::nullopt}, {"a", std::nullopt}, {"c", Value(nullptr)}});
  EXPECT_EQ(written.at(0).value(), Value(true));
  // The failed delete keeps its error in its own slot; the delete of a and the write of c behind
  // it still go through.
  EXPECT_TRUE(written.at(1).failed());
  EXPECT_THROW(written.at(1).value(), NotFoundError);
  EXPECT_EQ(written.at(2).value(), Value(1));
  // With an empty name the marker is store::, which neither store:b nor store:c contains, so
  // nothing is listed although both are stored.
  EXPECT_EQ(store.keys(""), Names{});
  EXPECT_FALSE(store.exists("a"));
  EXPECT_TRUE(store.exists("c"));

  const std::vector<BatchAnswer> read = store.get_many({"b", "a", "c"});
  EXPECT_EQ(read.at(0).value(), Value(2));
  EXPECT_TRUE(read.at(0).stored());
  EXPECT_THROW(read.at(1).value(), NotFoundError);
  EXPECT_FALSE(read.at(1).stored());
  EXPECT_TRUE(read.at(2).value().is_null());
  EXPECT_TRUE(read.at(2).stored()) << "a stored null is stored";
}

TEST(DictionaryStoreTest, OverlayBatchesSeeTheOverlaysOwnWrites) {
  DictionaryStore base;
  base.set("kept", 1);
  base.set("dropped", 2);
  OverlayStore overlay(base);
  overlay.write_many({{"dropped", std::nullopt}, {"new", Value(3)}});
  const std::vector<BatchAnswer> read = overlay.get_many({"kept", "dropped", "new"});
  EXPECT_EQ(read.at(0).value(), Value(1));
  EXPECT_TRUE(read.at(1).value().is_null());
  EXPECT_FALSE(read.at(1).stored());
  EXPECT_EQ(read.at(2).value(), Value(3));
  EXPECT_TRUE(base.exists("dropped")) << "the base is only read";
}

}  // namespace
}  // namespace rookwatchd
