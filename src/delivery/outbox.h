// Outbox: the alert events a stopping daemon could not deliver, kept in the state store
// so that the next start sends them before anything else. One Redis list under
// "<state_store.prefix>:outbox", oldest event first; each element is one event as a
// MessagePack map with exactly the members key (rule key, text), flags, rc, time
// (whole seconds since the epoch: when the event was first made, which the record keeps),
// host, object and data (text).
//
// save() appends to the list; take() reads the whole list and then deletes it, so a list
// that a start could not read stays for a later one. A crash between the two makes the
// next start send those events again rather than lose them.
//
// Failures: StoreConnectionError when the store cannot be reached, StoreReplyError
// carrying the server's text for an error reply. Used by the alert thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/corvane_client.h"
#include "stores/redisc.h"
#include "stores/store_redis.h"

namespace rookwatchd {

// The list's key for a state store.
std::string outbox_key(const RedisStoreOptions& state_store);

// One list element and back; decoding gives no event, and says why in `problem`, for
// bytes that are not such a map.
std::string encode_outbox_event(const PendingEvent& pending);
std::optional<PendingEvent> decode_outbox_event(std::string_view bytes, std::string* problem);

class Outbox {
 public:
  explicit Outbox(const RedisStoreOptions& state_store);

  const std::string& key() const { return key_; }
  void save(const std::vector<PendingEvent>& events);
  // The events of the list in order; an element that is not an event is left out and
  // described in `problems`.
  std::vector<PendingEvent> take(std::vector<std::string>* problems);

 private:
  std::string key_;
  RedisClusterWrapper conn_;
};

}  // namespace rookwatchd
