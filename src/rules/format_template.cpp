// Brace templates filled the way Python's str.format fills them (the contract is in the
// header). The parser follows CPython's MarkupIterator and parse_field step by step; specs
// are in rules/field_format, the renderings of values in common/py_text.
//
// Speed: a template is parsed once per thread and kept (rules fill the same messages for
// every bucket), fields are looked up in the record's entry list without building keys,
// starting where the same field was found last time, numbers are converted into stack
// buffers (common fractions by exact integer arithmetic), and the output string is the only
// allocation unless a conversion, a spec holding fields or a padded fraction needs more.
#include "rules/format_template.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/float_text.h"
#include "common/py_text.h"
#include "common/utf8.h"
#include "rules/field_format.h"

namespace rookwatchd {
namespace {

using Object = Value::object_t;
using std::int64_t;

[[noreturn]] void fail(const char* what) { throw TemplateError(what); }

// Nested replacement fields: the template itself, then one level inside a format spec.
constexpr int kTemplateDepth = 2;

// Scalars of a value whose kind the caller has checked.
std::int64_t int_of(const Value& v) { return v.get_ref<const Value::number_integer_t&>(); }
std::uint64_t unsigned_of(const Value& v) { return v.get_ref<const Value::number_unsigned_t&>(); }
double float_of(const Value& v) { return v.get_ref<const Value::number_float_t&>(); }
bool bool_of(const Value& v) { return v.get_ref<const Value::boolean_t&>(); }

// ---------------------------------------------------------------------------------------
// Templates. A template is parsed once into a program (runs of literal text, each followed
// by at most one field) and the program is run on the record. Programs are kept per thread
// for the templates seen last, so a rule's messages are parsed once, not once per bucket.
// Parsing never looks at the record, so a template that does not parse fails for every
// record, as in Python, where any error anywhere fails the whole call.

// Position of the first '{' or '}' at or after `i`, or t.size(): eight bytes at a time,
// since literal text is most of a template.
std::size_t find_brace(std::string_view t, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const std::size_t n = t.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, t.data() + i, 8);
    // A byte of a or b is zero where the word holds a brace.
    const std::uint64_t a = word ^ (kOnes * '{');
    const std::uint64_t b = word ^ (kOnes * '}');
    if ((((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHigh) break;
  }
  while (i < n && t[i] != '{' && t[i] != '}') ++i;
  return i;
}

// Bytes that end or split a field name.
constexpr auto kNameStop = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'{', '}', '[', '.', ':', '!'}) table[c] = true;
  return table;
}();

// The entry of a mapping named `key` (never empty here), or null. `hint` is where the key
// was found last time: records of one rule hold their fields in the same order, so the
// search mostly ends at the first look.
const Value* find_entry(const Object& entries, std::string_view key, std::uint32_t& hint) {
  const auto* items = entries.data();  // the mapping is a vector of (name, value) pairs
  const std::size_t n = entries.size();
  if (hint < n && items[hint].first == key) return &items[hint].second;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = items[i].first;
    if (name.size() == key.size() && name[0] == key[0] && name == key) {
      hint = static_cast<std::uint32_t>(i);
      return &items[i].second;
    }
  }
  return nullptr;
}

// A parsed format spec, kept per kind of value (the defaults differ), or why it is invalid.
struct SpecSlot {
  enum class State : std::uint8_t { kUnparsed, kValid, kInvalid };
  State state = State::kUnparsed;
  FormatSpec spec;
  std::string error;
};

// One "[key]" after a field's name: the key's place in the template, its value when it is
// made of decimal digits (else -1), and where it was found in a mapping last time.
struct Selector {
  std::uint32_t key_begin = 0;
  std::uint32_t key_size = 0;
  std::int64_t index = -1;
  mutable std::uint32_t hint = 0;
};

struct Op {
  // Offsets into the template text.
  std::uint32_t literal_begin = 0;
  std::uint32_t literal_size = 0;
  bool has_field = false;
  char conversion = 0;
  std::uint32_t name_begin = 0;
  std::uint32_t name_size = 0;
  std::uint32_t first_size = 0;  // the name before its selectors
  std::uint32_t spec_begin = 0;
  std::uint32_t spec_size = 0;
  std::int32_t nested = -1;  // the program of a spec holding fields, or -1
  mutable std::array<SpecSlot, 3> specs;
  mutable std::uint32_t hint = 0;  // where the name was found last time
  // Parsed once with the template, so a fill only walks them.
  std::vector<Selector> selectors;
};

