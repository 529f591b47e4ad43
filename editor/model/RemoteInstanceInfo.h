#pragma once
// The editor's list of the other live instances, for the pairing dropdown.

#include <cstdint>

#include "registry/QuellbridgeSHM.h"

namespace qb {

struct RemoteInstanceInfo {
  uint64_t instanceId = 0;
  char displayName[kNameSize] = {};  // terminated, at most 63 characters
};

// Fixed capacity (one entry per other slot), in slot order.
struct RemoteInstanceList {
  int count = 0;
  RemoteInstanceInfo items[kSlotCount] = {};

  int size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
  const RemoteInstanceInfo& operator[](int i) const noexcept { return items[i]; }
  const RemoteInstanceInfo* begin() const noexcept { return items; }
  const RemoteInstanceInfo* end() const noexcept { return items + count; }
};

// Field by field; names bounded.
RemoteInstanceList ToRemoteInstances(const QBInstanceList& list) noexcept;

}  // namespace qb
