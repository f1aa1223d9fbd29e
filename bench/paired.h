#pragma once

// Paired measurement: the side being measured and its baseline run once per iteration, one
// after the other, taking turns at going first, so that drift on a shared machine and whatever
// one side leaves in the caches hit both alike. The figure worth printing is the ratio of the
// two sums, never either side's time alone.

#include <benchmark/benchmark.h>

#include <chrono>

namespace kesto_bench {

struct PairedSeconds {
  double measured = 0;
  double baseline = 0;

  // How fast the measured side is against its baseline: above 1 when it is faster.
  double speed_ratio() const { return measured > 0 ? baseline / measured : -1; }
};

// Runs `measured` and `baseline` once per iteration and sums their times; the iteration time
// (UseManualTime) is the measured side's. The first side to return false skips the benchmark
// with `error`.
template <typename Measured, typename Baseline>
PairedSeconds run_paired(benchmark::State& state, const char* error, Measured measured, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  PairedSeconds total;
  bool measured_first = true;
  for (auto _ : state) {
    double measured_now = 0;
    double baseline_now = 0;
    bool ok = true;
    for (int turn = 0; turn < 2 && ok; ++turn) {
      const bool measured_turn = (turn == 0) == measured_first;
      const auto t0 = Clock::now();
      ok = measured_turn ? measured() : baseline();
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      (measured_turn ? measured_now : baseline_now) = elapsed;
    }
    if (!ok) {
      state.SkipWithError(error);
      break;
    }
    measured_first = !measured_first;
    total.measured += measured_now;
    total.baseline += baseline_now;
    state.SetIterationTime(measured_now);
  }
  return total;
}

}  // namespace kesto_bench
