/*
 * Builds JSON text by appending to one string that is passed down the whole walk. to_json_text
 * starts it and write_value calls itself for each array item and object member, so stack use grows
 * with nesting. Object keys and string values both go through append_json_string and are therefore
 * escaped alike.
 */
#include "common/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/float_text.h"
#include "common/utf8.h"

namespace rookwatchd {
namespace {

// A backslash, the u, four hex digits and the terminating null take 7 bytes, so buf is large
// enough only for units up to 0xFFFF; larger code points must be split first.
void append_u_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Read as unsigned, because a value above 9223372036854775807 would come out negative as
    // std::int64_t.
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += float_repr(d);
      }
      break;
    }
    case Value::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        write_value(out, item);
      }
      out += '}';
      break;
    }
    // JSON has no binary type; writing null keeps the surrounding array or object well formed.
    case Value::value_t::binary:
    case Value::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default: break;
    }
    const auto b = static_cast<unsigned char>(c);
    // DEL (0x7f) is escaped like the other control characters.
    if (b >= 0x20 && b < 0x7f) {
      out += c;
      ++i;
      continue;
    }
    // Control characters without a short escape, DEL and bytes from 0x80 up get here. Moving on by
    // the decoded size gives one code point per character, not one per byte.
    const Utf8Char ch = utf8_decode_at(text, i);
    i += ch.size;
    const char32_t cp = ch.stray ? char32_t{0xFFFD} : ch.code;
    if (cp >= 0x10000) {
      // U+1F600 leaves v = 0xF600: the upper bits, 0x3D, give d83d and the low ten, 0x200, give
      // de00.
      const char32_t v = cp - 0x10000;
      append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

std::string to_json_text(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace rookwatchd
