#pragma once
// What the benchmarks share: a plain 4 KiB copy to measure as the floor, and
// a reporter that prints, after the console output, every benchmark as a
// ratio to the floor measured in the same run (and, given a period, as a
// share of it: the editor's frame, say).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qbbench {

// The floor: copying 4 KiB (one spectrum of 1024 floats).
inline void Floor_Copy4KiB(benchmark::State& state) {
  static float from[1024], to[1024];
  float* source = from;
  float* target = to;
  for (auto _ : state) {
    benchmark::DoNotOptimize(source);
    benchmark::DoNotOptimize(target);
    std::memcpy(target, source, sizeof to);
    benchmark::ClobberMemory();
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string floorName, double periodNs = 0.0, const char* periodName = "")
      : floor(std::move(floorName)), period(periodNs), periodLabel(periodName) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        perIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto f = perIteration.find(floor);
    if (f == perIteration.end() || f->second <= 0) return;
    std::printf("\nRatio to %s (%.1f ns)%s%s:\n", floor.c_str(), f->second, period > 0 ? " and share of " : "",
                period > 0 ? periodLabel : "");
    for (const auto& [name, time] : perIteration) {
      std::printf("  %-24s %8.2f", name.c_str(), time / f->second);
      if (period > 0) std::printf("  %8.3f %%", 100.0 * time / period);
      std::printf("\n");
    }
  }

 private:
  std::string floor;
  double period;
  const char* periodLabel;
  std::map<std::string, double> perIteration;
};

}  // namespace qbbench
