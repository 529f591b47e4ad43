#pragma once
// What a module's glue tells the CLAP wrapper about itself: the CLAP version
// it declares, the one plug-in it publishes, and how to create the plug-in.
//
// A module defines its description constexpr next to its clap_entry (see
// Entry.h): constant data needs no construction and no destruction, so it is
// there for every host call, even a clap_deinit from the host's exit
// handlers after the module's static destructors ran.

#include <clap/version.h>

#include "plinth/MakePlug.h"

namespace plinth::clap {

struct EntryDescription {
  clap_version_t clapVersion = CLAP_VERSION;
  const char* id = "";
  const char* name = "";
  const char* vendor = "";
  const char* url = "";
  const char* manualUrl = "";
  const char* supportUrl = "";
  const char* version = "";
  const char* description = "";
  const char* const* features = nullptr;  // null-terminated; null: no features
  CreatePluginFn createPlugin = nullptr;
};

}  // namespace plinth::clap
