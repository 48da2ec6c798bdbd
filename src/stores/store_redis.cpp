/*
 * Keeps records, hashes, streams and expiring texts in Redis through one RedisClusterWrapper,
 * conn_. A single operation builds its key with key_for(), sends one command, has checked_reply()
 * or integer_of() turn an error reply into an exception, and decodes what is left. The batch
 * operations lay their keys and values out first, hand pipeline() commands made of string views
 * into that text, and match the replies back by position. The views own nothing, so the text
 * behind them must neither move nor die before pipeline() returns. In get_many() and write_many()
 * a bad entry fails in its own answer, while the other operations throw.
 */
#include "stores/store_redis.h"

#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "common/errors.h"
#include "common/repeat_limit.h"
#include "stores/redisc.h"

namespace rookwatchd {
namespace {

// Bytes an encoded value is first given room for in a batch: a state record's size.
constexpr std::size_t kValueSizeGuess = 384;

// The number is returned by value, so callers may pass a temporary reply that is freed at the end
// of their expression. Error replies have already been thrown by checked_reply() when the type is
// tested.
long long integer_of(const RedisReply& reply, const char* command) {
  const redisReply& r = checked_reply(reply, command);
  if (r.type != REDIS_REPLY_INTEGER) {
    throw StoreReplyError(std::string(command) + ": unexpected reply type " +
                          std::to_string(r.type));
  }
  return r.integer;
}

// Makes prefix and name match literally in a KEYS pattern: "a*b" becomes "a\*b". The characters
// '-' and '^' need no escape, being special only inside a bracket, and brackets are escaped.
void append_escaped_glob(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
}

// Keeps a failure of one batch entry in its answer, the way the single operations
// would have thrown it.
template <typename Operation>
BatchAnswer kept(Operation operation, bool stored) {
  // Exceptions of other types pass through and end the whole batch.
  try {
    return BatchAnswer(operation(), stored);
  } catch (const StoreReplyError&) {
    return BatchAnswer(std::current_exception(), stored);
  } catch (const SerializerError&) {
    return BatchAnswer(std::current_exception(), stored);
  }
}

// "<prefix>:<name>" for each name, all in one text (`keys`), as views into it.
template <typename Name>
std::vector<std::string_view> keys_of(std::string_view prefix, const std::vector<Name>& names,
                                      std::string& keys) {
  const auto name_of = [](const Name& n) -> std::string_view {
    if constexpr (std::is_same_v<Name, BatchWrite>) {
      return n.name;
    } else {
      return n;
    }
  };
  // The 1 counts the separator, which must therefore stay a single character, or the views cut
  // below would be shifted.
  std::size_t size = 0;
  for (const Name& n : names) size += prefix.size() + 1 + name_of(n).size();
  keys.clear();
  keys.reserve(size);
  for (const Name& n : names) {
    keys += prefix;
    keys += KeyValueStore::kSeparator;
    keys += name_of(n);
  }
  // Views are cut in a second pass, once the text is complete, because an append that reallocated
  // would leave earlier views dangling. With prefix "store" and names "a" and "bc" the text is
  // "store:astore:bc", and the views start at 0 and 7 with lengths 7 and 8.
  std::vector<std::string_view> views;
  views.reserve(names.size());
  std::size_t at = 0;
  for (const Name& n : names) {
    const std::size_t length = prefix.size() + 1 + name_of(n).size();
    views.emplace_back(keys.data() + at, length);
    at += length;
  }
  return views;
}

}  // namespace

// Prefix "store" and name "job" give "store:job:*". KEYS matches the whole key, so "store:job"
// itself and "x:store:job:1" are not listed.
std::string redis_keys_pattern(std::string_view prefix, std::string_view name) {
  std::string pattern;
  append_escaped_glob(pattern, prefix);
  pattern += KeyValueStore::kSeparator;
  append_escaped_glob(pattern, name);
  pattern += KeyValueStore::kSeparator;
  pattern += '*';
  return pattern;
}

// Members are initialised in the order the class declares them, so conn_args_ must be declared
// before conn_, which is built from it.
RedisStore::RedisStore(const RedisStoreOptions& options)
    : KeyValueStore(options.prefix),
      serializer_(options.serializer ? options.serializer : default_serializer()),
      max_value_bytes_(options.max_value_bytes),
      conn_args_(conn_args_of(options)),
      conn_(std::make_unique<RedisClusterWrapper>(conn_args_)) {}

RedisStore::~RedisStore() = default;

// A limit of 0 means no limit, and a record of exactly the limit passes: with 1000, 1000 bytes are
// stored and 1001 throw.
void RedisStore::check_size(std::size_t encoded) const {
  if (max_value_bytes_ == 0 || encoded <= max_value_bytes_) return;
  throw ValueTooLargeError("record of " + count_text(encoded) +
                           " bytes not stored: more than the " + count_text(max_value_bytes_) +
                           " bytes a record may take");
}

// Encoding and the size check come before the command, so a value that fails either leaves the
// stored record as it was.
bool RedisStore::set(std::string_view name, const Value& value) {
  const std::string encoded = serializer_->encode(value);
  check_size(encoded.size());
  const RedisReply reply = conn_->set(key_for(name), encoded);
  const redisReply& r = checked_reply(reply, "SET");
  return r.type == REDIS_REPLY_STATUS;
}

// A missing key and a stored empty text both read as a null value, without an exception; exists()
// tells them apart.
Value RedisStore::get(std::string_view name) {
  const RedisReply reply = conn_->get(key_for(name));
  const redisReply& r = checked_reply(reply, "GET");
  if (r.type != REDIS_REPLY_STRING || r.len == 0) return nullptr;
  return serializer_->decode(std::string_view(r.str, r.len));
}

long long RedisStore::exists(std::string_view name) {
  return integer_of(conn_->exists(key_for(name)), "EXISTS");
}

// Gives the number of keys removed, so deleting a name that is not stored answers 0 and does not
// throw.
long long RedisStore::del(std::string_view name) {
  return integer_of(conn_->del(key_for(name)), "DEL");
}

// Without kept values a lost connection throws and no answers are returned, even for replies that
// had arrived.
std::vector<BatchAnswer> RedisStore::get_many(const std::vector<std::string>& names) {
  return read_many(names, nullptr);
}

std::vector<BatchAnswer> RedisStore::get_many(const std::vector<std::string>& names,
                                              DecodedValues& decoded) {
  return read_many(names, &decoded);
}

std::vector<BatchAnswer> RedisStore::read_many(const std::vector<std::string>& names,
                                               DecodedValues* decoded) {
  std::string key_text;
  const std::vector<std::string_view> keys = keys_of(prefix(), names, key_text);
  std::vector<RedisClusterWrapper::Argv> commands;
  commands.reserve(names.size());
  for (const std::string_view key : keys) commands.push_back({"GET", key});
  // A batch read with kept values answers what arrived before a lost connection.
  std::exception_ptr lost;
  // The commands view key_text through keys, so both must stay unchanged up to here.
  const std::vector<RedisReply> replies =
      conn_->pipeline(commands, decoded != nullptr ? &lost : nullptr);
  std::vector<BatchAnswer> answers;
  answers.reserve(names.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const RedisReply& reply = replies[i];
    // A null reply comes from a lost connection, which pipeline() has recorded in `lost`. False
    // here means the key was not seen, not that it is absent.
    if (!reply) {
      answers.emplace_back(lost, false);
      continue;
    }
    // Only a nil reply means the key is not there; an error reply (WRONGTYPE) is about
    // a key that exists.
    const bool stored = reply->type != REDIS_REPLY_NIL;
    if (decoded != nullptr && reply->type == REDIS_REPLY_STRING && reply->len != 0) {
      // Bytes that do not decode are not kept: their error is judged afresh each time.
      const std::string_view bytes(reply->str, reply->len);
      // The server is asked on every read; a hit saves the decoding, and the bytes just read are
      // part of the lookup.
      if (std::shared_ptr<const Value> known = decoded->find(names[i], bytes)) {
        answers.emplace_back(std::move(known), stored);
        continue;
      }
      BatchAnswer answer = kept([&] { return serializer_->decode(bytes); }, stored);
      // The value is shared with `decoded` before the answer is moved away on the next statement.
      if (!answer.failed()) decoded->keep(names[i], bytes, answer.share());
      answers.push_back(std::move(answer));
      continue;
    }
    // Handles error, nil and empty replies, and every reply when no values are kept. Nil gives a
    // null value with stored false, an empty text a null value with stored true.
    answers.push_back(kept(
        [&]() -> Value {
          const redisReply& r = checked_reply(reply, "GET");
          if (r.type != REDIS_REPLY_STRING || r.len == 0) return nullptr;
          return serializer_->decode(std::string_view(r.str, r.len));
        },
        stored));
  }
  return answers;
}

std::vector<BatchAnswer> RedisStore::write_many(const std::vector<BatchWrite>& writes) {
  std::string key_text;
  const std::vector<std::string_view> keys = keys_of(prefix(), writes, key_text);
  // Every encoded value in one text: where each begins, and its end as the next one's
  // beginning.
  std::string value_text;
  // The reservation is a guess and the text may still grow, which is harmless because views into
  // it are taken after the last value is encoded.
  value_text.reserve(writes.size() * kValueSizeGuess);
  std::vector<std::size_t> begins(writes.size() + 1);
  std::vector<std::exception_ptr> unencodable(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // For a 10-byte value, a delete and a 5-byte value, begins ends up as 0, 10, 10, 15, so a
    // delete has an empty span.
    begins[i] = value_text.size();
    if (!writes[i].value) continue;
    try {
      serializer_->encode_to(*writes[i].value, value_text);
      check_size(value_text.size() - begins[i]);
    } catch (const ValueTooLargeError&) {
      // Drops the oversized text so that later values reuse its room.
      value_text.resize(begins[i]);
      unencodable[i] = std::current_exception();
    } catch (const SerializerError&) {
      // Bytes a failed encoding may leave behind lie between begins[i] and begins[i + 1], a span
      // that is not sent because entry i is skipped.
      unencodable[i] = std::current_exception();
    }
  }
  begins[writes.size()] = value_text.size();
  std::vector<RedisClusterWrapper::Argv> commands;
  commands.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (unencodable[i]) continue;
    if (writes[i].value) {
      commands.push_back(
          {"SET", keys[i],
           std::string_view(value_text).substr(begins[i], begins[i + 1] - begins[i])});
    } else {
      commands.push_back({"DEL", keys[i]});
    }
  }
  // A lost connection throws for the whole batch, and some of the writes may have taken effect by
  // then.
  const std::vector<RedisReply> replies = conn_->pipeline(commands);
  std::vector<BatchAnswer> answers;
  answers.reserve(writes.size());
  // Skipped entries have no reply, so replies are counted separately. If the second of three
  // writes could not be encoded, replies 0 and 1 belong to writes 0 and 2.
  std::size_t next = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (unencodable[i]) {
      answers.emplace_back(unencodable[i], true);
      continue;
    }
    const RedisReply& reply = replies[next++];
    // A SET answers true or false, a DEL the number of keys removed. The stored flag is true for
    // every write, so a DEL that found nothing shows in its 0.
    answers.push_back(kept(
        [&]() -> Value {
          if (writes[i].value) return checked_reply(reply, "SET").type == REDIS_REPLY_STATUS;
          return integer_of(reply, "DEL");
        },
        true));
  }
  return answers;
}

