/*
 * Serves the module's VST3 class factory: a reference-counted Factory keeps a copy of the
 * FactoryDescription, reports its one class through all three IPluginFactory versions and creates
 * Vst3Plugin instances for that class id. GetFactory shares one factory among callers under a
 * mutex, reusing it while it still has references and making a new one once its last release has
 * begun.
 */
#include "plinth/vst3/Factory.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "plinth/vst3/RefCounted.h"
#include "plinth/vst3/Utf16.h"
#include "plinth/vst3/Vst3Plugin.h"

namespace plinth::vst3 {
namespace {

using namespace Steinberg;

// Copies a C string into a fixed char field, always zero-terminated.
template <size_t N>
void CopyField(char8 (&dst)[N], const char* src) {
  // strncpy leaves a long source unterminated, so the last byte is set explicitly; a null source
  // gives an empty field. Example: with N = 64, a 70-character source keeps its first 63
  // characters.
  std::strncpy(dst, src ? src : "", N - 1);
  dst[N - 1] = 0;
}

class Factory final : public RefCounted<IPluginFactory3> {
 public:
  explicit Factory(const FactoryDescription& description) : mDescription(description) {}
  ~Factory() override;

  // ---- FUnknown ----
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) noexcept override {
    const bool known = IsOneOf(iid, FUnknown::iid, IPluginFactory::iid, IPluginFactory2::iid, IPluginFactory3::iid);
    return Answer(known ? static_cast<IPluginFactory3*>(this) : nullptr, obj);
  }

  // ---- IPluginFactory ----
  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) noexcept override {
    if (!info) return kInvalidArgument;
    *info = PFactoryInfo();
    CopyField(info->vendor, mDescription.vendor);
    CopyField(info->url, mDescription.url);
    CopyField(info->email, mDescription.email);
    info->flags = mDescription.flags;
    return kResultOk;
  }
  int32 PLUGIN_API countClasses() noexcept override { return 1; }
  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) noexcept override {
    // Only index 0 exists, matching countClasses.
    if (!info || index != 0) return kInvalidArgument;
    const ClassDescription& c = mDescription.pluginClass;
    *info = PClassInfo();
    std::memcpy(info->cid, c.classId.data(), sizeof(TUID));
    info->cardinality = c.cardinality;
    CopyField(info->category, c.category);
    CopyField(info->name, c.name);
    return kResultOk;
  }
  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) noexcept override;

  // ---- IPluginFactory2 ----
  tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) noexcept override {
    if (!info || index != 0) return kInvalidArgument;
    const ClassDescription& c = mDescription.pluginClass;
    *info = PClassInfo2();
    std::memcpy(info->cid, c.classId.data(), sizeof(TUID));
    info->cardinality = c.cardinality;
    CopyField(info->category, c.category);
    CopyField(info->name, c.name);
    info->classFlags = c.classFlags;
    CopyField(info->subCategories, c.subCategories);
    CopyField(info->vendor, c.vendor);
    CopyField(info->version, c.version);
    CopyField(info->sdkVersion, c.sdkVersion);
    return kResultOk;
  }

  // ---- IPluginFactory3 ----
  tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) noexcept override {
    if (!info || index != 0) return kInvalidArgument;
    const ClassDescription& c = mDescription.pluginClass;
    *info = PClassInfoW();
    std::memcpy(info->cid, c.classId.data(), sizeof(TUID));
    info->cardinality = c.cardinality;
    CopyField(info->category, c.category);
    // Name, vendor and versions go out as UTF-16 within PClassInfoW's sizes; category and
    // subcategories remain 8-bit fields.
    CopyToUtf16(c.name, info->name, PClassInfo::kNameSize);
    info->classFlags = c.classFlags;
    CopyField(info->subCategories, c.subCategories);
    CopyToUtf16(c.vendor, info->vendor, PClassInfoW::kVendorSize);
    CopyToUtf16(c.version, info->version, PClassInfoW::kVersionSize);
    CopyToUtf16(c.sdkVersion, info->sdkVersion, PClassInfoW::kVersionSize);
    return kResultOk;
  }
  // The plug-in asks nothing of the host context at factory level.
  tresult PLUGIN_API setHostContext(FUnknown* context) noexcept override {
    (void)context;
    return kResultOk;
  }

 private:
  const FactoryDescription mDescription;
};

// The one factory of this module, shared by every GetPluginFactory caller.
std::mutex sFactoryMutex;
Factory* sFactory = nullptr;  // guarded by sFactoryMutex

// Runs when the host released the last reference, possibly while GetFactory
// holds the mutex and finds this factory unable to take a new reference.
Factory::~Factory() {
  // sFactory is cleared only if it still names this object, since GetFactory may already have put
  // a newer factory there.
  std::lock_guard<std::mutex> lock(sFactoryMutex);
  if (sFactory == this) sFactory = nullptr;
}

tresult PLUGIN_API Factory::createInstance(FIDString cid, FIDString iid, void** obj) noexcept {
  // The out pointer is cleared before any other check, so every failure leaves it null.
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  if (!cid || !iid) return kInvalidArgument;
  if (std::memcmp(cid, mDescription.pluginClass.classId.data(), sizeof(TUID)) != 0) return kNoInterface;
  if (!mDescription.createPlugin) return kInternalError;
  try {
    std::unique_ptr<Plugin> plugin(mDescription.createPlugin(InstanceInfo{}));
    if (!plugin) return kInternalError;
    // The instance starts with one reference; a successful queryInterface adds the caller's, and
    // this release then leaves only that one, or deletes the instance when iid is unknown.
    auto* instance = new Vst3Plugin(std::move(plugin));  // one reference, dropped below
    const tresult result = instance->queryInterface(iid, obj);
    instance->release();
    return result;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kInternalError;
  }
}

}  // namespace

Steinberg::IPluginFactory* GetFactory(const FactoryDescription& description) noexcept {
  try {
    std::lock_guard<std::mutex> lock(sFactoryMutex);
    // A factory whose count already reached zero is being destroyed and can't be handed out, so a
    // new one replaces it; its initial reference becomes the caller's, while a reused one gets a
    // fresh reference.
    if (!sFactory || !sFactory->AddRefIfAlive()) sFactory = new Factory(description);
    return sFactory;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace plinth::vst3
