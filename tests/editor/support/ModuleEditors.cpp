/*
 * These helpers drive a module's editor through the CLAP gui extension or a VST3 IPlugView into an
 * X11HostWindow, in the order a host uses. Opening sizes the host window to what the editor
 * reports before parenting the editor to it. Resizing changes the host window first and then tells
 * the editor, using the size the editor adjusted. Closing undoes the open.
 */
#include "ModuleEditors.h"

#include "ClapHost.h"
#include "Vst3Host.h"

namespace qbtest {

using namespace Steinberg;

bool OpenClapEditor(qbhost::ClapInstance& instance, X11HostWindow& window) {
  const clap_plugin_gui_t* gui = instance.GuiExt();
  const clap_plugin_t* plugin = instance.Plugin();
  // Without the extension or embedded X11 support, nothing is created.
  if (!gui || !gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false)) return false;
  if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return false;
  // The result of set_scale is ignored, so an editor that refuses scaling still opens.
  gui->set_scale(plugin, 1.0);
  uint32_t width = 0, height = 0;
  // If get_size fails, the window keeps the size it was opened with.
  if (gui->get_size(plugin, &width, &height)) window.Resize(static_cast<int>(width), static_cast<int>(height));
  clap_window_t parent{};
  parent.api = CLAP_WINDOW_API_X11;
  parent.x11 = window.Xid();
  // A failure after create destroys the GUI, so a failed open leaves none behind.
  if (!gui->set_parent(plugin, &parent) || !gui->show(plugin)) {
    gui->destroy(plugin);
    return false;
  }
  return true;
}

void CloseClapEditor(qbhost::ClapInstance& instance) {
  if (const clap_plugin_gui_t* gui = instance.GuiExt()) {
    gui->hide(instance.Plugin());
    gui->destroy(instance.Plugin());
  }
}

bool ResizeClapEditor(qbhost::ClapInstance& instance, X11HostWindow& window, int width, int height) {
  const clap_plugin_gui_t* gui = instance.GuiExt();
  uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  // adjust_size may change w and h, and the window takes the adjusted size so that it matches the
  // editor.
  if (!gui || !gui->can_resize(instance.Plugin()) || !gui->adjust_size(instance.Plugin(), &w, &h)) return false;
  window.Resize(static_cast<int>(w), static_cast<int>(h));
  return gui->set_size(instance.Plugin(), w, h);
}

bool OpenVst3Editor(qbhost::Vst3Instance& instance, X11HostWindow& window) {
  // The size a host asks before attaching, from a view of its own.
  if (IPlugView* probe = instance.Controller()->createView(Vst::ViewType::kEditor)) {
    ViewRect size;
    if (probe->getSize(&size) == kResultOk) window.Resize(size.getWidth(), size.getHeight());
    probe->release();
  }
  // The resizer holds the window by reference, and CloseVst3Editor clears it, so close must run
  // before the window is destroyed.
  instance.Frame().SetWindowResizer([&window](int w, int h) { window.Resize(w, h); });
  return instance.OpenEditor(window.Xid()) == kResultOk;
}

void CloseVst3Editor(qbhost::Vst3Instance& instance) {
  instance.CloseEditor();
  instance.Frame().SetWindowResizer(nullptr);
}

bool ResizeVst3Editor(qbhost::Vst3Instance& instance, X11HostWindow& window, int width, int height) {
  IPlugView* view = instance.View();
  if (!view || view->canResize() != kResultTrue) return false;
  ViewRect rect(0, 0, width, height);
  // The editor may shrink or grow the rect here; its return value is ignored.
  view->checkSizeConstraint(&rect);
  window.Resize(rect.getWidth(), rect.getHeight());
  return view->onSize(&rect) == kResultOk;
}

}  // namespace qbtest
