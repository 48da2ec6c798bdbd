// Where a Redis store lives and how to log in: plain settings, read by the daemon's
// configuration and handed to RedisStore (stores/store_redis.h) and the outbox. This
// header brings no Redis client library with it, so code that only carries settings
// does not compile against one. Values, apart from the OutcomeTimes their copies share
// (common/outcome_times.h, safe from any thread); nothing throws.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace rookwatchd {

class OutcomeTimes;
class Serializer;

// One connection's target and credentials, as the connection uses them.
struct RedisConnArgs {
  std::string host = "localhost";
  int port = 6379;
  std::optional<std::string> username;  // present only when given and not empty
  std::optional<std::string> password;  // present only when given and not empty
  // Where the connection notes whether each command was answered; null: nowhere.
  std::shared_ptr<OutcomeTimes> outcomes{};
};

struct RedisStoreOptions {
  std::string host = "localhost";
  int port = 6379;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string prefix = "store";
  std::shared_ptr<const Serializer> serializer;  // null: the default encoding
  // The most bytes a value may take encoded (0: no bound); a larger one is refused with
  // ValueTooLargeError and not written.
  std::size_t max_value_bytes = 0;
  // Shared by every connection made with these settings (RedisConnArgs::outcomes).
  std::shared_ptr<OutcomeTimes> outcomes{};
};

// The connection settings of a store: an empty user name or password counts as none.
inline RedisConnArgs conn_args_of(const RedisStoreOptions& options) {
  RedisConnArgs args;
  args.host = options.host;
  args.port = options.port;
  if (options.username && !options.username->empty()) args.username = options.username;
  if (options.password && !options.password->empty()) args.password = options.password;
  args.outcomes = options.outcomes;
  return args;
}

}  // namespace rookwatchd
