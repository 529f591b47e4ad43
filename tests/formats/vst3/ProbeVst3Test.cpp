// The VST3 wrapper through the probe plug-in: behaviour the product cannot
// show (exact audio of a known plug-in, counters, editor hooks, latency
// changes, edits the plug-in makes itself from its own threads).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HostStream.h"
#include "ProbePlugin.h"
#include "Vst3Host.h"
#include "Vst3TestAudio.h"

using namespace Steinberg;
using namespace Steinberg::Vst;
using vst3test::Channels;

namespace {

// Parameter id the tests use for the wrapper's bypass. It is set by automation and SetParam and
// travels in the saved state after the probe's parameters.
constexpr ParamID kBypassId = 65536;

// The probe module's test hooks (they act on its newest instance).
struct ProbeHooks {
  probe::ProbeStats* (*stats)() = nullptr;
  void (*edit)(int, double) = nullptr;
  void (*beginGesture)(int) = nullptr;
  void (*endGesture)(int) = nullptr;
  void (*setLatency)(int) = nullptr;
  bool (*requestResize)(int, int) = nullptr;
};

class ProbeVst3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // release() moves ownership out of the unique_ptr into the suite-wide pointer, which
    // TearDownTestSuite deletes.
    sModule = qbhost::OpenVst3Module(QB_PROBE_VST3_PATH, error).release();
    ASSERT_NE(sModule, nullptr) << error;
    void* h = sModule->LibraryHandle();
    // Each hook is found by its exported name in the already-open probe library. If any is
    // missing, the suite setup fails.
    sHooks.stats = reinterpret_cast<probe::ProbeStats* (*)()>(dlsym(h, "qb_probe_stats"));
    sHooks.edit = reinterpret_cast<void (*)(int, double)>(dlsym(h, "qb_probe_edit"));
    sHooks.beginGesture = reinterpret_cast<void (*)(int)>(dlsym(h, "qb_probe_begin_gesture"));
    sHooks.endGesture = reinterpret_cast<void (*)(int)>(dlsym(h, "qb_probe_end_gesture"));
    sHooks.setLatency = reinterpret_cast<void (*)(int)>(dlsym(h, "qb_probe_set_latency"));
    sHooks.requestResize = reinterpret_cast<bool (*)(int, int)>(dlsym(h, "qb_probe_request_resize"));
    ASSERT_TRUE(sHooks.stats && sHooks.edit && sHooks.beginGesture && sHooks.endGesture && sHooks.setLatency &&
                sHooks.requestResize);
  }
  static void TearDownTestSuite() {
    delete sModule;
    sModule = nullptr;
  }
  std::unique_ptr<qbhost::Vst3Instance> NewInstance(const qbhost::Vst3HostOptions& options = {}) {
    auto instance = sModule->CreateVst3Instance(0, options);
    EXPECT_NE(instance, nullptr);
    return instance;
  }
  // The counters live in the probe module. Tests take a baseline before acting and check the
  // difference, rather than absolute counts.
  static probe::ProbeStats& Stats() { return *sHooks.stats(); }
  static ProbeHooks sHooks;
  static qbhost::Vst3Module* sModule;
};
// Out-of-class definitions of the fixture's static members, shared by every test in the suite.
qbhost::Vst3Module* ProbeVst3::sModule = nullptr;
ProbeHooks ProbeVst3::sHooks;

// Runs one function on a thread of its own ("the editor thread").
template <typename F>
void OnOtherThread(F f) {
  std::thread t(f);
  // Joining before returning makes the function's effects complete, so anything it queued for the
  // main thread is already waiting when the test continues.
  t.join();
}

