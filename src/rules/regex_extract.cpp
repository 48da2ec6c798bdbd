#include "rules/regex_extract.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rookwatchd {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};

// Bounds of one match. With the JIT the match limit of a million steps is about 10 ms of
// backtracking on this class of machine; the interpreter reaches its depth or heap
// limit in a few tens of ms at worst. Ordinary extractions stay far below all of them.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;
constexpr PCRE2_SIZE kHeapLimitKiB = PCRE2_SIZE{20} * 1024;
constexpr PCRE2_SIZE kJitStackMax = PCRE2_SIZE{1024} * 1024;

// The match context of this thread: the limits and the JIT's stack.
pcre2_match_context* match_context() {
  struct Context {
    Context() {
      context.reset(pcre2_match_context_create(nullptr));
      stack.reset(pcre2_jit_stack_create(PCRE2_SIZE{32} * 1024, kJitStackMax, nullptr));
      if (!context) return;
      pcre2_set_match_limit(context.get(), kMatchLimit);
      pcre2_set_depth_limit(context.get(), kDepthLimit);
      pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
      if (stack) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    }
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
    std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack;
  };
  thread_local Context local;
  return local.context.get();
}

bool over_a_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

struct Compiled {
  Code code;
  MatchData match_data;
  // (group number, name), sorted by group number.
  std::vector<std::pair<unsigned, std::string>> names;
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

bool all_hex(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A few constructs of the scriptlet dialect mean something else to PCRE2, or nothing:
// \Z is the very end of the text (PCRE2's \z; PCRE2's \Z also stops before a final
// newline), \uXXXX and \UXXXXXXXX name a code point (PCRE2 writes \x{...}), and {,n} is
// a quantifier (PCRE2 10.42 takes it for literal text). Those are rewritten; everything
// else is passed on as written.
std::string to_pcre2(std::string_view expression) {
  std::string out;
  out.reserve(expression.size() + 8);
  const std::size_t size = expression.size();
  bool in_class = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = expression[i];
    if (c == '\\' && i + 1 < size) {
      const char e = expression[i + 1];
      const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits != 0 && i + 2 + digits <= size && all_hex(expression.substr(i + 2, digits))) {
        out += "\\x{";
        out += expression.substr(i + 2, digits);
        out += '}';
        i += 1 + digits;
      } else {
        out += c;
        out += (e == 'Z' && !in_class) ? 'z' : e;
        ++i;
      }
      continue;
    }
    out += c;
    if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a member, not the end of the class.
      if (i + 1 < size && expression[i + 1] == '^') out += expression[++i];
      if (i + 1 < size && expression[i + 1] == ']') out += expression[++i];
    } else if (c == '{' && i + 1 < size && expression[i + 1] == ',') {
      std::size_t j = i + 2;
      while (j < size && std::isdigit(static_cast<unsigned char>(expression[j])) != 0) ++j;
      if (j < size && expression[j] == '}') out += '0';
    }
  }
  return out;
}

std::shared_ptr<Compiled> compile(std::string_view python_expression) {
  const std::string expression = to_pcre2(python_expression);
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  if (!code) {
    throw RegexError("cannot compile expression at offset " + std::to_string(offset) + ": " +
                     pcre2_message(error));
  }
  // Without JIT support (or for a pattern it cannot take) the interpreter runs, under
  // the same limits.
  (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  auto compiled = std::make_shared<Compiled>();
  compiled->match_data.reset(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  uint32_t count = 0;
  uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code.get(), PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code.get(), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code.get(), PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    const PCRE2_SPTR entry = table + std::size_t{i} * entry_size;
    const unsigned number = (static_cast<unsigned>(entry[0]) << 8) | entry[1];
    compiled->names.emplace_back(number, reinterpret_cast<const char*>(entry + 2));
  }
  std::sort(compiled->names.begin(), compiled->names.end());
  compiled->code = std::move(code);
  return compiled;
}

// Rules are few and their expressions change rarely; the bound only keeps a stream of
// ever-new expressions from growing the cache without end.
constexpr std::size_t kCacheLimit = 1024;

std::shared_ptr<Compiled> cached(std::string_view expression) {
  thread_local std::unordered_map<std::string, std::shared_ptr<Compiled>> cache;
  const std::string key(expression);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  auto compiled = compile(expression);
  if (cache.size() >= kCacheLimit) cache.clear();
  cache.emplace(key, compiled);
  return compiled;
}

}  // namespace

Value extract_named_groups(std::string_view expression, std::string_view text) {
  const auto compiled = cached(expression);
  pcre2_match_data* md = compiled->match_data.get();
  const int rc = pcre2_match(compiled->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), 0, 0, md, match_context());
  Value groups = Value::object();
  if (rc == PCRE2_ERROR_NOMATCH) return groups;
  if (over_a_limit(rc)) throw RegexCostError("match too costly: " + pcre2_message(rc));
  if (rc < 0) throw RegexError("match failed: " + pcre2_message(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
  for (const auto& [number, name] : compiled->names) {
    const PCRE2_SIZE start = ovector[std::size_t{2} * number];
    const PCRE2_SIZE end = ovector[std::size_t{2} * number + 1];
    if (static_cast<int>(number) >= rc || start == PCRE2_UNSET) {
      groups[name] = nullptr;
    } else {
      groups[name] = std::string(text.substr(start, end - start));
    }
  }
  return groups;
}

std::vector<std::string> regex_group_names(std::string_view expression) {
  const auto compiled = cached(expression);
  std::vector<std::string> names;
  names.reserve(compiled->names.size());
  for (const auto& entry : compiled->names) names.push_back(entry.second);
  return names;
}

}  // namespace rookwatchd
