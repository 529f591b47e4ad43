#pragma once
// The host parameters of the plug-in, created from the parameter table.

#include "plinth/Plugin.h"
#include "registry/ParameterTable.h"

namespace qb {

// Creates the fourteen parameters of a freshly constructed plug-in, in index order.
void InitParameters(plinth::Plugin& plugin);

}  // namespace qb
