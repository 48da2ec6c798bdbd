#include "common/limited_decode.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rookwatchd {
namespace {

// Members an object holds before its keys are looked up through an index rather than
// by walking the members. Below it a walk is cheaper than hashing.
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
  return decode_limited([bytes](LimitedBuilder& builder) {
    return Value::sax_parse(bytes.begin(), bytes.end(), &builder, Value::input_format_t::msgpack,
                            /*strict=*/true);
  });
}

}  // namespace rookwatchd
