#pragma once
// The host's side of an embedded editor, as a Linux host has it: its own X
// connection (XInitThreads first, errors recorded instead of exiting), a
// top-level parent window, pixels read back from the screen, and pointer and
// key input injected through the X server (XTest), so an embedded child gets
// it exactly like real input.

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qbtest {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A screen capture of the parent window's area (what is displayed there,
// embedded children included).
class Capture {
 public:
  int Width() const { return mWidth; }
  int Height() const { return mHeight; }
  Rgb At(int x, int y) const;
  bool Valid() const { return mWidth > 0; }

 private:
  friend class X11HostWindow;
  int mWidth = 0;
  int mHeight = 0;
  std::vector<uint32_t> mPixels;  // 0x00RRGGBB
};

class X11HostWindow {
 public:
  X11HostWindow() = default;
  ~X11HostWindow();
  X11HostWindow(const X11HostWindow&) = delete;
  X11HostWindow& operator=(const X11HostWindow&) = delete;

  /// Connects to displayName (empty: DISPLAY) and maps a top-level window
  /// of width x height at (x, y), raised.
  bool Open(int width, int height, std::string& error, const std::string& displayName = "", int x = 0,
            int y = 0);
  void Close();

  Display* Connection() const { return mDisplay; }
  unsigned long Xid() const { return mWindow; }

  /// Resizes the parent window (only the parent: the plug-in is not told).
  void Resize(int width, int height);
  /// The parent's current size as the server has it.
  bool Size(int& width, int& height) const;
  /// Direct children of the parent window.
  std::vector<unsigned long> Children() const;
  std::vector<unsigned long> ChildrenOf(unsigned long window) const;
  /// Sizes the children of the parent had when they were created, oldest
  /// first, since the last call.
  std::vector<std::pair<int, int>> TakeCreatedChildSizes();
  /// Size of any window on this display (false when it does not exist).
  bool WindowSize(unsigned long window, int& width, int& height) const;
  /// Every window on the display, recursively (leak checks).
  int CountAllWindows() const;

  /// Reads the parent's area from the root window.
  Capture Grab() const { return GrabWindow(mWindow); }
  /// The same for any window on the display (another process's, say).
  Capture GrabWindow(unsigned long window) const;

  // ---- Input through XTest, in parent-window coordinates ----
  void MovePointer(int x, int y);
  void PressButton(int button);  // X numbering: 1 primary, 3 secondary
  void ReleaseButton(int button);
  void Key(unsigned long keysym, bool press);

  /// X errors recorded on this connection (count since start).
  static int ErrorCount();

 private:
  void Settle() const;
  Display* mDisplay = nullptr;
  unsigned long mWindow = 0;
};

/// Polls predicate every few milliseconds until it holds or timeoutMs passed.
bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000);

/// Open file descriptors and threads of this process (leak checks).
int CountOpenFds();
int CountThreads();

}  // namespace qbtest
