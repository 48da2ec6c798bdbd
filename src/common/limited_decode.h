// Decoding of outside data (rules, search responses, state records, the configuration
// file) into record values, with a bound on nesting.
//
// Everything that walks a value recurses once per level: copying, comparing, encoding,
// rendering, handing it to the scriptlet interpreter. A text nested a hundred thousand
// levels deep would overflow the stack in any of them, so it is refused here, before a
// value exists, and nothing downstream has to count. The bound is checked while
// decoding: the reader stops at the first level past kMaxNestingDepth and never
// recurses further (MessagePack's reader recurses once per level).
//
// Depth counts containers: a scalar is depth 0, [] and {} depth 1, [[]] depth 2.
// Values whose depth is kMaxNestingDepth decode; one level more is refused.
//
// Both functions are pure and thread-safe. Failures throw DecodeError with the reader's
// own description of the fault, or "nested deeper than 512 levels"; callers prefix it
// with what they were reading and rethrow their own error type.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/value.h"

namespace rookwatchd {

inline constexpr std::size_t kMaxNestingDepth = 512;

class DecodeError : public Error {
 public:
  using Error::Error;
};

// The message a value nested deeper than `depth` levels is refused with.
std::string nesting_limit_message(std::size_t depth = kMaxNestingDepth);

// One JSON text (UTF-8, nothing but blanks after it); mappings keep the text's key order
// and a repeated key keeps its first place and last value.
Value decode_json_limited(std::string_view text);

// One MessagePack value (nothing after it); integers, fractions, binary and key order as
// encoded, a repeated key as in JSON. The common values are read straight into the
// result; the others, and every fault, go through decode_msgpack_through_builder, so
// that both answer every input alike.
Value decode_msgpack_limited(std::string_view bytes);
// The same decoding through nlohmann's reader and the depth-counting builder alone.
Value decode_msgpack_through_builder(std::string_view bytes);

}  // namespace rookwatchd
