#include "common/serializer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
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

namespace {

// Room made before encoding: a state record with its result fits.
constexpr std::size_t kEncodeReserve = 512;

// MessagePack written straight from the value, byte for byte what nlohmann's writer
// gives (Value::to_msgpack), without the temporary value that writer makes of every key:
// the smallest form of each integer (a non-negative signed one as unsigned), a fraction
// as float 32 when that holds it exactly, else float 64; binary with a subtype as ext.
class MsgpackWriter {
 public:
  // Writes after what `out` holds.
  explicit MsgpackWriter(std::string& out) : out_(out), written_(out.size()) {
    out_.resize(written_ + kEncodeReserve);
  }
  // Cuts the text to what was written.
  ~MsgpackWriter() { out_.resize(written_); }
  MsgpackWriter(const MsgpackWriter&) = delete;
  MsgpackWriter& operator=(const MsgpackWriter&) = delete;

  void value(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null: byte(0xc0); break;
      case Value::value_t::boolean: byte(v.get<bool>() ? 0xc3 : 0xc2); break;
      case Value::value_t::number_integer: {
        const auto n = v.get<Value::number_integer_t>();
        if (n >= 0) {
          unsigned_number(static_cast<std::uint64_t>(n));
        } else {
          negative_number(n);
        }
        break;
      }
      case Value::value_t::number_unsigned:
        unsigned_number(v.get<Value::number_unsigned_t>());
        break;
      case Value::value_t::number_float: fraction(v.get<double>()); break;
      case Value::value_t::string: text(v.get_ref<const std::string&>()); break;
      case Value::value_t::array: {
        const auto& elements = v.get_ref<const Value::array_t&>();
        header(elements.size(), 0x90, 15, 0xdc, 0xdd);
        for (const Value& element : elements) value(element);
        break;
      }
      case Value::value_t::object: {
        const auto& members = v.get_ref<const Value::object_t&>();
        header(members.size(), 0x80, 15, 0xde, 0xdf);
        for (const auto& [key, member] : members) {
          text(key);
          value(member);
        }
        break;
      }
      case Value::value_t::binary: binary(v.get_binary()); break;
      case Value::value_t::discarded: break;
    }
  }

 private:
  // Room for the next `n` bytes, written through the pointer: the text grows ahead of
  // them, and each byte is stored without a length check of its own.
  char* room(std::size_t n) {
    if (out_.size() - written_ < n) out_.resize(std::max(out_.size() * 2, written_ + n));
    char* at = out_.data() + written_;
    written_ += n;
    return at;
  }

  void byte(unsigned lead) { *room(1) = static_cast<char>(lead); }

  // `n` as `bytes` big-endian bytes.
  void big_endian(std::uint64_t n, std::size_t bytes) {
    char* at = room(bytes);
    for (std::size_t i = bytes; i-- > 0;) *at++ = static_cast<char>((n >> (8 * i)) & 0xffU);
  }

  void bytes(const char* data, std::size_t n) {
    if (n != 0) std::memcpy(room(n), data, n);
  }

  void unsigned_number(std::uint64_t n) {
    if (n < 128) {
      byte(static_cast<unsigned>(n));
    } else if (n <= 0xff) {
      byte(0xcc);
      big_endian(n, 1);
    } else if (n <= 0xffff) {
      byte(0xcd);
      big_endian(n, 2);
    } else if (n <= 0xffffffff) {
      byte(0xce);
      big_endian(n, 4);
    } else {
      byte(0xcf);
      big_endian(n, 8);
    }
  }

  void negative_number(std::int64_t n) {
    const auto bits = static_cast<std::uint64_t>(n);
    if (n >= -32) {
      byte(static_cast<unsigned>(bits & 0xffU));
    } else if (n >= INT8_MIN) {
      byte(0xd0);
      big_endian(bits, 1);
    } else if (n >= INT16_MIN) {
      byte(0xd1);
      big_endian(bits, 2);
    } else if (n >= INT32_MIN) {
      byte(0xd2);
      big_endian(bits, 4);
    } else {
      byte(0xd3);
      big_endian(bits, 8);
    }
  }

  void fraction(double d) {
    const bool as_float = d >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
                          d <= static_cast<double>(std::numeric_limits<float>::max()) &&
                          static_cast<double>(static_cast<float>(d)) == d;
    if (as_float) {
      const auto f = static_cast<float>(d);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      byte(0xca);
      big_endian(bits, 4);
    } else {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      byte(0xcb);
      big_endian(bits, 8);
    }
  }

  // The lead byte of a container of `n` members: the fixed form up to `fixed_max`, then
  // the 16-bit form, then the 32-bit one (nothing beyond, as nlohmann writes).
  void header(std::size_t n, unsigned fixed, std::size_t fixed_max, unsigned lead16,
              unsigned lead32) {
    if (n <= fixed_max) {
      byte(fixed | static_cast<unsigned>(n));
    } else if (n <= 0xffff) {
      byte(lead16);
      big_endian(n, 2);
    } else if (n <= 0xffffffff) {
      byte(lead32);
      big_endian(n, 4);
    }
  }

  void text(const std::string& t) {
    const std::size_t n = t.size();
    if (n <= 31) {
      byte(0xa0 | static_cast<unsigned>(n));
    } else if (n <= 0xff) {
      byte(0xd9);
      big_endian(n, 1);
    } else if (n <= 0xffff) {
      byte(0xda);
      big_endian(n, 2);
    } else if (n <= 0xffffffff) {
      byte(0xdb);
      big_endian(n, 4);
    }
    bytes(t.data(), t.size());
  }

  void binary(const Value::binary_t& b) {
    const bool ext = b.has_subtype();
    const std::size_t n = b.size();
    if (n <= 0xff) {
      if (!ext) {
        byte(0xc4);
        big_endian(n, 1);
      } else if (n == 1 || n == 2 || n == 4 || n == 8 || n == 16) {
        byte(n == 1 ? 0xd4 : n == 2 ? 0xd5 : n == 4 ? 0xd6 : n == 8 ? 0xd7 : 0xd8);
      } else {
        byte(0xc7);
        big_endian(n, 1);
      }
    } else if (n <= 0xffff) {
      byte(ext ? 0xc8 : 0xc5);
      big_endian(n, 2);
    } else if (n <= 0xffffffff) {
      byte(ext ? 0xc9 : 0xc6);
      big_endian(n, 4);
    }
    if (ext) byte(b.subtype() & 0xffU);
    bytes(reinterpret_cast<const char*>(b.data()), n);
  }

  std::string& out_;
  std::size_t written_;
};

}  // namespace

std::string MsgpackSerializer::encode(const Value& value) const {
  std::string out;
  MsgpackWriter(out).value(value);
  return out;
}

void MsgpackSerializer::encode_to(const Value& value, std::string& out) const {
  MsgpackWriter(out).value(value);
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
