#pragma once
// qb-peer commands that hold the registry lock from this process, so tests
// can see what other processes' registry steps do while it is busy.

#include "PeerCommands.h"

namespace qbpeer {

// Adds:
//   registry-lock     joins the registry (once) and takes its lock; the
//                     lock stays held across later commands
//   registry-unlock   releases it
void AddRegistryCommands(CommandTable& table);

}  // namespace qbpeer
