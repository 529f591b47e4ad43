/*
 * A test host on X: it opens a top-level window that editors embed into, resizes it, grabs its
 * on-screen pixels, injects pointer and key input through XTest, and counts windows, file
 * descriptors and threads for leak checks. A process-wide handler counts X errors instead of
 * ending the process, and WindowSize compares that count around a query to detect a bad window.
 * InitXlibOnce runs before the first display opens. Member calls other than Close use mDisplay
 * unchecked, so they need a successful Open first.
 */
#include "X11HostWindow.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace qbtest {
namespace {

// This counter covers all displays and threads and only ever grows.
std::atomic<int> sErrors{0};

// Returning 0 lets Xlib carry on where the default handler would exit.
int RecordError(Display*, XErrorEvent*) {
  sErrors.fetch_add(1);
  return 0;
}

// The libraries an editor brings into a host (GL, Mesa's software driver,
// fontconfig, the X extensions) are loaded with the first editor or module
// and unloaded with the last; what their globals still reference then looks
// leaked to LeakSanitizer, with frames it can no longer name. Keeping them
// loaded for the life of the process, as long-running hosts do, leaves only
// real leaks.
// (ThreadSanitizer needs the driver kept as well: it refuses the unloading
// of a library its suppressions name; loading GL itself this early trips
// mutexes it never saw, so under TSan only the driver is kept.)
void KeepEditorLibrariesLoaded() {
#if !defined(__SANITIZE_THREAD__)
  // RTLD_NODELETE keeps each library mapped after its last dlclose. Failed loads are ignored, so a
  // missing library is simply skipped.
  for (const char* library : {"libGL.so.1", "libGLX.so.0", "libGLX_mesa.so.0", "libGLdispatch.so.0",
                              "libfontconfig.so.1", "libXrandr.so.2", "libXcursor.so.1", "libXext.so.6"})
    dlopen(library, RTLD_LAZY | RTLD_NODELETE);
#endif
  // The paths are tried in order, and the first driver that loads ends the search.
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib64/dri/swrast_dri.so",
                           "/usr/lib/dri/swrast_dri.so"}) {
    if (dlopen(path, RTLD_LAZY | RTLD_NODELETE)) return;
  }
}

// Hosts initialise Xlib for threads before anything else and keep errors
// from ending the process.
void InitXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Xlib requires XInitThreads before any other Xlib call, which is why it comes first here.
    XInitThreads();
    XSetErrorHandler(&RecordError);
    KeepEditorLibrariesLoaded();
  });
}

// Names starting with '.' are skipped, and an unreadable directory returns -1. The descriptor
// opendir holds is itself listed in /proc/self/fd, so with fds 0–2 open the loop counts 4 and the
// function returns 3.
int CountDir(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - (std::string(path) == "/proc/self/fd" ? 1 : 0);  // the directory's own fd
}

// This counts every descendant of w, not w itself, and a failed query counts 0.
int CountRecursive(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  int total = static_cast<int>(n);
  for (unsigned i = 0; i < n; ++i) total += CountRecursive(d, children[i]);
  if (children) XFree(children);
  return total;
}

}  // namespace

Rgb Capture::At(int x, int y) const {
  // A point outside the capture, or any point of an empty capture, gives -1 components, which
  // IsBackground rejects.
  if (x < 0 || y < 0 || x >= mWidth || y >= mHeight) return {-1, -1, -1};
  const uint32_t p = mPixels[static_cast<size_t>(y) * mWidth + x];
  // Pixels are stored as 0xRRGGBB.
  return {static_cast<int>(p >> 16 & 0xff), static_cast<int>(p >> 8 & 0xff), static_cast<int>(p & 0xff)};
}

X11HostWindow::~X11HostWindow() { Close(); }