TEST_F(ProbeVst3, ProcessesExactlyWithEveryBufferShape) {
  // Gain 2 applied by the probe; blocks larger than announced arrive in
  // pieces no larger than announced; in-place and 32-bit buffers work.
  struct Case {
    int announced, frames;
    bool inPlace, is32;
  };
  // Cases: 1000 frames with 64 announced (split into pieces), in place, 32-bit, an uneven 777
  // frames with 100 announced, and a single frame.
  for (const Case c : {Case{64, 1000, false, false}, Case{64, 1000, true, false}, Case{256, 256, false, true},
                       Case{100, 777, true, true}, Case{512, 1, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.announced << "/" << c.frames << (c.inPlace ? " in-place" : "")
                                      << (c.is32 ? " 32-bit" : ""));
    auto inst = NewInstance();
    inst->SetParam(probe::kGain, 2.0);
    // The 32-bit sample size must be chosen before Activate sets up processing.
    if (c.is32) inst->SetSetupSampleSize(kSample32);
    ASSERT_TRUE(inst->Activate(44100, c.announced));
    // Cleared so the check below sees only this case's blocks.
    Stats().maxFramesSeen = 0;
    if (c.is32) {
      Channels<float> in(2, c.frames), out(2, c.frames);
      vst3test::FillSignal(in, 2);
      // Copied before processing because in-place output overwrites in.
      const Channels<float> expected = in;
      ASSERT_TRUE(inst->ProcessFloat(in.ConstPtrs(), 2, c.inPlace ? in.Ptrs() : out.Ptrs(), 2, c.frames));
      const auto& got = c.inPlace ? in : out;
      for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < c.frames; ++i) ASSERT_FLOAT_EQ(got.data[ch][i], 2.0f * expected.data[ch][i]);
    } else {
      Channels<double> in(2, c.frames), out(2, c.frames);
      vst3test::FillSignal(in, 2);
      const Channels<double> expected = in;
      ASSERT_TRUE(inst->Process(in.ConstPtrs(), 2, c.inPlace ? in.Ptrs() : out.Ptrs(), 2, c.frames));
      const auto& got = c.inPlace ? in : out;
      for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < c.frames; ++i) ASSERT_DOUBLE_EQ(got.data[ch][i], 2.0 * expected.data[ch][i]);
    }
    // The largest block the probe received must be no larger than announced, and non-zero.
    EXPECT_LE(Stats().maxFramesSeen.load(), c.announced);
    EXPECT_GT(Stats().maxFramesSeen.load(), 0);
  }
}

// setProcessing(false) and setActive(false) each tell the plug-in it stopped.
TEST_F(ProbeVst3, StoppingAndDeactivatingReachThePlugin) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst->Activate(48000, 128));
  // Baseline for the deactivation counter. setProcessing(true) in between means the later
  // setActive(false) must count as a stop on its own.
  const int stops = Stats().deactivations;
  EXPECT_EQ(inst->Processor()->setProcessing(false), kResultOk);
  EXPECT_EQ(Stats().deactivations.load(), stops + 1);
  EXPECT_EQ(inst->Processor()->setProcessing(true), kResultOk);
  EXPECT_EQ(inst->Component()->setActive(false), kResultOk);
  EXPECT_EQ(Stats().deactivations.load(), stops + 2) << "setActive(false) without setProcessing(false)";
  EXPECT_EQ(inst->Component()->setActive(true), kResultOk);
}