struct Program {
  std::vector<Op> ops;
  std::vector<Program> nested;  // specs that hold fields, filled before use
};

// Python's FieldNameIterator over the selectors after a field's name ("[key]" and ".name").
// Calls on_key(key, index) for each bracket key; index is its value when the key is made of
// decimal digits, else -1.
template <typename OnKey>
void walk_selectors(std::string_view rest, OnKey&& on_key) {
  std::size_t q = 0;
  while (q < rest.size()) {
    const char c = rest[q++];
    if (c == '.') {
      std::size_t e = q;
      while (e < rest.size() && rest[e] != '.' && rest[e] != '[') ++e;
      if (e == q) fail("Empty attribute in format string");
      fail("attribute selectors are not supported");
    }
    if (c != '[') fail("Only '.' or '[' may follow ']' in format field specifier");
    const std::size_t close = rest.find(']', q);
    if (close == std::string_view::npos) fail("Missing ']' in format string");
    const std::string_view key = rest.substr(q, close - q);
    q = close + 1;
    if (key.empty()) fail("Empty attribute in format string");
    on_key(key, digits_value(key));
  }
}

class Compiler {
 public:
  explicit Compiler(std::string_view text) : t_(text) {}

  // Python's MarkupIterator over [begin, end): literal text, doubled braces, fields.
  void compile(Program& program, std::size_t begin, std::size_t end, int depth) const {
    if (depth <= 0) fail("Max string recursion exceeded");
    const std::string_view t = t_.substr(0, end);
    Op op;
    const auto add_literal = [&](std::size_t from, std::size_t to) {
      if (from == to) return;
      if (op.literal_size > 0 && op.literal_begin + op.literal_size != from) {
        program.ops.push_back(std::move(op));
        op = Op();
      }
      if (op.literal_size == 0) op.literal_begin = static_cast<std::uint32_t>(from);
      op.literal_size = static_cast<std::uint32_t>(to - op.literal_begin);
    };
    std::size_t i = begin;
    while (i < end) {
      const std::size_t j = find_brace(t, i);
      if (j == end) {
        add_literal(i, end);
        break;
      }
      const char brace = t[j];
      if (j + 1 < end && t[j + 1] == brace) {
        add_literal(i, j + 1);
        i = j + 2;
        continue;
      }
      if (brace == '}') fail("Single '}' encountered in format string");
      if (j + 1 == end) fail("Single '{' encountered in format string");
      add_literal(i, j);
      i = field(program, op, t, j + 1, depth);
      program.ops.push_back(std::move(op));
      op = Op();
    }
    if (op.literal_size > 0) program.ops.push_back(std::move(op));
  }

