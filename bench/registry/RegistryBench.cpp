// Cost of the registry steps that run per block or per editor tick, as
// ratios to a plain 4 KiB copy measured in the same run. Runs in a private
// /dev/shm so it never touches a real registry.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "PrivateShm.h"
#include "RatioReporter.h"
#include "registry/QuellbridgeSHM.h"

namespace {

using namespace qb;

constexpr const char* kFloor = "Floor_Copy4KiB";

// Sixteen live instances, the first paired with the second.
struct Registry16 {
  std::array<std::unique_ptr<QuellbridgeSHM>, kSlotCount> handles;
  Registry16() {
    for (auto& h : handles) {
      h = std::make_unique<QuellbridgeSHM>();
      h->Open();
    }
    handles[0]->SetRemoteId(handles[1]->InstanceId());
    float spectrum[kSpectrumBins];
    for (int i = 0; i < kSpectrumBins; ++i) spectrum[i] = static_cast<float>(i);
    const float none[3] = {0.0f, 0.0f, 0.0f};
    handles[1]->PublishBlockOutputs(none, spectrum, kSpectrumBins, none);
  }
};

Registry16& Shared() {
  static Registry16 registry;
  return registry;
}

using qbbench::Floor_Copy4KiB;
BENCHMARK(Floor_Copy4KiB);

// A block's reads: peer id, bypass, the own groups and the peer's spectrum.
void ReadBlockInputs(benchmark::State& state) {
  QuellbridgeSHM& a = *Shared().handles[0];
  float key[kSpectrumBins];
  QBBlockInputs in;
  for (auto _ : state) {
    a.ReadBlockInputs(key, kSpectrumBins, in);
    benchmark::DoNotOptimize(in);
    benchmark::ClobberMemory();
  }
  if (!in.peerFound) state.SkipWithError("no peer spectrum");
}
BENCHMARK(ReadBlockInputs);

// A block's writes: gain reduction, 512 bins of spectrum, band levels, heartbeat.
void PublishBlockOutputs512(benchmark::State& state) {
  QuellbridgeSHM& a = *Shared().handles[0];
  float magnitudes[512] = {};
  const float gr[3] = {-1.0f, -2.0f, -3.0f}, levels[3] = {0.1f, 0.2f, 0.3f};
  for (auto _ : state) {
    a.PublishBlockOutputs(gr, magnitudes, 512, levels);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(PublishBlockOutputs512);

void ListInstances16(benchmark::State& state) {
  QuellbridgeSHM& a = *Shared().handles[0];
  for (auto _ : state) {
    QBInstanceList list = a.ListInstances();
    benchmark::DoNotOptimize(list);
  }
  if (a.ListInstances().size() != kSlotCount - 1) state.SkipWithError("expected 15 other instances");
}
BENCHMARK(ListInstances16);

}  // namespace

int main(int argc, char** argv) {
  qbtools::EnsurePrivateShm(argc, argv);
  benchmark::Initialize(&argc, argv);
  qbbench::RatioReporter reporter(kFloor);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