TEST_F(ProbeVst3, ResetsWithRateAndBlockSizeBeforeTheFirstBlock) {
  auto inst = NewInstance();
  const int resets = Stats().resets;
  const int calls = Stats().processCalls;
  ASSERT_TRUE(inst->Activate(96000, 128));
  // Activation must reset the probe with the new rate and block size, without calling its process.
  EXPECT_GT(Stats().resets.load(), resets);
  EXPECT_EQ(Stats().lastSampleRate.load(), 96000.0);
  EXPECT_EQ(Stats().lastBlockSize.load(), 128);
  EXPECT_EQ(Stats().processCalls.load(), calls);

  // A host that processes before activating gets the dry signal, not an
  // unprepared plug-in.
  auto early = NewInstance();
  // Processing is set up (realtime, 64-bit, 64 frames, 48 kHz) but never activated.
  ProcessSetup setup{kRealtime, kSample64, 64, 48000.0};
  ASSERT_EQ(early->Processor()->setupProcessing(setup), kResultOk);
  early->SetParam(probe::kGain, 0.5);
  Channels<double> in(2, 64), out(2, 64);
  vst3test::FillSignal(in, 3);
  // The input pointers are built by hand because channelBuffers64 takes non-const pointers.
  double* inPtrs[2] = {in.data[0].data(), in.data[1].data()};
  AudioBusBuffers inBus, outBus;
  inBus.numChannels = 2;
  inBus.channelBuffers64 = inPtrs;
  outBus.numChannels = 2;
  outBus.channelBuffers64 = out.ptrs.data();
  ProcessData data;
  data.symbolicSampleSize = kSample64;
  data.numSamples = 64;
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &inBus;
  data.outputs = &outBus;
  const int before = Stats().processCalls;
  EXPECT_EQ(early->Processor()->process(data), kResultOk);
  EXPECT_EQ(Stats().processCalls.load(), before);
  // With gain 0.5 set, equal output shows the signal passed dry. The unchanged call count shows
  // the probe was never called.
  EXPECT_EQ(out.data, in.data);
}

TEST_F(ProbeVst3, TellsThePlugInWhichChannelsAreConnected) {
  struct Case {
    bool mono, sideChain;
    int ins, outs;
  };
  // Cases: stereo in and out, plus sidechain (4 inputs), mono output (1), and both. Channel 0 must
  // pass through unchanged every time.
  for (const Case c : {Case{false, false, 2, 2}, Case{false, true, 4, 2}, Case{true, false, 2, 1}, Case{true, true, 4, 1}}) {
    auto inst = NewInstance();
    inst->SetMonoOutput(c.mono);
    ASSERT_TRUE(inst->Activate(48000, 64, c.sideChain));
    Channels<double> in(4, 64), out(2, 64);
    // The buffer always holds four channels, but only the first two are passed when there is no
    // sidechain.
    vst3test::FillSignal(in, 1);
    ASSERT_TRUE(inst->Process(in.ConstPtrs(), c.sideChain ? 4 : 2, out.Ptrs(), c.mono ? 1 : 2, 64));
    EXPECT_EQ(Stats().lastInChans.load(), c.ins);
    EXPECT_EQ(Stats().lastOutChans.load(), c.outs);
    for (int i = 0; i < 64; ++i) ASSERT_DOUBLE_EQ(out.data[0][i], in.data[0][i]);
  }
}

TEST_F(ProbeVst3, AppliesTheLastPointOfEachQueueAndFlushesWithoutAudio) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst->Activate(48000, 32));
  inst->AddAutomationPoint(probe::kGain, 0, 0.25);
  inst->AddAutomationPoint(probe::kGain, 20, 0.75);  // plain 1.5
  inst->AddAutomationPoint(probe::kMode, 5, 1.0);    // plain 3
  const int calls = Stats().processCalls;
  // Flush delivers the queued points with no audio and no process call. The last point of each
  // queue wins: 0.75 for gain and 1.0 for mode.
  ASSERT_TRUE(inst->Flush());
  EXPECT_EQ(Stats().processCalls.load(), calls);
  EXPECT_DOUBLE_EQ(inst->GetParam(probe::kGain), 1.5);
  EXPECT_DOUBLE_EQ(inst->GetParam(probe::kMode), 3.0);

  Channels<double> in(2, 32), out(2, 32);
  vst3test::FillSignal(in, 9);
  ASSERT_TRUE(inst->Process(in.ConstPtrs(), 2, out.Ptrs(), 2, 32));
  // Sample 7 comes before the point at offset 20, yet it already carries gain 1.5: the whole block
  // uses the queue's last value.
  EXPECT_DOUBLE_EQ(out.data[1][7], 1.5 * in.data[1][7]);
  // Host changes are never echoed back as edits.
  inst->Idle();
  EXPECT_TRUE(inst->Handler().Edits().empty());
}

