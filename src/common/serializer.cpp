/*
 * Converts values to stored bytes and back through two stateless codecs. Each decode passes the
 * bytes to a limited decoder and rethrows its DecodeError as SerializerError, so a malformed value
 * raises the same error type in either encoding.
 */
#include "common/serializer.h"

#include <cstdint>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/limited_decode.h"

namespace rookwatchd {

std::string JsonSerializer::encode(const Value& value) const { return to_json_text(value); }

Value JsonSerializer::decode(std::string_view bytes) const {
  try {
    return decode_json_limited(bytes);
  } catch (const DecodeError& e) {
    throw SerializerError(std::string("stored value is not valid JSON: ") + e.what());
  }
}

std::string MsgpackSerializer::encode(const Value& value) const {
  std::string out;
  // The adapter appends straight into `out`, so no separate byte vector has to be copied into the
  // string.
  Value::to_msgpack(value, nlohmann::detail::output_adapter<char>(out));
  return out;
}

Value MsgpackSerializer::decode(std::string_view bytes) const {
  try {
    return decode_msgpack_limited(bytes);
  } catch (const DecodeError& e) {
    throw SerializerError(std::string("stored value is not valid MessagePack: ") + e.what());
  }
}

std::shared_ptr<const Serializer> json_serializer() {
  // The local static is built once, on the first call, even when several threads arrive together.
  static const auto instance = std::make_shared<const JsonSerializer>();
  return instance;
}

std::shared_ptr<const Serializer> default_serializer() {
  static const auto instance = std::make_shared<const MsgpackSerializer>();
  return instance;
}

}  // namespace rookwatchd
