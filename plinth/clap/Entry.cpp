/*
 * Backs the CLAP entry's factory: a create request for the published id builds the plug-in through
 * the description, wraps it in a ClapPlugin and returns that wrapper's C object, and get_factory
 * answers only the plug-in factory id.
 */
#include "plinth/clap/Entry.h"

#include <cstring>
#include <memory>

#include "plinth/clap/ClapPlugin.h"

namespace plinth::clap {

const clap_plugin_t* CreatePublishedPlugin(const EntryDescription& description,
                                           const clap_plugin_descriptor_t* descriptor, const clap_host_t* host,
                                           const char* pluginId) noexcept {
  // A null descriptor means deinit has withdrawn the plug-in, so creation fails.
  if (!descriptor || !host || !pluginId || std::strcmp(pluginId, descriptor->id) != 0) return nullptr;
  if (!description.createPlugin) return nullptr;
  try {
    InstanceInfo info;
    info.formatHost = host;
    std::unique_ptr<Plugin> plugin(description.createPlugin(info));
    if (!plugin) return nullptr;
    return (new ClapPlugin(descriptor, host, std::move(plugin)))->ClapObject();
  } catch (...) {
    return nullptr;
  }
}

const void* FactoryForId(const char* factoryId, const clap_plugin_factory_t* factory) noexcept {
  return factoryId && std::strcmp(factoryId, CLAP_PLUGIN_FACTORY_ID) == 0 ? factory : nullptr;
}

}  // namespace plinth::clap
