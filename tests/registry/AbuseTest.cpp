// Registry abuse: whatever sits under the segment's name.
//
// This executable supplies its own time(), so that the stale age can pass at
// once: the registry reads the wall clock only through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuellbridgeFixture.h"
#include "RegistryTestSupport.h"
#include "registry/Heartbeat.h"
#include "registry/QuellbridgeSHM.h"

namespace {
std::atomic<int64_t> sClockOffsetSeconds{0};
}  // namespace

extern "C" time_t time(time_t* out) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t t = now.tv_sec + static_cast<time_t>(sClockOffsetSeconds.load());
  if (out) *out = t;
  return t;
}

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

void PassSeconds(int seconds) { sClockOffsetSeconds += seconds; }

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class RegistryAbuse : public ::testing::Test {
 protected:
  void SetUp() override {
    sClockOffsetSeconds = 0;
    qbtest::RemoveSegment();
  }
  void TearDown() override { qbtest::RemoveSegment(); }
};

// ---- Whatever sits under the name ----------------------------------------

struct NameCase {
  const char* name;
  void (*place)();
};

const NameCase kNameCases[] = {
    {"fifo", [] { ASSERT_EQ(mkfifo(qbtest::kSegmentPath.c_str(), 0666), 0); }},
    {"directory", [] { ASSERT_EQ(mkdir(qbtest::kSegmentPath.c_str(), 0777), 0); }},
    {"dangling link", [] { ASSERT_EQ(symlink("/dev/shm/nothing-here", qbtest::kSegmentPath.c_str()), 0); }},
    {"link to a valid segment",
     [] {
       const std::string target = "/dev/shm/qb-link-target";
       {
         QuellbridgeSHM creator;
         ASSERT_TRUE(creator.Open());
         creator.Beat();
       }
       ASSERT_EQ(rename(qbtest::kSegmentPath.c_str(), target.c_str()), 0);
       ASSERT_EQ(symlink(target.c_str(), qbtest::kSegmentPath.c_str()), 0);
     }},
};

TEST_F(RegistryAbuse, AnythingButASegmentUnderTheNameLeavesInstancesUnpairedAtOnce) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.name);
    qbtest::RemoveSegment();
    c.place();
    const Clock::time_point start = Clock::now();
    // In a child with an alarm: a hang fails the case instead of the suite.
    const int rc = qbtest::RunInChild([] {
      alarm(20);
      QuellbridgeSHM first, second;
      QB_CHILD_CHECK(!first.Open());
      QB_CHILD_CHECK(!second.Open());  // the process-wide join lock was let go
      QB_CHILD_CHECK(first.Beat() == BeatResult::Unavailable);
      QB_CHILD_CHECK(first.ListInstances().empty());
      return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_LT(SecondsSince(start), 5.0);
    struct stat st {};
    EXPECT_EQ(lstat(qbtest::kSegmentPath.c_str(), &st), 0) << "not ours to remove";
  }
  unlink("/dev/shm/qb-link-target");
}

TEST_F(RegistryAbuse, PluginStartsUnpairedWithAFifoUnderTheName) {
  ASSERT_EQ(mkfifo(qbtest::kSegmentPath.c_str(), 0666), 0);
  const int rc = qbtest::RunInChild([] {
    alarm(20);
    qbtest::PluginDriver a, b;
    QB_CHILD_CHECK(!a.plugin->Registry().IsOpen());
    QB_CHILD_CHECK(!b.plugin->Registry().IsOpen());
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
