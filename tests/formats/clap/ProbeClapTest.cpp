// The CLAP wrapper through the probe module: audio paths, parameter events
// in both directions, latency announcements, the GUI extension, state
// streams and real-time safety.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "ClapTestSupport.h"
#include "ProbeClapHooks.h"
#include "ProbePlugin.h"

namespace {

using Kind = qbhost::ClapOutputEvent::Kind;

// Fixture giving every test a fresh instance 0 of the probe module, together with the module's
// test hooks. Each hook takes the plug-in pointer first and acts as the plug-in itself would: it
// edits a parameter, opens or closes a gesture, changes the latency or asks for an editor resize.
// Tests compare counters in stats against values read before acting, not against zero, because the
// counts also grow with work done before the test body runs.
class ProbeClap : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside SetUp stops gtest from running the test body, so no test body sees a
    // missing module, hook or instance.
    module = qbtest::LoadOnce(QB_PROBE_CLAP_PATH);
    ASSERT_TRUE(module);
    // The stats object is reached through an exported function rather than a data symbol; the
    // pointer it returns is kept for the whole test.
    auto statsFn = reinterpret_cast<probe::ProbeStats* (*)()>(module->Symbol("qb_probe_stats"));
    editParam = reinterpret_cast<QbProbeEditParamFn>(module->Symbol("qb_probe_edit_param"));
    gesture = reinterpret_cast<QbProbeGestureFn>(module->Symbol("qb_probe_gesture"));
    setLatency = reinterpret_cast<QbProbeSetLatencyFn>(module->Symbol("qb_probe_set_latency"));
    requestResize = reinterpret_cast<QbProbeRequestResizeFn>(module->Symbol("qb_probe_request_resize"));
    // All five hooks must resolve, since tests call them without further checks.
    ASSERT_TRUE(statsFn && editParam && gesture && setLatency && requestResize);
    stats = statsFn();
    instance = module->CreateClapInstance(0);
    ASSERT_TRUE(instance);
    plugin = instance->Plugin();
  }
  void TearDown() override {
    // Skipped when a test has already destroyed the instance, as the editor-teardown test does.
    if (instance) qbtest::ExpectNoViolations(*instance);
  }

  // One stereo block of constant input through the host's 64-bit path.
  std::vector<double> ProcessConstant(double value, int frames) {
    // Both outputs start at -9.0, so a sample the plug-in never writes shows up as -9 and cannot
    // pass as silence or as a correct value.
    std::vector<double> l(static_cast<size_t>(frames), value), r = l, ol(l.size(), -9.0), orr(l.size(), -9.0);
    const double* in[] = {l.data(), r.data()};
    double* out[] = {ol.data(), orr.data()};
    EXPECT_TRUE(instance->Process(in, 2, out, 2, frames));
    // Left and right are joined into one vector: for 256 frames the result holds 512 samples, left
    // first, so callers can check every sample in a single loop.
    ol.insert(ol.end(), orr.begin(), orr.end());
    return ol;
  }

  qbhost::ClapModule* module = nullptr;
  probe::ProbeStats* stats = nullptr;
  QbProbeEditParamFn editParam = nullptr;
  QbProbeGestureFn gesture = nullptr;
  QbProbeSetLatencyFn setLatency = nullptr;
  QbProbeRequestResizeFn requestResize = nullptr;
  std::unique_ptr<qbhost::ClapInstance> instance;
  const clap_plugin_t* plugin = nullptr;
};

// ---- Audio ------------------------------------------------------------------

TEST_F(ProbeClap, ParameterEventAppliesFromTheFirstSampleOfItsBlock) {
  ASSERT_TRUE(instance->Activate(48000, 256));
  EXPECT_DOUBLE_EQ(stats->lastSampleRate.load(), 48000.0);
  EXPECT_EQ(stats->lastBlockSize.load(), 256);
  instance->SetParam(probe::kGain, 0.5);
  // With gain 0.5 and input 1.0, every sample must be exactly 0.5, including sample 0. A gain
  // ramped in over the block, or applied one sample late, would fail this check.
  for (double v : ProcessConstant(1.0, 256)) ASSERT_EQ(v, 0.5);
}

// reset clears the audio (only while active); stopping and deactivating tell
// the plug-in it stopped.
TEST_F(ProbeClap, ResetStopAndDeactivateReachThePlugin) {
  // The deactivations counter rises on stop_processing as well as on deactivate, which is why the
  // expected values below rise by 1 and then by 2.
  const int clears = stats->audioClears.load(), stops = stats->deactivations.load();
  // Called before Activate, so audioClears must stay unchanged.
  plugin->reset(plugin);
  EXPECT_EQ(stats->audioClears.load(), clears) << "not active";
  ASSERT_TRUE(instance->Activate(48000, 256));
  plugin->reset(plugin);
  EXPECT_EQ(stats->audioClears.load(), clears + 1);
  ASSERT_TRUE(instance->SetProcessing(false));
  EXPECT_EQ(stats->deactivations.load(), stops + 1) << "stop_processing";
  ASSERT_TRUE(instance->SetProcessing(true));
  instance->Deactivate();
  EXPECT_EQ(stats->deactivations.load(), stops + 3) << "stop_processing, then deactivate";
  EXPECT_EQ(stats->audioClears.load(), clears + 1);
}