 private:
  // Python's parse_field for the field that starts after the '{' at `p`; returns the
  // position after its closing brace.
  std::size_t field(Program& program, Op& op, std::string_view t, std::size_t p, int depth) const {
    const std::size_t n = t.size();
    const std::size_t name_start = p;
    std::size_t selectors = std::string_view::npos;  // where the first "[" or "." is
    char last = 0;
    while (p < n) {
      const char c = t[p++];
      if (!kNameStop[static_cast<unsigned char>(c)]) continue;
      if (c == '{') fail("unexpected '{' in field name");
      if (c == '.' || c == '[') {
        selectors = std::min(selectors, p - 1 - name_start);
        // Inside brackets every character belongs to the key, braces and colons included.
        if (c == '[') {
          while (p < n && t[p] != ']') ++p;
        }
        continue;
      }
      last = c;  // '}', ':' or '!'
      break;
    }
    if (last == 0) fail("expected '}' before end of string");
    const std::string_view name = t.substr(name_start, p - 1 - name_start);
    const std::string_view first = name.substr(0, selectors);
    // An empty name or one of digits only is a positional field to Python; we have none.
    if (first.empty() || digits_value(first) >= 0) fail("field has no name");
    walk_selectors(name.substr(first.size()), [&](std::string_view key, int64_t index) {
      Selector selector;
      selector.key_begin = static_cast<std::uint32_t>(key.data() - t_.data());
      selector.key_size = static_cast<std::uint32_t>(key.size());
      selector.index = index;
      op.selectors.push_back(selector);
    });
    op.has_field = true;
    op.name_begin = static_cast<std::uint32_t>(name_start);
    op.name_size = static_cast<std::uint32_t>(name.size());
    op.first_size = static_cast<std::uint32_t>(first.size());

    if (last == '!') {
      if (p >= n) fail("end of string while looking for conversion specifier");
      op.conversion = t[p++];
      switch (op.conversion) {
        case 0:  // Python's "no conversion"
        case 's':
        case 'r':
        case 'a': break;
        default: fail("Unknown conversion specifier");
      }
      if (p < n) {
        const char next = t[p++];
        if (next == '}') return p;
        if (next != ':') fail("expected ':' after conversion specifier");
      }
    } else if (last == '}') {
      return p;
    }
    const std::size_t spec_start = p;
    bool nested = false;
    int open = 1;
    while (p < n) {
      const char c = t[p++];
      if (c == '{') {
        nested = true;
        ++open;
      } else if (c == '}' && --open == 0) {
        op.spec_begin = static_cast<std::uint32_t>(spec_start);
        op.spec_size = static_cast<std::uint32_t>(p - 1 - spec_start);
        if (nested) {
          op.nested = static_cast<std::int32_t>(program.nested.size());
          program.nested.emplace_back();
          compile(program.nested.back(), spec_start, p - 1, depth - 1);
        }
        return p;
      }
    }
    fail("unmatched '{' in format spec");
  }

  std::string_view t_;
};

// What a field name resolved to: a record value, or text (a text value, one character of
// it, or the result of a conversion).
struct Resolved {
  const Value* value = nullptr;
  std::string_view text;
  bool is_text = false;

  void set(const Value& v) {
    value = &v;
    is_text = v.is_string();
    if (is_text) text = v.get_ref<const std::string&>();
  }
};

class Runner {
 public:
  Runner(std::string_view text, const Value& record)
      : t_(text), fields_(record.is_object() ? &record.get_ref<const Object&>() : nullptr) {}

  void run(std::string& out, const Program& program) const {
    for (const Op& op : program.ops) {
      if (op.literal_size > 0) out.append(t_.data() + op.literal_begin, op.literal_size);
      if (op.has_field) field(out, program, op);
      // A message is a line of an alert and a log: a text past the bound (a huge field,
      // a wide spec repeated) fails like any template that cannot be filled.
      if (out.size() > kTemplateOutputMax) throw TemplateTooLongError();
    }
  }

 private:
  // Python's get_field_object for one field, then its conversion and rendering.
  void field(std::string& out, const Program& program, const Op& op) const {
    const std::string_view name = t_.substr(op.name_begin, op.name_size);
    const Value* found =
        fields_ == nullptr ? nullptr : find_entry(*fields_, name.substr(0, op.first_size), op.hint);
    if (found == nullptr) throw TemplateFieldError(std::string(name.substr(0, op.first_size)));
    Resolved r;
    r.set(*found);
    if (!op.selectors.empty()) select(r, op);
    if (op.conversion == 0 || (op.conversion == 's' && r.is_text)) {
      render(out, program, op, r);
    } else {
      convert_and_render(out, program, op, r);
    }
  }

  // The conversions, apart from the common path so that it needs no text of its own.
  void convert_and_render(std::string& out, const Program& program, const Op& op,
                          Resolved r) const {
    std::string converted;
    if (op.conversion == 's') {
      append_py_str(converted, *r.value, 0);
    } else if (r.is_text) {
      append_text_repr(converted, r.text, op.conversion == 'a');
    } else {
      append_py_repr(converted, *r.value, op.conversion == 'a', 0);
    }
    r.text = converted;
    r.is_text = true;
    render(out, program, op, r);
  }

