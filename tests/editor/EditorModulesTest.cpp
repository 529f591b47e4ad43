// The editors of the built modules, opened the way hosts open them (CLAP gui
// calls; a VST3 view with a frame that resizes the host window) on a private
// X server: embedding and drawing, host and parent-only resizes reaching the
// state chunk and the next open, failure without a display, two instances
// and two processes at once, and many open/close cycles while audio runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ClapHost.h"
#include "EditorTestBase.h"
#include "ModuleEditors.h"
#include "PeerProcess.h"
#include "Vst3Host.h"

namespace {

using qbtest::IsBackground;
using qbtest::WaitUntil;
using qbtest::X11HostWindow;

constexpr size_t kChunkSize = 354;  // the VST3 component state appends the 4-byte bypass flag
constexpr size_t kEditorSizeOffset = 346;

struct Format {
  const char* name;
  qbhost::Format format;
  const char* path;
};
void PrintTo(const Format& format, std::ostream* os) { *os << format.name; }

const Format kFormats[] = {{"clap", qbhost::Format::Clap, QB_CLAP_MODULE_PATH},
                           {"vst3", qbhost::Format::Vst3, QB_VST3_MODULE_PATH}};

// The editor size stored in a state chunk.
std::pair<int32_t, int32_t> ChunkEditorSize(const std::vector<uint8_t>& chunk) {
  int32_t size[2] = {0, 0};
  if (chunk.size() >= kEditorSizeOffset + sizeof size) std::memcpy(size, chunk.data() + kEditorSizeOffset, sizeof size);
  return {size[0], size[1]};
}

class ModuleEditors : public qbtest::EditorTestBase, public ::testing::WithParamInterface<Format> {
 protected:
  void SetUp() override {
    EditorTestBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    module = qbhost::LoadModule(GetParam().path, GetParam().format, error);
    ASSERT_TRUE(module) << error;
  }
  void TearDown() override {
    module.reset();
    EditorTestBase::TearDown();
  }

  std::unique_ptr<qbhost::HostedInstance> NewInstance() {
    auto instance = module->CreateInstance();
    EXPECT_TRUE(instance && instance->Activate(48000.0, 512));
    return instance;
  }
  static bool Open(qbhost::HostedInstance& instance, X11HostWindow& window) {
    if (auto* clap = dynamic_cast<qbhost::ClapInstance*>(&instance)) return qbtest::OpenClapEditor(*clap, window);
    return qbtest::OpenVst3Editor(dynamic_cast<qbhost::Vst3Instance&>(instance), window);
  }
  static void Close(qbhost::HostedInstance& instance) {
    if (auto* clap = dynamic_cast<qbhost::ClapInstance*>(&instance))
      qbtest::CloseClapEditor(*clap);
    else
      qbtest::CloseVst3Editor(dynamic_cast<qbhost::Vst3Instance&>(instance));
  }
  static bool HostResize(qbhost::HostedInstance& instance, X11HostWindow& window, int width, int height) {
    if (auto* clap = dynamic_cast<qbhost::ClapInstance*>(&instance))
      return qbtest::ResizeClapEditor(*clap, window, width, height);
    return qbtest::ResizeVst3Editor(dynamic_cast<qbhost::Vst3Instance&>(instance), window, width, height);
  }
  bool ChildHasSize(X11HostWindow& window, int width, int height) {
    const auto children = window.Children();
    int w = 0, h = 0;
    return children.size() == 1 && window.WindowSize(children[0], w, h) && w == width && h == height;
  }
  bool DrawsBackground(X11HostWindow& window) {
    return WaitUntil([&] {
      const qbtest::Capture shot = window.Grab();
      return IsBackground(shot.At(shot.Width() / 2, shot.Height() / 2)) && IsBackground(shot.At(20, 20));
    }, 10000);
  }

  std::unique_ptr<qbhost::HostedModule> module;
};

TEST_P(ModuleEditors, OpensInsideTheHostWindowDrawsAndCloses) {
  auto instance = NewInstance();
  ASSERT_TRUE(Open(*instance, host));
  ASSERT_EQ(host.Children().size(), 1u);
  EXPECT_TRUE(ChildHasSize(host, 960, 600));
  EXPECT_TRUE(DrawsBackground(host));
  // Hosts may hide and show repeatedly (CLAP); the window stays usable.
  if (auto* clap = dynamic_cast<qbhost::ClapInstance*>(instance.get())) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(clap->GuiExt()->hide(clap->Plugin()));
      EXPECT_TRUE(clap->GuiExt()->show(clap->Plugin()));
    }
    EXPECT_TRUE(DrawsBackground(host));
  }
  Close(*instance);
  EXPECT_TRUE(host.Children().empty());
}