TEST_F(ProbeClap, LongBlocksArriveInPiecesOfTheAnnouncedMaximum) {
  ASSERT_TRUE(instance->Activate(44100, 64));
  instance->SetParam(probe::kGain, 2.0);
  // Reset so that the maximum reflects only the 1000-frame call below.
  stats->maxFramesSeen.store(0);
  const int calls = stats->processCalls.load();
  const std::vector<double> l = qbtest::Sine(1000, 100, 44100, 0.4);
  std::vector<double> ol(1000), orr(1000);
  const double* in[] = {l.data(), l.data()};
  double* out[] = {ol.data(), orr.data()};
  ASSERT_TRUE(instance->Process(in, 2, out, 2, 1000));
  EXPECT_EQ(stats->maxFramesSeen.load(), 64);
  // 1000 frames split into pieces of at most 64 gives 15 full pieces (960 frames) and one of 40,
  // for 16 calls in all.
  EXPECT_EQ(stats->processCalls.load() - calls, 16);  // 15 x 64 + 40
  // Exact equality across piece boundaries shows the gain is applied the same way in every piece,
  // with no smoothing that restarts.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ol[i], 2.0 * l[i]) << i;
  // Both inputs point at the same sine, so both outputs must match.
  EXPECT_EQ(orr, ol);
}

TEST_F(ProbeClap, EmptyBlockCallsNoProcessing) {
  ASSERT_TRUE(instance->Activate(48000, 128));
  const int calls = stats->processCalls.load();
  instance->SetParam(probe::kGain, 0.25);
  // A zero-frame block must not reach the plug-in's process, yet the parameter set just before it
  // must still be stored.
  ProcessConstant(1.0, 0);
  EXPECT_EQ(stats->processCalls.load(), calls);
  EXPECT_DOUBLE_EQ(instance->GetParam(probe::kGain), 0.25);
}

TEST_F(ProbeClap, FloatBuffersAreConvertedBothWays) {
  ASSERT_TRUE(instance->Activate(48000, 512));
  instance->SetParam(probe::kGain, 0.5);
  std::vector<float> l(300), r(300), ol(300), orr(300);
  for (int i = 0; i < 300; ++i) {
    l[i] = 0.001f * static_cast<float>(i);
    r[i] = -l[i];
  }
  const float* in[] = {l.data(), r.data()};
  float* out[] = {ol.data(), orr.data()};
  ASSERT_TRUE(instance->ProcessFloat(in, 2, out, 2, 300));
  for (int i = 0; i < 300; ++i) {
    // The expected value is the product taken in double and then rounded to float, so the exact
    // comparison checks the widening and narrowing conversions themselves.
    ASSERT_EQ(ol[i], static_cast<float>(0.5 * static_cast<double>(l[i])));
    // The right input is the negated left, and scaling by 0.5 keeps the sign symmetric, so each
    // right output must equal the negated left output.
    ASSERT_EQ(orr[i], -ol[i]);
  }
}

// Hand-built process calls for layouts the host class does not make.
struct RawPort {
  std::vector<std::vector<double>> d;
  std::vector<std::vector<float>> f;
  std::vector<double*> pd;
  std::vector<float*> pf;
  clap_audio_buffer_t buffer{};

  static RawPort Make(int channels, int frames, double value, bool float32) {
    RawPort p;
    for (int c = 0; c < channels; ++c) {
      // Channel c is filled with value + c, so channels can be told apart in the outputs: 0.25
      // gives 0.25 and 1.25.
      if (float32)
        p.f.emplace_back(static_cast<size_t>(frames), static_cast<float>(value + c));
      else
        p.d.emplace_back(static_cast<size_t>(frames), value + c);
    }
    p.Bind();
    return p;
  }
  void Bind() {
    pd.clear();
    pf.clear();
    for (auto& c : d) pd.push_back(c.data());
    for (auto& c : f) pf.push_back(c.data());
    buffer = clap_audio_buffer_t{};
    // Counts the channels of both kinds, but Make fills only one of them.
    buffer.channel_count = static_cast<uint32_t>(d.size() + f.size());
    buffer.data64 = pd.empty() ? nullptr : pd.data();
    buffer.data32 = pf.empty() ? nullptr : pf.data();
  }
  // Reads the double channel when any exist, otherwise the float one widened to double.
  double At(int c, int i) const { return d.empty() ? f[c][i] : d[c][i]; }
};

