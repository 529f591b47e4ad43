#pragma once
// The FUnknown half every object the wrapper hands to a VST3 host shares: a
// reference count that starts at one and deletes the object with its last
// release, and the shape of a queryInterface answer. A class derives from
// RefCounted<its interfaces...> and writes only which ids it answers.
//
// Threads: any thread may add and release references.

#include <atomic>

#include "pluginterfaces/base/funknown.h"

namespace plinth::vst3 {

template <class... Interfaces>
class RefCounted : public Interfaces... {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  Steinberg::uint32 PLUGIN_API addRef() noexcept final { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  Steinberg::uint32 PLUGIN_API release() noexcept final {
    const Steinberg::uint32 left = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // A new reference, unless the last one is already gone and the object is
  // on its way out (for a registry that hands out an existing object).
  bool AddRefIfAlive() noexcept {
    Steinberg::uint32 count = mRefCount.load(std::memory_order_relaxed);
    while (count != 0)
      if (mRefCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    return false;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

  // queryInterface's answer: found is this object as the interface asked
  // for, or null when it offers none. The caller gets its own reference.
  Steinberg::tresult Answer(void* found, void** obj) noexcept {
    if (!obj) return Steinberg::kInvalidArgument;
    *obj = found;
    if (!found) return Steinberg::kNoInterface;
    addRef();
    return Steinberg::kResultOk;
  }

 private:
  std::atomic<Steinberg::uint32> mRefCount{1};
};

// Whether iid asks for one of the interfaces ids names.
template <class... Ids>
bool IsOneOf(const Steinberg::TUID iid, const Ids&... ids) noexcept {
  return (Steinberg::FUnknownPrivate::iidEqual(iid, ids) || ...);
}

}  // namespace plinth::vst3