TEST_P(ModuleEditors, ResizedSizesReachTheChunkAndTheNextOpen) {
  auto instance = NewInstance();
  ASSERT_TRUE(Open(*instance, host));
  // A host that resizes only its own window: the editor follows and
  // remembers the size.
  host.Resize(1200, 750);
  ASSERT_TRUE(WaitUntil([&] { return ChildHasSize(host, 1200, 750); }));
  std::vector<uint8_t> chunk;
  ASSERT_TRUE(WaitUntil([&] {
    chunk.clear();
    return instance->SaveState(chunk) && ChunkEditorSize(chunk) == std::make_pair(1200, 750);
  }));
  EXPECT_EQ(chunk.size(), kChunkSize + (GetParam().format == qbhost::Format::Vst3 ? 4 : 0));
  // A host that tells the plug-in (set_size / onSize).
  ASSERT_TRUE(HostResize(*instance, host, 1000, 640));
  ASSERT_TRUE(WaitUntil([&] { return ChildHasSize(host, 1000, 640); }));
  chunk.clear();
  ASSERT_TRUE(instance->SaveState(chunk));
  EXPECT_EQ(ChunkEditorSize(chunk), std::make_pair(1000, 640));
  Close(*instance);

  // A reloaded project: the editor opens at the saved size.
  auto reloaded = NewInstance();
  ASSERT_TRUE(reloaded->LoadState(chunk));
  host.TakeCreatedChildSizes();
  ASSERT_TRUE(Open(*reloaded, host));
  const auto created = host.TakeCreatedChildSizes();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], std::make_pair(1000, 640));
  int w = 0, h = 0;
  ASSERT_TRUE(host.Size(w, h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(1000, 640));  // the host asked the plug-in first
  Close(*reloaded);
}

TEST_P(ModuleEditors, SizeNegotiationStaysWithinTheLimits) {
  auto instance = NewInstance();
  ASSERT_TRUE(Open(*instance, host));
  const int minW = 480, minH = 300;  // the smallest size the resize grip allows
  struct Case {
    int w, h, expectW, expectH;
  };
  for (const Case c : {Case{1200, 700, 1200, 700}, Case{9000, 5000, 2880, 1800}, Case{100, 50, minW, minH},
                       Case{2880, 1800, 2880, 1800}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    if (auto* clap = dynamic_cast<qbhost::ClapInstance*>(instance.get())) {
      const clap_plugin_gui_t* gui = clap->GuiExt();
      EXPECT_FALSE(gui->set_scale(clap->Plugin(), 2.0));  // sizes are physical pixels
      EXPECT_TRUE(gui->can_resize(clap->Plugin()));
      uint32_t w = static_cast<uint32_t>(c.w), h = static_cast<uint32_t>(c.h);
      ASSERT_TRUE(gui->adjust_size(clap->Plugin(), &w, &h));
      EXPECT_EQ(std::make_pair(static_cast<int>(w), static_cast<int>(h)), std::make_pair(c.expectW, c.expectH));
    } else {
      Steinberg::IPlugView* view = dynamic_cast<qbhost::Vst3Instance&>(*instance).View();
      EXPECT_EQ(view->canResize(), Steinberg::kResultTrue);
      Steinberg::ViewRect rect(0, 0, c.w, c.h);
      ASSERT_EQ(view->checkSizeConstraint(&rect), Steinberg::kResultTrue);
      EXPECT_EQ(std::make_pair(rect.getWidth(), rect.getHeight()), std::make_pair(c.expectW, c.expectH));
    }
  }
  // A negotiated size reaches the window within a frame of the host's resize.
  ASSERT_TRUE(HostResize(*instance, host, 1400, 900));
  EXPECT_TRUE(WaitUntil([&] { return ChildHasSize(host, 1400, 900); }));
  Close(*instance);
}

TEST_P(ModuleEditors, WithoutADisplayTheOpenFailsCleanlyAndTheNextOneWorks) {
  auto instance = NewInstance();
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_FALSE(Open(*instance, host));
  if (auto* clap = dynamic_cast<qbhost::ClapInstance*>(instance.get())) {
    // The raw CLAP sequence: set_parent and show report the failure.
    const clap_plugin_gui_t* gui = clap->GuiExt();
    ASSERT_TRUE(gui->create(clap->Plugin(), CLAP_WINDOW_API_X11, false));
    clap_window_t parent{};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = host.Xid();
    EXPECT_FALSE(gui->set_parent(clap->Plugin(), &parent));
    EXPECT_FALSE(gui->show(clap->Plugin()));
    gui->destroy(clap->Plugin());
  } else {
    auto& vst3 = dynamic_cast<qbhost::Vst3Instance&>(*instance);
    EXPECT_EQ(vst3.OpenEditor(host.Xid()), Steinberg::kResultFalse);
  }
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(host.Children().empty());
  ASSERT_TRUE(Open(*instance, host));
  EXPECT_TRUE(DrawsBackground(host));
  Close(*instance);
}

// Two instances with editors open at once, opened and closed again and
// again while an audio thread processes both: afterwards no thread, file
// descriptor or X window is left over (memory: the ASan run).
TEST_P(ModuleEditors, OpenAndClose200TimesWithAudioRunningLeavesNothingBehind) {
  auto a = NewInstance();
  auto b = NewInstance();
  X11HostWindow otherHost;
  std::string error;
  ASSERT_TRUE(otherHost.Open(960, 600, error, xvfb.DisplayName(), 960, 600)) << error;
  // Warm up: GL, fonts and the driver's own threads come with the first editor.
  ASSERT_TRUE(Open(*a, host));
  Close(*a);
  const int fds = qbtest::CountOpenFds();
  const int threads = qbtest::CountThreads();
  const int windows = host.CountAllWindows();

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread audio([&] {
    std::vector<double> in(512, 0.1), out0(512), out1(512);
    const double* ins[2] = {in.data(), in.data()};
    double* outs[2] = {out0.data(), out1.data()};
    while (!stop.load()) {
      if (!a->Process(ins, 2, outs, 2, 512) || !b->Process(ins, 2, outs, 2, 512)) failures.fetch_add(1);
    }
  });
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    ASSERT_TRUE(Open(*a, host)) << "cycle " << i;
    ASSERT_TRUE(Open(*b, otherHost)) << "cycle " << i;
    if (i % 50 == 0) {
      EXPECT_TRUE(DrawsBackground(host));
      EXPECT_TRUE(DrawsBackground(otherHost));
    }
    Close(*a);
    Close(*b);
  }
  stop = true;
  audio.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(host.Children().empty());
  EXPECT_TRUE(otherHost.Children().empty());
  EXPECT_EQ(host.CountAllWindows(), windows);
  EXPECT_EQ(qbtest::CountOpenFds(), fds);
  EXPECT_EQ(qbtest::CountThreads(), threads);
}