// Calls the plug-in's process directly, bypassing the host class, so tests can pass null port
// arrays, mismatched channel counts and shared in/out buffers.
clap_process_status RawProcess(const clap_plugin_t* plugin, clap_audio_buffer_t* ins, uint32_t nIns,
                               clap_audio_buffer_t* outs, uint32_t nOuts, uint32_t frames) {
  clap_process_t p{};
  // A steady_time of -1 marks the timeline as unknown.
  p.steady_time = -1;
  p.frames_count = frames;
  p.audio_inputs = ins;
  p.audio_inputs_count = nIns;
  p.audio_outputs = outs;
  p.audio_outputs_count = nOuts;
  // in_events, out_events and transport stay null from the zero initialisation, so the plug-in
  // must cope with no event lists at all.
  return plugin->process(plugin, &p);  // no event lists at all
}

TEST_F(ProbeClap, InPlaceBuffersWorkInBothSampleSizes) {
  // The gain is set before Activate, so it must survive activation.
  instance->SetParam(probe::kGain, 0.5);
  ASSERT_TRUE(instance->Activate(48000, 64));
  for (bool float32 : {false, true}) {
    RawPort io = RawPort::Make(2, 100, 0.8, float32);
    // The same buffer is passed as input and output, so the plug-in reads and writes the same
    // memory.
    EXPECT_EQ(RawProcess(plugin, &io.buffer, 1, &io.buffer, 1, 100), CLAP_PROCESS_CONTINUE);
    for (int i = 0; i < 100; ++i) {
      // Channel 0 starts at 0.8 and gives 0.4; channel 1 starts at 1.8 and gives 0.9. The 1e-7
      // tolerance covers float rounding in the float32 pass.
      ASSERT_NEAR(io.At(0, i), 0.4, 1e-7) << float32;
      ASSERT_NEAR(io.At(1, i), 0.9, 1e-7) << float32;
    }
  }
}