TEST_F(ProbeVst3, BypassCopiesInputAndSkipsTheProcessBlock) {
  for (bool mono : {false, true}) {
    auto inst = NewInstance();
    inst->SetMonoOutput(mono);
    inst->SetParam(probe::kGain, 2.0);
    ASSERT_TRUE(inst->Activate(48000, 128));
    // Bypass turns on from the first sample of the block through automation.
    inst->AddAutomationPoint(kBypassId, 0, 1.0);
    Channels<double> in(2, 128), out(2, 128);
    vst3test::FillSignal(in, 4);
    const int calls = Stats().processCalls;
    ASSERT_TRUE(inst->Process(in.ConstPtrs(), 2, out.Ptrs(), mono ? 1 : 2, 128));
    // While bypassed, the probe's process is not called, and the outputs are exact copies of the
    // inputs despite gain 2.
    EXPECT_EQ(Stats().processCalls.load(), calls);
    EXPECT_EQ(out.data[0], in.data[0]);
    if (!mono) {
      EXPECT_EQ(out.data[1], in.data[1]);
    }
    EXPECT_EQ(inst->GetParam(kBypassId), 1.0);

    inst->SetParam(kBypassId, 0.0);  // from the host's controller side and the next block
    ASSERT_TRUE(inst->Process(in.ConstPtrs(), 2, out.Ptrs(), mono ? 1 : 2, 128));
    // With bypass off, the next block reaches the probe again, and gain 2 is back.
    EXPECT_EQ(Stats().processCalls.load(), calls + 1);
    EXPECT_DOUBLE_EQ(out.data[0][5], 2.0 * in.data[0][5]);
  }
}

TEST_F(ProbeVst3, LatencyChangesAreAnnouncedOnTheMainThread) {
  auto inst = NewInstance();
  EXPECT_EQ(inst->Latency(), 0);
  // Set before activation; the probe applies it during the reset that Activate triggers.
  inst->SetParam(probe::kLatency, 512);  // the probe sets it in OnReset
  ASSERT_TRUE(inst->Activate(48000, 256));
  EXPECT_EQ(inst->Latency(), 512);
  EXPECT_EQ(inst->LatencyChangeNotifications(), 1);
  ASSERT_TRUE(inst->Activate(48000, 256));  // unchanged: no new notice
  EXPECT_EQ(inst->LatencyChangeNotifications(), 1);

  // Reported from another thread, the notice waits for the main thread.
  OnOtherThread([] { sHooks.setLatency(64); });
  // A latency reported from another thread is not announced yet; the next Idle on the main thread
  // announces it and updates Latency to 64.
  EXPECT_EQ(inst->LatencyChangeNotifications(), 1);
  inst->Idle();
  EXPECT_EQ(inst->LatencyChangeNotifications(), 2);
  EXPECT_EQ(inst->Latency(), 64);
  // Every restart request the host saw came on the main thread.
  for (const auto& r : inst->Handler().Restarts()) EXPECT_EQ(r.thread, inst->MainThread());
}

