// The editor side of the link seam: the modules link this library.
#include "core/EditorSeam.h"

#include "core/EditorPort.h"
#include "editor/model/Canvas.h"
#include "editor/window/QuellbridgeUI.h"

namespace qb {
namespace {
// How long the host's main thread waits for the UI thread to report whether
// its window came up. Start-up takes tens of milliseconds; the bound only
// matters when the X server does not answer.
constexpr int kStartupWaitMs = 3000;
}  // namespace

bool EditorAvailable() { return true; }

std::unique_ptr<OpenEditor> CreateEditor(EditorPort& port, unsigned long parentWindow) {
  if (parentWindow == 0) return nullptr;
  auto ui = std::make_unique<QuellbridgeUI>();
  const WindowSize size = openingSize(port.EditorWidth(), port.EditorHeight());
  if (!ui->Open(parentWindow, size.width, size.height, &port)) return nullptr;
  // Still starting after the wait: the window is on its way; keep it.
  if (ui->WaitForStartup(kStartupWaitMs) == QuellbridgeUI::Startup::Failed) return nullptr;
  return ui;
}

}  // namespace qb
