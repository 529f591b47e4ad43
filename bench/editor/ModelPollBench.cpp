// The editor model's poll: its cost as a share of the 16.7 ms frame period
// (60 frames a second), the registry steps it makes (the time the registry
// lock is held, as the sum of the locked steps of one poll), and the local
// analysis, each also as a ratio to a plain 4 KiB copy measured in the same
// run. Sixteen live instances, the editor's paired with a partner that
// publishes a spectrum; between polls the own instance processes 800
// samples, as at 48 kHz and 60 frames a second. Runs in a private /dev/shm.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "PrivateShm.h"
#include "RatioReporter.h"
#include "core/Quellbridge.h"
#include "editor/model/EditorModel.h"
#include "plinth/MakePlug.h"
#include "registry/EditorSlotReads.h"

namespace {

using namespace qb;

constexpr const char* kFloor = "Floor_Copy4KiB";
constexpr double kFramePeriodNs = 1e9 / 60.0;
constexpr int kRate = 48000;
constexpr int kSamplesPerFrame = kRate / 60;

std::unique_ptr<Quellbridge> MakeInstance() {
  std::unique_ptr<Quellbridge> p(plinth::MakePlug<Quellbridge>(plinth::InstanceInfo{}));
  p->SetChannelConnections(4, 2);
  p->SetSampleRateAndBlockSize(kRate, kSamplesPerFrame);
  p->OnReset();
  return p;
}

// Blocks of a sine through an instance.
struct Audio {
  std::vector<double> left = std::vector<double>(kSamplesPerFrame), right = left, side = left;
  int64_t phase = 0;
  void Run(Quellbridge& plugin, double hz) {
    for (int i = 0; i < kSamplesPerFrame; ++i, ++phase)
      left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] = 0.5 * std::sin(2.0 * M_PI * hz * phase / kRate);
    double* in[4] = {left.data(), right.data(), side.data(), side.data()};
    std::vector<double> o0(kSamplesPerFrame), o1(kSamplesPerFrame);
    double* out[2] = {o0.data(), o1.data()};
    plugin.ProcessBlock(in, out, kSamplesPerFrame);
  }
};

struct Session {
  std::array<std::unique_ptr<Quellbridge>, kSlotCount> instances;
  std::atomic<bool> running{true};
  std::unique_ptr<EditorModel> model;
  Audio own, partner;

  Session() {
    for (auto& i : instances) i = MakeInstance();
    Own().Registry().SetRemoteId(Partner().Registry().InstanceId());
    for (int i = 0; i < 20; ++i) partner.Run(Partner(), 3000.0);
    model = std::make_unique<EditorModel>(Own(), running);
    model->initBands();
    std::lock_guard<std::mutex> lock(model->Mutex());
    BandList& list = model->State().localBands;
    list.count = 3;
    list[0] = SpectralBand{20, 200, true, 4, -20};
    list[1] = SpectralBand{200, 5000, true, 4, -20};
    list[2] = SpectralBand{5000, 20000, true, 4, -20};
    model->syncBandsToDSP();
  }
  Quellbridge& Own() { return *instances[0]; }
  Quellbridge& Partner() { return *instances[1]; }
};

Session& Shared() {
  static Session session;
  return session;
}

using qbbench::Floor_Copy4KiB;
BENCHMARK(Floor_Copy4KiB);

// One frame's poll, everything included; the audio between polls is paused
// out of the timing.
void Poll(benchmark::State& state) {
  Session& s = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    s.own.Run(s.Own(), 1000.0);
    state.ResumeTiming();
    s.model->pollAndSyncSHM();
  }
}
BENCHMARK(Poll);

// The registry steps of one poll in its order: what holds the registry lock.
void PollRegistrySteps(benchmark::State& state) {
  Session& s = Shared();
  QuellbridgeSHM& registry = s.Own().Registry();
  const uint64_t peer = s.Partner().Registry().InstanceId();
  float curve[kEditorSpectrumPoints] = {};
  float spectrum[kSpectrumBins];
  QBBandGroup bands;
  PeerMirror mirror;
  QBInstanceList list;
  for (auto _ : state) {
    int32_t fftSize = 0;
    RefreshOwnHeartbeat(registry);
    registry.PublishEditorSpectrum(curve);
    ReadPeerSpectrum(registry, peer, spectrum, fftSize);
    registry.RefreshRemoteId();
    registry.ReadBands(SlotTarget::Own, LockMode::WithRetry, bands);
    ReadPeerMirror(registry, peer, LockMode::WithRetry, mirror);
    ListOtherInstances(registry, list);
    benchmark::DoNotOptimize(list);
    benchmark::ClobberMemory();
  }
  if (list.count != kSlotCount - 1) state.SkipWithError("expected 15 other instances");
}
BENCHMARK(PollRegistrySteps);

// The largest single copy under the lock: the partner's spectrum.
void PeerSpectrumRead(benchmark::State& state) {
  Session& s = Shared();
  const uint64_t peer = s.Partner().Registry().InstanceId();
  float spectrum[kSpectrumBins];
  for (auto _ : state) {
    int32_t fftSize = 0;
    benchmark::DoNotOptimize(ReadPeerSpectrum(s.Own().Registry(), peer, spectrum, fftSize));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(PeerSpectrumRead);

}  // namespace

int main(int argc, char** argv) {
  qbtools::EnsurePrivateShm(argc, argv);
  benchmark::Initialize(&argc, argv);
  qbbench::RatioReporter reporter(kFloor, kFramePeriodNs, "the 16.7 ms frame period");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
