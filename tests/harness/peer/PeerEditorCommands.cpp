/*
 * Adds the editor-open and editor-close commands to qb-peer. Opening checks the instance, makes a
 * 960×600 X11 host window at an optional x, y, opens the plug-in's CLAP or VST3 editor into it,
 * and stores the window by instance index. Closing looks up that window, closes the editor and
 * then destroys the window. The map is a function-local static used only from the command thread.
 */
#include "PeerEditorCommands.h"

#include <map>
#include <memory>

#include "ClapHost.h"
#include "ModuleEditors.h"
#include "Vst3Host.h"
#include "X11HostWindow.h"

namespace qbpeer {
namespace {

// Host windows of open editors by instance index (command thread only).
std::map<int, std::unique_ptr<qbtest::X11HostWindow>>& Windows() {
  static std::map<int, std::unique_ptr<qbtest::X11HostWindow>> windows;
  return windows;
}

void CloseEditorOf(qbhost::HostedInstance& plugin) {
  if (auto* clap = dynamic_cast<qbhost::ClapInstance*>(&plugin))
    qbtest::CloseClapEditor(*clap);
  else if (auto* vst3 = dynamic_cast<qbhost::Vst3Instance*>(&plugin))
    qbtest::CloseVst3Editor(*vst3);
}

std::string Open(PeerState& s, const Args& a) {
  PeerInstance& p = InstanceArg(s, a, 1);
  const int index = IntArg(a, 1, "instance");
  // Only one editor may be open per instance index.
  if (Windows().count(index)) throw CommandError{"editor already open"};
  // x and y are read only when both are given; otherwise the window goes to (0, 0).
  const int x = a.size() > 3 ? IntArg(a, 2, "x") : 0;
  const int y = a.size() > 3 ? IntArg(a, 3, "y") : 0;
  auto window = std::make_unique<qbtest::X11HostWindow>();
  std::string error;
  if (!window->Open(960, 600, error, "", x, y)) throw CommandError{error};
  bool opened = false;
  if (auto* clap = dynamic_cast<qbhost::ClapInstance*>(p.plugin.get()))
    opened = qbtest::OpenClapEditor(*clap, *window);
  else if (auto* vst3 = dynamic_cast<qbhost::Vst3Instance*>(p.plugin.get()))
    opened = qbtest::OpenVst3Editor(*vst3, *window);
  // On failure, the unstored window is destroyed as its unique_ptr leaves scope.
  if (!opened) throw CommandError{"the plug-in refused to open its editor"};
  // The reply is built before the window is moved into the map.
  const std::string reply = "window=" + std::to_string(window->Xid());
  Windows()[index] = std::move(window);
  return reply;
}

std::string Close(PeerState& s, const Args& a) {
  PeerInstance& p = InstanceArg(s, a, 1);
  const int index = IntArg(a, 1, "instance");
  auto it = Windows().find(index);
  if (it == Windows().end()) throw CommandError{"no editor open"};
  // The editor is closed before its host window is erased and destroyed.
  CloseEditorOf(*p.plugin);
  Windows().erase(it);
  return "";
}

}  // namespace

void AddEditorCommands(CommandTable& table) {
  table.Add("editor-open", "editor-open <i> [x y] -> window=<id>", Open);
  table.Add("editor-close", "editor-close <i>", Close);
}

}  // namespace qbpeer
