#pragma once
// Plug-in objects with an open editor model each, as the editor's UI thread
// would drive it: initBands once, then polls, here on a thread of their own.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "PairingTestSupport.h"
#include "QuellbridgeFixture.h"
#include "editor/model/EditorModel.h"

namespace qbtest {

// Removes any registry segment before the instances that follow it are made.
struct FreshRegistry {
  FreshRegistry() { RemoveSegment(); }
};

class OpenEditor {
 public:
  explicit OpenEditor(double sampleRate = 48000.0, int block = 256) : driver(sampleRate, block) {}
  ~OpenEditor() { running = false; }

  qb::Quellbridge& Plugin() { return *driver.plugin; }
  qb::QuellbridgeSHM& Registry() { return driver.plugin->Registry(); }
  uint64_t Id() { return Registry().InstanceId(); }

  void Open() {
    model = std::make_unique<qb::EditorModel>(*driver.plugin, running);
    model->initBands();
  }
  // Polls on a thread of its own (the UI thread) and waits for them.
  void Poll(int count = 1) {
    std::thread ui([&] {
      for (int i = 0; i < count; ++i) model->pollAndSyncSHM();
    });
    ui.join();
  }
  // Runs edit with the model's mutex held, as an event handler does.
  template <class Fn>
  void Edit(Fn&& edit) {
    std::lock_guard<std::mutex> lock(model->Mutex());
    edit(*model, model->State());
  }
  qb::EditorModelState Snapshot() {
    std::lock_guard<std::mutex> lock(model->Mutex());
    return model->State();
  }
  // Blocks of a sine (amplitude 0 = silence) through the plug-in.
  void Process(int blocks, double hz = 0.0, double amplitude = 0.0) {
    std::vector<std::vector<double>> in(2, std::vector<double>(static_cast<size_t>(256 * blocks)));
    for (size_t i = 0; i < in[0].size(); ++i)
      in[0][i] = in[1][i] = amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(phase++) / 48000.0);
    driver.Run(in, 256);
  }

  PluginDriver driver;
  std::atomic<bool> running{true};
  std::unique_ptr<qb::EditorModel> model;
  int64_t phase = 0;
};

}  // namespace qbtest
