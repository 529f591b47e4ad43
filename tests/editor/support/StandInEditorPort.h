#pragma once
// A plug-in as the editor sees it, without the plug-in: a real registry
// handle (in the process's private /dev/shm), meters written like an audio
// thread would, and the remembered editor size. What the window tests and
// the benchmark do not reach (parameters, analyser, persisted state) ends
// the process with a message if called.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/EditorPort.h"
#include "core/EditorSeam.h"
#include "editor/window/QuellbridgeUI.h"
#include "registry/QuellbridgeSHM.h"

namespace qbtest {

class StandInEditorPort final : public qb::EditorPort {
 public:
  explicit StandInEditorPort(int width = 0, int height = 0) : mWidth(width), mHeight(height) { mRegistry.Open(); }

  double ParamValue(int) const override { Unexpected(); }
  void SetParamFromUI(int, double) override { Unexpected(); }
  void BeginParamGestureFromUI(int) override { Unexpected(); }
  void EndParamGestureFromUI(int) override { Unexpected(); }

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
  qb::AnalyserFeed& Analyser() override { Unexpected(); }
  qb::QuellbridgeSHM& Registry() override { return mRegistry; }
  qb::PersistedState& Persisted() override { Unexpected(); }
  void GetInstanceName(char (&out)[qb::kNameSize]) const override {
    std::strncpy(out, "Quellbridge #1", qb::kNameSize - 1);
    out[qb::kNameSize - 1] = 0;
  }
  void SetInstanceName(const char*) override { Unexpected(); }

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
  [[noreturn]] static void Unexpected() {
    std::fprintf(stderr, "StandInEditorPort: the editor reached a part of the plug-in it does not stand in for\n");
    std::abort();
  }

  qb::QuellbridgeSHM mRegistry;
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
