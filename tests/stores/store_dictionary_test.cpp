#include "stores/store_dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"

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
  EXPECT_EQ(store.get("rec").dump(), record.dump());
  store.set("rec", 2);
  EXPECT_EQ(store.get("rec"), 2);
}

TEST(DictionaryStoreTest, KeysSelectsByContainmentInFirstStoredOrder) {
  DictionaryStore store("store");
  store.set("a:store:logquery:x", 1);  // the marker store:logquery: occurs inside the key
  store.set("logquery:y", 2);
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

}  // namespace
}  // namespace rookwatchd
