/*
 * Runs a private Xvfb process for a test and points DISPLAY at it. Start makes a close-on-exec
 * pipe and spawns Xvfb with the pipe's write end as its descriptor 3 and its stdout and stderr on
 * /dev/null. It then reads the display number the server writes there, opens and closes one client
 * connection, and only then saves the old DISPLAY and sets the new one. Stop sends SIGTERM, falls
 * back to SIGKILL after about three seconds, and restores or unsets DISPLAY once a name was
 * recorded. The destructor calls Stop.
 */
#include "XvfbServer.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace qbtest {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr int kStartTimeoutMs = 15000;

// Reads the display number Xvfb writes to its -displayfd pipe.
bool ReadDisplayNumber(int fd, std::string& number) {
  // The wait is bounded at 15 s; the 100 ms poll timeout lets the loop recheck the deadline even
  // when nothing arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    // EOF comes only once every write end is closed, and the parent closes its own copy right
    // after spawning, so EOF or an error means the server's end went away.
    if (n <= 0) return false;  // the server ended
    // A newline ends the number, so "12\n" yields "12"; a bare newline counts as failure.
    if (c == '\n') return !number.empty();
    number.push_back(c);
  }
  return false;
}

}  // namespace

bool XvfbServer::Available() { return access(kXvfb, X_OK) == 0; }

bool XvfbServer::Start(std::string& error) {
  int fds[2];
  // Close-on-exec keeps both ends out of any other process this test spawns; the server still gets
  // the write end through the dup2 below.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes fd 3 in the server (dup2 clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // If /dev/null cannot be opened, the server's output goes to the test's own streams.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devNull, 1);
    posix_spawn_file_actions_adddup2(&actions, devNull, 2);
  }
  const char* argv[] = {kXvfb, "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset", nullptr};
  const int rc = posix_spawn(&mPid, kXvfb, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (devNull >= 0) close(devNull);
  // Without this close the parent would hold a write end open and the read could never see EOF
  // when the server dies.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // Reset so that Stop, called later by the destructor, signals nothing.
    mPid = -1;
    error = "cannot start Xvfb";
    return false;
  }
  std::string number;
  const bool ready = ReadDisplayNumber(fds[0], number);
  close(fds[0]);
  if (!ready) {
    // Kills the server that did start but gave no usable number.
    Stop();
    error = "Xvfb did not report a display";
    return false;
  }
  mName = ":" + number;

  // It reported the display once it listens; confirm with a connection.
  Display* probe = XOpenDisplay(mName.c_str());
  if (!probe) {
    Stop();
    error = "Xvfb on " + mName + " refuses connections";
    return false;
  }
  XCloseDisplay(probe);

  // Saved before it is overwritten so that Stop can put it back.
  if (const char* old = std::getenv("DISPLAY")) {
    mHadDisplay = true;
    mSavedDisplay = old;
  }
  setenv("DISPLAY", mName.c_str(), 1);
  return true;
}

void XvfbServer::Stop() {
  if (mPid > 0) {
    kill(mPid, SIGTERM);
    int status = 0;
    // Up to 300 polls 10 ms apart give the server about 3 s to exit on SIGTERM.
    for (int i = 0; i < 300; ++i) {
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      // The blocking wait reaps the killed process so no zombie remains.
      waitpid(mPid, &status, 0);
      mPid = -1;
    }
  }
  // DISPLAY is only touched when Start got as far as recording a display name.
  if (!mName.empty()) {
    if (mHadDisplay)
      setenv("DISPLAY", mSavedDisplay.c_str(), 1);
    else
      unsetenv("DISPLAY");
    mName.clear();
  }
}

XvfbServer::~XvfbServer() { Stop(); }

}  // namespace qbtest
