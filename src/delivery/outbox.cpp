/*
 * Turns undelivered events into serialized maps and back, and keeps them in one Redis list. Saving
 * appends at the tail and taking reads from the head, so events come back in the order they were
 * saved. An element that cannot be decoded costs only itself, while a failed command throws and
 * ends the call.
 */
#include "delivery/outbox.h"

#include "common/errors.h"
#include "common/serializer.h"
#include "stores/key_value_store.h"

namespace rookwatchd {
namespace {

// RPUSH arguments per command: a large outbox goes in several appends, not one huge
// request.
constexpr std::size_t kPushBatch = 1000;

// Gives null for an absent member; the pointer is good only while the map is left unchanged.
const Value* member(const Value& map, const char* name) {
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &*it;
}

}  // namespace

std::string outbox_key(const RedisStoreOptions& state_store) {
  return state_store.prefix + KeyValueStore::kSeparator + "outbox";
}

std::string encode_outbox_event(const PendingEvent& pending) {
  const CorvaneEvent& e = pending.event;
  Value map = Value::object();
  map["key"] = pending.key;
  map["flags"] = e.flags();
  map["rc"] = e.rc();
  map["time"] = e.timestamp();
  map["host"] = e.hostname();
  map["object"] = e.objectname();
  map["data"] = e.data();
  return default_serializer()->encode(map);
}

// Checks the type of each member before reading it, so the conversions at the end cannot throw on
// a foreign element. A null `problem` is allowed and just loses the reason.
std::optional<PendingEvent> decode_outbox_event(std::string_view bytes, std::string* problem) {
  Value map;
  try {
    map = default_serializer()->decode(bytes);
  } catch (const SerializerError& e) {
    if (problem != nullptr) *problem = e.what();
    return std::nullopt;
  }
  auto fail = [&](const std::string& why) -> std::optional<PendingEvent> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  if (!map.is_object()) return fail("not a map");
  for (const char* name : {"key", "host", "object", "data"}) {
    const Value* v = member(map, name);
    if (v == nullptr || !v->is_string()) return fail(std::string("'") + name + "' is not text");
  }
  for (const char* name : {"flags", "rc", "time"}) {
    const Value* v = member(map, name);
    // Takes signed and unsigned integers; a float such as 2.0 or the text "2" fails.
    if (v == nullptr || !v->is_number_integer()) {
      return fail(std::string("'") + name + "' is not a whole number");
    }
  }
  CorvaneEventOptions options;
  options.flags = map["flags"].get<long long>();
  options.rc = map["rc"].get<long long>();
  options.hostname = map["host"].get<std::string>();
  options.object = map["object"].get<std::string>();
  options.data = map["data"].get<std::string>();
  return PendingEvent{map["key"].get<std::string>(),
                      CorvaneEvent(options, map["time"].get<long long>())};
}

Outbox::Outbox(const RedisStoreOptions& state_store)
    : key_(outbox_key(state_store)), conn_(conn_args_of(state_store)) {}

void Outbox::save(const std::vector<PendingEvent>& events) {
  // 2500 events go as 0-999, 1000-1999 and 2000-2499; an empty vector sends nothing. If a later
  // append throws, the earlier batches are already in the list.
  for (std::size_t from = 0; from < events.size(); from += kPushBatch) {
    const std::size_t to = std::min(events.size(), from + kPushBatch);
    std::vector<std::string> elements;
    elements.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) elements.push_back(encode_outbox_event(events[i]));
    // The arguments are views into key_ and `elements`, so `elements` must stay alive and
    // unchanged until the command returns.
    std::vector<std::string_view> argv = {"RPUSH", key_};
    for (const std::string& e : elements) argv.push_back(e);
    checked_reply(conn_.command(argv), "RPUSH");
  }
}

std::vector<PendingEvent> Outbox::take(std::vector<std::string>* problems) {
  const RedisReply reply = conn_.command({"LRANGE", key_, "0", "-1"});
  const redisReply& list = checked_reply(reply, "LRANGE");
  std::vector<PendingEvent> events;
  if (list.type != REDIS_REPLY_ARRAY) {
    if (list.type == REDIS_REPLY_NIL) return events;
    throw StoreReplyError("LRANGE: unexpected reply type " + std::to_string(list.type));
  }
  events.reserve(list.elements);
  for (std::size_t i = 0; i < list.elements; ++i) {
    const redisReply* element = list.element[i];
    // Stands for an element that is no string reply; decoding overwrites it with its own reason.
    std::string problem = "not a byte string";
    std::optional<PendingEvent> event;
    if (element->type == REDIS_REPLY_STRING) {
      // The length is passed along because encoded bytes may contain zeros, where a C string would
      // end.
      event = decode_outbox_event(std::string_view(element->str, element->len), &problem);
    }
    if (event) {
      events.push_back(std::move(*event));
    } else if (problems != nullptr) {
      problems->push_back("element " + std::to_string(i) + ": " + problem);
    }
  }
  // Deletes only after the whole list is decoded, so a throw before this keeps it. Undecodable
  // elements go too and live on only in `problems`. If DEL itself fails, the throw withholds the
  // events from the caller.
  if (list.elements > 0) checked_reply(conn_.command({"DEL", key_}), "DEL");
  return events;
}

}  // namespace rookwatchd
