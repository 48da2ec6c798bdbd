// Python's format-spec mini-language for one value: the parser (parse_internal_render_format_spec)
// and the number layout (calc_number_widths, fill_number, the thousands grouping), step by
// step as CPython takes them, so that the odd corners come out the same: zero padding that
// runs through group separators, "=" alignment of "inf", the switch to exponent form of "g".
#include "rules/field_format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "common/float_text.h"
#include "common/utf8.h"
#include "rules/format_template.h"

namespace rookwatchd {

using std::int64_t;

namespace {

// This does not return, and callers lean on that: the comma branch for b, o, x and X in parse_spec
// would otherwise run on into default, and format_integer would carry on with an unknown type.
[[noreturn]] void fail(const char* what) { throw TemplateError(what); }

// The types that lay a number out as a fraction (an integer given one is converted first).
bool is_float_type(unsigned char type) {
  switch (type) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case '%': return true;
    default: return false;
  }
}

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Python's parse_internal_render_format_spec: the checks that do not depend on the value.
FormatSpec parse_spec(std::string_view spec, unsigned char default_type, char default_align) {
  // The spec must not be empty, since its first byte is read unconditionally below. pos then moves
  // once from left to right, so the options are accepted in this order alone: fill and align,
  // sign, z, #, 0, width, grouping, precision, type.
  FormatSpec s;
  s.align = default_align;
  s.type = default_type;
  const std::size_t end = spec.size();
  std::size_t pos = 0;
  bool fill_given = false;
  bool align_given = false;
  // A fill is one character of any length in bytes, so the alignment sign is looked for right
  // after it. This test comes before the one for a bare alignment so that a sign can itself be the
  // fill: "<>8" fills with '<' and aligns right.
  const std::size_t first =
      static_cast<unsigned char>(spec[0]) < 0x80 ? 1 : utf8_decode_at(spec, 0).size;
  if (first < end && is_align(spec[first])) {
    s.fill = spec.substr(0, first);
    s.align = spec[first];
    fill_given = align_given = true;
    pos = first + 1;
  } else if (is_align(spec[0])) {
    s.align = spec[0];
    align_given = true;
    pos = 1;
  }
  if (pos < end && (spec[pos] == '+' || spec[pos] == '-' || spec[pos] == ' ')) {
    s.sign = spec[pos++];
  }
  if (pos < end && spec[pos] == 'z') {
    s.no_neg_0 = true;
    ++pos;
  }
  if (pos < end && spec[pos] == '#') {
    s.alternate = true;
    ++pos;
  }
  // A leading 0 is shorthand for zero fill, and for numbers also for '=' alignment unless one was
  // given: "05" turns -42 into -0042. Text keeps its left alignment. After an explicit fill, as in
  // "*<05", the 0 is just the first digit of the width.
  if (!fill_given && pos < end && spec[pos] == '0') {
    s.fill = "0";
    if (!align_given && default_align == '>') s.align = '=';
    ++pos;
  }
  int64_t number = 0;
  // The test is on the number of digits read, not on the value, so a missing width stays -1 while
  // an explicit one may be 0. In a spec of "0" alone the digit was taken above as the fill, which
  // leaves the width at -1.
  if (read_decimal_number(spec, pos, number) > 0) s.width = number;
  if (s.width > kMaxTemplateWidth) fail("format width too large");
  if (pos < end && spec[pos] == ',') {
    s.grouping = ',';
    ++pos;
  }
  if (pos < end && spec[pos] == '_') {
    if (s.grouping != 0) fail("Cannot specify both ',' and '_'.");
    s.grouping = '_';
    ++pos;
  }
  // The check above catches ",_"; this one catches "_,". A doubled sign such as ",," passes both,
  // is then read as the type, and fails in the switch below.
  if (pos < end && spec[pos] == ',' && s.grouping == '_') {
    fail("Cannot specify both ',' and '_'.");
  }
  if (pos < end && spec[pos] == '.') {
    ++pos;
    if (read_decimal_number(spec, pos, number) == 0) fail("Format specifier missing precision");
    s.precision = number;
  }
  // At most one character may remain: the type. (A longer remainder is either an invalid
  // spec or a type outside ASCII; both fail.)
  if (end - pos > 1) fail("Invalid format specifier");
  // Without grouping the letter is not checked here. The formatters refuse the types they do not
  // know, because an integer also accepts the fraction types.
  if (end - pos == 1) s.type = static_cast<unsigned char>(spec[pos]);
  if (s.grouping != 0) {
    switch (s.type) {
      case 'd':
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
      case '%':
      case 'F':
      case 0: s.group_size = 3; break;
      case 'b':
      case 'o':
      case 'x':
      case 'X':
        // Underscores every four digits in binary, octal and hexadecimal; commas never.
        if (s.grouping == '_') {
          s.group_size = 4;
          break;
        }
        fail("Cannot specify ',' with this format type");
      default: fail("Cannot specify a grouping with this format type");
    }
  }
  return s;
}

// The count is in characters, not bytes. A fill of several bytes has to be repeated whole, so only
// a one-byte fill can use the bulk append. A count of zero or less adds nothing.
inline void append_fill(std::string& out, std::string_view fill, int64_t count) {
  if (count <= 0) return;
  if (fill.size() == 1) {
    out.append(static_cast<std::size_t>(count), fill[0]);
  } else {
    for (int64_t i = 0; i < count; ++i) out += fill;
  }
}

// Python's _PyUnicode_InsertThousandsGrouping: the digits with separators every `group`
// digits (none when 0), widened with zeros to at least `min_width` characters, separators
// included. Returns the length; writes it ending at `end` when `end` is not null.
int64_t group_digits(std::string_view digits, int64_t min_width, int group, char sep, char* end) {
  min_width = std::max<int64_t>(0, min_width);
  auto remaining = static_cast<int64_t>(digits.size());
  const char* src = digits.data() + digits.size();
  int64_t count = 0;
  bool use_sep = false;
  // Writes one group from right to left: the digits, then any zeros before them, with the
  // separator that follows the group going in first. In the measuring pass only the count changes.
  const auto emit = [&](int64_t n_chars, int64_t n_zeros) {
    count += (use_sep ? 1 : 0) + n_zeros + n_chars;
    if (end == nullptr) return;
    if (use_sep) *--end = sep;
    src -= n_chars;
    end -= n_chars;
    std::memcpy(end, src, static_cast<std::size_t>(n_chars));
    end -= n_zeros;
    std::memset(end, '0', static_cast<std::size_t>(n_zeros));
  };
  if (group > 0) {
    for (;;) {
      // Each group is at least one digit long, so a separator is never left in front. "1234" with
      // a minimum of 6 gives 01,234. With a minimum of 8, the groups 234 and 001 make 7
      // characters, one is still needed for a separator, and a further 0 must follow it:
      // 0,001,234, which is 9 long.
      const int64_t len = std::min<int64_t>(group, std::max({remaining, min_width, int64_t{1}}));
      const int64_t n_zeros = std::max<int64_t>(0, len - remaining);
      const int64_t n_chars = std::max<int64_t>(0, std::min(remaining, len));
      emit(n_chars, n_zeros);
      use_sep = true;
      remaining -= n_chars;
      min_width -= len;
      if (remaining <= 0 && min_width <= 0) return count;
      min_width -= 1;  // the separator
    }
  }
  const int64_t len = std::max({remaining, min_width, int64_t{1}});
  emit(std::min(remaining, len), std::max<int64_t>(0, len - remaining));
  return count;
}

// Python's calc_number_widths + fill_number:
//   [padding][sign][prefix][padding][grouped digits][.][remainder][padding]
// with only one of the paddings used, chosen by the alignment.
void layout_number(std::string& out, const FormatSpec& s, bool negative, std::string_view prefix,
                   std::string_view digits, bool has_decimal, std::string_view remainder,
                   int64_t remainder_chars) {
  // A '-' option changes nothing, since negative numbers show their sign anyway.
  const bool show_sign = negative || s.sign == '+' || s.sign == ' ';
  const int64_t n_other = (show_sign ? 1 : 0) + static_cast<int64_t>(prefix.size()) +
                          (has_decimal ? 1 : 0) + remainder_chars;
  // Zero fill with '=' turns the padding into leading digits, so that separators run through it.
  // Other fills leave the digits at their own length and pad around them. Without a width the
  // result is negative, which both uses below treat as no minimum.
  const int64_t min_width = s.fill == "0" && s.align == '=' ? s.width - n_other : 0;
  const char sep = s.grouping;
  const auto n_digits = static_cast<int64_t>(digits.size());
  int64_t n_grouped = 0;
  if (s.group_size == 0) {
    // Text without leading digits, such as inf, gets no digit zeros. Its width is made up by the
    // inner padding instead, so "08" gives 00000inf.
    n_grouped = n_digits == 0 ? 0 : std::max(n_digits, min_width);
  } else if (n_digits > 0) {
    n_grouped = group_digits(digits, min_width, s.group_size, sep, nullptr);
  }
  // This is zero or negative when there is no width, when the content already fills it, or when
  // grouping overshot it by one; nothing is padded then.
  const int64_t padding = s.width - (n_other + n_grouped);
  int64_t left = 0;
  int64_t inner = 0;
  int64_t right = 0;
  if (padding > 0) {
    switch (s.align) {
      case '<': right = padding; break;
      case '^':
        // An odd count leaves the extra fill on the right: 5 is split into 2 and 3.
        left = padding / 2;
        right = padding - left;
        break;
      case '=': inner = padding; break;
      default: left = padding; break;
    }
  }
  if (left > 0) append_fill(out, s.fill, left);
  if (show_sign) out += negative ? '-' : s.sign;
  if (!prefix.empty()) out += prefix;
  if (inner > 0) append_fill(out, s.fill, inner);
  if (s.group_size == 0) {
    if (n_grouped > n_digits) out.append(static_cast<std::size_t>(n_grouped - n_digits), '0');
    out += digits;
  } else if (n_grouped > 0) {
    // The second call writes backwards from the new end, so it needs the same arguments as the
    // measuring call above. Different ones could write more or fewer bytes than were just added.
    out.resize(out.size() + static_cast<std::size_t>(n_grouped));
    group_digits(digits, min_width, s.group_size, sep, out.data() + out.size());
  }
  if (has_decimal) out += '.';
  if (!remainder.empty()) out += remainder;
  if (right > 0) append_fill(out, s.fill, right);
}

}  // namespace

