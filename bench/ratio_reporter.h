#pragma once

// Prints Google Benchmark's usual table and keeps each benchmark's throughput (the median of
// its repetitions, when it has several), so that a program can print it as a ratio to a
// baseline measured in the same run: the figures then mean the same on any machine.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kesto_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the benchmark; without, its single run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (!run.run_name.time_type.empty()) name += "/" + run.run_name.time_type;
      if (!median && counters_.count(name) != 0) continue;
      for (const auto& [counter, value] : run.counters) counters_[name][counter] = value.value;
    }
  }

  // A counter of benchmark `name` (its median over repetitions), or -1 when there is none.
  double counter(const std::string& name, const std::string& counter) const {
    const auto run = counters_.find(name);
    if (run == counters_.end()) return -1;
    const auto value = run->second.find(counter);
    return value == run->second.end() ? -1 : value->second;
  }

  // Throughput of `name` over that of `baseline`, or -1 when either is missing.
  double ratio(const std::string& name, const std::string& baseline) const {
    const double a = counter(name, "bytes_per_second");
    const double b = counter(baseline, "bytes_per_second");
    return a < 0 || b <= 0 ? -1 : a / b;
  }

  double gb_per_second(const std::string& name) const {
    const double a = counter(name, "bytes_per_second");
    return a < 0 ? -1 : a / 1e9;
  }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
};

// Parses Google Benchmark's flags and runs the selected benchmarks through `reporter`; false,
// after the library's own message, when an argument is not understood.
inline bool run_benchmarks(int* argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace kesto_bench
