// Construction, reset and parameter handling of the plug-in object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QuellbridgeFixture.h"

namespace {

// Reads the number after the 13-character "Quellbridge #" prefix. atoi yields 0 when no digits
// follow.
int InstanceNumber(const qb::Quellbridge& p) {
  char name[qb::kNameSize];
  p.GetInstanceName(name);
  EXPECT_EQ(std::strncmp(name, "Quellbridge #", 13), 0) << name;
  return std::atoi(name + 13);
}

TEST(Lifecycle, InstanceNumbersCountUpAndAreNeverReused) {
  auto first = std::make_unique<qbtest::PluginDriver>();
  auto second = std::make_unique<qbtest::PluginDriver>();
  const int n1 = InstanceNumber(*first->plugin);
  EXPECT_EQ(InstanceNumber(*second->plugin), n1 + 1);
  // Destroying the second instance and then making a third must give n1 + 2, so a freed number is
  // not handed out again. Comparing against the first instance keeps numbers taken by earlier
  // instances out of the result.
  second.reset();
  qbtest::PluginDriver third;
  EXPECT_EQ(InstanceNumber(*third.plugin), n1 + 2);
}

struct RateCase {
  double sampleRate;
  int transformLength;
};

class ResetPerRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(ResetPerRate, ChoosesTransformAndReportsTrueLatency) {
  const RateCase c = GetParam();
  qbtest::PluginDriver d(c.sampleRate);
  EXPECT_EQ(d.plugin->TransformLength(), c.transformLength);
  // Latency is twice the transform length, for example 2 * 1024 = 2048 at 48 kHz.
  EXPECT_EQ(d.plugin->GetLatency(), 2 * c.transformLength);
}

// Up to 22050 Hz the transform is 512, at 44.1 and 48 kHz it is 1024, at 88.2 and 96 kHz 2048, and
// from 176.4 kHz up it stays at 4096.
INSTANTIATE_TEST_SUITE_P(Rates, ResetPerRate,
                         ::testing::Values(RateCase{8000, 512}, RateCase{22050, 512}, RateCase{44100, 1024},
                                           RateCase{48000, 1024}, RateCase{88200, 2048}, RateCase{96000, 2048},
                                           RateCase{176400, 4096}, RateCase{192000, 4096},
                                           RateCase{384000, 4096}));

TEST(Lifecycle, LatencyBeforeFirstResetIsTheDefaultTransformsDelay) {
  std::unique_ptr<qb::Quellbridge> p(plinth::MakePlug<qb::Quellbridge>(plinth::InstanceInfo{}));
  EXPECT_EQ(p->GetLatency(), 2048);
}

TEST(Lifecycle, ParameterChangesReachTheTargetsAndOutOfRangeIndicesAreIgnored) {
  qbtest::PluginDriver d;
  d.SetParam(qb::kThreshMid, -33.3);
  d.SetParam(qb::kLinkSlot, 3);
  // 5000 Hz lies outside the high-pass range, and the target reads back as 1000.
  d.SetParam(qb::kHP, 5000);  // clamped by the parameter
  EXPECT_DOUBLE_EQ(d.plugin->ParamTarget(qb::kThreshMid), -33.3);
  EXPECT_DOUBLE_EQ(d.plugin->ParamTarget(qb::kLinkSlot), 3.0);
  EXPECT_DOUBLE_EQ(d.plugin->ParamTarget(qb::kHP), 1000.0);
  // Indices -1 and kNumParams are out of range; these calls must simply return.
  d.plugin->OnParamChange(-1);
  d.plugin->OnParamChange(qb::kNumParams);
}

TEST(Lifecycle, WithoutAnEditorLibraryNoWindowIsOffered) {
  qbtest::PluginDriver d;
  EXPECT_FALSE(d.plugin->HasEditor());
  // The pointer is an arbitrary value that must not be used, because no editor exists. The resize
  // and close that follow must be no-ops without a window.
  EXPECT_EQ(d.plugin->OpenWindow(reinterpret_cast<void*>(0x1234)), nullptr);
  d.plugin->OnParentWindowResize(800, 500);
  d.plugin->CloseWindow();
}

TEST(Lifecycle, BandEnableIgnoresIndicesOutsideTheThreeBands) {
  qbtest::PluginDriver d;
  d.plugin->Persisted().SetBandEnabled(3, false);
  d.plugin->Persisted().SetBandEnabled(-1, false);
  plinth::IByteChunk chunk;
  ASSERT_TRUE(d.plugin->SerializeState(chunk));
  // Bytes 92 to 94 of the chunk hold the three band enables, which stay 1 because indices 3 and -1
  // were ignored.
  EXPECT_EQ(chunk.GetData()[92], 1);
  EXPECT_EQ(chunk.GetData()[93], 1);
  EXPECT_EQ(chunk.GetData()[94], 1);
}

}  // namespace
