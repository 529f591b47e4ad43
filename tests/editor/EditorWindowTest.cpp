// The editor window through the editor library against a stand-in plug-in,
// on a private X server: embedding, clearing, the letterbox, following the
// parent, the opening size, start-up failures, and clean open/close cycles.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>

#include "EditorTestBase.h"
#include "StandInEditorPort.h"
#include "core/EditorSeam.h"
#include "editor/window/GlResources.h"
#include "editor/window/QuellbridgeUI.h"

namespace {

using qb::QuellbridgeUI;
using qbtest::EditorTestBase;
using qbtest::StandInEditorPort;
using qbtest::IsBackground;
using qbtest::OpenEditor;
using qbtest::WaitUntil;

class EditorWindow : public EditorTestBase {
 protected:
  // Counts from the frame number at the call, so frames drawn earlier do not count; it passes a
  // limit of 10000 to WaitUntil and returns false if that runs out.
  bool WaitForFrames(const QuellbridgeUI& ui, uint64_t frames = 3) {
    const uint64_t start = ui.FramesDrawn();
    return WaitUntil([&] { return ui.FramesDrawn() >= start + frames; }, 10000);
  }
  // Returns false both when the host cannot read the child's size and when the size differs; w and
  // h start at 0 in case the read fails.
  bool ChildHasSize(const QuellbridgeUI& ui, int width, int height) {
    int w = 0, h = 0;
    return host.WindowSize(ui.ChildWindow(), w, h) && w == width && h == height;
  }
};

TEST_F(EditorWindow, OpensAsAChildOfTheHostWindowAndClearsToTheBackground) {
  StandInEditorPort port;
  auto ui = OpenEditor(port, host.Xid());
  ASSERT_TRUE(ui);
  ASSERT_NE(ui->ChildWindow(), 0u);
  // Exactly one child: the editor embeds a single window and adds no others beside it.
  const auto children = host.Children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0], ui->ChildWindow());
  // The host window is 960x600 here, so the child starts at the host's size.
  EXPECT_TRUE(ChildHasSize(*ui, 960, 600));
  // Pixels are read only after three new frames, so the capture shows the editor's own drawing.
  ASSERT_TRUE(WaitForFrames(*ui));

  const qbtest::Capture shot = host.Grab();
  // Four points spread over the window, two of them near its corners, must all be background.
  for (auto [x, y] : {std::pair{20, 20}, {480, 300}, {940, 580}, {300, 500}})
    EXPECT_TRUE(IsBackground(shot.At(x, y))) << x << "," << y;
  // The canvas outline runs along the window's edge at scale 1.
  const qbtest::Rgb edge = shot.At(0, 300);
  // A red channel above 30 tells the outline apart from the background.
  EXPECT_GT(edge.r, 30);
  // The editor keeps the size the host gave it.
  EXPECT_EQ(port.EditorWidth(), 960);
  EXPECT_EQ(port.EditorHeight(), 600);
  // Destroying the editor must remove its child from the host at once, with no wait.
  ui.reset();
  EXPECT_TRUE(host.Children().empty());
}

