// The probe CLAP module: the framework's test plug-in behind the CLAP
// wrapper, plus hooks that let a test act as the plug-in's own editor.
#include "ProbeClapHooks.h"
#include "ProbePlugin.h"
#include "plinth/clap/ClapPlugin.h"
#include "plinth/clap/Entry.h"

namespace {

// CLAP reads the feature list up to its terminating nullptr.
constexpr const char* kProbeFeatures[] = {"audio-effect", nullptr};

// Built by an immediately invoked constexpr lambda, so the description is a compile-time constant
// that can be passed to MakeEntry as a template argument.
constexpr plinth::clap::EntryDescription kProbeDescription = [] {
  plinth::clap::EntryDescription d;
  d.id = kProbeClapId;
  d.name = "Probe";
  d.vendor = "QuellbridgeTests";
  d.version = "0.1.0";
  d.description = "Framework test plug-in";
  d.features = kProbeFeatures;
  d.createPlugin = &plinth::CreatePlugin<probe::ProbePlugin>;
  return d;
}();

// Returns null when FromClap finds no wrapper; each hook below checks this before using it.
plinth::Plugin* PluginOf(const clap_plugin_t* p) {
  plinth::clap::ClapPlugin* w = plinth::clap::ClapPlugin::FromClap(p);
  return w ? &w->GetPlugin() : nullptr;
}

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = plinth::clap::MakeEntry<kProbeDescription>();

extern "C" {

// Acts as the plug-in's own editor: an optional begin gesture, the plain value set, OnParamChange,
// the host informed, then the end gesture. An unknown plug-in or parameter index does nothing.
void qb_probe_edit_param(const clap_plugin_t* plugin, int paramIdx, double plain, int withGesture) {
  plinth::Plugin* p = PluginOf(plugin);
  plinth::IParam* param = p ? p->GetParam(paramIdx) : nullptr;
  if (!param) return;
  if (withGesture) p->BeginInformHostOfParamChange(paramIdx);
  param->Set(plain);
  p->OnParamChange(paramIdx);
  p->InformHostOfParamChange(paramIdx);
  if (withGesture) p->EndInformHostOfParamChange(paramIdx);
}

void qb_probe_gesture(const clap_plugin_t* plugin, int paramIdx, int begin) {
  if (plinth::Plugin* p = PluginOf(plugin)) {
    if (begin)
      p->BeginInformHostOfParamChange(paramIdx);
    else
      p->EndInformHostOfParamChange(paramIdx);
  }
}

void qb_probe_set_latency(const clap_plugin_t* plugin, int samples) {
  if (plinth::Plugin* p = PluginOf(plugin)) p->SetLatency(samples);
}

// Returns 1 only if the plug-in resolves and EditorResizeFromUI accepts the size, otherwise 0.
int qb_probe_request_resize(const clap_plugin_t* plugin, int width, int height) {
  plinth::Plugin* p = PluginOf(plugin);
  return p && p->EditorResizeFromUI(width, height) ? 1 : 0;
}

}  // extern "C"