// Another host process opens an editor of its own instance on the same
// display while this process has one open: both draw.
TEST_P(ModuleEditors, EditorsOfTwoProcessesAtOnce) {
  auto instance = NewInstance();
  ASSERT_TRUE(Open(*instance, host));
  qbtest::PeerProcess peer(QB_PEER_PATH);
  ASSERT_TRUE(peer.Running());
  peer.Ok(std::string("load ") + GetParam().name + " " + GetParam().path);
  peer.Ok("create");
  const std::string reply = peer.Ok("editor-open 0 960 600");
  ASSERT_EQ(reply.rfind("window=", 0), 0u) << reply;
  const unsigned long peerWindow = std::stoul(reply.substr(7));
  EXPECT_EQ(host.ChildrenOf(peerWindow).size(), 1u);
  EXPECT_TRUE(WaitUntil([&] {
    const qbtest::Capture shot = host.GrabWindow(peerWindow);
    return IsBackground(shot.At(480, 300));
  }, 10000));
  EXPECT_TRUE(DrawsBackground(host));
  peer.Ok("editor-close 0");
  EXPECT_EQ(peer.Quit(), 0);
  Close(*instance);
}

// Another process holding the registry lock never holds up the host's main
// thread: opening (which first takes the own slot's groups) and closing both
// return promptly; the bound only catches waiting out the lock's retries.
TEST_P(ModuleEditors, OpenAndCloseArePromptWhileAnotherProcessHoldsTheRegistryLock) {
  auto instance = NewInstance();
  qbtest::PeerProcess peer(QB_PEER_PATH);
  ASSERT_TRUE(peer.Running());
  peer.Ok("registry-lock");
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Open(*instance, host));
    const auto opened = std::chrono::steady_clock::now();
    Close(*instance);
    const auto closed = std::chrono::steady_clock::now();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    RecordProperty("open_ms_round" + std::to_string(round), static_cast<int>(ms(opened - start)));
    EXPECT_LT(ms(opened - start), 400) << "round " << round;
    EXPECT_LT(ms(closed - opened), 400) << "round " << round;
  }
  peer.Ok("registry-unlock");
  EXPECT_EQ(peer.Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ModuleEditors, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
