// dispose(): records emptied from the leaves up end exactly as destruction would end
// them, whatever their depth, and FunctionRef calls what it was given.
#include "common/value.h"

#include <gtest/gtest.h>

#include <string>

#include "common/function_ref.h"

namespace rookwatchd {
namespace {

// A list nested `depth` deep around a string long enough to live on the heap.
Value nested(int depth) {
  Value v = std::string(40, 'x');
  for (int i = 0; i < depth; ++i) v = Value::array({std::move(v), i});
  return v;
}

TEST(Dispose, EmptiesEveryKindOfRecordAndLeavesOthersAlone) {
  Value state = Value::parse(R"({"id": "logquery:a:web0001:http-5xx", "track_start": 1.5,
      "state": 2, "data": {"alert_hostname": "web0001", "tags": ["a", {"b": [1, 2, {}]}],
      "rc_text": "a message well past the short-string length"}})");
  dispose(state);
  EXPECT_TRUE(state.is_object());
  EXPECT_TRUE(state.empty());

  Value list = Value::array({Value::object({{"k", "v"}}), Value::array({1, 2}), "text"});
  dispose(list);
  EXPECT_TRUE(list.is_array());
  EXPECT_TRUE(list.empty());

  for (Value scalar : {Value(), Value("text"), Value(3), Value(true)}) {
    const Value before = scalar;
    dispose(scalar);
    EXPECT_EQ(scalar, before);
  }
}

// Deeper than the recursion goes, the rest is left to the destructor, which copes
// with any depth (run under ASan and valgrind, a leak or a double free shows here).
TEST(Dispose, DeepValuesAreLeftToTheDestructor) {
  for (const int depth : {kDisposeDepth - 1, kDisposeDepth, kDisposeDepth + 1, 100000}) {
    SCOPED_TRACE(depth);
    Value v = nested(depth);
    dispose(v);
    EXPECT_TRUE(v.is_array());
    EXPECT_TRUE(v.empty());
  }
}

TEST(FunctionRef, CallsTheCallableItWasGivenWithItsArguments) {
  int calls = 0;
  const auto add = [&calls](int a, int b) {
    ++calls;
    return a + b;
  };
  const auto twice = [](FunctionRef<int(int, int)> f) { return f(1, 2) + f(3, 4); };
  EXPECT_EQ(twice(add), 10);
  EXPECT_EQ(calls, 2);
  std::string seen;
  const auto visit = [](FunctionRef<void(std::string&)> f, std::string& s) { f(s); };
  visit([](std::string& s) { s = "changed"; }, seen);
  EXPECT_EQ(seen, "changed");
}

}  // namespace
}  // namespace rookwatchd
