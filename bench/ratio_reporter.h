#pragma once

// Prints Google Benchmark's usual table, then each benchmark's throughput as a ratio to a
// baseline measured in the same run, so the figures mean the same on any machine.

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
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) bytes_per_second_[run.benchmark_name()] = rate->second.value;
    }
  }

  // Throughput of `name` over that of `baseline`, or a negative value when either is missing.
  double ratio(const std::string& name, const std::string& baseline) const {
    const auto a = bytes_per_second_.find(name);
    const auto b = bytes_per_second_.find(baseline);
    if (a == bytes_per_second_.end() || b == bytes_per_second_.end() || b->second <= 0) return -1;
    return a->second / b->second;
  }

  double gb_per_second(const std::string& name) const {
    const auto a = bytes_per_second_.find(name);
    return a == bytes_per_second_.end() ? -1 : a->second / 1e9;
  }

 private:
  std::map<std::string, double> bytes_per_second_;
};

}  // namespace kesto_bench
