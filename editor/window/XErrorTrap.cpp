/*
 * Errors on attached X connections are recorded as a per-connection flag by one process-wide
 * handler, while errors on other connections go to the handler installed before it. Attach adds a
 * connection and installs the handler on the first attach. Sync reads and clears a connection's
 * flag. Detach removes the connection and, when none are left, restores the earlier handler.
 */
#include "editor/window/XErrorTrap.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qb {
namespace {

// `failed` is set by RecordError and cleared only by Sync.
struct Connection {
  Display* display;
  bool failed;
};

// The handler only takes sConnectionsMutex; sInstallMutex is held around
// XSetErrorHandler alone, so the two never nest the other way round.
std::mutex sConnectionsMutex;
std::vector<Connection> sConnections;  // sConnectionsMutex
std::mutex sInstallMutex;
XErrorHandler sPrevious = nullptr;  // sInstallMutex (read by the handler while installed)
bool sInstalled = false;            // sInstallMutex

// Returning 0 lets Xlib carry on instead of calling its default handler.
int RecordError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard<std::mutex> lock(sConnectionsMutex);
    for (Connection& c : sConnections) {
      if (c.display == display) {
        c.failed = true;
        return 0;
      }
    }
  }
  XErrorHandler previous = sPrevious;
  return previous ? previous(display, event) : 0;
}

}  // namespace

void XErrorTrap::Attach(_XDisplay* display) noexcept {
  if (!display) return;
  try {
    std::lock_guard<std::mutex> install(sInstallMutex);
    {
      std::lock_guard<std::mutex> lock(sConnectionsMutex);
      sConnections.push_back(Connection{display, false});
    }
    if (!sInstalled) {
      XErrorHandler previous = XSetErrorHandler(&RecordError);
      // If RecordError was already installed, storing it as the previous handler would make
      // unmatched errors call it again and recurse, so null is kept.
      sPrevious = previous == &RecordError ? nullptr : previous;
      sInstalled = true;
    }
  } catch (...) {
  }
}

void XErrorTrap::Detach(_XDisplay* display) noexcept {
  if (!display) return;
  std::lock_guard<std::mutex> install(sInstallMutex);
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(sConnectionsMutex);
    sConnections.erase(std::remove_if(sConnections.begin(), sConnections.end(),
                                      [&](const Connection& c) { return c.display == display; }),
                       sConnections.end());
    last = sConnections.empty();
  }
  if (last && sInstalled) {
    XErrorHandler current = XSetErrorHandler(sPrevious);
    // Restoring only succeeds if our handler was still the active one; otherwise the current
    // handler is put back.
    if (current != &RecordError) {
      XSetErrorHandler(current);  // someone installed theirs after ours: leave it
      return;
    }
    sInstalled = false;
  }
}

bool XErrorTrap::Sync(_XDisplay* display) noexcept {
  if (!display) return false;
  // The server has to answer before this returns, so errors from earlier requests reach
  // RecordError before the flag is read.
  XSync(display, False);
  std::lock_guard<std::mutex> lock(sConnectionsMutex);
  for (Connection& c : sConnections) {
    if (c.display == display) {
      const bool failed = c.failed;
      c.failed = false;
      return failed;
    }
  }
  // A display that was never attached reports no error.
  return false;
}

}  // namespace qb
