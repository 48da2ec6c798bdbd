// str(), repr() and ascii() of a record value, as CPython writes them: the quote choice of
// repr (single quotes unless the text holds one and no double quote), \xXX, \uXXXX and
// \UXXXXXXXX for what is not printable, and printability from the Unicode tables of the
// Python whose behaviour the templates follow.
#include "common/py_text.h"

#include <cstdint>

#include "common/errors.h"
#include "common/float_text.h"
#include "common/utf8.h"

namespace rookwatchd {
namespace {

using Object = Value::object_t;

[[noreturn]] void fail(const char* what) { throw TemplateError(what); }

void append_hex_escape(std::string& out, char kind, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xFu];
}

}  // namespace

void append_text_repr(std::string& out, std::string_view text, bool ascii_only) {
  bool single = false;
  bool dbl = false;
  for (char c : text) {
    single = single || c == '\'';
    dbl = dbl || c == '"';
  }
  const char quote = single && !dbl ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_decode_at(text, i);
    const std::string_view bytes = text.substr(i, ch.size);
    i += ch.size;
    const char32_t c = ch.code;
    if (ch.stray) {
      // How Python shows a byte it could not decode (surrogateescape).
      append_hex_escape(out, 'u', 0xDC00 + c, 4);
    } else if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < ' ' || c == 0x7F) {  // NOLINT(bugprone-branch-clone): repr tests in this order
      append_hex_escape(out, 'x', c, 2);
    } else if (c < 0x7F || (!ascii_only && is_printable(c))) {
      out += bytes;
    } else if (c <= 0xFF) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex_escape(out, 'u', c, 4);
    } else {
      append_hex_escape(out, 'U', c, 8);
    }
  }
  out += quote;
}

// str() of a value; text, numbers, booleans and null are the same under repr() except text.
void append_py_str(std::string& out, const Value& v, int nesting) {
  switch (v.type()) {
    case Value::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Value::value_t::number_integer:
      append_decimal(out, v.get_ref<const Value::number_integer_t&>());
      return;
    case Value::value_t::number_unsigned:
      append_decimal(out, v.get_ref<const Value::number_unsigned_t&>());
      return;
    case Value::value_t::number_float:
      append_float_repr(out, v.get_ref<const Value::number_float_t&>());
      return;
    case Value::value_t::boolean:
      out += v.get_ref<const Value::boolean_t&>() ? "True" : "False";
      return;
    case Value::value_t::null: out += "None"; return;
    case Value::value_t::array:
    case Value::value_t::object: append_py_repr(out, v, false, nesting); return;
    case Value::value_t::binary:
    case Value::value_t::discarded: break;
  }
  fail("binary values cannot be shown in a template");
}

void append_py_repr(std::string& out, const Value& v, bool ascii_only, int nesting) {
  if (nesting > kMaxShownNesting) fail("value nested too deeply to be shown");
  switch (v.type()) {
    case Value::value_t::string:
      append_text_repr(out, v.get_ref<const std::string&>(), ascii_only);
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v) {
        if (!first) out += ", ";
        first = false;
        append_py_repr(out, item, ascii_only, nesting + 1);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Object&>()) {
        if (!first) out += ", ";
        first = false;
        append_text_repr(out, key, ascii_only);
        out += ": ";
        append_py_repr(out, item, ascii_only, nesting + 1);
      }
      out += '}';
      return;
    }
    default: append_py_str(out, v, nesting); return;
  }
}

std::string render_default(const Value& value) {
  std::string out;
  append_py_str(out, value, 0);
  return out;
}

std::string render_default_field(const Value& record, std::string_view name,
                                 std::string_view missing) {
  if (!record.is_object()) return std::string(missing);
  const auto it = record.find(name);
  if (it == record.end()) return std::string(missing);
  return render_default(*it);
}

}  // namespace rookwatchd