// Reads decimal digits (any script) at `pos` into `value`; returns how many were read.
// Python keeps these in a signed machine word and refuses more.
int64_t read_decimal_number(std::string_view s, std::size_t& pos, int64_t& value) {
  int64_t digits = 0;
  value = 0;
  while (pos < s.size()) {
    int d = -1;
    std::size_t size = 1;
    const char b = s[pos];
    if (b >= '0' && b <= '9') {
      d = b - '0';
    } else if (static_cast<unsigned char>(b) >= 0x80) {
      const Utf8Char c = utf8_decode_at(s, pos);
      d = c.stray ? -1 : decimal_digit_value(c.code);
      size = c.size;
    }
    // pos stays on the first character that is not a digit, so the caller goes on parsing from
    // there.
    if (d < 0) break;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Tests before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a 7 still fits and gives the largest int64, while an 8 fails.
    if (value >= kMax / 10 && value > (kMax - d) / 10) {
      fail("Too many decimal digits in format string");
    }
    value = value * 10 + d;
    pos += size;
    ++digits;
  }
  return digits;
}

// A whole text of decimal digits as a number; -1 when it holds anything else.
int64_t digits_value(std::string_view s) {
  // A shortcut for ordinary names, which start with an ASCII character that is no digit. Text made
  // of too many digits does not give -1: read_decimal_number throws.
  if (s.empty() || (static_cast<unsigned char>(s[0]) < 0x80 && (s[0] < '0' || s[0] > '9'))) {
    return -1;
  }
  std::size_t pos = 0;
  int64_t value = 0;
  if (read_decimal_number(s, pos, value) == 0 || pos != s.size()) return -1;
  return value;
}

