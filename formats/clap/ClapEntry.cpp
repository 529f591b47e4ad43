// The Quellbridge CLAP module: how it presents itself to hosts, and its one
// exported entry point.
#include "core/Identity.h"
#include "core/Quellbridge.h"
#include "plinth/clap/Entry.h"

namespace qb {
namespace {

constexpr const char* kClapFeatures[] = {"audio-effect", "compressor", "spectral", nullptr};

constexpr plinth::clap::EntryDescription kClapDescription = [] {
  plinth::clap::EntryDescription d;
  d.clapVersion = {1, 2, 8};  // declared independently of the headers built with
  d.id = kClapId;
  d.name = kPluginName;
  d.vendor = kMakerName;
  d.version = kVersionString;
  d.description = kDescription;
  d.features = kClapFeatures;
  d.createPlugin = &plinth::CreatePlugin<Quellbridge>;
  return d;
}();

}  // namespace
}  // namespace qb

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = plinth::clap::MakeEntry<qb::kClapDescription>();
