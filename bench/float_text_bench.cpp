// repr() of floats (float_repr) and the fixed form "%.2f" (append_float_text) against
// std::to_chars writing the same digits into a stack buffer: on short decimals (the
// values rules hold: 0.4567, 231.84567, 0.0312, 12.5) and on full-precision values (16
// or 17 digits). The last lines print the ratios.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/float_text.h"

namespace {

// The benchmarks pick an element with `i++ & 3`, so both arrays need at least four values; a
// shorter one would be read past its end, and a fifth value would never be used.
const double kShort[] = {0.4567, 231.84567, 0.0312, 12.5};
const double kFull[] = {0.1234567890123456, 231.84567123456789, 0.03125000000000001,
                        12.500000000000002};

// `set` is the benchmark's Arg: 0 gives the short decimals, any other value the full-precision
// ones. The labels in main follow the same numbering.
const double* values(int set) { return set == 0 ? kShort : kFull; }

void BM_FloatRepr(benchmark::State& state) {
  const double* v = values(static_cast<int>(state.range(0)));
  std::string out;
  unsigned i = 0;
  for (auto _ : state) {
    // The call below appends, so without this the text would grow with every iteration.
    out.clear();
    rookwatchd::append_float_repr(out, v[i++ & 3]);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ToCharsShortest(benchmark::State& state) {
  const double* v = values(static_cast<int>(state.range(0)));
  // The shortest form of a double takes at most 24 characters, so 32 always suffice and `res.ec`
  // needs no check.
  char buf[32];
  unsigned i = 0;
  for (auto _ : state) {
    const auto res = std::to_chars(buf, buf + sizeof buf, v[i++ & 3]);
    benchmark::DoNotOptimize(res.ptr);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_Fixed2(benchmark::State& state) {
  const double* v = values(static_cast<int>(state.range(0)));
  std::string out;
  unsigned i = 0;
  for (auto _ : state) {
    out.clear();
    rookwatchd::append_float_text(out, v[i++ & 3], 'f', 2, false, false, false, false);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ToCharsFixed2(benchmark::State& state) {
  const double* v = values(static_cast<int>(state.range(0)));
  char buf[32];
  unsigned i = 0;
  for (auto _ : state) {
    // 231.84567 becomes "231.85". Fixed notation writes out every integer digit, so a value such
    // as 1e40 would not fit in `buf`.
    const auto res = std::to_chars(buf, buf + sizeof buf, v[i++ & 3], std::chars_format::fixed, 2);
    benchmark::DoNotOptimize(res.ptr);
    benchmark::DoNotOptimize(buf);
  }
}

// The Arg becomes a name suffix, as in "BM_FloatRepr/0", which main uses to look up the times.
BENCHMARK(BM_FloatRepr)->Arg(0)->Arg(1);
BENCHMARK(BM_ToCharsShortest)->Arg(0)->Arg(1);
BENCHMARK(BM_Fixed2)->Arg(0)->Arg(1);
BENCHMARK(BM_ToCharsFixed2)->Arg(0)->Arg(1);

// Keeps each run's CPU time per call by name.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows are left out; when a name is reported more than once, the last time stays.
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* set : {"0", "1"}) {
    const std::string name = set[0] == '0' ? "short decimals" : "full precision";
    // A benchmark that was filtered out reads as 0 from the map, so its ratio prints as 0.00
    // without a division by zero. With 30 ns against 20 ns it is 1.50.
    const auto ratio = [&](const char* ours, const char* theirs) {
      const double a = reporter.times[std::string(ours) + "/" + set];
      const double b = reporter.times[std::string(theirs) + "/" + set];
      return b > 0 ? a / b : 0.0;
    };
    std::printf("%s: float_repr / to_chars shortest %.2f; %%.2f / to_chars fixed %.2f\n",
                name.c_str(), ratio("BM_FloatRepr", "BM_ToCharsShortest"),
                ratio("BM_Fixed2", "BM_ToCharsFixed2"));
  }
  benchmark::Shutdown();
  return 0;
}