HashFields RedisStore::hash_fields(std::string_view name) {
  const RedisReply reply = conn_->hgetall(key_for(name));
  const redisReply& r = checked_reply(reply, "HGETALL");
  HashFields fields;
  // A flat list: field, value, field, value...
  if (r.type != REDIS_REPLY_ARRAY) {
    throw StoreReplyError("HGETALL: unexpected reply type " + std::to_string(r.type));
  }
  fields.reserve(r.elements / 2);
  // Testing i + 1 avoids wrapping below zero on an empty list and ignores an unpaired last
  // element. A missing hash arrives as an empty list and gives no fields.
  for (std::size_t i = 0; i + 1 < r.elements; i += 2) {
    const redisReply* field = r.element[i];
    const redisReply* value = r.element[i + 1];
    if (field->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) continue;
    fields.emplace_back(std::string(field->str, field->len), std::string(value->str, value->len));
  }
  return fields;
}

// HSET goes before HDEL, so a field named in both ends up removed. They are two commands without a
// transaction, and another client may read the hash in between.
void RedisStore::update_hash(std::string_view name, const HashFields& set,
                             const std::vector<std::string>& removed) {
  const std::string key = key_for(name);
  std::vector<RedisClusterWrapper::Argv> commands;
  if (!set.empty()) {
    std::vector<std::string_view> words;
    words.reserve(2 + 2 * set.size());
    words.emplace_back("HSET");
    words.emplace_back(key);
    for (const auto& [field, value] : set) {
      words.emplace_back(field);
      words.emplace_back(value);
    }
    commands.emplace_back(std::move(words));
  }
  if (!removed.empty()) {
    std::vector<std::string_view> words;
    words.reserve(2 + removed.size());
    words.emplace_back("HDEL");
    words.emplace_back(key);
    for (const std::string& field : removed) words.emplace_back(field);
    commands.emplace_back(std::move(words));
  }
  if (commands.empty()) return;
  const std::vector<RedisReply> replies = conn_->pipeline(commands);
  std::size_t next = 0;
  // With nothing to set, the HDEL reply is the first one. An HSET error is thrown before the HDEL
  // reply is looked at, although that command was sent too.
  if (!set.empty()) integer_of(replies[next++], "HSET");
  if (!removed.empty()) integer_of(replies[next], "HDEL");
}