bool X11HostWindow::Open(int width, int height, std::string& error, const std::string& displayName, int x, int y) {
  InitXlibOnce();
  // An empty name passes null, so XOpenDisplay uses the DISPLAY environment variable.
  mDisplay = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!mDisplay) {
    error = "cannot connect to the X server";
    return false;
  }
  const int screen = DefaultScreen(mDisplay);
  mWindow = XCreateSimpleWindow(mDisplay, RootWindow(mDisplay, screen), x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, BlackPixel(mDisplay, screen),
                                WhitePixel(mDisplay, screen));
  XStoreName(mDisplay, mWindow, "Quellbridge test host");
  // StructureNotify serves the map wait below, and SubstructureNotify queues the children's
  // CreateNotify events for TakeCreatedChildSizes.
  XSelectInput(mDisplay, mWindow, StructureNotifyMask | SubstructureNotifyMask);
  XMapRaised(mDisplay, mWindow);
  // Wait for the map: without a window manager it follows at once.
  XEvent event;
  // XWindowEvent blocks, and other structure events before MapNotify are discarded.
  do {
    XWindowEvent(mDisplay, mWindow, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  XSync(mDisplay, False);
  return true;
}

void X11HostWindow::Close() {
  // A second Close, or a Close after a failed Open, returns here.
  if (!mDisplay) return;
  if (mWindow) XDestroyWindow(mDisplay, mWindow);
  mWindow = 0;
  XCloseDisplay(mDisplay);
  mDisplay = nullptr;
}

void X11HostWindow::Resize(int width, int height) {
  // The sync makes the server apply the resize before the caller tells the editor to match it.
  XResizeWindow(mDisplay, mWindow, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(mDisplay, False);
}

bool X11HostWindow::WindowSize(unsigned long window, int& width, int& height) const {
  XWindowAttributes a;
  // XGetWindowAttributes waits for the server's reply, so an error for a bad window has reached
  // the handler by the time it returns.
  const int before = sErrors.load();
  if (!XGetWindowAttributes(mDisplay, window, &a) || sErrors.load() != before) return false;
  width = a.width;
  height = a.height;
  return true;
}

bool X11HostWindow::Size(int& width, int& height) const { return WindowSize(mWindow, width, height); }

std::vector<std::pair<int, int>> X11HostWindow::TakeCreatedChildSizes() {
  std::vector<std::pair<int, int>> sizes;
  // Syncing first puts every CreateNotify the server has sent into the queue before the
  // non-blocking drain.
  XSync(mDisplay, False);
  XEvent event;
  while (XCheckWindowEvent(mDisplay, mWindow, SubstructureNotifyMask, &event)) {
    // Other substructure events are dropped, and only the sizes at creation are kept.
    if (event.type == CreateNotify) sizes.emplace_back(event.xcreatewindow.width, event.xcreatewindow.height);
  }
  return sizes;
}

std::vector<unsigned long> X11HostWindow::Children() const { return ChildrenOf(mWindow); }

std::vector<unsigned long> X11HostWindow::ChildrenOf(unsigned long window) const {
  std::vector<unsigned long> out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(mDisplay, window, &root, &parent, &children, &n)) {
    out.assign(children, children + n);
    if (children) XFree(children);
  }
  return out;
}

// The count includes the host window and anything other clients created on this display.
int X11HostWindow::CountAllWindows() const { return CountRecursive(mDisplay, DefaultRootWindow(mDisplay)); }

Capture X11HostWindow::GrabWindow(unsigned long window) const {
  Capture c;
  int width = 0, height = 0;
  if (!WindowSize(window, width, height)) return c;
  int rootX = 0, rootY = 0;
  Window child = 0;
  // The image is read from the root window at the window's screen position, so it shows what is on
  // screen there, including the embedded editor's drawing.
  XTranslateCoordinates(mDisplay, window, DefaultRootWindow(mDisplay), 0, 0, &rootX, &rootY, &child);
  XImage* image = XGetImage(mDisplay, DefaultRootWindow(mDisplay), rootX, rootY, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // If XGetImage fails, the capture is returned empty with a width of 0.
  if (!image) return c;
  c.mWidth = width;
  c.mHeight = height;
  c.mPixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) c.mPixels[static_cast<size_t>(y) * width + x] = XGetPixel(image, x, y) & 0xffffff;
  XDestroyImage(image);
  return c;
}

void X11HostWindow::Settle() const {
  // Flush and sync deliver the request; the short sleep gives the editor's own connection time to
  // handle the events.
  XFlush(mDisplay);
  XSync(mDisplay, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void X11HostWindow::MovePointer(int x, int y) {
  int rootX = 0, rootY = 0;
  Window child = 0;
  // XTest takes screen coordinates, so the point given relative to the host window is translated
  // to the root first.
  XTranslateCoordinates(mDisplay, mWindow, DefaultRootWindow(mDisplay), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(mDisplay, DefaultScreen(mDisplay), rootX, rootY, CurrentTime);
  Settle();
}

void X11HostWindow::PressButton(int button) {
  XTestFakeButtonEvent(mDisplay, static_cast<unsigned>(button), True, CurrentTime);
  Settle();
}

void X11HostWindow::ReleaseButton(int button) {
  XTestFakeButtonEvent(mDisplay, static_cast<unsigned>(button), False, CurrentTime);
  Settle();
}

void X11HostWindow::Key(unsigned long keysym, bool press) {
  const KeyCode code = XKeysymToKeycode(mDisplay, keysym);
  XTestFakeKeyEvent(mDisplay, code, press ? True : False, CurrentTime);
  Settle();
}

int X11HostWindow::ErrorCount() { return sErrors.load(); }

// The predicate is checked before the deadline, so a predicate already true returns true even with
// a timeout of 0. After that it is polled every 5 ms until the deadline.
bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each of these returns -1 when its /proc directory cannot be opened.
int CountOpenFds() { return CountDir("/proc/self/fd"); }
int CountThreads() { return CountDir("/proc/self/task"); }

}  // namespace qbtest
