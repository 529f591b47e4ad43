#pragma once
// A plug-in as the editor sees it, without the plug-in: a real registry
// handle (in the process's private /dev/shm), persisted state and analyser
// feed, parameters that keep what the editor sets, meters written like an
// audio thread would, and the remembered editor size.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/AnalyserFeed.h"
#include "core/EditorPort.h"
#include "core/EditorSeam.h"
#include "editor/window/QuellbridgeUI.h"
#include "registry/ParameterTable.h"
#include "registry/PersistedState.h"
#include "registry/QuellbridgeSHM.h"

namespace qbtest {

class StandInEditorPort final : public qb::EditorPort {
 public:
  explicit StandInEditorPort(int width = 0, int height = 0) : mWidth(width), mHeight(height) {
    mRegistry.Open();
    mPersisted.SetInstanceName("Quellbridge #1");
    for (int i = 0; i < qb::kNumParams; ++i) mParams[i].store(qb::ParamDefault(i));
  }

  double ParamValue(int idx) const override { return InRange(idx) ? mParams[idx].load() : 0.0; }
  void SetParamFromUI(int idx, double plain) override {
    if (InRange(idx)) mParams[idx].store(qb::ClampToRange(idx, plain));
  }
  void BeginParamGestureFromUI(int) override {}
  void EndParamGestureFromUI(int) override {}

  // "Audio thread": relaxed stores, read back by the editor each frame.
  void SetMeters(float value) {
    for (auto& m : mMeters) m.store(value, std::memory_order_relaxed);
  }
  void GetMeters(float (&own)[3], float (&peer)[3], float (&gr)[3]) const override {
    for (int i = 0; i < 3; ++i) {
      own[i] = mMeters[i].load(std::memory_order_relaxed);
      peer[i] = mMeters[3 + i].load(std::memory_order_relaxed);
      gr[i] = mMeters[6 + i].load(std::memory_order_relaxed);
    }
  }
  qb::AnalyserFeed& Analyser() override { return mAnalyser; }
  qb::QuellbridgeSHM& Registry() override { return mRegistry; }
  qb::PersistedState& Persisted() override { return mPersisted; }
  void GetInstanceName(char (&out)[qb::kNameSize]) const override { mPersisted.GetInstanceName(out); }
  void SetInstanceName(const char* name) override { mPersisted.SetInstanceName(name); }

  int EditorWidth() const override { return mWidth.load(); }
  int EditorHeight() const override { return mHeight.load(); }
  bool RequestEditorResize(int width, int height) override {
    RememberEditorSize(width, height);
    return true;
  }
  void RememberEditorSize(int width, int height) override {
    if (width <= 0 || height <= 0) return;
    mWidth.store(width);
    mHeight.store(height);
  }

 private:
  static bool InRange(int idx) { return idx >= 0 && idx < qb::kNumParams; }

  qb::QuellbridgeSHM mRegistry;
  qb::PersistedState mPersisted{mRegistry};
  qb::AnalyserFeed mAnalyser;
  std::array<std::atomic<double>, qb::kNumParams> mParams{};
  std::atomic<int> mWidth;
  std::atomic<int> mHeight;
  std::array<std::atomic<float>, 9> mMeters{};
};

// Opens an editor through the link seam, as the plug-in does, for tests that
// look inside it. Null when it could not open.
inline std::unique_ptr<qb::QuellbridgeUI> OpenEditor(StandInEditorPort& port, unsigned long parent) {
  std::unique_ptr<qb::OpenEditor> editor = qb::CreateEditor(port, parent);
  return std::unique_ptr<qb::QuellbridgeUI>(static_cast<qb::QuellbridgeUI*>(editor.release()));
}

}  // namespace qbtest
