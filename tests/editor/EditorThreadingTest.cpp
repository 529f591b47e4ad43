// The editor's threads against the host's: the meter hand-off from an audio
// thread, opening, resizing and closing while audio runs, and a close that
// another process's registry lock cannot hold up. Also run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "EditorTestBase.h"
#include "StandInEditorPort.h"
#include "PeerProcess.h"
#include "core/EditorSeam.h"
#include "editor/window/QuellbridgeUI.h"

namespace {

using qb::QuellbridgeUI;
using qbtest::OpenEditor;
using qbtest::WaitUntil;

// A stand-in audio thread: stores meters as block processing does, without
// locks, until stopped.
class MeterWriter {
 public:
  explicit MeterWriter(qbtest::StandInEditorPort& port)
      : mThread([this, &port] {
          for (int block = 1; !mStop.load(std::memory_order_relaxed); ++block) {
            port.SetMeters(static_cast<float>(block % 1000) * 0.001f);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          port.SetMeters(0.75f);
        }) {}
  ~MeterWriter() {
    mStop = true;
    mThread.join();
  }

 private:
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

class EditorThreading : public qbtest::EditorTestBase {};

TEST_F(EditorThreading, FramesShowTheMetersTheAudioThreadStored) {
  qbtest::StandInEditorPort port;
  auto ui = OpenEditor(port, host.Xid());
  ASSERT_TRUE(ui);
  port.SetMeters(0.25f);
  ASSERT_TRUE(WaitUntil([&] { return ui->LastMeters().own[0] == 0.25f; }));
  { MeterWriter audio(port); }  // ends with 0.75 in every meter
  ASSERT_TRUE(WaitUntil([&] {
    const qb::FrameMeters m = ui->LastMeters();
    return m.own[2] == 0.75f && m.peer[1] == 0.75f && m.gainReductionDb[0] == 0.75f;
  }));
}

TEST_F(EditorThreading, OpenResizeAndCloseWhileAudioRuns) {
  // Two instances, each in a window of its own as hosts do (an editor
  // fully covered by another stops drawing until it is uncovered).
  qbtest::X11HostWindow otherHost;
  std::string error;
  ASSERT_TRUE(otherHost.Open(960, 600, error, xvfb.DisplayName(), 960, 600)) << error;
  qbtest::StandInEditorPort a, b;
  MeterWriter audioA(a), audioB(b);
  for (int i = 0; i < 12; ++i) {
    auto first = OpenEditor(a, host.Xid());
    auto second = OpenEditor(b, otherHost.Xid());
    ASSERT_TRUE(first && second);
    host.Resize(900 + 20 * i, 560 + 10 * i);
    otherHost.Resize(900 + 20 * i, 560 + 10 * i);
    second->OnParentWindowResize(900 + 20 * i, 560 + 10 * i);
    if (i % 3 == 0) {
      const uint64_t frames = first->FramesDrawn();
      ASSERT_TRUE(WaitUntil([&] { return first->FramesDrawn() > frames + 1; }))
          << "cycle " << i << " running " << first->IsRunning() << " frames " << first->FramesDrawn();
    }
  }
  EXPECT_TRUE(host.Children().empty());
  EXPECT_TRUE(otherHost.Children().empty());
}

TEST_F(EditorThreading, CloseIsNotHeldUpByAnotherProcessHoldingTheRegistryLock) {
  qbtest::StandInEditorPort port;
  ASSERT_TRUE(port.Registry().IsOpen());
  qbtest::PeerProcess peer(QB_PEER_PATH);
  ASSERT_TRUE(peer.Running());
  for (int round = 0; round < 3; ++round) {
    auto ui = OpenEditor(port, host.Xid());
    ASSERT_TRUE(ui);
    const uint64_t frames = ui->FramesDrawn();
    ASSERT_TRUE(WaitUntil([&] { return ui->FramesDrawn() > frames + 2; }));
    peer.Ok("registry-lock");
    // Let the UI thread's poll run into the busy lock and start retrying.
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 40 * round));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ui->Close());
    const auto closeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The registry retry alone may take half a second; a close waits for at
    // most one frame and a pause slice.
    EXPECT_LT(closeMs, 250) << "round " << round;
    peer.Ok("registry-unlock");
  }
  EXPECT_EQ(peer.Quit(), 0);
}

}  // namespace
