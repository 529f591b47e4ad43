// IEditController: the plug-in's parameters and the host bypass parameter,
// their text forms, the host's component handler, and the editor view.
#include "plinth/vst3/Vst3Plugin.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "plinth/vst3/EditorView.h"
#include "plinth/vst3/Utf16.h"
#include "pluginterfaces/vst/ivstunits.h"

namespace plinth::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Trailing blanks are popped first, then leading blanks are skipped by index. For example, "  on
// \n" becomes "on", and an all-blank string becomes empty.
std::string Trimmed(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  // The lengths are compared before any characters, so "onn" fails at once. The characters are
  // then compared through std::tolower, which makes "ON" equal "on".
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// The bypass parameter is appended after the plug-in's own, at index NParams().
int32 PLUGIN_API Vst3Plugin::getParameterCount() noexcept { return mPlugin->NParams() + 1; }

tresult PLUGIN_API Vst3Plugin::getParameterInfo(int32 paramIndex, ParameterInfo& info) noexcept {
  // Pending plug-in reports are flushed before the host reads parameter info. This does nothing
  // off the main thread or during a delivery.
  DeliverToHost();
  // Valid indices run from 0 to NParams() inclusive. The last one is bypass.
  if (paramIndex < 0 || paramIndex > mPlugin->NParams()) return kInvalidArgument;
  info = ParameterInfo();
  info.unitId = kRootUnitId;
  if (paramIndex == mPlugin->NParams()) {
    info.id = kBypassParamId;
    CopyToUtf16("Bypass", info.title, 128);
    CopyToUtf16("Bypass", info.shortTitle, 128);
    CopyToUtf16("", info.units, 128);
    // A step count of 1 makes bypass a two-entry list (off/on). kIsBypass tells the host to use it
    // as its bypass switch.
    info.stepCount = 1;
    info.defaultNormalizedValue = 0.0;
    info.flags = ParameterInfo::kCanAutomate | ParameterInfo::kIsList | ParameterInfo::kIsBypass;
    return kResultOk;
  }
  const IParam* p = mPlugin->GetParam(paramIndex);
  // Plug-in parameter ids equal their indices, which is what ParamForId relies on to map ids back.
  info.id = static_cast<ParamID>(paramIndex);
  CopyToUtf16(p->Name(), info.title, 128);
  CopyToUtf16(p->Name(), info.shortTitle, 128);
  CopyToUtf16(p->Label(), info.units, 128);
  info.stepCount = p->StepCount();
  info.defaultNormalizedValue = p->ToNormalized(p->Default());
  info.flags = ParameterInfo::kCanAutomate;
  return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) noexcept {
  if (!string) return kInvalidArgument;
  try {
    if (id == kBypassParamId) {
      // Any normalized value of 0.5 or more reads "on". For example, 0.7 gives "on" and 0.49 gives
      // "off".
      CopyToUtf16(Clamp01(valueNormalized) >= 0.5 ? "on" : "off", string, 128);
      return kResultOk;
    }
    const IParam* p = ParamForId(id);
    if (!p) return kInvalidArgument;
    CopyToUtf16(p->DisplayText(p->FromNormalized(valueNormalized)).c_str(), string, 128);
    return kResultOk;
  } catch (...) {
    return kInternalError;
  }
}

tresult PLUGIN_API Vst3Plugin::getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) noexcept {
  if (!string) return kInvalidArgument;
  try {
    const std::string text = Trimmed(FromUtf16(string, 128));
    if (id == kBypassParamId) {
      // Bypass accepts "on"/"off" in any case, or "1"/"0", after trimming. Any other text returns
      // kResultFalse and leaves valueNormalized unchanged.
      if (EqualsIgnoringCase(text, "on") || text == "1") {
        valueNormalized = 1.0;
        return kResultOk;
      }
      if (EqualsIgnoringCase(text, "off") || text == "0") {
        valueNormalized = 0.0;
        return kResultOk;
      }
      return kResultFalse;
    }
    const IParam* p = ParamForId(id);
    if (!p) return kInvalidArgument;
    double plain = 0.0;
    // Text the parameter cannot parse returns kResultFalse and leaves valueNormalized unchanged.
    if (!p->Parse(text.c_str(), plain)) return kResultFalse;
    valueNormalized = p->ToNormalized(plain);
    return kResultOk;
  } catch (...) {
    return kInternalError;
  }
}