TEST_F(ProbeVst3, PlugInEditsReachTheHostOnTheMainThread) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst->Activate(48000, 64));
  // A gesture from the editor thread with several values: one begin, the
  // latest value, one end.
  OnOtherThread([] {
    sHooks.beginGesture(probe::kGain);
    sHooks.edit(probe::kGain, 0.4);
    sHooks.edit(probe::kGain, 0.6);
    sHooks.endGesture(probe::kGain);
  });
  EXPECT_TRUE(inst->Handler().Edits().empty());
  inst->Idle();
  auto edits = inst->Handler().Edits();
  // The two values collapse into one perform carrying the latest value. Its normalized 0.3 is 0.6
  // of the 0 to 2 range.
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].kind, qbhost::EditRecord::Kind::Begin);
  EXPECT_EQ(edits[1].kind, qbhost::EditRecord::Kind::Perform);
  EXPECT_EQ(edits[2].kind, qbhost::EditRecord::Kind::End);
  EXPECT_DOUBLE_EQ(edits[1].normalized, 0.3);  // 0.6 of 0..2
  for (const auto& e : edits) {
    EXPECT_EQ(e.id, static_cast<ParamID>(probe::kGain));
    EXPECT_EQ(e.thread, inst->MainThread());
  }
  const auto taken = inst->TakeParamChangesFromPlugin();
  // The plug-in change is also reported once as a plain value, 0.6.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_DOUBLE_EQ(taken[0].second, 0.6);

  // From the audio thread, during processing, without a gesture: wrapped in
  // its own begin / end.
  OnOtherThread([&] {
    Channels<double> in(2, 64), out(2, 64);
    // Processing on this thread makes it the audio thread during the edit that follows.
    inst->Process(in.ConstPtrs(), 2, out.Ptrs(), 2, 64);
    sHooks.edit(probe::kMode, 2.0);
  });
  inst->Idle();
  edits = inst->Handler().Edits();
  ASSERT_EQ(edits.size(), 6u);
  EXPECT_EQ(edits[3].kind, qbhost::EditRecord::Kind::Begin);
  EXPECT_EQ(edits[4].kind, qbhost::EditRecord::Kind::Perform);
  EXPECT_EQ(edits[5].kind, qbhost::EditRecord::Kind::End);
  // Mode 2.0 normalizes to 2/3, since mode reaches plain 3 at normalized 1.0. Edits accumulate, so
  // these are entries 3 to 5.
  EXPECT_NEAR(edits[4].normalized, 2.0 / 3.0, 1e-12);
  for (const auto& e : edits) EXPECT_EQ(e.thread, inst->MainThread());
}

TEST_F(ProbeVst3, WithoutARunLoopEditsArriveAtTheNextMainThreadCall) {
  // Without a run loop, Idle delivers nothing. The pending plug-in value becomes visible at the
  // next main-thread call, GetParam, and is reported once as a plug-in change.
  auto inst = NewInstance(qbhost::Vst3HostOptions{false, false});
  OnOtherThread([] { sHooks.edit(probe::kGain, 1.2); });
  inst->Idle();  // no timers to run
  EXPECT_TRUE(inst->Handler().Edits().empty());
  EXPECT_DOUBLE_EQ(inst->GetParam(probe::kGain), 1.2);  // a main-thread entry
  const auto taken = inst->TakeParamChangesFromPlugin();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_DOUBLE_EQ(taken[0].second, 1.2);
}

TEST_F(ProbeVst3, HostValueSupersedesAPendingPlugInEdit) {
  auto inst = NewInstance(qbhost::Vst3HostOptions{false, false});
  OnOtherThread([] { sHooks.edit(probe::kGain, 1.2); });
  // Set after the plug-in's edit is pending. After Idle, 0.25 (plain 0.5 of 0 to 2) stands, and
  // the plug-in's 1.2 is never reported.
  inst->Controller()->setParamNormalized(probe::kGain, 0.25);
  inst->Idle();
  EXPECT_DOUBLE_EQ(inst->GetParam(probe::kGain), 0.5);
  EXPECT_TRUE(inst->TakeParamChangesFromPlugin().empty());
}

