#include "stores/store_redis.h"

#include <unordered_set>

#include "common/errors.h"
#include "stores/redisc.h"

namespace rookwatchd {
namespace {

long long integer_of(const RedisReply& reply, const char* command) {
  const redisReply& r = checked_reply(reply, command);
  if (r.type != REDIS_REPLY_INTEGER) {
    throw StoreReplyError(std::string(command) + ": unexpected reply type " +
                          std::to_string(r.type));
  }
  return r.integer;
}

void append_escaped_glob(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
}

}  // namespace

std::string redis_keys_pattern(std::string_view prefix, std::string_view name) {
  std::string pattern;
  append_escaped_glob(pattern, prefix);
  pattern += KeyValueStore::kSeparator;
  append_escaped_glob(pattern, name);
  pattern += KeyValueStore::kSeparator;
  pattern += '*';
  return pattern;
}

RedisStore::RedisStore(const RedisStoreOptions& options)
    : KeyValueStore(options.prefix),
      serializer_(options.serializer ? options.serializer : default_serializer()),
      conn_args_(conn_args_of(options)),
      conn_(std::make_unique<RedisClusterWrapper>(conn_args_)) {}

RedisStore::~RedisStore() = default;

bool RedisStore::set(std::string_view name, const Value& value) {
  const RedisReply reply = conn_->set(key_for(name), serializer_->encode(value));
  const redisReply& r = checked_reply(reply, "SET");
  return r.type == REDIS_REPLY_STATUS;
}

Value RedisStore::get(std::string_view name) {
  const RedisReply reply = conn_->get(key_for(name));
  const redisReply& r = checked_reply(reply, "GET");
  if (r.type != REDIS_REPLY_STRING || r.len == 0) return nullptr;
  return serializer_->decode(std::string_view(r.str, r.len));
}

long long RedisStore::exists(std::string_view name) {
  return integer_of(conn_->exists(key_for(name)), "EXISTS");
}

long long RedisStore::del(std::string_view name) {
  return integer_of(conn_->del(key_for(name)), "DEL");
}

std::vector<std::string> RedisStore::keys(std::string_view name) {
  const std::vector<NodeReply> replies =
      conn_->keys_on_every_master(redis_keys_pattern(prefix(), name));
  std::vector<std::string> names;
  // A key of a slot being migrated may be held by two nodes for a while.
  std::unordered_set<std::string_view> seen;
  for (const NodeReply& node : replies) {
    const std::string command = replies.size() > 1 ? "KEYS on " + node.endpoint : "KEYS";
    const redisReply& r = checked_reply(node.reply, command);
    if (r.type != REDIS_REPLY_ARRAY) continue;
    names.reserve(names.size() + r.elements);
    for (size_t i = 0; i < r.elements; ++i) {
      const redisReply* element = r.element[i];
      if (element->type != REDIS_REPLY_STRING) continue;
      const std::string_view key(element->str, element->len);
      if (!seen.insert(key).second) continue;
      names.push_back(name_of(key));
    }
  }
  return names;
}

}  // namespace rookwatchd
