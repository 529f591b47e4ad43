// The editor's window-free rules as tables: the letterbox, the opening size,
// frame pacing with its catch-up rule, parent following, and the retry that
// a closing editor cuts short.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "editor/model/Canvas.h"
#include "editor/model/FrameClock.h"
#include "editor/model/ParentFollow.h"

namespace {

TEST(Letterbox, ScalesUniformlyAndCentresTheCanvas) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    double width, height, factor;
    float scale, logicalWidth, logicalHeight, originX, originY;
  };
  const Case cases[] = {
      {960, 600, 1, 1.0f, 960, 600, 0, 0},
      {1920, 600, 1, 1.0f, 1920, 600, 480, 0},            // margins of 480 units on each side
      {960, 1200, 1, 1.0f, 960, 1200, 0, 300},            // and above and below
      {1920, 1200, 1, 2.0f, 960, 600, 0, 0},
      {400, 200, 1, 0.5f, 800, 400, -80, -100},           // clamped: the canvas overhangs
      {100, 100, 1, 0.5f, 200, 200, -380, -200},
      {4000, 2500, 1, 3.0f, 4000.0f / 3, 2500.0f / 3, (4000.0f / 3 - 960) / 2, (2500.0f / 3 - 600) / 2},
      {0, 600, 1, 1.0f, 960, 600, 0, 0},                  // a zero side counts as the canvas side
      {0, 0, 2, 2.0f, 960, 600, 0, 0},                    // ... times the view's scale factor
      {nan, 600, 1, 1.0f, 960, 600, 0, 0},
      {-50, 600, 0, 1.0f, 960, 600, 0, 0},                // a bad factor counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " factor " << c.factor);
    const qb::Letterbox box = qb::computeLetterbox(c.width, c.height, c.factor);
    EXPECT_FLOAT_EQ(box.scale, c.scale);
    EXPECT_NEAR(box.logicalWidth, c.logicalWidth, 1e-3);
    EXPECT_NEAR(box.logicalHeight, c.logicalHeight, 1e-3);
    EXPECT_NEAR(box.originX, c.originX, 1e-3);
    EXPECT_NEAR(box.originY, c.originY, 1e-3);
  }
}

TEST(OpeningSize, IsTheRememberedSizeOnlyWhenBothSidesArePositive) {
  struct Case {
    int w, h, expectW, expectH;
  };
  for (const Case c : {Case{1200, 800, 1200, 800}, Case{1, 1, 1, 1}, Case{0, 0, 960, 600}, Case{0, 700, 960, 600},
                       Case{700, -3, 960, 600}, Case{-1, -1, 960, 600}}) {
    const qb::WindowSize s = qb::openingSize(c.w, c.h);
    EXPECT_EQ(s.width, c.expectW) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.expectH) << c.w << "x" << c.h;
  }
}

TEST(FrameClock, SleepsInSlicesOfAtMostAMillisecond) {
  struct Case {
    int64_t left, sleep;
  };
  for (const Case c : {Case{-5'000'000, 0}, Case{0, 0}, Case{999, 0}, Case{1000, 1000}, Case{1999, 1000},
                       Case{999'999, 999'000}, Case{1'000'000, 1'000'000}, Case{16'666'000, 1'000'000}}) {
    EXPECT_EQ(qb::frameSleepNs(1'000'000'000 + c.left, 1'000'000'000), c.sleep) << c.left;
  }
}

TEST(FrameClock, KeepsTheCadenceAndDropsFramesOnlyWhenFarBehind) {
  const int64_t next = 5'000'000'000;
  struct Case {
    int64_t late, due;  // now - next, and the next due time relative to next
  };
  for (const Case c : {Case{0, qb::kFramePeriodNs}, Case{3'000'000, qb::kFramePeriodNs},
                       Case{qb::kCatchUpLimitNs, qb::kFramePeriodNs},  // exactly at the limit: catch up
                       Case{qb::kCatchUpLimitNs + 1, qb::kCatchUpLimitNs + 1},  // beyond: restart the clock
                       Case{1'000'000'000, 1'000'000'000}}) {
    EXPECT_EQ(qb::nextFrameDue(next, next + c.late), next + c.due) << c.late;
  }
  // Frames run late by up to five periods are caught up back to back.
  int64_t due = 0;
  int64_t now = 4 * qb::kFramePeriodNs;
  int run = 0;
  while (qb::frameSleepNs(due, now) == 0 && run < 10) {
    due = qb::nextFrameDue(due, now);
    ++run;
  }
  EXPECT_EQ(run, 5);
}

TEST(ParentFollow, ActsOnlyOnANewReadableParentSize) {
  struct Case {
    int pw, ph, lw, lh;
    bool changed;
  };
  for (const Case c : {Case{960, 600, 0, 0, true}, Case{960, 600, 960, 600, false}, Case{1200, 600, 960, 600, true},
                       Case{960, 601, 960, 600, true}, Case{0, 0, 960, 600, false}, Case{0, 600, 0, 0, false},
                       Case{960, 600, 960, 0, true}}) {
    const qb::ParentFollowStep s = qb::followParent(c.pw, c.ph, c.lw, c.lh);
    EXPECT_EQ(s.parentChanged, c.changed) << c.pw << "x" << c.ph << " last " << c.lw << "x" << c.lh;
    EXPECT_EQ(s.queryChild, c.changed);
  }
}

}  // namespace