TEST_F(ProbeVst3, EditorViewOpensSizesAndCloses) {
  auto inst = NewInstance();
  const int open = Stats().windowsOpen;
  ASSERT_EQ(inst->OpenEditor(0x2a0001), kResultOk);
  EXPECT_EQ(Stats().windowsOpen.load(), open + 1);
  // The parent handle passed to OpenEditor reaches the probe unchanged.
  EXPECT_EQ(Stats().lastParentWindow.load(), 0x2a0001ul);
  IPlugView* view = inst->View();
  EXPECT_EQ(view->isPlatformTypeSupported("X11EmbedWindowID"), kResultTrue);
  EXPECT_EQ(view->isPlatformTypeSupported("HWND"), kResultFalse);
  EXPECT_EQ(view->canResize(), kResultTrue);
  ViewRect size;
  ASSERT_EQ(view->getSize(&size), kResultOk);
  EXPECT_EQ(size.getWidth(), 400);
  EXPECT_EQ(size.getHeight(), 300);

  struct Constraint {
    int w, h, expectW, expectH;
  };
  // The cases fit a width held to 200–800 and a height to 100–600. 500×350 is kept, and the left
  // edge never moves.
  for (const Constraint c : {Constraint{50, 5000, 200, 600}, Constraint{500, 350, 500, 350}, Constraint{9000, 1, 800, 100}}) {
    ViewRect r(10, 20, 10 + c.w, 20 + c.h);
    EXPECT_EQ(view->checkSizeConstraint(&r), kResultTrue);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.getWidth(), c.expectW);
    EXPECT_EQ(r.getHeight(), c.expectH);
  }

  ViewRect newSize(0, 0, 500, 350);
  // onSize passes the new size to the probe's parent window, and getSize then reports it.
  ASSERT_EQ(view->onSize(&newSize), kResultOk);
  EXPECT_EQ(Stats().parentWidth.load(), 500);
  EXPECT_EQ(Stats().parentHeight.load(), 350);
  ASSERT_EQ(view->getSize(&size), kResultOk);
  EXPECT_EQ(size.getWidth(), 500);

  // Only one open editor per instance.
  IPlugView* second = inst->Controller()->createView("editor");
  ASSERT_NE(second, nullptr);
  // With one editor already open, a second view refuses to attach, and the open-window count does
  // not change.
  EXPECT_NE(second->attached(reinterpret_cast<void*>(0x99), "X11EmbedWindowID"), kResultOk);
  second->release();
  EXPECT_EQ(Stats().windowsOpen.load(), open + 1);

  // The editor asks for a size from its own thread: the host frame hears
  // of it on the main thread and resizes the view.
  bool accepted = false;
  // A resize requested from another thread is accepted at once. The host frame hears of it only at
  // the next Idle, on the main thread.
  OnOtherThread([&] { accepted = sHooks.requestResize(640, 480); });
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(inst->Frame().Resizes().empty());
  inst->Idle();
  const auto resizes = inst->Frame().Resizes();
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].width, 640);
  EXPECT_EQ(resizes[0].height, 480);
  EXPECT_EQ(resizes[0].thread, inst->MainThread());
  EXPECT_EQ(Stats().parentWidth.load(), 640);
  // From the main thread the request goes to the host at once.
  EXPECT_TRUE(sHooks.requestResize(700, 500));
  EXPECT_EQ(inst->Frame().Resizes().size(), 2u);

  EXPECT_GE(inst->RunLoop().TimerCount(), 1);
  inst->CloseEditor();
  EXPECT_EQ(Stats().windowsOpen.load(), open);
  // Closing the editor removes its timer and leaves only the context timer, while the window count
  // returns to the baseline.
  EXPECT_EQ(inst->RunLoop().TimerCount(), 1);  // the context timer only
}

TEST_F(ProbeVst3, EditorViewRefusesWhatItCannotEmbed) {
  auto inst = NewInstance();
  // Only the "editor" view type is created. A null parent and a non-X11 platform are refused, and
  // removed without a prior attach fails.
  EXPECT_EQ(inst->Controller()->createView("other"), nullptr);
  IPlugView* view = inst->Controller()->createView("editor");
  ASSERT_NE(view, nullptr);
  const int open = Stats().windowsOpen;
  EXPECT_NE(view->attached(nullptr, "X11EmbedWindowID"), kResultOk);
  EXPECT_NE(view->attached(reinterpret_cast<void*>(0x10), "HWND"), kResultOk);
  EXPECT_EQ(Stats().windowsOpen.load(), open);
  EXPECT_NE(view->removed(), kResultOk);
  view->release();
}