TEST_F(ProbeClap, MissingAndOddPortsReadSilenceAndWriteNothingStray) {
  ASSERT_TRUE(instance->Activate(48000, 64));
  struct Case {
    const char* what;
    int inPorts;           // host input ports given
    int inChannels;        // channels on input port 0 (-1: port without data)
    int outChannels;       // channels on output port 0
    int expectInChans;     // what the plug-in is told
    int expectOutChans;
  } cases[] = {
      {"no input ports", 0, 0, 2, 0, 2},     {"mono input", 1, 1, 2, 1, 2},
      {"input without data", 1, -1, 2, 0, 2}, {"mono output", 1, 2, 1, 2, 1},
      {"extra output channel", 1, 2, 3, 2, 2}, {"both ports", 2, 2, 2, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPort in0 = RawPort::Make(std::max(c.inChannels, 0), 50, 0.25, false);
    if (c.inChannels < 0) {
      // Make(0, ...) left both data pointers null, so this port claims two channels but supplies
      // no data; the plug-in must be told 0 input channels.
      in0.buffer.channel_count = 2;  // claims channels, gives no pointers
    }
    RawPort in1 = RawPort::Make(2, 50, 0.5, false);
    clap_audio_buffer_t ins[2] = {in0.buffer, in1.buffer};
    RawPort out = RawPort::Make(c.outChannels, 50, 7.0, false);
    // A case with no input ports passes a null array together with a count of 0.
    ASSERT_EQ(RawProcess(plugin, c.inPorts ? ins : nullptr, static_cast<uint32_t>(c.inPorts), &out.buffer, 1, 50),
              CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(stats->lastInChans.load(), c.expectInChans);
    EXPECT_EQ(stats->lastOutChans.load(), c.expectOutChans);
    for (int ch = 0; ch < c.outChannels; ++ch) {
      // Output channels from index 2 up must be silent. The channels below that copy input port 0
      // (gain stays at 1.0, as the state test also shows) wherever that port has data, and are
      // silent otherwise. For "mono input", channel 0 gives 0.25 and channel 1 gives 0. For "both
      // ports", the plug-in is told 4 input channels, yet only port 0's values appear in the
      // outputs.
      const double expected = ch >= 2 ? 0.0 : (ch < c.inChannels && c.inPorts ? 0.25 + ch : 0.0);
      for (int i = 0; i < 50; ++i) ASSERT_EQ(out.At(ch, i), expected) << "channel " << ch;
    }
  }
}

TEST_F(ProbeClap, ProcessBeforeActivateFailsWithSilence) {
  RawPort in = RawPort::Make(2, 32, 0.5, false);
  RawPort out = RawPort::Make(2, 32, 3.0, false);
  // Processing before activation returns an error but still overwrites the 3.0 prefill with zeros.
  EXPECT_EQ(RawProcess(plugin, &in.buffer, 1, &out.buffer, 1, 32), CLAP_PROCESS_ERROR);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(out.At(1, i), 0.0);
}

TEST_F(ProbeClap, OnlyOneActivationAtATimeAndSaneRates) {
  // A rate of 0, a negative rate or NaN is refused before any activation happens.
  EXPECT_FALSE(plugin->activate(plugin, 0.0, 1, 256));
  EXPECT_FALSE(plugin->activate(plugin, -44100.0, 1, 256));
  EXPECT_FALSE(plugin->activate(plugin, std::nan(""), 1, 256));
  // A requested maximum of 0 gives a block size of 8192, as does 1 << 30 below: both ends end up
  // at the same cap.
  ASSERT_TRUE(plugin->activate(plugin, 22050, 1, 0));  // a zero maximum still gives a usable size
  EXPECT_EQ(stats->lastBlockSize.load(), 8192);
  plugin->deactivate(plugin);
  ASSERT_TRUE(instance->Activate(96000, 1u << 30));  // huge maxima are capped, not allocated
  EXPECT_EQ(stats->lastBlockSize.load(), 8192);
  // A second activate while already active fails and leaves the 96000 rate in place.
  EXPECT_FALSE(plugin->activate(plugin, 48000, 1, 256));
  EXPECT_DOUBLE_EQ(stats->lastSampleRate.load(), 96000.0);
}

// ---- Latency ----------------------------------------------------------------

TEST_F(ProbeClap, LatencyChangeInsideActivateIsAnnouncedThere) {
  EXPECT_EQ(instance->Latency(), 0);
  // The latency parameter is only a pending value here; Latency() stays 0 until activation applies
  // it.
  instance->SetParam(probe::kLatency, 256);  // OnReset picks it up
  ASSERT_TRUE(instance->Activate(48000, 128));
  EXPECT_EQ(instance->Latency(), 256);
  EXPECT_EQ(instance->LatencyChangeNotifications(), 1);
  instance->Deactivate();
  // Activating again with the same latency sends no second notification and no restart request.
  ASSERT_TRUE(instance->Activate(48000, 128));  // unchanged: no announcement
  EXPECT_EQ(instance->LatencyChangeNotifications(), 1);
  EXPECT_EQ(instance->Record().restartRequests.load(), 0);
}

TEST_F(ProbeClap, LatencyChangeWhileActiveAsksForARestart) {
  ASSERT_TRUE(instance->Activate(48000, 128));
  instance->SetParam(probe::kLatency, 512);  // what the next OnReset will apply
  ProcessConstant(0.0, 16);
  // A latency change from the plug-in while active cannot be announced at once, so it turns into a
  // restart request instead of a notification.
  setLatency(plugin, 512);  // the plug-in changes its latency while active (main thread)
  EXPECT_EQ(instance->Record().restartRequests.load(), 1);
  EXPECT_EQ(instance->LatencyChangeNotifications(), 0);

  // The same hook called from another thread must still reach the host's restart request, raising
  // the count to 2.
  std::thread audio([&] { setLatency(plugin, 640); });  // request_restart is thread-safe
  audio.join();
  EXPECT_EQ(instance->Record().restartRequests.load(), 2);

  // The host restarts: the new value is announced inside the next activate.
  instance->Deactivate();
  ASSERT_TRUE(instance->Activate(48000, 128));
  // After the restart, the latency is 512, the parameter value applied on activation, not the 640
  // passed to the hook; the hook calls only asked for the restart.
  EXPECT_EQ(instance->Latency(), 512);
  EXPECT_EQ(instance->LatencyChangeNotifications(), 1);
}

TEST_F(ProbeClap, LatencyChangeWhileInactiveWaitsForActivation) {
  // While inactive, the plug-in neither asks for a restart nor announces anything; the new value
  // waits for the next activate.
  setLatency(plugin, 300);
  EXPECT_EQ(instance->Record().restartRequests.load(), 0);
  EXPECT_EQ(instance->LatencyChangeNotifications(), 0);
  instance->SetParam(probe::kLatency, 300);
  ASSERT_TRUE(instance->Activate(48000, 128));
  EXPECT_EQ(instance->LatencyChangeNotifications(), 1);
}

// ---- Parameter changes made by the plug-in ----------------------------------

struct Ev {
  Kind kind;
  uint32_t id;
  double value;
  // Values are compared exactly, so expected values must be the very doubles the plug-in sent.
  bool operator==(const Ev& o) const { return kind == o.kind && id == o.id && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  // Lets gtest print a mismatch readably, for example begin(1) or value(0, 0.500000), using
  // std::to_string's six decimals.
  const char* k = e.kind == Kind::Value ? "value" : e.kind == Kind::GestureBegin ? "begin" : "end";
  return os << k << "(" << e.id << (e.kind == Kind::Value ? ", " + std::to_string(e.value) : "") << ")";
}
std::vector<Ev> Events(qbhost::ClapInstance& instance) {
  std::vector<Ev> out;
  for (const qbhost::ClapOutputEvent& e : instance.TakeOutputEvents()) out.push_back({e.kind, e.paramId, e.value});
  return out;
}

TEST_F(ProbeClap, EditsWhileProcessingGoOutWithTheNextBlock) {
  ASSERT_TRUE(instance->Activate(48000, 64));
  // With the last argument set to 1, the edit is wrapped in a gesture begin and end, as the
  // expected events show; with 0, only the value is sent.
  editParam(plugin, probe::kGain, 0.5, 1);
  // While active, the edit waits for the next process call, so no flush request is needed.
  EXPECT_EQ(instance->Record().flushRequests.load(), 0);  // processing: no flush needed
  EXPECT_TRUE(Events(*instance).empty());
  ProcessConstant(1.0, 64);
  EXPECT_EQ(Events(*instance), (std::vector<Ev>{{Kind::GestureBegin, 0, 0}, {Kind::Value, 0, 0.5},
                                                {Kind::GestureEnd, 0, 0}}));
  ProcessConstant(1.0, 64);
  EXPECT_TRUE(Events(*instance).empty());  // reported once

  // A gesture spanning blocks, with edits in between.
  gesture(plugin, probe::kMode, 1);
  ProcessConstant(1.0, 64);
  editParam(plugin, probe::kMode, 2, 0);
  ProcessConstant(1.0, 64);
  editParam(plugin, probe::kMode, 3, 0);
  gesture(plugin, probe::kMode, 0);
  ProcessConstant(1.0, 64);
  EXPECT_EQ(Events(*instance), (std::vector<Ev>{{Kind::GestureBegin, 1, 0}, {Kind::Value, 1, 2},
                                                {Kind::Value, 1, 3}, {Kind::GestureEnd, 1, 0}}));

  // A gesture that ends and a new one that begins between two blocks.
  gesture(plugin, probe::kGain, 1);
  ProcessConstant(1.0, 64);
  // An end and a new begin between the same two blocks must arrive as two separate events, not
  // merge into one long gesture.
  gesture(plugin, probe::kGain, 0);
  gesture(plugin, probe::kGain, 1);
  editParam(plugin, probe::kGain, 1.5, 0);
  ProcessConstant(1.0, 64);
  gesture(plugin, probe::kGain, 0);
  ProcessConstant(1.0, 64);
  EXPECT_EQ(Events(*instance),
            (std::vector<Ev>{{Kind::GestureBegin, 0, 0}, {Kind::GestureEnd, 0, 0}, {Kind::GestureBegin, 0, 0},
                             {Kind::Value, 0, 1.5}, {Kind::GestureEnd, 0, 0}}));
}

TEST_F(ProbeClap, EditsWhileIdleAskForAFlush) {
  // While inactive, nothing processes, so the plug-in asks the host for a flush; at least one
  // request is required.
  editParam(plugin, probe::kMode, 2, 1);
  EXPECT_GE(instance->Record().flushRequests.load(), 1);
  instance->Idle();  // the host answers with params.flush
  EXPECT_EQ(Events(*instance),
            (std::vector<Ev>{{Kind::GestureBegin, 1, 0}, {Kind::Value, 1, 2}, {Kind::GestureEnd, 1, 0}}));
  instance->Idle();
  EXPECT_TRUE(Events(*instance).empty());

  // Changes left when processing stops are flushed after deactivation.
  ASSERT_TRUE(instance->Activate(48000, 64));
  const int requests = instance->Record().flushRequests.load();
  editParam(plugin, probe::kGain, 0.75, 0);
  // The edit made while active but never processed is still pending, so deactivation asks for
  // exactly one flush.
  instance->Deactivate();
  EXPECT_EQ(instance->Record().flushRequests.load(), requests + 1);
  instance->Idle();
  // With the gesture flag 0, only the value event appears.
  EXPECT_EQ(Events(*instance), (std::vector<Ev>{{Kind::Value, 0, 0.75}}));
}

TEST_F(ProbeClap, HostChangesAreNotEchoed) {
  instance->SetParam(probe::kGain, 1.25);
  ASSERT_TRUE(instance->Activate(48000, 64));
  // Values set by the host must produce neither output events nor a flush request.
  instance->SetParam(probe::kMode, 3);
  ProcessConstant(1.0, 64);
  EXPECT_TRUE(Events(*instance).empty());
  EXPECT_DOUBLE_EQ(instance->GetParam(probe::kMode), 3);
  EXPECT_EQ(instance->Record().flushRequests.load(), 0);
}

TEST_F(ProbeClap, ChangesWaitWhenTheHostGivesNoOutputList) {
  ASSERT_TRUE(instance->Activate(48000, 64));
  editParam(plugin, probe::kGain, 0.5, 0);
  RawPort in = RawPort::Make(2, 16, 0.5, false), out = RawPort::Make(2, 16, 0.0, false);
  // This raw call has no out_events list, so the pending change cannot be sent; it must survive
  // until the next block, which does have one.
  ASSERT_EQ(RawProcess(plugin, &in.buffer, 1, &out.buffer, 1, 16), CLAP_PROCESS_CONTINUE);
  ProcessConstant(1.0, 16);
  EXPECT_EQ(Events(*instance), (std::vector<Ev>{{Kind::Value, 0, 0.5}}));
}

// ---- GUI ----------------------------------------------------------------------

TEST_F(ProbeClap, GuiEmbedsIntoAnX11ParentOnly) {
  const clap_plugin_gui_t* gui = instance->GuiExt();
  ASSERT_TRUE(gui);
  // Only an embedded x11 window is accepted: floating windows, other APIs and a null API are
  // refused, both here and in create.
  EXPECT_TRUE(gui->is_api_supported(plugin, "x11", false));
  EXPECT_FALSE(gui->is_api_supported(plugin, "x11", true));
  EXPECT_FALSE(gui->is_api_supported(plugin, "wayland", false));
  EXPECT_FALSE(gui->is_api_supported(plugin, nullptr, false));
  EXPECT_FALSE(gui->create(plugin, "x11", true));
  EXPECT_FALSE(gui->create(plugin, "cocoa", false));
  clap_window_t window{};
  window.api = "x11";
  // An arbitrary nonzero window id, checked again through lastParentWindow once parenting
  // succeeds.
  window.x11 = 0x2a0001;
  EXPECT_FALSE(gui->set_parent(plugin, &window));  // not created yet

  ASSERT_TRUE(gui->create(plugin, "x11", false));
  // Scaling is refused; sizes are used as given.
  EXPECT_FALSE(gui->set_scale(plugin, 2.0));
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(gui->get_size(plugin, &w, &h));
  EXPECT_EQ(w, 400u);
  EXPECT_EQ(h, 300u);
  EXPECT_TRUE(gui->can_resize(plugin));

  // A null window, a window with id 0 and a mismatched API are each refused without opening any
  // window.
  EXPECT_FALSE(gui->set_parent(plugin, nullptr));
  clap_window_t noWindow{};
  noWindow.api = "x11";
  EXPECT_FALSE(gui->set_parent(plugin, &noWindow));
  clap_window_t wrongApi = window;
  wrongApi.api = "win32";
  EXPECT_FALSE(gui->set_parent(plugin, &wrongApi));
  EXPECT_EQ(stats->windowsOpen.load(), 0);

  ASSERT_TRUE(gui->set_parent(plugin, &window));
  EXPECT_EQ(stats->lastParentWindow.load(), 0x2a0001ul);
  EXPECT_EQ(stats->windowsOpen.load(), 1);
  // Show and hide can be repeated.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(gui->show(plugin));
    EXPECT_TRUE(gui->hide(plugin));
  }
  gui->destroy(plugin);
  EXPECT_EQ(stats->windowsOpen.load(), 0);
  // After destroy the editor is gone, so show fails.
  EXPECT_FALSE(gui->show(plugin));
}

TEST_F(ProbeClap, GuiSizesStayWithinTheLimits) {
  const clap_plugin_gui_t* gui = instance->GuiExt();
  ASSERT_TRUE(gui);
  ASSERT_TRUE(gui->create(plugin, "x11", false));
  struct Case {
    uint32_t w, h, expectW, expectH;
  } cases[] = {{10, 10, 200, 100}, {5000, 5000, 800, 600}, {640, 480, 640, 480}, {0, 0, 200, 100}, {801, 99, 800, 100}};
  for (const Case& c : cases) {
    uint32_t w = c.w, h = c.h;
    ASSERT_TRUE(gui->adjust_size(plugin, &w, &h));
    EXPECT_EQ(w, c.expectW);
    EXPECT_EQ(h, c.expectH);
    // set_size gets the unclamped request and still succeeds; the parent window and get_size then
    // report the clamped size.
    ASSERT_TRUE(gui->set_size(plugin, c.w, c.h));
    EXPECT_EQ(stats->parentWidth.load(), static_cast<int>(c.expectW));
    EXPECT_EQ(stats->parentHeight.load(), static_cast<int>(c.expectH));
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w, c.expectW);
    EXPECT_EQ(h, c.expectH);
  }
  clap_gui_resize_hints_t hints{};
  ASSERT_TRUE(gui->get_resize_hints(plugin, &hints));
  EXPECT_TRUE(hints.can_resize_horizontally && hints.can_resize_vertically);

  // The editor's own resize request goes to the host and is remembered.
  EXPECT_EQ(requestResize(plugin, 500, 350), 1);
  EXPECT_EQ(instance->Record().resizeRequests.load(), 1);
  EXPECT_EQ(instance->Record().lastResizeWidth.load(), 500);
  EXPECT_EQ(instance->Record().lastResizeHeight.load(), 350);
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(gui->get_size(plugin, &w, &h));
  EXPECT_EQ(w, 500u);
  EXPECT_EQ(h, 350u);
}

TEST_F(ProbeClap, DestroyingTheInstanceClosesAnOpenEditor) {
  const clap_plugin_gui_t* gui = instance->GuiExt();
  ASSERT_TRUE(gui && gui->create(plugin, "x11", false));
  clap_window_t window{};
  window.api = "x11";
  window.x11 = 77;
  ASSERT_TRUE(gui->set_parent(plugin, &window));
  // Setting the parent again replaces the open window, so exactly one stays open.
  ASSERT_TRUE(gui->set_parent(plugin, &window));  // re-parenting reopens, never leaks
  EXPECT_EQ(stats->windowsOpen.load(), 1);
  const int instances = stats->instances.load();
  // Destroying the plug-in with its editor still open must close the window and lower the instance
  // count. TearDown then skips its check, since instance is now null.
  instance.reset();
  EXPECT_EQ(stats->windowsOpen.load(), 0);
  EXPECT_EQ(stats->instances.load(), instances - 1);
}

// ---- State ----------------------------------------------------------------------

TEST_F(ProbeClap, StateRoundTripsThroughStreamsOfAnyPieceSize) {
  instance->SetParam(probe::kGain, 1.37);
  instance->SetParam(probe::kMode, 2);
  instance->SetParam(probe::kLatency, 99);
  std::vector<uint8_t> whole;
  ASSERT_TRUE(instance->SaveState(whole));
  // Three parameters give a chunk of 24 bytes. The first 8 bytes hold the gain as a raw double in
  // the machine's byte order, as the memcpy shows.
  ASSERT_EQ(whole.size(), 3 * sizeof(double));  // the plug-in's chunk and nothing else
  double first;
  std::memcpy(&first, whole.data(), sizeof first);
  EXPECT_DOUBLE_EQ(first, 1.37);
  for (size_t piece : {size_t{1}, size_t{5}, size_t{8}}) {
    // Each piece size must produce the same bytes and load back the same values. A size of 5 does
    // not divide 8, so doubles are split across stream calls.
    instance->SetStreamPieceSize(piece);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(instance->SaveState(bytes));
    EXPECT_EQ(bytes, whole);
    auto other = module->CreateClapInstance(0);
    other->SetStreamPieceSize(piece);
    ASSERT_TRUE(other->LoadState(bytes));
    EXPECT_DOUBLE_EQ(other->GetParam(probe::kGain), 1.37);
    EXPECT_DOUBLE_EQ(other->GetParam(probe::kMode), 2);
    EXPECT_DOUBLE_EQ(other->GetParam(probe::kLatency), 99);
    // Each fresh instance records exactly one parameter rescan after its load.
    EXPECT_EQ(other->Record().rescans.load(), 1);
  }
}

TEST_F(ProbeClap, GarbageStateLeavesEveryParameterInRange) {
  ASSERT_TRUE(instance->Activate(48000, 64));
  const std::vector<qbhost::ParamInfo> params = instance->Params();
  // Loads must fail below 24 bytes and succeed from 24 up, including 25, 100 and 5000. Every load,
  // failed or not, must leave each parameter within its declared range and produce finite audio.
  for (size_t length : {0, 1, 7, 8, 23, 24, 25, 100, 5000}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      std::vector<uint8_t> bytes(length);
      uint32_t s = seed * 2654435761u;
      // Linear congruential bytes, taking the top 8 bits of each step, so every length and seed
      // gets reproducible garbage that can decode as NaN, infinity or huge doubles.
      for (uint8_t& b : bytes) b = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
      const bool ok = instance->LoadState(bytes);
      EXPECT_EQ(ok, length >= 24) << length;
      for (const qbhost::ParamInfo& p : params) {
        const double v = instance->GetParam(p.id);
        ASSERT_TRUE(v >= p.minValue && v <= p.maxValue) << p.name << " = " << v << " after " << length;
      }
      for (double x : ProcessConstant(0.5, 64)) ASSERT_TRUE(std::isfinite(x));
    }
  }
}