TEST_F(EditorWindow, LetterboxesTheCanvasInAnyWindowShape) {
  struct Case {
    int width, height;
    float scale, originX, originY;
  };
  // The expected values fit a scale equal to the smaller of width/960 and height/600, held between
  // 0.5 and 3, and an origin of (side / scale − canvas side) / 2. 1920x600 gives min(2, 1) = 1 and
  // (1920 − 960) / 2 = 480. 400x200 is held up at 0.5, giving (800 − 960) / 2 = −80 and (400 −
  // 600) / 2 = −100. 4000x2500 is held down at 3.
  for (const Case c : {Case{1920, 600, 1.0f, 480.0f, 0.0f}, Case{400, 200, 0.5f, -80.0f, -100.0f},
                       Case{4000, 2500, 3.0f, (4000.0f / 3 - 960) / 2, (2500.0f / 3 - 600) / 2}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    host.Resize(c.width, c.height);
    // The port remembers the window's size, so the editor opens at that size.
    StandInEditorPort port(c.width, c.height);
    auto ui = OpenEditor(port, host.Xid());
    ASSERT_TRUE(ui);
    ASSERT_TRUE(WaitForFrames(*ui));
    const qb::Letterbox box = ui->LastLetterbox();
    EXPECT_FLOAT_EQ(box.scale, c.scale);
    EXPECT_NEAR(box.originX, c.originX, 1e-3);
    EXPECT_NEAR(box.originY, c.originY, 1e-3);
    // Only the wide window is checked by pixels: at scale 1 the 960-wide canvas spans x = 480 to
    // 1439, with background on both sides.
    if (c.width == 1920) {
      // The canvas outline sits 480 pixels in from either side.
      const qbtest::Capture shot = host.Grab();
      EXPECT_TRUE(IsBackground(shot.At(470, 300)));
      EXPECT_GT(shot.At(480, 300).r, 30);
      EXPECT_GT(shot.At(1439, 300).r, 30);
      EXPECT_TRUE(IsBackground(shot.At(1450, 300)));
    }
  }
}

TEST_F(EditorWindow, FollowsAParentTheHostResizedWithoutTellingThePlugIn) {
  StandInEditorPort port;
  auto ui = OpenEditor(port, host.Xid());
  ASSERT_TRUE(ui);
  ASSERT_TRUE(WaitForFrames(*ui));
  // Only the parent is resized and OnParentWindowResize is never called, so the child has to
  // notice the change by itself.
  host.Resize(1200, 750);
  ASSERT_TRUE(WaitUntil([&] { return ChildHasSize(*ui, 1200, 750); }));
  // The configure that follows is remembered as the editor size.
  ASSERT_TRUE(WaitUntil([&] { return port.EditorWidth() == 1200 && port.EditorHeight() == 750; }));
  ASSERT_TRUE(WaitForFrames(*ui));
  // 1200/960 and 750/600 are both 1.25.
  EXPECT_FLOAT_EQ(ui->LastLetterbox().scale, 1.25f);
  // Background near the far corner shows that the enlarged area is painted too.
  EXPECT_TRUE(IsBackground(host.Grab().At(1150, 700)));
}

TEST_F(EditorWindow, AConfigureWithAZeroSideChangesNothing) {
  StandInEditorPort port;
  auto ui = OpenEditor(port, host.Xid());
  ASSERT_TRUE(ui);
  ASSERT_TRUE(WaitForFrames(*ui));
  // Each synthetic configure has a zero width, a zero height, or both.
  for (auto [w, h] : {std::pair{0, 0}, {0, 500}, {700, 0}}) {
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.display = host.Connection();
    e.xconfigure.event = ui->ChildWindow();
    e.xconfigure.window = ui->ChildWindow();
    e.xconfigure.width = w;
    e.xconfigure.height = h;
    // Sent straight to the child with StructureNotifyMask, the way a real resize reaches it; the
    // window's actual size does not change.
    XSendEvent(host.Connection(), ui->ChildWindow(), False, StructureNotifyMask, &e);
    // XSync pushes the events to the server before the wait, so the frames counted next are drawn
    // after the editor could have seen them.
    XSync(host.Connection(), False);
  }
  ASSERT_TRUE(WaitForFrames(*ui));
  EXPECT_EQ(port.EditorWidth(), 960);
  EXPECT_EQ(port.EditorHeight(), 600);
  EXPECT_TRUE(ChildHasSize(*ui, 960, 600));
  EXPECT_TRUE(IsBackground(host.Grab().At(480, 300)));
}

TEST_F(EditorWindow, OpensAtTheRememberedSizeOrTheDefault) {
  struct Case {
    int rememberedW, rememberedH, openW, openH;
  };
  // A remembered size with either side zero or negative falls back to 960x600 for both sides; a
  // size with both sides positive is used as given, whether smaller or larger than the host.
  for (const Case c : {Case{0, 0, 960, 600}, Case{-5, 700, 960, 600}, Case{800, 0, 960, 600},
                       Case{-1, -1, 960, 600}, Case{700, 500, 700, 500}, Case{1500, 1000, 1500, 1000}}) {
    SCOPED_TRACE(testing::Message() << c.rememberedW << "x" << c.rememberedH);
    // Drops the sizes recorded by earlier cases, so only this open's creation is seen.
    host.TakeCreatedChildSizes();
    StandInEditorPort port(c.rememberedW, c.rememberedH);
    auto ui = OpenEditor(port, host.Xid());
    ASSERT_TRUE(ui);
    // Each open creates exactly one child, at the opening size, before it starts following the
    // parent.
    const auto created = host.TakeCreatedChildSizes();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], std::make_pair(c.openW, c.openH));
    // Then it follows the parent the host made.
    EXPECT_TRUE(WaitUntil([&] { return ChildHasSize(*ui, 960, 600); }));
  }
}

