// What an open editor costs.
//
// UiFrame: the UI thread's CPU time per frame of an idle editor at 960 x 600
// on a private Xvfb with Mesa's software renderer (rasterising on the UI
// thread itself, LP_NUM_THREADS=0, so the figure includes the drawing),
// split into the registry poll, event handling and drawing, each as a share
// of the 16.7 ms frame period (the floor every frame has to fit in).
//
// AudioWithEditor: the audio callback of two CLAP instances (through the
// module, as hosts load it) measured interleaved in one run, one of them with
// its editor open: the audio thread's CPU time per block with the editor
// open as a ratio to closed (the floor). Halfway through, the editor moves to the other
// instance, so differences between the two instances cancel out.
//
// Runs in a private /dev/shm so it never meets real instances.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <ctime>
#include <thread>
#include <vector>

#include "ClapHost.h"
#include "HostedPlugin.h"
#include "ModuleEditors.h"
#include "PrivateShm.h"
#include "StandInEditorPort.h"
#include "X11HostWindow.h"
#include "XvfbServer.h"
#include "editor/model/FrameClock.h"
#include "editor/window/QuellbridgeUI.h"

namespace {

struct PrivateDisplay {
  qbtest::XvfbServer xvfb;
  qbtest::X11HostWindow host;
  std::string error;
  qbtest::X11HostWindow otherHost;
  PrivateDisplay() {
    if (!qbtest::XvfbServer::Available()) {
      error = "Xvfb is not installed";
      return;
    }
    if (xvfb.Start(error) && host.Open(960, 600, error, xvfb.DisplayName()))
      otherHost.Open(960, 600, error, xvfb.DisplayName(), 960, 600);
  }
};

PrivateDisplay& SharedDisplay() {
  static PrivateDisplay display;
  return display;
}

void UiFrame(benchmark::State& state) {
  PrivateDisplay& d = SharedDisplay();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  qbtest::StandInEditorPort port;
  std::unique_ptr<qb::QuellbridgeUI> ui = qbtest::OpenEditor(port, d.host.Xid());
  if (!ui) return state.SkipWithError("the editor did not open");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past start-up

  qb::FrameCosts total;
  for (auto _ : state) {
    const qb::FrameCosts before = ui->Costs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const qb::FrameCosts after = ui->Costs();
    total.frames += after.frames - before.frames;
    total.pollNs += after.pollNs - before.pollNs;
    total.eventsNs += after.eventsNs - before.eventsNs;
    total.drawNs += after.drawNs - before.drawNs;
  }
  if (total.frames == 0) return state.SkipWithError("no frames");
  const double frames = static_cast<double>(total.frames);
  const double period = static_cast<double>(qb::kFramePeriodNs);
  auto perFrameUs = [&](uint64_t ns) { return static_cast<double>(ns) / frames / 1000.0; };
  auto share = [&](uint64_t ns) { return static_cast<double>(ns) / frames / period * 100.0; };
  state.counters["frames_per_s"] = frames / (2.0 * static_cast<double>(state.iterations()));
  state.counters["poll_us"] = perFrameUs(total.pollNs);
  state.counters["events_us"] = perFrameUs(total.eventsNs);
  state.counters["draw_us"] = perFrameUs(total.drawNs);
  state.counters["poll_pct"] = share(total.pollNs);
  state.counters["events_pct"] = share(total.eventsNs);
  state.counters["draw_pct"] = share(total.drawNs);
  state.counters["total_pct"] = share(total.pollNs + total.eventsNs + total.drawNs);
}
BENCHMARK(UiFrame)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The audio thread's own CPU time: on a loaded machine the UI thread's
// drawing competes for cores, which wall time would count against the audio
// path although the two share nothing.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kBatch = 16;
constexpr int kIterations = 3000;

void AudioWithEditor(benchmark::State& state) {
  PrivateDisplay& d = SharedDisplay();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  std::string error;
  auto module = qbhost::OpenClapModule(QB_CLAP_MODULE_PATH, error);
  if (!module) return state.SkipWithError(error.c_str());
  std::unique_ptr<qbhost::ClapInstance> instances[2] = {module->CreateClapInstance(), module->CreateClapInstance()};
  qbtest::X11HostWindow* windows[2] = {&d.host, &d.otherHost};
  for (auto& instance : instances)
    if (!instance || !instance->Activate(kRate, kBlock)) return state.SkipWithError("activation failed");

  std::vector<double> in(kBlock * 8), out0(kBlock), out1(kBlock);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.3 * std::sin(0.05 * static_cast<double>(i));
  double* outs[2] = {out0.data(), out1.data()};
  auto batch = [&](qbhost::ClapInstance& instance, size_t& offset) {
    for (int b = 0; b < kBatch; ++b) {
      const double* ins[2] = {in.data() + offset, in.data() + offset};
      instance.Process(ins, 2, outs, 2, kBlock);
      offset = (offset + kBlock) % (in.size() - kBlock);
    }
  };

  int withEditor = 0;
  if (!qbtest::OpenClapEditor(*instances[withEditor], *windows[withEditor]))
    return state.SkipWithError("the editor did not open");
  double openSeconds = 0.0, closedSeconds = 0.0;
  size_t offset = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    if (iteration++ == kIterations / 2) {  // move the editor to the other instance
      qbtest::CloseClapEditor(*instances[withEditor]);
      withEditor = 1 - withEditor;
      if (!qbtest::OpenClapEditor(*instances[withEditor], *windows[withEditor]))
        return state.SkipWithError("the editor did not reopen");
    }
    for (int k = 0; k < 2; ++k) {
      const int v = (static_cast<int>(iteration) + k) % 2;  // the order alternates
      const double start = ThreadCpuSeconds();
      batch(*instances[v], offset);
      (v == withEditor ? openSeconds : closedSeconds) += ThreadCpuSeconds() - start;
    }
  }
  qbtest::CloseClapEditor(*instances[withEditor]);
  const double audioSeconds = static_cast<double>(state.iterations()) * kBatch * kBlock / kRate;
  state.counters["closed_rt"] = audioSeconds / closedSeconds;
  state.counters["open_rt"] = audioSeconds / openSeconds;
  state.counters["open_ratio"] = openSeconds / closedSeconds;
}
BENCHMARK(AudioWithEditor)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qbtools::EnsurePrivateShm(argc, argv);
  // Software rendering on the calling thread, so its CPU time is the frame's.
  setenv("LP_NUM_THREADS", "0", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