  // Python's render_field: the value (or text) with the field's format spec.
  void render(std::string& out, const Program& program, const Op& op, const Resolved& r) const {
    std::string_view spec_text = t_.substr(op.spec_begin, op.spec_size);
    if (op.nested >= 0) spec_text = expand(program, op);
    // An empty format spec, or one whose fields fill to nothing, formats as str() does.
    const bool plain = spec_text.empty();

    if (r.is_text) {
      if (plain) {
        out += r.text;
      } else {
        format_text(out, r.text, parsed(op, SpecKind::kText, spec_text));
      }
      return;
    }
    const Value& v = *r.value;
    switch (v.type()) {
      case Value::value_t::number_integer: {
        const std::int64_t x = int_of(v);
        if (plain) {
          append_decimal(out, x);
        } else {
          const std::uint64_t magnitude =
              x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
          format_integer(out, x < 0, magnitude, parsed(op, SpecKind::kInteger, spec_text));
        }
        return;
      }
      case Value::value_t::number_unsigned:
        if (plain) {
          append_decimal(out, unsigned_of(v));
        } else {
          format_integer(out, false, unsigned_of(v), parsed(op, SpecKind::kInteger, spec_text));
        }
        return;
      case Value::value_t::number_float:
        if (plain) {
          append_float_repr(out, float_of(v));
        } else {
          format_float(out, float_of(v), parsed(op, SpecKind::kFraction, spec_text));
        }
        return;
      case Value::value_t::boolean:
        // str() of a boolean with no spec; with one, it is the integer 1 or 0.
        if (plain) {
          out += bool_of(v) ? "True" : "False";
        } else {
          format_integer(out, false, bool_of(v) ? 1 : 0, parsed(op, SpecKind::kInteger, spec_text));
        }
        return;
      default:
        if (!plain) fail("a format spec needs text or a number");
        append_py_str(out, v, 0);
        return;
    }
  }

  // Fills a format spec that holds fields from the record. The text stays until the next call;
  // nested specs cannot nest further, so one buffer serves.
  std::string_view expand(const Program& program, const Op& op) const {
    thread_local std::string expanded;
    expanded.clear();
    run(expanded, program.nested[static_cast<std::size_t>(op.nested)]);
    return expanded;
  }

  // The format spec parsed with the defaults of the value's kind: kept in the op for a fixed spec
  // (failures too), parsed for each call when it came from the record.
  static const FormatSpec& parsed(const Op& op, SpecKind kind, std::string_view text) {
    if (op.nested >= 0) {
      thread_local FormatSpec spec;
      spec = parse_format_spec(text, kind);
      return spec;
    }
    SpecSlot& slot = op.specs[static_cast<std::size_t>(kind)];
    if (slot.state == SpecSlot::State::kUnparsed) {
      try {
        slot.spec = parse_format_spec(text, kind);
        slot.state = SpecSlot::State::kValid;
      } catch (const TemplateError& e) {
        slot.error = e.what();
        slot.state = SpecSlot::State::kInvalid;
      }
    }
    if (slot.state == SpecSlot::State::kInvalid) throw TemplateError(slot.error);
    return slot.spec;
  }

  // Walks the field's "[key]" selectors from its value.
  void select(Resolved& r, const Op& op) const {
    for (const Selector& selector : op.selectors) {
      const std::int64_t index = selector.index;
      if (r.is_text) {
        if (index < 0) fail("text is indexed by position only");
        const std::size_t at = utf8_char_offset(r.text, index);
        if (at >= r.text.size()) fail("text index out of range");
        r.text = r.text.substr(at, utf8_decode_at(r.text, at).size);
        continue;
      }
      const Value& v = *r.value;
      if (v.is_array()) {
        if (index < 0) fail("list is indexed by position only");
        if (static_cast<std::uint64_t>(index) >= v.size()) fail("list index out of range");
        r.set(v[static_cast<std::size_t>(index)]);
      } else if (v.is_object()) {
        // A digits-only key is an integer to Python, and mapping keys are text.
        if (index >= 0) fail("mapping key not found");
        const Value* entry =
            find_entry(v.get_ref<const Object&>(), t_.substr(selector.key_begin, selector.key_size),
                       selector.hint);
        if (entry == nullptr) fail("mapping key not found");
        r.set(*entry);
      } else {
        fail("value has no entries to select");
      }
    }
  }

  std::string_view t_;
  const Object* fields_;
};

struct CachedProgram {
  const char* data = nullptr;  // where the caller's template was (compared, never read)
  std::string text;            // the template itself
  Program program;
  std::size_t last_size = 0;  // the length of the last filled text, to size the next
};