void format_float(std::string& out, double d, const FormatSpec& s) {
  if (!is_float_type(s.type) && s.type != 'n' && s.type != 0) {
    fail("Unknown format code for a fraction");
  }
  if (s.precision > INT_MAX) fail("precision too big");
  // For type 0, '%' and 'n' the result of this is replaced below.
  char code = static_cast<char>(s.type | 0x20);  // lower case
  const bool upper = s.type == 'E' || s.type == 'F' || s.type == 'G';
  int64_t precision = s.precision;
  int64_t default_precision = 6;
  bool add_dot_0 = false;
  bool percent = false;
  if (s.type == 0) {
    // No type: repr without a precision, else 'g' with at least one digit after the point.
    add_dot_0 = true;
    code = 'r';
    default_precision = 0;
  } else if (s.type == 'n') {
    code = 'g';  // as in the C locale
  } else if (s.type == '%') {
    code = 'f';
    d *= 100;
    percent = true;
  }
  if (precision < 0) {
    precision = default_precision;
  } else if (code == 'r') {
    code = 'g';
  }
  // The bound applies where the precision sets how many digits are written out. Plain g drops
  // trailing zeros, so a large precision does not lengthen its text that way.
  if ((code == 'e' || code == 'f' || (code == 'g' && s.alternate)) &&
      precision > kMaxTemplateWidth) {
    fail("format precision too large");
  }
  // out may already hold earlier parts of the message, so only what is appended from here on
  // belongs to this number.
  const std::size_t start = out.size();
  append_float_text(out, d, code, precision, upper, s.alternate, add_dot_0, s.no_neg_0);
  if (percent) out += '%';
  if (s.sign != '+' && s.sign != ' ' && s.width == -1 && s.grouping == 0) return;

  // The number is moved out of out before the layout, because layout_number appends to out while
  // it reads views of these digits.
  thread_local std::string text;
  text.assign(out, start);
  out.resize(start);
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  if (negative) body.remove_prefix(1);
  // Splits off the leading digits, the only part that is grouped. 1.5e+20 gives digits "1" and
  // remainder "5e+20"; a percent sign also lands in the remainder and so counts towards the width;
  // inf has no digits and is all remainder.
  std::size_t n = 0;
  while (n < body.size() && body[n] >= '0' && body[n] <= '9') ++n;
  const bool has_decimal = n < body.size() && body[n] == '.';
  const std::string_view remainder = body.substr(n + (has_decimal ? 1 : 0));
  layout_number(out, s, negative, {}, body.substr(0, n), has_decimal, remainder,
                static_cast<int64_t>(remainder.size()));
}

