/*
 * Initialises each host parameter from its kParamSpecs entry at the same index, as an integer or a
 * double parameter.
 */
#include "core/Parameters.h"

namespace qb {

void InitParameters(plinth::Plugin& plugin) {
  for (int i = 0; i < kNumParams; ++i) {
    const ParamSpec& s = kParamSpecs[i];
    plinth::IParam* p = plugin.GetParam(i);
    // Integer specs ignore step, and their default and bounds are truncated to int.
    if (s.isInt)
      p->InitInt(s.name, static_cast<int>(s.defaultValue), static_cast<int>(s.minValue), static_cast<int>(s.maxValue),
                 s.label);
    else
      p->InitDouble(s.name, s.defaultValue, s.minValue, s.maxValue, s.step, s.label);
  }
}

}  // namespace qb
