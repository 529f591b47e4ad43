#pragma once
// Base fixture of every editor test: a private Xvfb per test (the test is
// skipped only when Xvfb is not installed at all) and a host window on it.

#include <gtest/gtest.h>

#include <memory>

#include "X11HostWindow.h"
#include "XvfbServer.h"

namespace qbtest {

// The editor's clear colour as the screen shows it (0.05 of 255).
inline bool IsBackground(const Rgb& c) {
  return c.r >= 12 && c.r <= 13 && c.g >= 12 && c.g <= 13 && c.b >= 12 && c.b <= 13;
}

class EditorTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::Available()) GTEST_SKIP() << "Xvfb is not installed";
    std::string error;
    ASSERT_TRUE(xvfb.Start(error)) << error;
    ASSERT_TRUE(host.Open(960, 600, error, xvfb.DisplayName())) << error << " on " << xvfb.DisplayName();
  }
  void TearDown() override {
    host.Close();
    xvfb.Stop();
  }

  // Waits until the editor window (a child of the host window) shows frames:
  // its size is w x h and the pixel at (x, y) has the background colour.
  bool WaitForBackgroundAt(int x, int y, int timeoutMs = 10000) {
    return WaitUntil([&] { return IsBackground(host.Grab().At(x, y)); }, timeoutMs);
  }

  XvfbServer xvfb;
  X11HostWindow host;
};

}  // namespace qbtest