// The sign travels apart from an unsigned magnitude, so both the lowest int64 and the highest
// uint64 can be passed.
void format_integer(std::string& out, bool negative, std::uint64_t magnitude, const FormatSpec& s) {
  int base = 10;
  std::string_view prefix;
  switch (s.type) {
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    case 'c':
    case 'd':
    case 'n': prefix = ""; break;
    default:
      if (is_float_type(s.type)) {
        // Magnitudes above 2^53 may be rounded by this conversion.
        const auto as_float = static_cast<double>(magnitude);
        format_float(out, negative ? -as_float : as_float, s);
        return;
      }
      fail("Unknown format code for an integer");
  }
  // These checks come after the fraction types have returned, so an integer formatted with ".2f"
  // may have a precision.
  if (s.precision != -1) fail("Precision not allowed in integer format specifier");
  if (s.no_neg_0) fail("Negative zero coercion (z) not allowed in integer format specifier");
  if (s.type == 'c') {
    if (s.sign != 0) fail("Sign not allowed with integer format specifier 'c'");
    if (s.alternate) fail("Alternate form (#) not allowed with integer format specifier 'c'");
    if (negative || magnitude > 0x10FFFF) fail("%c arg not in range(0x110000)");
    // Surrogates have no valid UTF-8 form.
    if (magnitude >= 0xD800 && magnitude <= 0xDFFF) fail("%c arg is a surrogate code point");
    char buf[4];
    const std::size_t size = utf8_encode(static_cast<char32_t>(magnitude), buf);
    // The character goes in as a remainder of one column, whatever its size in bytes, so the width
    // counts characters and neither grouping nor digit zeros touch it.
    layout_number(out, s, false, {}, {}, false, std::string_view(buf, size), 1);
    return;
  }
  // The longest result is a 64-bit magnitude in binary, which fills all 64 bytes. There is no
  // terminator, so the length comes from the returned pointer.
  char buf[64] = {};
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  const std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.type == 'X') {
    for (char* p = buf; p != res.ptr; ++p) {
      if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  if (!s.alternate) prefix = "";
  if (s.sign != '+' && s.sign != ' ' && s.width == -1 && s.grouping == 0) {
    if (negative) out += '-';
    out += prefix;
    out += digits;
    return;
  }
  layout_number(out, s, negative, prefix, digits, false, {}, 0);
}

void format_text(std::string& out, std::string_view text, const FormatSpec& s) {
  if (s.width == -1 && s.precision == -1) {
    out += text;
    return;
  }
  // Width and precision count characters, and the cut comes before the padding: "6.3" turns abcdef
  // into abc and three fills.
  int64_t len = utf8_count_chars(text);
  if (s.precision >= 0 && len > s.precision) {
    text = text.substr(0, utf8_char_offset(text, s.precision));
    len = s.precision;
  }
  const int64_t padding = std::max<int64_t>(0, s.width - len);
  int64_t left = 0;
  if (s.align == '>') {
    left = padding;
  } else if (s.align == '^') {
    left = padding / 2;
  }
  append_fill(out, s.fill, left);
  out += text;
  append_fill(out, s.fill, padding - left);
}

FormatSpec parse_format_spec(std::string_view spec, SpecKind kind) {
  switch (kind) {
    case SpecKind::kInteger: return parse_spec(spec, 'd', '>');
    case SpecKind::kFraction: return parse_spec(spec, 0, '>');
    case SpecKind::kText: break;
  }
  // Syntax errors are reported before the checks for text. A spec like "05" passes the alignment
  // check, because the zero shorthand switches to '=' only for numbers.
  const FormatSpec s = parse_spec(spec, 's', '<');
  if (s.type != 's') fail("Unknown format code for text");
  if (s.sign != 0) fail("Sign not allowed in string format specifier");
  if (s.no_neg_0) fail("Negative zero coercion (z) not allowed in string format specifier");
  if (s.alternate) fail("Alternate form (#) not allowed in string format specifier");
  if (s.align == '=') fail("'=' alignment not allowed in string format specifier");
  return s;
}

}  // namespace rookwatchd