// Templates longer than this are parsed for each call instead of being kept.
constexpr std::size_t kMaxCachedTemplate = std::size_t{16} * 1024;
// Kept programs: kCacheSets sets of kCacheWays, the one used last first in its set. Two
// ways keep the few templates a rule fills in turn (its normal, warning and critical
// messages) from pushing each other out when their places land in one set.
constexpr std::size_t kCacheSets = 32;
constexpr std::size_t kCacheWays = 2;

// The kept program for a template, found by where the caller holds it and checked by its
// text (a rule's message stays at one place while its buckets are filled). Null when the
// template is not kept.
CachedProgram* cached_program(std::string_view tmpl) {
  if (tmpl.size() > kMaxCachedTemplate) return nullptr;
  using Set = std::array<std::unique_ptr<CachedProgram>, kCacheWays>;
  thread_local std::array<Set, kCacheSets> cache;
  const auto where = reinterpret_cast<std::uintptr_t>(tmpl.data());
  // Fibonacci hashing: every bit of the address reaches the top bits taken.
  const std::uint64_t mixed =
      (static_cast<std::uint64_t>(where) ^ tmpl.size()) * std::uint64_t{0x9E3779B97F4A7C15};
  Set& set = cache[static_cast<std::size_t>(mixed >> 59) % kCacheSets];
  for (std::size_t way = 0; way < kCacheWays; ++way) {
    const std::unique_ptr<CachedProgram>& slot = set[way];
    if (slot != nullptr && slot->data == tmpl.data() && slot->text == tmpl) {
      std::rotate(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(way),
                  set.begin() + static_cast<std::ptrdiff_t>(way) + 1);
      return set.front().get();
    }
  }
  auto fresh = std::make_unique<CachedProgram>();
  fresh->text.assign(tmpl);
  Compiler(fresh->text).compile(fresh->program, 0, tmpl.size(), kTemplateDepth);
  fresh->data = tmpl.data();
  // The way used longest ago gives way.
  std::rotate(set.begin(), set.end() - 1, set.end());
  set.front() = std::move(fresh);
  return set.front().get();
}

}  // namespace

std::string_view template_failure_text(const TemplateError& e) {
  if (dynamic_cast<const TemplateTooLongError*>(&e) != nullptr) return e.what();
  return "invalid format string";
}

std::string template_failure_detail(const TemplateError& e, const Value& record) {
  const auto* missing = dynamic_cast<const TemplateFieldError*>(&e);
  if (missing == nullptr) return "";
  std::string line = std::string(e.what()) + "; fields:";
  std::size_t shown = 0;
  if (record.is_object()) {
    for (const auto& [name, value] : record.items()) {
      if (shown == 20) {
        line += " ...";
        break;
      }
      line += (shown++ == 0 ? " " : ", ") + name;
    }
  }
  if (shown == 0) line += " none";
  return line;
}

std::string format_template(std::string_view tmpl, const Value& record) {
  std::string out;
  if (tmpl.empty()) return out;
  if (tmpl.size() > std::numeric_limits<std::uint32_t>::max()) fail("template too long");
  if (CachedProgram* cached = cached_program(tmpl)) {
    // The last text's length, unless that was a rare giant.
    out.reserve(std::max(std::min<std::size_t>(cached->last_size, 4096), tmpl.size()) + 16);
    Runner(cached->text, record).run(out, cached->program);
    cached->last_size = out.size();
    return out;
  }
  Program program;
  Compiler(tmpl).compile(program, 0, tmpl.size(), kTemplateDepth);
  out.reserve(tmpl.size() + tmpl.size() / 2 + 16);
  Runner(tmpl, record).run(out, program);
  return out;
}

namespace {

void collect_field_names(std::string_view tmpl, const Program& program,
                         std::vector<std::string>& names) {
  for (const Op& op : program.ops) {
    if (op.has_field) names.emplace_back(tmpl.substr(op.name_begin, op.first_size));
  }
  for (const Program& nested : program.nested) collect_field_names(tmpl, nested, names);
}

}  // namespace

std::vector<std::string> template_field_names(std::string_view tmpl) {
  std::vector<std::string> names;
  if (tmpl.empty()) return names;
  if (tmpl.size() > std::numeric_limits<std::uint32_t>::max()) fail("template too long");
  Program program;
  Compiler(tmpl).compile(program, 0, tmpl.size(), kTemplateDepth);
  collect_field_names(tmpl, program, names);
  return names;
}

}  // namespace rookwatchd