TEST_F(ProbeVst3, StateCarriesTheBypassFlagAndLoadsOnce) {
  auto a = NewInstance();
  a->SetParam(probe::kGain, 1.75);
  a->SetParam(kBypassId, 1.0);
  std::vector<uint8_t> state;
  ASSERT_TRUE(a->SaveState(state));
  // Three doubles for the probe's parameters, then a 4-byte bypass field; here its bytes are 1
  // followed by three zeros.
  ASSERT_EQ(state.size(), 3 * sizeof(double) + 4);  // the probe's three parameters, then the flag
  EXPECT_EQ(std::vector<uint8_t>(state.end() - 4, state.end()), (std::vector<uint8_t>{1, 0, 0, 0}));

  auto b = NewInstance();
  const int changes = Stats().paramChanges;
  ASSERT_TRUE(b->LoadState(state));  // setState, then setComponentState
  // LoadState makes two calls, yet each probe parameter must be applied exactly once, with a
  // single values-changed restart.
  EXPECT_EQ(Stats().paramChanges.load(), changes + probe::kNumParams);  // applied exactly once
  EXPECT_DOUBLE_EQ(b->GetParam(probe::kGain), 1.75);
  EXPECT_EQ(b->GetParam(kBypassId), 1.0);
  EXPECT_EQ(b->Handler().CountRestarts(kParamValuesChanged), 1);

  // A bypass field that is neither 0 nor 1 is not a bypass state.
  std::vector<uint8_t> odd = state;
  // Field value 7 loads without error but leaves bypass off.
  odd[odd.size() - 4] = 7;
  auto c = NewInstance();
  ASSERT_TRUE(c->LoadState(odd));
  EXPECT_EQ(c->GetParam(kBypassId), 0.0);

  // The controller state is empty: everything lives in the component state.
  qbhost::MemoryStream controllerState;
  EXPECT_EQ(b->Controller()->getState(&controllerState), kResultOk);
  EXPECT_TRUE(controllerState.Bytes().empty());
  qbhost::MemoryStream junk({1, 2, 3});
  // Junk controller state is accepted and ignored; the gain stays as loaded from the component
  // state.
  EXPECT_EQ(b->Controller()->setState(&junk), kResultOk);
  EXPECT_DOUBLE_EQ(b->GetParam(probe::kGain), 1.75);
}

TEST_F(ProbeVst3, InstancesComeAndGo) {
  const int before = Stats().instances;
  {
    auto a = NewInstance();
    auto b = NewInstance();
    // Each live wrapper instance counts once in the probe's instance counter.
    EXPECT_EQ(Stats().instances.load(), before + 2);
    ASSERT_EQ(a->OpenEditor(0x1), kResultOk);
    // Terminated with its editor still open: the wrapper closes it.
    a->Component()->terminate();
    // terminate with the editor open must close it. Zero assumes no other editor is open at this
    // point.
    EXPECT_EQ(Stats().windowsOpen.load(), 0);
  }
  // Destroying both instances at the end of the scope brings the count back to its baseline.
  EXPECT_EQ(Stats().instances.load(), before);
}

// The factory lives while the host holds a reference to it. Threads that
// take and drop references race over the last one; every GetPluginFactory
// still hands out a factory that works, and the last release ends it.
TEST(ProbeVst3Factory, ReferencesRaceOverTheLastOneAndTheNextCallMakesAFreshFactory) {
  // The library is opened directly, so the test calls GetPluginFactory itself instead of going
  // through the host wrapper.
  void* handle = dlopen(QB_PROBE_VST3_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto getFactory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
  ASSERT_NE(getFactory, nullptr);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads each take and drop a factory 2000 times. A null factory, or one not listing
  // exactly one class, counts as a failure.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        IPluginFactory* factory = getFactory();
        if (!factory || factory->countClasses() != 1) failures.fetch_add(1);
        if (factory) factory->release();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  IPluginFactory* factory = getFactory();
  ASSERT_NE(factory, nullptr);
  PClassInfo info;
  ASSERT_EQ(factory->getClassInfo(0, &info), kResultOk);
  void* component = nullptr;
  // After the race a fresh factory must still create a component.
  ASSERT_EQ(factory->createInstance(info.cid, IComponent::iid, &component), kResultOk);
  ASSERT_NE(component, nullptr);
  // Both releases must return 0: each is the last reference to its object.
  EXPECT_EQ(static_cast<IComponent*>(component)->release(), 0u);
  EXPECT_EQ(factory->release(), 0u);
  dlclose(handle);
}

}  // namespace
