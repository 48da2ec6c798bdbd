// CPython's float formatting core (format_float_short). The digits come from an exact,
// correctly rounded conversion (round half to even on the binary value, as Python's dtoa),
// then are laid out as 'e', 'f', 'g' or 'r' (shortest round trip).
//
// The shortest digits are std::to_chars's, apart from values from 1e-3 to 1e15 that need
// at most 15 of them (short_digits: one exact rounding and a check, no search), where
// to_chars spends most of its time dropping digits. Measured by float_text_bench on one
// core (g++ 12, libstdc++ 12): repr() takes 25 ns on short decimals (to_chars alone 32
// ns) and 37 ns on full-precision values (to_chars alone 25 ns), where the exact integer
// search used before took 28 ns and 70 ns. Fixed forms of up to 17 digits are converted by
// exact integer arithmetic into stack buffers: "%.2f" in 14 ns, to_chars alone 22 ns, the
// general path 37 ns. The output string is the only allocation.
#include "common/float_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace rookwatchd {
namespace {

using std::int64_t;

// The digits of |d| with no leading or trailing zeros ("0" for zero) and decpt, the place
// of the decimal point counted from the first digit.
struct FloatDigits {
  // Fixed form needs at most 309 integer digits and 1100 fraction digits (every double is
  // exact within 1074); the significant form at most 800 digits (exact within 767).
  char buf[1536];
  std::string_view digits;
  int64_t decpt = 0;
};

enum class DigitMode { kShortest, kSignificant, kFixed };

void strip_trailing_zeros(FloatDigits& f) {
  while (!f.digits.empty() && f.digits.back() == '0') f.digits.remove_suffix(1);
}

void scientific_digits(FloatDigits& f, const char* end) {
  // "D[.DDD]e±X": join the digits over the point, in place.
  const char* e = std::find(static_cast<const char*>(f.buf), end, 'e');
  std::size_t n = 1;
  if (f.buf[1] == '.') {
    std::memmove(f.buf + 1, f.buf + 2, static_cast<std::size_t>(e - f.buf - 2));
    n = static_cast<std::size_t>(e - f.buf - 1);
  }
  int exp10 = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp10);
  f.digits = std::string_view(f.buf, n);
  f.decpt = exp10 + 1;
  strip_trailing_zeros(f);
  if (f.digits.empty()) {  // zero
    f.digits = std::string_view(f.buf, 1);
    f.decpt = 1;
  }
}

__extension__ using Uint128 = unsigned __int128;

