// Serializers turn record values into the byte strings a store keeps, and back.
//
// JsonSerializer: JSON text in UTF-8 (the check store's rule definitions).
// MsgpackSerializer: the default encoding, MessagePack. It gives back exactly what was
// stored: integers stay integers, fractions stay doubles, mappings keep their order.
//
// Both are stateless and safe to share between threads. decode() throws
// SerializerError naming what was wrong, a value nested deeper than kMaxNestingDepth
// (common/limited_decode.h) among them; encode() of a MessagePack value never fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/value.h"

namespace rookwatchd {

class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual std::string encode(const Value& value) const = 0;
  // encode(), appended to `out`; on failure `out` is as it was.
  virtual void encode_to(const Value& value, std::string& out) const { out += encode(value); }
  virtual Value decode(std::string_view bytes) const = 0;
};

class JsonSerializer final : public Serializer {
 public:
  std::string encode(const Value& value) const override;
  Value decode(std::string_view bytes) const override;
};

class MsgpackSerializer final : public Serializer {
 public:
  std::string encode(const Value& value) const override;
  void encode_to(const Value& value, std::string& out) const override;
  Value decode(std::string_view bytes) const override;
};

// Shared instances.
std::shared_ptr<const Serializer> json_serializer();
std::shared_ptr<const Serializer> default_serializer();

}  // namespace rookwatchd
