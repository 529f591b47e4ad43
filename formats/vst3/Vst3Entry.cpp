// The Quellbridge VST3 module: how it presents itself to hosts, and its
// exported entry points.
#include "core/Identity.h"
#include "core/Quellbridge.h"
#include "plinth/vst3/Factory.h"
#include "plinth/vst3/ModuleEntry.h"

namespace qb {
namespace {

// The class id's first two words are fixed for this product; the last two
// are the maker and plug-in codes.
constexpr plinth::vst3::ClassId kClassId =
    plinth::vst3::MakeClassId(0xF2AEE70Du, 0x00DE4F4Eu, static_cast<uint32_t>(kMakerId), static_cast<uint32_t>(kUniqueId));
static_assert(kClassId[0] == 0xF2 && kClassId[7] == 0x4E && kClassId[8] == 0x48 && kClassId[15] == 0x62);

constexpr plinth::vst3::FactoryDescription kVst3Description = [] {
  plinth::vst3::FactoryDescription d;
  d.vendor = kMakerName;
  d.flags = 16;  // Unicode strings
  d.pluginClass.classId = kClassId;
  d.pluginClass.cardinality = 0x7FFFFFFF;  // many instances
  d.pluginClass.category = "Audio Module Class";
  d.pluginClass.name = kPluginName;
  d.pluginClass.classFlags = 2;  // simple mode supported
  d.pluginClass.subCategories = "Fx|Dynamics";
  d.pluginClass.version = kVersionString;
  d.pluginClass.sdkVersion = "VST 3.8.0";
  d.createPlugin = &plinth::CreatePlugin<Quellbridge>;
  return d;
}();

}  // namespace
}  // namespace qb

extern "C" {

SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory() {
  return plinth::vst3::GetFactory(qb::kVst3Description);
}

SMTG_EXPORT_SYMBOL bool ModuleEntry(void* sharedLibraryHandle) { return plinth::vst3::EnterModule(sharedLibraryHandle); }

SMTG_EXPORT_SYMBOL bool ModuleExit() { return plinth::vst3::ExitModule(); }

}  // extern "C"
