/*
 * Builds the configuration that the Quellbridge constructor passes to plinth::Plugin: parameter
 * count, channel layouts, identity, latency, chunk state and editor size limits.
 */
#include "core/Identity.h"

#include "core/Parameters.h"

namespace qb {

const plinth::Config& QuellbridgeConfig() {
  // A function-local static, so the lambda runs once, on the first call, and every later call
  // returns the same object.
  static const plinth::Config config = [] {
    plinth::Config c;
    c.nParams = kNumParams;
    c.nPresets = 1;
    c.channelIOStr = "2-2 2.2-2";
    c.pluginName = kPluginName;
    c.productName = kPluginName;
    c.mfrName = kMakerName;
    c.vendorVersion = plinth::PackVersion(1, 2, 0);
    c.uniqueID = kUniqueId;
    c.mfrID = kMakerId;
    // Only the initial report: OnReset sets the latency to twice the transform length once the
    // sample rate is known.
    c.latency = kDefaultLatency;
    c.plugDoesMidiIn = false;
    c.plugDoesMidiOut = false;
    c.plugDoesMPE = false;
    c.plugDoesChunks = true;
    c.plugType = plinth::PlugType::Effect;
    c.plugHasUI = true;
    c.plugWidth = 960;
    c.plugHeight = 600;
    c.plugMinWidth = 480;
    c.plugMinHeight = 300;
    c.plugMaxWidth = 2880;
    c.plugMaxHeight = 1800;
    c.plugHostResize = true;
    c.bundleID = "";
    c.appGroupID = "";
    return c;
  }();
  return config;
}

}  // namespace qb
