// RedisStore: a KeyValueStore over one Redis server or Redis Cluster. Values are turned
// into byte strings by the store's serializer (MessagePack by default); get() gives null
// for a missing key and for a key holding an empty value; keys() lists the matching keys
// of every master of a cluster, each once.
//
// Failures: StoreConnectionError when the server cannot be reached or the connection
// breaks again on its one repetition (redisc.h); StoreReplyError carrying the server's
// text for an error reply; SerializerError for a stored value that does not decode.
// Batches and hashes are pipelined, each name's answer keeping the single operation's
// meaning (store_redis.md beside this header). Used by one thread at a time, like its
// connection. This header does not bring the Redis client library's; stores/redisc.h
// does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/serializer.h"
#include "stores/key_value_store.h"
#include "stores/redis_settings.h"

namespace rookwatchd {

class RedisClusterWrapper;

class RedisStore final : public KeyValueStore {
 public:
  explicit RedisStore(const RedisStoreOptions& options);
  ~RedisStore() override;

  bool set(std::string_view name, const Value& value) override;
  Value get(std::string_view name) override;
  long long exists(std::string_view name) override;
  long long del(std::string_view name) override;
  std::vector<std::string> keys(std::string_view name) override;
  std::vector<BatchAnswer> get_many(const std::vector<std::string>& names) override;
  std::vector<BatchAnswer> get_many(const std::vector<std::string>& names,
                                    DecodedValues& decoded) override;
  std::vector<BatchAnswer> write_many(const std::vector<BatchWrite>& writes) override;
  // HGETALL; HSET and HDEL in one pipeline.
  HashFields hash_fields(std::string_view name) override;
  void update_hash(std::string_view name, const HashFields& set,
                   const std::vector<std::string>& removed) override;
  // A history is a Redis stream (XADD ... MAXLEN keep, XREVRANGE); a blob a plain string
  // (SET ... EX), bypassing the serializer. The entries and blobs go in one pipeline.
  void append_history(const std::vector<HistoryWrite>& entries, std::size_t keep,
                      const HashFields& blobs, long long blob_seconds) override;
  std::vector<HashFields> history(std::string_view name, std::size_t count) override;
  std::optional<std::string> blob(std::string_view name) override;

  const RedisConnArgs& conn_args() const { return conn_args_; }

 private:
  // ValueTooLargeError for an encoding past max_value_bytes.
  void check_size(std::size_t encoded) const;
  std::vector<BatchAnswer> read_many(const std::vector<std::string>& names, DecodedValues* decoded);

  std::shared_ptr<const Serializer> serializer_;
  std::size_t max_value_bytes_;  // 0: no bound
  RedisConnArgs conn_args_;
  std::unique_ptr<RedisClusterWrapper> conn_;
};

// The KEYS pattern that matches every name nested below `name` under `prefix`, with
// Redis's glob characters (* ? [ ] \) in both escaped.
std::string redis_keys_pattern(std::string_view prefix, std::string_view name);

}  // namespace rookwatchd
