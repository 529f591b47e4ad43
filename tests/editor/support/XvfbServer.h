#pragma once
// A private X server for one editor test: Xvfb on a display it picks itself
// (-displayfd, so parallel tests never collide), 1920 x 1200 x 24, no TCP,
// no reset when the last client leaves.
// Start() returns once the server accepts connections and points DISPLAY at
// it, so editors opened afterwards (whose Pugl worlds open DISPLAY) land on
// it. The destructor stops the server and restores DISPLAY.

#include <sys/types.h>

#include <string>

namespace qbtest {

class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  /// Whether the Xvfb executable is installed at all.
  static bool Available();
  /// Starts the server and waits (bounded) until it accepts connections.
  bool Start(std::string& error);
  void Stop();
  /// ":N"
  const std::string& DisplayName() const { return mName; }

 private:
  pid_t mPid = -1;
  std::string mName;
  std::string mSavedDisplay;
  bool mHadDisplay = false;
};

}  // namespace qbtest
