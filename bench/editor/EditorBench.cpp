// What an open editor costs.
//
// UiFrame: the UI thread's CPU time per frame of an idle editor at 960 x 600
// on a private Xvfb with Mesa's software renderer (rasterising on the UI
// thread itself, LP_NUM_THREADS=0, so the figure includes the drawing),
// split into the registry poll, event handling and drawing, each as a share
// of the 16.7 ms frame period (the floor every frame has to fit in).
//
// Runs in a private /dev/shm so it never meets real instances.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "PrivateShm.h"
#include "StandInEditorPort.h"
#include "X11HostWindow.h"
#include "XvfbServer.h"
#include "core/EditorSeam.h"
#include "editor/model/FrameClock.h"
#include "editor/window/QuellbridgeUI.h"

namespace {

struct Display {
  qbtest::XvfbServer xvfb;
  qbtest::X11HostWindow host;
  std::string error;
  Display() {
    if (!qbtest::XvfbServer::Available()) {
      error = "Xvfb is not installed";
      return;
    }
    if (xvfb.Start(error)) host.Open(960, 600, error, xvfb.DisplayName());
  }
};

Display& SharedDisplay() {
  static Display display;
  return display;
}

void UiFrame(benchmark::State& state) {
  Display& d = SharedDisplay();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  qbtest::StandInEditorPort port;
  std::unique_ptr<qb::OpenEditor> editor = qb::CreateEditor(port, d.host.Xid());
  auto* ui = static_cast<qb::QuellbridgeUI*>(editor.get());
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

}  // namespace

int main(int argc, char** argv) {
  qbtest::EnsurePrivateShm(argc, argv);
  // Software rendering on the calling thread, so its CPU time is the frame's.
  setenv("LP_NUM_THREADS", "0", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
