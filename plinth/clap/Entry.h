#pragma once
// The clap_entry of a module that publishes one plug-in, made from the
// module's description:
//
//   constexpr plinth::clap::EntryDescription kDescription{...};
//   extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = plinth::clap::MakeEntry<kDescription>();
//
// init publishes the plug-in's descriptor and deinit withdraws it (a second
// init is harmless); between the two the plug-in factory lists the
// descriptor and creates instances of it. The descriptor is constant data,
// so instances keep a valid one even past deinit.

#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include <atomic>

#include "plinth/clap/EntryDescription.h"

namespace plinth::clap {

inline constexpr const char* kNoFeatures[] = {nullptr};

// The descriptor hosts see for a description. (The C struct's feature list
// is not declared const; hosts only read it.)
constexpr clap_plugin_descriptor_t DescriptorOf(const EntryDescription& d) {
  return {d.clapVersion, d.id,      d.name,        d.vendor,
          d.url,         d.manualUrl, d.supportUrl, d.version,
          d.description, const_cast<const char**>(d.features ? d.features : kNoFeatures)};
}

// create_plugin of a factory whose one plug-in is described by description
// and published as descriptor (null between deinit and init): the wrapped
// plug-in, or null for another id, a missing host, a description without a
// creation function or a failed construction.
const clap_plugin_t* CreatePublishedPlugin(const EntryDescription& description,
                                           const clap_plugin_descriptor_t* descriptor, const clap_host_t* host,
                                           const char* pluginId) noexcept;

// get_factory: factory for the plug-in factory's id, null for any other.
const void* FactoryForId(const char* factoryId, const clap_plugin_factory_t* factory) noexcept;

template <const EntryDescription& Description>
class Entry {
 public:
  static constexpr clap_plugin_entry_t Make() { return {Description.clapVersion, Init, Deinit, GetFactory}; }

 private:
  static const clap_plugin_descriptor_t* Published() noexcept {
    return sPublished.load(std::memory_order_acquire) ? &kDescriptor : nullptr;
  }

  static bool Init(const char* /*pluginPath*/) noexcept {
    sPublished.store(true, std::memory_order_release);
    return true;
  }
  static void Deinit() noexcept { sPublished.store(false, std::memory_order_release); }
  static const void* GetFactory(const char* factoryId) noexcept { return FactoryForId(factoryId, &kFactory); }

  static uint32_t Count(const clap_plugin_factory_t*) noexcept { return 1; }
  static const clap_plugin_descriptor_t* DescriptorAt(const clap_plugin_factory_t*, uint32_t index) noexcept {
    return index == 0 ? Published() : nullptr;
  }
  static const clap_plugin_t* Create(const clap_plugin_factory_t*, const clap_host_t* host,
                                     const char* pluginId) noexcept {
    return CreatePublishedPlugin(Description, Published(), host, pluginId);
  }

  static constexpr clap_plugin_descriptor_t kDescriptor = DescriptorOf(Description);
  static constexpr clap_plugin_factory_t kFactory = {Count, DescriptorAt, Create};
  // Set by init, cleared by deinit; factory calls on any thread read it.
  static inline std::atomic<bool> sPublished{false};
};

template <const EntryDescription& Description>
constexpr clap_plugin_entry_t MakeEntry() {
  return Entry<Description>::Make();
}

}  // namespace plinth::clap
