#include "common/limited_decode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rookwatchd {
namespace {

// Members an object holds before its keys are looked up through an index rather than
// by walking the members; smaller ones are walked.
constexpr std::size_t kIndexedFrom = 16;

// Builds the value from nlohmann's SAX events (both readers produce them), counting the
// depth. Refusing a level makes the reader return at once, so neither the JSON reader
// nor the recursive MessagePack reader goes a level further than the bound.
//
// It builds what nlohmann's own builder builds, key order and repeated keys alike (a
// repeated key keeps its first place and takes the last value), but finds the keys of
// a large object through an index: the ordered mapping looks a key up by walking every
// member, which makes an object of 50,000 members take many seconds to read.
class LimitedBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit LimitedBuilder(Value& root) : root_(root) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Value(std::move(v))); }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = stack_.back();
    auto& members = frame.container->get_ref<Value::object_t&>();
    if (frame.index.empty() && members.size() >= kIndexedFrom) {
      std::size_t position = 0;
      for (const auto& member : members) frame.index.emplace(member.first, position++);
    }
    if (frame.index.empty()) {
      for (auto& member : members) {
        if (member.first == name) {
          element_ = &member.second;
          return true;
        }
      }
    } else if (const auto it = frame.index.find(name); it != frame.index.end()) {
      element_ = &(members.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
      return true;
    } else {
      frame.index.emplace(name, members.size());
    }
    // The mapping's own emplace would walk the members again.
    members.Container::emplace_back(std::move(name), nullptr);
    element_ = &members.back().second;
    return true;
  }

  [[noreturn]] bool parse_error(std::size_t, const std::string&,
                                const nlohmann::detail::exception& e) {
    throw DecodeError(e.what());
  }

 private:
  struct Frame {
    Value* container;
    std::unordered_map<std::string, std::size_t> index;  // key -> member, large objects only
  };

  // Places a value where the reader is: the root, the next element of an array, or the
  // member whose key came last.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& container = *stack_.back().container;
    if (container.is_array()) {
      auto& elements = container.get_ref<Value::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *element_ = std::move(v);
    return element_;
  }

  template <typename T>
  bool put(T&& v) {
    place(Value(std::forward<T>(v)));
    return true;
  }

  bool open(Value::value_t kind) {
    if (stack_.size() == kMaxNestingDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{place(Value(kind)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Frame> stack_;  // the containers being filled, outermost first
  Value* element_ = nullptr;  // the member whose key came last
  bool too_deep_ = false;
};

template <typename Parse>
Value decode_limited(Parse parse) {
  Value result;
  LimitedBuilder builder(result);
  try {
    // The builder throws for every fault of the input; only the depth stops it quietly.
    if (!parse(builder)) throw DecodeError(nesting_limit_message());
  } catch (const Value::exception& e) {
    throw DecodeError(e.what());
  }
  return result;
}

// Reads MessagePack straight into a value, without the reader's events and the
// builder: the bytes state records are stored as, read for every result a worker makes.
// It takes what it can answer exactly as decode_limited above would: every kind but
// binary and extension values, maps without a repeated key, at most kMaxNestingDepth
// levels, nothing after the value. Anything else, every fault of the input among it,
// makes read() answer false; the caller then decodes the bytes through the builder,
// which alone words the errors and builds the rarer values.
class DirectMsgpackReader {
 public:
  explicit DirectMsgpackReader(std::string_view bytes)
      : at_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(at_ + bytes.size()) {}

  bool read(Value& out) { return value(out, 0) && at_ == end_; }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

  // A big-endian unsigned number of `n` bytes; false when fewer are left.
  bool number(std::size_t n, std::uint64_t& out) {
    if (left() < n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | at_[i];
    at_ += n;
    out = v;
    return true;
  }

  // The length of a text whose first byte was `lead` (fixstr, str 8, 16, 32), with the
  // text's bytes all there; false for anything else.
  bool text(unsigned char lead, std::string_view& out) {
    std::uint64_t n = 0;
    if (lead >= 0xa0 && lead <= 0xbf) {
      n = lead & 0x1fU;
    } else if (lead < 0xd9 || lead > 0xdb || !number(std::size_t{1} << (lead - 0xd9), n)) {
      return false;
    }
    if (left() < n) return false;
    out = std::string_view(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(n));
    at_ += n;
    return true;
  }

  template <typename Float, typename Bits>
  bool fraction(Value& out) {
    std::uint64_t bits = 0;
    if (!number(sizeof(Bits), bits)) return false;
    const auto narrow = static_cast<Bits>(bits);
    Float f;
    std::memcpy(&f, &narrow, sizeof f);
    out = static_cast<double>(f);
    return true;
  }

  template <typename Signed>
  bool signed_number(Value& out) {
    std::uint64_t bits = 0;
    if (!number(sizeof(Signed), bits)) return false;
    out = static_cast<Value::number_integer_t>(static_cast<Signed>(bits));
    return true;
  }

  bool value(Value& out, std::size_t depth) {
    if (at_ == end_) return false;
    const unsigned char lead = *at_++;
    if (lead <= 0x7f) {
      out = static_cast<Value::number_unsigned_t>(lead);
      return true;
    }
    if (lead >= 0xe0) {
      out = static_cast<Value::number_integer_t>(static_cast<std::int8_t>(lead));
      return true;
    }
    if (lead <= 0x8f) return map(out, lead & 0x0fU, depth);
    if (lead <= 0x9f) return array(out, lead & 0x0fU, depth);
    if (lead <= 0xbf || (lead >= 0xd9 && lead <= 0xdb)) {
      std::string_view t;
      if (!text(lead, t)) return false;
      out = Value::string_t(t);
      return true;
    }
    std::uint64_t n = 0;
    switch (lead) {
      case 0xc0: out = nullptr; return true;
      case 0xc2: out = false; return true;
      case 0xc3: out = true; return true;
      case 0xca: return fraction<float, std::uint32_t>(out);
      case 0xcb: return fraction<double, std::uint64_t>(out);
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        if (!number(std::size_t{1} << (lead - 0xcc), n)) return false;
        out = static_cast<Value::number_unsigned_t>(n);
        return true;
      case 0xd0: return signed_number<std::int8_t>(out);
      case 0xd1: return signed_number<std::int16_t>(out);
      case 0xd2: return signed_number<std::int32_t>(out);
      case 0xd3: return signed_number<std::int64_t>(out);
      case 0xdc:
      case 0xdd: return number(lead == 0xdc ? 2 : 4, n) && array(out, n, depth);
      case 0xde:
      case 0xdf: return number(lead == 0xde ? 2 : 4, n) && map(out, n, depth);
      default:  // binary, extension, the never-used byte
        return false;
    }
  }

  bool array(Value& out, std::uint64_t n, std::size_t depth) {
    if (depth == kMaxNestingDepth || n > left()) return false;  // each element takes a byte
    out = Value(Value::value_t::array);
    auto& elements = out.get_ref<Value::array_t&>();
    elements.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!value(elements.emplace_back(), depth + 1)) return false;
    }
    return true;
  }

  bool map(Value& out, std::uint64_t n, std::size_t depth) {
    if (depth == kMaxNestingDepth || n > left() / 2) return false;  // each member two bytes
    out = Value(Value::value_t::object);
    auto& members = out.get_ref<Value::object_t&>();
    members.reserve(static_cast<std::size_t>(n));
    // The keys as they stand in the input, to find a repeated one.
    std::unordered_set<std::string_view> seen;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view key;
      if (at_ == end_ || !text(*at_++, key)) return false;
      if (n < kIndexedFrom) {
        for (const auto& member : members) {
          if (member.first == key) return false;
        }
      } else if (!seen.insert(key).second) {
        return false;
      }
      members.Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                      std::forward_as_tuple());
      if (!value(members.back().second, depth + 1)) return false;
    }
    return true;
  }

  const unsigned char* at_;
  const unsigned char* end_;
};

}  // namespace

std::string nesting_limit_message(std::size_t depth) {
  return "nested deeper than " + std::to_string(depth) + " levels";
}

Value decode_json_limited(std::string_view text) {
  return decode_limited([text](LimitedBuilder& builder) {
    return Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                            /*strict=*/true);
  });
}

Value decode_msgpack_limited(std::string_view bytes) {
  Value direct;
  if (DirectMsgpackReader(bytes).read(direct)) return direct;
  return decode_msgpack_through_builder(bytes);
}

Value decode_msgpack_through_builder(std::string_view bytes) {
  return decode_limited([bytes](LimitedBuilder& builder) {
    return Value::sax_parse(bytes.begin(), bytes.end(), &builder, Value::input_format_t::msgpack,
                            /*strict=*/true);
  });
}

}  // namespace rookwatchd