void RedisStore::append_history(const std::vector<HistoryWrite>& entries, std::size_t keep,
                                const HashFields& blobs, long long blob_seconds) {
  if (entries.empty() && blobs.empty()) return;
  // The words must outlive the pipeline: keys and numbers are kept here.
  std::vector<std::string> keys;
  keys.reserve(entries.size() + blobs.size());
  // At least 1 in both cases: MAXLEN 0 would empty the stream, and Redis refuses an expiry of 0
  // seconds.
  const std::string keep_text = std::to_string(std::max<std::size_t>(keep, 1));
  const std::string seconds_text = std::to_string(std::max<long long>(blob_seconds, 1));
  std::vector<RedisClusterWrapper::Argv> commands;
  commands.reserve(entries.size() + blobs.size());
  // All keys are stored before the first view is taken, entries first and blobs after, the order
  // in which k walks them below.
  for (const HistoryWrite& entry : entries) {
    keys.push_back(key_for(entry.name));
  }
  for (const auto& [name, text] : blobs) keys.push_back(key_for(name));
  std::size_t k = 0;
  for (const HistoryWrite& entry : entries) {
    std::vector<std::string_view> words = {"XADD", keys[k++], "MAXLEN", keep_text, "*"};
    for (const auto& [field, text] : entry.fields) {
      words.emplace_back(field);
      words.emplace_back(text);
    }
    commands.emplace_back(std::move(words));
  }
  for (const auto& [name, text] : blobs) {
    commands.emplace_back(
        std::vector<std::string_view>{"SET", keys[k++], text, "EX", seconds_text});
  }
  const std::vector<RedisReply> replies = conn_->pipeline(commands);
  // The first error reply throws, but every command has been sent by then, so other entries may be
  // stored.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    checked_reply(replies[i], i < entries.size() ? "XADD" : "SET");
  }
}