TEST_F(EditorWindow, NoDisplayOrNoParentLeavesTheParentEmptyAndTheNextOpenWorks) {
  StandInEditorPort port;
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_FALSE(qb::CreateEditor(port, host.Xid()));
  setenv("DISPLAY", "unix:/nonexistent", 1);
  EXPECT_FALSE(qb::CreateEditor(port, host.Xid()));
  // DISPLAY is restored before the checks that follow, so the later open can connect.
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(host.Children().empty());

  // A window id that names no window, and none at all.
  EXPECT_FALSE(qb::CreateEditor(port, 0));
  // Neither bad parent may leave a child behind.
  EXPECT_FALSE(qb::CreateEditor(port, 0x3fffff1));
  EXPECT_TRUE(host.Children().empty());

  // A working open after all the failures shows that none of them left state that blocks the next
  // open.
  auto ui = OpenEditor(port, host.Xid());
  ASSERT_TRUE(ui);
  EXPECT_TRUE(WaitForFrames(*ui));
}

TEST_F(EditorWindow, ClosingMidDragClearsThePointerState) {
  StandInEditorPort port;
  auto ui = OpenEditor(port, host.Xid());
  ASSERT_TRUE(ui);
  ASSERT_TRUE(WaitForFrames(*ui));
  host.MovePointer(300, 200);
  host.PressButton(1);  // the child holds the implicit pointer grab now
  // Zone 7 is marked as dragged, and the pointer move below keeps it while the button is held.
  ui->BeginDrag(7);
  host.MovePointer(320, 220);
  EXPECT_EQ(ui->PointerState().dragZone, 7);
  // The first Close returns true and resets both zones to kNoZone while the button is still down.
  EXPECT_TRUE(ui->Close());
  EXPECT_EQ(ui->PointerState().hoverZone, qb::kNoZone);
  EXPECT_EQ(ui->PointerState().dragZone, qb::kNoZone);
  host.ReleaseButton(1);
  EXPECT_FALSE(ui->Close());  // closing twice is harmless
}

TEST_F(EditorWindow, SeveralEditorsLoadGlOnceAndCyclesLeaveNothingBehind) {
  // Warm up: the first editor loads GL, fontconfig and Mesa's own threads.
  StandInEditorPort a, b, c;
  {
    auto first = OpenEditor(a, host.Xid());
    ASSERT_TRUE(first);
  }
  // Baselines are taken after the warm-up editor is gone, so its one-time loads are not counted as
  // leaks.
  const int fds = qbtest::CountOpenFds();
  const int threads = qbtest::CountThreads();
  const int windows = host.CountAllWindows();
  const int errors = qbtest::X11HostWindow::ErrorCount();
  // Each round opens three editors in the same host and destroys all three when the round ends,
  // twenty rounds in all.
  for (int i = 0; i < 20; ++i) {
    auto one = OpenEditor(a, host.Xid());
    auto two = OpenEditor(b, host.Xid());
    auto three = OpenEditor(c, host.Xid());
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(host.Children().size(), 3u);
    // Only the first round waits for drawing, so the other rounds close editors that may not have
    // drawn yet.
    if (i == 0) {
      EXPECT_TRUE(WaitForFrames(*three));
    }
  }
  // The GL loader runs once across the warm-up and all sixty opens.
  EXPECT_EQ(qb::glLoaderRuns(), 1);
  EXPECT_TRUE(host.Children().empty());
  // Windows, descriptors, threads and X errors must all be back at their baselines.
  EXPECT_EQ(host.CountAllWindows(), windows);
  EXPECT_EQ(qbtest::CountOpenFds(), fds);
  EXPECT_EQ(qbtest::CountThreads(), threads);
  EXPECT_EQ(qbtest::X11HostWindow::ErrorCount(), errors);
}

}  // namespace
