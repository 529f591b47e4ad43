// The gui extension: an X11 child window, never floating. Offered only when
// the plug-in has an editor.
#include <algorithm>
#include <cstring>

#include "plinth/clap/ClapPlugin.h"
#include "plinth/clap/Extensions.h"

namespace plinth::clap {
namespace {

// A null api string counts as unsupported.
bool IsX11(const char* api) { return api && std::strcmp(api, CLAP_WINDOW_API_X11) == 0; }

}  // namespace

// Static C entry points for the CLAP gui extension. Each resolves the wrapper through FromClap and
// fails or does nothing when given a clap_plugin this wrapper did not make.
struct GuiCallbacks {
  static ClapPlugin* W(const clap_plugin_t* p) { return ClapPlugin::FromClap(p); }

  static bool IsApiSupported(const clap_plugin_t*, const char* api, bool isFloating) noexcept {
    return IsX11(api) && !isFloating;
  }
  static bool GetPreferredApi(const clap_plugin_t*, const char** api, bool* isFloating) noexcept {
    if (api) *api = CLAP_WINDOW_API_X11;
    if (isFloating) *isFloating = false;
    return true;
  }
  static bool Create(const clap_plugin_t* p, const char* api, bool isFloating) noexcept {
    ClapPlugin* w = W(p);
    return w && w->GuiCreate(api, isFloating);
  }
  static void Destroy(const clap_plugin_t* p) noexcept {
    // The callback is noexcept, so an exception escaping GuiDestroy would call std::terminate; it
    // is swallowed instead.
    try {
      if (ClapPlugin* w = W(p)) w->GuiDestroy();
    } catch (...) {
    }
  }
  // Sizes are physical pixels on X11; the editor does its own scaling.
  static bool SetScale(const clap_plugin_t*, double) noexcept { return false; }
  static bool GetSize(const clap_plugin_t* p, uint32_t* width, uint32_t* height) noexcept {
    ClapPlugin* w = W(p);
    return w && w->GuiGetSize(width, height);
  }
  // Resizability depends only on the config's plugHostResize flag, not on whether an editor is
  // open.
  static bool CanResize(const clap_plugin_t* p) noexcept {
    ClapPlugin* w = W(p);
    return w && w->mPlugin->GetConfig().plugHostResize;
  }
  static bool GetResizeHints(const clap_plugin_t* p, clap_gui_resize_hints_t* hints) noexcept {
    ClapPlugin* w = W(p);
    if (!w || !hints) return false;
    const bool resizable = w->mPlugin->GetConfig().plugHostResize;
    *hints = clap_gui_resize_hints_t{};
    hints->can_resize_horizontally = resizable;
    hints->can_resize_vertically = resizable;
    hints->preserve_aspect_ratio = false;
    return true;
  }
  static bool AdjustSize(const clap_plugin_t* p, uint32_t* width, uint32_t* height) noexcept {
    ClapPlugin* w = W(p);
    return w && w->GuiAdjustSize(width, height);
  }
  static bool SetSize(const clap_plugin_t* p, uint32_t width, uint32_t height) noexcept {
    try {
      ClapPlugin* w = W(p);
      return w && w->GuiSetSize(width, height);
    } catch (...) {
      return false;
    }
  }
  static bool SetParent(const clap_plugin_t* p, const clap_window_t* window) noexcept {
    try {
      ClapPlugin* w = W(p);
      return w && w->GuiSetParent(window);
    } catch (...) {
      return false;
    }
  }
  // Transient windows and title suggestions are not supported; both calls are accepted and
  // ignored.
  static bool SetTransient(const clap_plugin_t*, const clap_window_t*) noexcept { return false; }
  static void SuggestTitle(const clap_plugin_t*, const char*) noexcept {}
  // The window lives from set_parent to destroy; show and hide may repeat.
  // Show fails when no window could be opened (no display, no GL).
  static bool Show(const clap_plugin_t* p) noexcept {
    // Show opens nothing by itself: it succeeds only if GuiSetParent managed to open the editor
    // window. Hide likewise only reports whether a GUI was created.
    ClapPlugin* w = W(p);
    return w && w->mGuiCreated && w->mWindowOpen;
  }
  static bool Hide(const clap_plugin_t* p) noexcept {
    ClapPlugin* w = W(p);
    return w && w->mGuiCreated;
  }
};

// Aggregate initialization is positional, so this order must match the field order of
// clap_plugin_gui_t.
const clap_plugin_gui_t kGuiExtension = {
    GuiCallbacks::IsApiSupported, GuiCallbacks::GetPreferredApi, GuiCallbacks::Create,
    GuiCallbacks::Destroy,        GuiCallbacks::SetScale,        GuiCallbacks::GetSize,
    GuiCallbacks::CanResize,      GuiCallbacks::GetResizeHints,  GuiCallbacks::AdjustSize,
    GuiCallbacks::SetSize,        GuiCallbacks::SetParent,       GuiCallbacks::SetTransient,
    GuiCallbacks::SuggestTitle,   GuiCallbacks::Show,            GuiCallbacks::Hide};

bool ClapPlugin::GuiCreate(const char* api, bool isFloating) {
  // Only one GUI may exist at a time; a second create before destroy fails. It also fails for a
  // plug-in without an editor.
  if (!mPlugin->HasEditor() || !IsX11(api) || isFloating || mGuiCreated) return false;
  mGuiCreated = true;
  return true;
}

void ClapPlugin::GuiDestroy() {
  // Closes an open editor before clearing the created flag, so destroy may come with or without a
  // prior set_parent.
  if (mWindowOpen) {
    mWindowOpen = false;
    mPlugin->CloseWindow();
  }
  mGuiCreated = false;
}

bool ClapPlugin::GuiGetSize(uint32_t* width, uint32_t* height) const {
  if (!width || !height) return false;
  const Config& c = mPlugin->GetConfig();
  int w = mPlugin->GetEditorWidth();
  int h = mPlugin->GetEditorHeight();
  // A size the plug-in never set falls back to the config default. For example, an editor size of
  // 0x0 with a config size of 800x600 yields 800x600. If both are non-positive, the call fails.
  if (w <= 0 || h <= 0) {
    w = c.plugWidth;
    h = c.plugHeight;
  }
  if (w <= 0 || h <= 0) return false;
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return true;
}

void ClapPlugin::ClampEditorSize(uint32_t& width, uint32_t& height) const {
  const Config& c = mPlugin->GetConfig();
  // A bound of zero or less means no bound, and the result is never below 1. With min 400 and max
  // 1600, a request of 200 gives 400 and 2000 gives 1600; with no bounds, 0 gives 1.
  auto clamp = [](uint32_t v, int lo, int hi) {
    if (lo > 0 && v < static_cast<uint32_t>(lo)) v = static_cast<uint32_t>(lo);
    if (hi > 0 && v > static_cast<uint32_t>(hi)) v = static_cast<uint32_t>(hi);
    return std::max<uint32_t>(v, 1u);
  };
  width = clamp(width, c.plugMinWidth, c.plugMaxWidth);
  height = clamp(height, c.plugMinHeight, c.plugMaxHeight);
}

bool ClapPlugin::GuiAdjustSize(uint32_t* width, uint32_t* height) const {
  // Without host resizing, the proposed size is refused rather than clamped.
  if (!width || !height || !mPlugin->GetConfig().plugHostResize) return false;
  ClampEditorSize(*width, *height);
  return true;
}

bool ClapPlugin::GuiSetSize(uint32_t width, uint32_t height) {
  if (!mGuiCreated || !mPlugin->GetConfig().plugHostResize) return false;
  ClampEditorSize(width, height);
  // The size is stored without calling RequestEditorResize, since the host started this resize.
  // OnParentWindowResize then lets the editor follow.
  mPlugin->SetEditorSize(static_cast<int>(width), static_cast<int>(height));
  mPlugin->OnParentWindowResize(static_cast<int>(width), static_cast<int>(height));
  return true;
}

bool ClapPlugin::GuiSetParent(const clap_window_t* window) {
  if (!mGuiCreated || !window || window->x11 == 0) return false;
  // A null api in the window is accepted as X11; only a named non-X11 api is refused.
  if (window->api && !IsX11(window->api)) return false;
  // A repeated set_parent closes the previous editor before opening a new one, so at most one
  // window is open.
  if (mWindowOpen) {
    mWindowOpen = false;
    mPlugin->CloseWindow();
  }
  // The X11 window id travels as a pointer-sized integer cast to void*, which is the form
  // OpenWindow expects.
  void* parent = reinterpret_cast<void*>(static_cast<uintptr_t>(window->x11));
  mWindowOpen = mPlugin->OpenWindow(parent) != nullptr;
  return mWindowOpen;
}

}  // namespace plinth::clap