// Reads from the highest id to the lowest, so the newest entry comes first. Ids are dropped, and a
// reply that is not a list gives an empty result.
std::vector<HashFields> RedisStore::history(std::string_view name, std::size_t count) {
  const std::string key = key_for(name);
  const std::string count_text = std::to_string(count);
  const RedisReply reply = conn_->command({"XREVRANGE", key, "+", "-", "COUNT", count_text});
  const redisReply& r = checked_reply(reply, "XREVRANGE");
  std::vector<HashFields> out;
  if (r.type != REDIS_REPLY_ARRAY) return out;
  // Each entry: [id, [field, value, field, value, ...]].
  for (std::size_t i = 0; i < r.elements; ++i) {
    const redisReply* entry = r.element[i];
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) continue;
    const redisReply* flat = entry->element[1];
    if (flat->type != REDIS_REPLY_ARRAY) continue;
    HashFields fields;
    for (std::size_t j = 0; j + 1 < flat->elements; j += 2) {
      const redisReply* field = flat->element[j];
      const redisReply* value = flat->element[j + 1];
      if (field->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) continue;
      fields.emplace_back(std::string(field->str, field->len), std::string(value->str, value->len));
    }
    out.push_back(std::move(fields));
  }
  return out;
}

// Returns the bytes as stored, without the serializer. Unlike get(), it keeps an empty text
// distinct from a missing key, which gives nullopt.
std::optional<std::string> RedisStore::blob(std::string_view name) {
  const RedisReply reply = conn_->command({"GET", key_for(name)});
  const redisReply& r = checked_reply(reply, "GET");
  if (r.type != REDIS_REPLY_STRING) return std::nullopt;
  return std::string(r.str, r.len);
}

std::vector<std::string> RedisStore::keys(std::string_view name) {
  const std::vector<NodeReply> replies =
      conn_->keys_on_every_master(redis_keys_pattern(prefix(), name));
  std::vector<std::string> names;
  // A key of a slot being migrated may be held by two nodes for a while; one node's
  // listing names each key once.
  const bool several = replies.size() > 1;
  // The views point into the replies, which outlive this set, so no key is copied to compare it.
  std::unordered_set<std::string_view> seen;
  for (const NodeReply& node : replies) {
    const std::string command = replies.size() > 1 ? "KEYS on " + node.endpoint : "KEYS";
    // An error reply from one node throws, so a partial listing is not returned as if it were
    // complete.
    const redisReply& r = checked_reply(node.reply, command);
    if (r.type != REDIS_REPLY_ARRAY) continue;
    names.reserve(names.size() + r.elements);
    for (size_t i = 0; i < r.elements; ++i) {
      const redisReply* element = r.element[i];
      if (element->type != REDIS_REPLY_STRING) continue;
      const std::string_view key(element->str, element->len);
      if (several && !seen.insert(key).second) continue;
      names.push_back(name_of(key));
    }
  }
  return names;
}

}  // namespace rookwatchd