TEST_F(ProbeClap, FailingStreamsAreReportedNotTrusted) {
  const clap_plugin_state_t* state = instance->StateExt();
  ASSERT_TRUE(state);
  struct Stream {
    // Each stream answers every call with the scripted result. After 100 calls it returns -1 for
    // writes and 0 for reads, so a plug-in that retries forever still ends.
    int64_t result;  // what every call answers
    int calls = 0;
  };
  auto write = [](const clap_ostream_t* s, const void*, uint64_t) -> int64_t {
    auto* st = static_cast<Stream*>(s->ctx);
    return ++st->calls > 100 ? -1 : st->result;
  };
  auto read = [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
    auto* st = static_cast<Stream*>(s->ctx);
    if (++st->calls > 100) return 0;
    if (st->result > 0) std::memset(buffer, 0, static_cast<size_t>(size));
    // A positive result makes a read claim size + result bytes, more than it was asked for, after
    // zero-filling the buffer.
    return st->result > 0 ? static_cast<int64_t>(size) + st->result : st->result;
  };
  // An error, no progress and an over-long claim are each refused within a single write call.
  for (int64_t answer : {int64_t{-1}, int64_t{0}, int64_t{1000000}}) {
    SCOPED_TRACE(answer);
    Stream s{answer};
    clap_ostream_t out{&s, write};
    EXPECT_FALSE(state->save(plugin, &out));
    EXPECT_LE(s.calls, 1);  // gives up at once instead of looping
  }
  for (int64_t answer : {int64_t{-1}, int64_t{1}}) {  // error, or more than was asked for
    SCOPED_TRACE(answer);
    Stream s{answer};
    clap_istream_t in{&s, read};
    EXPECT_FALSE(state->load(plugin, &in));
  }
  EXPECT_FALSE(state->save(plugin, nullptr));
  EXPECT_FALSE(state->load(plugin, nullptr));
  // Gain is still 1.0, so the zero-filled data from the over-long read was not applied, nor was
  // anything from the failed loads.
  EXPECT_DOUBLE_EQ(instance->GetParam(probe::kGain), 1.0);
}