// 10^0 to 10^19, every power of ten a 64-bit word holds.
constexpr auto kPow10 = [] {
  std::array<std::uint64_t, 20> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

// |d| = mantissa * 2^exp2, with the implicit bit; false for zero and subnormals.
bool split_double(double magnitude, std::uint64_t& mantissa, int& exp2) {
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const auto biased = static_cast<int>(bits >> 52);
  if (biased == 0) return false;
  mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  exp2 = biased - 1075;
  return true;
}

// Writes q in decimal to buf; returns the end.
char* write_decimal(char* buf, char* end, Uint128 q) {
  if (q <= std::numeric_limits<std::uint64_t>::max()) {
    return std::to_chars(buf, end, static_cast<std::uint64_t>(q)).ptr;
  }
  char* p = std::to_chars(buf, end, static_cast<std::uint64_t>(q / kPow10[19])).ptr;
  const auto low = static_cast<std::uint64_t>(q % kPow10[19]);
  char* const low_end = p + 19;
  const auto written = std::to_chars(p, end, low).ptr - p;
  std::memmove(low_end - written, p, static_cast<std::size_t>(written));
  std::memset(p, '0', static_cast<std::size_t>(19 - written));
  return low_end;
}

// The fixed form by exact integer arithmetic, for the precisions and magnitudes alert
// messages use (see the top of this file): |d| = m * 2^e, so
// |d| * 10^precision = m * 10^precision * 2^e, rounded half to even on the remainder.
// Returns false when the numbers would not fit in 128 bits.
bool fixed_digits_fast(double magnitude, int64_t precision, FloatDigits& f) {
  if (precision > 17 || magnitude == 0) return false;
  std::uint64_t mantissa = 0;
  int exp2 = 0;
  if (!split_double(magnitude, mantissa, exp2) || exp2 < -70 || exp2 > 10) return false;
  // mantissa * 10^17 < 2^110; shifted left by at most 10 it stays below 2^120.
  const Uint128 scaled = static_cast<Uint128>(mantissa) * kPow10[precision];
  Uint128 q = 0;
  if (exp2 >= 0) {
    q = scaled << exp2;
  } else {
    const int shift = -exp2;
    q = scaled >> shift;
    const Uint128 rest = scaled - (q << shift);
    const Uint128 half = static_cast<Uint128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  if (q == 0) {
    f.digits = {};
    f.decpt = -precision;
    return true;
  }
  const char* end = write_decimal(f.buf, f.buf + sizeof f.buf, q);
  f.digits = std::string_view(f.buf, static_cast<std::size_t>(end - f.buf));
  f.decpt = static_cast<int64_t>(f.digits.size()) - precision;
  strip_trailing_zeros(f);
  return true;
}

// The shortest digits of |d| from 1e-3 to 1e15 when there are at most 15 of them, by one
// exact rounding rather than to_chars, which spends most of its time on such values
// dropping digits (see the top of this file). The nearest number of 15 significant
// digits is those digits padded with zeros exactly when it reads back as |d|: the reals
// that read back as a double span less than one step of the fifteenth digit, so they hold
// at most one such number, and the shortest digits padded are one. Returns false when it
// does not read back (16 or 17 digits are needed) or out of that range.
bool short_digits(double magnitude, FloatDigits& f) {
  if (!(magnitude >= 1e-3 && magnitude < 1e15)) return false;
  // The decimal exponent, exactly: 1e-1 to 1e-3 as doubles lie just above the reals, so
  // no double falls between the two.
  int exp10 = magnitude >= 0.1 ? -1 : magnitude >= 0.01 ? -2 : -3;
  if (magnitude >= 1) {
    exp10 = 0;
    while (static_cast<double>(kPow10[static_cast<std::size_t>(exp10) + 1]) <= magnitude) ++exp10;
  }
  const int precision = 14 - exp10;  // digits after the point
  std::uint64_t mantissa = 0;
  int exp2 = 0;
  split_double(magnitude, mantissa, exp2);
  // |d| * 10^precision = scaled / 2^shift; q is it rounded half to even.
  const Uint128 scaled =
      static_cast<Uint128>(mantissa) * kPow10[static_cast<std::size_t>(precision)];
  const int shift = -exp2;
  Uint128 q = scaled;
  if (shift > 0) {
    q = scaled >> shift;
    const Uint128 rest = scaled - (q << shift);
    const Uint128 half = static_cast<Uint128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    // Reads back: q is within half a unit of the last place of |d| (a quarter below a
    // power of two, whose lower neighbour is nearer), ties going to an even mantissa.
    const Uint128 at = q << shift;
    const bool above = at > scaled;
    const Uint128 off = above ? at - scaled : scaled - at;
    const bool narrow = !above && mantissa == (std::uint64_t{1} << 52);
    const Uint128 room = static_cast<Uint128>(kPow10[static_cast<std::size_t>(precision)])
                         << (narrow ? 0 : 1);  // 4 * the half unit, in units of 10^p / 4
    if (off * 4 > room || (off * 4 == room && (mantissa & 1) != 0)) return false;
  }
  const char* end = write_decimal(f.buf, f.buf + sizeof f.buf, q);
  f.digits = std::string_view(f.buf, static_cast<std::size_t>(end - f.buf));
  f.decpt = static_cast<int64_t>(f.digits.size()) - precision;
  strip_trailing_zeros(f);
  return true;
}

void float_digits(double magnitude, DigitMode mode, int64_t ndigits, FloatDigits& f) {
  char* const end = f.buf + sizeof f.buf;
  switch (mode) {
    case DigitMode::kShortest: {
      if (short_digits(magnitude, f)) return;
      // Without a precision, to_chars gives the shortest digits that read back as the
      // value, the nearest of them to it: the digits repr() shows.
      const auto res = std::to_chars(f.buf, end, magnitude, std::chars_format::scientific);
      scientific_digits(f, res.ptr);
      return;
    }
    case DigitMode::kSignificant: {
      const int wanted = static_cast<int>(std::clamp<int64_t>(ndigits, 1, 800));
      const auto res =
          std::to_chars(f.buf, end, magnitude, std::chars_format::scientific, wanted - 1);
      scientific_digits(f, res.ptr);
      return;
    }
    case DigitMode::kFixed: {
      if (fixed_digits_fast(magnitude, ndigits, f)) return;
      const int wanted = static_cast<int>(std::min<int64_t>(ndigits, 1100));
      const auto res = std::to_chars(f.buf, end, magnitude, std::chars_format::fixed, wanted);
      char* point = std::find(f.buf, res.ptr, '.');
      int64_t decpt = point - f.buf;
      std::size_t n = static_cast<std::size_t>(res.ptr - f.buf);
      if (point != res.ptr) {
        std::memmove(point, point + 1, static_cast<std::size_t>(res.ptr - point - 1));
        --n;
      }
      f.digits = std::string_view(f.buf, n);
      while (!f.digits.empty() && f.digits.front() == '0') {
        f.digits.remove_prefix(1);
        --decpt;
      }
      strip_trailing_zeros(f);
      // Nothing left: the value rounds to zero at this precision.
      f.decpt = f.digits.empty() ? -ndigits : decpt;
      return;
    }
  }
}

// format_float_short's layout of the digits of |d| (f), once they are known.
[[gnu::always_inline]] inline void lay_out(std::string& out, bool negative, const FloatDigits& f,
                                           char code, int64_t precision, bool upper, bool alternate,
                                           bool add_dot_0, bool no_neg_0) {
  const std::string_view digits = f.digits;
  const auto n_digits = static_cast<int64_t>(digits.size());
  int64_t decpt = f.decpt;
  if (no_neg_0 && negative && (digits.empty() || digits == "0")) negative = false;

  // The output is a slice [vstart, vend) of the digits padded with zeros on both sides.
  int64_t vend = n_digits;
  bool use_exp = false;
  switch (code) {
    case 'e':
      use_exp = true;
      vend = precision + 1;
      break;
    case 'f': vend = decpt + precision; break;
    case 'g':
      use_exp = decpt <= -4 || decpt > (add_dot_0 ? precision - 1 : precision);
      if (alternate) vend = precision;
      break;
    default: use_exp = decpt <= -4 || decpt > 16; break;
  }
  int64_t exp10 = 0;
  if (use_exp) {
    exp10 = decpt - 1;
    decpt = 1;
  }
  const int64_t vstart = decpt <= 0 ? decpt - 1 : 0;
  vend = std::max(vend, !use_exp && add_dot_0 ? decpt + 1 : decpt);

  // Written through a pointer into room for the longest outcome (Python's own bound: sign,
  // point, the slice and an exponent), then cut to what was written.
  const auto bound = static_cast<std::size_t>(3 + (vend - vstart) + (use_exp ? 6 : 0));
  char local[128];
  const std::size_t start = out.size();
  if (bound > sizeof local) out.resize(start + bound);
  char* const base = bound > sizeof local ? out.data() + start : local;
  char* p = base;
  const auto zeros = [&p](int64_t count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };
  const auto copy = [&p](std::string_view text) {
    if (text.empty()) return;  // its data() may be null, which memcpy must not get
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  if (negative) *p++ = '-';
  if (decpt <= 0) {
    zeros(decpt - vstart);
    *p++ = '.';
    zeros(-decpt);
    copy(digits);
  } else if (decpt <= n_digits) {
    copy(digits.substr(0, static_cast<std::size_t>(decpt)));
    *p++ = '.';
    copy(digits.substr(static_cast<std::size_t>(decpt)));
  } else {
    copy(digits);
  }
  if (n_digits < decpt) {
    zeros(decpt - n_digits);
    *p++ = '.';
    zeros(vend - decpt);
  } else {
    zeros(vend - n_digits);
  }
  if (p[-1] == '.' && !alternate) --p;
  if (use_exp) {
    *p++ = upper ? 'E' : 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    const int64_t e = exp10 < 0 ? -exp10 : exp10;
    if (e < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, e).ptr;
  }
  if (base == local) {
    out.append(local, static_cast<std::size_t>(p - local));
  } else {
    out.resize(start + static_cast<std::size_t>(p - base));
  }
}

}  // namespace

// CPython's format_float_short: `code` is 'e', 'f', 'g' or 'r'; `precision` as the format
// spec gave it (digits after the point for e and f, significant digits for g).
void append_float_text(std::string& out, double d, char code, int64_t precision, bool upper,
                       bool alternate, bool add_dot_0, bool no_neg_0) {
  if (std::isnan(d)) {
    out += upper ? "NAN" : "nan";
    return;
  }
  if (std::isinf(d)) {
    if (d < 0) out += '-';
    out += upper ? "INF" : "inf";
    return;
  }
  const bool negative = std::signbit(d);
  FloatDigits f;
  const double magnitude = std::fabs(d);
  switch (code) {
    case 'e': float_digits(magnitude, DigitMode::kSignificant, precision + 1, f); break;
    case 'f': float_digits(magnitude, DigitMode::kFixed, precision, f); break;
    case 'g':
      if (precision == 0) precision = 1;
      float_digits(magnitude, DigitMode::kSignificant, precision, f);
      break;
    default: float_digits(magnitude, DigitMode::kShortest, 0, f); break;
  }
  lay_out(out, negative, f, code, precision, upper, alternate, add_dot_0, no_neg_0);
}

void append_float_repr(std::string& out, double d) {
  // to_chars without a format writes the shortest digits in whichever of the fixed and
  // the exponent form is shorter, which is mostly repr's text already: a fraction in the
  // fixed form (only ever between 1e-4 and 2^53), a whole number of up to 16 digits once
  // ".0" is added, and an exponent form outside repr's fixed range (both write the sign
  // and at least two digits of the exponent). The rest is laid out from the digits.
  if (FloatDigits f; short_digits(std::fabs(d), f)) {
    lay_out(out, std::signbit(d), f, 'r', 0, false, false, true, false);
    return;
  }
  if (std::isfinite(d)) {
    char buf[32];
    const char* const end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = text.find('e');
    if (e == std::string_view::npos) {
      const bool whole = text.find('.') == std::string_view::npos;
      if (!whole || text.size() - (buf[0] == '-' ? 1 : 0) <= 16) {
        out += text;
        if (whole) out += ".0";
        return;
      }
    } else {
      int exp10 = 0;
      std::from_chars(buf + e + (buf[e + 1] == '+' ? 2 : 1), end, exp10);
      if (exp10 < -4 || exp10 >= 16) {
        out += text;
        return;
      }
    }
  }
  append_float_text(out, d, 'r', 0, false, false, true, false);
}

std::string float_repr(double value) {
  std::string out;
  append_float_repr(out, value);
  return out;
}

}  // namespace rookwatchd