ParamValue PLUGIN_API Vst3Plugin::normalizedParamToPlain(ParamID id, ParamValue valueNormalized) noexcept {
  // The plain value of bypass is 0 or 1. An unknown id gives 0.
  if (id == kBypassParamId) return Clamp01(valueNormalized) >= 0.5 ? 1.0 : 0.0;
  const IParam* p = ParamForId(id);
  return p ? p->FromNormalized(valueNormalized) : 0.0;
}

ParamValue PLUGIN_API Vst3Plugin::plainParamToNormalized(ParamID id, ParamValue plainValue) noexcept {
  if (id == kBypassParamId) return plainValue >= 0.5 ? 1.0 : 0.0;
  const IParam* p = ParamForId(id);
  // A NaN plain value is never passed to ToNormalized. It yields 0, as bypass also does, since NaN
  // >= 0.5 is false.
  return p && !std::isnan(plainValue) ? p->ToNormalized(plainValue) : 0.0;
}

ParamValue PLUGIN_API Vst3Plugin::getParamNormalized(ParamID id) noexcept {
  DeliverToHost();
  // Bypass is read from the atomic that process and the state code also use.
  if (id == kBypassParamId) return mBypass.load(std::memory_order_relaxed) ? 1.0 : 0.0;
  const IParam* p = ParamForId(id);
  return p ? p->GetNormalized() : 0.0;
}

tresult PLUGIN_API Vst3Plugin::setParamNormalized(ParamID id, ParamValue value) noexcept {
  // NaN and infinities are rejected outright. Finite values outside 0..1 are clamped.
  if (!std::isfinite(value)) return kInvalidArgument;
  value = Clamp01(value);
  if (id == kBypassParamId) {
    mBypass.store(value >= 0.5, std::memory_order_relaxed);
    return kResultOk;
  }
  const IParam* p = ParamForId(id);
  if (!p) return kInvalidArgument;
  // Dropping any pending plug-in report for this index keeps the next delivery from echoing the
  // host's own value back to it.
  mEdits.ClearChanged(static_cast<int>(id));
  mPlugin->SetParameterFromHost(static_cast<int>(id), p->FromNormalized(value));
  return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::setComponentHandler(IComponentHandler* handler) noexcept {
  // The new handler is addRef'd before the old one is released. Passing the same handler twice
  // changes nothing, and passing null drops the current one.
  if (handler != mHandler) {
    if (handler) handler->addRef();
    if (mHandler) mHandler->release();
    mHandler = handler;
  }
  // Reports that piled up while no handler existed are delivered now.
  DeliverToHost();
  return kResultOk;
}

IPlugView* PLUGIN_API Vst3Plugin::createView(FIDString name) noexcept {
  try {
    // Only the editor view type gets a view, and only when the plug-in has an editor. An exception
    // during creation yields null.
    if (!name || std::strcmp(name, ViewType::kEditor) != 0 || !mPlugin->HasEditor()) return nullptr;
    return new EditorView(*this);
  } catch (...) {
    return nullptr;
  }
}

const IParam* Vst3Plugin::ParamForId(ParamID id) const {
  // Any id at or above NParams(), kBypassParamId included, yields null. This is why callers test
  // for bypass first.
  return id < static_cast<ParamID>(mPlugin->NParams()) ? mPlugin->GetParam(static_cast<int>(id)) : nullptr;
}

}  // namespace plinth::vst3