// ---- Real-time safety -----------------------------------------------------------

TEST_F(ProbeClap, ProcessingNeverAllocates) {
  if (!qbtest::AllocationCountingAvailable()) GTEST_SKIP() << "allocation counting unavailable in this build";
  ASSERT_TRUE(instance->Activate(48000, 128));
  std::vector<double> l(1000, 0.5), r(1000, -0.5), ol(1000), orr(1000);
  std::vector<float> fl(1000, 0.5f), fr(1000, -0.5f), fol(1000), forr(1000);
  const double* in[] = {l.data(), r.data(), l.data(), r.data()};
  double* out[] = {ol.data(), orr.data()};
  const float* fin[] = {fl.data(), fr.data()};
  float* fout[] = {fol.data(), forr.data()};
  // One call before counting starts, so one-time setup on this thread is not counted.
  ASSERT_TRUE(instance->Process(in, 2, out, 2, 128));  // first call on this thread
  // These host-side parameter changes happen outside the counted scope.
  for (int round = 0; round < 20; ++round) instance->SetParam(probe::kGain, 0.01 * round);
  size_t allocations = 0;
  {
    qbtest::AllocationScope scope;
    for (int round = 0; round < 20; ++round) {
      // Inside the scope, each round makes a plug-in edit, a 1000-frame call split into 8 pieces
      // of up to 128 frames with 4 input channels, a 77-frame float call with a mono output and a
      // zero-frame call.
      editParam(plugin, probe::kMode, round % 4, round % 2);
      instance->Process(in, 4, out, 2, 1000);  // pieces of 128
      instance->ProcessFloat(fin, 2, fout, 1, 77);
      instance->Process(in, 2, out, 2, 0);
    }
    allocations = scope.Count();
  }
  EXPECT_EQ(allocations, 0u);
  // The edits must still reach the output queue, so the zero count is not bought by dropping
  // events.
  EXPECT_FALSE(Events(*instance).empty());
}

// ---- Entry ------------------------------------------------------------------

TEST_F(ProbeClap, InstancesKeepTheirDescriptorAcrossDeinit) {
  const clap_plugin_entry_t* entry = module->Entry();
  const clap_plugin_factory_t* factory = module->Factory();
  ASSERT_EQ(factory->get_plugin_descriptor(factory, 0), plugin->desc);
  // After deinit, the factory returns no descriptor, but a live instance's desc must still point
  // at valid data.
  entry->deinit();
  EXPECT_EQ(factory->get_plugin_descriptor(factory, 0), nullptr);
  // A host that still reads the descriptor of a live instance reads valid data.
  EXPECT_STREQ(plugin->desc->id, kProbeClapId);
  ASSERT_TRUE(plugin->desc->features && plugin->desc->features[0]);
  EXPECT_STREQ(plugin->desc->features[0], "audio-effect");
  // The features list ends with a null pointer right after "audio-effect".
  EXPECT_EQ(plugin->desc->features[1], nullptr);
  ASSERT_TRUE(entry->init(QB_PROBE_CLAP_PATH));
  // After init again, the factory returns the same descriptor pointer the instance holds.
  EXPECT_EQ(factory->get_plugin_descriptor(factory, 0), plugin->desc);
}

}  // namespace
